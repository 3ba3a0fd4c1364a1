"""State queries from Python: completion of empty, truncated and whole texts
under several grammar formats, with and without end tokens, `forced` beside
it, end or special tokens that also have bytes (mask bits equal commit
outcomes), and languages holding the empty text read alike on the static and
the dynamic constraint."""
import pathlib

import numpy as np
import pytest

import _quarvel
from conftest import skip_or_fail
from support.child_case import run_case
from support.forced_oracle import ForcedByDefinition, assert_forced_on_byte_prefixes

D = _quarvel.DynamicConstraint
ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "python" / "fixtures"

# One token per byte of the texts, plus a few longer ones.
BYTES = b'[]{}",:0123456789 abtrue'
TOKENS = {i: bytes([b]) for i, b in enumerate(BYTES)}
TOKENS.update({30: b"[1", 31: b'{"', 32: b"]]"})
END = 40


def compile_json(source_format):
    vocab = _quarvel.Vocab.from_id_to_bytes(TOKENS)
    if source_format == "qvel":
        make = lambda ends: D.from_qvel_grammar((ROOT / "demo" / "json.qvel").read_text(), vocab, ends)
    elif source_format == "lark":
        make = lambda ends: D.from_lark((FIXTURES / "json.lark").read_text(), vocab, ends)
    else:
        make = lambda ends: D.from_ebnf((FIXTURES / "json.ebnf").read_text(), vocab, ends)
    return make(None), make([END])


@pytest.fixture(scope="module", params=["qvel", "lark", "ebnf"])
def json_constraints(request):
    return compile_json(request.param)


# (text, complete without end token, forced without end token)
JSON_TEXTS = [
    (b"", False, []),
    (b"[1", False, []),
    (b'{"a": 1', False, []),
    (b'{"a": {}', False, []),
    (b"[[1], [", False, []),
    (b"[1]", True, []),
    (b'{"a": {}}', True, []),
    (b"12", True, []),
    (b" [1, 2] ", True, []),
    (b'{"a": [1]}', True, []),
]


@pytest.mark.parametrize("text,complete,forced", JSON_TEXTS, ids=[repr(t[0]) for t in JSON_TEXTS])
def test_json_completion_is_exact(json_constraints, text, complete, forced):
    plain, ended = json_constraints
    state = plain.start()
    state.commit_bytes(text)
    assert state.is_complete() is complete
    assert state.is_finished() is complete
    assert state.forced() == forced
    # With an end token the text is complete only after it, and the end
    # token is allowed exactly where the plain text is complete.
    state = ended.start()
    state.commit_bytes(text)
    assert not state.is_complete()
    assert bool(state.mask()[END]) is complete
    if complete:
        state.commit_token(END)
        assert state.is_complete()
        assert state.forced() == []


SMALL = [
    # (format, grammar, committed bytes, complete, forced)
    ("qvel", 'start s; nt s ::= "a" "b"?;', b"a", True, []),
    ("qvel", 'start s; nt s ::= "a" "b";', b"a", False, [1]),
    ("qvel", 'start s; nt s ::= "a" | "a" "b" "a";', b"ab", False, [0]),
    ("qvel", 'start s; nt s ::= s "a" | "b";', b"ba", True, []),
    ("lark", 'start: "a" "b"', b"a", False, [1]),
    ("lark", 'start: "a" "b"?', b"a", True, []),
    ("ebnf", 'root ::= "a" "b"', b"", False, [0, 1]),
    ("ebnf", 'root ::= "a" "b"?', b"ab", True, []),
]


@pytest.mark.parametrize("source_format,grammar,text,complete,forced", SMALL)
def test_small_grammar_completion(source_format, grammar, text, complete, forced):
    vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
    make = {"qvel": D.from_qvel_grammar, "lark": D.from_lark, "ebnf": D.from_ebnf}[source_format]
    state = make(grammar, vocab).start()
    state.commit_bytes(text)
    assert state.is_complete() is complete
    assert state.forced() == forced


