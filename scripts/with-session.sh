#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked Secret Service
# (gnome-keyring, secrets component), so that tests of saved credentials talk to
# a real keyring and never to the user's own. HOME and XDG_DATA_HOME point to a
# temporary directory for the same reason. Returns the command's exit status.
# (An unprivileged bus daemon may print that it cannot raise its descriptor
# limit; that line is harmless.)
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Not exec: the EXIT trap must still remove the temporary directory afterwards.
status=0
dbus-run-session -- bash -c '
  # --unlock reads the password of a new login keyring from stdin, so the
  # default collection exists and is unlocked without any prompt.
  printf "%s" "marrowlark-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 \
    || echo "with-session: gnome-keyring-daemon did not start" >&2
  exec "$@"' bash "$@" || status=$?
exit "$status"
