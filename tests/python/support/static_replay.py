"""The replay harness of the static constraint: a `Constraint` and a
`DynamicConstraint` of one grammar replayed side by side, the masks compared
bit for bit at every step, the mask compared with commits on sampled tokens,
and a saved-and-loaded copy replayed alongside. At every step the end
token's bit equals the outcome of its commit and both roads agree on
`is_complete`. With `end_token_text` the vocabulary gives the end token its
text (as one built from a tokenizer's whole id-to-text map does); the end
token must still stand for the end alone.

Run as a script it is the child of a subprocess case: the switches of the
mask code are read once per process, so every setting runs in a fresh
interpreter (`run_case`). The child prints one JSON object on its last line.
"""
import hashlib
import json
import os
import pathlib
import subprocess
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[2]
FIXTURES = HERE.parent / "fixtures"
sys.path.insert(0, str(REPO / "demo"))
import harness  # noqa: E402

AMBIGUOUS_EXPRESSIONS = 'start e; nt e ::= e "+" e | e "*" e | "(" e ")" | N; t N ::= /[0-9]+/;'
# Precedence levels as chains of unit rules (e -> t -> f -> p).
UNIT_CHAIN_EXPRESSIONS = ('start e; nt e ::= t | e "+" t; nt t ::= f | t "*" f; nt f ::= p | "-" f; '
                          'nt p ::= N | "(" e ")"; t N ::= /[0-9]+/;')
GRAMMARS = ("qvel", "lark", "ebnf", "ambiguous", "runs")
SAMPLED = ("ambiguous", "units", "keywords", "keywords_ignore")
# Bytes whose runs of eight the "runs" grammar reads as eight terminals.
RUN_BYTES = (b"-", b"*", b"=")
NOT_BUILT = "not built yet"
# The JSON grammar with its values and its nine literals in lexer groups of
# their own ("groups"); without the adaptive lexer its lexer has epsilon edges.
LEXER_GROUPS = """
lexer group values ::= STRING, NUMBER;
lexer group marks ::= "{", "}", "[", "]", ",", ":", "true", "false", "null";
"""


def need_vocab():
    """Skips the calling test (fails it under CI) when the replay's
    vocabulary is missing."""
    from conftest import skip_or_fail

    try:
        harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")


# "schema:NAME" compiles the public schema NAME with `from_json_schema` and
# replays its valid instances and sequences drawn under its dynamic masks.
SCHEMA_KIND = "schema:"


def public_schema(name):
    """The public benchmark entry (schema and instances) of that name."""
    with open(harness.shared_dir() / "bench" / "schemas-public.jsonl", encoding="utf-8") as lines:
        for line in lines:
            entry = json.loads(line)
            if entry["name"] == name:
                return entry
    raise KeyError(name)


def schema_documents(name, end):
    """The valid instances of a public schema, each closed by the end token."""
    return [test["tokens"] + [end] for test in public_schema(name)["tests"] if test["valid"]]


def grammar_source(kind):
    if kind.startswith(SCHEMA_KIND):
        return "from_json_schema", json.dumps(public_schema(kind[len(SCHEMA_KIND):])["schema"])
    if kind == "qvel":
        return "from_qvel_grammar", harness.JSON_GRAMMAR.read_text(encoding="utf-8")
    if kind == "lark":
        return "from_lark", (FIXTURES / "json.lark").read_text(encoding="utf-8")
    if kind == "ebnf":
        return "from_ebnf", (FIXTURES / "json.ebnf").read_text(encoding="utf-8")
    if kind == "runs":
        return "from_lark", (FIXTURES / "runs.lark").read_text(encoding="utf-8")
    if kind in ("keywords", "keywords_ignore"):
        return "from_lark", (FIXTURES / (kind + ".lark")).read_text(encoding="utf-8")
    if kind == "units":
        return "from_qvel_grammar", UNIT_CHAIN_EXPRESSIONS
    if kind == "groups":
        return "from_qvel_grammar", harness.JSON_GRAMMAR.read_text(encoding="utf-8") + LEXER_GROUPS
    return "from_qvel_grammar", AMBIGUOUS_EXPRESSIONS


def compile_pair(_quarvel, kind, vocab, end):
    method, text = grammar_source(kind)
    static = getattr(_quarvel.Constraint, method)(text, vocab, [end])
    dynamic = getattr(_quarvel.DynamicConstraint, method)(text, vocab, [end])
    return static, dynamic


def json_documents(count, end, max_tokens=90):
    out = []
    with open(harness.shared_dir() / "bench" / "schemas-public.jsonl", encoding="utf-8") as lines:
        for line in lines:
            for test in json.loads(line)["tests"]:
                if len(test["tokens"]) <= max_tokens:
                    out.append(test["tokens"] + [end])
                if len(out) >= count:
                    return out
    return out


def mask_of(constraint, state):
    mask = np.zeros(constraint.mask_len(), dtype=np.int32)
    state.fill_mask(mask)
    return mask


