"""An end token that the vocabulary gives bytes (as one built from a
tokenizer's whole id-to-text map does) stands for the end alone, on both
roads: the static masks equal the dynamic ones, every bit equals its
commit, `forced` and `is_complete` agree, and the compile is the one of a
vocabulary without those bytes. Artifacts saved by a build that read the
bytes as text are refused (static) or read without them (dynamic)."""
import json
import pathlib
import sys

import numpy as np
import pytest

import _quarvel
from conftest import skip_or_fail
from support import static_replay

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"
sys.path.insert(0, str(ROOT / "bench" / "e2e"))
import bench_json_schema  # noqa: E402

C = _quarvel.Constraint
D = _quarvel.DynamicConstraint

GRAMMAR = 'start s; nt s ::= "[" items "]"; nt items ::= "x" | items "," "x";'
TOKENS = {0: b"[", 1: b"]", 2: b"x", 3: b",", 4: b"[x", 5: b"x,x", 6: b"]]", 7: b"xx"}
SOURCES = [
    (C.from_qvel_grammar, D.from_qvel_grammar, GRAMMAR),
    (C.from_lark, D.from_lark, 'start: "[" items "]"\nitems: "x" | items "," "x"\n'),
    (C.from_ebnf, D.from_ebnf, 'root ::= "[" items "]"\nitems ::= "x" | items "," "x"\n'),
]
# (end id, its bytes): text the grammar reads inside the brackets, the
# bytes of a text token (under a larger and a smaller id than that token's),
# an id the vocabulary already spells as text, empty bytes, and an id past
# every other.
END_TOKENS = [(9, b"x"), (9, b"x,x]"), (8, b"]"), (2, b"x"), (9, b""), (70, b"[x]")]


def mask_ids(constraint, state):
    return np.flatnonzero(state.mask()).tolist()


def walks(dynamic, end, count=4, steps=8):
    """Token sequences drawn under the dynamic mask, ending with the end
    token where it is allowed."""
    rng = np.random.default_rng(5)
    for _ in range(count):
        state, out = dynamic.start(), []
        for _ in range(steps):
            allowed = mask_ids(dynamic, state)
            if not allowed:
                break
            token = end if end in allowed and (len(out) >= steps - 2 or len(allowed) == 1) else int(rng.choice(allowed))
            out.append(token)
            state.commit_token(token)
            if token == end:
                break
        yield out


@pytest.mark.parametrize("end,end_bytes", END_TOKENS)
@pytest.mark.parametrize("static_from,dynamic_from,source", SOURCES)
def test_an_end_token_with_bytes_is_the_end_on_both_roads(static_from, dynamic_from, source, end, end_bytes):
    plain = _quarvel.Vocab.from_id_to_bytes({k: v for k, v in TOKENS.items() if k != end})
    spelled = _quarvel.Vocab.from_id_to_bytes({**TOKENS, end: end_bytes})
    static, dynamic = static_from(source, spelled, [end]), dynamic_from(source, spelled, [end])
    # The bytes change nothing: the compile is the one without them.
    assert static.save() == static_from(source, plain, [end]).save()
    assert dynamic.save() == dynamic_from(source, plain, [end]).save()
    ids = range(32 * static.mask_len())
    for tokens in walks(dynamic, end):
        states = [static.start(), dynamic.start()]
        for step in range(len(tokens) + 1):
            masks = [mask_ids(c, s) for c, s in zip((static, dynamic), states)]
            assert masks[0] == masks[1], (tokens, step)
            assert states[0].forced() == states[1].forced(), (tokens, step)
            assert states[0].is_complete() == states[1].is_complete(), (tokens, step)
            for token in ids:
                assert (token in masks[0]) == static_replay.commits(static, tokens[:step], token), (tokens, step, token)
            if step < len(tokens):
                for s in states:
                    s.commit_token(tokens[step])
        if tokens and tokens[-1] == end:
            assert all(s.is_complete() for s in states)


def test_the_end_token_is_not_read_as_its_bytes_inside_a_json_string():
    """After `{"` on the JSON grammar the end token's text would fit the
    string; the end token is not allowed there and its commit fails."""
    token_bytes = need_cl100k()
    end = static_replay.harness.end_of_text_id("cl100k_base")
    vocab = _quarvel.Vocab.from_id_to_bytes({**token_bytes, end: b"<|endoftext|>"})
    text = static_replay.harness.JSON_GRAMMAR.read_text(encoding="utf-8")
    ids = {v: k for k, v in token_bytes.items()}
    for constraint in (C.from_qvel_grammar(text, vocab, [end]), D.from_qvel_grammar(text, vocab, [end])):
        state = constraint.start()
        state.commit_token(ids[b'{"'])
        assert not state.mask()[end]
        with pytest.raises(ValueError, match="commit rejected"):
            state.commit_token(end)


def need_cl100k():
    try:
        return static_replay.harness.load_token_bytes("cl100k_base")
    except (SystemExit, OSError):
        skip_or_fail("shared vocabularies not found")


# Small public schemas with strings (free, enumerated, nullable) whose
# instances the end token's text could continue.
SCHEMAS = ["Github_easy---o12642", "Github_trivial---o64893", "WashingtonPost---wp_41_Normalized",
           "Kubernetes---kb_703_Normalized", "Github_trivial---o6209"]


def test_public_schemas_with_the_end_token_text():
    token_bytes = need_cl100k()
    end = static_replay.harness.end_of_text_id("cl100k_base")
    vocab = _quarvel.Vocab.from_id_to_bytes({**token_bytes, end: b"<|endoftext|>"})
    lines = list(bench_json_schema.schema_lines(SCHEMAS, 0))
    assert len(lines) == len(SCHEMAS)
    for index, line in enumerate(lines):
        result = bench_json_schema.run_schema(_quarvel, vocab, token_bytes, end, end + 1, index, line, static=True)
        assert "refused" not in result, result
        assert result["static_differences"] == [], result["name"]
        assert result["mismatch_count"] == 0, result["name"]
        valid = [i["accepted"] for i, t in zip(result["instances"], json.loads(line)["tests"]) if t["valid"]]
        assert valid and all(valid), result["name"]


def saved_before(name):
    """An artifact saved by the build that read the end token's bytes as
    text: GRAMMAR over TOKENS with end token 9 spelled "x"."""
    return (FIXTURES / name).read_bytes()


def test_a_static_artifact_that_holds_the_end_token_as_text_is_refused():
    vocab = _quarvel.Vocab.from_id_to_bytes({**TOKENS, 9: b"x"})
    with pytest.raises(ValueError) as info:
        C.load(saved_before("end_token_text.static.qvl"), vocab)
    assert str(info.value) == (
        "Serialization error: special token 9 is held as text in token_bytes (saved by an older build that "
        "read its bytes); compile the constraint again")


def test_a_dynamic_artifact_that_holds_the_end_token_bytes_loads_without_them():
    vocab = _quarvel.Vocab.from_id_to_bytes({**TOKENS, 9: b"x"})
    loaded = D.load(saved_before("end_token_text.dynamic.qvl"), vocab)
    fresh = D.from_qvel_grammar(GRAMMAR, vocab, [9])
    assert loaded.save() == fresh.save()
    for tokens in walks(fresh, 9):
        states = [loaded.start(), fresh.start()]
        for token in tokens:
            assert mask_ids(loaded, states[0]) == mask_ids(fresh, states[1])
            for s in states:
                s.commit_token(token)
