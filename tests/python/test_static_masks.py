"""The static constraint against the dynamic one: at every step of replayed
documents (and of token sequences sampled under the dynamic mask for the
ambiguous expression grammar) the `Constraint` mask equals the
`DynamicConstraint` mask bit for bit, a saved-and-loaded copy gives the same
masks, sampled mask bits agree with commits, and the built-in cross-checks
pass, under every route setting and every compile mode."""
import pytest

from conftest import skip_or_fail
from support import static_replay

CHECKS = {"QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1", "QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE": "1"}
SETTINGS = {
    "default": {},
    "eager possible matches": {"QUARVEL_EAGER_POSSIBLE_MATCHES": "1"},
    "target queue": {"QUARVEL_MASK_QUEUE_MODE": "Target"},
    "no stack fallback": {"QUARVEL_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK": "1"},
    "direct route skipped": {"QUARVEL_PROFILE_MASK_INNER": "1", "QUARVEL_PROFILE_MASK_INNER_FILE": "/dev/null"},
}
# The compile modes by one word of each (numbers other than "0" and "1" are
# not mode words).
PM_MODES = ["term", "term_compact", "parser_compact", "both", "parser", "parser_pm_compact"]
SETTINGS.update({"pm mode %d" % m: {"QUARVEL_DWA_PM_MODE": w} for m, w in enumerate(PM_MODES)})
# The terminal-run collapse: presence of the disable switch (even "0") turns
# it off; verify mode confirms every cap once more.
COLLAPSE = {
    "collapse on": {},
    "collapse disabled": {"QUARVEL_DISABLE_CERTIFIED_TERMINAL_RUN_COLLAPSE": "0"},
    "verified certificates": {"QUARVEL_VERIFY_TERMINAL_RUN_CERTIFICATES": ""},
}
SETTINGS.update({k: v for k, v in COLLAPSE.items() if v})
SETTINGS["template DFAs"] = {"QUARVEL_ENABLE_COMMIT_TEMPLATE_DFAS": "1", "QUARVEL_VALIDATE_TEMPLATE_DFA_ADVANCE": "1"}


@pytest.mark.parametrize("name", list(SETTINGS))
def test_static_masks_equal_dynamic_masks(name):
    try:
        static_replay.harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")
    report = static_replay.run_case(dict(CHECKS, **SETTINGS[name]), kinds=("qvel", "lark", "ambiguous"))
    if "not_built" in report:
        pytest.skip(report["not_built"])
    assert report["problems"] == []
    assert report["steps"] > 100


def test_static_masks_of_the_ebnf_grammar():
    try:
        static_replay.harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")
    report = static_replay.run_case(CHECKS, kinds=("ebnf",))
    assert report["problems"] == []
    assert report["steps"] > 100


def test_static_masks_with_the_end_token_text():
    """A vocabulary built from a tokenizer's whole id-to-text map gives the
    end token its text; on both roads it stays the end alone, whose bit
    equals its commit at every step (inside a JSON string too)."""
    try:
        static_replay.harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")
    report = static_replay.run_case(CHECKS, kinds=("qvel", "ambiguous"), documents=8, end_token_text=True)
    assert report["problems"] == []
    assert report["steps"] > 100


@pytest.mark.parametrize("name", list(COLLAPSE))
def test_masks_where_tokens_hold_runs_of_one_terminal(name):
    """Tokens of eight and more dashes, stars or equal signs are runs of one
    terminal: collapsed or not, the static masks are the dynamic ones."""
    try:
        static_replay.harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")
    env = dict(CHECKS, QUARVEL_DEBUG_CERTIFIED_TERMINAL_RUNS="1", **COLLAPSE[name])
    report = static_replay.run_case(env, kinds=("runs",), samples=1, steps=6)
    if "not_built" in report:
        pytest.skip(report["not_built"])
    assert report["problems"] == []
    assert report["steps"] > 10
    if "QUARVEL_DISABLE_CERTIFIED_TERMINAL_RUN_COLLAPSE" in env:
        assert report["run_collapse_lines"] == []
