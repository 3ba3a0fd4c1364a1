"""JSON Schemas refused at compile time on both roads: schemas that admit no
document (a constraint whose first mask is empty and whose end is never
allowed is useless), and keyword values of the wrong form, named by keyword.
Their near neighbours that admit something still compile."""
import json

import pytest

import _quarvel
from test_json_schema import BYTE_VOCAB, END, EMPTY_LANGUAGE, accepts, assert_admits_nothing

ROADS = [_quarvel.DynamicConstraint, _quarvel.Constraint]
ROAD_IDS = ["dynamic", "static"]

ADMIT_NOTHING = [
    False,
    {"enum": []},
    {"allOf": [{"type": "string"}, {"type": "integer"}]},
    {"$ref": "#"},
    {"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"},
    {"type": "object", "properties": {"a": False}, "required": ["a"]},
    {"type": "object", "properties": {"a": {"type": "object", "properties": {"b": {"enum": []}}, "required": ["b"]}},
     "required": ["a"]},
    {"type": "array", "items": False, "minItems": 1},
    {"type": "string", "minLength": 5, "maxLength": 2},
    {"type": "integer", "minimum": 3, "maximum": 2},
    {"properties": {"a": {"$ref": "#/properties/a"}}, "required": ["a"], "type": "object"},
]

# Each admits one small document, the witness: a near neighbour of the above.
ADMIT_SOMETHING = [
    (True, "1"),
    ({"enum": [7]}, "7"),
    ({"type": "object", "properties": {"a": False}}, "{}"),
    ({"type": "array", "items": False}, "[]"),
    ({"type": "array", "prefixItems": [False], "maxItems": 0}, "[]"),
    ({"type": "string", "minLength": 2, "maxLength": 2}, '"ab"'),
    ({"type": ["integer", "string"], "allOf": [{"type": "string"}]}, '"x"'),
    ({"$defs": {"t": {"anyOf": [{"type": "null"}, {"type": "array", "items": {"$ref": "#/$defs/t"}}]}},
      "$ref": "#/$defs/t"}, "[[null]]"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("schema", ADMIT_NOTHING, ids=[json.dumps(s) for s in ADMIT_NOTHING])
def test_a_schema_that_admits_nothing_is_refused(road, schema):
    assert_admits_nothing(schema, road)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("schema,witness", ADMIT_SOMETHING, ids=[json.dumps(s) for s, _ in ADMIT_SOMETHING])
def test_a_schema_that_admits_something_compiles(road, schema, witness):
    assert accepts(road.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END]), witness)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("source", ['start s; nt s ::= s "a";', 'start s; nt s ::= t; nt t ::= "a" t | t "b";'])
def test_a_grammar_that_derives_nothing_is_refused(road, source):
    with pytest.raises(ValueError) as info:
        road.from_qvel_grammar(source, BYTE_VOCAB, [END])
    assert str(info.value) == EMPTY_LANGUAGE


MALFORMED = [
    ({"$ref": 5}, "#: $ref must be a string"),
    ({"properties": {"a": {"$ref": None, "type": "string"}}}, "#/properties/a: $ref must be a string"),
    ({"type": []}, "#: type must not be an empty array"),
    ({"type": 3}, "#: type must be a string or string array"),
    ({"type": ["string", 1]}, "#: type[1] must be a string"),
    ({"type": "text"}, '#: unsupported JSON Schema type "text"'),
    ({"required": "a"}, "#: required must be an array"),
    ({"properties": []}, "#: properties must be an object"),
    ({"minimum": "1"}, "#: minimum must be a number"),
    ({"minLength": -1}, "#: minLength must be a non-negative integer"),
    ({"maxItems": 2.0}, "#: maxItems must be a non-negative integer"),
    ({"enum": {}}, "#: enum must be an array"),
    ({"anyOf": {}}, "#: anyOf must be an array"),
    # Empty choices admit nothing; they used to read as absent and admit anything.
    ({"anyOf": []}, "#: anyOf must not be an empty array"),
    ({"properties": {"a": {"anyOf": []}}}, "#/properties/a: anyOf must not be an empty array"),
    ({"multipleOf": 0}, "#: multipleOf must be positive"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("schema,message", MALFORMED, ids=[m for _, m in MALFORMED])
def test_malformed_keyword_values_are_named(road, schema, message):
    with pytest.raises(ValueError) as info:
        road.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert str(info.value) == "Grammar parse error: " + message