def run_tokens(token_bytes):
    """The ids whose bytes hold a run of eight of one of `RUN_BYTES`."""
    return np.array(sorted(t for t, b in token_bytes.items() if any(c * 8 in b for c in RUN_BYTES)))


def sampled_sequence(dynamic, rng, steps, end, preferred=None):
    """Tokens drawn under the dynamic mask, ending with the end token once it
    is allowed after `steps` tokens (or when nothing else is). With
    `preferred` ids, an allowed one is drawn every other step."""
    state = dynamic.start()
    out = []
    for _ in range(4 * steps):
        allowed = np.flatnonzero(harness.allowed_ids(mask_of(dynamic, state), 32 * dynamic.mask_len()))
        if allowed.size == 0:
            break
        if end in allowed and (len(out) >= steps or allowed.size == 1):
            out.append(end)
            break
        pool = allowed[allowed != end]
        if preferred is not None and len(out) % 2 == 0 and np.isin(pool, preferred).any():
            pool = pool[np.isin(pool, preferred)]
        token = int(rng.choice(pool)) if pool.size else end
        out.append(token)
        state.commit_token(token)
        if token == end:
            break
    return out


def commits(constraint, prefix, token):
    state = constraint.start()
    state.commit_tokens(prefix)
    try:
        state.commit_token(token)
        return True
    except ValueError:
        return False


def profiled_fill_problems(_quarvel, static, state):
    """The first fill after `start` and a repeat are cache hits with the
    mask of a plain fill."""
    problems = []
    plain = mask_of(static, state)
    for attempt in range(2):
        mask = np.zeros(static.mask_len() + 1, dtype=np.int32) - 1
        profile = _quarvel._internal.fill_mask_profiled(state, mask)
        if len(profile) != 76 or list(profile)[0] != "total_ns" or list(profile)[-1] != "other_ns":
            problems.append("profile keys: %s" % list(profile)[:3])
        if profile["cache_hit"] != 1 or not np.array_equal(mask[:-1], plain) or mask[-1] != 0:
            problems.append("profiled fill %d after start is not the cached mask" % attempt)
    return problems


def end_problems(step, mask, states, end):
    """The end token's bit against its commit on the static state, and
    `is_complete` on both roads."""
    problems = []
    bit = bool(harness.bit_is_set(mask, end))
    if bit != (list(states[0].validate_tokens([end])) == [end]):
        problems.append("step %d: the end token's bit (%s) disagrees with its commit" % (step, bit))
    if states[0].is_complete() != states[1].is_complete():
        problems.append("step %d: is_complete differs" % step)
    return problems


def replay(static, dynamic, loaded, tokens, rng, probes, end):
    """Returns a list of problems (empty when everything agrees) and a
    SHA-256 over what the sequence showed: every mask, every probed commit's
    outcome and `is_complete` at every step. It depends only on the
    language, so any table the compile builds must give the same digest."""
    import _quarvel

    digest = hashlib.sha256()
    states = [c.start() for c in (static, dynamic, loaded)]
    problems = profiled_fill_problems(_quarvel, static, states[0])
    for step, token in enumerate(tokens):
        masks = [mask_of(c, s) for c, s in zip((static, dynamic, loaded), states)]
        if not np.array_equal(masks[0], masks[1]):
            diff = np.flatnonzero(harness.allowed_ids(masks[0] ^ masks[1], 32 * static.mask_len()))
            problems.append("step %d: static and dynamic masks differ at %s" % (step, diff[:8].tolist()))
            break
        if not np.array_equal(masks[0], masks[2]):
            problems.append("step %d: loaded and compiled masks differ" % step)
            break
        problems.extend(end_problems(step, masks[0], states, end))
        digest.update(masks[0].tobytes())
        digest.update(b"c" if states[0].is_complete() else b"-")
        if static.mask_len() and rng.random() < probes:
            if states[0].forced() != states[1].forced() or states[0].is_complete() != states[1].is_complete():
                problems.append("step %d: forced or is_complete differ" % step)
            # The replayed sequences are valid, as the dynamic state shows at
            # every step: the whole rest validates.
            if list(states[0].validate_tokens(tokens[step:])) != list(tokens[step:]):
                problems.append("step %d: validate_tokens stops early" % step)
            allowed = harness.allowed_ids(masks[0], 32 * static.mask_len())
            candidates = set(int(t) for t in rng.choice(np.flatnonzero(allowed), min(4, int(allowed.sum())),
                                                         replace=False)) if allowed.any() else set()
            candidates.update(int(t) for t in rng.integers(0, allowed.size, 4))
            for t in sorted(candidates):
                committed = commits(static, tokens[:step], t)
                digest.update(b"%d%s" % (t, b"+" if committed else b"x"))
                if bool(allowed[t]) != committed:
                    problems.append("step %d: mask bit of %d disagrees with its commit" % (step, t))
        for s in states:
            s.commit_token(token)
    else:
        # A sampled sequence may stop short of the end token.
        if tokens and tokens[-1] == end and not all(s.is_complete() and s.is_finished() for s in states):
            problems.append("not complete after the last token")
    digest.update(b"c" if states[0].is_complete() else b"-")
    return problems, digest.hexdigest()


