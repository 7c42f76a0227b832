#!/usr/bin/env bash
# Unlock of a large database through the command-line program: its time and
# the process's memory at rest after it, and the peak while it ran.
#
#   bench/unlock_memory.sh build-release/ml-desktop/marrowlark-cli [NOTES...]
#
# For each NOTES (default 10000 100000) makes a database of that many notes of
# about 1 KiB (some 150 words from a 5,000-word vocabulary), by importing an
# export document, with the default key-derivation costs; then opens it three
# times, each in a fresh `--stdio` process under /usr/bin/time -v, and prints
# the open_db answer's time, VmRSS and VmHWM from /proc/PID/status once the
# answer is in (memory at rest after unlock, and the peak during it), and the
# process's maximum resident set size as /usr/bin/time reports it.
# OTHER_CLI=path runs the same openings with a second program too (a build
# before a change), on the same databases.
set -euo pipefail

cli=$(realpath "${1:?usage: $0 path/to/marrowlark-cli [NOTES...]}")
shift
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(10000 100000)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export XDG_DATA_HOME="$work/data"
export MARROWLARK_PASSPHRASE="bench passphrase"

open_once() {
  local program=$1 name=$2
  rm -f "$work/in" && mkfifo "$work/in"
  /usr/bin/time -v -o "$work/time.txt" "$program" --stdio < "$work/in" > "$work/out.txt" 2> "$work/err.txt" &
  local timer=$!
  exec 3> "$work/in"
  local pid=""
  while [[ -z $pid ]]; do pid=$(pgrep -P "$timer" || true); done
  local t0 t1
  t0=$(date +%s%N)
  printf '{"cmd":"open_db","args":{"name":"%s","passphrase":"%s"}}\n' "$name" "$MARROWLARK_PASSPHRASE" >&3
  while [[ $(wc -l < "$work/out.txt") -lt 1 ]]; do sleep 0.005; done
  t1=$(date +%s%N)
  local rss hwm
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  exec 3>&-
  wait "$timer"
  local max
  max=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  printf '  open_db %6d ms  at rest VmRSS %7d KiB  peak VmHWM %7d KiB  time -v max RSS %7d KiB  %s\n' \
    $(((t1 - t0) / 1000000)) "$rss" "$hwm" "$max" "$(head -c 40 "$work/out.txt")"
}

for notes in "${sizes[@]}"; do
  python3 - "$notes" "$work/import.json" <<'EOF'
import json, random, sys
notes, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(19)
common = ("the and to of in is for that with on meeting project tomorrow call review notes list "
          "ricordare domani riunione progetto lista spesa pane latte città perché già così caffè "
          "budget deadline draft email client invoice travel train hotel booking doctor").split()
made = ["w%x" % rng.getrandbits(28) for _ in range(5000 - len(common))]
vocabulary = common + made
weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
records = []
for i in range(1, notes + 1):
    words = rng.choices(vocabulary, weights, k=150)
    records.append({"id": i, "collection": "notes", "version": 1, "created_at": 1700000000000 + i * 1000,
                    "updated_at": 1700000000000 + i * 1000, "deleted": False, "payload": " ".join(words)})
doc = json.dumps({"format": "marrowlark-export", "version": 1, "exported_at": "2026-01-01T00:00:00Z",
                  "records": records}, ensure_ascii=False)
with open(out, "w", encoding="utf-8") as f:
    f.write(json.dumps({"json": doc}, ensure_ascii=False) + "\n")
EOF
  "$cli" --db "n$notes" import_json - < "$work/import.json" > /dev/null
  rm -f "$work/import.json"
  echo "$notes notes ($(du -h "$XDG_DATA_HOME/local.marrowlark/n$notes.ml" | cut -f1) page file), $cli:"
  for _ in 1 2 3; do open_once "$cli" "n$notes"; done
  if [[ -n "${OTHER_CLI:-}" ]]; then
    echo "  $OTHER_CLI:"
    for _ in 1 2 3; do open_once "$(realpath "$OTHER_CLI")" "n$notes"; done
  fi
done
