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

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes = []
for room_mb in (0, 4, 16, 64):
    text = schema(f"k{{room_mb}}")
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (room_mb << 20), hard))
    try:
        C.from_json_schema(text, vocab, [end])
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


def test_a_compile_out_of_memory_raises_and_leaves_the_module_usable():
    outcome = run_case(CASE, timeout=300, env={"QUARVEL_COMPILE_THREADS": "2", "QUARVEL_COMPACTION_THREADS": "2"})
    if outcome.kind == "FileNotFoundError" or (outcome.kind == "SystemExit"):
        skip_or_fail("shared vocabularies not found")
    assert outcome.kind == "ok", outcome
    assert "MemoryError" in outcome.value, outcome
