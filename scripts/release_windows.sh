#!/usr/bin/env bash
# Builds the Windows release: cross-builds hakowake.exe and hakowake-cli.exe against the Windows
# dependencies (scripts/windows_deps.sh builds them once into a cache), lays out the program folder
# with Qt's DLLs and plugins, the Japanese translations, ffmpeg\ffmpeg.exe, the resources, the
# licence texts and the user guide, and writes dist/Hakowake-<version>-win64.zip and the per-user
# installer dist/Hakowake-<version>-setup.exe (NSIS). Then it runs the release's own test under
# Wine (tests/windows/release_e2e.sh) unless --no-test is given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
run_test=1
if [ "${1:-}" = --no-test ]; then run_test=0; fi
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"

bash scripts/install_packages.sh release nsis qt6-translations-l10n python3

started=$(date +%s)
bash scripts/windows_deps.sh >/dev/null
eval "$(bash scripts/windows_deps.sh --paths)"
deps_seconds=$(($(date +%s) - started))

version=$(sed -nE 's/^project\(Hakowake VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
build=$root/build-release-win
stage=$build/stage/Hakowake
dist=$root/dist
mingw_gcc=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")

echo "release: building Hakowake $version for Windows"
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DHAKOWAKE_MINGW_SHARED_RUNTIME=ON \
  -DHAKOWAKE_MINGW_PREFIXES="$qt_dir;$openblas_dir;$json_dir" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DHAKOWAKE_FFMPEG_EXE="$ffmpeg_dir/bin/ffmpeg.exe" >"$build/configure.log" 2>&1 ||
  { tail -30 "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1 || { grep -E 'error|Error' "$build/build.log" | head -30; exit 1; }

# The program folder: the programs with every DLL they load beside them, Qt's plugins in the
# folders Qt looks for them next to the program, and the resource folder.
rm -rf "$build/stage"
mkdir -p "$stage"
cp "$build/bin/hakowake.exe" "$build/bin/hakowake-cli.exe" "$stage/"
cp -r "$build/bin/resources" "$stage/resources"
for dll in Qt6Core Qt6Gui Qt6Widgets Qt6Network; do cp "$qt_dir/bin/$dll.dll" "$stage/"; done
for plugin in platforms/qwindows styles/qwindowsvistastyle tls/qschannelbackend tls/qcertonlybackend; do
  mkdir -p "$stage/$(dirname "$plugin")"
  cp "$qt_dir/plugins/$plugin.dll" "$stage/$plugin.dll"
done
cp "$mingw_gcc/libstdc++-6.dll" "$mingw_gcc/libgcc_s_seh-1.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$stage/"
mkdir -p "$stage/translations"
cp /usr/share/qt6/translations/qtbase_ja.qm "$stage/translations/"
x86_64-w64-mingw32-strip --strip-unneeded "$stage"/*.exe "$stage"/*.dll "$stage"/*/*.dll

# Licences, and where each piece's source comes from.
lic=$stage/licenses
mkdir -p "$lic"
qt_src=$(find "$(dirname "$qt_dir")/src" -maxdepth 1 -type d -name 'qt6-base-*' | head -n 1)
openblas_src=$(find "$(dirname "$qt_dir")/src" -maxdepth 1 -type d -name 'openblas-*' | head -n 1)
cp "$qt_src/LICENSES/LGPL-3.0-only.txt" "$lic/Qt-LGPL-3.0-only.txt"
cp "$qt_src/LICENSES/GPL-3.0-only.txt" "$lic/Qt-GPL-3.0-only.txt"
cp "$ffmpeg_dir"/licenses/* "$lic/"
cp "$openblas_src/LICENSE" "$lic/OpenBLAS-LICENSE"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$lic/zlib-copyright"
cp /usr/share/doc/nlohmann-json3-dev/copyright "$lic/nlohmann-json-copyright"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$lic/mingw-w64-gcc-runtime-copyright"
cp resources/windows/licenses/*.txt "$lic/"
{
  echo "Hakowake $version for Windows: the sources of the parts it ships"
  echo
  echo "Each part below was built from the Debian 12 (bookworm) source package named, as fetched"
  echo "with 'apt-get source <package>=<version>', with the mingw-w64 cross compilers of Debian."
  echo "The build options are in scripts/windows_deps.sh of Hakowake's source."
  echo
  for dsc in "$(dirname "$qt_dir")"/src/*.dsc; do
    name=$(sed -n 's/^Source: //p' "$dsc")
    ver=$(sed -n 's/^Version: //p' "$dsc")
    echo "  $name $ver"
  done
  echo "  gcc-mingw-w64 $(dpkg-query -W -f='${Version}' gcc-mingw-w64-base) (libstdc++-6.dll, libgcc_s_seh-1.dll)"
  echo "  mingw-w64 $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev) (libwinpthread-1.dll)"
  echo "  zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) (linked into the programs)"
  echo "  qt6-translations $(dpkg-query -W -f='${Version}' qt6-translations-l10n) (translations/qtbase_ja.qm)"
  echo
  echo "Qt and ffmpeg (with LAME, Ogg and Vorbis) are under the GNU LGPL: you may replace"
  echo "Qt6*.dll or ffmpeg\\ffmpeg.exe with your own builds of the same versions."
} >"$lic/SOURCES.txt"
cp resources/windows/使い方.html "$stage/"

# The zip and the installer.
rm -rf "$dist"
mkdir -p "$dist"
zip_path=$dist/Hakowake-$version-win64.zip
python3 - "$build/stage" "$zip_path" <<'PY'
import os, sys, zipfile
top, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for folder, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            z.write(path, os.path.relpath(path, top))
PY
setup_path=$dist/Hakowake-$version-setup.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup_path" \
  resources/windows/installer.nsi >"$build/nsis.log" 2>&1 || { tail -30 "$build/nsis.log"; exit 1; }

size_of() { du -m "$1" | cut -f1; }
echo "release: $zip_path ($(size_of "$zip_path") MB)"
echo "release: $setup_path ($(size_of "$setup_path") MB)"
echo "release: dependencies ${deps_seconds} s, whole release $(($(date +%s) - started)) s"

if [ $run_test = 1 ]; then
  bash tests/windows/release_e2e.sh "$setup_path"
fi
