"""JSON Schema import, objects: declared members, required sets, extra entries
from additionalProperties, the closed, counter, fixed-object, open and
dependency forms. Accepted texts are checked against a small oracle of the
object keywords over generated instances (one token per byte), masks against
commits on cl100k_base.

By design the grammar admits declared members in schema order only, and
extra members only after the declared ones; the oracle applies that rule."""
import itertools
import json
import re

import numpy as np
import pytest

import _quarvel
from support.child_case import run_case
from test_json_schema import BYTE_VOCAB, END, accepts, assert_admits_nothing, after_base, assert_mask_oracle, cl100k

D = _quarvel.DynamicConstraint
I = _quarvel._internal

VALUES = [None, True, 0, -7, 2.5, "", "s", "null", [], [1, "x"], {}, {"k": None}]


def value_ok(schema, value):
    """The value keywords of the tables: type (one or a list), properties
    checked through `object_ok`, and {} / true for any value."""
    if schema is True or schema == {}:
        return True
    if schema is False:
        return False
    if "properties" in schema or "additionalProperties" in schema or "required" in schema:
        return isinstance(value, dict) and object_ok(schema, list(value.items()))
    if "type" not in schema and "minimum" in schema:
        number = isinstance(value, (int, float)) and not isinstance(value, bool)
        return not number or value >= schema["minimum"]
    types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
    if isinstance(value, list) and "maxItems" in schema:
        return len(value) <= schema["maxItems"] and all(value_ok(schema["items"], v) for v in value)
    return any(type_ok(t, value) for t in types)


def type_ok(name, value):
    return {
        "null": value is None,
        "boolean": isinstance(value, bool),
        "integer": isinstance(value, int) and not isinstance(value, bool),
        "number": isinstance(value, (int, float)) and not isinstance(value, bool),
        "string": isinstance(value, str),
        "array": isinstance(value, list),
        "object": isinstance(value, dict),
    }[name]


def object_ok(schema, pairs):
    """JSON Schema on an object given as its (key, value) pairs in text order,
    plus the grammar's order rule."""
    declared = list(schema.get("properties", {}))
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        return False
    positions = [declared.index(k) if k in declared else None for k in keys]
    seen_extra = False
    last = -1
    for position in positions:
        if position is None:
            seen_extra = True
        elif seen_extra or position < last:
            return False
        else:
            last = position
    present = set(keys)
    if not set(schema.get("required", [])) <= present:
        return False
    for trigger, needed in schema.get("dependentRequired", {}).items():
        if trigger in present and not set(needed) <= present:
            return False
    additional = schema.get("additionalProperties", True)
    patterns = schema.get("patternProperties", {})
    for key, value in pairs:
        matching = [sub for pattern, sub in patterns.items() if re.search(pattern, key)]
        if key in declared:
            matching.append(schema["properties"][key])
        elif not matching:
            matching = [additional]
        if not all(value_ok(sub, value) for sub in matching):
            return False
    return True


def text_of(pairs):
    """The writer's layout; a declared key is matched in the writer's form only
    (non-ASCII characters unescaped)."""
    return "{" + ", ".join(json.dumps(k, ensure_ascii=False) + ": " + json.dumps(v) for k, v in pairs) + "}"


def instances(schema, extra_keys):
    """Every subset of the declared names in schema order and a few out of it,
    each with a value that fits and one of every type; then extra keys after
    and before the declared members."""
    props = schema.get("properties", {})
    names = list(props)

    def fitting(name):
        return next((v for v in VALUES if value_ok(props[name], v)), None)

    out = []
    for r in range(len(names) + 1):
        for subset in itertools.combinations(names, r):
            out.append([(n, fitting(n)) for n in subset])
    for perm in itertools.islice(itertools.permutations(names), 1, 4):
        out.append([(n, fitting(n)) for n in perm])
    for name in names:
        for value in VALUES:
            out.append([(n, fitting(n)) for n in names if n != name] + [(name, value)])
    required = [(n, fitting(n)) for n in names if n in schema.get("required", [])]
    full = [(n, fitting(n)) for n in names]
    for key in extra_keys:
        for value in (1, "v", None, [True]):
            out.append(required + [(key, value)])
            out.append(full + [(key, value), ("zz9", value)])
        out.append([(key, 1)] + full)
    return out