def mask_equals_commits(constraint, prefix, ids):
    """Mask bits of the state after `prefix`, and the ids whose commit there
    succeeds: an oracle pair."""
    state = constraint.start()
    for piece in prefix:
        state.commit_bytes(piece) if isinstance(piece, bytes) else state.commit_token(piece)
    allowed = set(np.flatnonzero(state.mask()).tolist())
    committed = set()
    for token in ids:
        trial = constraint.start()
        for piece in prefix:
            trial.commit_bytes(piece) if isinstance(piece, bytes) else trial.commit_token(piece)
        try:
            trial.commit_token(token)
            committed.add(token)
        except ValueError:
            pass
    return allowed, committed, state


EOT = 100257
# The end id spelled with printable bytes, as a full id-to-text map gives it.
STRING_TOKENS = {0: b'"', 1: b"a", 2: b"<|endoftext|>", 3: b"<", 4: b"|", 5: b"<|", EOT: b"<|endoftext|>"}
STRING_GRAMMAR = 'start s; t STR ::= /"[a-z<|>]*"/; nt s ::= STR | "[" STR "]";'


@pytest.mark.parametrize("prefix,end_allowed", [
    ([], False),
    ([b'"a'], False),
    ([b'"<|endof'], False),
    ([b'"a"'], True),
    ([b'"<|endoftext|>"'], True),
    ([b"[", b'"a"'], False),
    ([b"[", b'"a"', b"]"], True),
], ids=repr)
def test_an_end_token_with_bytes_only_ends_the_text(prefix, end_allowed):
    vocab = _quarvel.Vocab.from_id_to_bytes(STRING_TOKENS)
    constraint = D.from_qvel_grammar(STRING_GRAMMAR, vocab, [EOT])
    allowed, committed, state = mask_equals_commits(constraint, prefix, list(STRING_TOKENS))
    assert allowed == committed
    assert (EOT in allowed) is end_allowed
    # Token 2 has the same bytes and stays text.
    assert (2 in allowed) is (prefix in ([b'"a'], [b'"<|endof']))
    if end_allowed:
        assert state.forced() == [EOT]
    else:
        assert EOT not in state.forced()


def test_a_grammar_special_token_with_bytes_is_its_terminal_only():
    vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b", 5: b"a"})
    constraint = D.from_qvel_grammar('start s; nt s ::= "a" @token(5) | "b";', vocab)
    allowed, committed, _ = mask_equals_commits(constraint, [], [0, 1, 5])
    assert allowed == committed == {0, 1}
    allowed, committed, state = mask_equals_commits(constraint, [0], [0, 1, 5])
    assert allowed == committed == {5}
    assert state.forced() == [5]


EMPTY_TEXT = [
    # (format, grammar, whether the empty text is in the language)
    ("qvel", 'start s; nt s ::= "a" | ;', True),
    ("qvel", 'start s; nt s ::= "a"*;', True),
    ("qvel", 'start s; nt s ::= x x; nt x ::= "a"?;', True),
    ("qvel", 'start s; t A ::= /a*/; nt s ::= A;', True),
    ("qvel", 'start s; nt s ::= "a"+;', False),
    ("qvel", 'start s; nt s ::= x "a"; nt x ::= "a"?;', False),
    ("lark", 'start: "a"?', True),
    ("lark", 'start: "a"', False),
    ("ebnf", 'root ::= "a"?', True),
    ("ebnf", 'root ::= "a" "a"?', False),
]


@pytest.mark.parametrize("source_format,grammar,empty", EMPTY_TEXT, ids=[c[1] for c in EMPTY_TEXT])
def test_a_language_with_the_empty_text_is_complete_at_the_start(source_format, grammar, empty):
    vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a"})
    make = {"qvel": D.from_qvel_grammar, "lark": D.from_lark, "ebnf": D.from_ebnf}[source_format]
    state = make(grammar, vocab).start()
    assert state.is_complete() is empty
    assert state.forced() == ([] if empty else [0])
    state.commit_token(0)
    assert state.is_complete()
    # With an end token, it is allowed at the start exactly when the empty
    # text is whole.
    ended = make(grammar, vocab, [7])
    state = ended.start()
    assert not state.is_complete()
    assert bool(state.mask()[7]) is empty
    if empty:
        state.commit_token(7)
        assert state.is_complete()


