"""Hostile parses for the graph-structured stack, each in a child process: a
highly ambiguous grammar whose stack work grows fast must not let a bounded
mask outlast its timeout."""
from support.child_case import run_case

AMBIGUOUS = 'start e; nt e ::= e e e | e e | "a";'

BOUNDED_MASK = """
import numpy as np
import _quarvel
import time
c = _quarvel.DynamicConstraint.from_qvel_grammar(GRAMMAR, _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"}))
state = c.start()
state.commit_tokens([0] * 14)
words = np.zeros(c.mask_len(), dtype=np.int32)
slowest = 0.0
outcomes = set()
for _ in range(3):
    start = time.perf_counter()
    try:
        state.fill_mask_bounded(words, 1)
        outcomes.add("ok")
    except ValueError as error:
        outcomes.add(str(error))
    slowest = max(slowest, time.perf_counter() - start)
result = [sorted(outcomes), slowest]
"""


def test_bounded_mask_on_an_ambiguous_grammar_returns_near_its_timeout():
    outcome = run_case("GRAMMAR = %r\n" % AMBIGUOUS + BOUNDED_MASK, timeout=120)
    assert outcome.kind == "ok", outcome
    outcomes, slowest = outcome.value
    assert set(outcomes) <= {"ok", "quarvel_dynamic mask generation timed out"}
    # 1 ms asked; the unbounded mask takes far longer at this length. The
    # bound is generous so that a loaded machine does not fail it.
    assert slowest < 0.1, slowest