STR, INT, NUM, BOOL, NULL = ({"type": t} for t in ("string", "integer", "number", "boolean", "null"))
# No extra key matches two patterns: the grammar offers the entries of a key
# that two patterns match as alternatives, not as both at once.
EXTRA = ["zz", "a", "ab", "abc ", "b", "x", "xa", "ay", "y", 'q"', "\u00e9", "t\tb"]
ORACLE_TABLE = [
    {"properties": {"a": INT, "b": STR}, "required": ["a"], "additionalProperties": False},
    {"properties": {"a": INT, "b": STR}, "required": ["a"]},
    {"properties": {"abc": BOOL, "b": {"type": ["string", "null"]}, "c": {}}},
    {"properties": {"a": NULL, "b": {"type": ["string", "integer"]}}, "required": ["b"],
     "additionalProperties": NUM},
    {"properties": {"a": {"type": "array"}, "b": {"type": "object"}, "c": {"type": ["null", "number"]}},
     "additionalProperties": False},
    {"properties": {"a": {"properties": {"x": INT}, "additionalProperties": False}, "b": STR},
     "required": ["a", "b"], "additionalProperties": BOOL},
    {"required": ["a", "b"], "additionalProperties": False},
    {"required": ["b"], "properties": {"a": STR}, "additionalProperties": INT},
    {"additionalProperties": {"type": "string"}},
    {"properties": {"a": STR, "b": INT}, "dependentRequired": {"a": ["b"]}, "additionalProperties": False},
    # names that JSON escapes, and non-ASCII names
    {"properties": {'q"x': INT, "\u00e9t\u00e9": STR, "t\tb\\": NULL}, "required": ['q"x']},
    {"properties": {'q"x': {"type": "array"}, "\u00e9": {"type": "object"}}, "additionalProperties": False},
    # values whose first piece joins the key: a string or null alternative, a bracket, a brace
    {"properties": {"a": {"type": ["integer", "string"], "format": "no-such-format"}, "m": {"minimum": 0},
                    "b": {"type": ["null", "integer"]},
                    "c": {"type": "array", "items": BOOL, "maxItems": 1},
                    "d": {"type": "object", "properties": {"x": NULL}, "additionalProperties": False}},
     "additionalProperties": False},
    # pattern entries after the declared members; the patterns match no declared name
    {"properties": {"a": INT}, "patternProperties": {"^x": STR}, "additionalProperties": False},
    {"properties": {"a": INT, "ab": BOOL}, "patternProperties": {"^x": STR, "y$": NULL}},
    {"properties": {"b": INT}, "patternProperties": {"^x": STR}, "additionalProperties": BOOL},
    {"patternProperties": {"^x": INT, "^y": {"type": ["integer", "null"]}}},
    {"properties": {"a": STR, "b": INT, "c": NULL}, "required": ["a"],
     "dependentRequired": {"c": ["a", "b"], "b": ["zzz"]}, "additionalProperties": False},
]


def oracle_schema(schema):
    """The oracle reads the undeclared required names as declared ones, as
    the lowering does (after the declared names, in required order)."""
    props = dict(schema.get("properties", {}))
    additional = schema.get("additionalProperties", True)
    for name in schema.get("required", []):
        props.setdefault(name, additional)
    return {**schema, "properties": props}


@pytest.mark.parametrize("schema", ORACLE_TABLE, ids=[json.dumps(s) for s in ORACLE_TABLE])
def test_byte_vocabulary_agrees_with_the_oracle(schema, extra=EXTRA):
    effective = oracle_schema(schema)
    cases = {text_of(pairs): object_ok(effective, pairs) for pairs in instances(effective, extra)}
    assert not all(cases.values())
    if not any(cases.values()):  # a schema that admits no object is refused
        return assert_admits_nothing({"type": "object", **schema})
    constraint = D.from_json_schema(json.dumps({"type": "object", **schema}), BYTE_VOCAB, [END])
    verdicts = {text: accepts(constraint, text) for text in cases}
    assert verdicts == cases


def test_key_pattern_with_an_inner_end_anchor_agrees_with_the_oracle():
    # The end anchor holds only where [a-z]* is empty: the empty name alone.
    schema = {"properties": {"a": INT}, "patternProperties": {"^$[a-z]*$": STR}, "additionalProperties": False}
    test_byte_vocabulary_agrees_with_the_oracle(schema, EXTRA + [""])


