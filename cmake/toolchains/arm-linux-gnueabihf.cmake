# 32-bit ARM, hard-float (Debian armhf), with Debian's cross toolchain:
#
#   cmake -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(GYRANT_CROSS_TRIPLET arm-linux-gnueabihf)
set(GYRANT_CROSS_PROCESSOR arm)
set(GYRANT_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/GyrantCrossDebian.cmake)
