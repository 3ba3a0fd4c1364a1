"""JSON Schema limits whose work grows faster than the schema: each is
checked on a cheap count before anything is built, so an oversized schema is
refused at once with a ValueError naming the limit on both roads, instead of
running for a minute into gigabytes. Each case runs in a child interpreter so
that a regression shows as a timeout, not as a stalled suite."""
import pytest

import _quarvel
from support.child_case import run_case
from test_json_schema import BYTE_VOCAB, END, accepts

# (name, Python expression building the schema, words the refusal must hold)
CASES = [
    ("open object of 2,000 optional properties",
     '{"type": "object", "properties": {f"p{i}": {"type": "integer"} for i in range(2000)}}',
     ["MAX_OBJECT_MEMBER_PATHS"]),
    ("open object of 1,300 optional properties",
     '{"type": "object", "properties": {f"p{i}": {"type": "integer"} for i in range(1300)}}',
     ["MAX_OBJECT_MEMBER_PATHS"]),
    ("closed object of 1,300 optional properties",
     '{"type": "object", "properties": {f"p{i}": {} for i in range(1300)}, "additionalProperties": False}',
     ["MAX_OBJECT_MEMBER_PATHS"]),
    ("20,000 required properties",
     '{"type": "object", "properties": {f"p{i}": {"type": "integer"} for i in range(20000)},'
     ' "required": [f"p{i}" for i in range(20000)]}',
     ["MAX_OBJECT_MEMBERS"]),
    ("20,000 required names, none declared",
     '{"type": "object", "required": [f"p{i}" for i in range(20000)]}',
     ["MAX_OBJECT_MEMBERS"]),
    ("10,000 prefixItems",
     '{"type": "array", "prefixItems": [{"type": "integer"}] * 10000}',
     ["MAX_TUPLE_ITEM_COPIES"]),
    ("10,000 items as a list, nothing after",
     '{"type": "array", "items": [{"type": "string"}] * 10000, "additionalItems": False}',
     ["MAX_TUPLE_ITEM_COPIES"]),
    ("over the node limit in one object of 150,000 members",
     '{"type": "object", "properties": {f"p{i}": {"type": "integer"} for i in range(150000)}}',
     ["schema too large", "QUARVEL_JSON_SCHEMA_MAX_NODES"]),
    ("over the node limit in 150,000 definitions",
     '{"$defs": {f"d{i}": {"type": "integer"} for i in range(150000)}, "$ref": "#/$defs/d0"}',
     ["schema too large", "QUARVEL_JSON_SCHEMA_MAX_NODES"]),
    ("allOf of ten required choices of four names",
     '{"type": "object", "properties": {f"p{i}": {} for i in range(40)}, "allOf": ['
     '{"anyOf": [{"required": [f"p{4 * g + k}"]} for k in range(4)]} for g in range(10)]}',
     ["MAX_REQUIRED_CHOICE_COMBINATIONS"]),
]

CHILD = """
import json, _quarvel
V = _quarvel.Vocab.from_id_to_bytes({b: bytes([b]) for b in range(256)})
text = json.dumps(%s)
result = []
for road in (_quarvel.DynamicConstraint, _quarvel.Constraint):
    try:
        road.from_json_schema(text, V, [256])
        result.append(None)
    except ValueError as error:
        result.append(str(error))
"""


@pytest.mark.parametrize("build,words", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_oversized_schemas_are_refused_at_once_naming_the_limit(build, words):
    # Before these checks the cases ran 30 s to minutes, most into MemoryError.
    outcome = run_case(CHILD % build, timeout=60)
    assert outcome.kind == "ok", outcome
    for message in outcome.value:
        assert message is not None and message.startswith("Grammar parse error: "), outcome.value
        assert all(word in message for word in words), message



@pytest.mark.parametrize("size", [3, 40])
def test_a_duplicate_member_keeps_its_first_place_and_last_value(size):
    # Small objects are searched, large ones indexed: the same rule for both.
    members = ", ".join(f'"k{i}": {i}' for i in range(1, size))
    constraint = _quarvel.DynamicConstraint.from_json_schema(
        '{"const": {"k0": 0, ' + members + ', "k0": "last"}}', BYTE_VOCAB, [END])
    written = ", ".join(f'"k{i}": {i}' for i in range(1, size))
    assert accepts(constraint, '{"k0": "last", ' + written + "}")
    assert not accepts(constraint, '{"k0": 0, ' + written + "}")
    assert not accepts(constraint, "{" + written + ', "k0": "last"}')
