#!/usr/bin/env bash
# Builds, once, what the Windows release stands on, from Debian's own source packages, with the
# mingw-w64 cross compilers: Qt (Core, Gui, Widgets, Network, the Windows platform plugin), OpenBLAS
# (single precision, the processors' kernels chosen at run time) and a static LGPL ffmpeg.exe with
# LAME and Vorbis. Everything lands in a cache folder outside the work tree, one folder per
# component named by its version and a hash of its build options, so that only the first release
# build pays for it.
#   scripts/windows_deps.sh [COMPONENT...]  builds what is missing (json, ffmpeg, openblas, qt; default
#                                      all), prints the cache folder last
#   scripts/windows_deps.sh --check    exits 0 when everything is built, 1 otherwise (builds nothing)
#   scripts/windows_deps.sh --paths    prints the component folders as shell assignments
# HAKOWAKE_WINDOWS_DEPS names another cache folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${HAKOWAKE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/hakowake-build/windows-deps}
jobs=$(nproc)
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib

# Versions are Debian bookworm's; a change of version or options makes a new folder.
qt_version=6.4.2
ffmpeg_version=5.1
lame_version=3.100
ogg_version=1.3.5
vorbis_version=1.3.7
openblas_version=0.3.21

qt_options=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF
  -DFEATURE_printsupport=OFF -DFEATURE_xml=OFF -DFEATURE_openssl=OFF -DFEATURE_schannel=ON
  # Debian's tarball leaves out the Wintab header that tablet support needs.
  -DFEATURE_tabletevent=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_freetype=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
)
openblas_options=(
  # Single precision (the engine's float products are sgemm and sgemv), and no threads of its own:
  # the engine splits its work over its own threads, sets OpenBLAS to one thread on Linux too, and
  # calls in from several at once (hence the locking).
  # (This version builds complex kernels for every processor whatever it is asked: single complex stays.)
  NOFORTRAN=1 NO_LAPACK=1 NO_LAPACKE=1 ONLY_CBLAS=1 NO_SHARED=1 USE_THREAD=0 USE_LOCKING=1
  BUILD_SINGLE=1 BUILD_COMPLEX=1 BUILD_DOUBLE=0 BUILD_COMPLEX16=0 BUILD_BFLOAT16=0
  # Kernels for the processors of the last fifteen years (AVX, AVX2, AVX-512); older ones get the
  # generic x86-64 kernels.
  DYNAMIC_ARCH=1 "DYNAMIC_LIST=SANDYBRIDGE HASWELL SKYLAKEX" TARGET=PRESCOTT
)
ffmpeg_options=(
  --arch=x86_64 --target-os=mingw32 --enable-cross-compile --cross-prefix=$host-
  --cc=$CC --cxx=$CXX --pkg-config=pkg-config --pkg-config-flags=--static
  --disable-autodetect --disable-doc --disable-ffplay --disable-ffprobe --disable-network
  --disable-debug --enable-static --disable-shared --enable-w32threads
  --disable-encoders --enable-encoder='pcm_*,flac,aac,libmp3lame,libvorbis'
  --disable-decoders
  --enable-decoder='pcm_*,adpcm_*,aac,aac_fixed,aac_latm,ac3,ac3_fixed,eac3,alac,als,ape,dca,flac,mp1,mp1float,mp2,mp2float,mp3,mp3float,mp3adu,mp3on4,opus,vorbis,tta,truehd,mlp,wavpack,wmalossless,wmapro,wmav1,wmav2,amrnb,amrwb,gsm,gsm_ms'
  --disable-indevs --enable-indev=lavfi --disable-outdevs
  --enable-libmp3lame --enable-libvorbis
)

options_hash() { printf '%s\n' "$@" | sha256sum | cut -c1-10; }
qt_dir=$cache/qt-$qt_version-$(options_hash "${qt_options[@]}")
openblas_dir=$cache/openblas-$openblas_version-$(options_hash "${openblas_options[@]}")
# LAME, Ogg and Vorbis go into ffmpeg alone; their folder is ffmpeg's.
ffmpeg_dir=$cache/ffmpeg-$ffmpeg_version-lame-$lame_version-vorbis-$vorbis_version-$(options_hash "${ffmpeg_options[@]}")

