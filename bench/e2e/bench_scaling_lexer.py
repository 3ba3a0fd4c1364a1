"""Scaling of the compile with the size of the lexer's input: many literal
terminals (as qvel, as Lark, as end-token ids), a regular expression whose
DFA doubles with each extra repeat, and a vocabulary with a large id.

Every size runs in a fresh interpreter, which reports its compile time and
its peak resident memory; the fitted growth is the slope of log(time) over
log(size) between the smallest and the largest size. Run with the built
module on PYTHONPATH:

    PYTHONPATH=build/python .venv/bin/python bench/e2e/bench_scaling_lexer.py
    PYTHONPATH=build/python .venv/bin/python bench/e2e/bench_scaling_lexer.py --row literals_qvel --sizes 2000,8000,20000
"""
import argparse
import json
import math
import subprocess
import sys
import textwrap

# Each row: (sizes, child code). The child code sees `n`, builds its input,
# compiles it between `start()` and `stop()`, and sets `outcome`.
_PRELUDE = """
import json, random, resource, sys, time
import _quarvel
n = int(sys.argv[1])
_t = [0.0, 0.0]
def start(): _t[0] = time.perf_counter()
def stop(): _t[1] = time.perf_counter()
def words(count):
    rng = random.Random(7)
    seen = set()
    while len(seen) < count:
        seen.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(8)))
    return sorted(seen)
BYTES = _quarvel.Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
outcome = "ok"
"""

_EPILOGUE = """
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": _t[1] - _t[0], "peak_bytes": peak, "outcome": outcome}))
"""

ROWS = {
    "literals_qvel": ([2000, 8000, 20000], """
source = "start s; nt s ::= " + " | ".join('"%s"' % w for w in words(n)) + ";"
start()
_quarvel.DynamicConstraint.from_qvel_grammar(source, BYTES)
stop()
"""),
    "literals_lark": ([2000, 8000, 20000], """
source = "start: " + " | ".join('"%s"' % w for w in words(n)) + "\\n"
start()
_quarvel.DynamicConstraint.from_lark(source, BYTES)
stop()
"""),
    "end_token_ids": ([2000, 8000, 20000], """
vocab = _quarvel.Vocab.from_id_to_bytes({i: bytes([97 + i % 26]) for i in range(n)})
start()
_quarvel.DynamicConstraint.from_qvel_grammar('start s; nt s ::= "a";', vocab, list(range(n)))
stop()
"""),
    "ab_repeat": ([16, 19, 20], """
start()
try:
    _quarvel.DynamicConstraint.from_qvel_grammar("start s; nt s ::= A; t A ::= /[ab]*a[ab]{%d}/;" % n, BYTES)
except ValueError as error:
    outcome = str(error)
stop()
"""),
    "sparse_ids": ([2 ** 16, 2 ** 20, 2 ** 24 - 1], """
vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", n: b"b"})
start()
try:
    _quarvel.DynamicConstraint.from_qvel_grammar('start s; nt s ::= "a" "b";', vocab)
except ValueError as error:
    outcome = str(error)
stop()
"""),
}


def run_size(code, n, timeout):
    source = _PRELUDE + textwrap.dedent(code) + _EPILOGUE
    try:
        done = subprocess.run([sys.executable, "-c", source, str(n)], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"seconds": None, "peak_bytes": None, "outcome": "timeout after %gs" % timeout}
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return {"seconds": None, "peak_bytes": None, "outcome": "failed: " + done.stderr.strip()[-300:]}
    return json.loads(lines[-1])


def fitted_growth(results):
    timed = [(n, r["seconds"]) for n, r in results if r["seconds"] and r["seconds"] > 0]
    if len(timed) < 2 or timed[0][0] == timed[-1][0]:
        return None
    (n0, t0), (n1, t1) = timed[0], timed[-1]
    return math.log(t1 / t0) / math.log(n1 / n0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--row", action="append", choices=sorted(ROWS), help="rows to run (default: all)")
    parser.add_argument("--sizes", help="comma-separated sizes instead of the row's own")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)
    report = {}
    for name in args.row or sorted(ROWS):
        sizes, code = ROWS[name]
        if args.sizes:
            sizes = [int(s) for s in args.sizes.split(",")]
        results = [(n, run_size(code, n, args.timeout)) for n in sizes]
        report[name] = {"sizes": results, "growth": fitted_growth(results)}
        if not args.json:
            for n, r in results:
                seconds = "-" if r["seconds"] is None else "%.3f s" % r["seconds"]
                peak = "-" if r["peak_bytes"] is None else "%.1f MiB" % (r["peak_bytes"] / 2 ** 20)
                print("%-22s n=%-10d %10s %12s  %s" % (name, n, seconds, peak, r["outcome"]))
            growth = report[name]["growth"]
            print("%-22s fitted growth: %s" % (name, "-" if growth is None else "n^%.2f" % growth))
    if args.json:
        print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