REGEX_SHAPES = [
    # Lexers whose minimal automaton comes back to its start inside a match.
    ("[ab]*abb", "T"),
    ("(a|b)*ab", "T"),
    ("b*a(b*a)*", "T"),
    ("[ab]*abb", "T+"),
    ("(ab)+", "T T?"),
]


@pytest.mark.parametrize("regex,body", REGEX_SHAPES, ids=repr)
def test_completion_inside_a_match_at_the_lexer_start(regex, body):
    import itertools
    import re

    vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
    grammar = f"start s; nt s ::= {body}; t T ::= /{regex}/;"
    plain = D.from_qvel_grammar(grammar, vocab)
    ended = D.from_qvel_grammar(grammar, vocab, [7])
    unit = "(?:" + regex + ")"
    whole = re.compile({"T": unit, "T+": unit + "+", "T T?": unit + unit + "?"}[body])
    for n in range(7):
        for text in map(bytes, itertools.product(b"ab", repeat=n)):
            expected = whole.fullmatch(text.decode()) is not None
            state = plain.start()
            # Asked before and twice after the commit: the answer kept for
            # one step must not outlive it.
            state.is_complete()
            try:
                state.commit_bytes(text)
            except ValueError:
                assert not expected, text
                continue
            assert state.is_complete() is expected, text
            assert state.is_complete() is expected, text
            if expected:
                assert state.forced() == []
            state = ended.start()
            state.commit_bytes(text)
            assert bool(state.mask()[7]) is expected, text
            try:
                state.commit_token(7)
                assert expected and state.is_complete(), text
            except ValueError:
                assert not expected, text


def test_long_vocabulary_tokens_keep_exact_masks():
    # Long tokens (a few KB, sharing long suffixes) inside and outside a
    # string: every mask bit equals the outcome of committing that token.
    tokens = {i: bytes([b]) for i, b in enumerate(b'[]{}",:0123456789 abtrue')}
    body = b"ab " * 700
    for k in range(40):
        tokens[100 + k] = body[k:] + b'"' * (k % 2)
        tokens[200 + k] = b'"' + body[: 50 * k + 1]
    constraint = D.from_qvel_grammar((ROOT / "demo" / "json.qvel").read_text(), _quarvel.Vocab.from_id_to_bytes(tokens))
    for prefix in ([], [b'["'], [b'{"a": "b'], [b"[1, "]):
        allowed, committed, _ = mask_equals_commits(constraint, prefix, sorted(tokens))
        assert allowed == committed
        assert allowed & set(range(100, 240))


S = _quarvel.Constraint
MAKERS = {
    "qvel": (S.from_qvel_grammar, D.from_qvel_grammar),
    "lark": (S.from_lark, D.from_lark),
    "ebnf": (S.from_ebnf, D.from_ebnf),
}
ONLY_EMPTY = "Compilation error: the grammar accepts only the empty text: start rule {} has only the empty production"
# (format, grammar, whether the empty text is whole, the ValueError both roads
# give without an end token, or None)
EMPTY_ON_BOTH_ROADS = [
    ("qvel", 'start s; nt s ::= "a" | "";', True, None),
    ("qvel", 'start s; nt s ::= "a" | ;', True, None),
    ("qvel", 'start s; nt s ::= "a"*;', True, None),
    ("qvel", 'start s; nt s ::= x x; nt x ::= "a"?;', True, None),
    ("qvel", 'start s; t A ::= /a*/; nt s ::= A;', True, None),
    ("qvel", 'start s; nt s ::= "a"+;', False, None),
    ("lark", 'start: "a"?', True, None),
    ("ebnf", 'root ::= "a"?', True, None),
    # Grammars whose only text is the empty one.
    ("qvel", 'start s; nt s ::= "";', True, None),
    ("qvel", 'start s; nt s ::= t; nt t ::= ;', True, ONLY_EMPTY.format("s")),
    ("qvel", 'start s; nt s ::= ;', True, ONLY_EMPTY.format("s")),
    ("qvel", 'start s; nt s ::= "a"{0};', True, ONLY_EMPTY.format("s")),
    ("lark", "start:", True, ONLY_EMPTY.format("start")),
    ("ebnf", "root ::=", True, ONLY_EMPTY.format("root")),
]