def child(kinds, documents, samples, seed, steps=12, end_token_text=False):
    import _quarvel

    token_bytes = harness.load_token_bytes("cl100k_base")
    end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
    vocab_bytes = {**token_bytes, end: harness.END_OF_TEXT.encode()} if end_token_text else token_bytes
    vocab = _quarvel.Vocab.from_id_to_bytes(vocab_bytes)
    rng = np.random.default_rng(seed)
    report = {"steps": 0, "problems": [], "digests": {}, "saved": {}}
    for kind in kinds:
        try:
            static, dynamic = compile_pair(_quarvel, kind, vocab, end)
        except BaseException as error:  # the compile may not be built yet
            if NOT_BUILT in str(error):
                report["not_built"] = str(error)
                return report
            raise
        saved = static.save()
        report["saved"][kind] = hashlib.sha256(saved).hexdigest()
        loaded = _quarvel.Constraint.load(saved, vocab)
        if kind.startswith(SCHEMA_KIND):
            # Its valid instances, and sequences drawn under the dynamic mask
            # for a schema that has none or few.
            sequences = schema_documents(kind[len(SCHEMA_KIND):], end)
            sequences += [sampled_sequence(dynamic, rng, steps, end) for _ in range(samples)]
        elif kind in SAMPLED:
            sequences = [sampled_sequence(dynamic, rng, steps, end) for _ in range(samples)]
        elif kind == "runs":
            preferred = run_tokens(token_bytes)
            sequences = [sampled_sequence(dynamic, rng, steps, end, preferred) for _ in range(samples)]
        else:
            sequences = json_documents(documents, end)
        report["digests"][kind] = []
        for tokens in sequences:
            report["steps"] += len(tokens)
            problems, digest = replay(static, dynamic, loaded, tokens, rng, 0.2, end)
            report["digests"][kind].append(digest)
            for problem in problems:
                report["problems"].append("%s: %s" % (kind, problem))
        # One grammar's constraints at a time: the machine is shared.
        del static, dynamic, loaded
    return report


def table_child(kinds):
    """SHA-256 of each grammar's saved dynamic constraint: its bytes hold
    the cells of the parse table, so equal digests under two settings mean
    tables that act alike (whether a row is saved with a default action is
    not seen)."""
    import _quarvel

    token_bytes = harness.load_token_bytes("cl100k_base")
    end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
    vocab = _quarvel.Vocab.from_id_to_bytes(token_bytes)
    out = {}
    for kind in kinds:
        method, text = grammar_source(kind)
        out[kind] = hashlib.sha256(getattr(_quarvel.DynamicConstraint, method)(text, vocab, [end]).save()).hexdigest()
    return out


CHILD_MEMORY_BYTES = 6 << 30


def limit_memory():
    """A runaway child fails with MemoryError instead of taking the machine."""
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (CHILD_MEMORY_BYTES, CHILD_MEMORY_BYTES))


def table_digests(env, kinds=GRAMMARS, timeout=600):
    """`table_child` in a child interpreter with `env` added."""
    done = subprocess.run([sys.executable, __file__, "tables", ",".join(kinds)], env=dict(os.environ, **env),
                          capture_output=True, text=True, timeout=timeout, check=True, preexec_fn=limit_memory)
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_case(env, kinds=GRAMMARS, documents=6, samples=4, seed=7, timeout=1800, steps=12, end_token_text=False):
    """Runs the replay in a child interpreter with `env` added; returns its
    report (a dict)."""
    full_env = dict(os.environ, **env)
    args = [sys.executable, __file__, ",".join(kinds), str(documents), str(samples), str(seed), str(steps),
            "1" if end_token_text else "0"]
    done = subprocess.run(args, env=full_env, capture_output=True, text=True, timeout=timeout, check=False,
                          preexec_fn=limit_memory)
    if done.returncode != 0:
        return {"problems": ["child failed (%d): %s" % (done.returncode, done.stderr[-3000:])], "steps": 0}
    report = json.loads(done.stdout.strip().splitlines()[-1])
    report["run_collapse_lines"] = [line for line in done.stderr.splitlines() if "[certified_terminal_runs]" in line]
    report["global_max_length_lines"] = [line for line in done.stderr.splitlines() if "[global_max_length]" in line]
    return report


if __name__ == "__main__" and sys.argv[1] == "tables":
    print(json.dumps(table_child(sys.argv[2].split(","))))
elif __name__ == "__main__":
    kinds_arg, documents_arg, samples_arg, seed_arg, steps_arg, end_text_arg = sys.argv[1:7]
    print(json.dumps(child(kinds_arg.split(","), int(documents_arg), int(samples_arg), int(seed_arg), int(steps_arg),
                           end_text_arg == "1")))
