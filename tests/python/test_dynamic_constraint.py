"""DynamicConstraint and DynamicConstraintState from Python: masks, commits,
queries and their errors, on a tiny grammar with a tiny vocabulary."""
import numpy as np
import pytest

import _quarvel
from support.child_case import run_case
from support.mask_oracle import assert_mask_bits_commit

D = _quarvel.DynamicConstraint

# Lists of "x" separated by ",", in brackets; token 5 is a special end token.
GRAMMAR = 'start s; nt s ::= "[" items "]"; nt items ::= "x" | items "," "x";'
TOKENS = {0: b"[", 1: b"]", 2: b"x", 3: b",", 4: b"[x", 5: b"x,x", 6: b"]]", 7: b"xx"}


@pytest.fixture
def constraint():
    return D.from_qvel_grammar(GRAMMAR, _quarvel.Vocab.from_id_to_bytes(TOKENS), [9])


def allowed(state):
    return set(np.flatnonzero(state.mask()).tolist())


def test_masks_follow_the_parse(constraint):
    assert constraint.mask_len() == 1  # largest id 9
    state = constraint.start()
    assert allowed(state) == {0, 4}
    state.commit_token(4)
    assert allowed(state) == {1, 3}
    state.commit_bytes(b",")
    assert allowed(state) == {2, 5, 7} - {7}
    state.commit_tokens([2, 1])
    # The end token completes the text.
    assert not state.is_complete()
    assert allowed(state) == {9}
    state.commit_token(9)
    assert state.is_complete() and state.is_finished()
    assert allowed(state) == set()


def test_fill_mask_and_bounded(constraint):
    state = constraint.start()
    words = np.full(3, -1, dtype=np.int32)
    state.fill_mask(words)
    assert words.tolist() == [0b10001, 0, 0]
    bounded = np.zeros(3, dtype=np.int32)
    state.fill_mask_bounded(bounded, 60_000)
    assert bounded.tolist() == [0b10001, 0, 0]
    # A fresh state misses the cache only at its first parse; a new parse
    # with a zero timeout fails with the generator's message.
    state.commit_token(0)
    with pytest.raises(ValueError, match="^quarvel_dynamic mask generation timed out$"):
        state.fill_mask_bounded(bounded, 0)
    state.fill_mask_bounded(bounded, 2**64 - 1)  # saturates, no overflow
    assert bounded.tolist() == [0b100100, 0, 0]  # "x" and "x,x"


COMMIT_ERRORS = [
    ([1], "commit rejected: no valid parser states remain"),
    ([0, 2, 0], "commit rejected: no valid parser states remain"),
    ([77], "commit_token: token_id 77 not in vocabulary or special-token terminals"),
]


@pytest.mark.parametrize("tokens,message", COMMIT_ERRORS)
def test_commit_errors(constraint, tokens, message):
    state = constraint.start()
    with pytest.raises(ValueError) as info:
        state.commit_tokens(tokens)
    assert str(info.value) == message
    assert not state.is_complete()


def test_commit_tokens_converts_the_whole_list_first(constraint):
    state = constraint.start()
    with pytest.raises(TypeError):
        state.commit_tokens([0, "x"])
    assert allowed(state) == {0, 4}  # nothing was committed


def test_forced(constraint):
    state = constraint.start()
    # "[" then "x" are forced bytes; "[x" is the longest token for them.
    assert state.forced() == [4]
    state.commit_token(0)
    # "x" is forced, but "xx" and "x,x" start with it: the split waits, and
    # two tokens are allowed, so nothing is forced.
    assert state.forced() == []
    state.commit_tokens([2, 1])
    assert state.forced() == [9]  # the lone special end token
    state.commit_token(9)
    assert state.forced() == []  # complete


def test_dynamic_state_has_no_rollback(constraint):
    state = constraint.start()
    for name in ("rollback", "validate_tokens", "is_failed"):
        assert not hasattr(state, name)
    with pytest.raises(TypeError):
        constraint.start(0)


def test_states_are_independent(constraint):
    a, b = constraint.start(), constraint.start()
    a.commit_token(4)
    assert allowed(b) == {0, 4}
    assert allowed(a) == {1, 3}


