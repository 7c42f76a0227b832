#!/usr/bin/env bash
# End-to-end run of the built marrowlark-cli: the --stdio protocol and the
# one-shot form with each passphrase source. Expects HOME and XDG_DATA_HOME to
# point at throw-away directories and a Secret Service on the session bus (run
# it under scripts/with-session.sh).
#
# ML_CLI_LAUNCHER names a program that starts the CLI (wine64 for the Windows
# build): the script then makes its own data folder, and leaves out what only
# Linux has (core size limits, /proc, mount namespaces, file modes, address-space
# limits), saying so; everything else is checked the same way.
set -euo pipefail
cli=$1
pass='Zebra-Quartz-91'
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
windows=0
if [ -n "${ML_CLI_LAUNCHER:-}" ]; then
  windows=1
  printf '#!/usr/bin/env bash\nexec %q %q "$@"\n' "$ML_CLI_LAUNCHER" "$cli" >"$out/cli"
  chmod +x "$out/cli"
  cli="$out/cli"
  export XDG_DATA_HOME="$out/data" HOME="$out/home"
  mkdir -p "$XDG_DATA_HOME" "$HOME"
fi
linux_only() { echo "skipped on Windows: $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
expect_eq() { [ "$1" == "$2" ] || fail "$3: expected [$2], got [$1]"; }

"$cli" --help | grep -q -- '--stdio' || fail "--help does not explain --stdio"

# --stdio: one answer line per request, errors answered in line, status 0 at EOF.
printf '%s\n' \
  '{"cmd":"page_count"}' \
  "{\"cmd\":\"open_db\",\"args\":{\"name\":\"e2e notes\",\"passphrase\":\"$pass\"}}" \
  '{"cmd":"put","args":{"collection":"notes","payload":"from stdio"}}' \
  'oops' \
  '{"cmd":"get","args":{"id":1}}' \
  '{"cmd":"save_password","args":{"password":"saved"}}' \
  '{"cmd":"load_password"}' \
  | "$cli" --stdio >"$out/stdio.out" 2>"$out/stdio.err"
mapfile -t lines <"$out/stdio.out"
expect_eq "${#lines[@]}" 7 "stdio line count"
expect_eq "${lines[0]}" '{"error":"no database is open"}' "empty slot"
expect_eq "${lines[1]}" "{\"ok\":{\"path\":\"$XDG_DATA_HOME/local.marrowlark/e2enotes.ml\",\"schema_version\":1,\"pages\":${lines[1]##*:}" "open_db"
expect_eq "${lines[2]}" '{"ok":1}' "put"
[[ "${lines[3]}" == '{"error":"invalid request: '* ]] || fail "bad line answered: ${lines[3]}"
[[ "${lines[4]}" == '{"ok":{"id":1,"collection":"notes",'*'"deleted":false,"payload":"from stdio"}}' ]] || fail "get: ${lines[4]}"
expect_eq "${lines[5]}" '{"ok":null}' "save_password"
expect_eq "${lines[6]}" '{"ok":"saved"}' "load_password"

# One-shot, passphrase from the environment.
got=$(MARROWLARK_PASSPHRASE=$pass "$cli" --db 'e2e notes' get '{"id":1}')
[[ "$got" == '{"id":1,'*'"payload":"from stdio"}' ]] || fail "one-shot get: $got"

# One-shot, passphrase as the first line of standard input (no terminal).
got=$(printf '%s\n' "$pass" | setsid -w "$cli" --db e2enotes list '{"collection":"notes"}' 2>"$out/list.err")
[[ "$got" == '[{"id":1,'*'}]' ]] || fail "one-shot list: $got"

# Arguments from standard input after the passphrase line.
got=$(printf '%s\n%s\n' "$pass" '{"collection":"notes","payload":"second"}' | setsid -w "$cli" --db e2enotes put -)
expect_eq "$got" 2 "put with arguments from stdin"

# Failures: message on stderr, nothing on stdout, status 1.
status=0
MARROWLARK_PASSPHRASE=wrong "$cli" --db e2enotes page_count >"$out/bad.out" 2>"$out/bad.err" || status=$?
expect_eq "$status" 1 "wrong passphrase status"
[ ! -s "$out/bad.out" ] || fail "wrong passphrase printed on stdout"
[ -s "$out/bad.err" ] || fail "wrong passphrase printed no message"
status=0
"$cli" nope >/dev/null 2>"$out/nope.err" || status=$?
expect_eq "$status" 1 "unknown command status"
expect_eq "$(cat "$out/nope.err")" "command nope not found" "unknown command message"

# Hostile lines, each refused in one line while the process goes on: nesting a
# million levels deep, a parse fault inside a passphrase, and a line beyond the
# 256 MiB bound (skipped without being held).
deep=$(head -c 1000000 /dev/zero | tr '\0' '[')
{
  printf '{"cmd":"page_count","args":%s\n' "$deep"
  printf '%s\n' '{"cmd":"open_db","args":{"name":"x","passphrase":"hunter2\q"}}'
  head -c 268435448 /dev/zero | tr "\0" " "  # with the next 9 bytes, one byte over
  printf '%s\n' '"hunter2"' '{"cmd":"close_db"}'
} | "$cli" --stdio >"$out/hostile.out" 2>"$out/hostile.err"
mapfile -t lines <"$out/hostile.out"
expect_eq "${#lines[@]}" 4 "hostile line count"
expect_eq "${lines[0]}" '{"error":"invalid request: nesting too deep"}' "deep nesting"
expect_eq "${lines[1]}" '{"error":"invalid request: syntax error at byte 58: invalid escape"}' "parse fault"
expect_eq "${lines[2]}" '{"error":"invalid request: longer than 268435456 bytes"}' "over-long line"
expect_eq "${lines[3]}" '{"ok":null}' "line after the over-long one"
status=0
printf '%s\n' "$deep" | "$cli" page_count - >/dev/null 2>"$out/deep.err" || status=$?
expect_eq "$status" 1 "one-shot deep nesting status"
expect_eq "$(cat "$out/deep.err")" "invalid request: nesting too deep" "one-shot deep nesting"
status=0
"$cli" open_db '{"name":"x","passphrase":"hunter2\q"}' >/dev/null 2>"$out/fault.err" || status=$?
expect_eq "$status" 1 "one-shot parse fault status"
expect_eq "$(cat "$out/fault.err")" "invalid request: syntax error at byte 34: invalid escape" "one-shot parse fault"

# Standard output that cannot be written (a full disk): a message and status 1
# in every form, never a silent success.
for form in help stdio export_json salvage; do
  status=0
  case $form in
    help) "$cli" --help >/dev/full 2>"$out/full.err" || status=$? ;;
    stdio) printf '%s\n' '{"cmd":"page_count"}' | "$cli" --stdio >/dev/full 2>"$out/full.err" || status=$? ;;
    *) MARROWLARK_PASSPHRASE=$pass "$cli" --db e2enotes "$form" >/dev/full 2>"$out/full.err" || status=$? ;;
  esac
  expect_eq "$status" 1 "$form to a full disk: status"
  if [ $windows = 1 ]; then  # the system's own text for a full disk, in the same frame
    [[ "$(tail -n 1 "$out/full.err")" == 'failed to write to standard output: '*' (os error 112)' ]] ||
      fail "$form to a full disk: message: $(tail -n 1 "$out/full.err")"
  else
    expect_eq "$(tail -n 1 "$out/full.err")" \
      'failed to write to standard output: No space left on device (os error 28)' "$form to a full disk: message"
  fi
