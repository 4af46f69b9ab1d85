# 64-bit ARM (arm64) with Debian's cross compiler g++-aarch64-linux-gnu.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(IDPLATE_CROSS_TRIPLET aarch64-linux-gnu)
set(IDPLATE_CROSS_PROCESSOR aarch64)
set(IDPLATE_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
