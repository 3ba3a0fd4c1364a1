"""The growing inputs of the scaling benchmark at moderate sizes, checked for
their results (the benchmark measures the costs): deep nesting, one long
commit that a terminal can split anywhere, and a highly ambiguous grammar."""
import numpy as np

import _quarvel

D = _quarvel.DynamicConstraint


def allowed(state, constraint):
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    state.fill_mask(words)
    return set(np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")).tolist())


def test_deep_nesting_keeps_masks_and_completes():
    constraint = D.from_qvel_grammar('start s; nt s ::= "[" s "]" | "1";',
                                     _quarvel.Vocab.from_id_to_bytes({0: b"[", 1: b"]", 2: b"1"}))
    state = constraint.start()
    depth = 1500
    for _ in range(depth):
        state.commit_token(0)
    assert allowed(state, constraint) == {0, 2}
    state.commit_token(2)
    for step in range(depth):
        if step % 500 == 0:
            assert allowed(state, constraint) == {1}
        state.commit_token(1)
    assert state.is_complete()
    assert allowed(state, constraint) == set()


def test_one_long_commit_split_anywhere():
    constraint = D.from_qvel_grammar("start s; nt s ::= A+; t A ::= /a+/;", _quarvel.Vocab.from_id_to_bytes({0: b"a"}))
    state = constraint.start()
    state.commit_bytes(b"a" * 300)
    assert state.is_complete()
    assert allowed(state, constraint) == {0}


def test_ambiguous_grammar_keeps_its_one_token():
    constraint = D.from_qvel_grammar('start e; nt e ::= e e e | e e | "a";',
                                     _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"}))
    state = constraint.start()
    for _ in range(9):
        state.commit_token(0)
        assert state.is_complete()
        assert allowed(state, constraint) == {0}
