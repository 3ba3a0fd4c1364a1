"""The error explanations of the JSON Schema benchmark: the declared-order
replay that marks member-order refusals, and the schema scan that sorts
accepted invalid instances by construct. A wrong explanation would hide an
invalidation error proper, so the scan is checked on schemas with and
without each construct."""
import json
import pathlib
import sys

import pytest

import _quarvel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench" / "e2e"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "demo"))
import bench_json_schema as bench  # noqa: E402

BYTES = _quarvel.Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
END = 256

NESTED = {
    "$defs": {"point": {"type": "object", "properties": {"x": {"type": "number"}, "y": {"type": "number"}}}},
    "type": "object",
    "properties": {
        "at": {"$ref": "#/$defs/point"},
        "shape": {"anyOf": [
            {"type": "object", "properties": {"kind": {"const": "dot"}}, "required": ["kind"],
             "additionalProperties": False},
            {"type": "object", "properties": {"kind": {"const": "box"}, "w": {"type": "integer"},
                                              "h": {"type": "integer"}}, "required": ["kind"],
             "additionalProperties": False}]},
        "tags": {"type": "array", "items": {"$ref": "#/$defs/point"}},
    },
    "allOf": [{"properties": {"id": {"type": "integer"}}}],
}


def test_declared_order_replay_follows_references_branches_and_members():
    text = '{"tags": [{"y": 1e5, "x": -0}], "shape": {"h": 2, "w": 1, "kind": "box"}, "at": {"y": 1.50, "x": 2}, "id": 7}'
    assert bench.rewritten_text(text, NESTED, True, False) == (
        '{"id": 7, "at": {"x": 2, "y": 1.50}, "shape": {"kind": "box", "w": 1, "h": 2}, "tags": [{"x": -0, "y": 1e5}]}')
    assert bench.rewritten_text(text, NESTED, False, False).startswith('{"at": {"x": 2, "y": 1.50}, "shape"')


@pytest.mark.parametrize("text, explanation", [
    ('{"name": "a", "id": 1}', "member order"),
    ('{"id": 1, "name": "ab", "x": {"q": 1, "p": 2}}', None),  # too long: no rewrite helps
    ('{"id": 1e2}', "number form"),
    ('{"tag": "A\\/"}', "escape form"),
    ('{"tag": "A\\/", "id": 1}', "member order"),
])
def test_refusals_of_valid_instances_are_explained_only_by_a_cause_that_holds(text, explanation):
    schema = {"type": "object", "properties": {"id": {"type": "integer", "maximum": 200},
                                               "name": {"type": "string", "maxLength": 1}, "tag": {"const": "A/"}}}
    constraint = _quarvel.DynamicConstraint.from_json_schema(json.dumps(schema), BYTES, [END])
    assert not bench.accepts_text(constraint, text.encode(), END)
    assert bench.explain_rejection(constraint, schema, text, END) == explanation


def test_plain_numbers_drop_the_exponent_and_the_negative_zero():
    assert [bench.plain_number(n) for n in ("1e2", "-1.5E-3", "-0", "-0.0", "-0.5", "12")] == [
        "100", "-0.0015", "0", "0.0", "-0.5", "12"]


