#!/bin/sh
# Runs a test program with umockdev's preload library, so that it can open
# the i2c-dev nodes that `ptz-sim i2c` emulates, as `ptz-sim i2c -- COMMAND`
# does for its command. The test bed itself comes from UMOCKDEV_DIR, which
# the test takes from the simulator it starts.
#
#   in-test-bed.sh [--preload LIBRARY] [EMULATOR ARGS...] PROGRAM ARGS...
#
# --preload puts LIBRARY after umockdev's (the 64-bit-time companion of a
# 32-bit build). In a cross build the emulator comes before the program and
# runs it: the variables reach the program through it.
#
# AddressSanitizer insists on coming first among the loaded libraries; the
# preload library has to, so that check is turned off.
preload="libumockdev-preload.so.0"
if [ "$1" = "--preload" ]; then
  preload="$preload:$2"
  shift 2
fi
LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export LD_PRELOAD ASAN_OPTIONS
exec "$@"
