# 32-bit ARM, hard-float (armhf: ARMv7-A, Thumb-2, VFPv3-D16) with Debian's
# cross compiler g++-arm-linux-gnueabihf.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
set(IDPLATE_CROSS_TRIPLET arm-linux-gnueabihf)
set(IDPLATE_CROSS_PROCESSOR arm)
set(IDPLATE_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
