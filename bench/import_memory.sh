#!/usr/bin/env bash
# Peak resident memory of an import through the command-line program.
#
#   bench/import_memory.sh build-release/ml-desktop/marrowlark-cli [NOTES] [NOTE_BYTES]
#
# Makes an export document of NOTES notes (default 20,000) of about NOTE_BYTES
# bytes of text each (default 1,250: a 25 MB document), then runs, each in a
# fresh process under /usr/bin/time -v, against databases in a private folder:
#   open        opening a new database alone (the key derivation's share)
#   import_json the document with a wrong `format`, refused once it is read:
#               the reading alone (request, document, records), nothing written
#   import_json the document into a new database
#   open        the imported database (its search index is built at opening:
#               what any session with these notes holds, the import aside)
#   export_encrypted / import_encrypted   the same notes as a backup text
#   salvage, open  the restored database as a kill between the restore's
#               commit and its checkpoint leaves it: its page file back to the
#               meta page alone, and a log holding every page in one committed
#               batch, as the restore's transaction wrote them
# and prints the maximum resident set size and the wall time of each. With
# MEMORY_LIMIT_KB set, the imports also run under `ulimit -v` of that size.
# RANDOM_WORD_SHARE (default 0.1) is the share of words that are random and
# so almost all distinct: they make the search index, and with it every
# opening, large; 0 leaves a vocabulary of some forty words.
set -euo pipefail

cli=$(realpath "${1:?usage: $0 path/to/marrowlark-cli [NOTES] [NOTE_BYTES]}")
notes=${2:-20000}
note_bytes=${3:-1250}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export XDG_DATA_HOME="$work/data"
export MARROWLARK_PASSPHRASE="bench passphrase"

python3 - "$notes" "$note_bytes" "$work/import.json" "${RANDOM_WORD_SHARE:-0.1}" <<'EOF'
import json, random, sys
notes, size, out, share = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
rng = random.Random(11)
words = ("the and to of in is for that with on meeting project tomorrow call review notes list "
         "ricordare domani riunione progetto lista spesa pane latte città perché già così caffè "
         "budget deadline draft email client invoice travel train hotel booking doctor").split()
records = []
for i in range(1, notes + 1):
    text = []
    length = 0
    while length < size:
        w = rng.choice(words) if rng.random() >= share else "w%x" % rng.getrandbits(24)
        text.append(w)
        length += len(w) + 1
    records.append({"id": i, "collection": "notes", "version": 1, "created_at": 1700000000000 + i * 1000,
                    "updated_at": 1700000000000 + i * 1000, "deleted": False, "payload": " ".join(text)})
doc = json.dumps({"format": "marrowlark-export", "version": 1, "exported_at": "2026-01-01T00:00:00Z",
                  "records": records}, indent=2, ensure_ascii=False)
with open(out, "w", encoding="utf-8") as f:
    f.write(json.dumps({"json": doc}, ensure_ascii=False) + "\n")
print(f"document: {notes} notes, {len(doc.encode('utf-8'))} bytes")
EOF

# Runs one command line under /usr/bin/time -v; prints its peak RSS, wall time
# and the start of its answer or error.
measure() {
  local label=$1
  shift
  local answer
  if /usr/bin/time -v -o "$work/time.txt" "$@" > "$work/out.txt" 2> "$work/err.txt"; then
    answer="answer $(head -c 50 "$work/out.txt" | tr '\n' ' ')"
  else
    answer="FAILED: $(head -c 120 "$work/err.txt")"
  fi
  local rss wall
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
  printf '%-42s peak RSS %7d KiB (%5.1f MiB)  wall %s  %s\n' "$label:" "$rss" "$(echo "$rss / 1024" | bc -l)" \
    "$wall" "$answer"
}

measure "open a new database" "$cli" --db opened page_count
python3 -c 'import sys; t = open(sys.argv[1]).read(); open(sys.argv[2], "w").write(t.replace("marrowlark-export", "marrowlark-export?", 1))' \
  "$work/import.json" "$work/refused.json"
measure "import_json, read then refused" "$cli" --db refused import_json - < "$work/refused.json"
measure "import_json ($notes notes)" "$cli" --db plain import_json - < "$work/import.json"
measure "open the imported database" "$cli" --db plain index_term_count

measure "export_encrypted" "$cli" --db plain export_encrypted '{"passphrase":"backup pw"}'
python3 -c 'import json,sys; print(json.dumps({"passphrase": "backup pw", "data": json.load(sys.stdin)}))' \
  < "$work/out.txt" > "$work/backup.json"
measure "import_encrypted ($notes notes)" "$cli" --db restored import_encrypted - < "$work/backup.json"

# The restored database as a kill before its checkpoint leaves it (see above).
unreplayed() {
  local dir=$XDG_DATA_HOME/local.marrowlark
  python3 - "$dir/restored.ml" "$dir/$1.ml" <<'EOF'
import struct, sys, zlib
source, target = sys.argv[1], sys.argv[2]
PAGE = 8192
def record(out, op, payload=b""):
    header = b"MLWL" + struct.pack("<QB3xI", 1, op, len(payload))
    out.write(header + struct.pack("<I", zlib.crc32(payload, zlib.crc32(header))) + payload)
with open(source, "rb") as pages, open(target + "-wal", "wb") as log:
    record(log, 1)
    slot = 0
    while image := pages.read(PAGE):
        if image.strip(b"\0"):
            record(log, 2, struct.pack("<Q", slot) + image)
        slot += 1
    record(log, 3)
with open(source, "rb") as pages, open(target, "wb") as out:
    out.write(pages.read(PAGE))
EOF
}
unreplayed killed
printf '%-42s %s bytes\n' "log left by a kill before the checkpoint:" \
  "$(stat -c %s "$XDG_DATA_HOME/local.marrowlark/killed.ml-wal")"
measure "salvage of that database" "$cli" --db killed salvage
measure "open of that database (replays the log)" "$cli" --db killed index_term_count

if [[ -n "${MEMORY_LIMIT_KB:-}" ]]; then
  unreplayed killed2
  measure "salvage of it under ulimit -v $MEMORY_LIMIT_KB" \
    bash -c 'ulimit -v "$1"; exec "$2" --db killed2 salvage' _ "$MEMORY_LIMIT_KB" "$cli"
  measure "open of it under ulimit -v $MEMORY_LIMIT_KB" \
    bash -c 'ulimit -v "$1"; exec "$2" --db killed2 index_term_count' _ "$MEMORY_LIMIT_KB" "$cli"
fi

if [[ -n "${MEMORY_LIMIT_KB:-}" ]]; then
  measure "import_json under ulimit -v $MEMORY_LIMIT_KB" \
    bash -c 'ulimit -v "$1"; exec "$2" --db limited import_json -' _ "$MEMORY_LIMIT_KB" "$cli" < "$work/import.json"
  measure "import_encrypted under ulimit -v $MEMORY_LIMIT_KB" \
    bash -c 'ulimit -v "$1"; exec "$2" --db limited2 import_encrypted -' _ "$MEMORY_LIMIT_KB" "$cli" < "$work/backup.json"
fi
