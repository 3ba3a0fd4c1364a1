"""JSON Schema string formats: the texts each recognized format admits (one
token per byte), the lexer's reading of the lowered format regex against
Python's own regex engine, and a mask oracle on cl100k_base."""
import json
import random
import re

import numpy as np
import pytest

import _quarvel
from test_json_schema import BYTE_VOCAB, END, accepts, assert_admits_nothing, added_terminals, assert_mask_oracle, cl100k

D = _quarvel.DynamicConstraint
I = _quarvel._internal

GOOD = {
    "uri": ["https://user@example.com:8080/a/b?q=1#top", "urn:isbn:0451450523", "mailto:a@b.c", "http://[::1]/x",
            "file:///tmp/a%20b", "a+b.c-d:"],
    "email": ["a.b+c@example.com", "x@[192.168.0.1]", "!#$%&'*+/=?^_`{|}~-@a-b.c"],
    "ipv4": ["0.0.0.0", "255.255.255.255", "10.0.12.199"],
    "ipv6": ["::", "::1", "1:2:3:4:5:6:7:8", "fe80::1ff:fe23:4567:890a", "1::"],
    "hostname": ["a", "a-b.example", "x" * 63 + ".com"],
    # Dates follow the calendar: month lengths and leap years.
    "date": ["2023-01-31", "2024-02-29", "2000-02-29", "2023-04-30", "0000-12-01", "0000-02-29"],
    "date-time": ["2024-02-29T23:59:60.123+05:30", "2023-01-01t00:00:00z", "1999-12-31T12:00:00-00:00"],
    "uuid": ["123e4567-e89b-12d3-a456-426614174000", "ABCDEFAB-CDEF-ABCD-EFAB-CDEFABCDEFAB"],
}
BAD = {
    "uri": ["/relative", "1http://x", "http://a b", "http://%zz", ""],
    "email": ["a@@b", "@b.c", "a@", "a@-b.c", "a b@c.d", "a@[256.0.0.1]"],
    "ipv4": ["256.0.0.1", "01.0.0.1", "1.2.3", "1.2.3.4.5", " 1.2.3.4"],
    "ipv6": [":::", "1:2:3:4:5:6:7:8:9", "12345::", "1::2::3", "g::1"],
    "hostname": ["-a", "a-", "a..b", "x" * 64, ""],
    "date": ["2023-13-01", "2023-00-10", "2023-01-32", "2023-1-01", "23-01-01", "2023-01-01 ", "2023-02-29",
             "2023-02-30", "2023-04-31", "1900-02-29", "2021-11-31"],
    "date-time": ["2023-01-01T24:00:00Z", "2023-01-01T00:00:00", "2023-01-01 00:00:00Z", "2023-01-01T00:00:00.Z",
                  "2023-02-30T23:59:60.123+05:30", "2100-02-29T00:00:00Z"],
    "uuid": ["123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400g", ""],
}


def string(text):
    return '"' + text + '"'


@pytest.mark.parametrize("name", sorted(GOOD))
def test_byte_vocabulary_accept_reject(name):
    constraint = D.from_json_schema(json.dumps({"type": "string", "format": name}), BYTE_VOCAB, [END])
    verdicts = {text: accepts(constraint, string(text)) for text in GOOD[name] + BAD[name]}
    assert verdicts == {**{t: True for t in GOOD[name]}, **{t: False for t in BAD[name]}}


@pytest.mark.parametrize("schema,good,bad", [
    # A format without a pattern ignores the length bounds.
    ({"type": "string", "format": "email", "maxLength": 5}, ["abcdef@example.com"], ["abc"]),
    ({"type": "string", "format": "ipv4", "minLength": 12}, ["1.2.3.4"], ["1.2.3.4.5"]),
    ({"type": "string", "format": "date", "minLength": 20, "maxLength": 30}, ["2023-02-28"], ["2023-02-280"]),
    # An unrecognized name (names are case-sensitive) adds nothing.
    ({"type": "string", "format": "color", "minLength": 2}, ["ab", "abc"], ["a"]),
    ({"type": "string", "format": "UUID"}, ["x"], []),
    ({"format": "uuid"}, ["123e4567-e89b-12d3-a456-426614174000"], ["x"]),
    ({"type": ["null", "string"], "format": "ipv4"}, ["1.2.3.4"], ["1.2.3"]),
    # with a pattern, every constraint holds at once, the lengths included
    ({"type": "string", "pattern": "^2023", "format": "date"}, ["2023-02-28"], ["2024-01-01", "2023", "2023-02-29"]),
    ({"type": "string", "pattern": "1", "minLength": 1, "format": "ipv4"}, ["1.2.3.4", "2.2.2.1"], ["2.2.2.2", "1.2"]),
    ({"type": "string", "pattern": "^[0-9.]+$", "maxLength": 7, "format": "ipv4"}, ["1.2.3.4"], ["10.2.3.4", "1.2.3"]),
    ({"type": "string", "pattern": ".*", "maxLength": 10, "format": "date-time"}, [], ["2023-01-01T00:00:00Z"]),
    ({"type": "string", "pattern": "^[^-]*$", "format": "uuid"}, [], ["123e4567-e89b-12d3-a456-426614174000"]),
], ids=lambda v: json.dumps(v) if isinstance(v, dict) else None)
def test_lengths_and_names(schema, good, bad):
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    verdicts = {text: accepts(constraint, string(text)) for text in good + bad}
    assert verdicts == {**{t: True for t in good}, **{t: False for t in bad}}


