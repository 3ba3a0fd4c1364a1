"""The NFA path of the combined L2P equivalence (lexers with epsilon edges,
analysed through a relevant powerset or a bounded view) never changes a
mask: the lexer-group JSON grammar, whose lexer has epsilon edges without
the adaptive lexer, replays with every view the policy can choose, and with
the common-atom preclasses checked against a scan of every token, with no
problem and the digests (masks, commit outcomes, `is_complete`) of the
defaults; so does the smallest public schema whose lexer keeps epsilon
edges, under the three views. An invalid view policy stops the compile with the module's
internal error.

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
}


# The smallest public schema whose lexer keeps epsilon edges after its
# groups are merged; its replays are drawn under the dynamic masks.
SCHEMA = static_replay.SCHEMA_KIND + "Github_hard---o2045"
VIEWS = ("powerset", "bounded", "bounded from the powerset")


def replay(kind, setting):
    report = static_replay.run_case(dict(CHECKS, **setting), kinds=(kind,), documents=3, samples=4, steps=16)
    assert report["problems"] == []
    assert report["steps"] > 30
    return report["digests"]


@functools.lru_cache(maxsize=None)
def default_digests(kind):
    return replay(kind, {})


@pytest.mark.parametrize("name", list(SETTINGS))
def test_every_view_gives_the_defaults_digests(name):
    static_replay.need_vocab()
    assert replay("groups", SETTINGS[name]) == default_digests("groups")


@pytest.mark.parametrize("name", VIEWS)
def test_public_schema_with_epsilon_edges(name):
    static_replay.need_vocab()
    assert replay(SCHEMA, SETTINGS[name]) == default_digests(SCHEMA)


def test_invalid_view_policy_is_an_internal_error():
    static_replay.need_vocab()
    report = static_replay.run_case(dict(CHECKS, QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW=" Maybe "), kinds=("groups",),
                                    documents=1, samples=1)
    assert len(report["problems"]) == 1
    problem = report["problems"][0]
    assert "_quarvel.InternalError: invalid QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW=maybe; expected auto/adaptive, " \
           "powerset/1/true/on, or bounded/0/false/off" in problem, problem