# The header-only JSON library, copied from Debian's package: the host's include folder must not
# stand on a cross compiler's search path.
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev 2>/dev/null | cut -d- -f1)
json_dir=$cache/nlohmann-json-${json_version:-none}

built() { [ -f "$1/.complete" ]; }

case "${1:-}" in
  --check)
    built "$qt_dir" && built "$openblas_dir" && built "$ffmpeg_dir" && built "$json_dir"
    exit $? ;;
  --paths)
    printf 'qt_dir=%q\nopenblas_dir=%q\nffmpeg_dir=%q\njson_dir=%q\n' "$qt_dir" "$openblas_dir" "$ffmpeg_dir" "$json_dir"
    exit 0 ;;
esac

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

bash "$root/scripts/install_packages.sh" windows-deps nlohmann-json3-dev dpkg-dev nasm make autoconf automake \
  libtool pkg-config perl python3 libz-mingw-w64-dev g++-mingw-w64-x86-64-posix qt6-base-dev qt6-base-dev-tools

# Source packages come from the same archive and suites as the machine's own binary packages.
enable_sources() {
  local list=/etc/apt/sources.list.d/hakowake-deb-src.sources legacy=/etc/apt/sources.list.d/hakowake-deb-src.list
  if [ -f "$list" ] || [ -f "$legacy" ]; then return; fi
  local tmp
  tmp=$(mktemp)
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    for f in /etc/apt/sources.list.d/*.sources; do
      sed -E 's/^Types:.*$/Types: deb-src/' "$f" >>"$tmp"
      echo >>"$tmp"
    done
    "${sudo_cmd[@]}" install -m 644 "$tmp" "$list"
  else
    grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | sed 's/^deb /deb-src /' >"$tmp"
    "${sudo_cmd[@]}" install -m 644 "$tmp" "$legacy"
  fi
  rm -f "$tmp"
  "${sudo_cmd[@]}" apt-get update -qq
}

# Unpacks Debian's source of a package (with Debian's patches) into $cache/src once; prints its folder.
source_of() {
  local package=$1 dir
  mkdir -p "$cache/src"
  dir=$(find "$cache/src" -maxdepth 1 -type d -name "$package-[0-9]*" | head -n 1)
  if [ -z "$dir" ]; then
    enable_sources
    (cd "$cache/src" && apt-get source -qq "$package" >/dev/null 2>&1) || {
      echo "windows-deps: apt-get source $package failed" >&2
      exit 1
    }
    dir=$(find "$cache/src" -maxdepth 1 -type d -name "$package-[0-9]*" | head -n 1)
  fi
  echo "$dir"
}

# Qt's installed configuration names the toolchain file it was built with: keep a copy in the cache,
# so that the work tree (or a clone elsewhere) may move.
toolchain=$cache/mingw-w64.cmake

build_qt() {
  built "$qt_dir" && return
  local src build
  src=$(source_of qt6-base)
  # Kept until the result is complete: a build that was stopped goes on where it stopped (new options
  # reach it through the configuration below).
  build=$cache/build/qt
  rm -rf "$qt_dir"
  echo "windows-deps: building Qt $qt_version (about 40 minutes on two cores)"
  mkdir -p "$cache"
  cp "$root/cmake/mingw-w64.cmake" "$toolchain"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DHAKOWAKE_MINGW_SHARED_RUNTIME=ON \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_INSTALL_PREFIX="$qt_dir" "${qt_options[@]}" >"$cache/qt-configure.log" 2>&1 ||
    { tail -30 "$cache/qt-configure.log"; exit 1; }
  cmake --build "$build" -j"$jobs" >"$cache/qt-build.log" 2>&1 || { tail -30 "$cache/qt-build.log"; exit 1; }
  cmake --install "$build" >/dev/null
  rm -rf "$build"
  touch "$qt_dir/.complete"
}

build_openblas() {
  built "$openblas_dir" && return
  local src build
  src=$(source_of openblas)
  build=$cache/build/openblas
  rm -rf "$build" "$openblas_dir"
  mkdir -p "$(dirname "$build")"
  cp -a "$src" "$build"
  echo "windows-deps: building OpenBLAS $openblas_version"
  make -C "$build" -j"$jobs" HOSTCC=gcc CC="$CC" AR="$AR" RANLIB="$RANLIB" "${openblas_options[@]}" libs \
    >"$cache/openblas-build.log" 2>&1 || { tail -30 "$cache/openblas-build.log"; exit 1; }
  make -C "$build" HOSTCC=gcc CC="$CC" "${openblas_options[@]}" PREFIX="$openblas_dir" install \
    >>"$cache/openblas-build.log" 2>&1 || { tail -30 "$cache/openblas-build.log"; exit 1; }
  rm -rf "$build"
  touch "$openblas_dir/.complete"
}

# One autotools library into the ffmpeg folder, static.
build_autotools() {
  local package=$1 src build
  shift
  src=$(source_of "$package")
  build=$cache/build/$package
  rm -rf "$build"
  mkdir -p "$build"
  (cd "$build" && "$src/configure" --host=$host --prefix="$ffmpeg_dir" --disable-shared --enable-static "$@" \
    >"$cache/$package-build.log" 2>&1 && make -j"$jobs" >>"$cache/$package-build.log" 2>&1 &&
    make install >>"$cache/$package-build.log" 2>&1) || { tail -30 "$cache/$package-build.log"; exit 1; }
  rm -rf "$build"
}

build_ffmpeg() {
  built "$ffmpeg_dir" && return
  local src build
  rm -rf "$ffmpeg_dir"
  echo "windows-deps: building LAME $lame_version, Ogg $ogg_version, Vorbis $vorbis_version"
  build_autotools lame --disable-frontend --disable-decoder --disable-gtktest
  build_autotools libogg
  PKG_CONFIG_PATH=$ffmpeg_dir/lib/pkgconfig build_autotools libvorbis --disable-docs --disable-examples --disable-oggtest
  src=$(source_of ffmpeg)
  build=$cache/build/ffmpeg
  rm -rf "$build"
  mkdir -p "$build"
  echo "windows-deps: building ffmpeg $ffmpeg_version (LGPL)"
  (cd "$build" && PKG_CONFIG_LIBDIR=$ffmpeg_dir/lib/pkgconfig "$src/configure" --prefix="$ffmpeg_dir" \
    "${ffmpeg_options[@]}" --extra-cflags="-I$ffmpeg_dir/include" \
    --extra-ldflags="-L$ffmpeg_dir/lib -static" >"$cache/ffmpeg-build.log" 2>&1 &&
    make -j"$jobs" >>"$cache/ffmpeg-build.log" 2>&1 && make install >>"$cache/ffmpeg-build.log" 2>&1) ||
    { tail -30 "$cache/ffmpeg-build.log"; exit 1; }
  # The licence texts and where the sources come from, for the release's licence folder.
  mkdir -p "$ffmpeg_dir/licenses"
  cp "$src/COPYING.LGPLv2.1" "$ffmpeg_dir/licenses/ffmpeg-COPYING.LGPLv2.1"
  cp "$src/LICENSE.md" "$ffmpeg_dir/licenses/ffmpeg-LICENSE.md"
  cp "$(source_of lame)/COPYING" "$ffmpeg_dir/licenses/lame-COPYING"
  cp "$(source_of libogg)/COPYING" "$ffmpeg_dir/licenses/libogg-COPYING"
  cp "$(source_of libvorbis)/COPYING" "$ffmpeg_dir/licenses/libvorbis-COPYING"
  rm -rf "$build"
  touch "$ffmpeg_dir/.complete"
}

build_json() {
  built "$json_dir" && return
  rm -rf "$json_dir"
  mkdir -p "$json_dir/include"
  cp -r /usr/include/nlohmann "$json_dir/include/"
  touch "$json_dir/.complete"
}

main() {
  started=$(date +%s)
  # Named components only (json, ffmpeg, openblas, qt), else all of them.
  local components=("$@")
  [ ${#components[@]} -gt 0 ] || components=(json ffmpeg openblas qt)
  for component in "${components[@]}"; do
    "build_$component"
  done
  elapsed=$(($(date +%s) - started))
  if [ $elapsed -gt 5 ]; then echo "windows-deps: done in ${elapsed} s"; fi
  echo "$cache"
}

# All on one line: a long build goes on safely even when this file is edited meanwhile.
main "$@"; exit $?
