"""save and load of both constraint classes: a loaded DynamicConstraint
gives the masks of the saved one, each class refuses the other's artifacts,
and every load refusal is a ValueError with the loader's message."""
import struct

import numpy as np
import pytest

import _quarvel

C = _quarvel.Constraint
D = _quarvel.DynamicConstraint

GRAMMAR = 'start s; nt s ::= "[" items "]"; nt items ::= "x" | items "," "x";'
TOKENS = {0: b"[", 1: b"]", 2: b"x", 3: b",", 4: b"[x", 5: b"x,x", 6: b"]]", 7: b"xx"}
WALK = [4, 3, 2, 1, 9]


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def header(magic, version, payload_length):
    return magic + struct.pack("<HQ", version, payload_length)


DYNAMIC = b"QVLDYN\0\0"
STATIC = b"QVLCONS\0"


def unchecked(artifact, version):
    """A saved artifact in the older layout of `version`: the same payload
    without the trailing checksum, which loads unchecked."""
    payload = artifact[18:-8]
    return header(artifact[:8], version, len(payload)) + payload


def token_bytes_field(tokens):
    out = u64(len(tokens))
    for key in sorted(tokens):
        out += u32(key) + u64(len(tokens[key])) + tokens[key]
    return out


# The smallest static payload: an empty parser DWA, no top-accept weights,
# an empty table, no names, a one-state lexer without groups, no ignore
# terminal, and every token-level field empty.
EMPTY_TABLE = u64(0) * 2 + u32(0) * 3 + u64(0) * 2 + u32(0) * 2 + u64(0) * 2
ONE_STATE_TOKENIZER = u64(1) + u64(0) + u64(0) + u64(0) + u64(0) + u64(0) + u64(0) + u32(0)
STATIC_PAYLOAD = (u64(0) * 3 + u32(0) + u64(0) + EMPTY_TABLE + u64(0) + ONE_STATE_TOKENIZER + b"\0"
                  + u64(0) * 8 + u64(0))
STATIC_ARTIFACT = header(STATIC, 3, len(STATIC_PAYLOAD)) + STATIC_PAYLOAD


@pytest.fixture(scope="module")
def vocab():
    return _quarvel.Vocab.from_id_to_bytes(TOKENS)


@pytest.fixture(scope="module")
def saved(vocab):
    return D.from_qvel_grammar(GRAMMAR, vocab, [9]).save()


def masks_along(constraint, tokens):
    state = constraint.start()
    masks = [np.flatnonzero(state.mask()).tolist()]
    for token in tokens:
        state.commit_token(token)
        masks.append(np.flatnonzero(state.mask()).tolist())
    return masks


def split_payload(saved):
    """The v8 payload cut before and after its token-bytes field."""
    payload = unchecked(saved, 8)[18:]
    field = token_bytes_field(TOKENS)
    at = payload.find(field)
    assert at > 0 and payload.find(field, at + 1) == -1
    return payload[:at], field, payload[at + len(field):]


def test_dynamic_save_then_load_keeps_the_masks(vocab, saved):
    original = D.from_qvel_grammar(GRAMMAR, vocab, [9])
    assert saved[:8] == DYNAMIC and saved[8:10] == u32(11)[:2]
    assert struct.unpack("<Q", saved[10:18])[0] == len(saved) - 18
    loaded = D.load(saved, vocab)
    assert loaded.save() == saved
    assert loaded.mask_len() == original.mask_len()
    assert masks_along(loaded, WALK) == masks_along(original, WALK)
    # Version 8, the same payload without the checksum, loads unchecked.
    assert D.load(unchecked(saved, 8), vocab).save() == saved


# Tokens that end inside the keywords give the saved partition its sources,
# whose tables a loaded constraint reads from the saved bytes on first use.
KEYWORDS = ('start s; nt s ::= "[" items "]"; nt items ::= item | items "," item; '
            'nt item ::= "true" | "null";')
KEYWORD_TOKENS = {0: b"[", 1: b"]", 2: b",", 3: b"t", 4: b"ru", 5: b"e", 6: b"tr", 7: b"ue", 8: b"true",
                  9: b"[t", 10: b"e]", 11: b"e,", 12: b"n", 13: b"ull", 14: b"nu", 15: b"ll", 16: b"l", 17: b"u"}
KEYWORD_WALK = [9, 4, 11, 14, 16, 16, 2, 6, 7, 1]


def test_a_loaded_dynamic_constraint_keeps_the_bytes_it_reads_later():
    vocab = _quarvel.Vocab.from_id_to_bytes(KEYWORD_TOKENS)
    original = D.from_qvel_grammar(KEYWORDS, vocab, [30])
    expected = original.save()
    loaded = D.load(bytes(bytearray(expected)), vocab)
    # The caller's bytes are gone; memory handed out again must not reach
    # the loaded constraint's tables.
    filler = [bytes([0xEE]) * len(expected) for _ in range(4)]
    assert masks_along(loaded, KEYWORD_WALK) == masks_along(original, KEYWORD_WALK)
    assert loaded.save() == expected
    del filler


