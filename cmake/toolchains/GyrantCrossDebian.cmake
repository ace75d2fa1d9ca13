# The common part of the Debian cross toolchains beside this file. The
# including file sets GYRANT_CROSS_TRIPLET, GYRANT_CROSS_PROCESSOR and
# GYRANT_CROSS_QEMU before it includes this one.
#
# Debian multiarch: the target's libraries and their pkg-config files lie in
# /usr/lib/<triplet>, beside the host's, and the headers of both in
# /usr/include (the architecture-dependent ones in /usr/include/<triplet>).
# The cross compiler searches those by itself, so the sysroot is /.
#
# Programs built for the target run through qemu-user with -L /, so that the
# target's loader and C library come from the same multiarch tree as the
# libraries the build linked; the cross toolchain's own loader in
# /usr/<triplet> would meet the multiarch C library and break its threads.
#
# GYRANT_CROSS_ROOT, when set, is a folder where target packages that cannot
# be installed beside the host's were unpacked (dpkg-deb -x): its pkg-config
# files come first, and the programs run through the emulator find its
# libraries.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${GYRANT_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${GYRANT_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${GYRANT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GYRANT_CROSS_TRIPLET}-g++)
# The binutils of the triplet (nm and objdump read the target's objects).
find_program(CMAKE_AR ${GYRANT_CROSS_TRIPLET}-ar)
find_program(CMAKE_RANLIB ${GYRANT_CROSS_TRIPLET}-ranlib)
find_program(CMAKE_NM ${GYRANT_CROSS_TRIPLET}-nm)
find_program(CMAKE_OBJDUMP ${GYRANT_CROSS_TRIPLET}-objdump)
find_program(CMAKE_STRIP ${GYRANT_CROSS_TRIPLET}-strip)

# Programs (pkg-config, glib-compile-*, g-ir-scanner, clang-format, qemu)
# are the host's; libraries, headers and packages the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /)
if(GYRANT_CROSS_ROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${GYRANT_CROSS_ROOT})
endif()

# The host's pkg-config, reading only the target's .pc files. try_compile
# projects read this file again; they get the same settings.
set(gyrant_pc_dirs /usr/lib/${GYRANT_CROSS_TRIPLET}/pkgconfig /usr/share/pkgconfig)
if(GYRANT_CROSS_ROOT)
  list(PREPEND gyrant_pc_dirs ${GYRANT_CROSS_ROOT}/usr/lib/${GYRANT_CROSS_TRIPLET}/pkgconfig)
endif()
string(REPLACE ";" ":" gyrant_pc_dirs "${gyrant_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${gyrant_pc_dirs}")
unset(ENV{PKG_CONFIG_PATH})
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
find_program(PKG_CONFIG_EXECUTABLE pkg-config)

# Every target program the build or CTest starts (test discovery, tests)
# runs through qemu-user.
find_program(GYRANT_CROSS_QEMU_PROGRAM ${GYRANT_CROSS_QEMU})
if(NOT GYRANT_CROSS_QEMU_PROGRAM)
  set(GYRANT_CROSS_QEMU_PROGRAM ${GYRANT_CROSS_QEMU})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${GYRANT_CROSS_QEMU_PROGRAM} -L /)
if(GYRANT_CROSS_ROOT)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR
       -E LD_LIBRARY_PATH=${GYRANT_CROSS_ROOT}/usr/lib/${GYRANT_CROSS_TRIPLET})
endif()

# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GYRANT_CROSS_ROOT)
