#!/usr/bin/env bash
# Sets everything up and runs every test: the normal build, the sanitizer build
# (AddressSanitizer + UndefinedBehaviorSanitizer) and a bounded fuzzing pass.
# Environment knobs: ML_FUZZ_SECONDS (per target, default 30), ML_SKIP_FUZZ=1, ML_SKIP_ASAN=1,
# ML_SKIP_E2E=1 (the end-to-end tests of the window, scripts/e2e.sh), ML_SKIP_WINDOWS=1 (the
# Windows build of the engine and marrowlark-cli under Wine, scripts/build-windows.sh, with the
# files of each system read by the other, scripts/cross-compat.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)

echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
echo "== tests"
bash scripts/with-session.sh ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${ML_SKIP_E2E:-0}" != 1 ]; then
  echo "== end-to-end tests of the window"
  bash scripts/e2e.sh --binary build/ml-desktop/marrowlark
fi

if [ "${ML_SKIP_ASAN:-0}" != 1 ]; then
  echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DML_SANITIZE=ON -DML_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  echo "== tests under sanitizers"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    bash scripts/with-session.sh ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

if [ "${ML_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh "${ML_FUZZ_SECONDS:-30}"
fi
if [ "${ML_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== marrowlark-cli for Windows (mingw-w64), tested under Wine, and files read across systems"
  ML_LINUX_CLI="$root/build/ml-desktop/marrowlark-cli" bash scripts/build-windows.sh
fi
echo "== all tests passed"
