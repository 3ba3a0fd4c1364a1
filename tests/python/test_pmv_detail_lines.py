"""The possible-match detail lines of an eager static compile: five lines in
stage order with every key, printed only for QUARVEL_PROFILE_PMV_DETAIL=1,
with the counts of a grammar whose possible matches can be read off by hand.

Grammar A B with A = "a", B = "b" over the ranks a, ab, b, c, x: from the
state before A the ranks 0..1 match A, from the state before B rank 2
matches B. Two labels, two groups of one interval each, events at 0, 2 and
3; the segments [0, 2), [2, 3), [3, 5) open {A}, {B} and nothing, three
distinct signatures, so three internal tokens on the mask path."""
import re

import pytest

import _quarvel

GRAMMAR = 'start s; nt s ::= A B; t A ::= "a"; t B ::= "b";'
TOKENS = {b"a": 0, b"b": 1, b"ab": 2, b"c": 3, b"x": 4}
PREFIX = "[quarvel/profile][pmv_detail] stage="

# Per stage word its keys in order; a value to compare, or None for a
# duration with three decimals, or a callable check.
EXPECTED = [
    ("group_sweep_events", [("sweep_events_ms", None), ("event_positions", "3"), ("total_group_events", "4"),
                            ("used_state_classes", lambda v: int(v) >= 2), ("total_group_intervals", "2"),
                            ("terminal_groups", "2"), ("terminal_labels", "2"), ("group_label_refs", "2")]),
    ("sweep", [("sweep_ms", None), ("segments", "3"), ("signature_build_ms", None), ("signature_lookup_ms", None),
               ("assignment_ms", None), ("active_group_signature_cache_hits", "0"),
               ("active_group_signature_cache_misses", "3"), ("active_group_signature_build_ms", None),
               ("label_signature_build_ms", None), ("unique_signatures", "3"), ("max_active_signature_len", "1"),
               ("mean_active_signature_len", "0.667"), ("max_active_groups", "1"), ("mean_active_groups", "0.667")]),
    ("sort_dedup", [("sort_dedup_ms", None), ("internal_signature_classes", "3")]),
    ("ids_by_label", [("ids_by_label_ms", None), ("label_entries", "2"), ("terminal_ids", "2"),
                      ("bitmask_path_used", "true")]),
    ("weights", [("weights_ms", None), ("terminal_ids", "2"), ("state_token_sets", "2"), ("bitmask_path_used", "true"),
                 ("bitmask_unique_masks", "2"), ("bitmask_mask_cache_hits", "0"),
                 ("bitmask_mask_cache_misses", "2")]),
]


def compile_lines(monkeypatch, capfd, value):
    monkeypatch.setenv("QUARVEL_EAGER_POSSIBLE_MATCHES", "1")
    if value is None:
        monkeypatch.delenv("QUARVEL_PROFILE_PMV_DETAIL", raising=False)
    else:
        monkeypatch.setenv("QUARVEL_PROFILE_PMV_DETAIL", value)
    capfd.readouterr()
    _quarvel.Constraint.from_qvel_grammar(GRAMMAR, _quarvel.Vocab.from_dict(TOKENS), [9])
    return [l[len(PREFIX):] for l in capfd.readouterr().err.splitlines() if l.startswith(PREFIX)]


def test_detail_lines_count_the_stages(monkeypatch, capfd):
    lines = compile_lines(monkeypatch, capfd, "1")
    assert [l.split(" ", 1)[0] for l in lines] == [stage for stage, _ in EXPECTED]
    for line, (stage, keys) in zip(lines, EXPECTED):
        pairs = [field.split("=", 1) for field in line.split(" ")[1:]]
        assert [k for k, _ in pairs] == [k for k, _ in keys], stage
        for (key, value), (_, want) in zip(pairs, keys):
            if want is None:
                assert re.fullmatch(r"\d+\.\d{3}", value), (stage, key, value)
            elif callable(want):
                assert want(value), (stage, key, value)
            else:
                assert value == want, (stage, key)


@pytest.mark.parametrize("value", [None, "true", "", " 1"])
def test_detail_lines_need_exactly_one(monkeypatch, capfd, value):
    assert compile_lines(monkeypatch, capfd, value) == []