FORCED = [
    # (tokens, grammar, committed first, forced): the longest tokens win,
    # the smallest id among equal bytes; nothing is forced once complete.
    ({0: b"[", 1: b"x", 2: b"[x", 3: b"[x"}, 'start s; nt s ::= "[x]";', [], [2]),
    ({0: b"[", 1: b"x", 2: b"]"}, 'start s; nt s ::= "[x]";', [], [0, 1, 2]),
    # The byte phase stops at a complete text ("[x]"), where "x]]" still
    # starts with the bytes that follow "[".
    ({0: b"[", 1: b"x", 2: b"]", 3: b"x]]"}, 'start s; nt s ::= "[x]" | "[x]]";', [], [0]),
    ({0: b"a", 1: b"b"}, 'start s; nt s ::= "a" | "b";', [], []),
    ({0: b"a", 1: b"b"}, 'start s; nt s ::= "a" "b"?;', [0], []),
]


@pytest.mark.parametrize("tokens,grammar,prefix,expected", FORCED)
def test_forced_table(tokens, grammar, prefix, expected):
    state = D.from_qvel_grammar(grammar, _quarvel.Vocab.from_id_to_bytes(tokens)).start()
    state.commit_tokens(prefix)
    assert state.forced() == expected


def test_forced_stops_on_an_endless_chain_of_special_tokens():
    # Only the special token 5 is ever allowed ("x" is no token), and the
    # text never completes: the single-token phase stops at its bound.
    constraint = D.from_qvel_grammar('start s; nt s ::= @token(5) s | "x";', _quarvel.Vocab.from_id_to_bytes({0: b"a"}))
    forced = constraint.start().forced()
    assert forced == [5] * 10000


COMPLETE = [
    ('start s; nt s ::= "a" "b"?;', [b"a"], True),
    ('start s; nt s ::= "a" "b"?;', [b"a", b"b"], True),
    ('start s; nt s ::= "a" "b";', [b"a"], False),
    ('start s; nt s ::= "ab" | "a";', [b"a"], True),   # "a" complete; "ab" still open
    ('start s; t A ::= /a+/; nt s ::= A;', [b"aa"], True),
    ('start s; nt s ::= "a";', [], False),
]


