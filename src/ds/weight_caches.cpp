/*
 * Remembers results of token-set and weight operations and weight content hashes for the calling
 * thread, and gathers cache statistics. Each lookup or store first compares a shared atomic
 * counter with the generation kept beside its table and empties the table if they differ. It then
 * forms a key from operand identities and accepts an entry only while its weak references are
 * alive. A null handle from a get tells the caller to compute the result and put it;
 * token_set_op_cached does both steps itself. The two counters are the only state here that
 * threads share, so the tables need no locks.
 */
#include "ds/weight_caches.hpp"

#include <algorithm>

#include <atomic>

#include "platform/flat_hash.hpp"

#include "ds/interners.hpp"
#include "ds/vocab.hpp"
#include "platform/hash.hpp"

namespace quarvel::ds {
namespace {

std::atomic<std::uint64_t>& op_generation() {
  static auto* g = new std::atomic<std::uint64_t>(0);
  return *g;
}
std::atomic<std::uint64_t>& hash_generation() {
  static auto* g = new std::atomic<std::uint64_t>(0);
  return *g;
}

// Identities are aligned addresses: the fold keeps the table tags mixed.
std::size_t table_hash(const platform::MultiplicativeHasher& h) { return platform::fold_for_table(h.finish()); }

// The operation is part of the key, so a union and an intersection of the same operands have
// separate entries.
struct OpKey {
  std::uintptr_t first;
  std::uintptr_t second;
  std::uint8_t op;
  friend bool operator==(const OpKey&, const OpKey&) = default;
};
struct OpKeyHash {
  std::size_t operator()(const OpKey& k) const {
    platform::MultiplicativeHasher h;
    h.add_word(k.op);
    h.add_word(k.first);
    h.add_word(k.second);
    return table_hash(h);
  }
};
// The fields first and second follow the order of the identities in the key, so each reference
// pins its own half of the key. None of the three keeps a record alive: the cache never prolongs
// the life of a result.
template <typename T>
struct OpEntry {
  Weak<T> result;
  Weak<T> first;
  Weak<T> second;
};
template <typename T>
using OpTable = platform::FlatHashMap<OpKey, OpEntry<T>, OpKeyHash>;

struct PairKey {
  std::uintptr_t lo;
  std::uintptr_t hi;
  friend bool operator==(const PairKey&, const PairKey&) = default;
};
struct PairKeyHash {
  std::size_t operator()(const PairKey& k) const {
    platform::MultiplicativeHasher h;
    h.add_word(k.lo);
    h.add_word(k.hi);
    return table_hash(h);
  }
};
struct IdentityHash {
  std::size_t operator()(std::uintptr_t id) const {
    platform::MultiplicativeHasher h;
    h.add_word(id);
    return table_hash(h);
  }
};

// The floor for the prune threshold, so that small tables are not walked after every few stores.
constexpr std::uint64_t PRUNE_INTERVAL = 1024;
constexpr std::size_t PUBLIC_INTERSECTION_LIMIT = 262144;

// Both tables share one store counter and one generation, so they are pruned and emptied together.
struct ThreadOpCaches {
  OpTable<WeightContent> weight_ops;
  OpTable<RangeSet> token_set_ops;
  std::uint64_t puts_since_prune = 0;
  std::uint64_t generation = 0;

