"""The combined L2P equivalence (classes of lexer states and of tokens that
the L2P builds name instead of raw states and tokens) never changes a mask:
under each state-equivalence pass list, the early stop, the discovery
sample and thread count of the lexer-state equivalence, with every
terminal forced through the L2P branch, and with the strict reference of
terminal interchangeability (the general quotient and dense follow rows
under "p7" and "p8"), the static masks, commit outcomes,
`forced` and `is_complete` equal the `DynamicConstraint`'s at every replayed
step. Each setting runs in a fresh interpreter, since the switches are read
once per process.

Two tokens whose bytes differ but whose polynomial fingerprints collide (a
Thue-Morse string and its complement) keep classes of their own."""
import pytest

from conftest import skip_or_fail
from support import static_replay

CHECKS = {"QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1", "QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE": "1"}
SETTINGS = {
    "defaults": {},
    "no max-length pass": {"QUARVEL_L2P_STATE_EQUIV_PASSES": ""},
    "one max-length pass": {"QUARVEL_L2P_STATE_EQUIV_PASSES": "max_length"},
    "two max-length passes": {"QUARVEL_L2P_STATE_EQUIV_PASSES": "max_length,max_length"},
    "signature refinement": {"QUARVEL_RAW_RESTRICTED_SIGNATURE_REFINE": "1"},
    "every terminal through L2P": {"QUARVEL_FORCE_ALL_L2P": "1"},
    "terminal interchangeability strict reference": {"QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE": "1"},
    "early stop": {"STATE_EQUIV_EARLY_STOP": "1"},
    "no discovery sample": {"STATE_EQUIV_DISCOVERY_SAMPLE_SIZE": "0"},
    "discovery sample of 7": {"STATE_EQUIV_DISCOVERY_SAMPLE_SIZE": "7"},
    "one thread": {"QUARVEL_COMPILE_THREADS": "1"},
    "eight threads": {"QUARVEL_COMPILE_THREADS": "8"},
}
# A JSON grammar, the EBNF one and the ambiguous one under every setting
# (the qvel JSON grammar lexes as the Lark one does). The runs grammar is
# left out: its replay against the dynamic masks alone takes minutes.
KINDS = ("lark", "ebnf", "ambiguous")


def need_vocab():
    try:
        static_replay.harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")


def check(env, kinds):
    need_vocab()
    report = static_replay.run_case(dict(CHECKS, **env), kinds=kinds, documents=2, samples=2)
    if "not_built" in report:
        pytest.skip(report["not_built"])
    assert report["problems"] == []
    assert report["steps"] > 20


@pytest.mark.parametrize("name", list(SETTINGS))
def test_static_masks_equal_dynamic_masks(name):
    check(SETTINGS[name], KINDS)


def thue_morse(n, complement):
    return bytes(ord("b") if (bin(i).count("1") % 2 == 1) != complement else ord("a") for i in range(n))


def test_colliding_fingerprints_keep_their_classes():
    import numpy as np
    import _quarvel

    # A shared prefix keeps the collision; "d" opens the second terminal and
    # occurs nowhere else, so lexing afresh inside the runs dies at once.
    word, other = b"cd" + thue_morse(32768, False), b"cd" + thue_morse(32768, True)
    vocab = _quarvel.Vocab.from_dict({word: 0, other: 1, b"c": 2, b"d": 3, b"cd": 4, b"da": 5, b".": 6, b"a": 7})
    grammar = 'start: C Y "."\nC: "c"\nY: /da[ab]*/\n'
    masks = []
    for constraint in (_quarvel.Constraint.from_lark(grammar, vocab, []),
                       _quarvel.DynamicConstraint.from_lark(grammar, vocab, [])):
        mask = np.zeros(constraint.mask_len(), dtype=np.int32)
        constraint.start().fill_mask(mask)
        masks.append(mask.view(np.uint32))
    assert masks[0].tolist() == masks[1].tolist()
    allowed = [t for t in range(8) if masks[0][t // 32] >> (t % 32) & 1]
    assert allowed == [0, 2, 4]
