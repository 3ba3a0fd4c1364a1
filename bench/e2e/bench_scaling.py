"""Scaling benchmark: how compile, commit and mask costs grow with the input.

Each row grows one dimension of the input (a choice of many literals, long
vocabulary tokens, many tokens of 1 KB, long rule chains, sparse token ids, a regex whose DFA
grows, a long repeat in an unanchored pattern, deep nesting, one long commit that a terminal can split anywhere,
the steps deep inside a JSON Schema string of a large maxLength, one long token in such a string, one long token
under grammars whose lexemes end at many of its bytes, an ambiguous grammar) and runs it at three sizes, each size in a child process of
its own so that the peak memory (ru_maxrss) belongs to that size alone. It
prints, per size, the seconds of the measured work and the peak and added
memory, and per row the growth exponent fitted to time ~ size^k (least squares
on the logarithms). A size that passes its timeout is reported as such and
the larger sizes of its row are skipped.

    PYTHONPATH=build/python .venv/bin/python bench/e2e/bench_scaling.py
    ... bench_scaling.py --rows nesting,split_bytes --scale 4 --json

--scale multiplies every size (the default sizes keep the whole run within a
few minutes). Not run by CI.
"""
import argparse
import json
import math
import pathlib
import resource
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "demo"))


def _peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def _dynamic(grammar, tokens, end_ids=()):
    import _quarvel
    return _quarvel.DynamicConstraint.from_qvel_grammar(grammar, _quarvel.Vocab.from_id_to_bytes(tokens),
                                                       list(end_ids))


def _words(constraint):
    import numpy as np
    return np.zeros(constraint.mask_len(), dtype=np.int32)


# ---- the rows: each takes the size and returns a detail dict; the child
# times the call itself ----

def row_literals(n):
    """A choice of n distinct literals: compile."""
    grammar = "start s; nt s ::= " + " | ".join('"w%dx"' % i for i in range(n)) + ";"
    constraint = _dynamic(grammar, {0: b"w", 1: b"x", 2: b"1"})
    return {"mask_len": constraint.mask_len()}


def row_end_ids(n):
    """n end-token ids (each one a terminal): compile."""
    tokens = {i: b"e%d" % i for i in range(n)}
    tokens[n] = b"a"
    constraint = _dynamic('start s; nt s ::= "a";', tokens, range(n))
    return {"mask_len": constraint.mask_len()}


