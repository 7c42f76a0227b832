#!/usr/bin/env bash
# End-to-end tests of the window: each test file runs against the real
# marrowlark program, driven through WebKitWebDriver, on a virtual X display of
# its own, inside a private D-Bus session with a notification server (dunst)
# and an unlocked keyring, with a throw-away HOME and XDG folders. The tests
# start the driver themselves (ml-desktop/e2e/app.mjs), one throw-away profile
# per test case.
#
# Usage: scripts/e2e.sh [--binary PATH] [--shots DIR] [TEST_FILE...]
#   --binary   the marrowlark executable (default build/ml-desktop/marrowlark;
#              marrowlark-cli is expected beside it)
#   --shots    keep screenshots of the display in DIR
# Environment knobs: ML_E2E_DISPLAYS (default 70-89), ML_E2E_PORTS (default
# 4470-4499), ML_E2E_TIMEOUT (seconds per test file, default 300).
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  # Inside dbus-run-session: keyring, notification server, then the tests.
  shift
  printf '%s' marrowlark-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 \
    || echo "e2e: gnome-keyring-daemon did not start" >&2
  dunst >"$ML_E2E_TMP/dunst.log" 2>&1 &
  dunst_pid=$!
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null \
      | grep -q 'boolean true' && break
    sleep 0.05
  done
  status=0
  timeout --kill-after=10 "${ML_E2E_TIMEOUT:-300}" node --test --test-reporter=tap "$@" || status=$?
  kill "$dunst_pid" 2>/dev/null || true
  wait "$dunst_pid" 2>/dev/null || true
  exit "$status"
fi

cd "$(dirname "$0")/.."
root=$(pwd)
binary=$root/build/ml-desktop/marrowlark
shots=""
files=()
while [ $# -gt 0 ]; do
  case $1 in
    --binary) binary=$(realpath "$2"); shift 2 ;;
    --shots) mkdir -p "$2"; shots=$(realpath "$2"); shift 2 ;;
    *) files+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#files[@]} -gt 0 ] || files=("$root"/ml-desktop/e2e/*.test.mjs)
[ -x "$binary" ] || { echo "e2e: no program at $binary (build it first)" >&2; exit 1; }

# Starts Xvfb on the first free display of ML_E2E_DISPLAYS; sets xvfb_pid and display.
start_xvfb() {
  local lo hi n fdfile
  IFS=- read -r lo hi <<<"${ML_E2E_DISPLAYS:-70-89}"
  fdfile=$1/displayfd
  for n in $(seq "$lo" "$hi"); do
    [ -e "/tmp/.X$n-lock" ] && continue
    : >"$fdfile"
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset -displayfd 3 3>"$fdfile" >"$1/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
      [ -s "$fdfile" ] && { display=:$n; return 0; }
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  done
  echo "e2e: no free X display in ${ML_E2E_DISPLAYS:-70-89}" >&2
  return 1
}

failed=0
for file in "${files[@]}"; do
  echo "== e2e: ${file#"$root"/}"
  tmp=$(mktemp -d)
  start_xvfb "$tmp"
  status=0
  (
    export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config \
           XDG_CACHE_HOME=$tmp/home/.cache XDG_RUNTIME_DIR=$tmp/run
    mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    export DISPLAY=$display ML_E2E_BINARY=$binary ML_E2E_TMP=$tmp
    if [ -n "$shots" ]; then
      export ML_E2E_SHOTS=$shots/$(basename "$file" .test.mjs)
      rm -rf "$ML_E2E_SHOTS"
    fi
    unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    exec dbus-run-session -- bash "$root/scripts/e2e.sh" --inside "$file"
  ) || status=$?
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  if [ "$status" != 0 ]; then
    failed=1
    echo "e2e: ${file#"$root"/} failed (status $status); dunst log:" >&2
    sed 's/^/  /' "$tmp/dunst.log" >&2 2>/dev/null || true
  fi
  rm -rf "$tmp"
done
exit "$failed"
