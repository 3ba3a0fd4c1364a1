"""JSON Schema import, anyOf and oneOf: pruning of subsumed object branches,
the object forms (required choices, exclusive property choices), objects
beside primitives, the oneOf disjointness checks, the `not` refusals and the
profile lines. Accepted texts are checked against a small validator of the
keywords used here, plus the grammar's order rule for members, over
generated instances (one token per byte), masks against commits on
cl100k_base.

The grammar admits declared members in schema order only, so instances list
their keys in the order of `KEYS`, which every table schema follows."""
import itertools
import json
import re

import pytest

import _quarvel
from support.child_case import run_case
from test_json_schema import BYTE_VOCAB, END, accepts, assert_mask_oracle, child_accepts, cl100k

D = _quarvel.DynamicConstraint
I = _quarvel._internal

KEYS = ["kind", "id", "a", "b", "x", "y", "z"]
VALUES = [None, True, 0, -3, 1.5, "", "q", "abcd", [], {}]


def json_type_of(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    return {str: "string", list: "array", dict: "object"}[type(value)]


def valid(schema, value, root=None, ordered=True):
    """The keywords of the tables, as a JSON Schema validator reads them; the
    order rule holds for the members of the schema as a whole, not for each
    `allOf` member alone (nor for the branches and targets inside one)."""
    root = schema if root is None else root
    if schema is True:
        return True
    if schema is False:
        return False
    if "$ref" in schema:
        target = root
        for token in schema["$ref"].lstrip("#").split("/")[1:]:
            target = target[token]
        return valid(target, value, root, ordered)
    kind = json_type_of(value)
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not (kind in types or (kind == "integer" and "number" in types)):
            return False
    if "const" in schema and not (value == schema["const"] and json_type_of(schema["const"]) == kind):
        return False
    if "enum" in schema and not any(value == v and json_type_of(v) == kind for v in schema["enum"]):
        return False
    if kind == "string":
        if len(value) < schema.get("minLength", 0) or len(value) > schema.get("maxLength", len(value)):
            return False
    if kind == "object":
        props = schema.get("properties", {})
        if not set(schema.get("required", [])) <= set(value):
            return False
        # The grammar's order rule: declared members first, in schema order.
        ranks = [list(props).index(k) if k in props else len(props) for k in value]
        if ordered and ranks != sorted(ranks):
            return False
        for key, item in value.items():
            sub = props[key] if key in props else schema.get("additionalProperties", True)
            if not valid(sub, item, root):
                return False
    if not all(valid(m, value, root, False) for m in schema.get("allOf", [])):
        return False
    if "anyOf" in schema and not any(valid(b, value, root, ordered) for b in schema["anyOf"]):
        return False
    if "oneOf" in schema and sum(valid(b, value, root, ordered) for b in schema["oneOf"]) != 1:
        return False
    if "not" in schema and valid(schema["not"], value, root):
        return False
    return True


def instances():
    """Objects over every subset of up to three keys (in `KEYS` order) with a
    few values each, and one value of every other kind."""
    out = list(VALUES)
    for r in range(4):
        for keys in itertools.combinations(KEYS, r):
            for combo in itertools.islice(itertools.product([0, "q", "a", {}], repeat=r), 0, 81, 5 if r == 3 else 1):
                out.append(dict(zip(keys, combo)))
    return out


INSTANCES = instances()


def text_of(value):
    return json.dumps(value, separators=(", ", ": "))


def assert_matches_validator(schema, instances=INSTANCES):
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    wrong = [text_of(v) for v in instances if accepts(constraint, text_of(v)) != valid(schema, v)]
    assert not wrong, wrong[:8]


def s(**props):
    return {name: (value if isinstance(value, dict) else {"type": value}) for name, value in props.items()}


ORACLE_TABLE = [
    # Pruning: the second branch is inside the first; equal branches; a
    # constant inside a string type; a closed branch beside its open twin.
    {"anyOf": [{"properties": s(a="string")}, {"properties": s(a="string"), "required": ["a"]}]},
    {"anyOf": [{"properties": s(a="string")}, {"properties": s(a="string")}, {"properties": s(a="string")}]},
    {"anyOf": [{"properties": s(a="string")}, {"properties": {"a": {"const": "q"}}}]},
    {"anyOf": [{"properties": {"a": {}}}, {"properties": {"a": {}}, "additionalProperties": False}]},
    {"anyOf": [{"type": "object", "properties": s(a="string"), "required": ["a"]},
               {"type": "object", "properties": {"a": {"type": "string", "maxLength": 0}}, "required": ["a"],
                "additionalProperties": False}]},
    # A branch that declares a property the other lacks is not pruned.
    {"anyOf": [{"type": "object", "properties": s(a="integer"), "required": ["a"]},
               {"type": "object", "properties": s(b="integer"), "required": ["b"]}]},
    # Discriminated unions.
    {"anyOf": [{"type": "object", "properties": {"kind": {"const": "a"}, "x": {"type": "integer"}},
                "required": ["kind", "x"], "additionalProperties": False},
               {"type": "object", "properties": {"kind": {"const": "b"}, "y": {"type": "string"}},
                "required": ["kind"], "additionalProperties": False}]},
    # Exclusive property choices.
    {"anyOf": [{"properties": s(a="integer"), "not": {"required": ["b"]}},
               {"properties": s(b="string"), "not": {"required": ["a"]}}]},
    {"type": "object", "anyOf": [{"properties": s(id="integer", x="string"), "additionalProperties": False},
                                 {"properties": s(id="integer", y="string"), "additionalProperties": False},
                                 {"properties": s(id="integer"), "additionalProperties": False}]},
    {"anyOf": [{"properties": s(id="string", a="integer"), "additionalProperties": False},
               {"properties": s(id="string", b="integer"), "additionalProperties": False}]},
    # A required choice over the node's own properties.
    {"properties": {"a": {}, "b": {"type": "string"}}, "anyOf": [{"required": ["a"]}, {"required": ["b"]}]},
    {"type": "object", "properties": {"a": {}, "b": {}}, "additionalProperties": False,
     "anyOf": [{"required": ["a"]}, {"required": ["b"]}]},
    # Objects mixed with primitives.
    {"anyOf": [{"type": "object", "properties": s(a="integer"), "required": ["a"]}, {"type": "string"},
               {"type": "object", "properties": s(b="string"), "required": ["b"]}, {"type": "integer"}]},
    {"anyOf": [{"type": "string", "maxLength": 1}, {"type": ["object", "null"]}, {"const": 0}]},
    # References take part through their targets.
    {"$defs": {"o": {"type": "object", "properties": s(a="string")}},
     "anyOf": [{"$ref": "#/$defs/o"}, {"type": "object", "properties": {"a": {"const": "q"}}, "required": ["a"]}]},
    {"type": "object", "anyOf": [{"type": "object"}, {"required": ["a"]}]},
    # A typed branch does not cover an untyped one; members keep their order.
    {"anyOf": [{"properties": {}, "additionalProperties": False}, {"type": "object", "properties": {}},
               {"properties": s(b="string")}]},
    {"anyOf": [{"type": "object", "properties": {"kind": {"type": "string"}, "a": {"const": "a"}}},
               {"type": "object", "properties": {"kind": {"type": "string"}, "id": {}, "a": {"const": "a"}},
                "required": ["a"]}]},
    # References to untyped closed objects leave the other kinds open.
    {"$defs": {"p": {"properties": s(x="integer"), "required": ["x"], "additionalProperties": False},
               "q": {"properties": s(y="integer"), "required": ["y"], "additionalProperties": False}},
     "anyOf": [{"$ref": "#/$defs/p"}, {"$ref": "#/$defs/q"}]},
]


@pytest.mark.parametrize("schema", ORACLE_TABLE, ids=[json.dumps(t)[:90] for t in ORACLE_TABLE])
def test_accepts_what_the_validator_accepts(schema):
    assert_matches_validator(schema)


def root_rule(schema):
    dump = I.dump_json_schema_grammar_qvel(json.dumps(schema))
    return re.search(r"^nt schema_root_0 ::= (.*);$", dump, re.M).group(1)


def test_pruned_branches_leave_the_alternation():
    # The closed twin and the inner branch are gone: one object form stays.
    kept = root_rule({"anyOf": [{"type": "string"}, {"properties": s(a="string")},
                                {"properties": s(a="string"), "required": ["a"]}]})
    assert kept.count('"{"') == 1, kept
    # Neither branch subsumes the other: both keep their required key.
    both = I.dump_json_schema_grammar_qvel(json.dumps(
        {"anyOf": [{"type": "object", "properties": {"a": {}}, "required": ["a"]},
                   {"type": "object", "properties": {"b": {}}, "required": ["b"]}]}))
    assert '/"a": /' in both and '/"b": /' in both, both


def test_open_objects_without_a_common_property_admit_any_object():
    schema = {"anyOf": [{"type": "object", "properties": s(a="string")},
                        {"type": "object", "properties": s(b="string")}]}
    assert root_rule(schema) == "json_object"
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert accepts(constraint, '{"a": 1, "b": 2}')
    assert not accepts(constraint, '"a"')


ERRORS = [
    ({"not": {"type": "string"}}, "#: not is only supported for mutually exclusive object-property anyOf branches"),
    ({"anyOf": [{"type": "string"}, {"not": {"required": ["a"]}}]},
     "#/anyOf/1: not is only supported for mutually exclusive object-property anyOf branches"),
    ({"anyOf": [{}, {"type": "string"}], "not": {"type": "string"}},
     "#: not is only supported for mutually exclusive object-property anyOf branches"),
    ({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["a"]}},
                {"properties": {"b": {}}, "not": {"required": ["a"]}}]},
     "#/anyOf/0: not is only supported for mutually exclusive object-property anyOf branches"),
    ({"$defs": {"node": {"type": "object", "additionalProperties": {"anyOf": [{"$ref": "#/$defs/node"}, {}]}}},
      "$ref": "#/$defs/node"},
     "#/$defs/node/additionalProperties: recursive additionalProperties anyOf schemas are unsupported"),
    ({"anyOf": [{"type": "object"}, {"$ref": "#/$defs/missing"}, {"type": "object", "properties": {"a": {}}}]},
     "unsupported or unresolved local $ref #/$defs/missing"),
]


