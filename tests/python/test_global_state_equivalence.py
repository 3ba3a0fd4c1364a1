"""The flat global state equivalence never changes a mask: with the global
max-length pass forced on (once or twice in a row, with the per-partition
max-length pass skipped everywhere, so that the L1 builds lean on the
global partition) or off, the static masks, commit outcomes and
`is_complete` of the qvel, Lark and EBNF grammars equal the
`DynamicConstraint`'s at every replayed step.

The switch is read once per process, so every setting runs in a fresh
interpreter."""
import re

import pytest

from conftest import skip_or_fail
from support import static_replay

CHECKS = {"QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1", "QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE": "1",
          "QUARVEL_PROFILE_COMPILE_SUMMARY": "1"}
EVERY_LABEL = ",".join("p%d" % i for i in range(12))
ON = {"QUARVEL_USE_GLOBAL_MAX_LENGTH": "1"}

SETTINGS = {
    "global pass on": (ON, "stable"),
    "global pass twice": (dict(ON, QUARVEL_GLOBAL_STATE_EQUIV_PASSES="max_length,max_length"), "stable"),
    "global pass on, partition passes skipped": (dict(ON, QUARVEL_SKIP_MAX_LENGTH_PARTITIONS=EVERY_LABEL), "stable"),
    "global pass off": ({"QUARVEL_USE_GLOBAL_MAX_LENGTH": "0"}, "identity"),
}
LINE = re.compile(r"mode=(\w+) skipped=\w+ states=\d+ reps=\d+")


def need_vocab():
    try:
        static_replay.harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")


@pytest.mark.parametrize("name", list(SETTINGS))
def test_static_masks_equal_dynamic_masks(name):
    need_vocab()
    env, mode = SETTINGS[name]
    report = static_replay.run_case(dict(CHECKS, **env), kinds=("qvel", "lark", "ebnf"), documents=3, samples=3)
    if "not_built" in report:
        pytest.skip(report["not_built"])
    assert report["problems"] == []
    assert report["steps"] > 30
    lines = [LINE.search(line) for line in report["global_max_length_lines"]]
    assert lines and all(match and match.group(1) == mode for match in lines)


SMALL_VOCAB_CHILD = r'''
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import _quarvel
import harness

pieces = [bytes([c]) for c in b'{}[]",: 0123456789-.aeflnrstu\\']
pieces += [b'{"', b'":', b'",', b'"a', b'true', b'false', b'null', b'12', b'],', b'}]', b'0.', b'e-', b'\\"']
vocab = _quarvel.Vocab.from_dict({p: i for i, p in enumerate(pieces)})
end = len(pieces)
grammar = harness.JSON_GRAMMAR.read_text(encoding="utf-8")
static = _quarvel.Constraint.from_qvel_grammar(grammar, vocab, [end])
dynamic = _quarvel.DynamicConstraint.from_qvel_grammar(grammar, vocab, [end])
rng = np.random.default_rng(5)
problems, steps = [], 0

def mask(constraint, state):
    out = np.zeros(constraint.mask_len(), dtype=np.int32)
    state.fill_mask(out)
    return out

for walk in range(40):
    s, d = static.start(), dynamic.start()
    for step in range(30):
        ms, md = mask(static, s), mask(dynamic, d)
        steps += 1
        if not np.array_equal(ms, md):
            problems.append("walk %d step %d: masks differ" % (walk, step))
            break
        if s.is_complete() != d.is_complete():
            problems.append("walk %d step %d: is_complete differs" % (walk, step))
        allowed = np.flatnonzero(harness.allowed_ids(md, 32 * dynamic.mask_len()))
        if allowed.size == 0:
            break
        token = int(rng.choice(allowed))
        s.commit_token(token)
        d.commit_token(token)
        if token == end:
            break
print(json.dumps({"problems": problems, "steps": steps}))
'''


def test_a_reducing_global_partition_keeps_the_masks():
    """Over a vocabulary of a few bytes the global pass merges lexer states,
    so the L1 builds take their TSIDs from a partition coarser than the
    identity."""
    import json
    import os
    import subprocess
    import sys

    demo = str(static_replay.REPO / "demo")
    env = dict(os.environ, QUARVEL_USE_GLOBAL_MAX_LENGTH="1", QUARVEL_PROFILE_COMPILE_SUMMARY="1")
    done = subprocess.run([sys.executable, "-c", SMALL_VOCAB_CHILD, demo], env=env, capture_output=True, text=True,
                          timeout=600, check=False)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["problems"] == []
    assert report["steps"] > 300
    lines = [LINE.search(line) for line in done.stderr.splitlines() if "[global_max_length]" in line]
    counts = [re.search(r"states=(\d+) reps=(\d+)", line).groups()
              for line in done.stderr.splitlines() if "[global_max_length]" in line]
    assert lines and all(match.group(1) == "stable" for match in lines)
    assert any(int(reps) < int(states) for states, reps in counts)