@pytest.mark.parametrize("preserve,good,bad", [
    ("1", ["1.2.3.4"], ["10.2.3.4"]),
    # without the preserve option the pattern's maxLength is dropped, but
    # not for the pattern .*
    ("0", ["1.2.3.4", "10.2.3.4"], ["10.20.30.40z"]),
])
def test_pattern_length_and_format_under_the_preserve_option(monkeypatch, preserve, good, bad):
    monkeypatch.setenv("QUARVEL_JSON_SCHEMA_PRESERVE_PATTERN_MAX_LENGTH", preserve)
    narrow = {"type": "string", "pattern": "^[0-9.]+$", "maxLength": 7, "format": "ipv4"}
    constraint = D.from_json_schema(json.dumps(narrow), BYTE_VOCAB, [END])
    verdicts = {text: accepts(constraint, string(text)) for text in good + bad}
    assert verdicts == {**{t: True for t in good}, **{t: False for t in bad}}
    any_text = {"type": "string", "pattern": ".*", "maxLength": 8, "format": "ipv4"}
    constraint = D.from_json_schema(json.dumps(any_text), BYTE_VOCAB, [END])
    assert [accepts(constraint, string(t)) for t in ["1.2.3.40", "1.2.3.400"]] == [True, False]


@pytest.mark.parametrize("schema,good,bad", [
    # enum and const values are checked with the calendar-exact texts
    ({"type": "string", "format": "date", "enum": ["2023-02-30", "2024-02-29", "x"]}, ['"2024-02-29"'],
     ['"2023-02-30"', '"x"']),
    ({"const": "2023-02-29T00:00:00Z", "format": "date-time"}, [], ['"2023-02-29T00:00:00Z"']),
    # a value the pattern finds anywhere, within the lengths; other kinds pass
    ({"enum": ["ab", "abc", "ba", 5], "maxLength": 2, "pattern": "^a"}, ['"ab"', "5"], ['"abc"', '"ba"']),
], ids=lambda v: json.dumps(v) if isinstance(v, dict) else None)
def test_enum_and_const_values_meet_the_string_constraints(schema, good, bad):
    if not good:  # a schema that admits no text is refused
        return assert_admits_nothing(schema)
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    verdicts = {text: accepts(constraint, text) for text in good + bad}
    assert verdicts == {**{t: True for t in good}, **{t: False for t in bad}}


def test_enum_with_an_uncompilable_pattern_is_refused():
    with pytest.raises(ValueError, match=r'^Grammar parse error: invalid string pattern "\(": '):
        D.from_json_schema(json.dumps({"enum": ["a"], "pattern": "("}), BYTE_VOCAB, [END])


@pytest.mark.parametrize("schema,terminals", [
    # one constraint after the pattern: no part terminal
    ({"type": "string", "pattern": "^[0-9a-f-]+$", "format": "uuid"}, ["json_string_constrained"]),
    # pattern and length first, then the format
    ({"type": "string", "pattern": "^1.*$", "minLength": 1, "format": "ipv4"},
     ["json_string_constrained_part", "json_string_constrained"]),
    ({"type": "string", "format": "email", "maxLength": 5}, ["json_string_constrained_bounded"]),
], ids=lambda v: json.dumps(v))
def test_intersection_chain_terminals(schema, terminals):
    assert [name for name, _ in added_terminals(schema)] == terminals


def lowered_regex(name):
    dump = I.dump_json_schema_grammar_qvel(json.dumps({"type": "string", "format": name}))
    bodies = re.findall(r"^t json_string_constrained_\d+ ::= /(.*)/;$", dump, re.M)
    assert len(bodies) == 1, dump
    return re.compile(bodies[0])


def mutations(rng, text, count):
    alphabet = "0123456789abcdefABCDEFxyzXYZ:.-@/[]%_~T+ "
    out = []
    for _ in range(count):
        chars = list(text)
        for _ in range(rng.randint(1, 2)):
            at = rng.randint(0, len(chars))
            kind = rng.randrange(4)
            if kind == 3 and at < len(chars) and chars[at].isdigit():
                chars[at] = rng.choice("0123456789")
            elif kind == 0 and at < len(chars):
                del chars[at]
            elif kind == 1:
                chars.insert(at, rng.choice(alphabet))
            elif at < len(chars):
                chars[at] = rng.choice(alphabet)
        out.append("".join(chars))
    return out


@pytest.mark.parametrize("name", sorted(GOOD))
def test_lexer_agrees_with_an_independent_regex_engine(name):
    # The lexer's reading of the lowered text against Python's on near misses
    # of valid values: both engines must draw the same line.
    oracle = lowered_regex(name)
    constraint = D.from_json_schema(json.dumps({"type": "string", "format": name}), BYTE_VOCAB, [END])
    rng = random.Random(name)
    texts = [t for good in GOOD[name] for t in mutations(rng, good, 12)] + BAD[name]
    for text in texts:
        assert accepts(constraint, string(text)) == bool(oracle.fullmatch(string(text))), text


def test_cl100k_mask_bits_are_the_tokens_that_commit():
    token_bytes, end, vocab, encode = cl100k()
    constraint = D.from_json_schema(json.dumps({"type": "string", "format": "date-time"}), vocab, [end])
    sample = np.random.default_rng(7).choice(sorted(token_bytes), 120, replace=False).tolist()
    probes = sample + [encode[bytes([b])] for b in b'"0123456789-:.TZ+ ']
    assert_mask_oracle(constraint, encode, end, [b'"2024-02-29T23:59:60.5+05:30"'], probes)
