"""The growing inputs of the scaling benchmark at moderate sizes, checked for
their results (the benchmark measures the costs): deep nesting, one long
commit that a terminal can split anywhere, and a highly ambiguous grammar."""
import pathlib
import sys

import numpy as np
import pytest

import _quarvel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from child_case import run_case  # noqa: E402
from mask_oracle import assert_mask_bits_commit, commit_succeeds  # noqa: E402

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


# Far past the length at which unshared stacks reached the stack-work limit
# (17 terminals), with a token of two terminals among the commits.
def test_ambiguous_grammar_over_many_terminals():
    constraint = D.from_qvel_grammar('start e; nt e ::= e e e | e e | "a";',
                                     _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"aa"}))
    state = constraint.start()
    for step in range(24):
        state.commit_token(2 if step % 3 == 0 else 0)
        assert state.is_complete()
        assert allowed(state, constraint) == {0, 2}
    try:
        state.commit_token(1)
        raise AssertionError("b committed")
    except ValueError as error:
        assert "no valid parser states remain" in str(error)


# Grammars whose terminals can split a text anywhere (ambiguous lexings, an
# open lexeme at the end that only some stacks may finish, an ignored
# terminal), each with a text long enough for the long-commit road.
SPLIT_ANYWHERE = [
    (D.from_qvel_grammar, "start s; nt s ::= A+; t A ::= /a+/;", b"a" * 200),
    (D.from_qvel_grammar, "start s; nt s ::= (A | B)+ C?; t A ::= /[ab]+/; t B ::= /b+/; t C ::= /ab*c/;",
     b"ab" * 60 + b"bba" + b"b" * 40),
    (D.from_qvel_grammar, 'start s; nt s ::= A B | A s; t A ::= /a+/; t B ::= /a*b/;', b"a" * 150),
    (D.from_lark, 'start: (X | Y)+\nX: /x+/\nY: /xy/\n%ignore " "', b"x x" * 40 + b"xy" + b"x " * 30),
]
SPLIT_VOCAB = {0: b"a", 1: b"b", 2: b"c", 3: b"x", 4: b"y", 5: b" ", 6: b"aa", 7: b"ab", 8: b"xx", 9: b"x "}


def _after(constraint, feed):
    state = constraint.start()
    ok = True
    try:
        feed(state)
    except ValueError:
        ok = False
    return ok, ok and state.is_complete(), ok and allowed(state, constraint)


def test_long_commit_equals_byte_and_token_commits():
    by_bytes = {v: k for k, v in SPLIT_VOCAB.items() if len(v) == 1}
    for make, grammar, text in SPLIT_ANYWHERE:
        constraint = make(grammar, _quarvel.Vocab.from_id_to_bytes(SPLIT_VOCAB))
        for body in (text, text[:len(text) // 2 + 1], text + b"c", text[:-1] + b"yz"):
            whole = _after(constraint, lambda s: s.commit_bytes(body))
            assert whole == _after(constraint, lambda s: [s.commit_bytes(body[i:i + 1]) for i in range(len(body))])
            if all(bytes([c]) in by_bytes for c in body):
                assert whole == _after(constraint, lambda s: [s.commit_token(by_bytes[bytes([c])]) for c in body])


# Completion that must carry out reductions down a deep stack: the right
# recursion closes every "a" at the end, over many stored chunks and past
# the length the single-stack walk takes on its own; "c" opens a level that
# only "d" closes, so the texts that end inside one are not complete.
DEEP_COMPLETION = [(n, tail, tail in (b"b", b"cbd"))
                   for n in (1, 63, 64, 65, 300, 1100) for tail in (b"b", b"", b"c", b"cbd", b"cb")]


def test_completion_through_deep_reductions():
    constraint = D.from_qvel_grammar('start s; nt s ::= "a" s | "b" | "c" s "d";',
                                     _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"c", 3: b"d"}))
    for n, tail, complete in DEEP_COMPLETION:
        state = constraint.start()
        state.commit_bytes(b"a" * n + tail)
        assert state.is_complete() == complete, (n, tail)
        byte_by_byte = constraint.start()
        for c in b"a" * n + tail:
            byte_by_byte.commit_bytes(bytes([c]))
        assert byte_by_byte.is_complete() == state.is_complete(), (n, tail)


