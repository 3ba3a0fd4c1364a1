// Per-thread caches of token-set and weight operations, the two generation
// counters that invalidate them, and the cache statistics.
//
// Every thread owns, without locks: a weight-operation table and a
// token-set-operation table (keys: operation code and operand identities),
// a table of weight intersections, and a table of weight content hashes.
// Entries hold weak references to their operands and result, which pins
// the identities used as keys: a key always names the records it was made
// from. A hit is returned only while operands and result are alive.
//
// The caches only change speed: every operation gives the same result with
// an empty cache. `weight_op_generation` and `weight_hash_generation` only
// grow; a thread empties a cache of an older generation at its next use.
//
// Callers: the token-set and weight operations of src/ds, the `_internal`
// functions of the Python module (`clear_weight_op_caches`,
// `clear_weight_caches`, `compiler_cache_stats`).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "ds/token_set.hpp"
#include "ds/weight.hpp"

namespace quarvel::ds {

class Vocab;

enum class OpCode : std::uint8_t {
  Union = 0,
  Intersection = 1,
  Difference = 2,
};

// A miss is a null handle.
TokenSet token_set_op_cache_get(OpCode op, const TokenSet& a, const TokenSet& b);
void token_set_op_cache_put(OpCode op, const TokenSet& a, const TokenSet& b, const TokenSet& result);
// The lookup and the store of a miss in one probe of the table: `compute`
// runs on a miss only and must not use the token-set operation cache.
TokenSet token_set_op_cached(OpCode op, const TokenSet& a, const TokenSet& b, absl::FunctionRef<TokenSet()> compute);
Weight weight_op_cache_get(OpCode op, const Weight& a, const Weight& b);
void weight_op_cache_put(OpCode op, const Weight& a, const Weight& b, const Weight& result);
Weight public_intersection_cache_get(const Weight& a, const Weight& b);
void public_intersection_cache_put(const Weight& a, const Weight& b, const Weight& result);

// Empties the calling thread's two operation tables.
void clear_op_caches();

// The content hash of a weight through the calling thread's cache: equal
// content (by `weight_eq`) gives equal hashes; FULL hashes to
// 0x517cc1b727220a95, a weight without entries to 0.
std::uint64_t cached_weight_hash(const Weight& w);
// The same value, computed without any cache.
std::uint64_t weight_content_hash(const Weight& w);

std::uint64_t weight_op_generation();
std::uint64_t weight_hash_generation();
// Raises `weight_op_generation`, then `weight_hash_generation`, by one.
void bump_weight_cache_generations();

// The `_internal` cache functions of the Python module.
void clear_stale_weights();       // sweeps both interners
void clear_weight_op_caches();    // raises both generations
void clear_weight_caches();       // both of the above, generations first

struct WeightCacheStats {
  std::uint64_t token_set_entries = 0;
  std::uint64_t live_token_set_entries = 0;
  std::uint64_t weight_buckets = 0;
  std::uint64_t weight_entries = 0;
  std::uint64_t live_weight_entries = 0;
  std::uint64_t current_thread_weight_ops = 0;
  std::uint64_t current_thread_token_set_ops = 0;
  std::uint64_t current_thread_public_intersections = 0;
  std::uint64_t current_thread_weight_hashes = 0;
  std::uint64_t weight_op_generation = 0;
  std::uint64_t weight_hash_generation = 0;
};
struct CompilerCacheStats {
  WeightCacheStats weights;
  std::uint64_t vocab_artifacts = 0;
};

WeightCacheStats weight_cache_stats();
CompilerCacheStats collect_compiler_cache_stats(const Vocab* vocab);
// The twelve statistics as (key, value) in the order of the Python dict.
std::vector<std::pair<std::string, std::uint64_t>> compiler_cache_stats(const Vocab* vocab);

}  // namespace quarvel::ds