@pytest.mark.parametrize("schema,message", ERRORS, ids=[m for _, m in ERRORS])
def test_refusals(schema, message):
    with pytest.raises(ValueError) as info:
        D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert str(info.value) == "Grammar parse error: " + message


def profile_lines(monkeypatch, capfd, schema):
    monkeypatch.setenv("QUARVEL_PROFILE_COMPILE", "1")
    I.dump_json_schema_grammar_qvel(json.dumps(schema))
    return [line for line in capfd.readouterr().err.splitlines() if "json_schema_anyof" in line]


@pytest.mark.parametrize("count", [31, 32])
def test_profile_lines_from_32_branches(monkeypatch, capfd, count):
    # Arrays of distinct constants: no branch subsumes another and no object
    # form takes them, so the alternation lowers them.
    schema = {"anyOf": [{"type": "array", "items": {"const": i}} for i in range(count)]}
    lines = profile_lines(monkeypatch, capfd, schema)
    if count == 31:
        assert lines == []
        return
    assert len(lines) == 2, lines
    assert re.fullmatch(r"\[quarvel/profile\]\[json_schema_anyof_subsumption\] branches_before=32 "
                        r"branches_after=32 elapsed_ms=\d+\.\d{3}", lines[0])
    assert re.fullmatch(r"\[quarvel/profile\]\[json_schema_anyof\] branches=32 path=fallback elapsed_ms=\d+\.\d{3}",
                        lines[1])


