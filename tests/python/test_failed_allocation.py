"""A static compile that runs out of address space raises MemoryError (or a
ValueError naming a limit) instead of crashing, and the module keeps working:
in a child interpreter whose address-space limit leaves only a little room
above what it already uses, JSON Schemas are compiled with cl100k_base under
several such limits, and after each a small one without a limit."""
import pathlib

import pytest

from conftest import skip_or_fail
from support.child_case import run_case

REPO = pathlib.Path(__file__).resolve().parents[2]

# The end of every case: each attempt runs under a limit of `room_mb` above
# what the process holds, and after each a small compile without a limit
# must work.
LIMITED_COMPILES = """
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes = []
for i, room_mb in enumerate(ROOMS):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (room_mb << 20), hard))
    try:
        attempt(i, room_mb)
        outcomes.append("compiled")
    except (MemoryError, ValueError) as error:
        outcomes.append(type(error).__name__)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    state = C.from_json_schema(small, vocab, [end]).start()
    state.commit_bytes(b"42")
    assert end in np.flatnonzero(state.mask())
result = outcomes
"""

CASE = f"""
import json, resource, sys
import numpy as np
import _quarvel
sys.path.insert(0, {str(REPO / "demo")!r})
import harness
C = _quarvel.Constraint
vocab = _quarvel.Vocab.from_id_to_bytes(harness.load_token_bytes("cl100k_base"))
end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
small = '{{"type": "integer"}}'
C.from_json_schema(small, vocab, [end])  # the pools and caches set up once exist before any limit

def schema(tag):
    # a new text each time, so that no cache answers it; its compile needs
    # tens of megabytes
    fields = {{f"{{tag}}_{{i}}": {{"type": "string", "pattern": f"^[a-{{chr(100 + i % 20)}}]{{{{2,{{3 + i % 5}}}}}}[0-9]*$"}}
              for i in range(40)}}
    return json.dumps({{"type": "object", "properties": fields, "required": [f"{{tag}}_1"]}})

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

ROOMS = (0, 4, 16, 64)
def attempt(i, room_mb):
    C.from_json_schema(schema(f"k{{room_mb}}"), vocab, [end])
""" + LIMITED_COMPILES


def test_a_compile_out_of_memory_raises_and_leaves_the_module_usable():
    outcome = run_case(CASE, timeout=300, env={"QUARVEL_COMPILE_THREADS": "2", "QUARVEL_COMPACTION_THREADS": "2"})
    if outcome.kind == "FileNotFoundError" or (outcome.kind == "SystemExit"):
        skip_or_fail("shared vocabularies not found")
    assert outcome.kind == "ok", outcome
    assert "MemoryError" in outcome.value, outcome


# Lark grammars of the JSON fixture with a few extra rules: bounded
# repetitions and repeated groups make their terminal automata large enough
# that a compile under a limit of some hundred megabytes above what the
# process holds fails while its parallel builds are under way, where one
# task's failure cancels its siblings.
LARK_CASE = f"""
import random, resource, pathlib, sys
import numpy as np
import _quarvel
sys.path.insert(0, {str(REPO / "demo")!r})
import harness
C, D = _quarvel.Constraint, _quarvel.DynamicConstraint
vocab = _quarvel.Vocab.from_id_to_bytes(harness.load_token_bytes("cl100k_base"))
end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
base = pathlib.Path({str(REPO / "tests/python/fixtures/json.lark")!r}).read_text()
small = '{{"type": "integer"}}'

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

def grammar(rng, tag):
    extra, alts = [], []
    for k in range(rng.randint(4, 12)):
        lo = rng.choice("abcdefgh")
        hi = chr(ord(lo) + rng.randint(1, 15))
        shape = rng.randrange(3)
        if shape == 0:
            pattern = f"/[{{lo}}-{{hi}}]{{{{{{rng.randint(1, 3)}},{{rng.randint(10, 80)}}}}}}[0-9]{{{{0,{{rng.randint(1, 20)}}}}}}/"
        elif shape == 1:
            pattern = f"/({{lo}}|{{hi}}[0-9]|[{{lo}}-{{hi}}]{{{{2}}}})+x/"
        else:
            pattern = f"/[{{lo}}-{{hi}}]{{{{{{rng.randint(1, 3)}},{{rng.randint(3, 12)}}}}}}[0-9]*/"
        extra.append(f"T{{tag}}X{{k}}: {{pattern}}")
        extra.append(f'k{{tag}}x{{k}}: "{{lo}}{{hi}}" T{{tag}}X{{k}} ("," T{{tag}}X{{k}})* | "<" value ">"')
        alts.append(f"k{{tag}}x{{k}}")
    lines = []
    for line in base.splitlines():
        lines.append(line)
        if line.startswith('      | "null"'):
            lines.append("      | " + " | ".join(alts))
    return "\\n".join(lines + extra) + "\\n"

rng = random.Random(SEED)
if WARM:
    C.from_json_schema(small, vocab, [end])
def attempt(i, room_mb):
    (D if i % 4 == 3 else C).from_lark(grammar(rng, f"s{{SEED}}i{{i}}"), vocab, [end])
""" + LIMITED_COMPILES


# Each row is one child: with `warm`, the pools and their threads exist before
# the first limit (a compile ran without one); without, the first compile and
# the threads it starts meet the limit.
@pytest.mark.parametrize("seed, warm, rooms", [
    (1, True, (0, 64, 128, 256, 384, 512)),
    (2, True, (512, 384, 256, 128)),
    (3, False, (0, 8, 64, 256)),
    (4, False, (200, 400, 600)),
])
def test_compiles_that_run_out_of_memory_in_parallel_builds_raise_and_leave_the_module_usable(seed, warm, rooms):
    case = f"SEED, WARM, ROOMS = {seed}, {warm}, {rooms!r}\n" + LARK_CASE
    outcome = run_case(case, timeout=300)
    if outcome.kind == "FileNotFoundError" or (outcome.kind == "SystemExit"):
        skip_or_fail("shared vocabularies not found")
    assert outcome.kind == "ok", outcome
    assert set(outcome.value) <= {"compiled", "MemoryError", "ValueError"}, outcome
