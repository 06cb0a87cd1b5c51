#!/usr/bin/env bash
# Builds the Windows x64 program on a Debian 12 machine: cross-builds with MinGW-w64 (POSIX
# threads) every library it needs from Debian's source packages of the versions the Linux build
# uses, then the program with the same CMake project, and packs a ZIP and an NSIS installer into
# dist/.
#
#   scripts/windows-build.sh          the libraries (once), the program, dist/
#   scripts/windows-build.sh core     the libraries of the core and the command line (no Qt), then
#                                     those with their tests into build-windows-core/ (run under
#                                     Wine by scripts/wine-check.sh)
#   scripts/windows-build.sh cached   as the first, but only where Qt is in the cache already;
#                                     otherwise says so and exits with 3 (CI, scripts/windows-check.sh)
#
# The libraries go into ${XDG_CACHE_HOME:-~/.cache}/tavrix-windows/, in core-<key>/ and qt-<key>/,
# each key naming the versions of its sources and of the compiler, so a second run only builds
# the program. Each library's build log stays beside it (build/<name>.log).
# The build runs niced with at most TAVRIX_JOBS (2) jobs: the machine is shared.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$SECONDS
what=${1:-all}
case "$what" in all | core | cached) ;; *) echo "windows-build.sh: unknown argument $what" >&2; exit 2 ;; esac
jobs=${TAVRIX_JOBS:-2}
base=${XDG_CACHE_HOME:-$HOME/.cache}/tavrix-windows
no_qt() {
  echo "skipped: no cached Windows Qt; scripts/windows-build.sh builds it"
  exit 3
}
# Before anything is installed or downloaded.
[ "$what" = cached ] && ! compgen -G "$base/qt-*/stamps/qt" >/dev/null && no_qt

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
scripts/install-deps.sh windows

# Debian's source packages come from the archive the binary packages come from: a deb-src entry
# made from the machine's own deb entry.
src_list=/etc/apt/sources.list.d/tavrix-windows-src.sources
if ! apt-cache showsrc zlib 2>/dev/null | grep '^Package:' >/dev/null; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
  $sudo apt-get update -q
fi

# The source packages of the versions installed for the Linux build, downloaded once into
# $base/sources. Where the archive no longer serves that version (a security update moved on), the
# newest one it serves; the versions obtained key the cache.
fetch_source() { # a binary package of the Linux build; prints its source's version
  local src installed offered v
  src=$(dpkg-query -W -f='${source:Package}' "$1")
  installed=$(dpkg-query -W -f='${source:Version}' "$1")
  # The installed version first, then the others newest first.
  offered=$(apt-cache showsrc "$src" | sed -n 's/^Version: //p' | sort -u -Vr |
    awk -v installed="$installed" '$0 == installed { print; next } { rest = rest $0 "\n" } END { printf "%s", rest }')
  for v in $offered; do
    local dir=$base/sources/$src/$v
    if [ ! -e "$dir/.complete" ]; then
      rm -rf "$dir" && mkdir -p "$dir"
      (cd "$dir" && apt-get source -q --download-only "$src=$v" >/dev/null 2>&1) || continue
      touch "$dir/.complete"
    fi
    [ "$v" = "$installed" ] ||
      echo "windows-build.sh: the archive has no source of $src $installed, building $v" >&2
    echo "$v"
    return
  done
  echo "windows-build.sh: cannot download the source package $src" >&2
  return 1
}
declare -A packages=(
  [zlib]=zlib1g-dev [openssl]=libssl-dev [curl]=libcurl4-openssl-dev
  [libarchive]=libarchive-dev [simdjson]=libsimdjson-dev
  [qt6-base]=qt6-base-dev
)
# tsl::ordered_map is headers only: the installed Debian package's files serve as they are.
# GoogleTest is built from the sources that the Debian package libgtest-dev ships.
declare -A sources=([ordered-map]=$(dpkg-query -W -f='${Version}' libtsl-ordered-map-dev)
                    [googletest]=$(dpkg-query -W -f='${Version}' libgtest-dev))
