#!/usr/bin/env bash
# Builds the libraries the unit tests link for a machine Debian ships no libraries for
# (32-bit big-endian MIPS) from Debian's own source packages, with the cross compiler,
# as static archives installed into a sysroot:
#   bash scripts/cross-deps-from-source.sh TRIPLE PROCESSOR EMULATOR WORK
# The sources come through a private apt configuration under WORK/apt whose deb-src
# entries are derived from the machine's own apt sources; the system's apt
# configuration is only read. Every package is built once and kept (WORK/stamps);
# everything is rebuilt only when the package list changes.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TRIPLE=${1:?usage: cross-deps-from-source.sh TRIPLE PROCESSOR EMULATOR WORK}
PROCESSOR=${2:?}
EMULATOR=${3:?}
WORK=${4:?}
JOBS=${VANU_JOBS:-$(nproc)}

# Source package, and the -dev package whose installed version is wanted (the host
# tests run against the same versions). Order matters: later ones build on earlier ones.
SOURCES=(zlib:zlib1g-dev jansson:libjansson-dev util-linux:uuid-dev
         libjsonparser:libjsonparser-dev libtommath:libtommath-dev gmp:libgmp-dev
         libtomcrypt:libtomcrypt-dev mbedtls:libmbedtls-dev googletest:libgtest-dev)
# Raised when a recipe below changes, so that the archives are made again.
RECIPE=1

SYSROOT="$WORK/sysroot"
APT="$WORK/apt"
SRC="$WORK/src"
STAMPS="$WORK/stamps"
LIBDIR="/usr/lib/$TRIPLE"

wanted=("recipe=$RECIPE")
for entry in "${SOURCES[@]}"; do
  src=${entry%%:*}
  version=$(dpkg-query -W -f='${source:Version}' "${entry#*:}" 2>/dev/null || true)
  wanted+=("$src=$version")
done
# A changed list starts the sysroot afresh; a run that stopped half-way goes on.
if [ ! -f "$WORK/packages" ] || [ "$(cat "$WORK/packages")" != "${wanted[*]}" ]; then
  rm -rf "$SYSROOT" "$SRC" "$STAMPS" "$APT"
  mkdir -p "$SYSROOT" "$STAMPS"
  echo "${wanted[*]}" > "$WORK/packages"
fi

# --- private apt configuration: deb-src entries of the system's own sources --------
APT_OPTS=(-o "Dir::Etc::SourceList=$APT/etc/sources.list"
          -o "Dir::Etc::SourceParts=$APT/etc/sources.list.d"
          -o "Dir::State=$APT/state" -o "Dir::Cache=$APT/cache" -q)
# As root apt would hand the downloads to its own user, who may not write here.
[ "$(id -u)" -eq 0 ] && APT_OPTS+=(-o "APT::Sandbox::User=root")
apt_ready=0
apt_prepare() {
  [ "$apt_ready" = 1 ] && return 0
  rm -rf "$APT"
  mkdir -p "$APT/etc/sources.list.d" "$APT/state/lists/partial" "$APT/cache/archives/partial"
  # One-line entries: every deb (and deb-src) line becomes a deb-src line.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -E 's/^[[:space:]]*deb(-src)?[[:space:]]+/deb-src /p' "$f"
  done | sort -u > "$APT/etc/sources.list"
  # deb822 entries: the same stanzas with source types only.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/I' "$f" > "$APT/etc/sources.list.d/$(basename "$f")"
  done
  apt-get "${APT_OPTS[@]}" update >/dev/null
  apt_ready=1
}

# Downloads and unpacks one source package into $SRC/$1: the wanted version when the
# archive still has it, else the newest version it offers.
fetch() {
  local src=$1 version=$2 dir="$SRC/$1" candidates v
  apt_prepare
  rm -rf "$dir" "$SRC/dl-$src"
  mkdir -p "$SRC/dl-$src"
  candidates=()
  [ -n "$version" ] && candidates+=("$version")
  while read -r v; do
    [ "$v" != "$version" ] && candidates+=("$v")
  done < <(apt-cache "${APT_OPTS[@]}" showsrc "$src" 2>/dev/null |
           sed -n "/^Package: $src\$/,/^\$/s/^Version: //p" | sort -u -r -V)
  for v in "${candidates[@]}"; do
    if (cd "$SRC/dl-$src" && apt-get "${APT_OPTS[@]}" source --download-only "$src=$v" >/dev/null 2>&1); then
      [ "$v" != "$version" ] && echo "cross-deps: $src $version cannot be downloaded, using $v"
      dpkg-source -x "$SRC/dl-$src/"*.dsc "$dir" >/dev/null 2>"$SRC/dl-$src/dpkg-source.log" ||
        { cat "$SRC/dl-$src/dpkg-source.log" >&2; return 1; }
      echo "$v" > "$dir/.version"
      return 0
    fi
    rm -f "$SRC/dl-$src/"*
  done
  echo "cross-deps: no version of $src can be downloaded" >&2
  return 1
}