def test_no_profile_line_when_another_step_lowers_it(monkeypatch, capfd):
    schema = {"anyOf": [{"type": "object", "properties": {f"p{i}": {}}} for i in range(32)]}
    assert profile_lines(monkeypatch, capfd, schema) == []


def test_cl100k_masks_of_an_exclusive_choice():
    token_bytes, end, vocab, encode = cl100k()
    schema = {"anyOf": [{"properties": s(a="integer"), "not": {"required": ["b"]}},
                        {"properties": s(b="string"), "not": {"required": ["a"]}}]}
    constraint = D.from_json_schema(json.dumps(schema), vocab, [end])
    probes = [encode[t] for t in [b'{"', b'"', b'a', b'b', b'1', b'}', b', '] if t in encode]
    assert_mask_oracle(constraint, encode, end, [b'{"a": 1}', b'{"b": "q"}', b'{}'], probes)


ONE_OF_ERRORS = [
    ({"$defs": {"s": {"type": "string", "maxLength": 3}}, "oneOf": [{"type": "string"}, {"$ref": "#/$defs/s"}]},
     "#/oneOf/1: oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches"),
    ({"$defs": {"o": {"type": "object"}}, "oneOf": [{"type": "integer"}, {"const": 1.5}, {"$ref": "#/$defs/o"}]},
     "#/oneOf/1: oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint"),
    # Refused before the pairwise test: the reference check comes first.
    ({"$defs": {"n": {"anyOf": [{"type": "null"}, {}]}},
      "oneOf": [{"type": "boolean"}, {"const": True}, {"$ref": "#/$defs/n"}]},
     "#/oneOf/2: oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches"),
    ({"$defs": {"f": {"const": 2.0}}, "oneOf": [{"type": "integer"}, {"$ref": "#/$defs/f"}]},
     "#/oneOf/1: oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches"),
    ({"$defs": {"a": {"anyOf": [{"type": "string"}, {"$ref": "#/$defs/a"}]}},
      "oneOf": [{"type": "string"}, {"$ref": "#/$defs/a"}]},
     "#/oneOf/1: oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches"),
    ({"oneOf": [{"type": "string"}, {"type": "object"}], "not": {"type": "string"}},
     "#: not is only supported for mutually exclusive object-property anyOf branches"),
]


