"""End-to-end benchmark of the dynamic (or, with --static, the static) constraint on the JSON grammar.

Compiles demo/json.qvel against a shared vocabulary, then replays the JSON
documents of shared/bench/schemas-public.jsonl token by token as a decoder
would: fill the mask, check that the next token's bit is set, commit it; at
the end the end-of-text token must be allowed and the state complete. Every
document there is JSON, so every one should be accepted.

Reports compile time, mask and commit time per step, documents accepted and
rejected, and peak memory; --json prints the same figures as one JSON object
so that runs can be compared. With --check-oracle K, every K-th step also
checks a sample of token ids against fresh replays: a bit is set exactly when
committing that token after the same prefix succeeds. Exits 1 when a
document is rejected or the oracle finds a mismatch. With --static the
`Constraint` is measured instead, a `DynamicConstraint` of the same grammar
beside it: at every step the two masks must be equal bit for bit, the end
token's bit must equal the outcome of its commit and both must agree on
`is_complete` (each difference is reported and fails the run); a second
replay with profiled fills reports the share of fills that each mask route
took. With --end-token-text the vocabulary gives the end token its text
(as one built from a tokenizer's whole id-to-text map does), which must
change nothing: the end token stands for the end alone.
"""
import argparse
import hashlib
import json
import pathlib
import resource
import sys
import os
import time

# numpy's BLAS threads are never used here; left to their default they wait
# busily beside the timed calls and take a share of the workers' CPU.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "demo"))
import harness  # noqa: E402

VOCABS = ("gpt2", "cl100k_base", "o200k_base")
REPLAY_VOCAB = "cl100k_base"  # the vocabulary of the documents' own token lists
FAILURES_KEPT = 10


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vocab", choices=VOCABS, default="cl100k_base")
    parser.add_argument("--limit", type=int, default=200, help="documents to replay (0: all; default 200)")
    parser.add_argument("--max-doc-tokens", type=int, default=0,
                        help="skip documents with more tokens than this (0: none skipped)")
    parser.add_argument("--json", action="store_true", help="print one JSON object with every figure")
    parser.add_argument("--check-oracle", type=int, default=0, metavar="K",
                        help="check the mask against fresh replays on every K-th step (0: off)")
    parser.add_argument("--oracle-sample", type=int, default=64, metavar="N",
                        help="token ids checked per oracle step (default 64)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the oracle's token sample")
    parser.add_argument("--grammar", type=pathlib.Path, default=harness.JSON_GRAMMAR)
    parser.add_argument("--computed-masks", action="store_true",
                        help="replay once more in a child process with the whole-mask cache off, "
                             "and report those mask times as the computed ones")
    parser.add_argument("--static", action="store_true",
                        help="measure the static Constraint, with the share of fills per mask route")
    parser.add_argument("--end-token-text", action="store_true",
                        help="give the end token its text (%s) in the vocabulary" % harness.END_OF_TEXT)
    parser.add_argument("--mask-digest", action="store_true",
                        help="report a SHA-256 over every mask of the replays and one over the saved constraint, "
                             "for comparing builds")
    return parser.parse_args(argv)


def is_strict_json(text):
    """json.loads without the NaN and Infinity extensions, which JSON lacks."""
    def refuse(name):
        raise ValueError("not JSON: " + name)
    try:
        json.loads(text, parse_constant=refuse)
        return True
    except ValueError:
        return False


class GreedyTokenizer:
    """Longest-prefix-first tokenization over the vocabulary's bytes. Not
    the vocabulary's own BPE, but any split into tokens spells the same
    bytes, which is all the constraint sees."""

    def __init__(self, id_to_bytes):
        self.ids = {data: token_id for token_id, data in sorted(id_to_bytes.items(), reverse=True)}
        self.longest = max(len(data) for data in self.ids)

    def encode(self, data):
        tokens, position = [], 0
        while position < len(data):
            for length in range(min(self.longest, len(data) - position), 0, -1):
                token_id = self.ids.get(data[position:position + length])
                if token_id is not None:
                    tokens.append(token_id)
                    position += length
                    break
            else:
                raise ValueError("byte 0x%02x has no token" % data[position])
        return tokens