# --- build recipes: static archives and headers into the sysroot ----------------------
export CC=$TRIPLE-gcc CXX=$TRIPLE-g++ AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib
BUILD=$(gcc -dumpmachine)
CONFIGURE=(--build="$BUILD" --host="$TRIPLE" --prefix=/usr --libdir="$LIBDIR"
           --disable-shared --enable-static)
OPT="-O2 -pipe"
export CFLAGS="$OPT" CXXFLAGS="$OPT"
# Libraries a configure script looks for come from the sysroot, never from the host.
export PKG_CONFIG_LIBDIR="$SYSROOT$LIBDIR/pkgconfig:$SYSROOT/usr/share/pkgconfig"
export PKG_CONFIG_SYSROOT_DIR="$SYSROOT"

# Debian's patches leave configure.ac or Makefile.am newer than the scripts generated
# from them; none of those changes matters here, so the shipped scripts are used as
# they are instead of running autotools again.
settle_autotools() {
  local t
  t=$(date +%s)
  find . -name aclocal.m4 -exec touch -d "@$t" {} +
  find . \( -name configure -o -name Makefile.in -o -name config.h.in \) -exec touch -d "@$((t + 1))" {} +
}

# Runs a build step with its output in a log, shown only when the step fails.
quiet() {
  "$@" >"$WORK/step.log" 2>&1 || { tail -n 40 "$WORK/step.log" >&2; echo "cross-deps: failed: $*" >&2; return 1; }
}