def test_unconstrained_object_is_the_generic_rule():
    assert after_base(I.dump_json_schema_grammar_qvel('{"type": "object", "properties": {}}')) == [
        "nt schema_root_0 ::= json_object;", "nt start ::= schema_root_0;"]


COUNT_CASES = [
    # maxProperties below minProperties or below the required count: nothing
    ({"maxProperties": 1, "minProperties": 2}, [], ["{}", '{"a": 1}']),
    ({"required": ["a", "b"], "maxProperties": 1}, [], ['{"a": 1, "b": 2}']),
    # only the required members when maxProperties equals their count
    ({"maxProperties": 2, "required": ["a", "b"], "properties": {"a": {}, "b": {}, "c": {}}},
     ['{"a": 1, "b": 2}'], ['{"a": 1, "b": 2, "c": 3}', '{"a": 1, "b": 2, "x": 3}']),
    # at most one / at least one optional member of a closed object
    ({"properties": {"a": INT, "b": INT, "c": INT}, "maxProperties": 1, "additionalProperties": False},
     ["{}", '{"a": 1}', '{"c": 1}'], ['{"a": 1, "b": 2}', '{"b": 1, "c": 2}']),
    ({"properties": {"a": INT, "b": INT}, "minProperties": 1, "additionalProperties": False},
     ['{"a": 1}', '{"b": 1}', '{"a": 1, "b": 2}'], ["{}"]),
    # objects of entries alone count their entries
    ({"additionalProperties": INT, "minProperties": 2, "maxProperties": 3},
     ['{"x": 1, "y": 2}', '{"x": 1, "y": 2, "z": 3}'], ["{}", '{"x": 1}', '{"w": 0, "x": 1, "y": 2, "z": 3}']),
    ({"additionalProperties": INT, "maxProperties": 0}, ["{}"], ['{"x": 1}']),
    ({"additionalProperties": False}, ["{}"], ['{"x": 1}']),
]


NAME_CASES = [
    # a pattern matching a name another object declares gives that key back as a literal
    ({"properties": {"o": {"type": "object", "properties": {"a1": INT}},
                     "p": {"type": "object", "patternProperties": {"^a": STR}, "additionalProperties": BOOL}}},
     ['{"o": {"a1": 1}, "p": {"a1": "s", "a2": "t"}}', '{"p": {"a1": "s"}, "a1": 2}'],
     ['{"p": {"a1": 1}}', '{"o": {"a1": "s"}}', '{"p": {"b": "s"}}', '{"p": {"a1": true}}']),
    # propertyNames as a string pattern restricts the keys that are no declared property
    ({"properties": {"ka": INT}, "propertyNames": {"pattern": "^k"}},
     ['{"ka": 1, "kb": [2]}', '{"k": null}'], ['{"zz": 1}', '{"ka": 1, "zz": 2}', '{"ka": 1, "ka": 2}']),
    ({"$defs": {"k": {"type": "string", "pattern": "^k"}}, "propertyNames": {"$ref": "#/$defs/k"},
      "additionalProperties": INT}, ['{"kx": 1}', "{}"], ['{"kx": "1"}', '{"x": 1}']),
]


FORMAT_CASES = [
    # a string member with a known format is one terminal, key and value, in either position
    ({"properties": {"d": {"type": "string", "format": "date"}, "e": {"type": ["string", "null"], "format": "uuid"},
                     "n": INT}, "additionalProperties": False},
     ['{"d": "2024-01-31"}', '{"d": "2024-01-31", "e": null, "n": 1}',
      '{"e": "123e4567-e89b-12d3-a456-426614174000"}', '{"n": 2}'],
     ['{"d": "x"}', '{"d": 1}', '{"e": "zz"}', '{"n": 1, "d": "2024-01-31"}', '{"d": "2024-01-31", "d": "2024-01-30"}']),
]


@pytest.mark.parametrize("schema,good,bad", COUNT_CASES + NAME_CASES + FORMAT_CASES,
                         ids=[json.dumps(s) for s, _, _ in COUNT_CASES + NAME_CASES + FORMAT_CASES])
def test_property_counts_in_the_forms_that_enforce_them(schema, good, bad):
    if not good:  # a schema that admits no text is refused
        return assert_admits_nothing({"type": "object", **schema})
    constraint = D.from_json_schema(json.dumps({"type": "object", **schema}), BYTE_VOCAB, [END])
    verdicts = {text: accepts(constraint, text) for text in good + bad}
    assert verdicts == {**{t: True for t in good}, **{t: False for t in bad}}


