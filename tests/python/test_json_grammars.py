"""One language, three grammar texts: the JSON grammar of the demo (qvel),
a Lark JSON grammar and an EBNF JSON grammar give the same masks at every
step of real documents replayed with the cl100k_base vocabulary."""
import json
import pathlib
import sys

import numpy as np
import pytest

import _quarvel
from conftest import skip_or_fail
from support.mask_oracle import assert_mask_bits_commit

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "demo"))
import harness  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"
DOCUMENTS = 12


@pytest.fixture(scope="module")
def setting():
    try:
        token_bytes = harness.load_token_bytes("cl100k_base")
        end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")
    vocab = _quarvel.Vocab.from_id_to_bytes(token_bytes)
    D = _quarvel.DynamicConstraint
    constraints = {
        "qvel": D.from_qvel_grammar(harness.JSON_GRAMMAR.read_text(), vocab, [end]),
        "lark": D.from_lark((FIXTURES / "json.lark").read_text(), vocab, [end]),
        "ebnf": D.from_ebnf((FIXTURES / "json.ebnf").read_text(), vocab, [end]),
    }
    # Short documents, the first ones and the first ones with non-ASCII text.
    plain, non_ascii = [], []
    with open(harness.shared_dir() / "bench" / "schemas-public.jsonl", encoding="utf-8") as lines:
        for line in lines:
            for test in json.loads(line)["tests"]:
                if test["text"].isascii() and len(test["tokens"]) <= 80:
                    plain.append(test["tokens"] + [end])
                elif not test["text"].isascii() and len(test["tokens"]) <= 110:
                    non_ascii.append(test["tokens"] + [end])
            if len(plain) >= DOCUMENTS and len(non_ascii) >= 3:
                break
    assert len(non_ascii) >= 3
    return constraints, plain[:DOCUMENTS] + non_ascii[:3]


def test_lark_and_ebnf_masks_equal_the_qvel_masks(setting):
    constraints, documents = setting
    words = constraints["qvel"].mask_len()
    assert all(c.mask_len() == words for c in constraints.values())
    for d, tokens in enumerate(documents):
        states = {name: c.start() for name, c in constraints.items()}
        for step, token in enumerate(tokens):
            masks = {}
            for name, state in states.items():
                masks[name] = np.zeros(words, dtype=np.int32)
                state.fill_mask(masks[name])
            for name in ("lark", "ebnf"):
                differ = np.flatnonzero(masks[name] != masks["qvel"])
                assert differ.size == 0, f"{name} differs in document {d} at step {step}, words {differ[:5]}"
            for state in states.values():
                state.commit_token(token)
        assert all(state.is_complete() for state in states.values())


def test_deep_nesting_mask_bits_are_the_tokens_that_commit(setting):
    # Past the depth the whole-mask cache keys and across many stored stack
    # chunks, the three grammars' masks still admit exactly what commits.
    constraints, _ = setting
    token_bytes = harness.load_token_bytes("cl100k_base")
    encode = {b: i for i, b in token_bytes.items()}
    end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
    probes = sorted({encode[t] for t in (b"[", b"]", b"[[", b"]]", b"]]]", b"1", b",", b"{", b"}", b'"', b" [") if t in encode}
                    | {end} | set(range(0, 100000, 4999)))
    prefix = [encode[b"["]] * 300 + [encode[b"1"]] + [encode[b"]"]] * 40
    for name, constraint in constraints.items():
        for cut in (260, 300, 301, 341):
            assert_mask_bits_commit(constraint, prefix[:cut], probes, name)
