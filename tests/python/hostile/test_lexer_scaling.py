"""Lexer inputs whose compile cost used to grow faster than the input: many
literal terminals, a pattern whose DFA doubles with each repeat, a vocabulary
with a large id. Each case runs at a moderate size in a child process and
checks the result; the timing lives in bench/e2e/bench_scaling.py."""
import pytest

from support.child_case import run_case

_IMPORTS = "import numpy as np\nimport _quarvel\n"

# Distinct words, a vocabulary of the words and of their first halves, and a
# check that every mask bit agrees with committing that token.
_LITERALS = """
import random
rng = random.Random(3)
words = sorted({"".join(rng.choice("abcdefgh") for _ in range(rng.randint(3, 9))) for _ in range(2000)})
tokens = {}
for w in words:
    tokens.setdefault(w.encode(), len(tokens))
    tokens.setdefault(w[: len(w) // 2].encode(), len(tokens))
vocab = _quarvel.Vocab.from_dict(tokens)
by_id = {i: t for t, i in tokens.items()}
constraint = BUILD(words, vocab)
state = constraint.start()
allowed = set(np.flatnonzero(state.mask()).tolist())
prefixes = {w[:k].encode() for w in words for k in range(1, len(w) + 1)}
expected = {i for t, i in tokens.items() if t in prefixes}
def commits(i):
    try:
        constraint.start().commit_token(i)
        return True
    except ValueError:
        return False
agrees = all((i in allowed) == commits(i) for i in sorted(by_id)[::7])
done = constraint.start()
done.commit_bytes(words[1234].encode())
result = [allowed == expected, agrees, done.is_complete(), len(words)]
"""

_BUILDERS = {
    "qvel": 'lambda words, vocab: _quarvel.DynamicConstraint.from_qvel_grammar('
            '"start s; nt s ::= " + " | ".join(\'"%s"\' % w for w in words) + ";", vocab)',
    "lark": 'lambda words, vocab: _quarvel.DynamicConstraint.from_lark('
            '"start: " + " | ".join(\'"%s"\' % w for w in words) + "\\n", vocab)',
}


@pytest.mark.parametrize("form", sorted(_BUILDERS))
def test_a_choice_of_many_literals_compiles_and_masks_exactly(form):
    outcome = run_case(_IMPORTS + "BUILD = " + _BUILDERS[form] + "\n" + _LITERALS, timeout=120)
    assert outcome.kind == "ok", outcome
    assert outcome.value[:3] == [True, True, True], outcome


def test_many_end_token_ids_are_each_allowed_at_the_end():
    outcome = run_case(_IMPORTS + """
n = 4000
vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
constraint = _quarvel.DynamicConstraint.from_qvel_grammar('start s; nt s ::= "a";', vocab, list(range(2, n)))
state = constraint.start()
first = np.flatnonzero(state.mask()).tolist()
state.commit_token(0)
after = np.flatnonzero(state.mask()).tolist()
state.commit_token(n - 1)
result = [first, after == list(range(2, n)), state.is_complete()]
""", timeout=120)
    assert outcome.kind == "ok", outcome
    assert outcome.value == [[0], True, True], outcome


_REPEAT = 'start s; nt s ::= A; t A ::= /[ab]*a[ab]{%d}/;'


def test_a_pattern_whose_dfa_doubles_stops_at_the_state_limit():
    outcome = run_case(_IMPORTS + """
vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
_quarvel.DynamicConstraint.from_qvel_grammar(%r, vocab)
""" % (_REPEAT % 20), timeout=120)
    assert (outcome.kind, outcome.value) == (
        "ValueError", "Compilation error: lexer expression is too large to compile (more than 1048576 automaton states)"
    ), outcome


def test_a_pattern_whose_dfa_doubles_keeps_its_language_below_the_limit():
    outcome = run_case(_IMPORTS + """
vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
constraint = _quarvel.DynamicConstraint.from_qvel_grammar(%r, vocab)
def complete(text):
    state = constraint.start()
    state.commit_bytes(text)
    return state.is_complete()
result = [complete(b"ba" + b"b" * 12), complete(b"a" * 13), complete(b"b" * 13), complete(b"ab" * 6)]
""" % (_REPEAT % 12), timeout=120)
    assert outcome.kind == "ok", outcome
    assert outcome.value == [True, True, False, False], outcome


def test_a_vocabulary_with_a_large_id_compiles_masks_and_loads_again():
    outcome = run_case(_IMPORTS + """
top = 16777215
vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", top: b"b"})
constraint = _quarvel.DynamicConstraint.from_qvel_grammar('start s; nt s ::= "a" "b";', vocab)
state = constraint.start()
state.commit_token(0)
after = np.flatnonzero(state.mask()).tolist()
loaded = type(constraint).load(constraint.save(), vocab).start()
loaded.commit_token(0)
result = [constraint.mask_len(), after, np.flatnonzero(loaded.mask()).tolist()]
""", timeout=120)
    assert outcome.kind == "ok", outcome
    assert outcome.value == [16777216 // 32, [16777215], [16777215]], outcome


@pytest.mark.parametrize("vocab, end_ids", [({0: b"a", 16777216: b"b"}, []), ({0: b"a"}, [2**32 - 1])])
def test_ids_beyond_the_loadable_bound_are_refused_at_compile_time(vocab, end_ids):
    outcome = run_case(_IMPORTS + """
_quarvel.DynamicConstraint.from_qvel_grammar('start s; nt s ::= "a";', _quarvel.Vocab.from_id_to_bytes(%r), %r)
""" % (vocab, end_ids), timeout=60)
    largest = max(list(vocab) + end_ids)
    assert (outcome.kind, outcome.value) == (
        "ValueError", "Compilation error: token id %d exceeds the largest loadable id 16777215" % largest), outcome


# A long bounded repeat under a free prefix (a pattern is unanchored) gives
# few DFA states, each holding a subset as large as the NFA: the work limit
# of the subset construction stops it early; a shorter one still compiles.
_UNANCHORED = """
import json
vocab = _quarvel.Vocab.from_id_to_bytes({0: b'"', 1: b"ab", 2: b"c", 3: b"x"})
schema = json.dumps({"type": "string", "pattern": "(ab|c){0,%d}"})
constraint = _quarvel.DynamicConstraint.from_json_schema(schema, vocab)
state = constraint.start()
state.commit_bytes(b'"xcabx"')
result = state.is_complete()
"""


@pytest.mark.parametrize("count, expected", [
    (60000, ("ValueError", "Compilation error: lexer expression is too large to compile "
                           "(its subset construction passed 268435456 steps)")),
    (300, ("ok", True)),
])
def test_a_long_repeat_in_an_unanchored_pattern(count, expected):
    outcome = run_case(_IMPORTS + _UNANCHORED % count, timeout=120)
    assert (outcome.kind, outcome.value) == expected, outcome