def road_outcome(make, grammar, vocab, ends):
    try:
        return make(grammar, vocab, ends), None
    except ValueError as error:
        return None, str(error)


def assert_states_agree(pair, where):
    masks = [np.asarray(s.mask(), dtype=bool) for s in pair]
    assert (masks[0] == masks[1]).all(), where
    assert pair[0].is_complete() is pair[1].is_complete(), where
    assert pair[0].forced() == pair[1].forced(), where
    return masks[0]


@pytest.mark.parametrize("ends", [None, [7]], ids=["plain", "end token"])
@pytest.mark.parametrize("source_format,grammar,empty,error", EMPTY_ON_BOTH_ROADS,
                         ids=[c[1] for c in EMPTY_ON_BOTH_ROADS])
def test_the_empty_text_reads_alike_on_both_roads(source_format, grammar, empty, error, ends):
    vocab = _quarvel.Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
    make_static, make_dynamic = MAKERS[source_format]
    static, static_error = road_outcome(make_static, grammar, vocab, ends)
    dynamic, dynamic_error = road_outcome(make_dynamic, grammar, vocab, ends)
    assert static_error == dynamic_error == (None if ends else error)
    if static is None:
        return
    assert static.start().is_complete() is (empty and not ends)
    # The table that says so is the saved one.
    assert S.load(static.save(), vocab).start().is_complete() is (empty and not ends)
    # Along a text of a's, closed by the end token where there is one, the
    # states agree at every step: a caller that fast-forwards is forced to
    # nothing the dynamic road does not force.
    pair = [static.start(), dynamic.start()]
    for step in range(4):
        mask = assert_states_agree(pair, step)
        if ends and mask[7]:
            closed = [static.start(), dynamic.start()]
            for s in closed:
                s.commit_bytes(b"a" * step)
                s.commit_token(7)
            assert_states_agree(closed, ("closed", step))
            assert closed[0].is_complete()
        if not mask[0]:
            break
        for s in pair:
            s.commit_token(0)


# (grammar, bytes committed first, forced on both roads with end token 7)
FORCED_BESIDE_AN_END = [
    ('start s; nt s ::= "a"+;', b"", [0]),
    ('start s; nt s ::= "a"+;', b"a", []),
    ('start s; nt s ::= "b" "a"*;', b"", [1]),
    ('start s; nt s ::= "b" "a" "a"*;', b"", [1, 0]),
]


@pytest.mark.parametrize("end_bytes", [None, b"<|end|>"], ids=["end without bytes", "end with its text"])
@pytest.mark.parametrize("grammar,prefix,forced", FORCED_BESIDE_AN_END, ids=repr)
def test_an_allowed_end_token_stops_forcing(grammar, prefix, forced, end_bytes):
    # Where the text may end, the next byte is a choice, not forced: before,
    # `"a"+` forced ten thousand `a`s past every place the end was allowed.
    tokens = {0: b"a", 1: b"b"}
    if end_bytes is not None:
        tokens[7] = end_bytes
    vocab = _quarvel.Vocab.from_id_to_bytes(tokens)
    for make in MAKERS["qvel"]:
        state = make(grammar, vocab, [7]).start()
        state.commit_bytes(prefix)
        assert state.forced() == forced, make


