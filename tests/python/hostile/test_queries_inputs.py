"""State queries on grammars that used to hang or run away, each case in a
child process so that a hang fails its own row only."""
import pytest

from support.child_case import run_case

FORCED = """
import time

import _quarvel

vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
state = getattr(_quarvel, ROAD).from_qvel_grammar(GRAMMAR, vocab, ENDS).start()
for piece in PREFIX:
    state.commit_bytes(piece)
began = time.monotonic()
forced = state.forced()
result = [forced[:4], len(forced), state.is_complete(), time.monotonic() - began]
"""

# (grammar, committed bytes, forced): the forced-byte phase stops at the
# first complete text, so an ambiguous grammar returns at once.
CASES = [
    ('start e; nt e ::= e e | "a";', [], [0]),
    ('start e; nt e ::= e e e | e e | "a";', [], [0]),
    ('start s; nt s ::= "a"+;', [], [0]),
    ('start s; nt s ::= "a"+ "b";', [b"a"], []),
    ('start e; nt e ::= e e | "a" | "b" "a";', [b"b"], [0]),
]


@pytest.mark.parametrize("ends", [None, [7]], ids=["plain", "end token"])
@pytest.mark.parametrize("road", ["DynamicConstraint", "Constraint"])
@pytest.mark.parametrize("grammar,prefix,forced", CASES, ids=[c[0] for c in CASES])
def test_forced_returns_at_once(grammar, prefix, forced, road, ends):
    # With an end token the text is never complete before it, and an allowed
    # end stops the forced bytes just as a complete text does.
    code = f"GRAMMAR = {grammar!r}\nPREFIX = {prefix!r}\nROAD = {road!r}\nENDS = {ends!r}\n" + FORCED
    outcome = run_case(code, timeout=60)
    assert outcome.kind == "ok", outcome
    first, count, complete, seconds = outcome.value
    assert first == forced and count == len(forced), outcome
    assert not complete
    assert seconds < 20, outcome  # far beyond the target: it returns at once