for s in "${!packages[@]}"; do
  [ "$what" = core ] && [ "$s" = qt6-base ] && continue
  sources[$s]=$(fetch_source "${packages[$s]}")
done
# Two parts, each in a folder keyed by its sources' versions, the compiler's and the recipe's:
# the core's libraries and Qt, so that a security update of one library does not rebuild Qt.
# Raise the recipe number when a library's build options change: the part is then built anew.
recipe=1
compiler=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
part_key() {
  { for s in "$@"; do echo "$s ${sources[$s]-}"; done; echo "mingw $compiler"; echo "recipe $recipe"; } |
    sha256sum | cut -c1-16
}
core=$base/core-$(part_key zlib openssl curl libarchive simdjson ordered-map googletest)
qt=$base/qt-$(part_key qt6-base)
# The part the next steps build into, by its real path: Qt refuses to build in a path with a
# symbolic link in it (a cache folder linked to another disk, say).
use_part() {
  mkdir -p "$1"
  cache=$(realpath "$1")
  prefix=$cache/prefix
  mkdir -p "$cache/src" "$cache/build" "$cache/stamps" "$prefix"
  # A copy in the part itself: a build cut short goes on from any checkout of the project.
  toolchain=$cache/mingw-w64.cmake
  [ -e "$toolchain" ] || cp "$root/tests/wine/mingw-w64.cmake" "$toolchain"
}
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
export PKG_CONFIG_LIBDIR=$core/prefix/lib/pkgconfig PKG_CONFIG_PATH=
echo "Windows libraries: $core"