@pytest.mark.parametrize("schema, constructs", [
    ({"type": "array", "uniqueItems": True}, ["uniqueItems ignored"]),
    ({"type": "array", "uniqueItems": False}, []),
    ({"properties": {"a": {"if": {"type": "string"}, "then": {"minLength": 2}}}}, ["if/then/else ignored"]),
    ({"oneOf": [{"type": "string"}, {"maxLength": 3}]}, ["oneOf read as anyOf"]),
    ({"type": "string", "format": "email", "maxLength": 9}, ["format beside length bounds"]),
    ({"type": "string", "format": "email", "maxLength": 9, "pattern": "^a"}, []),
    ({"type": "string", "format": "date"}, []),
    ({"type": "string", "format": "color"}, ["format without a check"]),
    ({"anyOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}}]}, ["anyOf of property-only open objects"]),
    ({"anyOf": [{"properties": {"a": {}}}, {"properties": {"a": {}, "b": {}}}]}, []),
    ({"$defs": {"c": {"type": "object", "properties": {"a": {}}, "additionalProperties": False}},
      "allOf": [{"$ref": "#/$defs/c"}, {"properties": {"b": {}}}]}, ["allOf merged objects unite their property lists"]),
    ({"allOf": [{"type": "string"}, {"anyOf": [{"maxLength": 2}, {"pattern": "a"}]}]},
     ["allOf members lowered as an alternative"]),
    ({"type": "integer", "multipleOf": 3, "minimum": 0, "maximum": 30}, []),
    ({"type": "integer", "multipleOf": 3}, ["integer multipleOf dropped for its range"]),
    ({"type": "object", "properties": {"a": {}}, "patternProperties": {"^a": {}}}, ["patternProperties keys that two patterns match"]),
    ({"type": "object", "properties": {"a": {"type": "integer", "minimum": 2}}, "required": ["a"]}, []),
])
def test_schema_scan_names_the_unenforced_constructs(schema, constructs):
    assert bench.unenforced_constructs(schema) == constructs


def test_summary_counts_errors_by_cause_and_proper_ones_apart():
    def result(name, constructs, *instances):
        return {"name": name, "constructs": constructs, "compile_ms": 1.0, "mask_ns": [1000], "commit_ns": [1000],
                "mismatches": [], "mismatch_count": 0, "peak_rss_mib": 1.0, "instances": list(instances)}

    accepted_invalid = {"valid": False, "accepted": True, "reason": None, "explained": None}
    report = bench.summarize([
        result("right", ["uniqueItems ignored"], {"valid": True, "accepted": True, "reason": None},
               {"valid": False, "accepted": False, "reason": "step 1: token 2 masked out", "at": "x|y"}),
        result("tagged", ["oneOf read as anyOf", "uniqueItems ignored"], accepted_invalid),
        result("proper", [], accepted_invalid, {"valid": True, "accepted": False, "reason": "step 3: token 4 masked out",
                                                "at": "a|b", "explained": "member order"}),
        {"name": "refused", "refused": "ValueError: x"},
    ])
    assert (report["all_right"], report["compiled"], report["refused"]) == (1, 3, 1)
    assert (report["invalidation_errors"], report["invalidation_errors_proper"]) == (2, 1)
    assert report["invalidation_errors_by_construct"] == {"oneOf read as anyOf": 1, "uniqueItems ignored": 1}
    assert report["validation_errors_by_cause"] == {"member order": 1}
    assert [(f["schema"], f["causes"]) for f in report["failing_instances"]] == [
        ("tagged", ["oneOf read as anyOf", "uniqueItems ignored"]), ("proper", []), ("proper", ["member order"])]


@pytest.mark.parametrize("lockstep, interleaved_steps", [
    (True, 3 * 10 + 2 * 7),
    # The k-th of 5 sequences starts k/5 of the way in: instance 0 (10
    # steps) at 0, 4 and 8, instance 1 (7 steps, refused at the last) at 1
    # and 4.
    (False, 10 + 6 + 6 + 3 + 2),
])
def test_interleaved_and_threaded_replays_are_compared_over_the_same_steps(lockstep, interleaved_steps):
    # Two instances of unequal length, one refused part way: five
    # round-robin sequences replay them three and two times, and the
    # one-sequence figures they are set against must count the same steps,
    # commits included, and the same masks step by step. Threads replay
    # every instance once each, and no call is lost.
    def instance(text, valid):
        return {"text": text, "valid": valid, "tokens": list(text.encode())}

    line = json.dumps({"name": "point", "schema": {"type": "object", "properties": {"x": {"type": "integer"}},
                                                   "required": ["x"], "additionalProperties": False},
                       "tests": [instance('{"x": 12}', True), instance('{"x": "a"}', False)]})
    result = bench.run_schema(_quarvel, BYTES, {i: bytes([i]) for i in range(256)}, END, 257, 0, line,
                              options={"digest": True, "interleave": 5, "lockstep": lockstep, "threads": 3})
    one_sequence = len(result["mask_ns"])
    assert [instance["accepted"] for instance in result["instances"]] == [True, False]
    for mode, steps in (("interleave", interleaved_steps), ("threads", 3 * one_sequence)):
        figures = result[mode]
        assert figures["mask_differences"] == 0 and not figures["errors"]
        assert len(figures["mask_ns"]) == len(figures["same_mix"]["mask_ns"]) == steps
        assert len(figures["commit_ns"]) == len(figures["same_mix"]["commit_ns"]) == steps
    report = bench.summarize([result])
    assert set(report["interleave"]["ratio"]) == {"mask", "commit"}


def test_a_sequence_started_part_way_is_checked_against_the_masks_of_its_own_steps():
    # A sequence that starts at step 3 of an instance must match that
    # instance's masks from step 3 on, and not match those of another
    # instance whose masks differ there.
    constraint = _quarvel.DynamicConstraint.from_json_schema(
        json.dumps({"type": "object", "properties": {"x": {"type": "integer"}, "y": {"type": "string"}}}), BYTES, [END])
    texts = ['{"x": 12}', '{"y": "a"}']
    expected = []
    for text in texts:
        steps = bench.StepDigests()
        bench.bench_json.replay(constraint, bench.harness.new_bitmask(constraint.mask_len()), list(text.encode()), END,
                                {"mask": [], "commit": []}, bench.bench_json.Oracle(constraint, 0, 0, 0, 257, END),
                                {}, digest=steps)
        expected.append(steps.steps)
    for number, text in enumerate(texts):
        sequence = bench.Sequence(constraint, number, list(text.encode()), END, expected, skip=3)
        while not sequence.advance({"mask": [], "commit": []}):
            pass
        assert sequence.matches()
        sequence.expected = expected[1 - number][3:]
        assert not sequence.matches()
