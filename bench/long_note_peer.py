#!/usr/bin/env python3
"""A long note through programs that speak marrowlark's line protocol.

Each binary gets a fresh data folder and serves `--stdio` (or its own
equivalent); the driver times, from the request line written to the answer
line read, a put of a note of SIZE bytes and updates that each change one
line of it, and reports medians per round, then the bytes the data folder
holds (the disk the edits cost). Use it beside another note store that speaks
the protocol:

    python3 bench/long_note_peer.py --size 1048576 --edits 30 --rounds 3 \
        "build/ml-desktop/marrowlark-cli --stdio" /tmp/peer-bench/peer-sqlcipher
"""
import argparse
import json
import os
import random
import shlex
import shutil
import statistics
import subprocess
import tempfile
import time

WORDS = ("river stone lantern paper morning window garden letter north amber field quiet "
         "meeting project review draft budget travel train hotel notes città più perché").split()


def long_text(size, seed):
    rng = random.Random(seed)
    lines, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) + str(rng.randrange(1000)) for _ in range(14)) + "\n"
        lines.append(line)
        n += len(line.encode())
    return "".join(lines).encode()[:size].decode("utf-8", "ignore")


class Peer:
    def __init__(self, command, folder):
        env = dict(os.environ, XDG_DATA_HOME=folder, HOME=folder)
        self.proc = subprocess.Popen(shlex.split(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, encoding="utf-8")

    def call(self, cmd, args):
        line = json.dumps({"cmd": cmd, "args": args}, ensure_ascii=False) + "\n"
        start = time.perf_counter_ns()
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        elapsed = (time.perf_counter_ns() - start) / 1e6
        reply = json.loads(answer)
        if "error" in reply:
            raise RuntimeError(f"{cmd}: {reply['error']}")
        return reply["ok"], elapsed

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def folder_bytes(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for f in files:
            total += os.path.getsize(os.path.join(root, f))
    return total


def run(command, size, edits, seed):
    folder = tempfile.mkdtemp(prefix="longnote-")
    try:
        peer = Peer(command, folder)
        peer.call("open_db", {"name": "bench", "passphrase": "long note bench"})
        text = long_text(size, seed)
        note_id, put_ms = peer.call("put", {"collection": "notes", "payload": text})
        after_put = folder_bytes(folder)
        rng = random.Random(seed + 1)
        update_ms = []
        for e in range(edits):
            at = rng.randrange(len(text) - 64)
            text = text[:at] + f"edit {e}!" + text[at + 8:]
            _, ms = peer.call("update", {"id": note_id, "payload": text})
            update_ms.append(ms)
        got, get_ms = peer.call("get", {"id": note_id})
        if got["payload"] != text:
            raise RuntimeError("the note read back differs")
        peer.call("close_db", {})
        peer.close()
        return {"put_ms": put_ms, "update_ms": statistics.median(update_ms), "get_ms": get_ms,
                "bytes_after_put": after_put, "bytes_per_edit": (folder_bytes(folder) - after_put) / edits}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--edits", type=int, default=30)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    results = {b: [] for b in args.binaries}
    for r in range(args.rounds):
        for b in args.binaries:
            results[b].append(run(b, args.size, args.edits, seed=r + 1))
    base = args.binaries[0]
    print(f"note of {args.size} bytes, {args.edits} one-line edits, {args.rounds} rounds (medians)")
    print(f"{'binary':40} {'put ms':>8} {'update ms':>10} {'get ms':>8} {'KB after put':>13} {'KB per edit':>12}")
    for b in args.binaries:
        m = {k: statistics.median(x[k] for x in results[b]) for k in results[b][0]}
        print(f"{os.path.basename(shlex.split(b)[0]):40} {m['put_ms']:8.1f} {m['update_ms']:10.1f} "
              f"{m['get_ms']:8.1f} {m['bytes_after_put'] / 1024:13.0f} {m['bytes_per_edit'] / 1024:12.1f}")
    for b in args.binaries[1:]:
        for key in ("put_ms", "update_ms"):
            ratios = [x[key] / y[key] for x, y in zip(results[base], results[b])]
            print(f"{key} {os.path.basename(shlex.split(base)[0])} / {os.path.basename(shlex.split(b)[0])}: "
                  f"median of per-round ratios {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
