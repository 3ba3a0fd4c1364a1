"""The exact boundary filter of the L2P routing and the terminal-path
references never change a mask: with the filter off, on under its scalar
reference, the terminal-path classification under both of its references
and the token analysis views built by depth-first walks, the replays of
`static_replay` find no problem and every sequence's digest (masks, commit
outcomes, `is_complete`) equals that of the defaults. The lexer-group
grammar runs without the adaptive lexer, so its lexer has epsilon edges and
the filter walks it through an analysis view.

The switches are read once per process, so every setting runs in a fresh
interpreter."""
import functools

import pytest

from support import static_replay

CHECKS = {"QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1", "QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE": "1"}
SETTINGS = {
    "filter off": {"QUARVEL_EXACT_L2P_BOUNDARY_FILTER": "off"},
    "filter on, scalar reference": {"QUARVEL_EXACT_L2P_BOUNDARY_FILTER": "on",
                                    "QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE": ""},
    "terminal-path references": {"QUARVEL_TERMINAL_PATH_STRICT_REFERENCE": "",
                                 "QUARVEL_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE": ""},
    "depth-first view walks": {"QUARVEL_DISABLE_TRIE_FRONTIER_EXPANSION": ""},
}
# The "runs" grammar is left out: its static compile alone takes minutes.
GRAMMAR_SETS = {"default grammars": tuple(k for k in static_replay.GRAMMARS if k != "runs") + ("units",),
                "lexer groups, epsilon lexer": ("groups",)}
GRAMMAR_ENV = {"lexer groups, epsilon lexer": {"QUARVEL_LEXER_ADAPTIVE": "0"}}


def replay(grammars, setting):
    env = dict(CHECKS, **GRAMMAR_ENV.get(grammars, {}), **setting)
    report = static_replay.run_case(env, kinds=GRAMMAR_SETS[grammars], documents=3)
    assert report["problems"] == []
    assert report["steps"] > 30
    return report["digests"]


@functools.lru_cache(maxsize=None)
def default_digests(grammars):
    return replay(grammars, {})


@pytest.mark.parametrize("grammars", list(GRAMMAR_SETS))
@pytest.mark.parametrize("name", list(SETTINGS))
def test_every_setting_gives_the_defaults_digests(name, grammars):
    static_replay.need_vocab()
    assert replay(grammars, SETTINGS[name]) == default_digests(grammars)
