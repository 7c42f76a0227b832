#!/usr/bin/env bash
# Byte compatibility between the Linux and the Windows build: a database
# written by one marrowlark-cli is opened, searched, listed and exported by the
# other, and the two sides' answers are compared byte for byte (the export's
# time stamp aside); an encrypted backup written on one side is restored on the
# other. Both directions. Last, a database one side holds open is refused by
# the other.
#
#   bash scripts/cross-compat.sh LINUX_CLI WINDOWS_CLI
#
# The Windows program runs through $ML_WINE (default: wine64) in the caller's
# WINEPREFIX (scripts/build-windows.sh calls this inside its private prefix).
set -euo pipefail
linux=$1
windows=$2
wine=${ML_WINE:-wine64}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pass='Cross-Quartz-17'
backup_pass='Backup-Heron-5'
fail() {
  echo "cross-compat: FAILED: $*" >&2
  if [ -s "$work/stderr" ]; then tail -n 5 "$work/stderr" >&2; fi
  exit 1
}

# run SIDE DATA_FOLDER: runs --stdio with the requests of standard input, each
# side in its own data folder (XDG_DATA_HOME, honoured by both builds).
# Notes on standard error (a log finished at opening) go to $work/stderr.
run() {
  case $1 in
    linux) XDG_DATA_HOME="$2" "$linux" --stdio 2>>"$work/stderr" ;;
    windows) XDG_DATA_HOME="Z:$2" "$wine" "$windows" --stdio 2>>"$work/stderr" ;;
  esac
}

open() { printf '{"cmd":"open_db","args":{"name":"%s","passphrase":"%s"}}\n' "$1" "$pass"; }

# Notes with text in several scripts, an update (history), a deletion and a
# second collection: every kind of record the file holds.
write_requests() {
  open shared
  printf '%s\n' \
    '{"cmd":"put","args":{"collection":"notes","payload":"# Groceries\nmilk, caf\u00e9, Gr\u00fc\u00dfe"}}' \
    '{"cmd":"put","args":{"collection":"notes","payload":"\u6771\u4eac \u0645\u0631\u062d\u0628\u0627 \ud83d\udd11 plans"}}' \
    '{"cmd":"put","args":{"collection":"notes","payload":"line one\r\nline two\n"}}' \
    '{"cmd":"put","args":{"collection":"tasks","payload":"call the caf\u00e9"}}' \
    '{"cmd":"update","args":{"id":1,"payload":"# Groceries\nmilk, bread, caf\u00e9"}}' \
    '{"cmd":"delete","args":{"id":3}}' \
    '{"cmd":"close_db"}'
}

# Everything a reader sees, one answer per line; the first (open_db, with the
# side's own path) is left out of the comparison.
read_requests() {
  open "$1"
  printf '%s\n' \
    '{"cmd":"search","args":{"query":"caf\u00e9"}}' \
    '{"cmd":"search","args":{"query":"\u6771\u4eac"}}' \
    '{"cmd":"list","args":{"collection":"notes"}}' \
    '{"cmd":"list","args":{"collection":"tasks"}}' \
    '{"cmd":"history","args":{"id":1}}' \
    '{"cmd":"get","args":{"id":2}}' \
    '{"cmd":"export_json"}' \
    '{"cmd":"close_db"}'
}

# The answers of read_requests without the open_db line and with the export's
# time stamp fixed; every answer must be a success.
read_db() {
  local side=$1 data=$2 name=$3 out=$4
  read_requests "$name" | run "$side" "$data" >"$out.raw"
  if grep -q '^{"error"' "$out.raw"; then fail "$side reading $name: $(grep '^{"error"' "$out.raw" | head -n 1)"; fi
  tail -n +2 "$out.raw" | sed -E 's/(exported_at\\": \\")[^\\]*/\1-/' >"$out"
}