# A choice of many literals (each its own lexer partition): after each
# prefix, a bit is set exactly when committing that token succeeds. 4,500
# literals are past the group count at which the lexer holds sparse state
# sets as ids.
@pytest.mark.parametrize("count,texts", [
    (300, (b"", b"w", b"w2", b"w29", b"w299", b"w30", b"w0", b"w123x")),
    (4500, (b"", b"w", b"w4", b"w449", b"w4499", b"w450", b"w45", b"w0", b"w123x")),
])
def test_many_literals_mask_bits_equal_commits(count, texts):
    grammar = "start s; nt s ::= " + " | ".join('"w%dx"' % i for i in range(count)) + ";"
    tokens = {0: b"w", 1: b"x", **{2 + d: b"%d" % d for d in range(10)}}
    constraint = D.from_qvel_grammar(grammar, _quarvel.Vocab.from_id_to_bytes(tokens))
    for text in texts:
        state = assert_mask_bits_commit(constraint, text, tokens, text)
        assert state.is_complete() == (text == b"w123x")


# Every end-token id is a terminal of its own.
def test_many_end_ids_end_the_text_only_when_complete():
    count = 4500
    tokens = {i: b"e%d" % i for i in range(count)}
    tokens.update({count: b"a", count + 1: b"b"})
    constraint = D.from_qvel_grammar('start s; nt s ::= "a"+;', _quarvel.Vocab.from_id_to_bytes(tokens),
                                     list(range(count)))
    probes = [0, 1, 63, 64, 4095, 4096, count - 1, count, count + 1]
    assert_mask_bits_commit(constraint, [], probes)
    state = assert_mask_bits_commit(constraint, [count], probes)
    assert allowed(state, constraint) == set(range(count + 1))


# A counted repeat of a nonterminal keeps its language at the counts where
# its rules change shape (the spelled-out counts, powers of two and one
# either side), with a minimum and without.
@pytest.mark.parametrize("low,high", [(0, 16), (0, 17), (0, 31), (0, 32), (0, 33), (0, 64), (0, 100), (3, 40), (20, 52)])
def test_counted_repeat_of_a_nonterminal_keeps_its_counts(low, high):
    constraint = D.from_qvel_grammar('start s; nt s ::= A{%d,%d} B; t A ::= "a"; t B ::= "b";' % (low, high),
                                     _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"}))
    for n in range(high + 3):
        ok, complete, _ = _after(constraint, lambda s: s.commit_bytes(b"a" * n + b"b"))
        assert (ok and complete) == (low <= n <= high), n


# Inside a long bounded repeat the parser keeps as many stacks at the
# thousandth copy as at the tenth: a count has one derivation. (Halves that
# could each be empty gave one stack per way of sharing the count out.)
@pytest.mark.parametrize("grammar,step", [
    ('start s; nt s ::= A{0,1000000000} B; t A ::= "a"; t B ::= "b";', b"a"),
    ('start s; nt s ::= "x" A{7,100000} "x"; t A ::= "a";', b"a"),
])
def test_long_counted_repeat_keeps_few_parser_stacks(grammar, step):
    vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"x"})
    state = _quarvel.Constraint.from_qvel_grammar(grammar, vocab, []).start()
    if grammar.count('"x"'):
        state.commit_token(2)
    counts = []
    for copies in range(1, 1001):
        state.commit_bytes(step)
        if copies % 50 == 0:
            counts.append(_quarvel._internal.parser_path_count(state, 10 ** 6))
    assert max(counts) <= 40, counts


