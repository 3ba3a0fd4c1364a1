"""The lexer-state and vocabulary-token equivalences never change a mask:
with the max-length pass run on every lexer (or skipped everywhere), either
refinement round, and the vocabulary-token equivalence of the eager
possible matches under each of its switches and thread counts, the static
masks, commit outcomes and `is_complete` of the JSON grammars equal the
`DynamicConstraint`'s at every replayed step. The lexer-group grammar runs
without the adaptive lexer, so its lexer has epsilon edges.

The switches are read once per process, so every setting runs in a fresh
interpreter."""
import pytest

from conftest import skip_or_fail
from support import static_replay

CHECKS = {"QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1", "QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE": "1"}
EVERY_LABEL = ",".join("p%d" % i for i in range(12))
MAX_LENGTH_ON = {"QUARVEL_L1_MAX_LENGTH_MIN_STATES": "1"}
PM_EQUIV = {"QUARVEL_EAGER_POSSIBLE_MATCHES": "1", "QUARVEL_PM_VOCAB_EQUIV": "1"}

SETTINGS = {
    "defaults": {},
    "max-length skipped everywhere": {"QUARVEL_SKIP_MAX_LENGTH_PARTITIONS": EVERY_LABEL},
    "max-length on every lexer": MAX_LENGTH_ON,
    "max-length, sorted rounds": dict(MAX_LENGTH_ON, QUARVEL_MAX_LENGTH_REFINE_MODE="sorted"),
    "max-length, interned rounds": dict(MAX_LENGTH_ON, QUARVEL_MAX_LENGTH_REFINE_MODE="interned"),
    "vocabulary equivalence": PM_EQUIV,
    "vocabulary equivalence, caller's state order": dict(PM_EQUIV, QUARVEL_DISABLE_DIVERSITY_STATE_ORDER="1"),
    "vocabulary equivalence, ungrouped batches": dict(PM_EQUIV, QUARVEL_VOCAB_UNGROUPED_BATCH="1"),
    "vocabulary equivalence, batches of one": dict(PM_EQUIV, QUARVEL_VOCAB_EQUIV_BATCH_SIZE="1"),
    "vocabulary equivalence, token by token": dict(PM_EQUIV, QUARVEL_DISABLE_TRIE_WALK="1"),
    "vocabulary equivalence, dense dirty finish": dict(PM_EQUIV, QUARVEL_DISABLE_VOCAB_SPARSE_DIRTY_FINISH="1"),
    "vocabulary equivalence, one thread": dict(PM_EQUIV, QUARVEL_COMPILE_THREADS="1"),
    "vocabulary equivalence, eight threads": dict(PM_EQUIV, QUARVEL_COMPILE_THREADS="8"),
}
GRAMMAR_SETS = {
    "json": (("qvel", "lark"), {}),
    "lexer groups, epsilon lexer": (("groups",), {"QUARVEL_LEXER_ADAPTIVE": "0"}),
}


def need_vocab():
    try:
        static_replay.harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")


@pytest.mark.parametrize("grammars", list(GRAMMAR_SETS))
@pytest.mark.parametrize("name", list(SETTINGS))
def test_static_masks_equal_dynamic_masks(name, grammars):
    need_vocab()
    kinds, env = GRAMMAR_SETS[grammars]
    report = static_replay.run_case(dict(CHECKS, **env, **SETTINGS[name]), kinds=kinds, documents=3)
    if "not_built" in report:
        pytest.skip(report["not_built"])
    assert report["problems"] == []
    assert report["steps"] > 30
