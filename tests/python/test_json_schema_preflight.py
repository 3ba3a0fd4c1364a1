"""JSON Schema preflight in compatibility mode: overlapping patternProperties
are refused before the node count. Compatibility mode is off in any process
whose executable name says test, so these cases run in a child interpreter."""
import json

from support.child_case import run_case

OVERLAP = {"type": "object", "patternProperties": {"a.*": {}, ".*a": {}}}
DISJOINT = {"type": "object", "patternProperties": {"^a$": {"type": "string"}, "^b$": {"type": "integer"}}}
EXEMPT = {"type": "object", "patternProperties": {"a.*": {}, ".*a": {}},
          "properties": {"x": {"type": "object", "patternProperties": {"additionalProperties": {}, "type": {}}}}}
NOT_DISJOINT = "Grammar parse error: patternProperty regexes /a.*/ and /.*a/ are not disjoint"

# (schema, environment of that import, expected message or its start; None compiles)
CASES = [
    (OVERLAP, {}, NOT_DISJOINT),
    (DISJOINT, {}, None),
    (EXEMPT, {}, None),
    (OVERLAP, {"QUARVEL_JSON_SCHEMA_MAX_NODES": "1"}, NOT_DISJOINT),
    (OVERLAP, {"QUARVEL_JSON_SCHEMA_ALLOW_LARGE": "1"}, NOT_DISJOINT),
    (DISJOINT, {"QUARVEL_JSON_SCHEMA_MAX_NODES": "1"}, "Grammar parse error: schema too large: nodes=7 limit=1 "),
    ({"patternProperties": {"a": {}, "b": {}, "(": {}}}, {}, "Grammar parse error: invalid patternProperties regex (: "),
]

CHILD = """
import json, os, _quarvel
V = _quarvel.Vocab.from_id_to_bytes({b: bytes([b]) for b in range(256)})
def outcome(schema, env):
    os.environ.update(env)
    try:
        _quarvel.DynamicConstraint.from_json_schema(json.dumps(schema), V, [256])
        return None
    except ValueError as error:
        return str(error)
    finally:
        for name in env:
            del os.environ[name]
result = [outcome(schema, env) for schema, env in json.loads(%r)]
"""


def child_messages(cases, compat, stack_kb=0):
    code = CHILD % json.dumps([[schema, env] for schema, env, _ in cases])
    outcome = run_case(code, stack_kb=stack_kb, env={"QUARVEL_PELLUCIDOR_COMPAT": compat})
    assert outcome.kind == "ok", outcome
    return outcome.value


def test_compatibility_check_in_a_child_process():
    messages = child_messages(CASES, "1")
    for (schema, env, expected), message in zip(CASES, messages):
        if expected is None:
            assert message is None, (schema, env)
        else:
            assert message is not None and message.startswith(expected), (schema, env, message)


def test_check_is_off_without_compatibility_mode():
    assert child_messages([(OVERLAP, {}, None)], "0") == [None]


def test_deep_and_hard_patterns_on_a_small_stack():
    deep = "(" * 240 + "a" + ")" * 240
    hard = "^(a|b)*a(a|b){20}$"
    cases = [({"patternProperties": {deep: {}, "^b$": {}}}, {}, None),
             ({"patternProperties": {hard: {}, hard.replace(")*a", ")*b"): {}}}, {}, None)]
    deep_message, hard_message = child_messages(cases, "1", stack_kb=256)
    assert deep_message is None
    assert hard_message.startswith("Grammar parse error: can't determine if patternProperty regexes /")
    assert hard_message.endswith("/ are disjoint")


def test_many_patterns_stop_at_the_document_work_limit():
    # 1000 patterns make half a million pairs; the check gives up early instead of running on.
    schema = {"type": "object", "patternProperties": {f"^p{i}_": {} for i in range(1000)}}
    [message] = child_messages([(schema, {}, None)], "1")
    assert message.startswith("Grammar parse error: can't determine if patternProperty regexes /^p")
    assert message.endswith(": the work limit of 250000 for the document's patternProperties pairs is used up")
