# Shared part of the Debian cross toolchain files. The including file sets
# IDPLATE_CROSS_TRIPLET and IDPLATE_CROSS_PROCESSOR, then includes this one.
#
# Debian's cross compilers (g++-<triplet>) use / as their sysroot and the
# multiarch layout for target libraries: headers under /usr/include, libraries
# under /usr/lib/<triplet>, installed with `dpkg --add-architecture` and
# `apt-get install zlib1g-dev:<arch> libgtest-dev:<arch>`.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${IDPLATE_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${IDPLATE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${IDPLATE_CROSS_TRIPLET}-g++)
# The project compiles C++ only, but `project()` of a packager's wrapper may
# enable C as well; both come from the same cross toolchain.

# Search the target's multiarch directories for libraries and package
# configuration files, never the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${IDPLATE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Target programs (the unit tests, the end-to-end tests' idplate, test
# discovery) run under qemu user-mode emulation. -L points the emulator at the
# cross libc's root so that a dynamically linked target binary finds its
# loader; static binaries ignore it. CTest and gtest_discover_tests pick this
# up by themselves.
find_program(IDPLATE_QEMU_${IDPLATE_CROSS_PROCESSOR}
  NAMES ${IDPLATE_CROSS_QEMU} ${IDPLATE_CROSS_QEMU}-static
  DOC "qemu user-mode emulator for ${IDPLATE_CROSS_TRIPLET} binaries")
if(IDPLATE_QEMU_${IDPLATE_CROSS_PROCESSOR})
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${IDPLATE_QEMU_${IDPLATE_CROSS_PROCESSOR}} -L /usr/${IDPLATE_CROSS_TRIPLET})
endif()
