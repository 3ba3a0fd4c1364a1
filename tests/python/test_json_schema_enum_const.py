"""JSON Schema import, `enum` and `const`: a node admits exactly the JSON texts
of the listed values that its other keywords accept, each written the one way
the writer writes it (", " and ": ", members in document order).

Every row is checked against an oracle: a small validator for the keywords of
the table decides which listed values the schema admits, and a text is
accepted exactly when it is the written form of one of them."""
import datetime
import json
import re

import numpy as np
import pytest

import _quarvel
from support.child_case import run_case
from test_json_schema import EMPTY_LANGUAGE, BYTE_VOCAB, END, accepts, assert_admits_nothing, after_base, assert_mask_oracle, child_accepts, cl100k

D = _quarvel.DynamicConstraint
I = _quarvel._internal


def same(a, b):
    """JSON equality: 1 equals 1.0, true is no number, members in any order."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def kind_of(value):
    if value is None:
        return {"null"}
    if isinstance(value, bool):
        return {"boolean"}
    if isinstance(value, (int, float)):
        return {"number", "integer"} if float(value).is_integer() else {"number"}
    return {str: {"string"}, list: {"array"}, dict: {"object"}}[type(value)]


def is_date(text):
    try:
        return re.fullmatch(r"\d{4}-\d{2}-\d{2}", text) is not None and bool(datetime.date.fromisoformat(text))
    except ValueError:
        return False


def valid(value, schema, root):
    """The oracle validator, for the keywords the table uses."""
    if schema is True or schema is False:
        return schema
    if "$ref" in schema:
        assert schema["$ref"] == "#"
        return valid(value, root, root)
    if "const" in schema and not same(value, schema["const"]):
        return False
    if "enum" in schema and not any(same(value, entry) for entry in schema["enum"]):
        return False
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not kind_of(value) & set(types):
            return False
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if "minimum" in schema and value < schema["minimum"]:
            return False
        if "maximum" in schema and value > schema["maximum"]:
            return False
        if "multipleOf" in schema and abs(value / schema["multipleOf"] - round(value / schema["multipleOf"])) > 1e-9:
            return False
    if isinstance(value, str):
        if not schema.get("minLength", 0) <= len(value) <= schema.get("maxLength", len(value)):
            return False
        if "pattern" in schema and not re.search(schema["pattern"], value):
            return False
        if schema.get("format") == "date" and not is_date(value):
            return False
    if isinstance(value, list):
        if len(value) < schema.get("minItems", 0) or len(value) > schema.get("maxItems", len(value)):
            return False
        prefix = schema.get("prefixItems", [])
        for i, item in enumerate(value):
            if not valid(item, prefix[i] if i < len(prefix) else schema.get("items", True), root):
                return False
    if isinstance(value, dict):
        if any(name not in value for name in schema.get("required", [])):
            return False
        for name, member in value.items():
            schemas = [s for p, s in schema.get("patternProperties", {}).items() if re.search(p, name)]
            if name in schema.get("properties", {}):
                schemas.append(schema["properties"][name])
            if not schemas:
                schemas = [schema.get("additionalProperties", True)]
            if not all(valid(member, s, root) for s in schemas):
                return False
    return True


def written(value):
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def admitted_texts(schema):
    listed = [schema["const"]] if "const" in schema else schema["enum"]
    return {written(value) for value in listed if valid(value, schema, schema)}


S64 = [f"s{i}" for i in range(64)]
LONG = ["x" * 100 + str(i) for i in range(10)]  # ten texts of 104 bytes: over 1024 in all
TREE = {"type": "object", "required": ["n"],
        "properties": {"c": {"type": "array", "items": {"$ref": "#"}}},
        "enum": [{"n": 2}, {"n": 1, "c": [{"n": 2}]}, {"n": 1, "c": [{"m": 2}]}, {"n": 3, "c": [{"n": 4}]},
                 {"n": 1, "c": [{"n": 1, "c": [{"n": 2}]}]}, {"n": 1, "c": [{"n": 1, "c": [{"m": 2}]}]}]}

# schema, texts that are not listed values' written forms (each listed value's
# own text is always probed too)
CASES = [
    ({"const": 5, "minimum": 10}, ["10"]),
    ({"const": 5, "minimum": 1, "type": "integer"}, ["5.0", "6", " 5"]),
    ({"const": "a", "type": "integer"}, []),
    ({"const": 3, "enum": [1, 2]}, ["1"]),
    ({"const": 2, "enum": [1, 2]}, ["1"]),
    ({"const": 1e2}, ["100", "1e2", "1e+2"]),
    ({"const": -0.5}, ["-0.50"]),
    ({"const": {"b": 1, "a": [True]}}, ['{"a": [true], "b": 1}', '{"b":1,"a":[true]}', '{"b": 1}']),
    ({"const": [3, [], {}, "x\ny", None]}, ['[3,[],{},"x\\ny",null]', '[3, [], {}, "x\\u000ay", null]']),
    ({"const": {}}, ["{ }", "[]"]),
    ({"enum": [1, "a", None, True, 2.5, -7]}, ["1.0", '"b"', "false", "2.50", "-7.0"]),
    ({"enum": [1, "a", None, [1, {"x": 2}], 2.5], "type": ["integer", "array"]}, ['[1, {"x":2}]']),
    ({"enum": [1, "a", None], "type": "null"}, []),
    ({"enum": ["a", "b"]}, ['"ab"', '"', '"a', "a"]),
    ({"enum": ["ab", "abc"], "type": "string"}, ['"abcd"', '"a"']),
    ({"enum": ["ab", "abc", "\u00e9\u00e9", "b"], "maxLength": 2, "pattern": "^[a\u00e9]"}, []),
    ({"enum": ["2023-02-28", "2023-02-30", 5], "format": "date"}, []),
    ({"const": "abc", "pattern": "^b"}, []),
    ({"enum": [{"a": "xy"}, {"a": "xyz"}], "properties": {"a": {"maxLength": 2}}}, []),
    ({"enum": S64 + ["s" * 10], "maxLength": 3}, ['"ssssssssss"']),
    ({"enum": [0.3, 0.35, 3, -0.7, "x"], "multipleOf": 0.1}, []),
    ({"enum": [7, 14.0, 3.5, 8], "multipleOf": 3.5, "type": "integer"}, []),
    ({"enum": ["x\u00e9", "tab\t", 'q"q', "b\\s"]}, ['"tab\t"', '"x\\u00e9"', '"q\\u0022q"']),
    ({"enum": [{"b": 1, "a": 2}, {"a": 1}, 5], "required": ["b"]}, ['{"a": 2, "b": 1}', '{"b": 1}']),
    ({"enum": [[1, 2], [2, 1], [0]], "prefixItems": [{"maximum": 1}], "minItems": 2}, ["[1,2]", "[1]"]),
    ({"enum": [{"a": 1, "b": 2}, {"a": 1, "c": 2}, {"b": "x"}], "properties": {"a": {}},
      "patternProperties": {"^b": {"type": "integer"}}, "additionalProperties": False}, []),
    ({"enum": S64}, ['"s64"', '"s6"', '"s"', '"s01"', '"S1"', "s1"]),
    ({"enum": S64 + [7]}, ['"s64"', "8"]),
    ({"enum": S64[:63]}, ['"s63"']),
    ({"enum": LONG}, ['"' + "x" * 100 + '"', '"' + "x" * 100 + '10"']),
    (TREE, ['{"n": 2, "c": []}']),
]


@pytest.mark.parametrize("schema,others", CASES, ids=[json.dumps(s)[:70] for s, _ in CASES])
def test_byte_vocabulary_accepts_the_admitted_texts(schema, others):
    expected = admitted_texts(schema)
    if not expected:  # no listed value is admitted: the schema admits nothing
        return assert_admits_nothing(schema)
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    listed = [schema["const"]] if "const" in schema else schema["enum"]
    probes = {written(value) for value in listed} | set(others)
    assert {text for text in probes if accepts(constraint, text)} == expected


SHAPES = [
    ({"enum": [1, "a", None]}, ['nt schema_root_0 ::= "1" | "\\"a\\"" | "null";']),
    ({"enum": ["a", "b"]}, ['nt schema_root_0 ::= "\\"" ("a\\"" | "b\\"");']),
    ({"enum": ["a", "a"]}, ['nt schema_root_0 ::= "\\"" ("a\\"" | "a\\"");']),
    ({"enum": ["a"]}, ['nt schema_root_0 ::= "\\"a\\"";']),
    ({"enum": ["ab", "abc"], "maxLength": 2}, ['nt schema_root_0 ::= "\\"ab\\"";']),
    ({"enum": []}, ["nt schema_root_0 ::= ;"]),
    ({"const": "a", "type": "integer"}, ["nt schema_root_0 ::= ;"]),
    ({"const": {"b": 1, "a": [True]}},
     ['nt schema_root_0 ::= "{" /"b": / "1" JSON_ITEM_SEPARATOR /"a": / "[" "true" "]" "}";']),
    ({"const": [[], {}]}, ['nt schema_root_0 ::= "[" "[" "]" JSON_ITEM_SEPARATOR "{" "}" "]";']),
    ({"const": 1e2}, ['nt schema_root_0 ::= "100.0";']),
    ({"const": 18446744073709551615}, ['nt schema_root_0 ::= "18446744073709551615";']),
]


@pytest.mark.parametrize("schema,rules", SHAPES, ids=[json.dumps(s) for s, _ in SHAPES])
def test_golden_shapes(schema, rules):
    dump = I.dump_json_schema_grammar_qvel(json.dumps(schema))
    assert after_base(dump) == rules + ["nt start ::= schema_root_0;"]


def string_enum_terminals(schema):
    dump = I.dump_json_schema_grammar_qvel(json.dumps(schema))
    return re.findall(r"^t (json_literal_string_enum_\d+) ::= /(.*)/;$", dump, re.M)


@pytest.mark.parametrize("schema,count", [
    ({"enum": S64}, 1),
    ({"enum": S64, "type": "string"}, 1),
    ({"enum": LONG}, 1),
    ({"enum": S64[:63]}, 0),
    ({"enum": S64 + [7]}, 0),
    ({"enum": S64, "type": ["string", "null"]}, 0),
    ({"enum": S64 + ["s0"]}, 1),
    ({"type": "array", "items": {"enum": S64}}, 1),
    ({"enum": S64 + ["s" * 10], "maxLength": 3}, 1),
    ({"enum": S64, "maxLength": 2}, 0),
    ({"enum": S64, "pattern": "s"}, 0),
])
def test_long_string_lists_become_one_terminal(schema, count):
    assert len(string_enum_terminals(schema)) == count


def test_string_enum_terminal_lists_the_texts_in_order():
    values = [f"v{i}.*" for i in range(64)]
    [(name, body)] = string_enum_terminals({"enum": values})
    def escaped(text):
        return "".join("\\" + ch if ch in "#$&()*+-.?[\\]^{|}~" else ch for ch in text)
    assert body == "(?:" + "|".join(escaped(json.dumps(v)) for v in values) + ")"


def test_cl100k_mask_bits_are_the_tokens_that_commit():
    token_bytes, end, vocab, encode = cl100k()
    constraint = D.from_json_schema(json.dumps({"enum": S64 + ["s1 long tail"]}), vocab, [end])
    mixed = D.from_json_schema(json.dumps({"enum": [{"k": [1, None]}, "s", 12]}), vocab, [end])
    sample = np.random.default_rng(11).choice(sorted(token_bytes), 100, replace=False).tolist()
    probes = sample + [encode[bytes([b])] for b in b'"s1 4{k}[,n']
    assert_mask_oracle(constraint, encode, end, [b'"s1 long tail"', b'"s42"'], probes)
    assert_mask_oracle(mixed, encode, end, [b'{"k": [1, null]}'], probes)


@pytest.mark.parametrize("schema,message", [
    ({"enum": [{"x": 1}], "patternProperties": {"(": {}}},
     "Grammar parse error: invalid patternProperties regex (: unclosed group at byte 0"),
    ({"const": [1], "items": {"$ref": "#/$defs/none"}},
     "Grammar parse error: unsupported or unresolved local $ref #/$defs/none"),
])
def test_validation_faults_stop_the_import(schema, message):
    with pytest.raises(ValueError) as info:
        D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert str(info.value) == message
    # A value that never reaches the fault does not report it.
    harmless = dict(schema, **({"enum": [5]} if "enum" in schema else {"const": 5}))
    D.from_json_schema(json.dumps(harmless), BYTE_VOCAB, [END])


def test_deep_checks_on_a_small_stack():
    code = """
