# The Debian packages that building, testing and the demo need, and their
# installation. Sourced by scripts/test and scripts/demo:
#
#   gyrant_install_packages NAME    NAME starts each message ("scripts/test")
#
# As root, what is missing is installed through apt-get; otherwise the
# missing packages are named and the caller's script ends with status 1.

# clang and its runtime libraries build the Clang and fuzz passes;
# clang-format-14 is the formatter the format pass pins; umockdev plays the
# i2c-dev node of the simulated I2C controller.
gyrant_packages=(build-essential cmake ninja-build pkg-config libglib2.0-dev libglib2.0-bin
                 libssl-dev libgtest-dev libgmock-dev libbenchmark-dev dbus-daemon
                 clang libclang-rt-14-dev clang-format-14 libumockdev-dev umockdev)
gyrant_packages+=(socat)       # the relay the road benchmark measures the daemon against
gyrant_packages+=(ser2net)     # the smallest serial relay, the daemon's footprint is set against it
gyrant_packages+=(strace)      # counts the system calls of the road benchmark
gyrant_packages+=(gnuplot-nox) # draws the benchmark pictures
gyrant_packages+=(tshark)      # reads the monitor's captures with the shipped dissector in the tests
# The introspection data, the Python tests through it, the API reference.
gyrant_packages+=(gobject-introspection libgirepository1.0-dev python3-gi gi-docgen)

gyrant_install_packages() {
  local name=$1 package
  local missing=()
  for package in "${gyrant_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if ((${#missing[@]})); then
    if [[ $(id -u) -eq 0 ]]; then
      echo "$name: installing ${missing[*]}"
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
      echo "$name: missing Debian packages: ${missing[*]}" >&2
      echo "install them with: sudo apt-get install ${missing[*]}" >&2
      exit 1
    fi
  fi
}
