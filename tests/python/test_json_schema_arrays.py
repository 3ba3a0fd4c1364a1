"""JSON Schema import, arrays: tuples, item counts and item lists, checked by
the texts the compiled constraint accepts (one token per byte) and by a mask
oracle on cl100k_base."""
import json

import numpy as np
import pytest

import _quarvel
from conftest import raises_internal
from test_json_schema import BYTE_VOCAB, END, accepts, added_terminals, assert_admits_nothing, assert_mask_oracle, cl100k

D = _quarvel.DynamicConstraint


def items(n, text="1"):
    return "[" + ", ".join([text] * n) + "]"


N = {"type": "integer"}
DATE = {"type": "string", "format": "date"}
S = {"type": "string"}
CASES = [
    # counts around the bounds: 0, 1, min-1, min, max, max+1
    ({"type": "array", "items": N, "minItems": 2, "maxItems": 4},
     [items(2), items(3), items(4)], [items(0), items(1), items(5), "[1, 2.5]", "[1,2]"]),
    ({"type": "array", "items": N, "minItems": 3},
     [items(3), items(20)], [items(0), items(1), items(2)]),
    ({"type": "array", "minItems": 1}, ['[{}]', '[1, "a", [null]]'], ["[]"]),
    ({"type": "array", "items": N, "maxItems": 0}, ["[]"], [items(1)]),
    ({"type": "array", "items": N, "maxItems": 1}, ["[]", items(1)], [items(2)]),
    ({"type": "array", "items": N, "minItems": 0, "maxItems": 60}, ["[]", items(60)], [items(61)]),
    ({"type": "array", "items": N, "minItems": 60, "maxItems": 60}, [items(60)], [items(59), items(61)]),
    ({"type": "array", "items": N, "minItems": 3, "maxItems": 2}, [], ["[]", items(2), items(3)]),
    ({"type": "array", "items": False}, ["[]"], [items(1)]),
    ({"type": "array", "items": True, "maxItems": 2}, ["[]", '[{"a": []}, "x"]'], ['[1, 2, 3]']),
    # items of unconstrained types
    ({"type": "array", "items": {"type": "object"}, "maxItems": 2}, ['[{}, {"a": 1}]'], ['[{}, 1]']),
    ({"type": "array", "items": {"type": ["null", "boolean"]}, "minItems": 1},
     ["[null, true]"], ["[]", "[0]"]),
    ({"type": "array", "items": {"type": "number"}, "maxItems": 2}, ["[1.5, -2]"], ['["1"]']),
    # nested arrays
    ({"type": "array", "items": {"type": "array", "items": N, "minItems": 1, "maxItems": 2}, "maxItems": 2},
     ["[]", "[[1], [1, 2]]"], ["[[]]", "[[1, 2, 3]]", "[[1], [1], [1]]"]),
    # tuples: prefixItems, the array form of items, additionalItems
    ({"type": "array", "prefixItems": [N, {"type": "boolean"}, {"type": "null"}], "items": False},
     ["[]", "[1]", "[1, true]", "[1, true, null]"], ["[true]", "[1, true, null, 1]", "[1, null]"]),
    ({"type": "array", "prefixItems": [N, {"type": "boolean"}, {"type": "null"}], "items": False, "minItems": 2},
     ["[1, true]", "[1, true, null]"], ["[]", "[1]"]),
    ({"type": "array", "prefixItems": [N, N, N], "maxItems": 2}, ["[]", "[1, 2]"], ["[1, 2, 3]"]),
    ({"type": "array", "prefixItems": [N, N], "items": False, "minItems": 3}, [], ["[]", "[1, 2]", "[1, 2, 3]"]),
    ({"type": "array", "prefixItems": [N, {"type": "boolean"}], "items": {"type": "null"}, "minItems": 4},
     ["[1, true, null, null]", "[1, true, null, null, null]"], ["[1, true, null]", "[1, true]"]),
    ({"type": "array", "prefixItems": [N], "items": {"type": "null"}, "maxItems": 3},
     ["[]", "[1]", "[1, null]", "[1, null, null]"], ["[1, null, null, null]", "[null]", "[1, 1]"]),
    ({"type": "array", "prefixItems": [N]}, ["[]", '[1, "x", {}]'], ['["x"]']),
    ({"type": "array", "items": [N, {"type": "boolean"}], "additionalItems": False},
     ["[1, true]", "[1]"], ["[1, true, 1]", "[true]"]),
    ({"type": "array", "items": [N], "additionalItems": {"type": "boolean"}},
     ["[1, true, false]"], ["[1, 1]"]),
    ({"type": "array", "items": [N], "additionalItems": N, "maxItems": 2},
     ["[1, 2]"], ["[1, 2, 3]"]),
    # format items: contextual pair above the repeat chunk, whole-array terminals below
    ({"type": "array", "items": DATE, "maxItems": 100},
     ["[]", items(1, '"2024-02-29"'), items(100, '"2023-01-01"')],
     [items(101, '"2023-01-01"'), '["2023-13-01"]', '["2023-02-29"]', '["x"]', '["2023-01-01","2023-01-02"]', "[1]"]),
    ({"type": "array", "items": DATE, "minItems": 3, "maxItems": 100},
     [items(3, '"2023-01-01"')], ["[]", items(2, '"2023-01-01"')]),
    ({"type": "array", "items": DATE, "maxItems": 10}, ["[]", items(10, '"2023-01-01"')], [items(11, '"2023-01-01"')]),
    ({"type": "array", "items": DATE, "minItems": 2}, [items(2, '"2023-01-01"'), items(30, '"2023-01-01"')],
     ["[]", items(1, '"2023-01-01"')]),
    ({"type": "array", "items": DATE}, ["[]", '["2023-01-01", "1999-12-31"]'], ['["2023-01-01" ]']),
    ({"type": "array", "items": {"type": "string", "format": "uuid"}, "maxItems": 0}, ["[]"],
     ['["123e4567-e89b-12d3-a456-426614174000"]']),
    # the lengths of a format item are ignored, as for a format string alone
    ({"type": "array", "items": {**DATE, "maxLength": 3}, "maxItems": 10}, ['["2023-02-28"]'],
     ['["abc"]', '["2023-02-30"]']),
    ({"type": "array", "items": {**DATE, "minimum": 1}, "maxItems": 100}, ['["2023-02-28"]'],
     ['["abc"]', '["2023-02-30"]']),
    # plain and length-bounded string items
    ({"type": "array", "items": S}, ["[]", '["a", "\\u00e9", ""]'], ["[1]", '["a",""]']),
    ({"type": "array", "items": {"type": "string", "minLength": 2, "maxLength": 3}},
     ['["ab", "abc"]'], ['["a"]', '["abcd"]']),
    ({"type": "array", "items": {"type": "string", "minLength": 100}, "maxItems": 2},
     ['["' + "a" * 100 + '"]'], ['["' + "a" * 99 + '"]']),
    ({"type": "array", "items": {"type": "string", "maxLength": 200}, "maxItems": 3},
     ['["' + "a" * 200 + '", ""]'], ['["' + "a" * 201 + '"]']),
    ({"type": "array", "items": {"type": "string", "minLength": 5, "maxLength": 3}, "maxItems": 3}, ["[]"], ['[""]']),
    ({"type": "array", "items": {"type": ["string", "null"], "format": "date"}, "maxItems": 2},
     ['[null, "2023-01-01"]'], ['["x"]']),
    # pattern items, with the length and the format intersected
    ({"type": "array", "items": {"type": "string", "pattern": "^a+$"}}, ["[]", '["a", "aa"]'], ['["b"]', '[""]']),
    ({"type": "array", "items": {"type": "string", "pattern": "^a+$"}, "maxItems": 100},
     ["[]", items(100, '"a"')], [items(101, '"a"'), '["b"]']),
    ({"type": "array", "items": {"type": "string", "pattern": "b"}, "maxItems": 3}, ['["abc", "b"]'], ['["ac"]']),
    ({"type": "array", "items": {"type": "string", "pattern": "^a+$", "maxLength": 3}, "maxItems": 2},
     ['["aaa", "a"]'], ['["aaaa"]', '["a", "a", "a"]']),
    ({"type": "array", "items": {"type": "string", "pattern": "^2023", "format": "date"}, "maxItems": 3},
     ['["2023-02-28"]'], ['["2024-01-05"]', '["2023"]', '["2023-02-30"]']),
    ({"type": "array", "items": {"type": "string", "pattern": "^[a-z]{0,200}$"}, "maxItems": 50},
     ['["' + "z" * 200 + '"]', items(50, '""')], ['["' + "z" * 201 + '"]', items(51, '""')]),
]


