"""`prepare_vocab_for_compile`: the per-vocabulary warm-up seen through the
artifact count of `compiler_cache_stats`."""
import pytest

import _quarvel

I = _quarvel._internal


def fresh_vocab():
    return _quarvel.Vocab.from_dict({b"null": 0, b" true": 1, b"{": 2, b"}}": 3, b"12": 4, b'"k': 5, b"ab": 6})


def artifacts(vocab):
    return I.compiler_cache_stats(vocab)["vocab_artifacts"]


@pytest.mark.parametrize("scheme", [None, "char_type"])
def test_warm_up_fills_the_cache_once(monkeypatch, scheme):
    if scheme is None:
        monkeypatch.delenv("QUARVEL_PARTITION_SCHEME", raising=False)
    else:
        monkeypatch.setenv("QUARVEL_PARTITION_SCHEME", scheme)
    vocab = fresh_vocab()
    assert artifacts(vocab) == 0
    assert I.prepare_vocab_for_compile(vocab) is None
    warmed = artifacts(vocab)
    assert warmed > 0
    assert I.prepare_vocab_for_compile(vocab=vocab) is None
    assert artifacts(vocab) == warmed


def test_other_schemes_skip_the_partitions_without_validating(monkeypatch):
    monkeypatch.delenv("QUARVEL_PARTITION_SCHEME", raising=False)
    default = fresh_vocab()
    I.prepare_vocab_for_compile(default)
    for scheme in ("l2p_cost", "no_such_scheme", " char_type"):
        monkeypatch.setenv("QUARVEL_PARTITION_SCHEME", scheme)
        vocab = fresh_vocab()
        I.prepare_vocab_for_compile(vocab)
        assert 0 < artifacts(vocab) < artifacts(default), scheme


def test_empty_vocabulary_warms_up():
    vocab = _quarvel.Vocab.from_dict({})
    I.prepare_vocab_for_compile(vocab)
    assert artifacts(vocab) > 0
