"""JSON Schema numbers and integers: bounds, exclusive bounds and multipleOf,
checked by the texts the compiled constraint accepts (one token per byte), by
the refusal messages, and by a mask oracle on cl100k_base."""
import json

import numpy as np
import pytest

import _quarvel
from test_json_schema import BYTE_VOCAB, END, accepts, assert_admits_nothing, assert_mask_oracle, cl100k

D = _quarvel.DynamicConstraint

CASES = [
    # integer bounds: inclusive, exclusive, fractional, crossing zero
    ({"type": "integer", "exclusiveMinimum": 5, "maximum": 10}, ["6", "10"], ["5", "11", "7.0", "07"]),
    ({"type": "integer", "minimum": 2.5, "maximum": 4.5}, ["3", "4"], ["2", "5"]),
    ({"type": "integer", "minimum": -1000, "maximum": 5000}, ["-1000", "-0", "0", "4999", "5000"], ["-1001", "5001"]),
    ({"type": "integer", "exclusiveMaximum": -7}, ["-8", "-123456789"], ["-7", "0", "5"]),
    # integers at and beyond 2^53 that a double holds exactly, and the next one up
    ({"type": "integer", "maximum": 9007199254740992}, ["9007199254740992", "-5"], ["9007199254740993"]),
    ({"type": "integer", "minimum": -9007199254740992, "maximum": 0}, ["-9007199254740992"], ["-9007199254740993"]),
    # an integer const is written from its own digits, beyond what a double holds
    ({"const": 12345678901234567890}, ["12345678901234567890"], ["12345678901234567000", "12345678901234567891"]),
    ({"enum": [18446744073709551615, -9223372036854775808]}, ["18446744073709551615", "-9223372036854775808"],
     ["18446744073709551616", "18446744073709552000"]),
    # a number nobody reads as a bound may be anything
    ({"type": "integer", "default": 123456789012345678901234567890, "maximum": 3}, ["3"], ["4"]),
    # number bounds
    ({"type": "number", "minimum": -2.5, "maximum": 3},
     ["-2.5", "-2.50", "0", "0.0", "2.999", "3", "3.0", "1.5"], ["-2.51", "3.01", "4", "-3", "1e0"]),
    ({"type": "number", "exclusiveMinimum": 0, "exclusiveMaximum": 1}, ["0.5", "0.001", "0.999"],
     ["0", "0.0", "1", "1.0", "-0.5"]),
    ({"type": "number", "minimum": 123.4}, ["123.4", "123.40", "999.99", "1000", "123456.7"], ["123.39", "12", "-200"]),
    ({"type": "number", "maximum": 0}, ["0", "0.00", "-0.5", "-1000"], ["0.5", "1"]),
    ({"type": "number", "minimum": 0.5, "maximum": 0.75}, ["0.5", "0.6", "0.7", "0.75", "0.750"], ["0.49", "0.751", "0.8"]),
    ({"type": "number", "maximum": 0.05}, ["0", "0.0", "0.00", "0.049", "0.05", "-7.5"], ["0.051", "0.1", "1"]),
    ({"type": "number", "minimum": 2.5, "maximum": 2.5}, ["2.5", "2.500"], ["2.4", "2.51", "2"]),
    # multiples of numbers admit negatives; the range still bounds them
    ({"type": "number", "multipleOf": 1}, ["-3", "0", "12"], ["1.5", "-0.5"]),
    ({"type": "number", "multipleOf": 0.25}, ["1.25", "-0.75", "2.5", "2.50", "3", "-3.00"], ["1.3", "0.500", "0.2"]),
    ({"type": "number", "multipleOf": 0.1, "minimum": -1, "maximum": 1}, ["-1", "-0.3", "0.7", "1"], ["-1.1", "1.1", "0.25"]),
    ({"type": "number", "multipleOf": 10, "minimum": -100, "maximum": 100}, ["-100", "-20", "0", "90"], ["-110", "15", "110"]),
    # integer multiples: spelled out, enumerated by multiples, as a regex, or dropped
    ({"type": "integer", "multipleOf": 3, "minimum": -9, "maximum": 30}, ["-9", "0", "3", "30"], ["4", "33", "-12"]),
    ({"type": "integer", "multipleOf": 1000, "minimum": -5000, "maximum": 5000}, ["-5000", "0", "4000"], ["500", "6000"]),
    ({"type": "integer", "multipleOf": 100}, ["-300", "0", "1200"], ["150", "1200.0"]),
    ({"type": "integer", "multipleOf": 100, "exclusiveMinimum": 0}, ["100", "500"], ["0", "-100", "50"]),
    ({"type": "integer", "multipleOf": 7, "minimum": 0, "maximum": 100000}, ["7", "8", "100000"], ["-7", "100001"]),
    ({"type": "integer", "multipleOf": 0.5, "minimum": 1, "maximum": 3}, ["1", "2", "3"], ["1.5", "4"]),
]


