"""The parse-table passes keep the language: under the legacy and the Lalr
constructions, with every pass on and with each pass or budget switched off
or squeezed, the replays of `static_replay` (static against dynamic masks,
masks against commits, the library's own cross-checks) find no problem, and
every sequence's digest over masks, commit outcomes and `is_complete` equals
the digest of the same replay with all passes off and with the default
construction of grammar texts. Each setting runs in a fresh process."""
import functools

import pytest

from conftest import skip_or_fail
from support import static_replay

CHECKS = {"QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1", "QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE": "1"}
# The "runs" grammar is left out: its static compile alone takes minutes per
# setting (test_static_masks replays it once).
KINDS = ("qvel", "lark", "ebnf", "ambiguous", "units")
ALL_PASSES_OFF = {
    "QUARVEL_ROW_BISIM_MAX_PRE_MERGE_STATES": "1",
    "QUARVEL_DISABLE_UNIT_REDUCTION_INLINING": "1",
    "QUARVEL_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION": "1",
    "QUARVEL_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT": "1",
    "QUARVEL_DISABLE_DEFAULT_ACTION_ROWS": "1",
}
SETTINGS = {
    "defaults": {},
    "no first row merge": {"QUARVEL_ROW_BISIM_MAX_PRE_MERGE_STATES": "1"},
    "no unit inlining": {"QUARVEL_DISABLE_UNIT_REDUCTION_INLINING": "1"},
    "iterative row merge": {"QUARVEL_FORCE_ITERATIVE_ROW_MERGE": "1"},
    "full second row merge": {"QUARVEL_INCREMENTAL_ROW_MERGE": "0"},
    "no canonicalization": {"QUARVEL_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION": "1"},
    "no suffix quotient": {"QUARVEL_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT": "1"},
    "no default rows": {"QUARVEL_DISABLE_DEFAULT_ACTION_ROWS": "1"},
    "one inlining iteration": {"QUARVEL_UNIT_REDUCTION_INLINE_MAX_ITERATIONS": "1"},
    "one guarded stack effect": {"QUARVEL_MAX_GUARDED_STACK_EFFECTS": "1"},
    "suffix quotient caps 1": {"QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES": "1",
                               "QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS": "1",
                               "QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH": "1"},
    "suffix quotient caps 2": {"QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES": "2",
                               "QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS": "2",
                               "QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH": "2"},
}
CONSTRUCTIONS = ("legacy", "lalr")
# Settings whose switches only the passes of legacy tables read (unit
# inlining, canonicalization, the suffix quotient, and the incremental
# second merge, which needs inlining). Under lalr the replay of such a
# setting would repeat that of the defaults; that the setting leaves every
# lalr table as the defaults build it is shown by a compile of the dynamic
# constraints alone, whose saved bytes hold the table's cells.
LEGACY_ONLY = ("no unit inlining", "full second row merge", "no canonicalization", "no suffix quotient",
               "one inlining iteration", "one guarded stack effect", "suffix quotient caps 1",
               "suffix quotient caps 2")


def require_vocab():
    try:
        static_replay.harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")


@functools.lru_cache(maxsize=None)
def table_digests(env_items):
    return static_replay.table_digests(dict(env_items), kinds=KINDS)


@functools.lru_cache(maxsize=None)
def reference_digests(env_items):
    report = static_replay.run_case(dict(CHECKS, **dict(env_items)), kinds=KINDS, documents=4, samples=3)
    assert report["problems"] == []
    return report["digests"]


def test_all_passes_off_gives_the_default_construction_s_digests():
    require_vocab()
    core_lac = reference_digests(())
    assert sum(len(d) for d in core_lac.values()) >= 15
    assert reference_digests(tuple(dict(ALL_PASSES_OFF, QUARVEL_GLR_TABLE_CONSTRUCTION="legacy").items())) == core_lac


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("name", list(SETTINGS))
def test_every_setting_gives_the_language_s_digests(construction, name):
    require_vocab()
    env = dict(CHECKS, QUARVEL_GLR_TABLE_CONSTRUCTION=construction, **SETTINGS[name])
    if construction == "lalr" and name in LEGACY_ONLY:
        defaults = dict(CHECKS, QUARVEL_GLR_TABLE_CONSTRUCTION=construction)
        assert table_digests(tuple(env.items())) == table_digests(tuple(defaults.items()))
        return
    report = static_replay.run_case(env, kinds=KINDS, documents=4, samples=3)
    assert report["problems"] == []
    assert report["digests"] == reference_digests(())
