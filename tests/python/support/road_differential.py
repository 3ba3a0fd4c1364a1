"""The differential run of the two roads over grammar mutants: each mutant
compiles as a `Constraint` and as a `DynamicConstraint`; a refusal must be a
`ValueError` on both roads, and a compiled pair is walked along random token
sequences drawn under the static mask, comparing at every step the two masks,
`is_complete` and `forced`, the commit of the drawn token on both roads, and
on sampled tokens the mask bit with the outcome of committing that token.

Run as a script it is a child that takes a slice of the mutant indices: a
crash or a hang then loses one child, and the last "begin" line on its stderr
names the mutant. It prints one JSON report on its last line."""
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from support import grammar_mutants  # noqa: E402

# Pieces of the seeds' texts, their neighbours and a few longer runs; ids
# 0.. in this order. @token(3) of a seed names b"x".
SMALL_TOKENS = [
    b"a", b"b", b"c", b"x", b"ab", b"ba", b"aa", b"abc", b"(", b")", b"[", b"]", b"{", b"}", b",", b":",
    b'"', b'"a', b'a"', b'"ab"', b"+", b"*", b"-", b"=", b".", b"_", b"0", b"1", b"9", b"10", b" ", b"  ",
    b" a", b"a,", b"caf", b"\xc3", b"\xa9", b"\xc3\xa9", b"caf\xc3\xa9", b"xx", b"xxx", b"--------", b"e",
    b"d", b"(a)", b"1+1", b"a b", b"\n", b"*=", b"-a",
]
# Past a gap of ids, so the end token's bit sits in the second mask word.
SMALL_END = 70
# Bytes that most seeds take as text, as a tokenizer's full id-to-text map
# would give its end token text.
END_TEXT = b"a"
METHODS = {"qvel": "from_qvel_grammar", "lark": "from_lark", "ebnf": "from_ebnf"}
CHILD_MEMORY_BYTES = 4 << 30
FORCED_COMPARED = 64
# `forced` is compared unless QUARVEL_DIFF_FORCED=0 (it about doubles the run).
COMPARE_FORCED = os.environ.get("QUARVEL_DIFF_FORCED", "1") not in ("", "0")


def vocab_variants(_quarvel, with_real):
    small = {i: t for i, t in enumerate(SMALL_TOKENS)}
    variants = {
        "small": (_quarvel.Vocab.from_id_to_bytes(small), [SMALL_END]),
        "small-end-bytes": (_quarvel.Vocab.from_id_to_bytes({**small, SMALL_END: END_TEXT}), [SMALL_END]),
        "small-no-end": (_quarvel.Vocab.from_id_to_bytes(small), None),
    }
    if with_real:
        sys.path.insert(0, str(HERE.parents[2] / "demo"))
        import harness

        variants["cl100k"] = (_quarvel.Vocab.from_id_to_bytes(harness.load_token_bytes("cl100k_base")),
                              [harness.end_of_text_id("cl100k_base")])
    return variants


def vocab_choice(run_seed, index, real_every):
    if real_every and index % real_every == real_every - 1:
        return "cl100k"
    return random.Random("vocab:%d:%d" % (run_seed, index)).choice(
        ("small", "small", "small", "small-end-bytes", "small-no-end"))


def compile_outcome(cls, kind, text, vocab, ends):
    try:
        return "ok", getattr(cls, METHODS[kind])(text, vocab, ends)
    except ValueError as error:
        return "ValueError", str(error)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:  # the internal-error exception is a BaseException
        return type(error).__name__, str(error)


def mask_of(constraint, state):
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    state.fill_mask(words)
    return words


def bits(words):
    return np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little"))


def dynamic_commits(dynamic, prefix, token):
    state = dynamic.start()
    try:
        state.commit_tokens(prefix)
    except ValueError:
        return None  # the prefix itself fails: reported by the walk
    try:
        state.commit_token(token)
        return True
    except ValueError:
        return False


