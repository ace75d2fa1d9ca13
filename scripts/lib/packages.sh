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

# ------------------------------------------------------------------------
# Cross builds (scripts/test --cross ARCH, ARCH a Debian architecture:
# armhf or arm64), with Debian multiarch: the cross toolchain and qemu-user
# on the host, the build dependencies for the target architecture.
#
#   gyrant_install_cross_packages NAME ARCH
#   gyrant_unpack_cross_packages NAME ARCH FOLDER
#
# umockdev's library, its -dev package and its preload library cannot be
# installed for a second architecture beside the host's (the -dev package is
# not co-installable, and umockdev:ARCH would remove the host's umockdev):
# they are unpacked into FOLDER instead, which the toolchain files take as
# GYRANT_CROSS_ROOT.
gyrant_cross_host_packages=(crossbuild-essential-ARCH qemu-user-static binfmt-support)
gyrant_cross_target_packages=(libglib2.0-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
                              libpcap0.8 libudev1) # libpcap0.8, libudev1: what umockdev's library loads
gyrant_cross_unpacked_packages=(libumockdev0 libumockdev-dev umockdev)

gyrant_install_cross_packages() {
  local name=$1 arch=$2 package
  local missing=() wanted=()
  for package in "${gyrant_cross_host_packages[@]}"; do
    wanted+=("${package//ARCH/$arch}")
  done
  for package in "${gyrant_cross_target_packages[@]}"; do
    wanted+=("$package:$arch")
  done
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "$name: the Debian architecture $arch is not enabled" >&2
      echo "enable it with: sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
      exit 1
    fi
    echo "$name: enabling the Debian architecture $arch"
    dpkg --add-architecture "$arch"
    apt-get update -qq
  fi
  for package in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "$name: missing Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The target's -dev packages may pull the host's libraries up to the same
  # version; a plan that removes a package is refused.
  local plan removed
  plan=$(apt-get -s install --no-install-recommends "${missing[@]}")
  removed=$(sed -n 's/^Remv \([^ ]*\).*/\1/p' <<<"$plan")
  if [[ -n $removed ]]; then
    echo "$name: installing ${missing[*]} would remove: $removed; install them by hand" >&2
    exit 1
  fi
  echo "$name: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

gyrant_unpack_cross_packages() {
  local name=$1 arch=$2 folder=$3 package deb
  mkdir -p "$folder/debs"
  for package in "${gyrant_cross_unpacked_packages[@]}"; do
    deb=$(find "$folder/debs" -name "${package}_*_$arch.deb" | head -1)
    if [[ -z $deb ]]; then
      (cd "$folder/debs" && apt-get download -qq "$package:$arch" 2>&1 | grep -v '^W: Download is performed unsandboxed') ||
        true
      deb=$(find "$folder/debs" -name "${package}_*_$arch.deb" | head -1)
      if [[ -z $deb ]]; then
        echo "$name: cannot download $package:$arch (apt-get download $package:$arch)" >&2
        exit 1
      fi
    fi
    [[ -e $folder/.unpacked-$(basename "$deb") ]] && continue
    dpkg-deb -x "$deb" "$folder"
    touch "$folder/.unpacked-$(basename "$deb")"
  done
  # Its pkg-config file names the unpacked tree.
  local pc
  for pc in "$folder"/usr/lib/*/pkgconfig/umockdev-1.0.pc; do
    sed -i "s|^prefix=.*|prefix=$folder/usr|" "$pc"
  done
}
