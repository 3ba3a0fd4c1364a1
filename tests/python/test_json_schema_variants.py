"""JSON Schema import, object variants: pattern maps with their property
counts, and the anyOf object bodies they lower their values with. Accepted
texts are checked against a small oracle of the keywords the tables use;
every text is written in the one layout with members in schema order."""
import json
import re

import pytest

import _quarvel
from test_json_schema import BYTE_VOCAB, END, accepts, assert_mask_oracle, cl100k
from test_json_schema_objects import type_ok as kind_ok

D = _quarvel.DynamicConstraint
I = _quarvel._internal


def valid(value, schema):
    """The oracle validator, for the keywords of the tables."""
    if isinstance(schema, bool):
        return schema
    if "anyOf" in schema and not any(valid(value, branch) for branch in schema["anyOf"]):
        return False
    if "enum" in schema and value not in schema["enum"]:
        return False
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(kind_ok(t, value) for t in types):
            return False
    if isinstance(value, dict):
        if not schema.get("minProperties", 0) <= len(value) <= schema.get("maxProperties", len(value)):
            return False
        if any(name not in value for name in schema.get("required", [])):
            return False
        for name, member in value.items():
            governing = [s for p, s in schema.get("patternProperties", {}).items() if re.search(p, name)]
            if name in schema.get("properties", {}):
                governing.append(schema["properties"][name])
            if not governing:
                governing = [schema.get("additionalProperties", True)]
            if not all(valid(member, s) for s in governing):
                return False
    return True


def pattern_map(value, **counts):
    return {"type": "object", "patternProperties": {"^x": value}, "additionalProperties": False, **counts}


SHARED = {"anyOf": [
    {"type": "object", "properties": {"k": {"type": "string"}, "a": {"type": "integer"}}, "required": ["k"]},
    {"type": "object", "properties": {"k": {"type": "string"}, "b": {"type": "boolean"}}, "required": ["k", "b"]}]}
DISJOINT = {"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}},
                      {"type": "object", "properties": {"b": {"type": "string"}}}]}
ENTRY = '{"k": "v"}'


def maps(count):
    return "{" + ", ".join(f'"x{i}": {ENTRY}' for i in range(count)) + "}"


VALUE_TEXTS = ['{"x": {"k": "v"}}', '{"x": {"k": "v", "a": 1}}', '{"x": {"k": "v", "b": true}}', '{"x": {"k": "v", "a": 1, "z": []}}',
               '{"x": {"a": 1}}', '{"x": {"k": 1}}', '{"x": {"k": "v", "a": "s"}}', '{"x": {"k": "v", "b": 1}}', '{"x": 1}',
               '{"y": {"k": "v"}}', '{"x": {}, "x2": {"k": "v"}}']


@pytest.mark.parametrize("schema,texts", [
    (pattern_map(SHARED), VALUE_TEXTS),
    (pattern_map(SHARED, minProperties=1), VALUE_TEXTS + ["{}"]),
    (pattern_map(SHARED, maxProperties=2), [maps(n) for n in range(4)]),
    (pattern_map(SHARED, minProperties=2, maxProperties=2), [maps(n) for n in range(4)]),
    (pattern_map(SHARED, maxProperties=0), [maps(n) for n in range(3)]),
    (pattern_map(SHARED, minProperties=3, maxProperties=1), [maps(n) for n in range(4)]),
    (pattern_map(SHARED, minProperties=3), [maps(n) for n in range(5)]),
    (pattern_map(DISJOINT), ['{"x": {"a": "s"}}', '{"x": {"b": "s", "c": 1}}', '{"x": {}}', '{"x": []}', "{}"]),
], ids=["anyOf-value", "min1", "max2", "min2-max2", "max0", "max-below-min", "min3", "plain-branches"])
def test_pattern_maps_accept_what_the_schema_accepts(schema, texts):
    if schema.get("maxProperties", 1 << 32) >= schema.get("minProperties", 0):
        assert "json_pattern_map_body" in I.dump_json_schema_grammar_qvel(json.dumps(schema))
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    for text in texts:
        assert accepts(constraint, text) == valid(json.loads(text), schema), text


def test_pattern_map_of_plain_branches_reads_any_object():
    dump = I.dump_json_schema_grammar_qvel(json.dumps(pattern_map(DISJOINT)))
    assert re.search(r"^nt json_pattern_map_pair_\d+ ::= \S+ json_object;$", dump, re.M), dump


@pytest.mark.parametrize("schema", [
    {"type": "object", "patternProperties": {"^x": {"type": "null"}, "^y": {"type": "null"}}, "additionalProperties": False},
    {"type": "object", "patternProperties": {"^x": {"type": "null"}}, "additionalProperties": False, "maxProperties": 1},
])
def test_other_pattern_objects_take_the_entry_lowering(schema):
    dump = I.dump_json_schema_grammar_qvel(json.dumps(schema))
    assert "json_pattern_map" not in dump
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    for text in ['{}', '{"x": null}', '{"x": null, "xa": null}', '{"y": null}', '{"x": 1}']:
        assert accepts(constraint, text) == valid(json.loads(text), schema), text


def test_pattern_map_masks_on_cl100k():
    token_bytes, end, vocab, encode = cl100k()
    schema = pattern_map(SHARED, maxProperties=2)
    constraint = D.from_json_schema(json.dumps(schema), vocab, [end])
    probes = [encode[t] for t in [b"{", b"}", b'"', b"x", b", ", b"k", b'"k', b"true", b"1", b" "] if t in encode]
    assert_mask_oracle(constraint, encode, end, [b'{"x": {"k": "v", "b": true}, "xy": {"k": "a"}}', b"{}"], probes)
