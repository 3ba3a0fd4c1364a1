"""Compaction and the terminal merges never change a mask: under every
compaction layout, token-merge strategy and compacting compile mode, and under
the token-deterministic terminal merge with each of its switches and its
built-in cross-check, the static masks of the JSON grammars equal the
`DynamicConstraint` masks at every replayed step. The saved constraint is
the same between two compiles with equal settings and whatever the size of
the compaction pool.

The switches are read once per process, so every setting runs in a fresh
interpreter."""
import pytest

from conftest import skip_or_fail
from support import static_replay
from support.child_case import run_case

CHECKS = {"QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1", "QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE": "1"}
# The compile modes that compact, by the words that select them.
MODES = {1: "term_compact", 2: "parser_compact", 3: "both", 5: "parser_pm_compact"}
ALMOST = {"QUARVEL_ALMOST_OPTIMAL_COMPACTION": "1"}
EXACT = {"QUARVEL_GLOBALLY_EXACT_COMPACTION": "1"}
TOKEN_NWA_CHECK = {"QUARVEL_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE": "1"}


def mode(m, **extra):
    return dict(extra, QUARVEL_DWA_PM_MODE=MODES[m])


SETTINGS = {"mode %d" % m: mode(m) for m in MODES}
SETTINGS.update({
    "almost optimal, mode 3": mode(3, **ALMOST),
    "almost optimal, mode 1": mode(1, **ALMOST),
    "globally exact, mode 5": mode(5, **EXACT),
    "both searches, mode 3": mode(3, **ALMOST, **EXACT),
    "both searches, mode 2": mode(2, **ALMOST, **EXACT),
    "token merge by signature matrix, mode 3": mode(3, QUARVEL_EXACT_TOKEN_MERGE_SWEEP="0"),
    "token merge by sweep, mode 1": mode(1, **ALMOST, QUARVEL_EXACT_TOKEN_MERGE_SWEEP="1"),
    "token NWA cross-check": TOKEN_NWA_CHECK,
    "token NWA cross-check, mode 3": mode(3, **TOKEN_NWA_CHECK),
    "token NWA fast id map": dict(TOKEN_NWA_CHECK, QUARVEL_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP=""),
    "token NWA fast id map, source 0, TSID order": dict(
        TOKEN_NWA_CHECK, QUARVEL_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP="1",
        QUARVEL_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE="0",
        QUARVEL_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER="4,3,2,1,0"),
    "token NWA without source": dict(TOKEN_NWA_CHECK, QUARVEL_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE="99"),
    "token NWA source quotient": dict(TOKEN_NWA_CHECK, QUARVEL_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE=""),
    "token NWA source quotient and refinement": dict(
        TOKEN_NWA_CHECK, QUARVEL_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE="",
        QUARVEL_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT=""),
    "token NWA minimized, mode 5": mode(
        5, **TOKEN_NWA_CHECK, QUARVEL_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA=""),
})


def need_vocab():
    try:
        static_replay.harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")


# The exact search alone runs its branch and bound to the node cap on these
# grammars (seconds per call): one grammar keeps the run short.
ONE_GRAMMAR = {"globally exact, mode 5"}


@pytest.mark.parametrize("name", list(SETTINGS))
def test_static_masks_equal_dynamic_masks(name):
    need_vocab()
    kinds = ("qvel",) if name in ONE_GRAMMAR else ("qvel", "lark")
    report = static_replay.run_case(dict(CHECKS, QUARVEL_COMPILE_THREADS="2", **SETTINGS[name]),
                                    kinds=kinds, documents=4)
    if "not_built" in report:
        pytest.skip(report["not_built"])
    assert report["problems"] == []
    assert report["steps"] > 50


def test_static_masks_of_the_ebnf_grammar_under_compaction():
    need_vocab()
    report = static_replay.run_case(dict(CHECKS, **mode(3, **ALMOST, **TOKEN_NWA_CHECK)), kinds=("ebnf",),
                                    documents=2)
    assert report["problems"] == []


SAVED_DIGESTS = """
import hashlib, sys
import _quarvel
sys.path.insert(0, %r)
import static_replay
tokens = static_replay.harness.load_token_bytes("cl100k_base")
end = static_replay.harness.load_special_tokens("cl100k_base")[static_replay.harness.END_OF_TEXT]
vocab = _quarvel.Vocab.from_id_to_bytes(tokens)
result = {}
for kind in ("qvel", "lark"):
    method, text = static_replay.grammar_source(kind)
    saved = getattr(_quarvel.Constraint, method)(text, vocab, [end]).save()
    result[kind] = hashlib.sha256(bytes(saved)).hexdigest()
""" % str(static_replay.HERE)


@pytest.mark.parametrize("layout", [{}, ALMOST, dict(ALMOST, **EXACT)])
def test_saved_bytes_do_not_depend_on_the_run_or_the_compaction_pool(layout):
    need_vocab()
    base = dict(layout, **mode(3), QUARVEL_COMPILE_THREADS="2")
    runs = [run_case(SAVED_DIGESTS, timeout=300, env=dict(base, QUARVEL_COMPACTION_THREADS=threads))
            for threads in ("1", "1", "8")]
    for outcome in runs:
        assert outcome.kind == "ok", outcome
    assert runs[0].value == runs[1].value
    assert runs[0].value == runs[2].value
