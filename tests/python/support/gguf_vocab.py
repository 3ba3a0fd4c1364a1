"""Writes a vocabulary-only GGUF file from one of the shared tokenizer files,
so that the real llama.cpp bindings can load a model with a real vocabulary."""
import os

REPO_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def _shared_vocab_dir():
    # The shared vocabularies sit beside the repository; QUARVEL_SHARED_DIR
    # points elsewhere when the checkout lives somewhere else.
    candidates = [os.environ.get("QUARVEL_SHARED_DIR", ""), os.path.join(REPO_DIR, "..", "shared"), "/work/shared"]
    for candidate in candidates:
        if candidate and os.path.isdir(os.path.join(candidate, "vocab")):
            return os.path.join(candidate, "vocab")
    return None


VOCAB_DIR = _shared_vocab_dir()
# Token types of the GGUF tokenizer metadata.
NORMAL, CONTROL, UNUSED = 1, 3, 5


def _byte_level_alphabet():
    # Byte-level BPE files store each byte as a printable character.
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    chars = printable[:]
    extra = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + extra)
            extra += 1
    return {b: chr(c) for b, c in zip(printable, chars)}


def read_tsv_vocab(name):
    path = os.path.join(VOCAB_DIR, f"{name}.tsv")
    tokens = {}
    with open(path) as f:
        for line in f:
            token_id, hex_bytes = line.rstrip("\n").split("\t")
            tokens[int(token_id)] = bytes.fromhex(hex_bytes)
    return tokens


def write_gguf_vocab(path, name="gpt2", extra_tokens=()):
    """extra_tokens: (text, token type) appended after the byte tokens."""
    import gguf

    alphabet = _byte_level_alphabet()
    tokens = read_tsv_vocab(name)
    texts = ["".join(alphabet[b] for b in tokens[i]) for i in range(len(tokens))]
    types = [NORMAL] * len(texts)
    for text, kind in extra_tokens:
        texts.append(text)
        types.append(kind)
    writer = gguf.GGUFWriter(path, "gpt2")
    writer.add_context_length(1024)
    writer.add_embedding_length(8)
    writer.add_block_count(1)
    writer.add_feed_forward_length(8)
    writer.add_head_count(1)
    writer.add_layer_norm_eps(1e-5)
    writer.add_tokenizer_model("gpt2")
    writer.add_token_list(texts)
    writer.add_token_types(types)
    writer.add_token_merges(["Ġ t"])
    writer.add_eos_token_id(len(tokens))
    writer.add_bos_token_id(len(tokens))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return tokens