class Walker:
    """Walks one compiled pair; `problem` records a disagreement."""

    def __init__(self, static, dynamic, token_count, rng, problem):
        self.static, self.dynamic, self.rng, self.problem = static, dynamic, rng, problem
        self.token_count = token_count
        self.steps = 0

    def probe_tokens(self, allowed):
        picks = set(self.rng.sample(list(allowed), min(3, len(allowed))))
        picks.update(self.rng.randrange(self.token_count) for _ in range(3))
        return sorted(picks)

    def compare_forced(self, s_state, d_state, step, prefix, d_complete):
        # A long dynamic answer ran into the byte bound or the query's time
        # bound, so it depends on the machine; the static query has no time
        # bound and may run far longer there. Short answers are compared.
        d_forced = list(d_state.forced())
        if d_complete or len(d_forced) >= FORCED_COMPARED or self.completes(prefix + d_forced):
            # The static query does not stop at a complete text yet and can
            # run for minutes on an ambiguous grammar there: until it does,
            # only the answers that end away from a complete text are asked.
            return
        s_forced = list(s_state.forced())
        if s_forced != d_forced:
            self.problem("forced", step, prefix, None, "forced static %s, dynamic %s (dynamic complete %s)"
                         % (s_forced[:8] + (["..."] if len(s_forced) > 8 else []), d_forced, d_complete))

    def completes(self, tokens):
        state = self.dynamic.start()
        try:
            state.commit_tokens(tokens)
        except ValueError:
            return False
        return state.is_complete()

    def walk(self, steps, probe_dynamic):
        s_state, d_state, prefix = self.static.start(), self.dynamic.start(), []
        for step in range(steps + 1):
            self.steps += 1
            s_mask, d_mask = mask_of(self.static, s_state), mask_of(self.dynamic, d_state)
            allowed = bits(s_mask)
            if not np.array_equal(s_mask, d_mask):
                diff = bits(s_mask ^ d_mask)
                self.problem("mask", step, prefix, [int(t) for t in diff[:8]],
                             "masks differ at %s (static has %s)" % (diff[:8].tolist(),
                                                                    [int(t) in set(allowed.tolist()) for t in diff[:8]]))
                return
            s_complete, d_complete = s_state.is_complete(), d_state.is_complete()
            if s_complete != d_complete:
                self.problem("is_complete", step, prefix, None,
                             "is_complete static %s, dynamic %s" % (s_complete, d_complete))
            if COMPARE_FORCED and step in (0, steps):
                self.compare_forced(s_state, d_state, step, prefix, d_complete)
            allowed_set = set(allowed.tolist())
            for token in self.probe_tokens(allowed_set):
                bit = token in allowed_set
                if (list(s_state.validate_tokens([token])) == [token]) != bit:
                    self.problem("static-bit", step, prefix, token, "static mask bit %s, commit %s" % (bit, not bit))
                if probe_dynamic:
                    outcome = dynamic_commits(self.dynamic, prefix, token)
                    if outcome is not None and outcome != bit:
                        self.problem("dynamic-bit", step, prefix, token,
                                     "mask bit %s, dynamic commit %s" % (bit, outcome))
            if not allowed_set or step == steps:
                return
            token = self.rng.choice(sorted(allowed_set))
            for road, state in (("static", s_state), ("dynamic", d_state)):
                try:
                    state.commit_token(token)
                except ValueError as error:
                    self.problem("commit", step, prefix, token, "commit of an allowed token: %s" % error, road)
                    return
            prefix.append(token)


