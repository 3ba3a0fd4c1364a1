"""Vocab constructors: dict walks, their refusals, and the llama.cpp reader
against a stand-in module and against the real bindings."""
import sys
import types

import pytest

import _quarvel
from conftest import skip_or_fail
from support.gguf_vocab import CONTROL, UNUSED, VOCAB_DIR, write_gguf_vocab

Vocab = _quarvel.Vocab


class BytesSub(bytes):
    pass


VALID_DICTS = [
    (Vocab.from_dict, {}),
    (Vocab.from_dict, {b"a": 0, BytesSub(b"b"): 1, b"": 4294967295, b"c": True}),
    (Vocab.from_id_to_bytes, {0: b"a", 1: BytesSub(b"a"), 4294967295: b""}),
]


@pytest.mark.parametrize("constructor,mapping", VALID_DICTS)
def test_dict_constructors_accept(constructor, mapping):
    vocab = constructor(mapping)
    assert isinstance(vocab, Vocab)
    first, second = vocab.llama_cpp_end_token_ids, vocab.llama_cpp_end_token_ids
    assert first == [] and first is not second


class DictSub(dict):
    pass


REFUSED_DICTS = [
    (Vocab.from_dict, {b"a": 0, "b": 1}, ValueError, "^vocab keys must be Python bytes$"),
    (Vocab.from_dict, {memoryview(b"a"): 0}, ValueError, "^vocab keys must be Python bytes$"),
    (Vocab.from_dict, {b"a": -1}, OverflowError, None),
    (Vocab.from_dict, {b"a": 2**32}, OverflowError, "^out of range integral type conversion attempted$"),
    (Vocab.from_dict, {b"a": "1"}, TypeError, "^'str' object cannot be interpreted as an integer$"),
    (Vocab.from_dict, [(b"a", 0)], TypeError, "^argument 'token_to_id': 'list' object cannot be converted to 'dict'$"),
    (Vocab.from_id_to_bytes, {0: "a"}, ValueError, "^vocab values must be Python bytes$"),
    (Vocab.from_id_to_bytes, {0: bytearray(b"a")}, ValueError, "^vocab values must be Python bytes$"),
    (Vocab.from_id_to_bytes, {"0": b"a"}, TypeError, "cannot be interpreted as an integer"),
    (Vocab.from_id_to_bytes, {"0": "a"}, TypeError, "cannot be interpreted as an integer"),
    (Vocab.from_id_to_bytes, None, TypeError, "^argument 'id_to_bytes': 'NoneType' object cannot be converted"),
]


@pytest.mark.parametrize("constructor,mapping,exc,pattern", REFUSED_DICTS)
def test_dict_constructors_refuse(constructor, mapping, exc, pattern):
    with pytest.raises(exc, match=pattern) as info:
        constructor(mapping)
    assert type(info.value) is exc


def test_dict_subclass_is_accepted():
    assert isinstance(Vocab.from_dict(DictSub({b"a": 0})), Vocab)


def test_dict_mutated_by_a_values_index_is_refused():
    from conftest import raises_internal

    mapping = {b"a": None, b"b": 1}

    class Sneaky:
        def __index__(self):
            mapping[b"c"] = 2
            return 0

    mapping[b"a"] = Sneaky()
    with raises_internal("changed"):
        Vocab.from_dict(mapping)


# --- llama.cpp stand-in ---------------------------------------------------

class FakeLlama:
    def __init__(self, n):
        self.model = object()
        self._n = n

    def n_vocab(self):
        return self._n


def fake_llama_module(pieces, eog=(), attrs=None, probe=None, written=None, raw=None):
    """pieces: token -> bytes. probe/written/raw override the sizes llama.cpp reports."""
    calls = []
    attrs = attrs or {}
    module = types.ModuleType("llama_cpp")
    module.LLAMA_TOKEN_ATTR_CONTROL = 8
    module.LLAMA_TOKEN_ATTR_UNUSED = 2

    def get_vocab(model):
        calls.append("get_vocab")
        return "handle"

    def is_eog(handle, t):
        assert handle == "handle"
        calls.append(("eog", t))
        return 1 if t in eog else 0

    def get_attr(handle, t):
        calls.append(("attr", t))
        return attrs.get(t, 0)

    def token_to_piece(handle, t, buf, size, lstrip, special):
        assert lstrip == 0 and special is False
        piece = pieces.get(t, b"")
        if buf is None:
            calls.append(("probe", t))
            if probe and t in probe:
                return probe[t]
            return -len(piece) if piece else 0
        calls.append(("piece", t, size))
        if written and t in written:
            return written[t]
        buf.value = piece
        return len(piece)

    module.llama_model_get_vocab = get_vocab
    module.llama_vocab_is_eog = is_eog
    module.llama_vocab_get_attr = get_attr
    module.llama_token_to_piece = token_to_piece
    if raw is not None:
        import ctypes

        class FakeBuffer:
            def __init__(self, size):
                self.raw = raw

        module._raw_override = FakeBuffer
    return module, calls


