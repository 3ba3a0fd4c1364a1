"""The cache functions of `_internal`: what they report and how the counters move."""
import _quarvel

I = _quarvel._internal
KEYS = [
    "token_set_entries", "live_token_set_entries", "weight_buckets", "weight_entries",
    "live_weight_entries", "current_thread_weight_ops", "current_thread_token_set_ops",
    "current_thread_public_intersections", "current_thread_weight_hashes",
    "weight_op_generation", "weight_hash_generation", "vocab_artifacts",
]


def test_stats_keys_in_order_and_non_negative(vocab):
    for arg in (None, vocab):
        stats = I.compiler_cache_stats(arg)
        assert list(stats) == KEYS
        assert all(isinstance(v, int) and v >= 0 for v in stats.values())
    assert I.compiler_cache_stats(None)["vocab_artifacts"] == 0
    assert I.compiler_cache_stats(vocab=vocab)["vocab_artifacts"] == 0


def test_generations_rise_by_one_per_clear_and_sweeps_keep_them():
    before = I.compiler_cache_stats(None)
    assert I.clear_weight_op_caches() is None
    after_op = I.compiler_cache_stats(None)
    assert I.clear_weight_caches() is None
    after_all = I.compiler_cache_stats(None)
    assert I.clear_stale_weights() is None
    after_sweep = I.compiler_cache_stats(None)
    for key in ("weight_op_generation", "weight_hash_generation"):
        assert after_op[key] == before[key] + 1
        assert after_all[key] == before[key] + 2
        assert after_sweep[key] == after_all[key]
    # Nothing holds weights between calls, so a sweep leaves no dead entry.
    assert after_sweep["token_set_entries"] == after_sweep["live_token_set_entries"]
    assert after_sweep["weight_entries"] == after_sweep["live_weight_entries"]
