"""Terminal interchangeability never changes a mask: with it on (the
default), off, without the reuse of its state classes, with its powerset
capped so that contexts over epsilon lexers abort, without the
classification's output tables, with the output index built in parallel
and with its own thread pool, the replays of `static_replay` find no
problem (static masks equal dynamic ones at every step, sampled commits,
`forced` and `is_complete` agree) and every sequence's digest equals that
of the run with TI off. The keyword grammar puts dozens of quoted keywords
in symmetric positions; the lexer-group grammar runs without the adaptive
lexer, so its lexer has epsilon edges and TI works on a powerset.

The switches are read once per process, so every setting runs in a fresh
interpreter."""
import functools

import pytest

from support import static_replay

TI_OFF = {"QUARVEL_DISABLE_L2P_TERMINAL_INTERCHANGEABILITY": "1"}
SETTINGS = {
    "default": {},
    "raw observation reuse off": {"QUARVEL_TI_DISABLE_RAW_OBSERVATION_REUSE": "1"},
    "powerset capped": {"QUARVEL_TI_NFA_POWERSET_MAX_CONFIGURATIONS": "1"},
    "no classification output index": {"QUARVEL_DISABLE_CLASSIFY_TI_OUTPUT_INDEX": "1"},
    "parallel output index": {"QUARVEL_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES": "0",
                              "QUARVEL_TI_PARALLEL_DFA_MIN_STATES": "0"},
    "TI pool": {"QUARVEL_TI_PARALLEL_THREADS": "4", "QUARVEL_TI_PARALLEL_DFA_MIN_STATES": "0"},
}
# The "runs" grammar is left out: its static compile alone takes minutes.
GRAMMAR_SETS = {"default grammars": tuple(k for k in static_replay.GRAMMARS if k != "runs") + ("units", "keywords"),
                "lexer groups, epsilon lexer": ("groups",)}
GRAMMAR_ENV = {"lexer groups, epsilon lexer": {"QUARVEL_LEXER_ADAPTIVE": "0"}}


def replay(grammars, setting):
    env = dict(**GRAMMAR_ENV.get(grammars, {}), **setting)
    report = static_replay.run_case(env, kinds=GRAMMAR_SETS[grammars], documents=3, samples=3)
    assert report["problems"] == []
    assert report["steps"] > 30
    return report["digests"]


@functools.lru_cache(maxsize=None)
def ti_off_digests(grammars):
    return replay(grammars, TI_OFF)


@pytest.mark.parametrize("grammars", list(GRAMMAR_SETS))
@pytest.mark.parametrize("name", list(SETTINGS))
def test_every_setting_gives_the_ti_off_digests(name, grammars):
    static_replay.need_vocab()
    assert replay(grammars, SETTINGS[name]) == ti_off_digests(grammars)
