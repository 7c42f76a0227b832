#!/usr/bin/env bash
# Sets everything up, builds marrowlark and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/ml-desktop/marrowlark ]; then
  exec build/ml-desktop/marrowlark "$@"
fi
echo "marrowlark is built. The desktop window arrives in a later release;"
if [ -x build/ml-desktop/marrowlark-cli ]; then
  echo "meanwhile the command-line front end is ready:"
  exec build/ml-desktop/marrowlark-cli "${@:---help}"
fi
echo "the storage engine and its tests are in build/ml-core."