done

# Running out of memory while a request line is read (a 250 MB line under a
# 200 MB address space) is an error answer, and the next line is served.
# (Not for a program built with AddressSanitizer, which reserves its shadow
# memory up front and cannot run under such a limit at all.)
if [ $windows = 1 ]; then
  linux_only "out of memory under an address-space limit (ulimit -v would bound the launcher too)"
elif grep -qa __asan_init "$cli"; then
  echo "skipped: out of memory under an address-space limit (AddressSanitizer build)"
else
  got=$({
    printf '{"cmd":"import_json","args":{"json":"'
    head -c 250000000 /dev/zero | tr '\0' a
    printf '"}}\n{"cmd":"close_db"}\n'
  } | (ulimit -v 200000 && exec "$cli" --stdio))
  expect_eq "$got" $'{"error":"out of memory: the request was not run"}\n{"ok":null}' "out of memory"
fi

# Core dumps are off in the running program: its core size limit is 0, and it
# is not dumpable (the kernel then gives the files of its /proc entry to root,
# which shows when it runs as another user).
# One answer first: the program is then past its start.
answered() {
  printf '%s\n' '{"cmd":"close_db"}' >&"${CLI[1]}"
  local answer
  read -r answer <&"${CLI[0]}"
  expect_eq "$answer" '{"ok":null}' "answer of the running program"
}
if [ $windows = 1 ]; then
  linux_only "core dumps (Windows writes none of its own accord) and the dumpable check"