# A pkg-config file for the libraries whose static makefiles write none.
write_pc() {  # name package-version library [include subfolder]
  local version=${2#*:}
  version=${version%-*}
  mkdir -p "$SYSROOT$LIBDIR/pkgconfig"
  cat > "$SYSROOT$LIBDIR/pkgconfig/$1.pc" <<EOF
prefix=/usr
libdir=$LIBDIR
includedir=\${prefix}/include
Name: $1
Description: $1 (static, cross-built)
Version: $version
Libs: -L\${libdir} -l$3
Cflags: -I\${includedir}${4:+/$4}
EOF
}

build_zlib() {
  quiet env CHOST="$TRIPLE" ./configure --static --prefix=/usr --libdir="$LIBDIR"
  quiet make -j"$JOBS" libz.a
  quiet make install DESTDIR="$SYSROOT"
}

# CMake projects, with the project's own cross toolchain file.
cmake_build() {
  quiet cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
    -DCMAKE_C_FLAGS_RELEASE="$OPT" -DCMAKE_CXX_FLAGS_RELEASE="$OPT" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-cross.cmake" \
    -DVANU_CROSS_TRIPLE="$TRIPLE" -DVANU_CROSS_PROCESSOR="$PROCESSOR" \
    -DVANU_CROSS_SYSROOT="$SYSROOT" -DVANU_CROSS_EMULATOR="$EMULATOR" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$TRIPLE" "$@"
  quiet cmake --build build -j"$JOBS"
  quiet env DESTDIR="$SYSROOT" cmake --install build
}

build_jansson() {  # its tarball has no configure script; its CMake files build the same
  cmake_build -DJANSSON_BUILD_SHARED_LIBS=OFF -DJANSSON_EXAMPLES=OFF -DJANSSON_BUILD_DOCS=OFF \
    -DJANSSON_WITHOUT_TESTS=ON
  # Its install rules name "lib" outright.
  mv "$SYSROOT/usr/lib/libjansson.a" "$SYSROOT$LIBDIR/"
  rm -rf "$SYSROOT/usr/lib/pkgconfig" "$SYSROOT/usr/lib/cmake/jansson"
  write_pc jansson "$(cat .version)" jansson
}

build_util-linux() {  # libuuid only
  settle_autotools
  quiet ./configure "${CONFIGURE[@]}" --disable-all-programs --enable-libuuid \
    --disable-nls --disable-bash-completion --disable-asciidoc --disable-poman \
    --without-python --without-systemd --without-udev --without-ncursesw --without-tinfo \
    --without-readline --without-cap-ng --without-libz --without-user --without-econf \
    --without-btrfs --without-selinux --without-audit
  quiet make -j"$JOBS" libuuid.la
  quiet make install-uuidincHEADERS install-usrlib_execLTLIBRARIES install-pkgconfigDATA \
    DESTDIR="$SYSROOT"
}

build_libjsonparser() {
  settle_autotools
  quiet ./configure --build="$BUILD" --host="$TRIPLE" --prefix=/usr --libdir="$LIBDIR"
  quiet make libjsonparser.a
  mkdir -p "$SYSROOT$LIBDIR"
  quiet make install-static DESTDIR="$SYSROOT"
  write_pc json-parser "$(cat .version)" jsonparser json-parser
}

build_libtommath() {
  quiet make -j"$JOBS" CROSS_COMPILE="$TRIPLE-" CC="$CC" IGNORE_SPEED=1
  quiet make install DESTDIR="$SYSROOT" PREFIX=/usr LIBPATH="$LIBDIR"
  write_pc libtommath "$(cat .version)" tommath
}

build_gmp() {  # gmp chooses its own compiler flags for the processor
  settle_autotools
  # Debian's tarball leaves out the manual, whose makefile the shipped configure still
  # names: an empty one stands in for it.
  mkdir -p doc
  printf 'Makefile: ;\n%%:\n\t@:\n' > doc/Makefile.in
  quiet env -u CFLAGS ./configure "${CONFIGURE[@]}" --disable-cxx
  quiet make -j"$JOBS"
  quiet make install DESTDIR="$SYSROOT"
}

build_libtomcrypt() {  # with both math providers, as Debian builds it
  quiet make -j"$JOBS" CROSS_COMPILE="$TRIPLE-" CC="$CC" IGNORE_SPEED=1 EXTRALIBS= \
    CFLAGS="$OPT -DGMP_DESC -DLTM_DESC -DUSE_LTM -I$SYSROOT/usr/include" library
  quiet make install DESTDIR="$SYSROOT" PREFIX=/usr LIBPATH="$LIBDIR" EXTRALIBS=
  write_pc libtomcrypt "$(cat .version)" tomcrypt
}

build_mbedtls() {
  # The options Debian's package sets.
  for option in MBEDTLS_DEPRECATED_WARNING MBEDTLS_HAVEGE_C MBEDTLS_MD2_C MBEDTLS_MD4_C \
                MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD MBEDTLS_CMAC_C MBEDTLS_SSL_DTLS_SRTP; do
    quiet python3 scripts/config.py set "$option"
  done
  quiet make -j"$JOBS" -C library static
  mkdir -p "$SYSROOT/usr/include" "$SYSROOT$LIBDIR"
  cp -r include/mbedtls include/psa "$SYSROOT/usr/include/"
  cp library/libmbedcrypto.a library/libmbedx509.a library/libmbedtls.a "$SYSROOT$LIBDIR/"
}

build_googletest() {
  cmake_build -DBUILD_SHARED_LIBS=OFF
}

for entry in "${wanted[@]:1}"; do
  src=${entry%%=*}
  [ -f "$STAMPS/$src" ] && continue
  started=$SECONDS
  mkdir -p "$SRC"
  fetch "$src" "${entry#*=}"
  echo "cross-deps: building $src"
  (cd "$SRC/$src"; "build_$src")
  cp "$SRC/$src/.version" "$STAMPS/$src"
  rm -rf "$SRC/$src" "$SRC/dl-$src" "$SRC/"*.orig.tar.*
  echo "cross-deps: $src $(cat "$STAMPS/$src") built in $((SECONDS - started)) s"
done
# Nothing of the sysroot may load at run time: only the static archives are kept.
find "$SYSROOT" \( -name '*.so' -o -name '*.so.*' -o -name '*.la' \) -delete
find "$SYSROOT" -type d -empty -delete
rm -rf "$SRC" "$APT" "$WORK/step.log"