@pytest.mark.parametrize("schema,message", ONE_OF_ERRORS, ids=[m[:60] for _, m in ONE_OF_ERRORS])
def test_one_of_disjointness_refusals(monkeypatch, schema, message):
    monkeypatch.setenv("QUARVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "0")
    with pytest.raises(ValueError) as info:
        D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert str(info.value) == "Grammar parse error: " + message


ONE_OF_TABLE = [
    {"$defs": {"o": {"type": "object", "properties": s(a="integer")}},
     "oneOf": [{"type": "string"}, {"$ref": "#/$defs/o"}, {"type": "null"}]},
    {"$defs": {"t": {"type": ["null", "boolean"]}}, "oneOf": [{"type": "number"}, {"const": "q"}, {"$ref": "#/$defs/t"}]},
    {"$defs": {"u": {"anyOf": [{"type": "object"}, {"type": "array"}]}}, "oneOf": [{"type": "integer"}, {"$ref": "#/$defs/u"}]},
    # Object variants told apart by a required constant merge into one object.
    {"oneOf": [{"type": "object", "properties": {"kind": {"const": "a"}, "x": {"type": "integer"}},
                "required": ["kind"], "additionalProperties": False},
               {"type": "object", "properties": {"kind": {"const": "b"}, "x": {"type": "integer"}},
                "required": ["kind"], "additionalProperties": False}]},
    # Same shape, one differing required column.
    {"oneOf": [{"type": "object", "properties": {"a": {"type": "integer"}, "x": {"type": "string"}},
                "required": ["a", "x"], "additionalProperties": False},
               {"type": "object", "properties": {"a": {"type": "string"}, "x": {"type": "string"}},
                "required": ["a", "x"], "additionalProperties": False}]},
    {"oneOf": [{"type": "string"}, {"type": "integer"}]},
    # One untyped branch: the other kinds match it alone, so they stay open.
    {"oneOf": [{"type": "object", "properties": {"x": {"const": "a"}}, "required": ["x"]},
               {"properties": {"x": {"const": "q"}}, "required": ["x"]}]},
    # Branches that only hold an allOf are merged before they are compared.
    {"oneOf": [{"allOf": [{"properties": {"kind": {"const": "a"}}, "required": ["kind"]},
                          {"properties": {"id": {"type": "integer"}}}]},
               {"allOf": [{"properties": {"kind": {"const": "b"}}, "required": ["kind"]},
                          {"properties": {"id": {"type": "integer"}}}]}]},
]


@pytest.mark.parametrize("schema", ONE_OF_TABLE, ids=[json.dumps(t)[:90] for t in ONE_OF_TABLE])
def test_one_of_without_coercion_accepts_what_the_validator_accepts(monkeypatch, schema):
    monkeypatch.setenv("QUARVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "0")
    assert_matches_validator(schema)


def test_one_of_with_coercion_is_read_as_any_of():
    # Both branches admit "q": exclusivity is not enforced by default.
    schema = {"oneOf": [{"type": "string"}, {"type": "string", "maxLength": 1}]}
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert accepts(constraint, '"q"') and accepts(constraint, '"abcd"') and not accepts(constraint, "1")


def chain(prefix, length, step, last):
    defs = {f"{prefix}{i}": json.loads(step.replace("NEXT", f"#/$defs/{prefix}{i + 1}")) for i in range(length)}
    defs[f"{prefix}{length}"] = last
    return defs


HOSTILE = [
    # A reference chain far deeper than the exclusion walk goes: refused, not
    # a deep recursion.
    ({"$defs": chain("d", 3000, '{"$ref": "NEXT"}', {"type": "object"}),
      "oneOf": [{"type": "string"}, {"$ref": "#/$defs/d0"}]},
     {"QUARVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF": "0"}, "requires $ref targets to be disjoint"),
    # Branch lists that double at every level: reference inlining stops at
    # its copy limit.
    ({"$defs": {**chain("d", 40, '{"anyOf": [{"$ref": "NEXT"}, {"$ref": "NEXT"}]}', {"type": "string"}),
                **chain("e", 40, '{"anyOf": [{"$ref": "NEXT"}, {"$ref": "NEXT"}]}', {"type": "integer"})},
      "anyOf": [{"type": "object", "properties": {"a": {"$ref": "#/$defs/d0"}}},
                {"type": "object", "properties": {"a": {"$ref": "#/$defs/e0"}}}]}, {}, "MAX_INLINED_SCHEMA_NODES"),
    # Reference cycles among the branches.
    ({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}},
      "anyOf": [{"$ref": "#/$defs/a"}, {"type": "object", "properties": {"x": {}}}]}, {}, "ok"),
]