# Unpacks a downloaded source package (Debian's patches applied) once; prints its folder.
unpack() {
  local dir=$cache/src/$1
  if [ ! -d "$dir" ]; then
    rm -rf "$dir.new"
    dpkg-source -q -x "$base/sources/$1/${sources[$1]}"/*.dsc "$dir.new" >/dev/null
    mv "$dir.new" "$dir"
  fi
  echo "$dir"
}

# Sets cpu to the processor time of the finished child processes so far, in seconds: the builds'
# own cost, whatever else the machine runs meanwhile. (The shell's own "times", so no subshell.)
cpu_seconds() {
  times >"$base/.times"
  cpu=$(sed -n 2p "$base/.times" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
}

# Runs one library's build once: the stamp says it is in the prefix. A build cut short goes on
# where it stopped (its build folder stays).
step() {
  local name=$1
  shift
  [ -e "$cache/stamps/$name" ] && return 0
  local t=$SECONDS cpu start_cpu
  cpu_seconds
  start_cpu=$cpu
  echo "== building $name for Windows"
  # In the background, so that errexit holds inside the build function ("|| ..." would lift it).
  "$@" >"$cache/build/$name.log" 2>&1 &
  wait $! || {
    echo "windows-build.sh: $name failed, see $cache/build/$name.log" >&2
    tail -n 30 "$cache/build/$name.log" >&2
    exit 1
  }
  touch "$cache/stamps/$name"
  cpu_seconds
  echo "   $name: $((SECONDS - t)) s, processor time $((cpu - start_cpu)) s"
}

cmake_lib() { # source-dir build-dir cmake-options...
  local src=$1 build=$2
  shift 2
  nice -n 10 cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_ROOT_PATH="$prefix" "$@" &&
    nice -n 10 cmake --build "$build" -j "$jobs" && cmake --install "$build"
}

# Static: Debian's source lacks the Windows resource file that zlib's DLL is built with.
build_zlib() {
  local src b=$cache/build/zlib
  src=$(unpack zlib)
  mkdir -p "$b" && cp -a "${src:?}/." "$b/"
  (cd "$b" && CROSS_PREFIX=$host- CHOST=$host nice -n 10 ./configure --static --prefix="$prefix" &&
    nice -n 10 make -j "$jobs" libz.a && make install)
}

# libcrypto only, static: the program takes its SHA-256 and MD5 digests from it (TLS is
# Schannel's). What nothing here uses is left out, which roughly halves the build.
build_openssl() {
  local src b=$cache/build/openssl
  src=$(unpack openssl)
  mkdir -p "$b" && cp -a "${src:?}/." "$b/"
  (cd "$b" && nice -n 10 ./Configure mingw64 no-shared no-tests no-module no-legacy no-engine \
    no-comp no-dtls no-ssl3 no-srp no-ts no-ocsp no-cms no-ct no-idea no-seed no-mdc2 no-rc2 \
    no-rc4 no-rc5 no-whirlpool no-camellia no-aria no-sm2 no-sm3 no-sm4 no-bf no-cast no-md4 \
    no-rmd160 no-siphash no-scrypt no-des no-dsa no-ui-console --prefix="$prefix" --libdir=lib &&
    nice -n 10 make -j "$jobs" build_generated && nice -n 10 make -j "$jobs" libcrypto.a &&
    mkdir -p "$prefix/lib" "$prefix/include" &&
    cp libcrypto.a "$prefix/lib/" && cp -r include/openssl "$prefix/include/")
}

# Windows' own TLS (Schannel), so the system's certificate store is used.
build_curl() {
  local src
  src=$(unpack curl)
  cmake_lib "$src" "$cache/build/curl" -DBUILD_SHARED_LIBS=ON -DCURL_USE_SCHANNEL=ON \
    -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
}

build_libarchive() {
  local src
  src=$(unpack libarchive)
  cmake_lib "$src" "$cache/build/libarchive" -DENABLE_ZLIB=ON -DENABLE_OPENSSL=OFF \
    -DENABLE_CNG=OFF -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_LZ4=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_LIBB2=OFF -DENABLE_ICONV=OFF \
    -DENABLE_LZO=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_ACL=OFF \
    -DENABLE_XATTR=OFF
}

# simdjson (a compiled library, static here) and the headers of tsl::ordered_map with the CMake
# package the project finds it by, copied from the Debian package.
build_headers() {
  local sj
  sj=$(unpack simdjson)
  cmake_lib "$sj" "$cache/build/simdjson" -DSIMDJSON_DEVELOPER_MODE=OFF -DBUILD_SHARED_LIBS=OFF
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/tsl "$prefix/include/"
  cp -r /usr/share/cmake/tsl-ordered-map "$prefix/share/cmake/"
}

# GoogleTest and GoogleMock, for the core's tests under Wine.
build_googletest() {
  cmake_lib /usr/src/googletest "$cache/build/googletest" -Dgtest_disable_pthreads=ON
}

# Qt base: Core, Gui, Widgets, Network (local sockets), Test and the Windows platform plugin. The
# host tools come from Debian's Qt. Debian's source lacks the Wintab and IAccessible2 headers
# (tablet events, accessibility off); the Windows platform plugin needs OpenGL (dynamic). Without
# Direct2D, 6.4.2's plugin names a DirectWrite font database that Gui then lacks: its GDI one
# (6.4's default) is used instead.
build_qt() {
  local src
  src=$(unpack qt6-base)
  cmake_lib "$src" "$cache/build/qt6-base" -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -DBUILD_SHARED_LIBS=ON \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_accessibility=OFF -DFEATURE_opengl_dynamic=ON \
    -DFEATURE_vulkan=OFF -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_xml=OFF -DFEATURE_concurrent=OFF -DFEATURE_ssl=OFF -DFEATURE_openssl=OFF -DFEATURE_schannel=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_md4c=OFF -DFEATURE_freetype=OFF \
    -DFEATURE_fontconfig=OFF -DFEATURE_icu=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF
}

use_part "$core"
for s in ${TAVRIX_WINDOWS_STEPS:-zlib openssl curl libarchive headers googletest}; do
  step "$s" "build_$s"
done
echo "Windows core libraries ready in $((SECONDS - started)) s"

# The libraries a Windows binary imports that are not Windows' own, copied beside it (into the
# folder given), with theirs.
dll_dirs=("$core/prefix/bin" "$qt/prefix/bin" "$(dirname "$($CXX -print-file-name=libstdc++-6.dll)")" "/usr/$host/lib")
copy_dlls() { # binary folder
  local dll dir
  for dll in $($host-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'); do
    [ -e "$2/$dll" ] && continue
    for dir in "${dll_dirs[@]}"; do
      if [ -e "$dir/$dll" ]; then
        cp "$dir/$dll" "$2/"
        copy_dlls "$2/$dll" "$2"
        break
      fi
    done
  done
}

# The same CMake project for Windows; the folder it builds in, then its options.
configure_windows() {
  local build=$1
  shift
  mkdir -p "$build"
  # Afresh each time: a library found in an earlier cache part must not stay in the build.
  nice -n 10 cmake --fresh -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/tests/wine/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$core/prefix;$qt/prefix" \
    -DCMAKE_FIND_ROOT_PATH="$core/prefix;$qt/prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DTAVRIX_BUILD_BENCH=OFF "$@" >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
}

if [ "$what" = core ]; then
  # The core, the flow and the command line without Qt, with their tests.
  t=$SECONDS
  configure_windows "$root/build-windows-core" -DTAVRIX_WINDOW=OFF
  nice -n 10 cmake --build "$root/build-windows-core" -j "$jobs"
  for exe in "$root"/build-windows-core/*.exe; do copy_dlls "$exe" "$root/build-windows-core"; done
  echo "Windows core and command line built in $((SECONDS - t)) s"
  exit 0
fi
[ "$what" = cached ] && [ ! -e "$qt/stamps/qt" ] && no_qt
use_part "$qt"
echo "Windows Qt: $qt"
step qt build_qt
echo "Windows libraries ready in $((SECONDS - started)) s"

# The program, with the same CMake project, installed flat into a folder of its own.
t=$SECONDS
version=$(sed -n 's/^project(tavrix_programmer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=TavrixProgrammer-$version-win64
build=$root/build-windows
stage=$build/$name
echo "== building the program for Windows"
configure_windows "$build" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DTAVRIX_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_BINDIR=.
nice -n 10 cmake --build "$build" -j "$jobs" --target tavrix_programmer tavrix_launcher tavrix_flash
rm -rf "$stage"
cmake --install "$build" --strip >/dev/null

# Beside the program: the libraries it loads that are not Windows' own, and Qt's Windows
# platform and style plugins with theirs.
copy_dlls "$stage/tavrix_programmer.exe" "$stage"
copy_dlls "$stage/Tavrix Programmer.exe" "$stage"
copy_dlls "$stage/tavrix-flash.exe" "$stage"
for plugin in platforms/qwindows.dll styles/qwindowsvistastyle.dll; do
  mkdir -p "$stage/$(dirname $plugin)"
  cp "$qt/prefix/plugins/$plugin" "$stage/$plugin"
  copy_dlls "$stage/$plugin" "$stage"
done
echo "   program: $((SECONDS - t)) s"

# dist/: the folder as a ZIP, and the installer made from the same files.
mkdir -p dist
rm -f "dist/$name.zip"
(cd "$build" && zip -qr "$root/dist/$name.zip" "$name")
files=$build/installer-files.nsh unfiles=$build/installer-unfiles.nsh
: >"$files"
: >"$unfiles"
# One install command per file, one removal per file and per folder (deepest first: a folder
# goes only when empty, so what the user put there stays).
(cd "$stage" && find . -type d | sort) | while read -r d; do
  rel=${d#.} && rel=${rel#/} && dest="\$INSTDIR${rel:+\\${rel//\//\\}}"
  echo "SetOutPath \"$dest\"" >>"$files"
  find "$stage/$rel" -maxdepth 1 -type f | sort | while read -r f; do
    echo "File \"$f\"" >>"$files"
    echo "Delete \"$dest\\${f##*/}\"" >>"$unfiles"
  done
done
(cd "$stage" && find . -mindepth 1 -type d | sort -r) | while read -r d; do
  rel=${d#./} && echo "RMDir \"\$INSTDIR\\${rel//\//\\}\"" >>"$unfiles"
done
makensis -V2 -DVERSION="$version" -DOUTFILE="$root/dist/TavrixProgrammer-$version-setup.exe" \
  -DFILES="$files" -DUNFILES="$unfiles" packaging/windows/installer.nsi
echo "dist/$name.zip and dist/TavrixProgrammer-$version-setup.exe made in $((SECONDS - started)) s"
