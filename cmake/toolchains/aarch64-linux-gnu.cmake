# 64-bit ARM (Debian arm64), with Debian's cross toolchain:
#
#   cmake -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(GYRANT_CROSS_TRIPLET aarch64-linux-gnu)
set(GYRANT_CROSS_PROCESSOR aarch64)
set(GYRANT_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/GyrantCrossDebian.cmake)