else
coproc CLI { exec "$cli" --stdio; }
cli_pid=$CLI_PID
answered
grep -Eq '^Max core file size +0 +0 ' "/proc/$cli_pid/limits" || fail "core size limit: $(grep core "/proc/$cli_pid/limits")"
exec {CLI[1]}>&-
wait "$cli_pid"
if command -v setpriv >/dev/null && [ "$(id -u)" = 0 ]; then
  coproc CLI { exec setpriv --reuid=65534 --regid=65534 --clear-groups "$cli" --stdio; }
  cli_pid=$CLI_PID
  answered
  expect_eq "$(stat -c %u "/proc/$cli_pid/environ")" 0 "owner of a non-dumpable process's /proc files"
  exec {CLI[1]}>&-
  wait "$cli_pid"
else
  echo "skipped: the dumpable check (needs root and setpriv)"
fi
fi

# Salvage on a read-only file system: the data folder bound read-only onto
# itself in a private mount namespace, where that can be made.
ro_mount='mount --make-rprivate / && mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"'
if [ $windows = 1 ]; then
  linux_only "salvage on a read-only mount"
elif unshare -m bash -c "$ro_mount" _ "$XDG_DATA_HOME/local.marrowlark" 2>/dev/null; then
  status=0
  MARROWLARK_PASSPHRASE=$pass unshare -m bash -c "$ro_mount && exec \"\$2\" --db e2enotes salvage" \
    _ "$XDG_DATA_HOME/local.marrowlark" "$cli" >"$out/ro.out" 2>"$out/ro.err" || status=$?
  expect_eq "$status" 0 "read-only salvage status ($(cat "$out/ro.err"))"
  expect_eq "$(head -n 1 "$out/ro.err")" "salvage ran without the database's locks: its folder is on a read-only file system, where nothing can change the files either" "read-only salvage note"
  grep -Eq '"payload": *"second"' "$out/ro.out" || fail "read-only salvage document: $(head -c 300 "$out/ro.out")"
else
  echo "skipped: salvage on a read-only mount (no mount namespace here)"
fi
# Plain files, round trip: a folder in, every note out, the same contents back.
mkdir -p "$out/plain-in/sub"
printf '# Groceries\nmilk\n' >"$out/plain-in/groceries.md"
printf 'caf\xc3\xa9: 3/4 * 2?' >"$out/plain-in/sub/cafe.txt"
printf 'caf\xe9' >"$out/plain-in/latin1.md"
got=$(MARROWLARK_PASSPHRASE=$pass "$cli" --db plain import-notes "$out/plain-in" 2>"$out/plain.err")
expect_eq "$got" "added 2, skipped 0 already present, refused 1" "import-notes"
grep -q "^refused $out/plain-in/latin1.md: not UTF-8" "$out/plain.err" || fail "import-notes refusal: $(cat "$out/plain.err")"
got=$(MARROWLARK_PASSPHRASE=$pass "$cli" --db plain export-notes "$out/plain-out")
expect_eq "$got" "exported 2 note(s) to $out/plain-out: 2 written, 0 unchanged, 0 removed" "export-notes"
expect_eq "$(cat "$out/plain-out/Groceries.md" "$out/plain-out/café_ 3_4 _ 2_.md")" \
          "$(cat "$out/plain-in/groceries.md" "$out/plain-in/sub/cafe.txt")" "exported contents"