def many(n, schema=None, prefix="p"):
    return {f"{prefix}{i:02d}": schema or INT for i in range(n)}


FORM_CASES = [
    # a long string property: the closed prefix form
    ({"properties": {"a": INT, "t": {"type": "string", "maxLength": 10000}, "c": BOOL},
      "required": ["a", "c"], "additionalProperties": False}, "json_closed_object_prefix_"),
    # 16 optional properties and a schema for the others: the open prefix form
    ({"properties": many(16), "additionalProperties": STR}, "json_open_object_prefix_"),
    # the same through the pattern branch
    ({"properties": many(16), "patternProperties": {"^x": BOOL}}, "json_open_object_prefix_"),
    # required members first, then 15 optional ones and two kinds of entries: the required prefix form
    ({"properties": {"r": BOOL, **many(15)}, "required": ["r"], "patternProperties": {"^x": INT}},
     "json_open_object_free_nonempty_"),
    # 64 optional properties, patterns, closed: the entry automaton over key symbols and values
    ({"properties": many(64), "patternProperties": {"^x": INT, "^y": INT}, "additionalProperties": False},
     "json_closed_object_body_"),
]


@pytest.mark.parametrize("schema,rule", FORM_CASES, ids=[r for _, r in FORM_CASES])
def test_large_forms_agree_with_the_oracle(schema, rule):
    text = json.dumps({"type": "object", **schema})
    assert rule in I.dump_json_schema_grammar_qvel(text)
    constraint = D.from_json_schema(text, BYTE_VOCAB, [END])
    names = list(schema["properties"])
    picks = [[], names[:1], names[-1:], names[1:4], names, names[::3], names[2:0:-1], names[:2] + ["zz"],
             ["zz"] + names[:1], ["zz", "yy"], ["x1"], ["x1", "y"], names[:2] + ["x1", "x2"], ["x1"] + names[:1],
             names[1:2] + ["zz", "x1"]]
    for keys in picks:
        for fill in (0, "x", True):
            pairs = [(k, fill if k not in schema["properties"] or schema["properties"][k] != {"type": "string",
                                                                                              "maxLength": 10000}
                      else "x") for k in keys]
            expected = object_ok(oracle_schema(schema), pairs)
            assert accepts(constraint, text_of(pairs)) == expected, text_of(pairs)


MESSAGES = [
    ({"propertyNames": {"maxLength": 3}},
     "#/propertyNames: propertyNames is only supported for inline/local-ref string pattern schemas"),
    ({"propertyNames": True}, "#/propertyNames: propertyNames is only supported"),
    ({"$defs": {"k": {"type": "string", "pattern": "^k", "minLength": 1}}, "propertyNames": {"$ref": "#/$defs/k"}},
     "#/$defs/k: propertyNames is only supported"),
    ({"properties": {"b": {}}, "propertyNames": {"pattern": "^a"}},
     "Grammar parse error: propertyNames pattern ^a does not allow fixed property b"),
    ({"properties": {"a": {}}, "dependencies": {"a": {"required": ["b"]}}, "additionalProperties": False},
     "#/dependencies/a: schema dependencies are not supported"),
    ({"properties": {"a": {}}, "dependentRequired": {"a": ["b"]}},
     "property dependencies are only supported for fixed-property objects"),
    ({"properties": {"a": {}}, "dependentRequired": {"a": ["b"]}, "additionalProperties": False, "maxProperties": 0},
     "property dependencies are not supported with grouped object constraints"),
    ({"properties": many(13), "dependentRequired": {"p00": ["p01"]}, "additionalProperties": False},
     "property dependencies support at most 12 fixed properties"),
    ({"properties": many(1500), "additionalProperties": False},
     "object lowering needs 1125750 member paths, above the limit MAX_OBJECT_MEMBER_PATHS of 250000"),
    ({"properties": {"t": {"type": "string", "maxLength": 10000}, **many(1500)}, "additionalProperties": False},
     "object lowering needs 1127251 member paths, above the limit"),
    ({"properties": {"a": {}}, "patternProperties": {"(": {}}}, "invalid patternProperties regex \\(: "),
    ({"required": ["x"], "patternProperties": {"[": {}}}, "invalid patternProperties regex \\[: "),
]


