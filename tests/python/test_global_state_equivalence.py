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
