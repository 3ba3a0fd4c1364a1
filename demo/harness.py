"""What the demo and the end-to-end benchmark share: the vocabulary files,
the JSON grammar, the bitmask layout and the timing summaries.

The vocabularies live beside the repository in `shared/vocab/`:
`NAME.tsv` holds `ID<TAB>HEX` (the token's bytes in hex, ids ascending) and
`NAME.special.tsv` holds `ID<TAB>TEXT` for the special tokens, which are
end-of-sequence ids and never text. The shared folder is found as
QUARVEL_SHARED_DIR, else `<repo>/../shared`, else `/work/shared`.
"""
import os
import pathlib

import numpy as np

REPO = pathlib.Path(__file__).resolve().parent.parent
JSON_GRAMMAR = REPO / "demo" / "json.qvel"
END_OF_TEXT = "<|endoftext|>"


def shared_dir():
    candidates = []
    if os.environ.get("QUARVEL_SHARED_DIR"):
        candidates.append(pathlib.Path(os.environ["QUARVEL_SHARED_DIR"]))
    candidates += [REPO.parent / "shared", pathlib.Path("/work/shared")]
    for candidate in candidates:
        if (candidate / "vocab").is_dir():
            return candidate
    raise SystemExit("shared folder not found (looked in: %s); set QUARVEL_SHARED_DIR"
                     % ", ".join(str(c) for c in candidates))


def load_token_bytes(name):
    """Returns {id: bytes} of the byte tokens of vocabulary `name`."""
    path = shared_dir() / "vocab" / (name + ".tsv")
    id_to_bytes = {}
    with open(path, encoding="ascii") as lines:
        for number, line in enumerate(lines, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            try:
                token_id, hex_bytes = line.split("\t")
                id_to_bytes[int(token_id)] = bytes.fromhex(hex_bytes)
            except ValueError:
                raise SystemExit("%s:%d: expected ID<TAB>HEX, got %r" % (path, number, line))
    return id_to_bytes


def load_special_tokens(name):
    """Returns {text: id} of the special tokens of vocabulary `name`."""
    path = shared_dir() / "vocab" / (name + ".special.tsv")
    specials = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line:
                token_id, text = line.split("\t", 1)
                specials[text] = int(token_id)
    return specials


def end_of_text_id(name):
    specials = load_special_tokens(name)
    if END_OF_TEXT not in specials:
        raise SystemExit("%s.special.tsv has no %s" % (name, END_OF_TEXT))
    return specials[END_OF_TEXT]


def json_grammar_text():
    return JSON_GRAMMAR.read_text(encoding="utf-8")


def new_bitmask(words):
    """The word buffer that fill_mask writes: bit t % 32 of word t // 32 is
    token t. The module takes int32 words."""
    return np.zeros(words, dtype=np.int32)


def allowed_ids(bitmask, token_count):
    """The bitmask as a bool array over ids 0 .. token_count - 1. Word j's
    byte k holds bits 8k .. 8k + 7 on a little-endian machine, so the bytes
    unpacked least significant bit first give ids in order."""
    bits = np.unpackbits(bitmask.view(np.uint8), bitorder="little")
    return bits[:token_count].astype(bool)


def bit_is_set(bitmask, token_id):
    return (int(bitmask[token_id >> 5]) >> (token_id & 31)) & 1 == 1


def time_summary_us(samples_ns, points=(50, 90, 99)):
    """mean, the given percentiles and max of nanosecond samples, in
    microseconds (nearest-rank percentiles, so every figure is a real sample)."""
    if not samples_ns:
        return {}
    ordered = np.sort(np.asarray(samples_ns, dtype=np.int64))
    summary = {"mean": float(ordered.mean()) / 1000.0}
    for point in points:
        rank = max(1, int(np.ceil(point / 100.0 * len(ordered))))
        summary["p%d" % point] = float(ordered[rank - 1]) / 1000.0
    summary["max"] = float(ordered[-1]) / 1000.0
    return summary


def format_summary(summary):
    return " ".join("%s=%.1f" % (key, value) for key, value in summary.items())
