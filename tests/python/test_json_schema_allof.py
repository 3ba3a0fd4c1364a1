"""JSON Schema import, allOf: merged members of one kind, references and
their siblings, required-choice groups, allOf beside and over anyOf and oneOf,
contradictions. Accepted texts are checked against the small validator of the
anyOf tests over generated instances (one token per byte); masks against
commits on cl100k_base. Members declare their properties in `KEYS` order, and
the branches of one choice the same names, so the merged objects keep the
order the instances use."""
import json
import pathlib

import pytest

import _quarvel
from support.child_case import run_case
from test_json_schema import BYTE_VOCAB, END, accepts, assert_admits_nothing, assert_mask_oracle, cl100k
from test_json_schema_anyof import INSTANCES, s, text_of, valid

D = _quarvel.DynamicConstraint

DEFS = {"$defs": {
    "base": {"type": "object", "properties": s(kind="string", id="integer"), "required": ["kind"]},
    "node": {"type": "object", "properties": {"a": {"$ref": "#/$defs/node"}, "b": {"type": "integer"}}},
    "ab": {"anyOf": [{"properties": {"a": {"type": "integer"}, "b": {}}, "required": ["a"]},
                     {"properties": {"a": {}, "b": {"type": "string"}}, "required": ["b"]}]},
}}


def with_defs(schema):
    return {**DEFS, **schema}


def declared(schema, root, depth=0):
    """The property names the members, branches and targets of a schema
    declare, in first-seen order: the merged object admits them first."""
    if not isinstance(schema, dict) or depth > 4:
        return []
    if "$ref" in schema:
        target = root
        for token in schema["$ref"].lstrip("#").split("/")[1:]:
            target = target[token]
        return declared(target, root, depth + 1)
    names = list(schema.get("properties", {}))
    for key in ("allOf", "anyOf", "oneOf"):
        for member in schema.get(key, []):
            names += [n for n in declared(member, root, depth + 1) if n not in names]
    return names


def valid_merged(schema, value):
    """The validator's verdict with the order rule over the merged object:
    every declared member before the first other one."""
    if not valid(schema, value, None, False):
        return False
    if not isinstance(value, dict):
        return True
    names = declared(schema, schema)
    flags = [key in names for key in value]
    return flags == sorted(flags, reverse=True) and [k for k in value if k in names] == [n for n in names if n in value]


def assert_matches_validator(schema):
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    wrong = [text_of(v) for v in INSTANCES if accepts(constraint, text_of(v)) != valid_merged(schema, v)]
    assert not wrong, wrong[:8]


ORACLE_TABLE = [
    # One kind: strings, objects, arrays.
    {"allOf": [{"type": "string", "maxLength": 3}, {"minLength": 1}]},
    {"allOf": [{"type": ["string", "null"]}, {"maxLength": 1}]},
    {"allOf": [{"type": "object", "properties": s(a="integer")}, {"required": ["a"]}, {"properties": s(b="string")}]},
    {"allOf": [{"properties": s(a="integer")}, {"properties": {"a": {"minimum": 0}}}]},
    {"allOf": [{"type": "object"}, {"properties": s(a="string"), "required": ["a"]}]},
    {"allOf": [{"type": "array", "items": {"type": "integer"}}, {"maxItems": 1}]},
    # A reference and an object; a reference with siblings; recursion kept.
    with_defs({"allOf": [{"$ref": "#/$defs/base"}, {"properties": s(a="integer"), "required": ["a"]}]}),
    with_defs({"allOf": [{"$ref": "#/$defs/base"}], "required": ["id"]}),
    with_defs({"allOf": [{"$ref": "#/$defs/node"}, {"required": ["b"]}]}),
    # A required-choice group beside object members.
    {"allOf": [{"properties": {"a": {}, "b": {"type": "string"}}}, {"anyOf": [{"required": ["a"]}, {"required": ["b"]}]}]},
    # Over and beside a choice.
    with_defs({"allOf": [{"properties": s(kind="string")}, {"$ref": "#/$defs/ab"}]}),
    {"allOf": [{"type": "object", "properties": s(kind="string"), "required": ["kind"]}],
     "oneOf": [{"properties": {"a": {"const": 0}}, "required": ["a"]}, {"properties": {"a": {"const": "q"}}, "required": ["a"]}]},
    {"allOf": [{"properties": s(kind="string")}],
     "anyOf": [{"properties": {"a": {"type": "integer"}, "b": {}}, "required": ["a"]},
               {"properties": {"a": {}, "b": {"type": "string"}}, "required": ["b"]}]},
    {"allOf": [{"properties": s(id="integer")},
               {"properties": s(kind="string"), "anyOf": [{"required": ["id"]}, {"required": ["kind"]}]}]},
    # Several required-choice groups: every one holds.
    {"type": "object", "properties": s(id="integer", a="string", b="string", x="string"), "additionalProperties": False,
     "allOf": [{"anyOf": [{"required": ["id"]}, {"required": ["a"]}]}, {"anyOf": [{"required": ["b"]}, {"required": ["x"]}]}]},
    {"properties": s(id="integer", a="string", b="string"),
     "allOf": [{"anyOf": [{"required": ["id"]}, {"required": ["a"]}]}, {"anyOf": [{"required": ["a"]}, {"required": ["b"]}]}]},
    # An empty schema adds nothing.
    {"allOf": [{}, {"type": "integer"}]},
]


