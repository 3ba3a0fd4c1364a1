"""`prepare_vocab_for_compile`: the per-vocabulary warm-up seen through the
artifact count of `compiler_cache_stats`."""
import os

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


def test_a_scheme_that_is_not_text_counts_as_unset(monkeypatch):
    monkeypatch.delenv("QUARVEL_PARTITION_SCHEME", raising=False)
    default = fresh_vocab()
    I.prepare_vocab_for_compile(default)
    monkeypatch.setitem(os.environb, b"QUARVEL_PARTITION_SCHEME", b"\xff")
    vocab = fresh_vocab()
    I.prepare_vocab_for_compile(vocab)
    assert artifacts(vocab) == artifacts(default)


def test_empty_vocabulary_warms_up():
    vocab = _quarvel.Vocab.from_dict({})
    I.prepare_vocab_for_compile(vocab)
    assert artifacts(vocab) > 0


def test_token_ids_beyond_the_rank_table_limit_are_refused():
    vocab = _quarvel.Vocab.from_dict({b"a": 0, b"b": 4_000_000_000})
    with pytest.raises(ValueError, match="^Compilation error: token id 4000000000 exceeds the ordered "
                                         "vocabulary's limit of 16777215 on token ids$"):
        I.prepare_vocab_for_compile(vocab)
    assert I.prepare_vocab_for_compile(_quarvel.Vocab.from_dict({b"a": 16777215})) is None


def test_switch_variants_in_a_fresh_process():
    """Four slots: the ordered view, the byte adjacency, the character-type
    partitions and the ordered-vocabulary record of the possible matches; with
    that cache off the warm-up keeps no record."""
    from support.child_case import run_case
    code = """
import _quarvel
I = _quarvel._internal
v = _quarvel.Vocab.from_dict({b'"k': 0, b' null': 1, b'{': 2})
I.prepare_vocab_for_compile(v)
result = I.compiler_cache_stats(v)["vocab_artifacts"]
"""
    for env in ({"QUARVEL_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION": "yes"},
                {"QUARVEL_SPLIT_L2P_VOCAB": "no", "QUARVEL_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION": " TRUE "}):
        outcome = run_case(code, timeout=60, env=env)
        assert outcome.kind == "ok", outcome
        assert outcome.value == 4
    outcome = run_case(code, timeout=60, env={"QUARVEL_PM_ORDERED_VOCAB_CACHE": " False "})
    assert outcome.kind == "ok", outcome
    assert outcome.value == 3


@pytest.mark.parametrize("eager", [None, "1"])
def test_a_compile_after_the_warm_up_sorts_nothing(monkeypatch, capfd, eager):
    """Both forms of the possible-matches task fetch the vocabulary's ordered
    record and print its cache line once: a hit after the warm-up, a miss on
    a vocabulary never seen."""
    monkeypatch.delenv("QUARVEL_PM_VOCAB_EQUIV", raising=False)
    if eager is None:
        monkeypatch.delenv("QUARVEL_EAGER_POSSIBLE_MATCHES", raising=False)
    else:
        monkeypatch.setenv("QUARVEL_EAGER_POSSIBLE_MATCHES", eager)
    monkeypatch.setenv("QUARVEL_PROFILE_COMPILE", "1")
    for warm, status in ((True, "hit"), (False, "miss")):
        vocab = fresh_vocab()
        if warm:
            I.prepare_vocab_for_compile(vocab)
        capfd.readouterr()
        # An end token without bytes: one with bytes is left out of the
        # vocabulary the compile reads, which is then another vocabulary.
        _quarvel.Constraint.from_qvel_grammar('start s; nt s ::= "ab";', vocab, [7])
        lines = [l for l in capfd.readouterr().err.splitlines()
                 if l.startswith("[quarvel/profile][ordered_vocab_cache] ")]
        assert len(lines) == 1, lines
        assert lines[0].startswith(f"[quarvel/profile][ordered_vocab_cache] status={status} probe_ms="), lines