@pytest.mark.parametrize("schema,message", MESSAGES, ids=[m for _, m in MESSAGES])
def test_messages(schema, message):
    with pytest.raises(ValueError, match=re.escape(message) if "\\" not in message else message):
        D.from_json_schema(json.dumps({"type": "object", **schema}), BYTE_VOCAB, [END])


def test_twelve_dependent_properties_compile():
    schema = {"type": "object", "properties": many(12), "dependentRequired": {"p00": ["p11"]},
              "additionalProperties": False}
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert accepts(constraint, '{"p00": 1, "p11": 2}') and not accepts(constraint, '{"p00": 1, "p10": 2}')


def test_dependency_between_two_optional_properties():
    schema = {"type": "object", "properties": {"a": INT, "b": INT}, "dependentRequired": {"a": ["b"]},
              "additionalProperties": False}
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    verdicts = {t: accepts(constraint, t) for t in ["{}", '{"b": 1}', '{"a": 1, "b": 2}', '{"a": 1}']}
    assert verdicts == {"{}": True, '{"b": 1}': True, '{"a": 1, "b": 2}': True, '{"a": 1}': False}


def test_pattern_matching_a_declared_property_lowers_through_all_of():
    schema = {"type": "object", "properties": {"ax": INT}, "patternProperties": {"^a": {"minimum": 0}}}
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    verdicts = {t: accepts(constraint, t) for t in ['{"ax": 1}', '{"ax": -1}', '{"ax": "q"}', '{"ab": -1}', '{"ab": 2}']}
    assert verdicts == {'{"ax": 1}': True, '{"ax": -1}': False, '{"ax": "q"}': False, '{"ab": -1}': False,
                        '{"ab": 2}': True}


GOLDEN = [
    # fixed-object automaton over key, value and separator symbols
    ({"type": "object", "properties": {"a": INT, "b": BOOL}, "required": ["b"], "additionalProperties": False}, [
        't json_fa_regex_symbol_2 ::= /"a": /;',
        't json_fa_regex_symbol_3 ::= /"b": /;',
        "fa json_closed_object_body_1 ::= {",
        "  start 5;",
        "  accept 0;",
        "",
        "  1 -- JSON_BOOL --> 0;",
        "  2 -- json_fa_regex_symbol_3 --> 1;",
        "  3 -- JSON_ITEM_SEPARATOR --> 2;",
        "  4 -- JSON_INTEGER --> 3;",
        "  5 -- json_fa_regex_symbol_2 --> 4;",
        "  5 -- json_fa_regex_symbol_3 --> 1;",
        "};",
        'nt schema_root_0 ::= "{" json_closed_object_body_1 "}";',
        "nt start ::= schema_root_0;"]),
    # a string property longer than 9999: closed prefix rules, one per last member
    ({"type": "object", "properties": {"a": INT, "t": {"type": "string", "maxLength": 10000}, "c": BOOL},
      "required": ["a", "c"], "additionalProperties": False}, [
        'nt json_closed_object_prefix_10 ::= /"a": / JSON_INTEGER;',
        'nt json_closed_object_prefix_11 ::= json_closed_object_prefix_10 /, "t": / json_string_bounded_split_9;',
        'nt json_closed_object_prefix_12 ::= json_closed_object_prefix_10 /, "c": / JSON_BOOL'
        ' | json_closed_object_prefix_11 /, "c": / JSON_BOOL;',
        'nt schema_root_0 ::= "{" json_closed_object_prefix_12 "}";',
        "nt start ::= schema_root_0;"]),
    # at most one optional member: the counter automaton over whole members
    ({"type": "object", "properties": {"a": INT, "b": NULL, "c": BOOL}, "required": ["a"], "maxProperties": 2,
      "additionalProperties": False}, [
        't json_fa_regex_symbol_2 ::= /"a": /;',
        't json_fa_regex_symbol_3 ::= /"a": /;',
        't json_fa_regex_symbol_4 ::= /"b": null/;',
        't json_fa_regex_symbol_5 ::= /"b": null/;',
        't json_fa_regex_symbol_6 ::= /"c": /;',
        't json_fa_regex_symbol_7 ::= /"c": /;',
        "fa json_closed_object_body_1 ::= {",
        "  start 2;",
        "  accept 0, 1;",
        "",
        "  1 -- JSON_ITEM_SEPARATOR json_fa_regex_symbol_5 --> 0;",
        "  1 -- JSON_ITEM_SEPARATOR json_fa_regex_symbol_7 JSON_BOOL --> 0;",
        "  2 -- json_fa_regex_symbol_2 JSON_INTEGER --> 1;",
        "};",
        'nt schema_root_0 ::= "{" json_closed_object_body_1 "}";',
        "nt start ::= schema_root_0;"]),
]


