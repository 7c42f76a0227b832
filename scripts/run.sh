#!/usr/bin/env bash
# Sets everything up, builds marrowlark and starts its window (arguments are
# passed on, e.g. --automation).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target marrowlark marrowlark-cli
exec build/ml-desktop/marrowlark "$@"
