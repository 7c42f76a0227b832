#!/usr/bin/env bash
# The window, measured in one run under a virtual display: time from process
# start to the unlock screen being interactive, the bridge round trip of
# page_count from the page, and the resident memory of the program and its web
# processes at rest. Needs Xvfb, WebKitWebDriver and node (scripts/install-deps.sh).
#
#   bench/shell_bench.sh [path/to/marrowlark] [runs]
#
# Runs with a fresh HOME each time. The native half of the round trip (the
# dispatcher alone, the request path, the command thread) is build*/bench/shell_bench.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "${1:-$here/../build-release/ml-desktop/marrowlark}")"
runs="${2:-5}"
[ -x "$binary" ] || { echo "no program at $binary (build the marrowlark target first)" >&2; exit 2; }

work="$(mktemp -d)"
xvfb_pid=""
driver_pid=""
cleanup() {
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and tells it on a pipe.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 10 display_number <&3 || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display_number"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/home"
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" WebKitWebDriver --port="$port" >"$work/driver.log" 2>&1 &
driver_pid=$!
for _ in $(seq 50); do
  if node -e "fetch('http://127.0.0.1:$port/status').then(() => process.exit(0), () => process.exit(1))" 2>/dev/null; then break; fi
  sleep 0.1
done

node "$here/shell_bench.mjs" "$port" "$binary" "$driver_pid" "$runs" "$work/home"
