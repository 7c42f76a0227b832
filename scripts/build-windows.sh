#!/usr/bin/env bash
# Cross-builds the engine for 64-bit Windows into build-windows/ with Debian's
# mingw-w64 and runs its tests under Wine, in a Wine prefix of its own that is
# created for this run and removed afterwards (the user's ~/.wine is never used).
#
#   bash scripts/build-windows.sh            # configure, build, test
#   ML_WINDOWS_BUILD_DIR=dir ML_WINDOWS_TEST_ARGS='-R kdf' bash scripts/build-windows.sh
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
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine="$(grep -Po '^ML_WINE64:FILEPATH=\K.*' "$build/CMakeCache.txt")"
"$wineserver" -p || true                       # one server for the whole run, not one per test
"$wine" cmd /c exit >/dev/null 2>&1 || true   # creates the prefix once, before the tests race to

ctest --test-dir "$build" --output-on-failure -j"$jobs" ${ML_WINDOWS_TEST_ARGS:-}
echo "build-windows: built in $((built - start)) s, tested in $(( $(date +%s) - built )) s"
