"""The `_internal` stack views and the timed, profiled and per-advance token
commits on static states: dictionary shapes and key orders, the counter,
history and cache rules of the measured commits, and the measured commits
replayed beside `commit_token` with the same stacks after every step."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _quarvel

I = _quarvel._internal
ROOT = pathlib.Path(__file__).resolve().parents[2]

BYTES = b'[]{}",:0123456789 abtrue+.e-'
TOKENS = {i: bytes([b]) for i, b in enumerate(BYTES)}
TOKENS.update({30: b"[1", 31: b'{"', 32: b"]]", 33: b"1]", 34: b', "a": '})
BY_BYTES = {v: k for k, v in TOKENS.items()}
UNKNOWN = 99
AMBIGUOUS = 'start e; nt e ::= e "+" e | N; t N ::= /[0-9]+/;'

COMMIT_KEYS = (
    "total_ns scan_ns prune_ns queue_ns fuse_ns initial_exec_ns exec_ns queue_exec_ns queue_match_ns "
    "queue_enqueue_ns queue_bookkeeping_ns advance_ns advance_may_check_ns advance_core_ns "
    "advance_future_disallow_ns actionable_ns may_advance_ns n_tokenizer_states n_queue_entries n_advances "
    "adv_n_reduces_above_floor adv_n_floor_crossings adv_n_nondet_waves adv_n_nondet_branches adv_clone_ns "
    "adv_fast_path_ns adv_stack_shift_apply_ns adv_det_ns adv_det_floor_cross_ns adv_nondet_ns adv_vstack_len "
    "adv_gss_depth adv_det_exit_reason adv_det_exit_state adv_n_det_action_lookups adv_n_det_goto_lookups "
    "adv_n_det_popn_ops adv_n_nondet_reduce_ops adv_n_nondet_merges adv_n_nondet_isolates adv_nondet_det_ns "
    "adv_nondet_det_floor_cross_ns adv_summary_ns fast_path_total_ns fast_path_tokenizer_exec_ns "
    "fast_path_match_scan_ns fast_path_end_state_check_ns fast_path_prune_ns fast_path_advance_ns "
    "fast_path_future_disallow_ns fast_path_fuse_ns fast_path_state_update_ns failed_fast_path_probe_ns "
    "linear_fast_path_total_ns linear_fast_path_exec_ns linear_fast_path_match_scan_ns "
    "linear_fast_path_end_state_check_ns linear_fast_path_advance_ns linear_fast_path_action_lookup_ns "
    "linear_fast_path_carried_gate_ns linear_fast_path_materialize_ns linear_fast_path_apply_action_wall_ns "
    "linear_fast_path_profile_bookkeeping_ns linear_fast_path_future_disallow_ns linear_fast_path_fuse_ns "
    "linear_fast_path_eligibility_ns linear_fast_path_setup_ns linear_fast_path_state_update_ns "
    "linear_fast_path_steps").split()
PER_ADVANCE_PROFILE_KEYS = [k for k in COMMIT_KEYS if k not in (
    "failed_fast_path_probe_ns", "linear_fast_path_eligibility_ns", "linear_fast_path_setup_ns",
    "linear_fast_path_state_update_ns")]
SHAPE = ("path_count top_values_count upper_branch_nodes upper_interface_nodes lower_nodes lower_general_nodes "
         "lower_segment_nodes total_unique_nodes total_edges accumulator_instances max_depth").split()
ADVANCE_KEYS = (["terminal_id", "tokenizer_state", "gss_stacks_before", "gss_stacks_after"]
                + ["gss_before_" + s for s in SHAPE] + ["gss_" + s for s in SHAPE]
                + "match_start match_end token_bound match_bytes pure_shift deterministic_entered "
                  "deterministic_finished nondeterministic_entered vstack_len n_reduces_above_floor "
                  "n_floor_crossings n_nondet_waves n_nondet_branches top_states gss_depth total_ns clone_ns "
                  "fast_path_ns stack_shift_apply_ns det_ns det_floor_cross_ns nondet_ns nondet_det_ns "
                  "nondet_det_floor_cross_ns det_exit_reason det_exit_state n_det_action_lookups "
                  "n_det_goto_lookups n_det_popn_ops n_nondet_reduce_ops n_nondet_merges n_nondet_isolates".split()
                + ["summary_ns"])


def vocab():
    return _quarvel.Vocab.from_id_to_bytes(TOKENS)


@pytest.fixture(scope="module")
def json_constraint():
    return _quarvel.Constraint.from_qvel_grammar((ROOT / "demo" / "json.qvel").read_text(), vocab())


def words_for(state_constraint_tokens=len(TOKENS) + 200):
    return np.zeros((state_constraint_tokens + 31) // 32, dtype=np.int32)


def tokens_of(text):
    return [BY_BYTES[bytes([b])] for b in text]


def test_fresh_state_views_and_key_orders(json_constraint):
    state = json_constraint.start()
    assert I.parser_root_count(state) == 1
    assert (I.parser_path_count(state, 10), I.parser_path_count(state, 0)) == (1, 0)
    assert I.debug_parser_stacks(state) == [(0, [([0], [])])]
    words = words_for()
    first = I.fill_mask_profiled(state, words)
    assert len(first) == 76 and first["cache_hit"] == 1
    assert all(v == 0 for k, v in first.items() if k not in ("total_ns", "cache_hit"))
    profile = I.commit_token_profiled(state, BY_BYTES[b"["])
    assert list(profile) == COMMIT_KEYS
    assert all(isinstance(v, int) and v >= 0 for v in profile.values())
    result = I.commit_token_per_advance(state, BY_BYTES[b"1"])
    assert list(result) == ["advances", "final_stacks", "commit_profile"]
    assert list(result["commit_profile"]) == PER_ADVANCE_PROFILE_KEYS
    assert result["advances"], "a digit after '[' advances the parse"
    for advance in result["advances"]:
        assert [k for k in advance if k != "trace"] == ADVANCE_KEYS
        assert advance["match_bytes"] == b"1"[advance["match_start"]:advance["match_end"]]
        assert advance["gss_before_path_count"] == len(advance["gss_stacks_before"])


def test_dynamic_states_are_refused():
    dynamic = _quarvel.DynamicConstraint.from_qvel_grammar((ROOT / "demo" / "json.qvel").read_text(), vocab())
    state = dynamic.start()
    for call in (lambda: I.parser_root_count(state), lambda: I.parser_path_count(state, 1),
                 lambda: I.debug_parser_stacks(state), lambda: I.commit_token_timed_ns(state, 0),
                 lambda: I.commit_token_profiled(state, 0), lambda: I.commit_token_per_advance(state, 0),
                 lambda: I.fill_mask_profiled(state, words_for())):
        with pytest.raises(TypeError):
            call()


UNKNOWN_MESSAGE = f"commit_token: token_id {UNKNOWN} not in vocabulary or special-token terminals"

# (entry, token, error, counter moved so the next fill recomputes)
COMMIT_RULES = [
    ("commit_token_timed_ns", b"[", None, True),
    ("commit_token_timed_ns", UNKNOWN, UNKNOWN_MESSAGE, True),
    ("commit_token_timed_ns", b"]", "commit rejected: no valid parser states remain", True),
    ("commit_token_profiled", b"[", None, True),
    ("commit_token_profiled", UNKNOWN, UNKNOWN_MESSAGE, False),
    ("commit_token_profiled", b"]", "commit rejected: no valid parser states remain", True),
    ("commit_token_per_advance", UNKNOWN, UNKNOWN_MESSAGE, False),
    ("commit_token_per_advance", b"]", "commit rejected: no valid parser states remain", True),
]


@pytest.mark.parametrize("entry,token,error,moved", COMMIT_RULES, ids=[f"{r[0]}-{r[1]!r}" for r in COMMIT_RULES])
def test_counter_history_and_cache_rules(json_constraint, entry, token, error, moved):
    state = json_constraint.start(max_rollback_tokens=1)
    words = words_for()
    state.fill_mask(words)
    token_id = BY_BYTES[token] if isinstance(token, bytes) else token
    if error is None:
        getattr(I, entry)(state, token_id)
    else:
        with pytest.raises(ValueError, match=error.replace("(", r"\(")):
            getattr(I, entry)(state, token_id)
    assert state.is_failed() is (error is not None and token != UNKNOWN)
    # No history entry was written.
    with pytest.raises(ValueError):
        state.rollback(1)
    assert I.fill_mask_profiled(state, words_for())["cache_hit"] == (0 if moved else 1)


def replay_side_by_side(constraint, token_ids):
    plain, timed, profiled, per_advance = (constraint.start() for _ in range(4))
    for step, t in enumerate(token_ids):
        plain.commit_token(t)
        I.commit_token_timed_ns(timed, t)
        I.commit_token_profiled(profiled, t)
        final = I.commit_token_per_advance(per_advance, t)["final_stacks"]
        expected = I.debug_parser_stacks(plain)
        for other in (timed, profiled, per_advance):
            assert sorted(I.debug_parser_stacks(other)) == sorted(expected), f"step {step}"
        assert sorted((s, sorted(stacks)) for s, stacks in final) == \
            sorted((s, sorted(v for v, _ in stacks)) for s, stacks in expected), f"step {step}"


REPLAYS = [b'{"a": [1, 2.5e3, true], "b": {}}', b"[[1], [2, 3]] ", b'  "ab"', b"12345"]


@pytest.mark.parametrize("text", REPLAYS)
def test_measured_commits_give_the_stacks_of_commit_token(json_constraint, text):
    replay_side_by_side(json_constraint, tokens_of(text))


def test_multi_byte_tokens_replay_side_by_side(json_constraint):
    replay_side_by_side(json_constraint, [31, BY_BYTES[b"a"], BY_BYTES[b"\""], BY_BYTES[b":"], 30, 33, 34, 30, 33,
                                          BY_BYTES[b"}"]])


def test_stack_views_follow_an_ambiguous_parse():
    constraint = _quarvel.Constraint.from_qvel_grammar(AMBIGUOUS, vocab())
    state = constraint.start()
    listed_at_limit = False
    for _ in range(40):
        state.commit_token(BY_BYTES[b"1"])
        paths = I.parser_path_count(state, 1 << 40)
        assert I.parser_path_count(state, 3) == min(paths, 3)
        assert I.parser_root_count(state) >= 1
        try:
            listed = I.debug_parser_stacks(state)
        except BaseException as error:  # the internal error is no Exception
            # The limit holds per tokenizer state, so only a total above it can trip it.
            assert "stack enumeration exceeded explicit limit" in str(error)
            assert paths > 4096
            break
        assert sum(len(stacks) for _, stacks in listed) == paths
        listed_at_limit = listed_at_limit or paths > 1
        state.commit_token(BY_BYTES[b"+"])
    else:
        pytest.fail("the parse never held more than 4096 stacks under one tokenizer state")
    assert listed_at_limit


CHILD = r"""
import json, pathlib, sys
sys.path.insert(0, sys.argv[1])
import test_internal_profiling as t
c = t._quarvel.Constraint.from_qvel_grammar(t.AMBIGUOUS, t.vocab())
s = c.start()
out = []
for b in (b"1", b"+", b"1"):
    out.extend("trace" in a for a in t.I.commit_token_per_advance(s, t.BY_BYTES[b])["advances"])