@pytest.mark.parametrize("schema,rules", GOLDEN, ids=[json.dumps(s)[:80] for s, _ in GOLDEN])
def test_golden_dumps(schema, rules):
    dump = after_base(I.dump_json_schema_grammar_qvel(json.dumps(schema)))
    assert [line for line in dump if not line.startswith(("t json_string_char", "nt json_string_bounded"))] == rules


def test_golden_open_prefix_dump():
    schema = {"type": "object", "properties": many(16), "additionalProperties": BOOL}
    dump = after_base(I.dump_json_schema_grammar_qvel(json.dumps(schema)))
    free = "json_open_object_free_nonempty_17"
    body = " | ".join(f"json_open_object_prefix_{j} | json_open_object_prefix_{j} JSON_ITEM_SEPARATOR {free}"
                      for j in range(1, 17))
    assert dump[3:6] == [
        'nt json_open_object_prefix_1 ::= /"p00": / JSON_INTEGER;',
        'nt json_open_object_prefix_2 ::= /"p01": / JSON_INTEGER | json_open_object_prefix_1 /, "p01": / JSON_INTEGER;',
        'nt json_open_object_prefix_3 ::= /"p02": / JSON_INTEGER | json_open_object_prefix_1 /, "p02": / JSON_INTEGER'
        ' | json_open_object_prefix_2 /, "p02": / JSON_INTEGER;']
    assert dump[-3:] == [
        f"nt {free} ::= JSON_ADDITIONAL_KEY_COLON_SHARED JSON_BOOL"
        " (JSON_ITEM_SEPARATOR JSON_ADDITIONAL_KEY_COLON_SHARED JSON_BOOL)*;",
        f'nt schema_root_0 ::= "{{" (eps | {free} | {body}) "}}";',
        "nt start ::= schema_root_0;"]
    assert dump[2] == ("t JSON_ADDITIONAL_KEY_COLON_SHARED ::= JSON_STRING JSON_KEY_SEPARATOR"
                       " - JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED;")


SETTINGS_SCHEMA = {"type": "array", "prefixItems": [
    {"type": "object", "properties": {"a": INT, "b": STR}},
    {"type": "object", "properties": {"a": {"type": ["string", "null"]}}, "required": ["a"]},
    {"type": "object", "additionalProperties": INT},
    {"type": "object", "properties": {"a": {"type": "array"}, "c": {"type": "object"}, "d": {}},
     "additionalProperties": False, "maxProperties": 1},
    {"type": "object", "properties": {"a": INT, "b": INT}, "dependentRequired": {"b": ["a"]},
     "additionalProperties": False},
], "items": False}
SETTINGS_TEXTS = [
    '[{}, {"a": null}, {}, {}, {}]',
    '[{"a": 1, "b": "x", "c": 2}, {"a": "s", "b": 1}, {"a": 1, "b": 2}, {"c": {}}, {"a": 1, "b": 2}]',
    '[{"b": "x", "a": 1}, {"a": "s"}, {}, {}, {}]',
    '[{"a": "x"}, {"a": "s"}, {}, {}, {}]',
    '[{"c": 1, "a": 1}, {"a": "s"}, {}, {}, {}]',
    '[{"b": "x", "b": "y"}, {"a": "s"}, {}, {}, {}]',
    '[{}, {"a": 1}, {}, {}, {}]',
    '[{}, {"b": 1, "a": null}, {}, {}, {}]',
    '[{}, {"a": null}, {"a": "1"}, {}, {}]',
    '[{}, {"a": null}, {"a": 1, "b": -2}, {"a": [1]}, {}]',
    '[{}, {"a": null}, {}, {"a": [], "c": {}}, {}]',
    '[{}, {"a": null}, {}, {"d": null}, {"b": 1}]',
    '[{}, {"a": null}, {}, {"c": {"a": 1}}, {"a": 1}]',
]