@pytest.mark.parametrize("schema,good,bad", CASES, ids=[json.dumps(s)[:120] for s, _, _ in CASES])
def test_byte_vocabulary_accept_reject(schema, good, bad):
    if not good:  # a schema that admits no text is refused
        return assert_admits_nothing(schema)
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    verdicts = {text: accepts(constraint, text) for text in good + bad}
    assert verdicts == {**{text: True for text in good}, **{text: False for text in bad}}


def test_huge_min_items_is_not_spelled_out():
    schema = {"type": "array", "items": N, "minItems": 2**62}
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert not accepts(constraint, items(3))


@pytest.mark.parametrize("schema,env,terminals", [
    ({"type": "array", "items": DATE, "maxItems": 100}, {},
     [("contextual_array_first_item", "pattern"), ("contextual_array_next_item", "pattern")]),
    ({"type": "array", "items": DATE, "maxItems": 10}, {}, [("bounded_scalar_array", "pattern")]),
    ({"type": "array", "items": DATE}, {}, [("unbounded_scalar_array", "pattern")]),
    ({"type": "array", "items": DATE, "maxItems": 6}, {"QUARVEL_JSON_SCHEMA_REPEAT_CHUNK": "5"},
     [("contextual_array_first_item", "pattern"), ("contextual_array_next_item", "pattern")]),
    ({"type": "array", "items": {"type": "string", "maxLength": 10}}, {},
     [("json_string_char_upto_10", "other"), ("unbounded_scalar_array", "other")]),
    # numeric keywords keep a format item out of the string-item shapes
    ({"type": "array", "items": {**DATE, "minimum": 1}, "maxItems": 100}, {}, [("json_string_constrained", "pattern")]),
    ({"type": "array", "items": {**DATE, "minimum": 1}}, {}, [("unbounded_scalar_array", "pattern")]),
    # a pattern item switches to the pair when its cost times maxItems is too high
    ({"type": "array", "items": {"type": "string", "pattern": "^[a-z]{0,200}$"}, "maxItems": 50}, {},
     [("contextual_array_first_item", "pattern"), ("contextual_array_next_item", "pattern")]),
    ({"type": "array", "items": {"type": "string", "pattern": "^[a-z]{0,10}$"}, "maxItems": 50}, {},
     [("bounded_scalar_array", "pattern")]),
    ({"type": "array", "items": {"type": "string", "pattern": "^a+$"}, "maxItems": 100}, {},
     [("contextual_array_first_item", "pattern"), ("contextual_array_next_item", "pattern")]),
    ({"type": "array", "items": {"type": "string", "pattern": "b"}}, {}, [("unbounded_scalar_array", "pattern")]),
    # a pattern the splitter cuts: no array terminal, a separated list of split strings
    ({"type": "array", "items": {"type": "string", "pattern": "^(ab|c){0,500}$"}, "maxItems": 3},
     {"QUARVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS": "1"},
     [("json_string_complex_pattern_" + piece, "pattern") for piece in ["prefix", "chunk", "full_tail", "final_tail"]]),
], ids=lambda v: json.dumps(v)[:100])
def test_string_item_shapes(monkeypatch, schema, env, terminals):
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    assert added_terminals(schema) == terminals


def test_cl100k_mask_bits_are_the_tokens_that_commit():
    token_bytes, end, vocab, encode = cl100k()
    schema = {"type": "array", "prefixItems": [N], "items": {"type": "array", "items": {"type": "boolean"}},
              "minItems": 2, "maxItems": 3}
    constraint = D.from_json_schema(json.dumps(schema), vocab, [end])
    sample = np.random.default_rng(7).choice(sorted(token_bytes), 150, replace=False).tolist()
    probes = sample + [encode[bytes([b])] for b in b'[], 1tf-']
    assert_mask_oracle(constraint, encode, end, [b'[12, [true]]', b'[-3, [], [false, true]]'], probes)


def test_cl100k_contextual_items_mask_bits_are_the_tokens_that_commit():
    token_bytes, end, vocab, encode = cl100k()
    constraint = D.from_json_schema(json.dumps({"type": "array", "items": DATE, "maxItems": 100}), vocab, [end])
    sample = np.random.default_rng(7).choice(sorted(token_bytes), 100, replace=False).tolist()
    probes = sample + [encode[bytes([b])] for b in b'[]", 0123456789-']
    assert_mask_oracle(constraint, encode, end, [b'["2024-02-29", "1999-12-31"]', b'[]'], probes)
