"""JSON Schema strings bounded by length: the lowered grammar accepts a string
exactly when its JSON character count (an escape counts as one) lies in the
bounds, for bounds on both sides of the chunk sizes."""
import json
import random

import pytest

import _quarvel

from test_json_schema import BYTE_VOCAB, END, accepts

D = _quarvel.DynamicConstraint

# (JSON text of one character, counted as one)
PIECES = ["a", "Z", " ", "é", "€", "😀", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\uABCD"]


def sample_lengths(lo, hi):
    top = (hi if hi is not None else lo + 3) + 2
    return sorted({0, 1, max(lo - 1, 0), lo, lo + 1, top - 2, top - 1, top} | {random.randint(0, top) for _ in range(3)})


# (chunk size, minLength, maxLength): direct forms, chunked with and without
# the wrapping rule, the whole-chunk remainders, minimum-only chunking.
CASES = [
    (None, 0, 0), (None, 5, 10), (None, 0, 64), (None, 0, 65), (None, 3, 130), (None, 200, 200), (None, 3, None),
    (None, 100, None), (None, 7, 3),
    (4, 0, 70), (4, 66, 70), (4, 65, 200), (5, 9, None), (3, 0, 12), (1, 0, 66), (65, 2, 65),
]


@pytest.mark.parametrize("chunk,lo,hi", CASES)
def test_lengths_accepted_exactly(monkeypatch, chunk, lo, hi):
    if chunk is not None:
        monkeypatch.setenv("QUARVEL_JSON_SCHEMA_STRING_REPEAT_CHUNK", str(chunk))
    schema = {"type": "string", "minLength": lo}
    if hi is not None:
        schema["maxLength"] = hi
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    rng = random.Random(hash((chunk, lo, hi)))
    for length in sample_lengths(lo, hi):
        text = '"' + "".join(rng.choice(PIECES) for _ in range(length)) + '"'
        expected = lo <= length and (hi is None or length <= hi)
        assert accepts(constraint, text) == expected, (length, text)
    assert not accepts(constraint, '"\\u00e"' if lo <= 1 else '"' + "\\u00" * lo + '"')
