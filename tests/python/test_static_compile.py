"""The static compile through the public constructors on the JSON grammar in
its three texts with the cl100k_base vocabulary: the Constraint saves and
loads to the same bytes, two compiles give the same bytes, and the compile
summary line carries every key in order with consistent values."""
import pathlib
import re
import sys

import pytest

import _quarvel
from conftest import skip_or_fail

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "demo"))
import harness  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"
C = _quarvel.Constraint

SOURCES = {
    "qvel": (C.from_qvel_grammar, lambda: harness.JSON_GRAMMAR.read_text()),
    "lark": (C.from_lark, lambda: (FIXTURES / "json.lark").read_text()),
    "ebnf": (C.from_ebnf, lambda: (FIXTURES / "json.ebnf").read_text()),
}

SUMMARY_KEYS = (
    "source import_ms prepare_ms tokenizer_build_ms tokenizer_final_states tokenizer_final_transitions "
    "analyze_grammar_ms glr_table_ms terminal_coloring_ms disallowed_follows_ms analysis_wall_ms classify_ms "
    "id_map_ms terminal_dwa_ms split_terminal_dwa_total_ms global_merge_ms templates_ms compact_ms "
    "possible_matches_vocab_equiv_ms possible_matches_collect_ms possible_matches_materialize_ms "
    "shared_id_reconcile_ms possible_matches_pipeline_ms terminal_dwa_interned_ranges_before_pm_reconcile "
    "possible_matches_interned_ranges_before_pm_reconcile terminal_pm_joint_interned_ranges_before_reconcile "
    "terminal_pm_joint_interned_ranges internal_token_bytes_ms terminal_run_collapse_ms parser_dwa_ms "
    "parser_dwa_interned_ranges possible_matches_interned_ranges parser_pm_joint_interned_ranges finalize_ms "
    "compile_ms total_ms").split()


@pytest.fixture(scope="module")
def cl100k():
    try:
        token_bytes = harness.load_token_bytes("cl100k_base")
        end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")
    return _quarvel.Vocab.from_id_to_bytes(token_bytes), end


@pytest.mark.parametrize("name", ["qvel", "lark", "ebnf"])
def test_compile_saves_loads_and_repeats_byte_for_byte(cl100k, name):
    vocab, end = cl100k
    constructor, text = SOURCES[name]
    constraint = constructor(text(), vocab, [end])
    saved = constraint.save()
    assert C.load(saved, vocab).save() == saved
    assert constructor(text(), vocab, [end]).save() == saved
    assert constraint.mask_len() == (max(end, 100255) // 32) + 1


def test_summary_line_has_every_key_in_order(cl100k, capfd, monkeypatch):
    vocab, end = cl100k
    monkeypatch.setenv("QUARVEL_PROFILE_COMPILE_SUMMARY", "1")
    C.from_qvel_grammar(harness.JSON_GRAMMAR.read_text(), vocab, [end])
    lines = [l for l in capfd.readouterr().err.splitlines() if l.startswith("[quarvel/profile][compile] ")]
    assert len(lines) == 1
    pairs = [field.split("=", 1) for field in lines[0].split(" ")[1:]]
    assert [key for key, _ in pairs] == SUMMARY_KEYS
    values = dict(pairs)
    assert values["source"] == "qvel"
    assert int(values["tokenizer_final_states"]) > 0
    assert all(re.fullmatch(r"\d+\.\d{3}", values[k]) for k in SUMMARY_KEYS if k.endswith("_ms"))
    parts = sum(float(values[k]) for k in ("possible_matches_vocab_equiv_ms", "possible_matches_collect_ms",
                                           "possible_matches_materialize_ms", "shared_id_reconcile_ms"))
    assert abs(float(values["possible_matches_pipeline_ms"]) - parts) < 0.005


def test_eager_possible_matches_compile_the_same_language_and_save(cl100k, monkeypatch):
    vocab, end = cl100k
    monkeypatch.setenv("QUARVEL_EAGER_POSSIBLE_MATCHES", "1")
    constraint = C.from_qvel_grammar(harness.JSON_GRAMMAR.read_text(), vocab, [end])
    saved = constraint.save()
    assert C.load(saved, vocab).save() == saved


def test_a_failed_compile_leaves_the_next_one_working(cl100k, monkeypatch):
    vocab, end = cl100k
    monkeypatch.setenv("QUARVEL_STOP_AFTER_GLR_TABLE", "")
    with pytest.raises(BaseException, match="stopped after GLR table build by QUARVEL_STOP_AFTER_GLR_TABLE"):
        C.from_qvel_grammar(harness.JSON_GRAMMAR.read_text(), vocab, [end])
    monkeypatch.delenv("QUARVEL_STOP_AFTER_GLR_TABLE")
    assert C.from_qvel_grammar('start s; nt s ::= "a";', vocab, [end]).save()


def test_json_schema_compiles_to_a_constraint(cl100k):
    vocab, end = cl100k
    schema = '{"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}'
    constraint = C.from_json_schema(schema, vocab, [end])
    saved = constraint.save()
    assert C.load(saved, vocab).save() == saved


def test_compiled_and_loaded_masks_equal_the_dynamic_masks(cl100k):
    # The dynamic constraint walks the vocabulary at every step; the static
    # one reads its compiled record. Both must allow exactly the same tokens.
    import json
    import numpy as np
    vocab, end = cl100k
    source = harness.JSON_GRAMMAR.read_text()
    static = C.from_qvel_grammar(source, vocab, [end])
    constraints = (static, C.load(static.save(), vocab), _quarvel.DynamicConstraint.from_qvel_grammar(source, vocab, [end]))
    documents = []
    with open(harness.shared_dir() / "bench" / "schemas-public.jsonl", encoding="utf-8") as lines:
        for line in lines:
            documents += [t["tokens"] + [end] for t in json.loads(line)["tests"] if len(t["tokens"]) <= 60]
            if len(documents) >= 8:
                break
    steps = 0
    for tokens in documents[:8]:
        states = [c.start() for c in constraints]
        for token in tokens:
            masks = []
            for constraint, state in zip(constraints, states):
                words = np.zeros(constraint.mask_len(), dtype=np.int32)
                state.fill_mask(words)
                masks.append(words)
            assert np.array_equal(masks[0], masks[2]) and np.array_equal(masks[1], masks[2]), (steps, token)
            for state in states:
                state.commit_token(token)
            steps += 1
        assert all(state.is_complete() for state in states)
    assert steps > 100
