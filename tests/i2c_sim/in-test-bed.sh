#!/bin/sh
# Runs a test program with umockdev's preload library, so that it can open
# the i2c-dev nodes that `ptz-sim i2c` emulates, as `ptz-sim i2c -- COMMAND`
# does for its command. The test bed itself comes from UMOCKDEV_DIR, which
# the test takes from the simulator it starts.
#
# AddressSanitizer insists on coming first among the loaded libraries; the
# preload library has to, so that check is turned off.
LD_PRELOAD="libumockdev-preload.so.0${LD_PRELOAD:+:$LD_PRELOAD}"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export LD_PRELOAD ASAN_OPTIONS
exec "$@"