@pytest.mark.parametrize("grammar,pieces,complete", COMPLETE)
def test_completion_table(grammar, pieces, complete):
    state = D.from_qvel_grammar(grammar, _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"})).start()
    for piece in pieces:
        state.commit_bytes(piece)
    assert state.is_complete() is complete
    assert state.is_finished() is complete


BOUNDED_STRINGS = [
    ('start s; nt s ::= A; t A ::= /"[ax ]{0,5}"/;', [b'"aa a"', b'"xaxax"']),
    ('start s; nt s ::= A | B; t A ::= /"[a-z ]{0,5}"/; t B ::= /"[ax ]{0,9}x"/;', [b'"aa a"', b'"a xa ax x"', b'"x"']),
]


@pytest.mark.parametrize("programs", ["1", "0"])
@pytest.mark.parametrize("grammar,texts", BOUNDED_STRINGS)
def test_bounded_string_masks_match_commits(monkeypatch, programs, grammar, texts):
    # Bounded strings put a lexeme on a chain of lexer states, one per
    # position; the trie walk (the road without token programs) answers
    # whole subtrees along such chains. Two bounds in one lexer make product
    # states whose chains end early; multi-byte and quote tokens leave them.
    import itertools
    monkeypatch.setenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS", programs)
    runs = {b"".join(p) for n in range(1, 7) for p in itertools.product([b"a", b"x", b" "], repeat=n)}
    strings = sorted(runs | {b'"', b'a"', b'"a', b'ax"', "\u00e9".encode(), "a\u00e9".encode()})
    vocab = _quarvel.Vocab.from_id_to_bytes(dict(enumerate(strings)))
    end = len(strings)
    c = _quarvel.DynamicConstraint.from_qvel_grammar(grammar, vocab, [end])
    encode = {s: i for i, s in enumerate(strings)}
    for text in texts:
        prefix = [encode[text[i:i + 1]] for i in range(len(text))]
        for step in range(len(prefix) + 1):
            assert_mask_bits_commit(c, prefix[:step], range(end + 1), text)


WIDE_BOUNDED_STRINGS = [
    ("qvel", 'start s; nt s ::= A; t A ::= /"[a-zA-Z0-9 ]{0,5}"/;', [b'"aB 7x"', b'"a"']),
    ("qvel", 'start s; nt s ::= A | B; t A ::= /"[a-zA-Z0-9 ]{0,4}"/; t B ::= /"[a-z ]{0,7}x"/;',
     [b'"a xa ax"', b'"aB7"', b'"x"']),
    ("qvel", 'start s; nt s ::= Q A Q "," Q B Q; t Q ::= "\\""; t A ::= /[a-zA-Z0-9 ]{1,3}/; '
             't B ::= /[a-zA-Z0-9 ]{1,6}/;', [b'"aB7","x 7aB"', b'"a","7"']),
    ("json", '{"type": "string", "maxLength": 4}', [b'"ax B"', b'"7"']),
    ("json", '{"type": "object", "properties": {"k": {"type": "string", "maxLength": 3}}, '
             '"required": ["k"], "additionalProperties": false}', [b'{"k": "a7x"}', b'{"k": ""}']),
    # Two bounds in one lexer: past the shorter one the longer one's lexeme
    # goes on, which this place of the parse does not take.
    ("json", '{"type": "object", "properties": {"k": {"type": "string", "maxLength": 2}, '
             '"x": {"type": "string", "maxLength": 5}}, "required": ["k", "x"], "additionalProperties": false}',
     [b'{"k": "a7", "x": "aB7 x"}']),
    # Bounds at both ends split the string into counted terminals of one
    # lexer (three characters, then at most four), so the states inside it
    # finish several of them at every byte.
    ("json", '{"type": "object", "properties": {"k": {"type": "string", "minLength": 3, "maxLength": 7}, '
             '"x": {"type": "string", "maxLength": 4}}, "required": ["k", "x"], "additionalProperties": false}',
     [b'{"k": "a7x B", "x": "xa"}', b'{"k": "aB7", "x": ""}']),
]


@pytest.mark.parametrize("kind,grammar,texts", WIDE_BOUNDED_STRINGS)
def test_bounded_strings_over_wide_byte_sets_match_commits(monkeypatch, kind, grammar, texts):
    # A bounded string over many bytes: tokens that fit, tokens one byte
    # longer than the room left, tokens far longer, and tokens that leave the
    # string (a quote, an escape, a multi-byte character, a control byte)
    # before, at and after the bound.
    import itertools
    monkeypatch.setenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS", "0")
    runs = {b"".join(p) for n in range(1, 6) for p in itertools.product([b"a", b"x", b" ", b"B", b"7"], repeat=n)}
    exits = {b'"', b'a"', b'"a', b'ax"', b'aaaa"', b'aaaaa"', b'a7x",', b'B"}', b'ax\\n', b"a\\", b"a\n",
             "\u00e9".encode(), "a\u00e9".encode(), "aaaa\u00e9".encode(), b"{", b"}", b'{"', b"k", b'":', b'": "',
             b":", b",", b'""'}
    strings = sorted(runs | exits | {b"x" * 9, b"aB7 " * 3})
    vocab = _quarvel.Vocab.from_id_to_bytes(dict(enumerate(strings)))
    end = len(strings)
    build = D.from_qvel_grammar if kind == "qvel" else D.from_json_schema
    c = build(grammar, vocab, [end])
    encode = {s: i for i, s in enumerate(strings)}
    for text in texts:
        prefix = [encode[text[i:i + 1]] for i in range(len(text))]
        # Each prefix twice: the walk indexes a byte set the second time it
        # meets it, so the later masks take the indexed road.
        for step in list(range(len(prefix) + 1)) * 2:
            assert_mask_bits_commit(c, prefix[:step], range(end + 1), (text, step))


def test_walk_over_string_bodies_of_a_lexer_with_epsilon_states():
    # Lexer groups kept apart give a lexer with epsilon states; without token
    # programs the masks come from the trie walk, which admits whole subtrees
    # from a string body state that loops or counts down a bound. Every
    # probed bit must match a commit, near the bound and far from it.
    code = r'''
import itertools
import _quarvel
from support.child_case import run_case
from support.mask_oracle import assert_mask_bits_commit
grammar = """start s;
lexer group bodies ::= S, B;
lexer group marks ::= "[", ",", "]";
nt s ::= "[" v ("," v)* "]";
nt v ::= S | B;
t S ::= /"[ab ]{0,12}"/;
t B ::= /'[ab ]*'/;
"""
bodies = [bytes(p) for n in range(1, 7) for p in itertools.product(b"ab ", repeat=n)]
pieces = bodies + [b'"', b"'", b"[", b",", b"]", b'"a', b'ab"', b"b',", b'"]', b"']"]
ids = {data: token_id for token_id, data in enumerate(pieces)}
end = len(pieces)
vocab = _quarvel.Vocab.from_id_to_bytes(dict(enumerate(pieces)))
constraint = _quarvel.DynamicConstraint.from_qvel_grammar(grammar, vocab, [end])
probes = list(range(end + 1))
checked = 0
for text in ([b"[", b'"', b"ab a", b"bab", b"a", b"ab", b'"', b",", b"'", b"ab ", b"bbab", b"a", b"']"],
             [b"[", b'"a', b"abab", b'"]'], [b"[", b"'", b"a b", b"b',", b'"', b"aaaaa", b'"', b"]"]):
    prefix = [ids[t] for t in text]
    for k in range(len(prefix) + 1):
        assert_mask_bits_commit(constraint, prefix[:k], probes, (text, k))
        checked += 1
result = checked
'''
    outcome = run_case(code, timeout=120, env={"QUARVEL_LEXER_ADAPTIVE": "0",
                                                "QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS": "off"})
    assert (outcome.kind, outcome.value) == ("ok", 28), outcome


@pytest.mark.parametrize("at_start, lines", [(True, 2), (False, 0)])
def test_mask_profile_switch_is_read_once_per_process(at_start, lines):
    """The mask profile lines follow the environment the process began with:
    setting the variable after the first mask changes nothing."""
    code = r'''
import os
import numpy as np
import _quarvel
vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab"})
constraint = _quarvel.DynamicConstraint.from_qvel_grammar('start s; nt s ::= "ab" "b";', vocab, [3])
state = constraint.start()
mask = np.zeros(constraint.mask_len(), dtype=np.int32)
state.fill_mask(mask)
os.environ["QUARVEL_PROFILE_DYNAMIC_MASK"] = "1"
state.commit_token(2)
state.fill_mask(mask)
result = int(mask[0])
'''
    env = {"QUARVEL_PROFILE_DYNAMIC_MASK": "1"} if at_start else {}
    outcome = run_case(code, env=env)
    assert (outcome.kind, outcome.value) == ("ok", 1 << 1), outcome
    profile = [l for l in outcome.stderr.splitlines() if l.startswith("[quarvel/profile][dynamic_mask] ")]
    assert len(profile) == lines, outcome.stderr


JSON_TOKENS = {0: b'{"', 1: b"a", 2: b'":', 3: b' "', 4: b"x", 5: b'"}', 6: b'"', 7: b"}", 8: b" 1"}
JSON_SCHEMA = '{"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]}'


def commit_outcomes(constraint, sequence, id_of):
    """Per token: the commit's failure message (None when it took) and
    is_complete after it; the state is dropped after a failure."""
    state, outcomes = constraint.start(), []
    for token in sequence:
        try:
            state.commit_token(id_of(token))
            outcomes.append((None, state.is_complete()))
        except ValueError as error:
            outcomes.append((str(error).replace(str(id_of(token)), "<id>"), False))
            break
    return outcomes


@pytest.mark.parametrize("build, tokens, end, sequences", [
    (lambda vocab, end: D.from_qvel_grammar(GRAMMAR, vocab, [end]), TOKENS, 9,
     [[4, 3, 2, 1, 9], [0, 5, 3, 2, 1, 9], [0, 7], [0, 2, 6], [4, 8], [4, 1, 1]]),
    (lambda vocab, end: D.from_json_schema(JSON_SCHEMA, vocab, [end]), JSON_TOKENS, 9,
     [[0, 1, 2, 3, 4, 5, 9], [0, 1, 2, 3, 6, 7, 9], [0, 1, 2, 8], [0, 1, 2, 3, 4, 4, 9], [7]]),
])
def test_commits_agree_under_dense_and_sparse_token_ids(build, tokens, end, sequences):
    # Dense ids read the token bytes from a table by id; ids spread up to
    # 2**23, far above twice their count, from the map. Both say the same.
    sparse_id = lambda token: token << 20  # noqa: E731
    dense = build(_quarvel.Vocab.from_id_to_bytes(tokens), end)
    sparse = build(_quarvel.Vocab.from_id_to_bytes({sparse_id(t): b for t, b in tokens.items()}), sparse_id(end))
    endings = set()
    for sequence in sequences:
        want = commit_outcomes(dense, sequence, int)
        assert commit_outcomes(sparse, sequence, sparse_id) == want, sequence
        endings.add("complete" if want[-1] == (None, True) else "open" if want[-1][0] is None else "refused")
    assert endings == {"complete", "refused"}