  // Leaves generation as it is: emptying the tables by hand does not hide a later raise of the
  // counter from check_generation.
  void clear() {
    weight_ops.clear();
    token_set_ops.clear();
    puts_since_prune = 0;
  }
  void check_generation() {
    std::uint64_t g = op_generation().load();
    if (g != generation) {
      clear();
      generation = g;
    }
  }
};

struct PublicIntersectionEntry {
  Weak<WeightContent> lo;
  Weak<WeightContent> hi;
  Weak<WeightContent> result;
};
struct PublicIntersectionCache {
  platform::FlatHashMap<PairKey, PublicIntersectionEntry, PairKeyHash> table;
  // A copy separate from the one in ThreadOpCaches, although both follow the same counter: each
  // cache notices a raise at its own next use.
  std::uint64_t generation = 0;
  void check_generation() {
    std::uint64_t g = op_generation().load();
    if (g != generation) {
      table.clear();
      generation = g;
    }
  }
};

struct WeightHashEntry {
  Weak<WeightContent> weight;
  std::uint64_t hash;
};
struct WeightHashCache {
  platform::FlatHashMap<std::uintptr_t, WeightHashEntry, IdentityHash> table;
  std::uint64_t puts_since_prune = 0;
  std::uint64_t generation = 0;
};

struct ThreadCaches {
  ThreadOpCaches ops;
  PublicIntersectionCache intersections;
  WeightHashCache hashes;
};

// The reference belongs to the calling thread and must not be handed to another one, since nothing
// guards the tables.
ThreadCaches& thread_caches() {
  thread_local ThreadCaches caches;
  return caches;
}

template <typename T>
OpKey make_key(OpCode op, const Shared<T>& a, const Shared<T>& b, bool ordered_by_identity) {
  std::uintptr_t x = a.identity(), y = b.identity();
  // Puts the smaller identity first, so both operand orders meet in one entry: identities 0x40 and
  // 0x20 give the key {0x20, 0x40} either way round.
  if (ordered_by_identity && y < x) std::swap(x, y);
  return OpKey{x, y, static_cast<std::uint8_t>(op)};
}

// Decides the key order for weight operations. The difference depends on which operand comes
// first, so its weight keys keep the caller's order.
bool commutative(OpCode op) { return op == OpCode::Union || op == OpCode::Intersection; }

template <typename T>
Shared<T> op_get(OpTable<T>& table, const OpKey& key) {
  auto it = table.find(key);
  if (it == table.end()) return {};
  // An entry with a dead operand is erased. If only the result has died, the entry stays and the
  // upgrade gives a null handle; the caller's put then overwrites it, or a prune removes it.
  if (it->second.first.alive() && it->second.second.alive()) return it->second.result.upgrade();
  table.erase(it);
  return {};
}

template <typename T>
void prune_dead_results(OpTable<T>& table) {
  for (auto it = table.begin(); it != table.end();) {
    // An entry whose result has died can never give a hit again, so the result alone decides. The
    // iterator steps on before the erase, which would otherwise leave it pointing at a removed
    // element.
    if (!it->second.result.alive()) table.erase(it++);
    else ++it;
  }
}

void prune_if_due(ThreadOpCaches& caches) {
  // A prune walks both tables, so it waits for as many stores as they hold
  // entries: pruning stays linear in the stores however many results live.
  if (caches.puts_since_prune >= std::max<std::uint64_t>(PRUNE_INTERVAL, caches.weight_ops.size() + caches.token_set_ops.size())) {
    prune_dead_results(caches.weight_ops);
    prune_dead_results(caches.token_set_ops);
    caches.puts_since_prune = 0;
  }
}

template <typename T>
OpEntry<T> op_entry(const OpKey& key, const Shared<T>& a, const Shared<T>& b, const Shared<T>& result) {
  // The key's first identity belongs to whichever operand sorts first.
  const bool swapped = key.first != a.identity();
  return OpEntry<T>{Weak<T>(result), Weak<T>(swapped ? b : a), Weak<T>(swapped ? a : b)};
}

template <typename T>
void op_put(ThreadOpCaches& caches, OpTable<T>& table, const OpKey& key, const Shared<T>& a, const Shared<T>& b,
            const Shared<T>& result) {
  // Callers must have run check_generation already. Pruning comes before the insertion, so the
  // walk does not include the new entry.
  prune_if_due(caches);
  table.insert_or_assign(key, op_entry(key, a, b, result));
  ++caches.puts_since_prune;
}

// Sorts the pair so that both operand orders share one entry. The put function orders its weak
// references by the same <= test; the two must agree, or a reference would pin the wrong half of
// the key.
PairKey pair_key(const Weight& a, const Weight& b) {
  std::uintptr_t x = a.identity(), y = b.identity();
  return x <= y ? PairKey{x, y} : PairKey{y, x};
}

}  // namespace

TokenSet token_set_op_cache_get(OpCode op, const TokenSet& a, const TokenSet& b) {
  ThreadOpCaches& caches = thread_caches().ops;
  caches.check_generation();
  return op_get(caches.token_set_ops, make_key(op, a, b, true));
}

void token_set_op_cache_put(OpCode op, const TokenSet& a, const TokenSet& b, const TokenSet& result) {
  ThreadOpCaches& caches = thread_caches().ops;
  caches.check_generation();
  op_put(caches, caches.token_set_ops, make_key(op, a, b, true), a, b, result);
}

TokenSet token_set_op_cached(OpCode op, const TokenSet& a, const TokenSet& b, absl::FunctionRef<TokenSet()> compute) {
  ThreadOpCaches& caches = thread_caches().ops;
  caches.check_generation();
  // Must come before the slot is taken: a prune walks this same table and could erase the slot or
  // invalidate its iterator.
  prune_if_due(caches);
  const OpKey key = make_key(op, a, b, true);
  // The slot is taken before the computation, which leaves this table alone,
  // so the iterator stays valid; a slot whose operands or result died is a
  // miss and is overwritten.
  auto [it, inserted] = caches.token_set_ops.try_emplace(key);
  if (!inserted && it->second.first.alive() && it->second.second.alive()) {
    if (TokenSet hit = it->second.result.upgrade()) return hit;
  }
  TokenSet result = compute();
  // If the generation was raised while compute ran, this entry still lands in a table marked with
  // the old generation, and the next check empties it.
  it->second = op_entry(key, a, b, result);
  ++caches.puts_since_prune;
  return result;
}

Weight weight_op_cache_get(OpCode op, const Weight& a, const Weight& b) {
  ThreadOpCaches& caches = thread_caches().ops;
  caches.check_generation();
  return op_get(caches.weight_ops, make_key(op, a, b, commutative(op)));
}

void weight_op_cache_put(OpCode op, const Weight& a, const Weight& b, const Weight& result) {
  ThreadOpCaches& caches = thread_caches().ops;
  caches.check_generation();
  op_put(caches, caches.weight_ops, make_key(op, a, b, commutative(op)), a, b, result);
}

void clear_op_caches() { thread_caches().ops.clear(); }

Weight public_intersection_cache_get(const Weight& a, const Weight& b) {
  PublicIntersectionCache& cache = thread_caches().intersections;
  cache.check_generation();
  auto it = cache.table.find(pair_key(a, b));
  if (it == cache.table.end()) return {};
  const PublicIntersectionEntry& e = it->second;
  // The weak references pin the identities, so a live pair is exactly a and b.
  if (e.lo.alive() && e.hi.alive()) {
    if (Weight result = e.result.upgrade()) return result;
  }
  // Unlike op_get, this also erases an entry when only its result has died.
  cache.table.erase(it);
  return {};
}

void public_intersection_cache_put(const Weight& a, const Weight& b, const Weight& result) {
  PublicIntersectionCache& cache = thread_caches().intersections;
  cache.check_generation();
  // This table has no prune for dead entries; its size is bounded by emptying it whole. The test
  // runs before the insertion, so it never holds more than 262144 entries, and a full table is
  // emptied even if the pair is already in it.
  if (cache.table.size() >= PUBLIC_INTERSECTION_LIMIT) cache.table.clear();
  const bool a_first = a.identity() <= b.identity();
  cache.table.insert_or_assign(pair_key(a, b),
                               PublicIntersectionEntry{Weak<WeightContent>(a_first ? a : b),
                                                       Weak<WeightContent>(a_first ? b : a),
                                                       Weak<WeightContent>(result)});
}

std::uint64_t weight_content_hash(const Weight& w) {
  // FULL is answered before its entry is walked.
  if (weight_is_full(w)) return platform::MULTIPLICATIVE_HASH_CONSTANT;
  platform::MultiplicativeHasher h;
  for (const WeightEntry& e : w->entries()) {
    h.add_word(e.start);
    h.add_word(e.end);
    h.add_word(0);
    // Token sets enter by their counts and ranges, not by identity as in weight_identity_hash, so
    // the value does not depend on where records lie in memory. Changing the words or their order
    // changes the hash of weights that have entries.
    h.add_word(e.tokens->count());
    h.add_word(e.tokens->range_count());
    for (const TokenRange& r : e.tokens->ranges()) {
      h.add_word(r.start);
      h.add_word(r.end);
    }
  }
  return h.finish();
}

std::uint64_t cached_weight_hash(const Weight& w) {
  WeightHashCache& cache = thread_caches().hashes;
  std::uint64_t g = hash_generation().load();
  if (g != cache.generation) {
    cache.table.clear();
    cache.puts_since_prune = 0;
    cache.generation = g;
  } else if (cache.puts_since_prune >= std::max<std::uint64_t>(PRUNE_INTERVAL, cache.table.size())) {
    for (auto it = cache.table.begin(); it != cache.table.end();) {
      if (!it->second.weight.alive()) cache.table.erase(it++);
      else ++it;
    }
    cache.puts_since_prune = 0;
  }
  auto it = cache.table.find(w.identity());
  // A live entry under this identity is w itself: the weak reference pins it.
  if (it != cache.table.end() && it->second.weight.alive()) return it->second.hash;
  std::uint64_t hash = weight_content_hash(w);
  // Also overwrites a dead entry left under the same identity.
  cache.table.insert_or_assign(w.identity(), WeightHashEntry{Weak<WeightContent>(w), hash});
  ++cache.puts_since_prune;
  return hash;
}

std::uint64_t weight_op_generation() { return op_generation().load(); }
std::uint64_t weight_hash_generation() { return hash_generation().load(); }

// Touches no table: the entries of every thread, this one included, stay in memory until that
// thread next uses the cache concerned. The two raises are separate steps, so another thread may
// see the first without the second.
void bump_weight_cache_generations() {
  op_generation().fetch_add(1);
  hash_generation().fetch_add(1);
}

void clear_stale_weights() { clear_stale_weights_impl(); }
void clear_weight_op_caches() { bump_weight_cache_generations(); }
void clear_weight_caches() {
  bump_weight_cache_generations();
  clear_stale_weights_impl();
}

WeightCacheStats weight_cache_stats() {
  WeightCacheStats s;
  InternerCounts c = interner_counts();
  s.token_set_entries = c.token_set_entries;
  s.live_token_set_entries = c.live_token_set_entries;
  s.weight_buckets = c.weight_buckets;
  s.weight_entries = c.weight_entries;
  s.live_weight_entries = c.live_weight_entries;
  // These sizes cover the calling thread only, unlike the interner counts above. No generation
  // check runs here, so entries already outdated by a raised counter, and those with dead
  // references, are still counted.
  ThreadCaches& t = thread_caches();
  s.current_thread_weight_ops = t.ops.weight_ops.size();
  s.current_thread_token_set_ops = t.ops.token_set_ops.size();
  s.current_thread_public_intersections = t.intersections.table.size();
  s.current_thread_weight_hashes = t.hashes.table.size();
  s.weight_op_generation = weight_op_generation();
  s.weight_hash_generation = weight_hash_generation();
  return s;
}

CompilerCacheStats collect_compiler_cache_stats(const Vocab* vocab) {
  CompilerCacheStats s;
  s.weights = weight_cache_stats();
  // Without a vocabulary the artifact count is 0.
  s.vocab_artifacts = vocab ? vocab_artifact_count(*vocab) : 0;
  return s;
}

std::vector<std::pair<std::string, std::uint64_t>> compiler_cache_stats(const Vocab* vocab) {
  CompilerCacheStats s = collect_compiler_cache_stats(vocab);
  const WeightCacheStats& w = s.weights;
  return {
      {"token_set_entries", w.token_set_entries},
      {"live_token_set_entries", w.live_token_set_entries},
      {"weight_buckets", w.weight_buckets},
      {"weight_entries", w.weight_entries},
      {"live_weight_entries", w.live_weight_entries},
      {"current_thread_weight_ops", w.current_thread_weight_ops},
      {"current_thread_token_set_ops", w.current_thread_token_set_ops},
      {"current_thread_public_intersections", w.current_thread_public_intersections},
      {"current_thread_weight_hashes", w.current_thread_weight_hashes},
      {"weight_op_generation", w.weight_op_generation},
      {"weight_hash_generation", w.weight_hash_generation},
      {"vocab_artifacts", s.vocab_artifacts},
  };
}

}  // namespace quarvel::ds