SETTINGS_EXPECTED = [True, True, False, False, False, False, False, False, False, True, False, False, True]
PATTERN_SETTINGS_SCHEMA = {"type": "array", "prefixItems": [
    {"type": "object", "properties": {"a": INT}, "patternProperties": {"^x": STR}},
    {"type": "object", "properties": {"b": INT}},
    {"type": "object", "additionalProperties": BOOL},
    {"type": "object", "properties": many(64), "patternProperties": {"^x": INT, "^y": INT},
     "additionalProperties": False},
], "items": False}
PATTERN_SETTINGS_TEXTS = {
    "[{}, {}, {}, {}]": True,
    '[{"a": 1, "x1": "s", "zz": null}, {"b": 1, "x1": 5, "a": 1}, {"a": true, "x": false},'
    ' {"p00": 1, "p63": 2, "x": 3, "y1": 4}]': True,
    '[{"xa": "v"}, {"x": [], "y": {}}, {}, {"p01": 0}]': True,
    '[{"x1": 1}, {}, {}, {}]': False,
    '[{"a": 1, "a": 1}, {}, {}, {}]': False,
    '[{}, {"b": 1, "b": 2}, {}, {}]': False,
    '[{}, {}, {"x": 1}, {}]': False,
    '[{}, {}, {}, {"x": "s"}]': False,
    '[{}, {}, {}, {"zz": 1}]': False,
    '[{}, {}, {}, {"x": 1, "p00": 1}]': False,
    '[{"zz": 1, "a": 1}, {}, {}, {}]': False,
}
SETTINGS_CASES = [(SETTINGS_SCHEMA, SETTINGS_TEXTS, SETTINGS_EXPECTED),
                  (PATTERN_SETTINGS_SCHEMA, list(PATTERN_SETTINGS_TEXTS), list(PATTERN_SETTINGS_TEXTS.values()))]


@pytest.mark.parametrize("variable", ["QUARVEL_JSON_SCHEMA_SHARE_AP_ADDBACK",
                                      "QUARVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS"])
@pytest.mark.parametrize("schema,texts,expected", SETTINGS_CASES, ids=["declared", "patterns"])
def test_key_settings_keep_the_accepted_documents(variable, schema, texts, expected):
    code = f"""
import _quarvel
from test_json_schema import BYTE_VOCAB, END, accepts
c = _quarvel.DynamicConstraint.from_json_schema({json.dumps(schema)!r}, BYTE_VOCAB, [END])
result = [accepts(c, t) for t in {texts!r}]
"""
    outcomes = [run_case(code, env={variable: value}) for value in ("1", "0")]
    assert all(o.kind == "ok" for o in outcomes), outcomes
    on, off = (o.value for o in outcomes)
    assert on == off == expected


@pytest.mark.parametrize("variable", ["QUARVEL_PROFILE_COMPILE", "QUARVEL_PROFILE_COMPILE_SUMMARY"])
def test_repeated_object_shape_is_a_template_hit(variable):
    closed = {"additionalProperties": False, "type": "object"}
    schema = {"type": "array", "prefixItems": [
        {**closed, "properties": {"a": STR, "b": STR}},
        {**closed, "properties": {"c": STR, "d": STR}},
        {**closed, "properties": {"e": STR, "f": STR}},
        {**closed, "properties": {"a": STR, "b": NUM}},
        {**closed, "properties": {"a": STR, "b": STR}, "required": ["b"]},
    ]}
    code = f"""
import _quarvel
from test_json_schema import BYTE_VOCAB, END, accepts
c = _quarvel.DynamicConstraint.from_json_schema({json.dumps(schema)!r}, BYTE_VOCAB, [END])
result = [accepts(c, t) for t in ['[{{}}, {{"d": "x"}}, {{"e": "1", "f": ""}}]', '[{{}}, {{"a": "x"}}]']]
"""
    outcome = run_case(code, env={variable: "1"})
    assert outcome.kind == "ok" and outcome.value == [True, False], outcome
    lines = [l for l in outcome.stderr.splitlines() if l.startswith("[quarvel/profile][fixed_object_lower] ")]
    assert len(lines) == 1, outcome.stderr
    fields = dict(re.findall(r"(\w+)=(\d+)", lines[0].split(" shapes=")[0]))
    assert fields == {"calls": "5", "total_items": "10", "template_hits": "2", "template_misses": "3"}
    assert "2p/0r:calls=4 " in lines[0] and "2p/1r:calls=1 " in lines[0]


