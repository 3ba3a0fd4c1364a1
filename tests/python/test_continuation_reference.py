"""The plain reference of the continuation partitions: with it on, every
partition of the JSON grammar is computed twice and the two must agree, so the
masks stay the same and no internal stop fires. Each run is a child process:
the setting is read once per process."""
import pathlib
import sys

import pytest

from conftest import skip_or_fail

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "demo"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
import harness  # noqa: E402
from child_case import run_case  # noqa: E402

# A part of cl100k_base (the first ids and those of one short document) keeps
# the double computation cheap; the masks of every step are summarised.
CASE = f"""
import hashlib, json, sys
import numpy as np
import _quarvel
sys.path.insert(0, {str(REPO / "demo")!r})
import harness
token_bytes = harness.load_token_bytes("cl100k_base")
end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
with open(harness.shared_dir() / "bench" / "schemas-public.jsonl", encoding="utf-8") as lines:
    document = next(t["tokens"] for line in lines for t in json.loads(line)["tests"]
                    if t["text"].isascii() and 20 <= len(t["tokens"]) <= 40)
kept = {{i: b for i, b in token_bytes.items() if i < 3000 or i in document}}
vocab = _quarvel.Vocab.from_id_to_bytes(kept)
constraint = _quarvel.DynamicConstraint.from_qvel_grammar(harness.JSON_GRAMMAR.read_text(), vocab, [end])
state = constraint.start()
digest = hashlib.sha256()
for token in document + [end]:
    mask = np.zeros(constraint.mask_len(), dtype=np.int32)
    state.fill_mask(mask)
    assert (mask[token // 32] >> (token % 32)) & 1, token
    digest.update(mask.tobytes())
    state.commit_token(token)
result = [state.is_complete(), digest.hexdigest()]
"""


@pytest.fixture(scope="module")
def shared_inputs():
    try:
        harness.load_special_tokens("cl100k_base")
        (harness.shared_dir() / "bench" / "schemas-public.jsonl").stat()
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")


def test_strict_reference_keeps_the_masks_and_does_not_stop(shared_inputs):
    # Without token programs the masks come from the partitions and the walk.
    partitions = {"QUARVEL_PREBUILD_DYNAMIC_CONTINUATION_PARTITIONS": "1",
                  "QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS": "off"}
    plain = run_case(CASE, timeout=120, env=partitions)
    strict = run_case(CASE, timeout=120,
                      env={**partitions, "QUARVEL_DYNAMIC_CONTINUATION_NFA_STRICT_REFERENCE": "1"})
    assert plain.kind == "ok", plain
    assert strict.kind == "ok", strict
    assert strict.value == plain.value and plain.value[0] is True
