"""JSON Schema import, object variants: pattern maps with their property
counts, and the anyOf object bodies they lower their values with. Accepted
texts are checked against a small oracle of the keywords the tables use;
every text is written in the one layout with members in schema order."""
import json
import os
import re

import pytest

from support.child_case import run_case

import _quarvel
from test_json_schema import BYTE_VOCAB, END, accepts, assert_admits_nothing, assert_mask_oracle, child_accepts, cl100k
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
    if "const" in schema and value != schema["const"]:
        return False
    if isinstance(value, str) and "pattern" in schema and not re.search(schema["pattern"], value):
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
    if schema.get("maxProperties", 1 << 32) < schema.get("minProperties", 0):  # no count fits: refused
        return assert_admits_nothing(schema)
    assert "json_pattern_map_body" in I.dump_json_schema_grammar_qvel(json.dumps(schema))
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    for text in texts:
        assert accepts(constraint, text) == valid(json.loads(text), schema), text


def test_pattern_map_of_plain_branches_reads_any_object():
    dump = I.dump_json_schema_grammar_qvel(json.dumps(pattern_map(DISJOINT)))
    assert re.search(r"^nt json_pattern_map_pair_\d+ ::= \S+ json_object;$", dump, re.M), dump


@pytest.mark.parametrize("schema", [
    pattern_map({"anyOf": [{"type": "null"}, {"type": "integer"}], "type": ["null", "integer"]}),
    pattern_map({"anyOf": [{"type": "null"}]}),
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


def kind_branch(kind, payload, discriminator=None, **changes):
    branch = {"type": "object", "additionalProperties": False, "required": ["kind", "p"],
              "properties": {"kind": discriminator or {"type": "string", "enum": [kind]}, "p": payload}}
    branch.update(changes)
    return branch


INT, STR = {"type": "integer"}, {"type": "string"}
DISCRIMINATED = [
    {"anyOf": [kind_branch("a", INT), kind_branch("b", STR)]},
    # Shapes the ordered discriminator declines, lowered the general way.
    {"anyOf": [kind_branch("a", INT)]},
    {"anyOf": [kind_branch("a", INT), kind_branch("b", STR, {"type": "string", "const": "b"})]},
    {"anyOf": [kind_branch("a", INT), kind_branch("b", STR, {"enum": ["b"]})]},
    {"anyOf": [kind_branch("a", INT), {k: v for k, v in kind_branch("b", STR).items() if k != "type"}]},
    {"anyOf": [kind_branch("a", INT), kind_branch("b", STR, required=["kind"])]},
    {"anyOf": [kind_branch("a", INT), {"type": "object", "additionalProperties": False, "required": ["type", "p"],
                                       "properties": {"type": {"type": "string", "enum": ["b"]}, "p": STR}}]},
    {"anyOf": [kind_branch("a", INT), {"type": "object", "additionalProperties": False, "required": ["kind", "q"],
                                       "properties": {"kind": {"type": "string", "enum": ["b"]}, "q": STR}}]},
]
DISCRIMINATED_TEXTS = ['{"kind": "a", "p": 1}', '{"kind": "a", "p": "x"}', '{"kind": "b", "p": "x"}', '{"kind": "b", "p": 1}',
                       '{"kind": "c", "p": 1}', '{"kind": "a"}', '{"kind": "b"}', '{}', '{"kind": "a", "p": 1, "z": 2}',
                       '{"type": "b", "p": "x"}', '{"kind": "b", "q": "x"}', '{"kind": 1, "p": 1}', '1', '[]', '"b"']


@pytest.mark.parametrize("schema", DISCRIMINATED, ids=["ordered", "one-branch", "const", "untyped-discriminator",
                                                       "untyped-object", "optional-payload", "other-key",
                                                       "other-payload-key"])
def test_discriminated_unions_accept_what_the_schema_accepts(schema):
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    for text in DISCRIMINATED_TEXTS:
        assert accepts(constraint, text) == valid(json.loads(text), schema), text


def test_discriminated_union_masks_on_cl100k():
    token_bytes, end, vocab, encode = cl100k()
    constraint = D.from_json_schema(json.dumps(DISCRIMINATED[0]), vocab, [end])
    probes = [encode[t] for t in [b"{", b"}", b'"', b"a", b"b", b'"a', b'"b', b", ", b"1", b"kind"] if t in encode]
    assert_mask_oracle(constraint, encode, end, [b'{"kind": "a", "p": 12}', b'{"kind": "b", "p": "xy"}'], probes)


WIDE = {"anyOf": [kind_branch(f"k{i}", {"type": "string", "pattern": f"^v{i}$"}) for i in range(64)]}
WIDE_TEXTS = ['{"kind": "k0", "p": "v0"}', '{"kind": "k63", "p": "v63"}', '{"kind": "k17", "p": "v16"}',
              '{"kind": "k40", "p": "v40x"}', '{"kind": "k64", "p": "v64"}', '{"kind": "k33", "p": "v33"}']


def test_wide_union_accepts_the_same_on_one_and_four_threads():
    # The import runs on the default pool, whose size follows the CPUs the
    # process may use.
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        pytest.skip("fewer than four CPUs")
    verdicts = [child_accepts(WIDE, WIDE_TEXTS, {}, f"import os\nos.sched_setaffinity(0, {set(cpus[:n])!r})")
                for n in (1, 4)]
    assert verdicts[0] == verdicts[1] == [valid(json.loads(t), WIDE) for t in WIDE_TEXTS]


def closed(required=(), **props):
    return {"type": "object", "properties": props, "required": list(required), "additionalProperties": False}


OBJECT_UNIONS = [
    # Closed variants, one shared member read once.
    {"anyOf": [closed(["a", "b"], a=STR, b={"type": "number"}), closed(["a", "c"], a=STR, c={"type": "boolean"})]},
    # Closed variants without a shared member, optional members, untyped branches.
    {"anyOf": [{k: v for k, v in closed(["r"], o={"type": "null"}, r=INT).items() if k != "type"},
               {k: v for k, v in closed([], p=STR).items() if k != "type"}]},
    # Open variants: pattern members and additional members after the declared ones.
    {"anyOf": [{"type": "object", "properties": {"d": {"type": "null"}}, "patternProperties": {"^x": INT},
                "additionalProperties": {"type": "boolean"}}, closed(["e"], e={"type": "null"})]},
    # A catch-all beside a variant with a required string member.
    {"anyOf": [{"type": "object", "properties": {"u": INT}}, {"type": "object", "properties": {"t": STR}, "required": ["t"]}]},
]
OBJECT_TEXTS = ['{"a": "x", "b": 1.5}', '{"a": "x", "c": true}', '{"a": "x"}', '{"a": "x", "b": 1, "c": true}',
                '{"r": 1}', '{"o": null, "r": 1}', '{"o": null}', '{"p": "s"}', '{}', '1', '"s"', '[]', 'null',
                '{"d": null, "x1": 1, "y": true}', '{"x1": 1, "x2": 2}', '{"x1": true}', '{"y": 1}', '{"e": null}',
                '{"e": null, "y": true}', '{"t": "s"}', '{"t": 1}', '{"t": "s", "u": [2]}', '{"u": 2}', '{"u": "x"}',
                '{"u": 2, "t": 1}', '{"t": "s", "u": "x"}']


@pytest.mark.parametrize("schema", OBJECT_UNIONS, ids=["shared-member", "untyped", "open-phases", "catch-all"])
def test_object_unions_accept_what_the_schema_accepts(schema):
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert "json_anyof_object_body" in I.dump_json_schema_grammar_qvel(json.dumps(schema))
    for text in OBJECT_TEXTS:
        assert accepts(constraint, text) == valid(json.loads(text), schema), text


def nested_unions(depth):
    """Object unions nested through a shared member, each level a pattern map
    whose value is the next union (seven JSON levels per step, 18 steps near
    the reader's nesting limit)."""
    schema = {"type": "null"}
    for _ in range(depth):
        union = {"anyOf": [closed(["k", "v"], k=STR, v=schema), closed(["k"], k=STR, w=INT)]}
        schema = pattern_map(union)
    return schema


def test_nested_object_unions_on_a_small_stack():
    schema = nested_unions(18)
    text = '{"x": {"k": "a", "v": ' * 18 + "null" + "}}" * 18
    code = f"""
import _quarvel
V = _quarvel.Vocab.from_id_to_bytes({{b: bytes([b]) for b in range(256)}})
c = _quarvel.DynamicConstraint.from_json_schema({json.dumps(schema)!r}, V, [256])
s = c.start()
for b in {text!r}.encode():
    s.commit_token(b)
s.commit_token(256)
result = s.is_complete()
"""
    outcome = run_case(code, timeout=120, stack_kb=256)
    assert outcome.kind == "ok" and outcome.value is True, outcome