# A JSON Schema string of maxLength 10^9 is cut into chunk terminals that a
# counted repeat joins: hundreds of bytes in, masks and commits still agree
# and each step stays cheap (the child guards against the old slowdown,
# seconds per mask a few chunks in).
def test_steps_deep_inside_a_string_of_a_huge_max_length():
    outcome = run_case("""
        import sys
        import numpy as np
        import _quarvel
        sys.path.insert(0, %r)
        from mask_oracle import assert_mask_bits_commit
        tokens = {0: b'"', 1: b"a", 2: b"ab" * 40, 3: b'b"', 4: b"\\\\n", 5: b"a" * 200}
        constraint = _quarvel.DynamicConstraint.from_json_schema('{"type": "string", "maxLength": 1000000000}',
                                                                 _quarvel.Vocab.from_id_to_bytes(tokens))
        state = constraint.start()
        state.commit_token(0)
        words = np.zeros(constraint.mask_len(), dtype=np.int32)
        prefix = [0]
        for step in range(400):
            state.fill_mask(words)
            token = (1, 2, 4, 5)[step %% 4]
            state.commit_token(token)
            prefix.append(token)
        assert_mask_bits_commit(constraint, prefix, list(tokens))
        state.commit_token(3)
        result = state.is_complete()
    """ % str(pathlib.Path(__file__).resolve().parent / "support"), timeout=120)
    assert outcome.kind == "ok" and outcome.value is True, outcome


# One long token that the lexer can end a terminal in at many bytes, with
# terminals after it: its label is scanned once (the child guards against
# scanning on from every offset, minutes at these lengths), and where an
# advance over it gives again and again the stacks it had, those merge
# (before, every offset kept its own copy: a minute at 4 KB). Its mask bit
# equals its commit, the short tokens' bits after it equal theirs, and the
# static road, where its compile is cheap, gives the same masks and
# completion.
JSON_GRAMMAR = (pathlib.Path(__file__).resolve().parents[2] / "demo" / "json.qvel").read_text()
LONG_TOKENS = [
    # grammar, long token (unit, copies, tail), prefix (ids), complete after it (None: refused), static road too
    ("start s; nt s ::= A B; t A ::= /a+/; t B ::= /a+/;", (b"a", 100000, b""), [], True, True),
    ('start s; nt s ::= A B "c"; t A ::= /a+/; t B ::= /a+/;', (b"a", 100000, b""), [], False, True),
    ("start s; nt s ::= A+; t A ::= /a+/;", (b"a", 20000, b""), [], True, True),
    ('start s; nt s ::= A+ "c"; t A ::= /a+/;', (b"a", 20000, b"b"), [], None, True),
    ("start s; nt s ::= (A | B)+; t A ::= /a+/; t B ::= /a/;", (b"a", 10000, b""), [], True, False),
    ('start s; nt s ::= A+ "c"?; t A ::= /[ab]*b/;', (b"ab", 10000, b"a"), [], False, True),
    ('start s; nt s ::= A+ "c"?; t A ::= /[ab]*b/;', (b"ab", 10000, b""), [], True, True),
    (JSON_GRAMMAR, (b"abcdefghij", 16000, b""), [3], False, True),
]


@pytest.mark.parametrize("grammar,token,prefix,complete,static", LONG_TOKENS)
def test_one_long_token_split_anywhere_costs_its_length(grammar, token, prefix, complete, static):
    outcome = run_case("""
        import sys
        import numpy as np
        import _quarvel
        sys.path.insert(0, %r)
        from mask_oracle import assert_mask_bits_commit, commit_succeeds
        grammar, (unit, copies, tail), prefix, static = %r, %r, %r, %r
        token = unit * copies + tail
        tokens = {0: b"a", 1: b"b", 2: b"c", 3: b'"', 4: token}
        vocab = _quarvel.Vocab.from_id_to_bytes(tokens)
        roads = [_quarvel.DynamicConstraint.from_qvel_grammar(grammar, vocab)]
        if static:
            roads.append(_quarvel.Constraint.from_qvel_grammar(grammar, vocab, []))
        seen = []
        for constraint in roads:
            state = assert_mask_bits_commit(constraint, prefix, list(tokens))
            masks = [np.zeros(constraint.mask_len(), dtype=np.int32)]
            state.fill_mask(masks[0])
            after = None
            if commit_succeeds(constraint, prefix, 4):
                state = assert_mask_bits_commit(constraint, prefix + [4], list(tokens))
                masks.append(np.zeros(constraint.mask_len(), dtype=np.int32))
                state.fill_mask(masks[1])
                after = state.is_complete()
            seen.append(([m.tolist() for m in masks], after))
        assert all(s == seen[0] for s in seen), seen
        result = seen[0][1]
    """ % (str(pathlib.Path(__file__).resolve().parent / "support"), grammar, token, prefix, static), timeout=120)
    assert outcome.kind == "ok" and outcome.value is complete, outcome
