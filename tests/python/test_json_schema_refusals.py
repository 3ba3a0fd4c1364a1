"""JSON Schemas refused at compile time on both roads: keyword values of the
wrong form, named by keyword."""
import json

import pytest

import _quarvel
from test_json_schema import BYTE_VOCAB, END

ROADS = [_quarvel.DynamicConstraint, _quarvel.Constraint]
ROAD_IDS = ["dynamic", "static"]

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
    ({"multipleOf": 0}, "#: multipleOf must be positive"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("schema,message", MALFORMED, ids=[m for _, m in MALFORMED])
def test_malformed_keyword_values_are_named(road, schema, message):
    with pytest.raises(ValueError) as info:
        road.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert str(info.value) == "Grammar parse error: " + message