import json, _quarvel
V = _quarvel.Vocab.from_id_to_bytes({b: bytes([b]) for b in range(256)})
def chain(n):
    defs = {f"d{i}": {"allOf": [{"$ref": f"#/$defs/d{i + 1}"}], "properties": {"a": {"$ref": f"#/$defs/d{i + 1}"}}}
            for i in range(n)}
    defs[f"d{n}"] = {"type": "object"}
    return {"$defs": defs, "enum": [{"a": {"a": {}}}], "properties": {"a": {"$ref": "#/$defs/d0"}}}
deep = {}
for _ in range(120):
    deep = {"a": deep}
result = []
for schema in [chain(100), chain(2000),
               {"enum": [deep], "type": "object", "properties": {"a": {"$ref": "#"}}}]:
    try:
        _quarvel.DynamicConstraint.from_json_schema(json.dumps(schema), V, [256])
        result.append("ok")
    except ValueError as error:
        result.append(str(error))
"""
    outcome = run_case(code, timeout=60, stack_kb=256)
    assert outcome.kind == "ok", outcome
    # The last: the enum's one value holds the root's enum again one level down,
    # where it is not listed, so nothing is admitted (checked all the way down).
    assert outcome.value == [
        "ok", "Grammar parse error: value validation against the schema nests deeper than 300 schema checks",
        EMPTY_LANGUAGE]


@pytest.mark.parametrize("env", [
    {"QUARVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS": "1"},
    {"QUARVEL_JSON_SCHEMA_LITERAL_VALUE_MERGE_OPEN": "0", "QUARVEL_JSON_SCHEMA_LITERAL_VALUE_MERGE_CLOSE": "0"},
    {"QUARVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS": "1", "QUARVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN": "0",
     "QUARVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_CLOSE": "0"},
], ids=lambda env: " ".join(f"{k[20:]}={v}" for k, v in env.items()))
def test_same_texts_under_the_literal_settings(env):
    # The split-literal setting is read once per process: one child each.
    schema = {"enum": [{"b": "x", "a": [True, "y"]}, "z", "w\n"]}
    texts = ['{"b": "x", "a": [true, "y"]}', '"z"', '"w\\n"', '{"a": [true, "y"], "b": "x"}', '"x"', '"z', 'z"']
    assert child_accepts(schema, texts, env) == [True, True, True, False, False, False, False]
