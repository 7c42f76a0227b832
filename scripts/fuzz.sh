#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from the seed corpus in ml-core/fuzz/corpus/<target>. A crash, leak
# or undefined behaviour fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-45}

echo "== fuzz targets (clang, libFuzzer + ASan + UBSan)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DML_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"

targets=$(find build-fuzz/ml-core build-fuzz/ml-desktop -type f -name '*_fuzz' -perm -u+x | sort)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }

run_one() {
  local bin=$1 name corpus work
  name=$(basename "$bin")
  # build-fuzz/<folder>/<target> takes its seeds from <folder>/fuzz/corpus/<target>.
  corpus=$(dirname "${bin#build-fuzz/}")/fuzz/corpus/$name
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  if UBSAN_OPTIONS=halt_on_error=1 "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 \
       -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzz $name: ok ($seconds s)"
    rm -rf "$work" "$work.log"
  else
    echo "fuzz $name: FAILED"; tail -n 60 "$work.log"; return 1
  fi
}
export -f run_one
export seconds
# Two targets at a time: one per core.
printf '%s\n' $targets | xargs -P 2 -I{} bash -c 'run_one {}'