def test_static_save_then_load_keeps_the_bytes(vocab):
    loaded = C.load(STATIC_ARTIFACT, vocab)
    assert unchecked(loaded.save(), 3) == STATIC_ARTIFACT
    assert loaded.save()[8:10] == b"\x04\x00"
    assert C.load(loaded.save(), vocab).save() == loaded.save()
    assert loaded.mask_len() == 0


def test_older_dynamic_layouts(vocab, saved):
    head, field, _ = split_payload(saved)
    v1 = head + b"\0" + field
    loaded = D.load(header(DYNAMIC, 1, len(v1)) + v1, vocab)
    assert loaded.mask_len() == 1
    assert loaded.save()[8:10] == b"\x0b\x00"
    # Version 1 has no special-token terminals: the end token is never offered.
    with_end = masks_along(D.load(saved, vocab), [4, 3, 2, 1])
    assert masks_along(loaded, [4, 3, 2, 1]) == with_end[:4] + [[]]
    assert with_end[4] == [9]


def refusal_cases(saved):
    checked = saved
    saved = unchecked(saved, 8)
    head, field, tail = split_payload(checked)
    eos = head + b"\x01" + u32(0) + field
    bad_ignore = head[:-1] + b"\x02" + field + tail
    return [
        (C, saved, "invalid constraint artifact header"),
        (D, STATIC_ARTIFACT, "invalid dynamic constraint artifact header"),
        (C, STATIC_ARTIFACT[:17], "invalid constraint artifact header"),
        (D, saved[:17], "invalid dynamic constraint artifact header"),
        (C, header(STATIC, 5, 0), "unsupported constraint artifact version 5"),
        (D, header(DYNAMIC, 10, 0), "unsupported dynamic constraint artifact version 10"),
        (C, header(STATIC, 4, 7) + bytes(7), "constraint artifact checksum does not match its bytes"),
        (D, checked[:-1] + bytes([checked[-1] ^ 1]), "dynamic constraint artifact checksum does not match its bytes"),
        (D, header(DYNAMIC, 11, len(saved) - 18) + saved[18:],
         "dynamic constraint artifact checksum does not match its bytes"),
        (D, header(DYNAMIC, 3, 0), "unsupported dynamic constraint artifact version 3"),
        (D, header(DYNAMIC, 9, 0), "unsupported dynamic constraint artifact version 9"),
        (C, STATIC_ARTIFACT + b"x", "invalid constraint artifact payload length"),
        (D, saved + b"x", "invalid dynamic constraint artifact payload length"),
        (D, header(DYNAMIC, 8, 2**64 - 1), "invalid dynamic constraint artifact payload length"),
        (C, header(STATIC, 3, 0), "io error: unexpected end of file (in field parser_dwa)"),
        (D, saved[:-1][:10] + u64(len(saved) - 19) + saved[18:-1],
         "io error: unexpected end of file (in field initial_token_program_partition)"),
        (D, header(DYNAMIC, 8, len(bad_ignore)) + bad_ignore, "tag for enum is not valid, found 2 (in field ignore_terminal)"),
        *[(D, header(DYNAMIC, v, len(eos + tail) if v == 7 else len(eos)) + (eos + tail if v == 7 else eos),
           "legacy dynamic constraint artifact embeds Vocab-level EOS semantics; "
           "rebuild it with grammar-level end tokens") for v in (1, 7)],
    ]


def test_load_refusals(vocab, saved):
    for cls, data, message in refusal_cases(saved):
        with pytest.raises(ValueError) as info:
            cls.load(data, vocab)
        assert str(info.value) == "Serialization error: " + message, (cls, message)


@pytest.fixture(scope="module")
def tiny_artifacts(vocab):
    return [(C, C.from_qvel_grammar(GRAMMAR, vocab, [9]).save()), (D, D.from_qvel_grammar(GRAMMAR, vocab, [9]).save())]


def test_every_flipped_bit_is_refused(vocab, tiny_artifacts):
    # Damaged artifacts used to load and give masks that disagree with their
    # commits; the checksum refuses each one before a field is read.
    for cls, saved in tiny_artifacts:
        cls.load(saved, vocab)
        accepted = []
        for bit in range(len(saved) * 8):
            damaged = bytearray(saved)
            damaged[bit // 8] ^= 1 << (bit % 8)
            try:
                cls.load(bytes(damaged), vocab)
                accepted.append(bit)
            except ValueError as error:
                assert str(error).startswith("Serialization error: ")
        assert accepted == [], (cls, len(saved), accepted[:10])
