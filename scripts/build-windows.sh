#!/usr/bin/env bash
# Cross-builds marrowlark for 64-bit Windows (the engine, the command layer and
# marrowlark-cli.exe; not the window) into build-windows/ with Debian's mingw-w64,
# runs its tests under Wine, in a Wine prefix of its own that is created for this
# run and removed afterwards (the user's ~/.wine is never used), and packs the
# installed program into build-windows/marrowlark-<version>-windows-x64.zip.
#
#   bash scripts/build-windows.sh            # configure, build, test, pack
#   ML_WINDOWS_BUILD_DIR=dir ML_WINDOWS_TEST_ARGS='-R kdf' bash scripts/build-windows.sh
#   ML_LINUX_CLI=build/ml-desktop/marrowlark-cli bash scripts/build-windows.sh
#       # also checks that the two systems read each other's files (scripts/cross-compat.sh)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ML_WINDOWS_BUILD_DIR:-$root/build-windows}"
jobs="${ML_JOBS:-2}"

bash "$root/scripts/install-deps.sh"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

start=$(date +%s)
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${ML_WINDOWS_BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}"
cmake --build "$build" -j"$jobs"
built=$(date +%s)

# A private prefix: created here, shared by the tests of this run, removed at
# the end. Mono and Gecko are declined so that creating it downloads nothing.
prefix="$(mktemp -d "${TMPDIR:-/tmp}/ml-wine.XXXXXX")"
wineserver=/usr/lib/wine/wineserver
command -v wineserver >/dev/null && wineserver="$(command -v wineserver)"
xvfb_pid=
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix" "$prefix.display"
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
# A virtual display for the whole run, where Xvfb is installed: Wine gives a
# program a working console only where it has a display, and the console's
# tests need one (without, they are skipped).
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$prefix.display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$prefix.display" ] && break; sleep 0.1; done
  if [ -s "$prefix.display" ]; then export DISPLAY=":$(cat "$prefix.display")"; fi
fi
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine="$(grep -Po '^ML_WINE64:FILEPATH=\K.*' "$build/CMakeCache.txt")"
"$wineserver" -p || true                       # one server for the whole run, not one per test
"$wine" cmd /c exit >/dev/null 2>&1 || true   # creates the prefix once, before the tests race to

ctest --test-dir "$build" --output-on-failure -j"$jobs" ${ML_WINDOWS_TEST_ARGS:-}
if [ -n "${ML_LINUX_CLI:-}" ]; then
  ML_WINE="$wine" bash "$root/scripts/cross-compat.sh" "$ML_LINUX_CLI" "$build/ml-desktop/marrowlark-cli.exe"
fi
tested=$(date +%s)

# The folder a user unpacks: marrowlark-cli.exe, linked statically, so no
# library needs to sit beside it, a short README.txt and the licence notices of
# what it links (licenses/). Zipped with python3's zipfile (no zip program needed).
version="$(grep -Po '^CMAKE_PROJECT_VERSION:STATIC=\K.*' "$build/CMakeCache.txt")"
package="marrowlark-$version-windows-x64"
rm -rf "${build:?}/$package" "$build/$package.zip"
cmake --install "$build" --prefix "$build/$package" --strip >/dev/null
(cd "$build" && python3 -m zipfile -c "$package.zip" "$package/")
python3 - "$build/$package.zip" "$package" <<'EOF_CHECK'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
want = ["marrowlark-cli.exe", "README.txt"] + [f"licenses/{n}.txt" for n in
        ("gcc-runtime", "mingw-w64", "libgcrypt", "libgpg-error", "zlib", "nlohmann-json")]
missing = [n for n in want if f"{sys.argv[2]}/{n}" not in names]
if missing:
    sys.exit(f"build-windows: the zip lacks {', '.join(missing)}")
EOF_CHECK
echo "build-windows: $build/$package.zip ($(du -k "$build/$package.zip" | cut -f1) KiB)"
echo "build-windows: built in $((built - start)) s, tested in $((tested - built)) s"