print(json.dumps(out))
"""


@pytest.mark.parametrize("setting,traced", [(None, False), ("1", True), ("0", False)])
def test_advance_trace_switch_is_read_once_per_process(setting, traced):
    env = dict(os.environ)
    env.pop("QUARVEL_PROFILE_ADVANCE_TRACE", None)
    if setting is not None:
        env["QUARVEL_PROFILE_ADVANCE_TRACE"] = setting
    out = subprocess.run([sys.executable, "-c", CHILD, str(pathlib.Path(__file__).parent)], env=env,
                         capture_output=True, text=True, check=True)
    flags = __import__("json").loads(out.stdout.strip().splitlines()[-1])
    assert flags and all(f is traced for f in flags)


@pytest.mark.parametrize("value,allowed", [(" yes ", True), ("TRUE", True), ("y", False), (None, False)])
def test_fast_path_permission_is_read_at_every_call(json_constraint, monkeypatch, value, allowed):
    if value is None:
        monkeypatch.delenv("QUARVEL_PROFILE_ALLOW_FAST_PATHS", raising=False)
    else:
        monkeypatch.setenv("QUARVEL_PROFILE_ALLOW_FAST_PATHS", value)
    state = json_constraint.start()
    profile = I.commit_token_per_advance(state, BY_BYTES[b"["])["commit_profile"]
    # The single-state fast path serves "[" on a fresh state; the general
    # path always takes at least one worklist entry.
    assert (profile["n_queue_entries"] == 0) is allowed