@pytest.mark.parametrize("schema", ORACLE_TABLE, ids=[json.dumps(t)[:90] for t in ORACLE_TABLE])
def test_accepts_what_the_validator_accepts(schema):
    assert_matches_validator(schema)


# Members that meet nowhere admit nothing, and such a schema is refused. The
# last four: a bare object type beside a member of another type (the last two
# reach the allOf through a one-branch anyOf).
CONTRADICTIONS = [
    {"allOf": [{"type": "string"}, {"type": "integer"}]},
    {"allOf": [{"type": "string", "maxLength": 1}, {"minLength": 2}]},
    {"allOf": [{"type": "object", "properties": {"a": {}}, "required": ["a"], "additionalProperties": False},
               {"properties": {"b": {}}, "additionalProperties": False}]},
    {"allOf": [{"type": "object"}, {"type": "string"}]},
    {"allOf": [{"type": "string"}, {"type": "object"}]},
    {"type": "object", "anyOf": [{"type": "string"}]},
    {"type": "object", "oneOf": [{"type": "integer"}]},
]


@pytest.mark.parametrize("schema", CONTRADICTIONS, ids=[json.dumps(t)[:90] for t in CONTRADICTIONS])
def test_contradictions_admit_nothing(schema):
    assert not any(valid_merged(schema, v) for v in INSTANCES)
    assert_admits_nothing(schema)


# A value list on the node or a member: the listed values the whole node
# admits, each decided by the import's validator (`not` included), in the
# writer's form.
LISTED_VALUES = [
    ({"allOf": [{"enum": [{"bar": 2, "foo": 1, "quux": True}]}, {"not": {"not": {"properties": {"foo": {}}}}}]},
     ['{"bar": 2, "foo": 1, "quux": true}'], ['{"foo": 1, "bar": 2, "quux": true}', '{}']),
    ({"allOf": [{"enum": [1, 2, 3, "a"]}, {"not": {"const": 2}}, {"type": "integer"}]}, ["1", "3"], ["2", '"a"', "4"]),
    ({"allOf": [{"const": "x"}, {"not": {"not": {"minLength": 2}}}]}, [], ['"x"']),
    ({"enum": [1, 2], "allOf": [{"type": "integer"}], "not": {"const": 1}}, ["2"], ["1"]),
    (with_defs({"allOf": [{"$ref": "#/$defs/base"}, {"enum": [{"kind": "k"}, {"id": 1}, 3]}]}),
     ['{"kind": "k"}'], ['{"id": 1}', "3"]),
    ({"allOf": [{"maximum": 5}, {"enum": [1, 5.0, 10, None]}]}, ["1", "5.0", "null"], ["10", "5"]),
    # lists on the node and on members: every one of them holds
    ({"enum": [1, 2, 3], "allOf": [{"enum": [2, 3, 4]}, {"const": 3}]}, ["3"], ["1", "2", "4"]),
    ({"allOf": [{"enum": ["a", "b"]}, {"enum": ["b", "c"]}]}, ['"b"'], ['"a"', '"c"']),
]


@pytest.mark.parametrize("schema,good,bad", LISTED_VALUES, ids=[json.dumps(t[0])[:90] for t in LISTED_VALUES])
def test_a_value_list_admits_the_listed_values_the_node_admits(schema, good, bad):
    if not good:  # no listed value is admitted: the schema admits nothing
        return assert_admits_nothing(schema)
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    verdicts = {text: accepts(constraint, text) for text in good + bad}
    assert verdicts == {**{t: True for t in good}, **{t: False for t in bad}}


def test_a_single_reference_is_the_reference_rule():
    dump = _quarvel._internal.dump_json_schema_grammar_qvel(json.dumps(with_defs({
        "type": "object", "properties": {"p": {"allOf": [{"$ref": "#/$defs/base"}]}, "q": {"$ref": "#/$defs/base"}}})))
    assert dump.count("schema_ref_") >= 2 and len({w for w in dump.split() if w.startswith("schema_ref_")}) == 1


