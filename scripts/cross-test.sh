#!/usr/bin/env bash
# Builds the unit tests for another machine and runs them under qemu user emulation:
#   s390x  big-endian, 64-bit
#   armhf  little-endian, 32-bit
#   mips   big-endian, 32-bit (the field machine)
# For s390x and armhf the foreign libraries are unpacked from Debian's .deb files into a
# sysroot in the build tree (installing them as packages fails on version skew). Debian
# ships no big-endian MIPS libraries: for mips they are built from Debian's source
# packages with the cross compiler (scripts/cross-deps-from-source.sh). Programs link
# statically because dynamically linked ones do not start under this emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${VANU_JOBS:-$(nproc)}
OPTIONS=()
TARGET=${1:?usage: cross-test.sh s390x|armhf|mips}

case "$TARGET" in
  s390x) TRIPLE=s390x-linux-gnu; PROCESSOR=s390x; EMULATOR=qemu-s390x; ORDER=BIG_ENDIAN; POINTER=8 ;;
  armhf) TRIPLE=arm-linux-gnueabihf; PROCESSOR=arm; EMULATOR=qemu-arm; ORDER=LITTLE_ENDIAN; POINTER=4 ;;
  mips) TRIPLE=mips-linux-gnu; PROCESSOR=mips; EMULATOR=qemu-mips; ORDER=BIG_ENDIAN; POINTER=4
        # The field's C library (musl) has no arc4random_buf: take the path it takes.
        OPTIONS=(-DVANU_RANDOM_GETRANDOM=ON) ;;
  *) echo "cross-test.sh: unknown target $TARGET" >&2; exit 2 ;;
esac

# s390x and armhf: every -dev package the project links, with the libraries they need.
PACKAGES=(libjansson-dev libjansson4 uuid-dev libuuid1 libjsonparser-dev zlib1g-dev zlib1g
          libgtest-dev libgmock-dev libmbedtls-dev libtomcrypt-dev libtommath-dev libgmp-dev)

WORK="$ROOT/build/cross-$TARGET"
SYSROOT="$WORK/sysroot"
STAMP="$SYSROOT/.packages"
WANTED="${PACKAGES[*]}"

if [ "$TARGET" = mips ]; then
  bash scripts/cross-deps-from-source.sh "$TRIPLE" "$PROCESSOR" "$EMULATOR" "$WORK"
elif [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$WANTED" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx "$TARGET"; then
    dpkg --add-architecture "$TARGET"
    apt-get update -qq
  fi
  rm -rf "$SYSROOT" "$WORK/debs"
  mkdir -p "$SYSROOT" "$WORK/debs"
  (
    cd "$WORK/debs"
    list=()
    for p in "${PACKAGES[@]}"; do list+=("$p:$TARGET"); done
    if ! apt-get download -q -o APT::Sandbox::User=root "${list[@]}" >/dev/null 2>&1; then
      apt-get update -qq
      apt-get download -q -o APT::Sandbox::User=root "${list[@]}" >/dev/null
    fi
  )
  for deb in "$WORK"/debs/*.deb; do dpkg-deb -x "$deb" "$SYSROOT"; done
  echo "$WANTED" > "$STAMP"
fi

# pkg-config looks only into the sysroot.
export PKG_CONFIG_LIBDIR="$SYSROOT/usr/lib/$TRIPLE/pkgconfig:$SYSROOT/usr/share/pkgconfig"
export PKG_CONFIG_SYSROOT_DIR="$SYSROOT"
cmake -S . -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-cross.cmake" \
  -DVANU_CROSS_TRIPLE=$TRIPLE -DVANU_CROSS_PROCESSOR=$PROCESSOR \
  -DVANU_CROSS_SYSROOT="$SYSROOT" -DVANU_CROSS_EMULATOR=$EMULATOR \
  -DVANU_EXPECT_BYTE_ORDER=$ORDER -DVANU_EXPECT_POINTER_SIZE=$POINTER \
  -DVANU_STATIC=ON -DVANU_WITH_CURL=OFF -DVANU_WERROR=ON -DVANU_BENCHMARKS=OFF "${OPTIONS[@]}" >/dev/null
cmake --build "$WORK/build" -j"$JOBS" ${VANU_CROSS_TARGETS:+--target $VANU_CROSS_TARGETS}
ctest --test-dir "$WORK/build" -L unit ${VANU_CROSS_TESTS:+-R $VANU_CROSS_TESTS} -j"$JOBS" --output-on-failure --timeout 600
