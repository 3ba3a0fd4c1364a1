"""The global token-position quotient of the L2P partitions "p7" and "p8"
never changes a mask: public schemas compiled with it, without it, under
two tail starts and with its strict reference (each L2P build of those
partitions rebuilt without the quotient and compared) give static masks,
commit outcomes, `forced` and `is_complete` equal to the
`DynamicConstraint`'s at every replayed step. Each setting runs in a fresh
interpreter. A tail start the quotient refuses ends the compile with the
module's internal error."""
import json
import os

import pytest

from conftest import raises_internal
from support import static_replay

CHECKS = {"QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1", "QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE": "1"}
SETTINGS = {
    "defaults": {},
    "quotient off": {"QUARVEL_DISABLE_L2P_GLOBAL_TOKEN_POSITION": "1"},
    "tail start 3": {"QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START": "3"},
    "tail start 8": {"QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START": "8"},
    "strict reference": {"QUARVEL_L2P_GLOBAL_TOKEN_POSITION_STRICT_REFERENCE": "1"},
}
# Schemas whose "p7" and "p8" partitions take the quotient: two plain
# lexers (the second schema has no valid instance, so its sequences are
# drawn) and one with epsilon edges, where the factorization walks a view.
KINDS = tuple(static_replay.SCHEMA_KIND + name
              for name in ("Github_easy---o9839", "Github_hard---o31337", "Github_hard---o2045"))
TAIL_START = "QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START"
# A small object schema whose compile reaches both partitions.
SMALL_SCHEMA = json.dumps({"type": "object", "properties": {"a": {"type": "string"}}})


@pytest.mark.parametrize("name", list(SETTINGS))
def test_static_masks_equal_dynamic_masks(name):
    static_replay.need_vocab()
    report = static_replay.run_case(dict(CHECKS, **SETTINGS[name]), kinds=KINDS, samples=2)
    assert report["problems"] == []
    assert report["steps"] > 20


@pytest.fixture(scope="module")
def cl100k():
    import _quarvel

    static_replay.need_vocab()
    return _quarvel.Vocab.from_id_to_bytes(static_replay.harness.load_token_bytes("cl100k_base"))


@pytest.mark.parametrize("value, message", [
    (b"2", "QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START must be at least 3; got 2$"),
    (b"3\xff", "QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START must be valid UTF-8$"),
])
def test_refused_tail_start_is_an_internal_error(cl100k, value, message):
    import _quarvel

    # Read at every call, so the process's environment is enough.
    old = os.environb.get(TAIL_START.encode())
    os.environb[TAIL_START.encode()] = value
    try:
        with raises_internal(message):
            _quarvel.Constraint.from_json_schema(SMALL_SCHEMA, cl100k, [])
    finally:
        if old is None:
            del os.environb[TAIL_START.encode()]
        else:
            os.environb[TAIL_START.encode()] = old
    _quarvel.Constraint.from_json_schema(SMALL_SCHEMA, cl100k, [])
