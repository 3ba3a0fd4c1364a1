"""Terminal interchangeability never changes a mask: with it on (the
default), off, without the reuse of its state classes, with its powerset
capped so that contexts built over epsilon lexers abort, without the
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


# Compiles the lexer-group grammar statically over a small vocabulary; the
# profile lines go to standard error.
PROFILE_CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarvel
from support import static_replay
tokens = {i: bytes([b]) for i, b in enumerate(b'{}[],:"0123456789 abcdefghijklmnopqrstuvwxyz')}
tokens[len(tokens)] = b'":'
tokens[len(tokens)] = b'",'
vocab = _quarvel.Vocab.from_id_to_bytes(tokens)
method, text = static_replay.grammar_source("groups")
getattr(_quarvel.Constraint, method)(text, vocab, [])
"""


# The keyword grammar over one-byte tokens and the two tokens `":` and `",`,
# which hold no letter and form a partition of their own.
KEYWORD_CHILD = PROFILE_CHILD.replace("0123456789 ", " ").replace('"groups"', '"keywords"')


def profile_lines(env, child=PROFILE_CHILD, tag="terminal_interchangeability"):
    import os
    import subprocess
    import sys

    full_env = dict(os.environ, QUARVEL_LEXER_ADAPTIVE="0", QUARVEL_PROFILE_L2P_TIMING="", **env)
    done = subprocess.run([sys.executable, "-c", child, str(static_replay.HERE.parent)], env=full_env,
                          capture_output=True, text=True, timeout=600, check=False)
    assert done.returncode == 0, done.stderr[-3000:]
    prefix = f"[quarvel/profile][{tag}] "
    return [line[len(prefix):] for line in done.stderr.splitlines() if line.startswith(prefix)]


def fields_of(line):
    return dict(field.split("=", 1) for field in line.split(" ") if "=" in field)


def keys_of(line):
    return [field.split("=")[0] for field in line.split(" ")[1:]]


CONTEXT_KEYS = ["discovery_states", "sparse_edges", "selected_bytes", "topology_ms", "raw_ms", "root_sig_ms", "total_ms"]


def test_context_lines_under_l2p_timing():
    """The partition of the epsilon lexer has no two candidates that can
    share a root signature: it skips its context and says so, before any
    powerset and so under a one-configuration cap as well. The keyword
    partition builds its context (a DFA's, which no cap stops) and says so;
    a capped powerset aborts and prints its counters and caps instead, as
    the context tests show."""
    capped = {"QUARVEL_TI_NFA_POWERSET_MAX_CONFIGURATIONS": "1"}
    for env in ({}, capped):
        lines = [line for line in profile_lines(env) if line.startswith("ti_context_build")]
        assert lines and all(line.startswith("ti_context_build_skipped ") for line in lines), env
        assert all(keys_of(line) == ["candidates", "witness_paths", "total_ms"] for line in lines)
        built = [line for line in profile_lines(env, KEYWORD_CHILD) if line.startswith("ti_context_build")]
        assert built and all(line.startswith("ti_context_build ") for line in built), env
        assert all(keys_of(line) == CONTEXT_KEYS for line in built)


def test_keyword_partition_merges_its_keywords():
    """Over the partition of `":` and `",` every keyword looks alike: its
    discovery round accepts all keywords but the first into one class, under
    each phase that can certify them."""
    for env in ({}, {"QUARVEL_DISABLE_TI_RAW_SMALL_BATCH": ""}, {"QUARVEL_TI_PETAL_BATCH": "0"},
                {"QUARVEL_TI_PETAL_BATCH": "0", "QUARVEL_TI_PARALLEL_THREADS": "2"}):
        rounds = [fields_of(line) for line in profile_lines(env, KEYWORD_CHILD)
                  if line.startswith("output_pair_rejections=")]
        assert rounds, env
        assert max(int(r["accepted_representative_members"]) for r in rounds) >= 31, env
    # The L2P build merges them: its plan shows fewer classes than terminals.
    classes = {plan["partition"]: int(plan["classes"]) for plan in map(
        fields_of, profile_lines({}, KEYWORD_CHILD, "terminal_interchangeability_plan"))}
    active = {line["partition"]: int(line["active_terminals"]) for line in map(
        fields_of, profile_lines({}, KEYWORD_CHILD, "l2p"))}
    assert classes and classes.keys() == active.keys()
    assert all(classes[p] < active[p] for p in classes), (classes, active)