def row_long_token(length):
    """One vocabulary token of L bytes among short ones: compile and one mask."""
    tokens = {0: b"a", 1: b"b", 2: b"a" * length, 3: b"ab" * (length // 2)}
    constraint = _dynamic("start s; nt s ::= A; t A ::= /[ab]+/;", tokens)
    state = constraint.start()
    words = _words(constraint)
    state.fill_mask(words)
    return {"mask": words.tolist()}


def row_long_tokens(n):
    """n distinct vocabulary tokens of 1 KB that a terminal splits anywhere: compile and one mask."""
    def body(i):
        return (format(i, "017b").replace("0", "a").replace("1", "b").encode() * 61)[:1024]
    tokens = {i: body(i) for i in range(n)}
    tokens[n] = b"a"
    constraint = _dynamic("start s; nt s ::= A; t A ::= /[ab]+/;", tokens)
    state = constraint.start()
    words = _words(constraint)
    state.fill_mask(words)
    return {"allowed_words": int((words != 0).sum())}


def row_unit_chain(n):
    """A chain of n unit rules: compile and commit."""
    rules = ["nt r%d ::= r%d;" % (i, i + 1) for i in range(n)] + ['nt r%d ::= "x";' % n]
    constraint = _dynamic("start r0; " + " ".join(rules), {0: b"x"})
    state = constraint.start()
    state.commit_token(0)
    return {"complete": state.is_complete()}


def row_wrap_chain(n):
    """A chain of n wrapping rules r_i ::= "(" r_{i+1} ")": compile."""
    rules = ['nt r%d ::= "(" r%d ")";' % (i, i + 1) for i in range(n)] + ['nt r%d ::= "x";' % n]
    constraint = _dynamic("start r0; " + " ".join(rules), {0: b"(", 1: b")", 2: b"x"})
    state = constraint.start()
    state.commit_token(0)
    return {"mask_len": constraint.mask_len()}


def row_sparse_ids(n):
    """Two tokens, the largest id n: compile."""
    constraint = _dynamic('start s; nt s ::= "a" "b";', {0: b"a", n: b"b"})
    return {"mask_len": constraint.mask_len()}


def row_regex_k(k):
    """The lexer expression /[ab]*a[ab]{k}/ (a DFA of 2^k states): compile."""
    try:
        constraint = _dynamic("start s; nt s ::= A; t A ::= /[ab]*a[ab]{%d}/;" % k, {0: b"a", 1: b"b"})
    except ValueError as error:
        return {"refused": str(error)[:80]}
    return {"mask_len": constraint.mask_len()}


def row_unanchored_repeat(count):
    """A JSON Schema string pattern (ab|c){0,count} (unanchored): compile."""
    import _quarvel
    schema = json.dumps({"type": "string", "pattern": "(ab|c){0,%d}" % count})
    try:
        constraint = _quarvel.DynamicConstraint.from_json_schema(schema, _quarvel.Vocab.from_id_to_bytes(
            {0: b'"', 1: b"ab", 2: b"c"}))
    except ValueError as error:
        return {"refused": str(error)[:80]}
    return {"mask_len": constraint.mask_len()}


def row_nesting(depth):
    """s ::= "[" s "]" | "1": commit d tokens "[" with a mask before each."""
    constraint = _dynamic('start s; nt s ::= "[" s "]" | "1";', {0: b"[", 1: b"]", 2: b"1"})
    state = constraint.start()
    words = _words(constraint)
    for _ in range(depth):
        state.fill_mask(words)
        state.commit_token(0)
    state.fill_mask(words)
    return {"mask": words.tolist()}


_JSON = {}


def _json_setting():
    import harness
    token_bytes = harness.load_token_bytes("cl100k_base")
    end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
    constraint = _dynamic(harness.json_grammar_text(), token_bytes, [end])
    bracket = next(i for i, b in token_bytes.items() if b == b"[")
    return constraint, bracket


def prepare_nesting_json(depth):
    _JSON["setting"] = _json_setting()


def row_nesting_json(depth):
    """demo/json.qvel with cl100k_base: d tokens "[" with a mask before each."""
    constraint, bracket = _JSON["setting"]
    state = constraint.start()
    words = _words(constraint)
    for _ in range(depth):
        state.fill_mask(words)
        state.commit_token(bracket)
    state.fill_mask(words)
    return {"allowed_words": int((words != 0).sum())}


_TEXT = (b" the", b" quick", b" brown", b" fox", b" jumps", b" over", b" lazy", b" dog", b".")
_STRING_STEPS = 64


def _string_setting(max_length, extra_token=None):
    """cl100k_base (plus one more token, when given) under {"type": "string",
    "maxLength": max_length}, a state after the opening quote and the ids of
    the text tokens."""
    import _quarvel
    import harness
    token_bytes = harness.load_token_bytes("cl100k_base")
    end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
    if extra_token is not None:
        _JSON["longest"] = max(token_bytes) + 1
        token_bytes[_JSON["longest"]] = extra_token
    ids = {b: i for i, b in token_bytes.items()}
    schema = json.dumps({"type": "string", "maxLength": max_length})
    constraint = _quarvel.DynamicConstraint.from_json_schema(schema, _quarvel.Vocab.from_id_to_bytes(token_bytes),
                                                             end_token_ids=[end])
    state = constraint.start()
    state.commit_token(ids[b'"'])
    return constraint, state, [ids[t] for t in _TEXT]


def prepare_long_string(max_length, position):
    """Commits text tokens until `position` bytes of the string are written."""
    constraint, state, text = _string_setting(max_length)
    written = step = 0
    while written < position:
        token = text[step % len(text)]
        state.commit_token(token)
        written += len(_TEXT[step % len(text)])
        step += 1
    _JSON["string"] = (constraint, state, text, step)


def row_long_string(position):
    """Inside a string of maxLength 10^5 or 10^9 (cl100k_base), `position`
    bytes in: 64 steps of a mask and a text-token commit each."""
    constraint, state, text, step = _JSON["string"]
    words = _words(constraint)
    mask_ns, commit_ns = [], []
    for k in range(_STRING_STEPS):
        start = time.perf_counter_ns()
        state.fill_mask(words)
        middle = time.perf_counter_ns()
        state.commit_token(text[(step + k) % len(text)])
        mask_ns.append(middle - start)
        commit_ns.append(time.perf_counter_ns() - middle)
    return {"mask_ms_mean": round(sum(mask_ns) / len(mask_ns) / 1e6, 3), "mask_ms_max": round(max(mask_ns) / 1e6, 3),
            "commit_ms_mean": round(sum(commit_ns) / len(commit_ns) / 1e6, 3),
            "commit_ms_max": round(max(commit_ns) / 1e6, 3)}


def prepare_long_token_string(length):
    _JSON["string"] = _string_setting(10 ** 9, (b"lorem ipsum " * (length // 12 + 1))[:length])


def row_long_token_string(length):
    """cl100k_base plus one token of L bytes of text: one mask inside a string of maxLength 10^9."""
    constraint, state, _ = _JSON["string"]
    words = _words(constraint)
    state.fill_mask(words)
    longest = _JSON["longest"]
    return {"allowed_words": int((words != 0).sum()), "long_token_allowed": bool((int(words[longest // 32]) >> (longest % 32)) & 1)}


# One long token under grammars whose lexemes can end at many of its bytes
# (and JSON's string, where none ends): grammar, the unit the token repeats,
# the tokens committed before it.
_LONG_TOKEN_GRAMMARS = {
    "a_plus": ("start s; nt s ::= A+; t A ::= /a+/;", b"a", []),
    "a_then_b": ("start s; nt s ::= A B; t A ::= /a+/; t B ::= /a+/;", b"a", []),
    "a_or_b": ("start s; nt s ::= (A | B)+; t A ::= /a+/; t B ::= /a/;", b"a", []),
    "ends_anywhere": ('start s; nt s ::= A+ "c"?; t A ::= /[ab]*b/;', b"ab", []),
    "json_string": (None, b"abcdefghij", [b'"']),
    # 4,500 literals beside it: a lexer that holds sets of states.
    "many_literals": ("start s; nt s ::= A+ | " + " | ".join('"w%dx"' % i for i in range(4500)) + "; t A ::= /a+/;",
                      b"a", []),
}


def row_long_token_grammar(which, length):
    """One dynamic mask and the commit of one token of L bytes, each timed."""
    import _quarvel
    grammar, unit, prefix = _LONG_TOKEN_GRAMMARS[which]
    if grammar is None:
        grammar = (HERE.parents[2] / "demo" / "json.qvel").read_text()
    tokens = {0: b"a", 1: b"b", 2: b"c", 3: b'"', 4: (unit * (length // len(unit) + 1))[:length]}
    ids = {v: k for k, v in tokens.items()}
    constraint = _dynamic(grammar, tokens)
    state = constraint.start()
    for token in prefix:
        state.commit_token(ids[token])
    words = _words(constraint)
    start = time.perf_counter()
    state.fill_mask(words)
    middle = time.perf_counter()
    state.commit_token(4)
    end = time.perf_counter()
    return {"mask_s": round(middle - start, 4), "commit_s": round(end - middle, 4), "allowed": bool(words[0] >> 4 & 1)}


def row_split_bytes(n):
    """One commit_bytes of n bytes under nt s ::= A+; t A ::= /a+/."""
    constraint = _dynamic("start s; nt s ::= A+; t A ::= /a+/;", {0: b"a"})
    state = constraint.start()
    state.commit_bytes(b"a" * n)
    return {"complete": state.is_complete()}


def row_ambiguous(n):
    """e ::= e e e | e e | "a": n commits with a mask after each."""
    constraint = _dynamic('start e; nt e ::= e e e | e e | "a";', {0: b"a", 1: b"b"})
    state = constraint.start()
    words = _words(constraint)
    slowest = 0.0
    for step in range(n):
        start = time.perf_counter()
        try:
            state.commit_token(0)
            state.fill_mask(words)
        except ValueError as error:  # the stack-work limit of one terminal
            return {"refused_at_token": step + 1, "slowest_step_s": round(slowest, 4), "refused": str(error)[:60]}
        slowest = max(slowest, time.perf_counter() - start)
    return {"slowest_step_s": round(slowest, 4), "mask": words.tolist()}


# name: (function, sizes, what the issue asks for)
ROWS = {
    "literals": (row_literals, (5000, 20000, 100000), "n = 20,000 in < 5 s and < 1 GiB; n = 100,000 in < 30 s"),
    "end_ids": (row_end_ids, (5000, 20000, 50000), "as literals"),
    "long_token": (row_long_token, (1024, 2048, 4096), "linear in vocabulary bytes"),
    "long_tokens": (row_long_tokens, (1000, 10000, 100000), "100,000 tokens of 1 KB in < 10 s"),
    "unit_chain": (row_unit_chain, (1000, 2000, 4000), "100,000 rules in < 10 s"),
    "wrap_chain": (row_wrap_chain, (500, 1000, 2000), "100,000 rules in < 10 s"),
    "sparse_ids": (row_sparse_ids, (1 << 18, 1 << 20, 1 << 22), "16,777,215 in < 1 s and < 200 MB"),
    "regex_k": (row_regex_k, (14, 20, 25), "the state limit fires in < 2 s"),
    "unanchored_repeat": (row_unanchored_repeat, (1000, 10000, 60000), "refused in < 2 s"),
    "nesting": (row_nesting, (1000, 2000, 4000), "cost independent of depth"),
    "nesting_json": (row_nesting_json, (500, 1000, 2000), "100,000 nested [ in < 5 s in total"),
    "split_bytes": (row_split_bytes, (400, 800, 1600), "100,000 bytes in < 1 s"),
    "long_string_1e5": (row_long_string, (10, 500, 5000), "mask and commit cost the same at every position"),
    "long_string_1e9": (row_long_string, (10, 500, 5000), "mask and commit cost the same at every position"),
    "long_token_string": (row_long_token_string, (40000, 160000, 320000), "linear in the token's length"),
    **{"long_token_" + which: ((lambda length, which=which: row_long_token_grammar(which, length)),
                               (4000, 40000, 160000), "mask and commit linear in the token's length")
       for which in _LONG_TOKEN_GRAMMARS if which != "many_literals"},
    "long_token_many_literals": ((lambda length: row_long_token_grammar("many_literals", length)), (1000, 2000, 4000),
                                 "mask and commit linear in the token's length"),
    "ambiguous": (row_ambiguous, (50, 100, 200), "200 tokens: commit and mask < 1 s each (else refused early)"),
}
PREPARE = {
    "nesting_json": prepare_nesting_json,
    "long_string_1e5": lambda position: prepare_long_string(10 ** 5, position),
    "long_string_1e9": lambda position: prepare_long_string(10 ** 9, position),
    "long_token_string": prepare_long_token_string,
}
# Rows whose sizes --scale leaves alone (the limit they show is fixed).
FIXED_SIZES = ("regex_k", "unanchored_repeat", "long_tokens")


def child(name, size):
    function = ROWS[name][0]
    if name in PREPARE:
        PREPARE[name](size)
    else:
        import _quarvel  # noqa: F401  (the import is not part of the measured work)
    before = _peak_mb()
    start = time.perf_counter()
    detail = function(size)
    seconds = time.perf_counter() - start
    peak = _peak_mb()
    detail = {k: (v if len(json.dumps(v)) <= 80 else str(v)[:80]) for k, v in detail.items()}
    print(json.dumps({"seconds": seconds, "peak_mb": peak, "added_mb": max(0.0, peak - before), "detail": detail}))


def run_size(name, size, timeout):
    command = [sys.executable, str(HERE), "--child", name, str(size)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"outcome": "timeout"}
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return {"outcome": "failed", "returncode": done.returncode, "stderr": done.stderr.strip()[-300:]}
    result = json.loads(lines[-1])
    result["outcome"] = "ok"
    return result


def fitted_exponent(points):
    """k of time ~ size^k by least squares on the logarithms (None below two points)."""
    points = [(math.log(s), math.log(max(t, 1e-6))) for s, t in points]
    if len(points) < 2:
        return None
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default=",".join(ROWS), help="comma-separated rows (default: all)")
    parser.add_argument("--scale", type=float, default=1.0, help="multiply every size by this factor")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per size (default 60)")
    parser.add_argument("--json", action="store_true", help="print one JSON object with every figure")
    parser.add_argument("--child", nargs=2, metavar=("ROW", "SIZE"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(args.child[0], int(args.child[1]))
        return 0
    report = {}
    for name in [r for r in args.rows.split(",") if r]:
        if name not in ROWS:
            parser.error("unknown row %r (rows: %s)" % (name, ", ".join(ROWS)))
        _, sizes, target = ROWS[name]
        sizes = [max(1, int(round(s * args.scale))) if name not in FIXED_SIZES else s for s in sizes]
        results = []
        for size in sizes:
            r = run_size(name, size, args.timeout)
            r["size"] = size
            results.append(r)
            if not args.json:
                if r["outcome"] == "ok":
                    print("%-13s %10d  %9.3f s  peak %8.1f MB  added %8.1f MB  %s" % (
                        name, size, r["seconds"], r["peak_mb"], r["added_mb"], json.dumps(r["detail"])[:70]),
                        flush=True)
                else:
                    print("%-13s %10d  %s %s" % (name, size, r["outcome"], r.get("stderr", "")), flush=True)
            if r["outcome"] != "ok":
                break
        ok = [(r["size"], r["seconds"]) for r in results if r["outcome"] == "ok"]
        k = fitted_exponent(ok)
        report[name] = {"target": target, "sizes": results, "exponent": k}
        if not args.json:
            print("%-13s growth exponent %s   (target: %s)" % (name, "n/a" if k is None else "%.2f" % k, target),
                  flush=True)
    if args.json:
        print(json.dumps(report, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