@pytest.fixture
def with_fake_llama(monkeypatch):
    def install(module):
        monkeypatch.setitem(sys.modules, "llama_cpp", module)
        if hasattr(module, "_raw_override"):
            fake_ctypes = types.ModuleType("ctypes")
            fake_ctypes.create_string_buffer = module._raw_override
            monkeypatch.setitem(sys.modules, "ctypes", fake_ctypes)
    return install


def test_llama_stand_in_skips_and_call_order(with_fake_llama):
    pieces = {0: b"a", 1: b"<eog>", 2: b"<ctl>", 3: b"", 4: b"bc", 5: b"u"}
    module, calls = fake_llama_module(pieces, eog={1, 6}, attrs={1: 8, 2: 8, 5: 2})
    with_fake_llama(module)
    vocab = Vocab.from_llama_cpp(FakeLlama(7))
    assert vocab.llama_cpp_end_token_ids == [1, 6]
    # End-of-generation tokens stop after one call, control/unused after two,
    # empty pieces after the probe; kept tokens get a buffer sized by the probe.
    assert calls == [
        "get_vocab",
        ("eog", 0), ("attr", 0), ("probe", 0), ("piece", 0, 1),
        ("eog", 1),
        ("eog", 2), ("attr", 2),
        ("eog", 3), ("attr", 3), ("probe", 3),
        ("eog", 4), ("attr", 4), ("probe", 4), ("piece", 4, 2),
        ("eog", 5), ("attr", 5),
        ("eog", 6),
    ]


def test_llama_stand_in_empty_model(with_fake_llama):
    module, calls = fake_llama_module({})
    with_fake_llama(module)
    assert Vocab.from_llama_cpp(FakeLlama(0)).llama_cpp_end_token_ids == []


LLAMA_FAILURES = [
    (dict(probe={0: -(2**63)}), ValueError, r"^llama_token_to_piece returned an invalid size for token 0$"),
    (dict(written={0: -1}), ValueError, r"^llama_token_to_piece returned invalid length -1 for token 0$"),
    (dict(written={0: 2}), ValueError, r"^llama_token_to_piece returned invalid length 2 for token 0$"),
    (dict(raw=b""), ValueError, r"^llama.cpp wrote 1 bytes for token 0 into a 0-byte buffer$"),
    (dict(raw="x"), TypeError, r"^'str' object cannot be converted to 'bytes'$"),
    (dict(attrs={0: -1}), OverflowError, None),
    (dict(probe={0: "x"}), TypeError, r"cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("overrides,exc,pattern", LLAMA_FAILURES)
def test_llama_stand_in_failures(with_fake_llama, overrides, exc, pattern):
    module, _ = fake_llama_module({0: b"a"}, **overrides)
    with_fake_llama(module)
    with pytest.raises(exc, match=pattern):
        Vocab.from_llama_cpp(FakeLlama(1))


def test_llama_stand_in_missing_pieces_of_the_outside_interface(with_fake_llama):
    module, _ = fake_llama_module({0: b"a"})
    del module.llama_vocab_get_attr
    with_fake_llama(module)
    with pytest.raises(AttributeError):
        Vocab.from_llama_cpp(FakeLlama(1))
    with pytest.raises(AttributeError):
        Vocab.from_llama_cpp(object())
    module, _ = fake_llama_module({0: b"a"})

    class BadSize(FakeLlama):
        def n_vocab(self):
            return -1

    with_fake_llama(module)
    with pytest.raises(OverflowError):
        Vocab.from_llama_cpp(BadSize(1))


def test_missing_llama_package_is_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "llama_cpp", None)
    with pytest.raises(ImportError):
        Vocab.from_llama_cpp(FakeLlama(1))


# --- the real bindings ------------------------------------------------------

def test_real_llama_cpp_vocab_only_model(tmp_path):
    try:
        import gguf  # noqa: F401
        import llama_cpp
    except ImportError as missing:
        skip_or_fail(f"{missing.name or missing} is not installed")
    if VOCAB_DIR is None:
        skip_or_fail("the shared vocabularies are not beside this checkout")
    path = str(tmp_path / "gpt2-vocab.gguf")
    tokens = write_gguf_vocab(path, "gpt2", extra_tokens=[("<|endoftext|>", CONTROL), ("<|ctl|>", CONTROL), ("<|unused|>", UNUSED)])
    llm = llama_cpp.Llama(path, vocab_only=True, verbose=False)
    assert llm.n_vocab() == len(tokens) + 3
    vocab = Vocab.from_llama_cpp(llm)
    # The end-of-generation token is reported and kept out of the bytes.
    assert vocab.llama_cpp_end_token_ids == [len(tokens)]
    # Every byte token reads back as its bytes from the shared vocabulary.
    handle = llama_cpp.llama_model_get_vocab(llm.model)
    import ctypes

    for token in (0, 198, 220, 1000, len(tokens) - 1):
        buffer = ctypes.create_string_buffer(64)
        n = llama_cpp.llama_token_to_piece(handle, token, buffer, 64, 0, False)
        assert buffer.raw[:n] == tokens[token]