if [ $windows = 1 ]; then
  linux_only "file modes of the exported notes"
else
  expect_eq "$(stat -c %a "$out/plain-out" "$out/plain-out/Groceries.md" | tr '\n' ' ')" "700 600 " "exported modes"
fi
got=$(MARROWLARK_PASSPHRASE=$pass "$cli" --db plain import-notes "$out/plain-out" 2>&1)
expect_eq "$got" "added 0, skipped 2 already present, refused 0" "import-notes of the exported folder"

# A long note (about 1 MB, with every kind of character JSON escapes) through
# put, update, get, history and restore, arguments from standard input, then
# out and in as a plain file: the text comes back byte for byte, versions whole.
python3 - "$out" <<'EOF_LONG'
import json, sys
out = sys.argv[1]
line = 'line "quoted" \\ back\tslash caf\u00e9 \u65e5\u672c\u8a9e \U0001F600 <b>&amp;</b> \x01\r\n'
v1 = ''.join(f'{i:06d} {line}' for i in range(15000))
v2 = v1.replace('007500 line', '007500 edited line', 1)
for name, text in (('v1', v1), ('v2', v2)):
    open(f'{out}/long-{name}.txt', 'w', encoding='utf-8', newline='').write(text)
with open(f'{out}/long-put.json', 'w', encoding='utf-8') as f:
    f.write(json.dumps({'collection': 'notes', 'payload': v1}, ensure_ascii=False) + '\n')
with open(f'{out}/long-update.json', 'w', encoding='utf-8') as f:
    f.write(json.dumps({'id': 1, 'payload': v2}) + '\n')
EOF_LONG
long_cli() { MARROWLARK_PASSPHRASE=$pass "$cli" --db "$@"; }
# Prints the value of a Python expression over the texts (text('v1')) and the
# answers kept in files (answer('get')).
long_eval() {
  python3 - "$out" "$1" <<'EOF_LONG'
import json, sys
out, expression = sys.argv[1], sys.argv[2]
text = lambda name: open(f'{out}/long-{name}.txt', encoding='utf-8', newline='').read()
answer = lambda name: json.load(open(f'{out}/long-{name}.out', encoding='utf-8'))
print(eval(expression))
EOF_LONG
}
long_answers() {
  long_cli "$1" get '{"id":1}' >"$out/long-get.out"
  long_cli "$1" history '{"id":1}' >"$out/long-history.out"
}
expect_eq "$(long_cli long put - <"$out/long-put.json")" 1 "put of a long note"
expect_eq "$(long_cli long update - <"$out/long-update.json")" null "update of a long note"
long_answers long
expect_eq "$(long_eval "answer('get')['payload'] == text('v2')")" True "get of an updated long note"
expect_eq "$(long_eval "[e['payload'] for e in answer('history')] == [text('v1')]")" True "history of a long note"
long_cli long restore - <<<"$(long_eval "json.dumps({'id': 1, 'version': answer('history')[0]['version']})")" >/dev/null
long_answers long
expect_eq "$(long_eval "answer('get')['payload'] == text('v1')")" True "a long note restored"
expect_eq "$(long_eval "sorted(e['payload'] for e in answer('history')) == sorted([text('v1'), text('v2')])")" \
          True "history of a restored long note"
long_cli long export-notes "$out/long-out" >/dev/null
exported=("$out"/long-out/*.md)
expect_eq "${#exported[@]}" 1 "long note exported as one file"
cmp -s "${exported[0]}" "$out/long-v1.txt" || fail "exported long note differs from its text"
expect_eq "$(long_cli long-in import-notes "$out/long-out" 2>/dev/null)" \
          "added 1, skipped 0 already present, refused 0" "import-notes of a long note"
long_answers long-in
expect_eq "$(long_eval "answer('get')['payload'] == text('v1')")" True "a long note imported from its file"

# The passphrases show up in no output.
if grep -r -e "$pass" -e hunter2 "$out" >/dev/null; then fail "passphrase leaked into output"; fi
echo "marrowlark-cli end to end: ok"