@pytest.mark.parametrize("schema,env,kind", HOSTILE, ids=["ref chain", "doubling lists", "ref cycle"])
def test_hostile_branch_lists_in_a_child(schema, env, kind):
    code = f"""
import _quarvel
V = _quarvel.Vocab.from_id_to_bytes({{b: bytes([b]) for b in range(256)}})
_quarvel.DynamicConstraint.from_json_schema({json.dumps(schema)!r}, V, [256])
result = True
"""
    outcome = run_case(code, timeout=60, stack_kb=256, env=env)
    assert outcome.kind == "ok" if kind == "ok" else kind in outcome.value, outcome


def test_cl100k_masks_of_objects_beside_primitives():
    token_bytes, end, vocab, encode = cl100k()
    schema = {"anyOf": [{"type": "object", "properties": {"kind": {"const": "a"}, "x": {"type": "integer"}},
                         "required": ["kind"], "additionalProperties": False},
                        {"type": "string", "maxLength": 2},
                        {"type": "object", "properties": {"kind": {"const": "b"}}, "required": ["kind"],
                         "additionalProperties": False},
                        {"type": "integer"}]}
    constraint = D.from_json_schema(json.dumps(schema), vocab, [end])
    probes = [encode[t] for t in [b'{"', b'"', b'a', b'b', b'1', b'}', b', ', b'kind', b'x', b'"a', b'12']
              if t in encode]
    texts = [b'{"kind": "a", "x": 12}', b'{"kind": "b"}', b'"ab"', b'-12']
    assert_mask_oracle(constraint, encode, end, texts, probes)
    for text in ['{"kind": "b", "x": 1}', '"abc"', '1.5', '{"kind": "c"}']:
        tokens = [encode[bytes([c])] for c in text.encode()]
        state = constraint.start()
        with pytest.raises(ValueError):
            state.commit_tokens(tokens + [end])