def test_cl100k_masks_allow_the_tokens_that_commit():
    _, end, vocab, encode = cl100k()
    schema = with_defs({"allOf": [{"$ref": "#/$defs/base"}, {"properties": s(a="integer"), "required": ["a"]}]})
    constraint = D.from_json_schema(json.dumps(schema), vocab, [end])
    texts = [text_of(v).encode() for v in INSTANCES if isinstance(v, dict) and valid_merged(schema, v)][:6]
    assert texts
    probes = [encode[piece] for piece in [b'{"', b'kind', b'"a', b'}', b'1', b'"q', b'id'] if piece in encode]
    assert_mask_oracle(constraint, encode, end, texts, probes)


def test_hostile_all_of_documents_on_a_small_stack():
    code = """
import json, _quarvel
V = _quarvel.Vocab.from_id_to_bytes({b: bytes([b]) for b in range(256)})
def run(schema):
    try:
        _quarvel.DynamicConstraint.from_json_schema(json.dumps(schema), V, [256])
        return "ok"
    except ValueError as error:
        return str(error)
def chain(n):
    defs = {f"d{i}": {"allOf": [{"$ref": f"#/$defs/d{i + 1}"}], "properties": {"a": {"$ref": f"#/$defs/d{i + 1}"}}}
            for i in range(n)}
    defs[f"d{n}"] = {"type": "object"}
    return {"$defs": defs, "$ref": "#/$defs/d0"}
nested = {"type": "string"}
for _ in range(60):
    nested = {"allOf": [nested, {"minLength": 1}]}
wide = {"allOf": [{"properties": {"a": {"minimum": i}}} for i in range(2000)]}
itself = {"$defs": {"t": {"allOf": [{"$ref": "#/$defs/t"},
                                    {"anyOf": [{"required": ["a"]}, {"properties": {"b": {"$ref": "#/$defs/t"}}}]}]}},
          "$ref": "#/$defs/t"}
result = [run(chain(100)), run(nested), run(wide), run(itself)]
"""
    outcome = run_case(code, timeout=60, stack_kb=256)
    assert outcome.kind == "ok", outcome
    assert outcome.value == ["ok"] * 4


# The "throttle" member of a public schema: a closed object of nine
# properties whose allOf holds three anyOfs of one-name required lists. An
# object must meet all three; the alternation of the members admitted `{}`.
THROTTLE = json.loads((pathlib.Path(__file__).parent / "fixtures" / "throttle_required_choices.json").read_text())
THROTTLE_VALUES = {"analogThreshold": "0.5"}
THROTTLE_GROUPS = [{"axis", "button", "forwardButton", "reverseButton"}, {"forwardDigital", "forwardAnalog"},
                   {"reverseDigital", "reverseAnalog"}]


def throttle_text(names):
    return "{" + ", ".join(f'"{n}": {THROTTLE_VALUES.get(n, chr(34) + "A" + chr(34))}' for n in names) + "}"


def test_several_required_choices_hold_together():
    declared_names = list(THROTTLE["properties"])
    constraint = D.from_json_schema(json.dumps(THROTTLE), BYTE_VOCAB, [END])
    wrong = []
    for mask in range(1 << len(declared_names)):
        names = [n for i, n in enumerate(declared_names) if mask >> i & 1]
        if accepts(constraint, throttle_text(names)) != all(group & set(names) for group in THROTTLE_GROUPS):
            wrong.append(throttle_text(names))
    assert not wrong, wrong[:8]
    # The document the sampler produced, with the member in its place.
    outer = {"type": "object", "properties": {"button": {"type": "object"}, "throttle": THROTTLE},
             "additionalProperties": False}
    whole = D.from_json_schema(json.dumps(outer), BYTE_VOCAB, [END])
    assert not accepts(whole, '{"button": {}, "throttle": {}}')
    assert accepts(whole, '{"button": {}, "throttle": ' + throttle_text(["axis", "forwardDigital", "reverseAnalog"]) + "}")


def test_several_required_choices_masks_allow_the_tokens_that_commit():
    _, end, vocab, encode = cl100k()
    constraint = D.from_json_schema(json.dumps(THROTTLE), vocab, [end])
    texts = [throttle_text(names).encode() for names in (["button", "forwardAnalog", "reverseDigital"],
                                                           ["axis", "forwardButton", "forwardDigital", "reverseAnalog"])]
    probes = [encode[piece] for piece in [b"}", b'"}', b'",', b", ", b'"reverse', b'"axis'] if piece in encode]
    assert_mask_oracle(constraint, encode, end, texts, probes)
