"""Terminal interchangeability merges terminals without changing a mask.

Every setting of the discovery phases replays the keyword fixtures (one of
them with an ignored space, where a keyword may follow one member of its
class and not another), the ambiguous grammar, JSON documents and the
lexer-group grammar without the adaptive lexer (epsilon states): static
masks equal dynamic ones at every step, sampled commits, `forced` and
`is_complete` agree, and every sequence's digest equals that of the run
with TI off. Each setting also rebuilds every merged partition without TI
and compares it exactly (the strict reference), and verifies the sparse
worklist quotients. The switches are read once per process, so every
setting runs in a fresh interpreter."""
import functools
import os
import subprocess
import sys

import pytest

from support import static_replay

TI_OFF = {"QUARVEL_DISABLE_L2P_TERMINAL_INTERCHANGEABILITY": "1"}
CHECKED = {"QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE": "1",
           "QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY": ""}
SETTINGS = {
    "default": {},
    "TI off": TI_OFF,
    "no petal batches": {"QUARVEL_TI_PETAL_BATCH": "0"},
    "no raw small-cone batches": {"QUARVEL_DISABLE_TI_RAW_SMALL_BATCH": "1"},
    "support quotient gate closed": {"QUARVEL_TI_SUPPORT_QUOTIENT_FALLBACK": "0"},
    "no exact pair fallback": {"QUARVEL_TI_EXACT_PAIR_FALLBACK": "0"},
    "exact pair fallback": {"QUARVEL_TI_EXACT_PAIR_FALLBACK": "1"},
    "direct batches from two": {"QUARVEL_TI_DIRECT_BATCH_MIN_TERMINALS": "2"},
    "raw small cones of no state": {"QUARVEL_TI_RAW_SMALL_CONE_MAX_STATES": "0"},
    "two TI threads": {"QUARVEL_TI_PARALLEL_THREADS": "2"},
    "eight TI threads": {"QUARVEL_TI_PARALLEL_THREADS": "8"},
}
GRAMMAR_SETS = {"keywords, ambiguous, JSON": ("keywords", "keywords_ignore", "ambiguous", "qvel"),
                "lexer groups, epsilon lexer": ("groups",)}
GRAMMAR_ENV = {"lexer groups, epsilon lexer": {"QUARVEL_LEXER_ADAPTIVE": "0"}}


def replay(grammars, setting):
    env = dict(**GRAMMAR_ENV.get(grammars, {}), **setting)
    report = static_replay.run_case(env, kinds=GRAMMAR_SETS[grammars], documents=3, samples=3)
    assert report["problems"] == []
    assert report["steps"] > 30
    return report


@functools.lru_cache(maxsize=None)
def ti_off_digests(grammars):
    return replay(grammars, TI_OFF)["digests"]


@functools.lru_cache(maxsize=None)
def checked_replay(grammars, name):
    return replay(grammars, dict(CHECKED, **SETTINGS[name]))


@pytest.mark.parametrize("grammars", list(GRAMMAR_SETS))
@pytest.mark.parametrize("name", list(SETTINGS))
def test_every_setting_gives_the_ti_off_digests(name, grammars):
    static_replay.need_vocab()
    assert checked_replay(grammars, name)["digests"] == ti_off_digests(grammars)


def test_saved_bytes_do_not_depend_on_the_ti_thread_count():
    static_replay.need_vocab()
    grammars = "keywords, ambiguous, JSON"
    assert checked_replay(grammars, "two TI threads")["saved"] == checked_replay(grammars, "eight TI threads")["saved"]


# Compiles the keyword fixture statically over cl100k_base; the profile
# lines go to standard error.
PROFILE_CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import _quarvel
from support import static_replay
import harness
vocab = _quarvel.Vocab.from_id_to_bytes(harness.load_token_bytes("cl100k_base"))
method, text = static_replay.grammar_source("keywords")
getattr(_quarvel.Constraint, method)(text, vocab, [])
"""


def profile_lines():
    env = dict(os.environ, QUARVEL_PROFILE_L2P_TIMING="")
    done = subprocess.run([sys.executable, "-c", PROFILE_CHILD, str(static_replay.HERE.parent)], env=env,
                          capture_output=True, text=True, timeout=900, check=False)
    assert done.returncode == 0, done.stderr[-3000:]
    prefix = "[quarvel/profile]["
    lines = []
    for line in done.stderr.splitlines():
        if line.startswith(prefix):
            tag, _, rest = line[len(prefix):].partition("] ")
            lines.append((tag, dict(field.split("=", 1) for field in rest.split(" ") if "=" in field), rest))
    return lines


def test_the_keyword_partition_merges_its_keywords():
    """Some partition's plan shows fewer classes than it has active
    terminals, a round accepts members, and the transport and expansion
    steps say what they did."""
    static_replay.need_vocab()
    lines = profile_lines()
    active = {fields["partition"]: int(fields["active_terminals"]) for tag, fields, _ in lines if tag == "l2p"}
    plans = [fields for tag, fields, _ in lines if tag == "terminal_interchangeability_plan"]
    merged = [p for p in plans if p["ti_active"] == "true" and int(p["classes"]) < active[p["partition"]]]
    assert merged, plans
    rounds = [fields for tag, fields, _ in lines
              if tag == "terminal_interchangeability" and "accepted_representative_members" in fields]
    assert any(int(r["accepted_representative_members"]) > 0 for r in rounds)
    texts = " ".join(tag + " " + rest for tag, _, rest in lines)
    for name in ("ti_post_dwa_direct_groups", "ti_post_dwa_raw_follow", "transport_coordinate_quotient"):
        assert name in texts, name
