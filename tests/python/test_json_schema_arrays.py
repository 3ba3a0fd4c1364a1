"""JSON Schema import, arrays: tuples, item counts and item lists, checked by
the texts the compiled constraint accepts (one token per byte) and by a mask
oracle on cl100k_base."""
import json

import pytest

import _quarvel
from conftest import raises_internal
from test_json_schema import BYTE_VOCAB, END, accepts
from test_json_schema_formats import check_mask_oracle

D = _quarvel.DynamicConstraint


def items(n, text="1"):
    return "[" + ", ".join([text] * n) + "]"


N = {"type": "integer"}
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
]


@pytest.mark.parametrize("schema,good,bad", CASES, ids=[json.dumps(s) for s, _, _ in CASES])
def test_byte_vocabulary_accept_reject(schema, good, bad):
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    verdicts = {text: accepts(constraint, text) for text in good + bad}
    assert verdicts == {**{text: True for text in good}, **{text: False for text in bad}}


def test_huge_min_items_is_not_spelled_out():
    schema = {"type": "array", "items": N, "minItems": 2**62}
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert not accepts(constraint, items(3))


@pytest.mark.parametrize("schema", [
    {"type": "array", "items": {"type": "string"}},
    {"type": "array", "items": {"type": "string", "format": "date"}, "maxItems": 100},
])
def test_string_item_shapes_are_not_built(schema):
    with raises_internal("JSON Schema lowering of arrays of string items"):
        D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])


def test_cl100k_mask_bits_are_the_tokens_that_commit():
    schema = {"type": "array", "prefixItems": [N], "items": {"type": "array", "items": {"type": "boolean"}},
              "minItems": 2, "maxItems": 3}
    check_mask_oracle(schema, [b'[12, [true]]', b'[-3, [], [false, true]]'], b'[], 1tf-', sample_size=150)