def test_cl100k_mask_bits_are_the_tokens_that_commit():
    token_bytes, end, vocab, encode = cl100k()
    schema = {"type": "object", "properties": {"id": INT, "name": {"type": ["string", "null"]}, "tags": {
        "type": "array", "items": BOOL}}, "required": ["id"], "additionalProperties": {"type": "number"}}
    constraint = D.from_json_schema(json.dumps(schema), vocab, [end])
    sample = np.random.default_rng(11).choice(sorted(token_bytes), 120, replace=False).tolist()
    probes_of = [encode[bytes([b])] for b in b'{}[]", :1nidtagsx'] + [encode[t] for t in (b'"id', b' "', b'":')
                                                                      if t in encode]
    texts = [b'{"id": 3, "name": null, "x": 2.5}', b'{"id": -1, "tags": [true], "zz": 0}']
    assert_mask_oracle(constraint, encode, end, texts, sample + probes_of)


@pytest.mark.parametrize("word,printed", [("1", True), ("true", False)])
def test_slow_fixed_object_detail_line(word, printed):
    props = {'q"x': INT, **many(80)}
    schema = {"type": "object", "properties": props, "additionalProperties": False}
    code = f"import _quarvel\nresult = len(_quarvel._internal.dump_json_schema_grammar_qvel({json.dumps(schema)!r}))"
    outcome = run_case(code, env={"QUARVEL_PROFILE_COMPILE": "", "QUARVEL_PROFILE_FIXED_OBJECT_DETAIL": word})
    assert outcome.kind == "ok", outcome
    lines = [l for l in outcome.stderr.splitlines() if l.startswith("[quarvel/profile][fixed_object_slow] ")]
    assert len(lines) == (1 if printed else 0), outcome.stderr
    if printed:
        assert re.fullmatch(r'\[quarvel/profile\]\[fixed_object_slow\] properties=81 required=0 keys=\["q\\"x", "p00", '
                            r'.*, "p79"\] symbols_ms=\d+\.\d{3} graph_ms=\d+\.\d{3} detmin_ms=\d+\.\d{3} '
                            r'total_ms=\d+\.\d{3}', lines[0]), lines[0]


def test_deeply_nested_objects_on_a_small_stack():
    # 50 levels: the loader itself needs about 4.5 KB of stack per object level.
    schema = {"type": "null"}
    for _ in range(50):
        schema = {"type": "object", "properties": {"a": schema, "b": {"type": "string"}}, "required": ["a"],
                  "additionalProperties": False}
    code = f"import _quarvel\nresult = len(_quarvel._internal.dump_json_schema_grammar_qvel({json.dumps(schema)!r}))"
    outcome = run_case(code, stack_kb=256)
    assert outcome.kind == "ok", outcome


@pytest.mark.parametrize("count,local", [(256, False), (257, True)])
def test_many_shared_key_literals_take_a_local_key_rule(count, local):
    names = {f"n{i:03d}": NULL for i in range(count - 1)}
    schema = {"type": "array", "prefixItems": [
        # maxProperties 0: no member is lowered, yet every name is a shared key literal
        {"type": "object", "properties": names, "maxProperties": 0},
        {"type": "object", "properties": {"a": INT}}], "items": False}
    text = json.dumps(schema)
    assert ("json_additional_key_colon_local_" in I.dump_json_schema_grammar_qvel(text)) == local
    constraint = D.from_json_schema(text, BYTE_VOCAB, [END])
    verdicts = {t: accepts(constraint, t) for t in ['[{}, {"a": 1, "n001": 2}]', '[{}, {"a": 1, "zz": 2}]',
                                                     '[{"n001": null}, {}]', '[{}, {"a": 1, "a": 2}]']}
    assert list(verdicts.values()) == [True, True, False, False]


def test_an_object_form_whose_grammar_keeps_growing_stops_at_the_normalization_limit():
    # 64 optional members beside two patterns of different value schemas give
    # an entry automaton whose right recursion grows the grammar on every
    # normalization pass; it used to run for minutes.
    schema = {"type": "object", "properties": {f"p{i}": {"type": "integer"} for i in range(64)},
              "patternProperties": {"^x": {"type": "string"}, "^y": {"type": "integer"}},
              "additionalProperties": False}
    code = f"""
import _quarvel
from test_json_schema import BYTE_VOCAB, END
_quarvel.DynamicConstraint.from_json_schema({json.dumps(schema)!r}, BYTE_VOCAB, [END])
"""
    outcome = run_case(code, timeout=60)
    assert outcome.kind == "ValueError", outcome
    assert outcome.value == "Compilation error: grammar normalization grew past its limit of 20000 rules"