# (tokens beside one per byte of "abcdxy", the forced list after nothing) for
# `s ::= "abcd" ("x" | "y")`: the forced text "abcd" split into the longest
# tokens, stopping where a longer token starts with the rest.
FORCED_SPLITS = [
    ({}, [0, 1, 2, 3]),
    ({9: b"abc", 7: b"abc", 6: b"ab"}, [7, 3]),  # equal bytes: the smaller id
    ({6: b"ab", 10: b"dx"}, [6, 2]),  # "d" could still grow into "dx"
    ({6: b"ab", 12: b"cdz"}, [6]),  # the rest "cd" ends inside a longer token
    ({6: b"ab", 11: b"abcdz"}, []),  # open at the first byte; then two single tokens
    ({6: b"abcd", 13: b"abcdx"}, []),  # the whole text is a token with a longer one above it
]


@pytest.mark.parametrize("extra,forced", FORCED_SPLITS, ids=repr)
def test_forced_text_splits_into_the_longest_tokens(extra, forced):
    tokens = {i: bytes([b]) for i, b in enumerate(b"abcdxy")}
    tokens.update(extra)
    vocab = _quarvel.Vocab.from_id_to_bytes(tokens)
    for make in MAKERS["qvel"]:
        state = make('start s; nt s ::= "abcd" ("x" | "y");', vocab).start()
        assert state.forced() == forced, make


# Many allowed tokens sharing the first byte (ten ids for "qz"), so that the
# first byte is settled for the rest of them at once: (extra tokens, grammar,
# forced on both roads).
SHARED_FIRST_BYTE = {0: b"q", 1: b"z", 2: b"!", 3: b"a", 4: b"b", 20: b"qz!", **{10 + i: b"qz" for i in range(10)}}
MANY_BEGIN_ALIKE = [
    ({5: b"w"}, 'start s; nt s ::= "q" "z" "!" ("a" | "b");', [20]),
    ({99: b"w"}, 'start s; nt s ::= "q" "z" "!" ("a" | "b") | "w";', []),  # a late id begins otherwise
    ({5: b"w", 50: b""}, 'start s; nt s ::= "q" "z" "!" ("a" | "b");', [20]),  # a token without bytes
]


@pytest.mark.parametrize("extra,grammar,forced", MANY_BEGIN_ALIKE, ids=repr)
def test_many_allowed_tokens_beginning_alike_force_their_byte(extra, grammar, forced):
    vocab = _quarvel.Vocab.from_id_to_bytes({**SHARED_FIRST_BYTE, **extra})
    for make in MAKERS["qvel"]:
        assert make(grammar, vocab).start().forced() == forced, make


# The oracle of `forced`: the definition run from masks and trial commits
# on replayed states, beside the query, at every step of real instances.
def public_entries(names):
    import sys
    sys.path.insert(0, str(ROOT / "demo"))
    try:
        import harness
        path = harness.shared_dir() / "bench" / "schemas-public.jsonl"
        token_bytes = harness.load_token_bytes("cl100k_base")
        end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
        entries = {}
        with open(path, encoding="utf-8") as source:
            for line in source:
                entry = __import__("json").loads(line)
                if entry["name"] in names:
                    entries[entry["name"]] = entry
    except Exception:
        skip_or_fail("shared vocabularies or public schemas not found")
    return token_bytes, end, [entries[name] for name in names]


FORCED_ORACLE_SCHEMAS = ["Github_easy---o21470", "Github_easy---o27835", "Github_easy---o21494", "BFCL_multiple_8"]


@pytest.mark.parametrize("constraint_class", [D, _quarvel.Constraint], ids=["dynamic", "static"])
def test_forced_is_its_definition_on_public_schemas(constraint_class):
    token_bytes, end, entries = public_entries(FORCED_ORACLE_SCHEMAS)
    vocab = _quarvel.Vocab.from_id_to_bytes(token_bytes)
    reference = ForcedByDefinition(token_bytes, [end])
    returned = 0
    for entry in entries:
        constraint = constraint_class.from_json_schema(__import__("json").dumps(entry["schema"]), vocab, [end])
        for test in entry["tests"][:2]:
            prefix = []
            for token in list(test["tokens"]) + [end]:
                def replay():
                    state = constraint.start()
                    state.commit_tokens(prefix)
                    return state
                state = replay()
                forced = state.forced()
                assert forced == reference(replay), (entry["name"], len(prefix))
                returned += bool(forced)
                try:
                    state.commit_token(token)
                except ValueError:
                    break
                prefix.append(token)
    assert returned > 50  # the instances do reach forced text


