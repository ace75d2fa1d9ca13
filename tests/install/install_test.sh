#!/usr/bin/env bash
# The installed tree as a packager stages it and a host program uses it.
#
#   install_test.sh stage        cmake --install into a DESTDIR staging folder,
#                                under a prefix the build was not configured for
#   install_test.sh pkg-config   build the host program with the flags of
#                                gyrant-ports.pc and run it
#   install_test.sh cmake        build it as a CMake project with
#                                find_package(GyrantPorts) and run it
#   install_test.sh python       drive a port from Python through the
#                                installed typelib and libraries
#
# tests/install/CMakeLists.txt sets the environment: BUILD_DIR, SOURCE_DIR,
# WORK_DIR, HOST_SOURCE_DIR, HOST_CC, CMAKE, GENERATOR, PKG_CONFIG, LIBDIR,
# INCLUDEDIR, VERSION, GIR_BUILT (ON when the introspection data is built),
# PYTHON (one that imports gi); a cross build also TOOLCHAIN_FILE, EMULATOR
# (the emulator's command line, words separated by spaces) and
# PKG_CONFIG_LIBDIR.
set -euo pipefail
read -r -a emulator <<<"${EMULATOR:-}"

# The emulator's command line; LD_LIBRARY_PATH, where set here, is handed to
# the target program in place of the emulator's own.
emulated()
{
  if ((${#emulator[@]})) && [[ -n ${LD_LIBRARY_PATH:-} ]]; then
    "${emulator[@]}" -E "LD_LIBRARY_PATH=$LD_LIBRARY_PATH" "$@"
  else
    "${emulator[@]}" "$@"
  fi
}
step=$1
stage=$WORK_DIR/stage
prefix=/opt/gyrant-ports-staged
root=$stage$prefix

fail()
{
  echo "install_test: $*" >&2
  exit 1
}

# Runs a command with its output in a log, shown only when it fails.
run_logged()
{
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    fail "failed: $*"
  fi
}

# The program must load both libraries from the staged tree, not from a copy
# installed elsewhere on the machine.
check_loaded_from_stage()
{
  local program=$1 lib path
  for lib in libgyrant_ports.so.1 libgyrant_common.so.1; do
    path=$(list_loaded "$program" | awk -v lib="$lib" '$1 == lib { print $3 }')
    [[ -n $path && $(realpath "$path") == "$(realpath "$root/$LIBDIR")"/* ]] ||
      fail "$program loads $lib from '${path:-nowhere}', not from $root/$LIBDIR"
  done
}

# The libraries a program loads, as ldd lists them; a target program's own
# loader lists them under the emulator.
list_loaded()
{
  if ((${#emulator[@]})); then
    emulated -E LD_TRACE_LOADED_OBJECTS=1 "$1"
  else
    ldd "$1"
  fi
}

run_host()
{
  local program=$1 output
  check_loaded_from_stage "$program"
  if ! output=$(emulated "$program" 2>&1); then
    echo "$output"
    fail "$program failed"
  fi
  echo "$output"
  [[ $output == *"host: all checks passed"* ]] || fail "$program did not pass its checks"
}

case $step in
  stage)
    rm -rf "$WORK_DIR"
    mkdir -p "$WORK_DIR"
    run_logged "$WORK_DIR/install.log" env DESTDIR="$stage" "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix"
    # An absolute install destination ignores --prefix and lands beside it.
    outside=$(cd "$stage" && find . -mindepth 1 ! -type d ! -path ".$prefix/*")
    [[ -z $outside ]] || fail "installed outside the prefix $prefix: $outside"
    for file in "$LIBDIR/libgyrant_ports.so" "$LIBDIR/libgyrant_ports.so.1" "$LIBDIR/libgyrant_common.so" \
                "$LIBDIR/libgyrant_common.so.1" "$INCLUDEDIR/gyrant-ports/ptz-port.h" \
                "$LIBDIR/pkgconfig/gyrant-ports.pc" "$LIBDIR/pkgconfig/gyrant-common.pc" \
                "$LIBDIR/libugpio.so.1" "$LIBDIR/pkgconfig/ugpio.pc" "$INCLUDEDIR/ugpio/ugpio.h" \
                "$LIBDIR/cmake/GyrantPorts/GyrantPortsConfig.cmake" share/man/man1/ptz-port.1 \
                share/man/man1/ptz-sim.1 share/man/man5/ptz-portmanagerd.conf.5 share/man/man8/ptz-portmanagerd.8 \
                lib/systemd/system/ptz-portmanagerd.service; do
      [[ -e $root/$file ]] || fail "not installed: $prefix/$file"
    done
    if [[ $GIR_BUILT == ON ]]; then
      for file in share/gir-1.0/GyrantPorts-1.0.gir "$LIBDIR/girepository-1.0/GyrantPorts-1.0.typelib"; do
        [[ -e $root/$file ]] || fail "not installed: $prefix/$file"
      done
    fi
    # The package files must not name the tree they were built in.
    leaks=$(grep -rlF -e "$BUILD_DIR" -e "$SOURCE_DIR" "$root/$LIBDIR/pkgconfig" "$root/$LIBDIR/cmake" || true)
    [[ -z $leaks ]] || fail "package files naming the build or source folder: $leaks"
    echo "install_test: staged in $root"
    ;;

  pkg-config)
    export PKG_CONFIG_PATH=$root/$LIBDIR/pkgconfig
    for module in gyrant-ports gyrant-common ugpio; do
      found_version=$("$PKG_CONFIG" --modversion "$module") || fail "pkg-config does not find $module"
      [[ $found_version == "$VERSION" ]] || fail "$module has version $found_version, not $VERSION"
      for variable in prefix libdir includedir; do
        value=$("$PKG_CONFIG" --variable="$variable" "$module")
        case $variable in
          prefix) want=$root ;;
          libdir) want=$root/$LIBDIR ;;
          includedir) want=$root/$INCLUDEDIR ;;
        esac
        [[ -d $value && $(realpath "$value") == "$(realpath "$want")" ]] ||
          fail "$module: $variable is '$value', not $want"
      done
    done
    libs=$("$PKG_CONFIG" --libs-only-L gyrant-ports)
    cflags=$("$PKG_CONFIG" --cflags-only-I gyrant-ports)
    [[ " $libs " == *" -L$("$PKG_CONFIG" --variable=libdir gyrant-ports) "* ]] || fail "--libs gives '$libs'"
    [[ " $cflags " == *" -I$("$PKG_CONFIG" --variable=includedir gyrant-ports) "* ]] || fail "--cflags gives '$cflags'"
    mkdir -p "$WORK_DIR/pkg-config-host"
    program=$WORK_DIR/pkg-config-host/gyrant-host
    # shellcheck disable=SC2046 # the flags are words
    run_logged "$WORK_DIR/pkg-config-host/build.log" "$HOST_CC" -std=c11 -Wall -Wextra "$HOST_SOURCE_DIR/host.c" \
      -o "$program" $("$PKG_CONFIG" --cflags --libs gyrant-ports)
    LD_LIBRARY_PATH=$root/$LIBDIR run_host "$program"
    ;;

  python)
    # The typelib names the library by its soname; the staged one must be
    # the one loaded.
    output=$(GI_TYPELIB_PATH=$root/$LIBDIR/girepository-1.0 LD_LIBRARY_PATH=$root/$LIBDIR "$PYTHON" -c '
import gi
gi.require_version("GyrantPorts", "1.0")
from gi.repository import GyrantPorts
port = GyrantPorts.PortDummy.new()
record = GyrantPorts.PortConfig.new_coax("coaxctrl")
port.config(record)
items = record.serialize()
print("python:", port.open(), port.write(b"\xff\x01", 10), GyrantPorts.PortConfig.deserialize(items).type.value_nick)
with open("/proc/self/maps") as maps:
    print("\n".join(sorted({line.split()[-1] for line in maps if "libgyrant_ports.so" in line})))
') || fail "python through the installed typelib failed: $output"
    echo "$output"
    [[ $output == *"python: 1 2 coax"* ]] || fail "python gave: $output"
    loaded=$(grep libgyrant_ports <<<"$output")
    [[ $(realpath "$loaded") == "$(realpath "$root/$LIBDIR")"/* ]] ||
      fail "python loaded libgyrant_ports from $loaded, not from $root/$LIBDIR"
    ;;

  cmake)
    build=$WORK_DIR/cmake-host
    rm -rf "$build"
    run_logged "$WORK_DIR/cmake-host.log" "$CMAKE" -S "$HOST_SOURCE_DIR" -B "$build" -G "$GENERATOR" \
      -DCMAKE_C_COMPILER="$HOST_CC" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_BUILD_TYPE=Release \
      ${TOOLCHAIN_FILE:+-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE"}
    found=$(sed -n 's/^GyrantPorts_DIR:PATH=//p' "$build/CMakeCache.txt")
    [[ $(realpath "$found") == "$(realpath "$root/$LIBDIR/cmake/GyrantPorts")" ]] ||
      fail "find_package(GyrantPorts) found '$found', not the staged package"
    run_logged "$WORK_DIR/cmake-host-build.log" "$CMAKE" --build "$build"
    # CMake's build RPATH names the staged library folder.
    run_host "$build/gyrant-host"
    ;;

  *)
    fail "unknown step $step"
    ;;
esac