def documents(limit, max_tokens, tokenizer):
    """(schema name, text, token ids) of each test document, in file order."""
    path = harness.shared_dir() / "bench" / "schemas-public.jsonl"
    count = 0
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            entry = json.loads(line)
            for test in entry["tests"]:
                tokens = test["tokens"] if tokenizer is None else tokenizer.encode(test["text"].encode("utf-8"))
                if max_tokens and len(tokens) > max_tokens:
                    continue
                yield entry["name"], test["text"], tokens
                count += 1
                if limit and count >= limit:
                    return


# Grammars compiled after the first compile, sharing its Vocab: the per-grammar
# compile once the vocabulary is prepared.
WARM_GRAMMARS = {
    "numbers": 'start s; nt s ::= N ("," N)*; t N ::= /-?[0-9]+(\\.[0-9]+)?/;',
    "words": 'start s; ignore W; nt s ::= "(" A+ ")"; t A ::= /[a-z]+/; t W ::= /[ ]+/;',
    "strings": 'start s; nt s ::= "[" (S ("," S)*)? "]"; t S ::= /"[^"\\\\]*"/;',
}
WARM_ROUNDS = 3


def compile_split(constraint_class, grammar_text, vocab, end_id, first_ms):
    """Per-grammar compile times over several grammars sharing one Vocab,
    and the vocabulary preparation that the first compile paid on top."""
    times, own = [], []
    for _ in range(WARM_ROUNDS):
        for text in [grammar_text] + list(WARM_GRAMMARS.values()):
            started = time.perf_counter()
            constraint_class.from_qvel_grammar(text, vocab, [end_id])
            elapsed = (time.perf_counter() - started) * 1e3
            times.append(elapsed)
            if text is grammar_text:
                own.append(elapsed)
    own.sort()
    ordered = sorted(times)
    return {
        "vocab_prepare_ms": round(max(0.0, first_ms - own[len(own) // 2]), 1),
        "grammar_compile_ms": {"p50": round(ordered[len(ordered) // 2], 2), "max": round(ordered[-1], 2),
                               "grammars": 1 + len(WARM_GRAMMARS), "rounds": WARM_ROUNDS},
    }


def computed_mask_times(argv):
    """The mask percentiles of the same replay with the whole-mask cache off."""
    import os
    import subprocess

    env = dict(os.environ, QUARVEL_DISABLE_DYNAMIC_WHOLE_MASK_CACHE="1")
    child_argv = [arg for arg in argv if arg not in ("--computed-masks", "--json")]
    result = subprocess.run([sys.executable, __file__, "--json"] + child_argv, env=env, capture_output=True,
                            text=True, check=False)
    if result.returncode not in (0, 1):
        raise RuntimeError("the replay without the whole-mask cache failed: %s" % result.stderr[-2000:])
    return json.loads(result.stdout)["mask_us"]


def commit_succeeds(state, token_id):
    try:
        state.commit_token(token_id)
        return True
    except ValueError:
        return False


class Oracle:
    """Compares mask bits with commits on fresh replays of the same prefix."""

    def __init__(self, constraint, every, sample, seed, id_count, end_id):
        self.constraint, self.every, self.sample = constraint, every, sample
        self.rng = np.random.default_rng(seed)
        self.id_count, self.end_id = id_count, end_id
        self.steps = self.candidates = 0
        self.mismatches = []

    def wants(self, step):
        return self.every > 0 and step % self.every == 0

    def candidate_ids(self, allowed, next_id):
        """All allowed ids up to half the sample, then disallowed ones,
        always with the next token and the end token."""
        chosen = {next_id, self.end_id}
        allowed_ids = np.flatnonzero(allowed)
        if allowed_ids.size:
            take = min(allowed_ids.size, self.sample // 2)
            chosen.update(int(i) for i in self.rng.choice(allowed_ids, take, replace=False))
        while len(chosen) < self.sample:
            chosen.add(int(self.rng.integers(0, self.id_count)))
        return sorted(chosen)

    def check(self, bitmask, prefix, next_id, where):
        allowed = harness.allowed_ids(bitmask, self.id_count)
        self.steps += 1
        for token_id in self.candidate_ids(allowed, next_id):
            fresh = self.constraint.start()
            fresh.commit_tokens(prefix)
            self.candidates += 1
            bit = bool(allowed[token_id])
            if bit != commit_succeeds(fresh, token_id):
                self.mismatches.append(dict(where, token=token_id, bit=bit, commit=not bit))


class DynamicBeside:
    """The dynamic constraint's state stepped beside a static replay: at
    every step it compares the static mask with its own fill, the end
    token's bit with the outcome of its commit on the static state and
    `is_complete` on both, then commits the step's token. It stops at the
    first difference, which it records."""

    def __init__(self, dynamic, tokens, end_id, where, differences):
        self.state = dynamic.start()
        self.mask = harness.new_bitmask(dynamic.mask_len())
        self.tokens, self.end_id, self.where, self.differences = tokens, end_id, where, differences
        self.step = 0
        self.alive = True

    def difference(self, step, what, static_only=(), dynamic_only=()):
        self.differences.append(dict(self.where, step=step, what=what, static_only=list(static_only),
                                     dynamic_only=list(dynamic_only)))
        self.alive = False

    def update(self, static_state, static_mask):
        step, self.step = self.step, self.step + 1
        if not self.alive:
            return
        self.state.fill_mask(self.mask)
        if not np.array_equal(self.mask, static_mask):
            ours = harness.allowed_ids(self.mask, 32 * len(static_mask))
            theirs = harness.allowed_ids(static_mask, 32 * len(static_mask))
            return self.difference(step, "mask", np.flatnonzero(theirs & ~ours)[:8].tolist(),
                                   np.flatnonzero(ours & ~theirs)[:8].tolist())
        bit = harness.bit_is_set(static_mask, self.end_id)
        if bit != (list(static_state.validate_tokens([self.end_id])) == [self.end_id]):
            return self.difference(step, "end token bit %s, its commit %s" % (bit, not bit))
        if static_state.is_complete() != self.state.is_complete():
            return self.difference(step, "is_complete static %s" % static_state.is_complete())
        try:
            self.state.commit_token(self.tokens[step])
        except ValueError:
            self.alive = False


def replay(constraint, bitmask, tokens, end_id, timings, oracle, where, digest=None, beside=None, outcomes=None):
    """Replays one document plus the end token. Returns None when every
    token was allowed and committed and the state ends complete, else the
    reason. `digest` takes every mask's bytes, `outcomes` each step's commit
    outcome and `is_complete` after it (untimed)."""
    state = constraint.start()
    steps = list(tokens) + [end_id]
    for step, token_id in enumerate(steps):
        before = time.perf_counter_ns()
        state.fill_mask(bitmask)
        timings["mask"].append(time.perf_counter_ns() - before)
        if digest is not None:
            digest.update(bitmask.tobytes())
        if beside is not None:
            beside.update(state, bitmask)
        if oracle.wants(step) or (oracle.every and step == len(steps) - 1):
            oracle.check(bitmask, steps[:step], token_id, dict(where, step=step))
        bit = harness.bit_is_set(bitmask, token_id)
        before = time.perf_counter_ns()
        committed = commit_succeeds(state, token_id)
        timings["commit"].append(time.perf_counter_ns() - before)
        if outcomes is not None:
            outcomes.update(bytes((committed, state.is_complete())))
        if bit != committed:
            oracle.mismatches.append(dict(where, step=step, token=token_id, bit=bit, commit=committed))
        if not bit or not committed:
            return "step %d: token %d %s" % (step, token_id, "masked out" if not bit else "refused by commit")
    if not state.is_complete():
        return "not complete after the end token"
    return None


def run(args):
    import _quarvel

    started = time.perf_counter()
    id_to_bytes = harness.load_token_bytes(args.vocab)
    end_id = harness.end_of_text_id(args.vocab)
    vocab = _quarvel.Vocab.from_id_to_bytes(vocab_bytes(id_to_bytes, end_id, args.end_token_text))
    tokenizer = None if args.vocab == REPLAY_VOCAB else GreedyTokenizer(id_to_bytes)
    load_ms = (time.perf_counter() - started) * 1e3

    started = time.perf_counter()
    constraint_class = _quarvel.Constraint if args.static else _quarvel.DynamicConstraint
    constraint = constraint_class.from_qvel_grammar(args.grammar.read_text(encoding="utf-8"), vocab, [end_id])
    compile_ms = (time.perf_counter() - started) * 1e3
    split = compile_split(constraint_class, args.grammar.read_text(encoding="utf-8"), vocab, end_id, compile_ms)
    dynamic = (_quarvel.DynamicConstraint.from_qvel_grammar(args.grammar.read_text(encoding="utf-8"), vocab, [end_id])
               if args.static else None)
    differences = []

    bitmask = harness.new_bitmask(constraint.mask_len())
    id_count = max(max(id_to_bytes), end_id) + 1
    oracle = Oracle(constraint, args.check_oracle, args.oracle_sample, args.seed, id_count, end_id)
    timings = {"mask": [], "commit": []}
    digest = hashlib.sha256() if args.mask_digest else None
    accepted = rejected = unexpected = expected_valid = 0
    failures = []
    for index, (name, text, tokens) in enumerate(documents(args.limit, args.max_doc_tokens, tokenizer)):
        valid = is_strict_json(text)
        expected_valid += valid
        where = {"document": index, "schema": name}
        beside = DynamicBeside(dynamic, list(tokens) + [end_id], end_id, where, differences) if args.static else None
        try:
            reason = replay(constraint, bitmask, tokens, end_id, timings, oracle, where, digest, beside)
        except ValueError as error:
            reason = "error: %s" % error
        if reason is None:
            accepted += 1
        else:
            rejected += 1
        if (reason is None) != valid:
            unexpected += 1
        if (reason is None) != valid and len(failures) < FAILURES_KEPT:
            failures.append(dict(where, json=valid, reason=reason or "accepted", text=text[:200]))

    routes = route_shares(_quarvel, constraint, bitmask, args, tokenizer, end_id) if args.static else None
    documents_seen = accepted + rejected
    digests = {}
    if digest is not None:
        digests = {"mask_sha256": digest.hexdigest(), "saved_sha256": hashlib.sha256(constraint.save()).hexdigest()}
    return {
        "grammar": str(args.grammar.name),
        "constraint": "static" if args.static else "dynamic",
        "vocab": args.vocab,
        "end_token_text": args.end_token_text,
        "tokenized": "file" if tokenizer is None else "greedy",
        "vocab_load_ms": round(load_ms, 1),
        "compile_ms": round(compile_ms, 1),
        **split,
        "mask_len": constraint.mask_len(),
        "documents": documents_seen,
        "documents_json": expected_valid,
        "accepted": accepted,
        "rejected": rejected,
        "unexpected": unexpected,
        "steps": len(timings["mask"]),
        "mask_us": rounded(harness.time_summary_us(timings["mask"], (50, 90, 99))),
        "commit_us": rounded(harness.time_summary_us(timings["commit"], (50, 90, 99))),
        "oracle": {"every": args.check_oracle, "steps": oracle.steps, "candidates": oracle.candidates,
                   "mismatches": len(oracle.mismatches), "first_mismatches": oracle.mismatches[:FAILURES_KEPT]},
        "peak_rss_mib": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, 1),
        "failures": failures,
        **({"static_dynamic_differences": len(differences), "first_static_differences": differences[:FAILURES_KEPT]}
           if args.static else {}),
        **digests,
        **({"routes": routes} if routes is not None else {}),
    }


def fill_route(profile):
    if profile["cache_hit"]:
        return "cache_hit"
    if profile["single_path_direct"]:
        return "direct"
    # Every queue fill times its finalization; the dynamic route sets the
    # total only.
    return "queue" if profile["finalize_ns"] or profile["popped_items"] else "dynamic"


def route_shares(_quarvel, constraint, bitmask, args, tokenizer, end_id):
    """Replays the documents again with profiled fills and returns the share
    of fills per route. A profiled queue fill writes its profile line to
    standard error, which is silenced for the pass."""
    import os

    counts = {"dynamic": 0, "direct": 0, "queue": 0, "cache_hit": 0}
    saved = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    try:
        for _, _, tokens in documents(args.limit, args.max_doc_tokens, tokenizer):
            state = constraint.start()
            for token_id in list(tokens) + [end_id]:
                counts[fill_route(_quarvel._internal.fill_mask_profiled(state, bitmask))] += 1
                if not commit_succeeds(state, token_id):
                    break
    finally:
        os.dup2(saved, 2)
        os.close(null)
        os.close(saved)
    total = max(1, sum(counts.values()))
    return {name: round(count / total, 4) for name, count in counts.items()}


def vocab_bytes(id_to_bytes, end_id, end_token_text):
    """The id-to-bytes map the Vocab is built from: with `end_token_text`
    the end token has its text, as in a tokenizer's whole id-to-text map."""
    return {**id_to_bytes, end_id: harness.END_OF_TEXT.encode()} if end_token_text else id_to_bytes


def describe_difference(entry):
    place = "document %d" % entry["document"] if "document" in entry else "%s #%d" % (entry["schema"], entry["instance"])
    if entry["what"] != "mask":
        return "%s step %d: %s" % (place, entry["step"], entry["what"])
    return "%s step %d: static only %s, dynamic only %s" % (place, entry["step"], entry["static_only"],
                                                           entry["dynamic_only"])


def rounded(summary):
    return {key: round(value, 2) for key, value in summary.items()}


def print_report(report):
    print("grammar %s, vocab %s (tokens from the %s), load %.1f ms" % (
        report["grammar"], report["vocab"], "file" if report["tokenized"] == "file" else "greedy tokenizer",
        report["vocab_load_ms"]))
    print("compile: %.1f ms (first in process); vocabulary preparation %.1f ms; per grammar, vocabulary "
          "prepared: p50 %.2f ms, max %.2f ms (%d grammars x %d)" % (
              report["compile_ms"], report["vocab_prepare_ms"], report["grammar_compile_ms"]["p50"],
              report["grammar_compile_ms"]["max"], report["grammar_compile_ms"]["grammars"],
              report["grammar_compile_ms"]["rounds"]))
    print("documents: %d (%d JSON), accepted %d, rejected %d, unexpected %d" % (
        report["documents"], report["documents_json"], report["accepted"], report["rejected"],
        report["unexpected"]))
    print("steps: %d" % report["steps"])
    print("mask (us):   %s" % harness.format_summary(report["mask_us"]))
    if "mask_computed_us" in report:
        print("mask computed, whole-mask cache off (us): %s" % harness.format_summary(report["mask_computed_us"]))
    print("commit (us): %s" % harness.format_summary(report["commit_us"]))
    if "routes" in report:
        print("mask routes: %s" % ", ".join("%s %.1f%%" % (k, 100 * v) for k, v in report["routes"].items()))
    oracle = report["oracle"]
    if oracle["every"]:
        print("oracle: every %d steps, %d steps, %d token ids checked, %d mismatches" % (
            oracle["every"], oracle["steps"], oracle["candidates"], oracle["mismatches"]))
        for mismatch in oracle["first_mismatches"]:
            print("  mismatch: %s" % json.dumps(mismatch))
    if "static_dynamic_differences" in report:
        print("static/dynamic differences (end token %s): %d" % (
            "with its text" if report["end_token_text"] else "without bytes", report["static_dynamic_differences"]))
        for entry in report["first_static_differences"]:
            print("  %s" % describe_difference(entry))
    print("peak RSS: %.1f MiB" % report["peak_rss_mib"])
    if "mask_sha256" in report:
        print("masks sha256: %s; saved sha256: %s" % (report["mask_sha256"], report["saved_sha256"]))
    for failure in report["failures"]:
        print("  unexpected: %s" % json.dumps(failure, ensure_ascii=False))


def failed(report):
    return (report["unexpected"] > 0 or report["oracle"]["mismatches"] > 0
            or report.get("static_dynamic_differences", 0) > 0)


def main(argv):
    args = parse_arguments(argv)
    report = run(args)
    if args.computed_masks:
        report["mask_computed_us"] = rounded(computed_mask_times(argv))
    if args.json:
        print(json.dumps(report))
    else:
        print_report(report)
    return 1 if failed(report) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