def run_mutant(_quarvel, variants, run_seed, index, steps, walks, real_every):
    kind, seed_number, text = grammar_mutants.mutant(run_seed, index)
    vocab_name = vocab_choice(run_seed, index, real_every)
    vocab, ends = variants[vocab_name]
    problems, notes = [], []
    empty_text = []  # whether the language holds the empty text (set once compiled)

    def problem(cls, step, prefix, token, detail, road=None):
        problems.append({"class": cls, "index": index, "kind": kind, "seed": seed_number, "vocab": vocab_name,
                         "source": text, "road": road, "step": step, "prefix": list(prefix), "token": token,
                         "detail": detail, "empty_text": bool(empty_text and empty_text[0])})

    static = compile_outcome(_quarvel.Constraint, kind, text, vocab, ends)
    dynamic = compile_outcome(_quarvel.DynamicConstraint, kind, text, vocab, ends)
    for road, (outcome, value) in (("static", static), ("dynamic", dynamic)):
        if outcome not in ("ok", "ValueError"):
            problem("compile-" + outcome, None, [], None, value, road)
    if (static[0] == "ok") != (dynamic[0] == "ok"):
        problem("refusal", None, [], None, "static %s, dynamic %s" % (
            static[1] if static[0] != "ok" else "compiles", dynamic[1] if dynamic[0] != "ok" else "compiles"))
    elif static[0] == dynamic[0] == "ValueError" and static[1] != dynamic[1]:
        notes.append({"index": index, "static": static[1], "dynamic": dynamic[1]})
    walked = 0
    if static[0] == dynamic[0] == "ok":
        empty_text.append(dynamic[1].start().is_complete())
        token_count = 32 * static[1].mask_len()
        walker = Walker(static[1], dynamic[1], token_count, random.Random("walk:%d:%d" % (run_seed, index)), problem)
        real = vocab_name == "cl100k"
        for _ in range(1 if real else walks):
            walker.walk(steps // 2 if real else steps, probe_dynamic=not real)
        walked = walker.steps
    return {"compiled": static[0] == dynamic[0] == "ok", "steps": walked, "problems": problems, "notes": notes}


def child(run_seed, start, stop, steps, walks, real_every):
    import _quarvel

    variants = vocab_variants(_quarvel, real_every > 0)
    report = {"mutants": 0, "compiled": 0, "steps": 0, "problems": [], "notes": []}
    for index in range(start, stop):
        print("begin %d" % index, file=sys.stderr, flush=True)
        result = run_mutant(_quarvel, variants, run_seed, index, steps, walks, real_every)
        report["mutants"] += 1
        report["compiled"] += result["compiled"]
        report["steps"] += result["steps"]
        report["problems"] += result["problems"]
        report["notes"] += result["notes"]
    return report


def limit_memory():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (CHILD_MEMORY_BYTES, CHILD_MEMORY_BYTES))


def run(run_seed, count, steps=8, walks=2, real_every=0, children=2, timeout=900):
    """Runs mutants 0..count-1 in `children` parallel child interpreters;
    returns the merged report. A child that crashes or hangs adds a problem
    naming the mutant it was on."""
    bounds = [count * k // children for k in range(children + 1)]
    procs, logs = [], []
    for k in range(children):
        args = [sys.executable, __file__] + [str(v) for v in (run_seed, bounds[k], bounds[k + 1], steps, walks,
                                                              real_every)]
        # The progress lines go to a file: a pipe that nobody reads yet
        # would stop a child once it is full.
        logs.append(tempfile.TemporaryFile(mode="w+"))
        procs.append(subprocess.Popen(args, stdout=subprocess.PIPE, stderr=logs[-1], text=True,
                                      preexec_fn=limit_memory, env=dict(os.environ)))
    report = {"mutants": 0, "compiled": 0, "steps": 0, "problems": [], "notes": []}
    for proc, log in zip(procs, logs):
        try:
            out, _ = proc.communicate(timeout=timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            timed_out = True
        log.seek(0)
        err = log.read()
        log.close()
        lines = out.strip().splitlines()
        if proc.returncode == 0 and lines and not timed_out:
            part = json.loads(lines[-1])
            for key in report:
                report[key] += part[key]
            continue
        begun = [line for line in err.splitlines() if line.startswith("begin ")]
        index = int(begun[-1].split()[1]) if begun else None
        kind, _, text = grammar_mutants.mutant(run_seed, index) if index is not None else (None, None, None)
        report["problems"].append({
            "class": "child-timeout" if timed_out else "child-crash", "index": index, "kind": kind,
            "vocab": vocab_choice(run_seed, index, real_every) if index is not None else None, "source": text,
            "road": None, "step": None, "prefix": [], "token": None,
            "detail": "exit %s: %s" % (proc.returncode, "\n".join(
                line for line in err.splitlines()[-40:] if not line.startswith("begin "))[-1500:])})
    return report


def describe(problem):
    """A failing case in a form to paste into a regression table."""
    return ("[%s] mutant %s (%s, vocab %s) road %s step %s prefix %s token %s: %s\n    source: %r"
            % (problem["class"], problem["index"], problem["kind"], problem["vocab"], problem["road"],
               problem["step"], problem["prefix"], problem["token"], problem["detail"], problem["source"]))


if __name__ == "__main__":
    seed_arg, start_arg, stop_arg, steps_arg, walks_arg, real_arg = (int(v) for v in sys.argv[1:7])
    print(json.dumps(child(seed_arg, start_arg, stop_arg, steps_arg, walks_arg, real_arg)))
