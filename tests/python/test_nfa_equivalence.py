"""The NFA path of the combined L2P equivalence (lexers with epsilon edges,
analysed through a relevant powerset or a bounded view) never changes a
mask: the lexer-group JSON grammar, whose lexer has epsilon edges without
the adaptive lexer, replays with every view the policy can choose, and with
the common-atom preclasses checked against a scan of every token, with no
problem and the digests (masks, commit outcomes, `is_complete`) of the
defaults; so do the smallest public schema whose lexer keeps epsilon edges
and a small plain-lexer schema whose "p7" and "p8" take the global
token-position quotient, under the three views, the automatic policy at its
two bounds, without the common-atom preclasses, with the max-length passes,
the global max length, and one or eight compile threads. An invalid view
policy stops the compile with the module's internal error.

The lexer setting is read once per process, so every setting runs in a
fresh interpreter."""
import functools

import pytest

from support import static_replay

CHECKS = {"QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1", "QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE": "1",
          "QUARVEL_LEXER_ADAPTIVE": "0"}
SETTINGS = {
    "powerset": {"QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW": "powerset"},
    "bounded": {"QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW": "bounded"},
    "bounded from the powerset": {"QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW": "auto",
                                  "QUARVEL_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS": "0",
                                  "QUARVEL_L2P_NFA_RELEVANT_POWERSET_MAX_STATES": "1"},
    "preclass strict reference": {"QUARVEL_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE": "1"},
    "max-length passes": {"QUARVEL_L2P_STATE_EQUIV_PASSES": "max_length"},
    "automatic, bounded at any pair count": {"QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW": "auto",
                                             "QUARVEL_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS": "0"},
    "automatic, powersets of one state": {"QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW": "auto",
                                          "QUARVEL_L2P_NFA_RELEVANT_POWERSET_MAX_STATES": "1"},
    "no common-atom preclasses": {"QUARVEL_DISABLE_L2P_COMMON_ATOM_PRECLASS": "1"},
    "global max length": {"QUARVEL_USE_GLOBAL_MAX_LENGTH": "1"},
    "one compile thread": {"QUARVEL_COMPILE_THREADS": "1"},
    "eight compile threads": {"QUARVEL_COMPILE_THREADS": "8"},
}
GROUPS_ROWS = ("powerset", "bounded", "bounded from the powerset", "preclass strict reference", "max-length passes")


# The smallest public schema whose lexer keeps epsilon edges after its
# groups are merged, and a small plain-lexer one whose "p7" and "p8" take
# the global token-position quotient; their replays are drawn under the
# dynamic masks.
SCHEMAS = tuple(static_replay.SCHEMA_KIND + name for name in ("Github_hard---o2045", "Github_easy---o41764"))
SCHEMA_ROWS = ("powerset", "bounded", "bounded from the powerset", "automatic, bounded at any pair count",
               "automatic, powersets of one state", "no common-atom preclasses", "max-length passes",
               "global max length", "one compile thread", "eight compile threads")


def replay(kinds, setting):
    report = static_replay.run_case(dict(CHECKS, **setting), kinds=kinds, documents=3, samples=4, steps=16)
    assert report["problems"] == []
    assert report["steps"] > 30 * len(kinds)
    return report["digests"]


# Sequences are drawn from one generator across the kinds of a run, so the
# defaults are replayed with the same kinds in the same order.
@functools.lru_cache(maxsize=None)
def default_digests(kinds):
    return replay(kinds, {})


@pytest.mark.parametrize("name", GROUPS_ROWS)
def test_every_view_gives_the_defaults_digests(name):
    static_replay.need_vocab()
    assert replay(("groups",), SETTINGS[name]) == default_digests(("groups",))


@pytest.mark.parametrize("name", SCHEMA_ROWS)
def test_public_schemas(name):
    static_replay.need_vocab()
    assert replay(SCHEMAS, SETTINGS[name]) == default_digests(SCHEMAS)


def test_invalid_view_policy_is_an_internal_error():
    static_replay.need_vocab()
    report = static_replay.run_case(dict(CHECKS, QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW=" Maybe "), kinds=("groups",),
                                    documents=1, samples=1)
    assert len(report["problems"]) == 1
    problem = report["problems"][0]
    assert "_quarvel.InternalError: invalid QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW=maybe; expected auto/adaptive, " \
           "powerset/1/true/on, or bounded/0/false/off" in problem, problem