@pytest.mark.parametrize("schema,good,bad", CASES, ids=[json.dumps(s) for s, _, _ in CASES])
def test_byte_vocabulary_accept_reject(schema, good, bad):
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    verdicts = {text: accepts(constraint, text) for text in good + bad}
    assert verdicts == {**{text: True for text in good}, **{text: False for text in bad}}


REFUSALS = [
    ({"type": "integer", "multipleOf": 0.5}, "integer multipleOf=0.5 is unsupported"),
    ({"type": "number", "multipleOf": 3}, "multipleOf=3 for non-integer numbers is unsupported in the simple importer"),
    ({"type": "number", "multipleOf": 0.0004},
     "multipleOf=0.0004 for non-integer numbers is unsupported in the simple importer"),
    ({"type": "number", "minimum": 3, "exclusiveMaximum": 3}, "Empty range when left equals right and not both inclusive"),
    ({"type": "number", "minimum": 5.5, "maximum": 1}, "Invalid range: left (5.5) > right (1)"),
    ({"type": "number", "minimum": 1e20}, "Invalid range: left (100000000000000000000) > right (10000000000000000000)"),
    ({"type": "number", "maximum": 1e20, "minimum": 0},
     "Failed to parse right integer part: number too large to fit in target type"),
    # numbers that a double does not hold exactly, refused by keyword and value
    ({"type": "integer", "multipleOf": 9007199254740993},
     "#: multipleOf 9007199254740993 is not exactly representable as a 64-bit float"),
    ({"type": "number", "maximum": 9223372036854775807},
     "#: maximum 9223372036854775807 is not exactly representable as a 64-bit float"),
    ('{"type": "number", "exclusiveMinimum": 0.10000000000000000001}',
     "#: exclusiveMinimum 0.10000000000000000001 is not exactly representable as a 64-bit float"),
    ({"const": 123456789012345678901234567890},
     "#: const 123456789012345678901234567890 is not exactly representable as a 64-bit float"),
    ({"properties": {"a": {"enum": [1, {"b": [1e400000000000000000000, 2]}]}}},
     None),
    ({"properties": {"a": {"enum": [1, {"b": [100000000000000000000000000001]}]}}},
     "#/properties/a: enum 100000000000000000000000000001 is not exactly representable as a 64-bit float"),
    ({"minLength": 100000000000000000000000000001}, "#: minLength must be a non-negative integer"),
    ({"type": "integer", "maximum": -1e300}, "integer maximum=-1e+300 has more than 100 digits"),
    ({"type": "integer", "exclusiveMinimum": 10**100 + 1},
     "integer exclusiveMinimum=1" + "0" * 99 + "1 has more than 100 digits"),
]