copy_db() {  # copy_db FROM_DATA TO_DATA NAME: the database's files, not its locks
  mkdir -p "$2/local.marrowlark"
  cp "$1/local.marrowlark/$3.ml" "$2/local.marrowlark/"
  if [ -e "$1/local.marrowlark/$3.ml-wal" ]; then cp "$1/local.marrowlark/$3.ml-wal" "$2/local.marrowlark/"; fi
}

compare() {  # compare FILE_A FILE_B WHAT
  cmp -s "$1" "$2" || { diff <(head -c 2000 "$1") <(head -c 2000 "$2") >&2 || true; fail "$3 differ"; }
}

for writer in linux windows; do
  reader=$([ "$writer" = linux ] && echo windows || echo linux)
  from="$work/$writer-writes"
  to="$work/$reader-reads"
  write_requests | run "$writer" "$from" >"$work/write.out"
  if grep -q '^{"error"' "$work/write.out"; then fail "$writer writing: $(grep '^{"error"' "$work/write.out" | head -n 1)"; fi
  copy_db "$from" "$to" shared
  read_db "$writer" "$from" shared "$work/$writer-own.txt"
  read_db "$reader" "$to" shared "$work/$reader-other.txt"
  [ "$(wc -l <"$work/$writer-own.txt")" -eq 8 ] || fail "$writer: $(wc -l <"$work/$writer-own.txt") answers"
  compare "$work/$writer-own.txt" "$work/$reader-other.txt" "answers on a database written by $writer"

  # The backup text of the writer, restored into a new database on both sides.
  backup=$( (open shared; printf '{"cmd":"export_encrypted","args":{"passphrase":"%s"}}\n' "$backup_pass") |
           run "$writer" "$from" | sed -n '2s/^{"ok":\(.*\)}$/\1/p')
  [ -n "$backup" ] || fail "$writer wrote no backup text"
  for side in linux windows; do
    (open restored; printf '{"cmd":"import_encrypted","args":{"passphrase":"%s","data":%s}}\n' "$backup_pass" "$backup"
     printf '%s\n' '{"cmd":"close_db"}') | run "$side" "$work/$side-restores-$writer" >"$work/restore.out"
    if grep -q '^{"error"' "$work/restore.out"; then fail "$side restoring $writer's backup: $(grep '^{"error"' "$work/restore.out")"; fi
    read_db "$side" "$work/$side-restores-$writer" restored "$work/$side-restored-$writer.txt"
  done
  compare "$work/linux-restored-$writer.txt" "$work/windows-restored-$writer.txt" "restores of a backup written by $writer"
  echo "cross-compat: $writer -> $reader: database and backup read alike"
done
# A database one side holds open is refused by the other, with a message
# saying it is open elsewhere, and opens there once the holder has let go:
# each system's lock files carry a byte-range lock the other sees.
shared="$work/both-open"
for holder in linux windows; do
  other=$([ "$holder" = linux ] && echo windows || echo linux)
  rm -f "$work/hold.fifo" "$work/hold.out"
  mkfifo "$work/hold.fifo"
  run "$holder" "$shared" <"$work/hold.fifo" >"$work/hold.out" &
  holder_pid=$!
  exec 3>"$work/hold.fifo"
  open held >&3
  for _ in $(seq 600); do [ -s "$work/hold.out" ] && break; sleep 0.1; done
  grep -q '^{"ok"' "$work/hold.out" || fail "$holder could not open the database to hold it"
  open held | run "$other" "$shared" >"$work/refused.out"
  grep -q '^{"error":.*open elsewhere' "$work/refused.out" ||
    fail "$other was not refused a database $holder holds: $(head -c 300 "$work/refused.out")"
  exec 3>&-
  wait "$holder_pid"
  open held | run "$other" "$shared" >"$work/after.out"
  if grep -q '^{"error"' "$work/after.out"; then fail "$other after $holder let go: $(cat "$work/after.out")"; fi
  echo "cross-compat: a database $holder holds is refused by $other"
done
echo "cross-compat: ok"
