"""JSON Schema strings bounded by length: the lowered grammar accepts a string
exactly when its JSON character count (an escape counts as one) lies in the
bounds, for bounds on both sides of the chunk sizes."""
import json
import random

import numpy as np
import pytest

import _quarvel
from support.child_case import run_case

from test_json_schema import BYTE_VOCAB, END, accepts, assert_admits_nothing, assert_mask_oracle, cl100k

D = _quarvel.DynamicConstraint
I = _quarvel._internal

# (JSON text of one character, counted as one)
PIECES = ["a", "Z", " ", "é", "€", "😀", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\uABCD"]


def sample_lengths(lo, hi):
    top = (hi if hi is not None else lo + 3) + 2
    return sorted({0, 1, max(lo - 1, 0), lo, lo + 1, top - 2, top - 1, top} | {random.randint(0, top) for _ in range(3)})


# (chunk size, minLength, maxLength): direct forms, chunked with and without
# the wrapping rule, the whole-chunk remainders, minimum-only chunking.
CASES = [
    (None, 0, 0), (None, 5, 10), (None, 0, 64), (None, 0, 65), (None, 3, 130), (None, 200, 200), (None, 3, None),
    (None, 100, None), (None, 7, 3),
    (4, 0, 70), (4, 66, 70), (4, 65, 200), (5, 9, None), (3, 0, 12), (1, 0, 66), (65, 2, 65),
]


@pytest.mark.parametrize("chunk,lo,hi", CASES)
def test_lengths_accepted_exactly(monkeypatch, chunk, lo, hi):
    if chunk is not None:
        monkeypatch.setenv("QUARVEL_JSON_SCHEMA_STRING_REPEAT_CHUNK", str(chunk))
    schema = {"type": "string", "minLength": lo}
    if hi is not None:
        schema["maxLength"] = hi
    if hi is not None and hi < lo:  # no length fits: the schema is refused
        return assert_admits_nothing(schema)
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    rng = random.Random(hash((chunk, lo, hi)))
    for length in sample_lengths(lo, hi):
        text = '"' + "".join(rng.choice(PIECES) for _ in range(length)) + '"'
        expected = lo <= length and (hi is None or length <= hi)
        assert accepts(constraint, text) == expected, (length, text)
    assert not accepts(constraint, '"\\u00e"' if lo <= 1 else '"' + "\\u00" * lo + '"')


# (schema, accepted JSON texts, refused JSON texts): anchored and unanchored
# patterns on every road (pattern parts, regex terminals, split pieces, the
# length chain), the JSON forms of a character (raw, two-character and
# backslash-u escapes), and the anchors as the schema reads them.
PATTERN_CASES = [
    ({"pattern": "^[a-z]+$"}, ['"abc"', '"\\u0061b"'], ['""', '"ab1"', '"aB"']),
    ({"pattern": "[a-z]+"}, ['"1a2"', '"a"', '"\\u0041\\u0062"'], ['""', '"12"', '"A"']),
    ({"pattern": "^a|b$"}, ['"ax"', '"xb"', '"a"'], ['"xa"', '"bx"']),
    ({"pattern": "\\d{3}"}, ['"x123y"', '"\\u0031\\u00322"'], ['"12"', '"1x23"']),
    ({"pattern": "^\\d+$", "maxLength": 3}, ['"7"', '"123"'], ['"1234"', '""', '"1a"']),
    ({"pattern": "^a", "minLength": 3}, ['"abc"', '"a\\n\\""'], ['"ab"', '"bac"']),
    ({"pattern": "^é$"}, ['"é"', '"\\u00e9"', '"\\u00E9"'], ['"e"', '"\\u00e"', '"\\u0e9"', '"éé"']),
    ({"pattern": "^\\S+$"}, ['"ab"', '"\\u00e9/"'], ['"a b"', '"\\t"', '""']),
    ({"pattern": "\\s"}, ['"a b"', '"\\n"', '"\\u0020"'], ['"ab"']),
    ({"pattern": "^.$"}, ['"x"', '"\\""', '"\\\\"', '"\\/"', '"😀"'], ['"\\n"', '"\\u000a"', '"xy"']),
    ({"pattern": "^a\\.b/$"}, ['"a.b/"', '"a.b\\/"'], ['"axb/"']),
    ({"pattern": "^[^a]*$"}, ['""', '"bcd"', '"\\u0062é"'], ['"bab"', '"\\u0061"']),
    ({"pattern": "(?i)^ok$"}, ['"OK"', '"oK"'], ['"okk"']),
    ({"pattern": ""}, ['""', '"anything"'], []),
    ({"pattern": "^(ab|c){0,70}$", "maxLength": 140}, ['""', '"cc"', '"' + "ab" * 70 + '"'],
     ['"abx"', '"' + "c" * 71 + '"']),
    ({"pattern": "^(ab|c){0,70}$", "minLength": 2}, ['"cc"', '"' + "ab" * 70 + '"'], ['"c"', '"' + "ab" * 71 + '"']),
    ({"pattern": "^x", "maxLength": 2, "minLength": 5}, [], ['"x"', '"xxxxx"']),
    # a start or end of text inside a branch
    ({"pattern": "^$[a-z]*$"}, ['""'], ['"a"', '"$"']),
    ({"pattern": "a$b"}, [], ['"ab"', '"a$b"', '"a"']),
    ({"pattern": "x*^ab"}, ['"ab"', '"abz"'], ['"xab"', '"zab"']),
    ({"pattern": "^a|b$c"}, ['"ab"'], ['"bc"', '"zbc"']),
]


@pytest.mark.parametrize("split", [False, True])
@pytest.mark.parametrize("schema,good,bad", PATTERN_CASES, ids=[json.dumps(s) for s, _, _ in PATTERN_CASES])
def test_patterns_accept_and_refuse(monkeypatch, split, schema, good, bad):
    if split:
        monkeypatch.setenv("QUARVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS", "1")
    if not good:  # a schema that admits no text is refused
        return assert_admits_nothing({"type": "string", **schema})
    constraint = D.from_json_schema(json.dumps({"type": "string", **schema}), BYTE_VOCAB, [END])
    for text in good:
        assert accepts(constraint, text), text
    for text in bad:
        assert not accepts(constraint, text), text


def test_split_pattern_counts_every_repetition_once(monkeypatch):
    monkeypatch.setenv("QUARVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS", "1")
    schema = {"type": "string", "pattern": "^x(ab|c){0,100}y$|^z$"}
    assert "json_string_complex_pattern_chunk" in I.dump_json_schema_grammar_qvel(json.dumps(schema))
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    rng = random.Random(3)
    for count in [0, 1, 7, 8, 9, 95, 96, 97, 99, 100, 101]:
        run = "".join(rng.choice(["ab", "c"]) for _ in range(count))
        assert accepts(constraint, f'"x{run}y"') == (count <= 100), count
    assert accepts(constraint, '"z"') and not accepts(constraint, '"xz"')


PATTERN_ERRORS = [
    ("\\bword", "Grammar parse error: unsupported zero-width assertion in string pattern: WordUnicode"),
    ("x\\B", "Grammar parse error: unsupported zero-width assertion in string pattern: WordUnicodeNegate"),
    ("(", 'Grammar parse error: invalid string pattern "(": '),
    ("\\d[z-a]", 'Grammar parse error: invalid string pattern "[0-9][z-a]": '),
    ("a\\", 'Grammar parse error: invalid string pattern "a\\\\": '),
]


@pytest.mark.parametrize("pattern,message", PATTERN_ERRORS)
def test_pattern_refusals(pattern, message):
    for schema in [{"type": "string", "pattern": pattern}, {"type": "string", "pattern": pattern, "maxLength": 9}]:
        with pytest.raises(ValueError) as error:
            D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
        assert str(error.value).startswith(message), str(error.value)


def test_unanchored_chunked_form_in_a_child_process():
    code = """
import json
import _quarvel
from test_json_schema import BYTE_VOCAB as v, END, accepts
c = _quarvel.DynamicConstraint.from_json_schema(json.dumps({"type": "string", "pattern": "ab"}), v, [END])
dump = _quarvel._internal.dump_json_schema_grammar_qvel(json.dumps({"type": "string", "pattern": "ab"}))
result = ["json_string_pattern_middle" in dump, "json_string_pattern_prefix_chunk" in dump,
          [accepts(c, '"' + "x" * n + 'ab"') for n in range(0, 12)], accepts(c, '"xxaxb"')]
"""
    outcome = run_case(code, env={"QUARVEL_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE": "chunked",
                                  "QUARVEL_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE": "3"})
    assert outcome.kind == "ok", outcome
    assert outcome.value == [True, True, [True] * 12, False]


def test_deep_pattern_on_a_small_stack():
    # The compile runs on the library's pool; the grammar dump parses the
    # pattern on the calling thread itself, at the parser's nesting limit.
    schema = {"type": "string", "pattern": "(" * 240 + "a" + ")" * 240 + "[b-z]{0,3}"}
    deepest = {"type": "string", "pattern": "(" * 250 + "a" + ")" * 250}
    code = f"""
import _quarvel
v = _quarvel.Vocab.from_id_to_bytes({{b: bytes([b]) for b in range(256)}})
_quarvel.DynamicConstraint.from_json_schema({json.dumps(json.dumps(schema))}, v, [256])
_quarvel._internal.dump_json_schema_grammar_qvel({json.dumps(json.dumps(deepest))})
result = "compiled"
"""
    outcome = run_case(code, timeout=60, stack_kb=256)
    assert (outcome.kind, outcome.value) == ("ok", "compiled"), outcome


def test_cl100k_pattern_masks_are_the_tokens_that_commit():
    token_bytes, end, vocab, encode = cl100k()
    sample = sorted(np.random.default_rng(11).choice(sorted(token_bytes), 150, replace=False).tolist())
    probes = set(sample + [encode[bytes([b])] for b in b'"az-09\\ux'])
    for pattern, text in [("^[a-z]+-\\d{2}$", b'"ab\\u0063-42"'), ("\\d{2}x", b'"ab12x-9"')]:
        constraint = D.from_json_schema(json.dumps({"type": "string", "pattern": pattern}), vocab, [end])
        assert_mask_oracle(constraint, encode, end, [text], probes)


def test_compatibility_pattern_forms_in_a_child_process():
    # Compatibility mode: no backslash-u forms for pattern characters, the
    # dot without the escaped slash and with the control escapes only, the
    # whitespace class with its \u0009-\u000D escapes.
    code = """
import json
import _quarvel
from test_json_schema import BYTE_VOCAB as v, END, accepts
cases = [("^[a-z]+$", ['"ab"', '"\\\\u0061"']), ("^.$", ['"x"', '"\\\\/"', '"\\\\u0001"', '"\\\\u0041"']),
         ("[a-z]+", ['"1a"', '"12"']), ("^\\\\s$", ['" "', '"\\\\u0009"']), ("^\\\\S+$", ['"ab"', '"a b"'])]
result = []
for pattern, texts in cases:
    c = _quarvel.DynamicConstraint.from_json_schema(json.dumps({"type": "string", "pattern": pattern}), v, [END])
    result.append([accepts(c, t) for t in texts])
"""
    outcome = run_case(code, env={"QUARVEL_PELLUCIDOR_COMPAT": "1"})
    assert outcome.kind == "ok", outcome
    assert outcome.value == [[True, False], [True, False, True, False], [True, False], [True, True], [True, False]]