# Small vocabularies where some bytes are no token of their own (the byte is
# then settled by a longer token below it), with and without an end token:
# (grammar, vocabulary, whole texts whose every byte prefix is asked).
SMALL_FORCED = [
    ('start s; nt s ::= "abcd" ("x" | "y") | "abq" "z";',
     {0: b"ab", 1: b"abc", 2: b"cd", 3: b"dx", 4: b"dy", 5: b"x", 6: b"q", 7: b"z", 8: b"y", 9: b"d"},
     [b"abcdx", b"abcdy", b"abqz"]),
    ('start s; nt s ::= "{\\"name\\": " v "}"; nt v ::= "true" | "false" | "null";',
     {0: b'{"', 1: b"name", 2: b'": ', 3: b"tr", 4: b"ue", 5: b"fa", 6: b"lse", 7: b"nu", 8: b"ll", 9: b"}",
      10: b"n", 11: b"u", 12: b"l", 13: b"e", 14: b'{"name": t'},
     [b'{"name": true}', b'{"name": null}', b'{"name": false}']),
    ('start s; t W ::= /[a-z]+/; nt s ::= "key=" W ";" | "kez";',
     {0: b"key", 1: b"=", 2: b"ab", 3: b"b", 4: b";", 5: b"k", 6: b"kez", 7: b"e", 8: b"a", 9: b"y=a"},
     [b"key=ab;", b"key=bab;", b"kez"]),
]


@pytest.mark.parametrize("end", [None, 50], ids=["no end token", "end token"])
@pytest.mark.parametrize("grammar,tokens,texts", SMALL_FORCED, ids=lambda x: repr(x)[:24])
def test_forced_is_its_definition_on_small_vocabularies(grammar, tokens, texts, end):
    vocab = _quarvel.Vocab.from_id_to_bytes({**tokens, **({end: b"<end>"} if end else {})})
    reference = ForcedByDefinition(tokens, [end] if end else [])
    for make in MAKERS["qvel"]:
        assert_forced_on_byte_prefixes(make(grammar, vocab, [end] if end else None), reference, texts, make)


def test_forced_is_its_definition_under_a_lexer_with_epsilon_states():
    # Lexer groups kept apart give a lexer with epsilon states: the bytes
    # are told apart by the state sets they lead to.
    code = r'''
import _quarvel
from support.forced_oracle import ForcedByDefinition, assert_forced_on_byte_prefixes
grammar = """start s;
lexer group bodies ::= S, B;
nt s ::= "[" v ("," v)* "]" | "[key=" v "]";
nt v ::= S | B;
t S ::= /"[ab ]{0,3}"/;
t B ::= /'[ab ]*'/;
"""
tokens = {0: b"[", 1: b"]", 2: b",", 3: b'"', 4: b"'", 5: b"ab", 6: b"b", 7: b" ", 8: b'"a', 9: b"[ke", 10: b"y=",
          11: b"'a'", 12: b"k", 13: b"e", 14: b"y", 15: b"="}
vocab = _quarvel.Vocab.from_id_to_bytes({**tokens, 20: b"<end>"})
reference = ForcedByDefinition(tokens, [20])
returned = 0
for make in (_quarvel.Constraint.from_qvel_grammar, _quarvel.DynamicConstraint.from_qvel_grammar):
    constraint = make(grammar, vocab, [20])
    returned += assert_forced_on_byte_prefixes(constraint, reference, [b'["ab","b a"]', b"['ab','a']", b'[key="ab"]'])
result = returned > 0
'''
    outcome = run_case(code, timeout=120, env={"QUARVEL_LEXER_ADAPTIVE": "0"})
    assert (outcome.kind, outcome.value) == ("ok", True), outcome