# Integer bounds are exact on the text written, at and beyond 64 bits: the
# integers on either side of each bound, on both roads. (A double holds none
# of these bounds exactly but 2^63, 1e18, 1e19 and 1e300.)
INT64_MAX, INT64_MIN, TWO_63 = 2**63 - 1, -2**63, 2**63
BIG = 1234567890123456789012345  # 25 digits
BIG_BOUNDS = [
    ({"maximum": INT64_MAX}, [INT64_MAX, INT64_MIN, 0], [TWO_63]),
    ({"minimum": INT64_MIN}, [INT64_MIN, INT64_MAX], [INT64_MIN - 1, -10**30]),
    ({"minimum": INT64_MIN, "maximum": INT64_MAX}, [INT64_MIN, -1, INT64_MAX], [INT64_MIN - 1, TWO_63]),
    ({"exclusiveMinimum": INT64_MIN, "exclusiveMaximum": INT64_MAX}, [INT64_MIN + 1, INT64_MAX - 1],
     [INT64_MIN, INT64_MAX]),
    ({"maximum": TWO_63}, [TWO_63, INT64_MAX], [TWO_63 + 1]),
    ({"exclusiveMaximum": TWO_63}, [INT64_MAX], [TWO_63]),
    ({"minimum": TWO_63}, [TWO_63, 10**30], [INT64_MAX, 0]),
    ({"minimum": BIG, "maximum": BIG + 5}, [BIG, BIG + 5], [BIG - 1, BIG + 6]),
    ({"exclusiveMinimum": -BIG}, [-BIG + 1, 0, 10**40], [-BIG, -BIG - 1]),
    ({"maximum": -BIG}, [-BIG, -10**30], [-BIG + 1, 0]),
    # the integer maximum of a public schema (the double next to it is 2^63)
    ({"maximum": 9223372036854776000}, [9223372036854776000, TWO_63], [9223372036854776001]),
    # bounds a double holds, beyond 64 bits, and one whose double is not its digits
    ({"minimum": 1e18}, [10**18, 10**20], [10**18 - 1]),
    ({"exclusiveMinimum": 1e19}, [10**19 + 1], [10**19]),
    ({"minimum": 100000000000000000000}, [10**20, 10**21], [10**20 - 1, INT64_MAX]),
    ({"maximum": -1e99}, [-10**99, -10**101], [-10**99 + 1]),
    # 100 digits on both sides of zero: the most that the range text nests
    ({"minimum": -(10**100 - 1) // 7, "maximum": (10**100 - 1) // 3}, [-(10**100 - 1) // 7, (10**100 - 1) // 3],
     [-(10**100 - 1) // 7 - 1, (10**100 - 1) // 3 + 1]),
    ({"maximum": 1152921504606847000}, [1152921504606847000], [1152921504606847001, 2**60 + 1000]),
    # a draft-4 exclusive flag and the tighter of two bounds, compared exactly
    ({"maximum": TWO_63, "exclusiveMaximum": True}, [INT64_MAX], [TWO_63]),
    ({"minimum": TWO_63 + 1, "exclusiveMinimum": TWO_63}, [TWO_63 + 1], [TWO_63]),
    ({"minimum": TWO_63, "exclusiveMinimum": TWO_63 + 1}, [TWO_63 + 2], [TWO_63 + 1]),
]


@pytest.mark.parametrize("road", [D, _quarvel.Constraint], ids=["dynamic", "static"])
@pytest.mark.parametrize("bounds,good,bad", BIG_BOUNDS, ids=[json.dumps(b) for b, _, _ in BIG_BOUNDS])
def test_integer_bounds_are_exact_at_any_size(road, bounds, good, bad):
    constraint = road.from_json_schema(json.dumps({"type": "integer", **bounds}), BYTE_VOCAB, [END])
    verdicts = {str(v): accepts(constraint, str(v)) for v in good + bad}
    assert verdicts == {**{str(v): True for v in good}, **{str(v): False for v in bad}}


# A listed value is checked against the bounds on the same exact texts.
@pytest.mark.parametrize("schema,admitted", [
    ({"enum": [INT64_MAX, INT64_MAX - 1, TWO_63], "maximum": INT64_MAX - 1}, [INT64_MAX - 1]),
    ({"enum": [TWO_63 + 1, TWO_63 + 2], "exclusiveMinimum": TWO_63 + 1}, [TWO_63 + 2]),
    ({"const": INT64_MIN, "minimum": INT64_MIN}, [INT64_MIN]),
])
def test_listed_values_meet_exact_bounds(schema, admitted):
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    listed = schema.get("enum", [schema.get("const")])
    assert [v for v in listed if accepts(constraint, str(v))] == admitted


def test_a_listed_value_beyond_an_exact_bound_admits_nothing():
    assert_admits_nothing({"const": INT64_MAX, "maximum": INT64_MAX - 1})


@pytest.mark.parametrize("schema,message", REFUSALS, ids=[m or str(s) for s, m in REFUSALS])
@pytest.mark.parametrize("road", [D, _quarvel.Constraint], ids=["dynamic", "static"])
def test_refusals(road, schema, message):
    with pytest.raises(ValueError) as info:
        road.from_json_schema(schema if isinstance(schema, str) else json.dumps(schema), BYTE_VOCAB, [END])
    assert str(info.value) == ("Grammar parse error: " + message if message else str(info.value))


def test_cl100k_mask_bits_are_the_tokens_that_commit():
    token_bytes, end, vocab, encode = cl100k()
    schema = {"type": "array", "items": {"type": "number", "minimum": -2.5, "maximum": 1000, "multipleOf": 0.25}}
    constraint = D.from_json_schema(json.dumps(schema), vocab, [end])
    sample = np.random.default_rng(11).choice(sorted(token_bytes), 150, replace=False).tolist()
    # Number pieces are where the range and the multiple decide.
    pieces = [i for t, i in encode.items() if t.lstrip(b"-.").isdigit() and len(t) <= 3][:200]
    probes = sample + pieces + [encode[bytes([b])] for b in b'[], -.']
    assert_mask_oracle(constraint, encode, end, [b'[12.75, -2.5, 1000]', b'[0.50, -0.25, 3]'], probes)
