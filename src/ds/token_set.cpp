/*
 * Maps equal range sets to one live shared record and computes unions and intersections on such
 * records. A set is hashed, then looked up under its shard's lock in a table of weak references; a
 * live record is returned, otherwise a new one is installed. The table does not keep records
 * alive, so dead entries remain until they are reused or swept. Set operations first try to answer
 * with one of their operands, and only then go through the result cache, whose compute step
 * interns the new set.
 */
#include "ds/token_set.hpp"

#include "platform/flat_hash.hpp"

#include "ds/interners.hpp"
#include "ds/internal/interner_state.hpp"
#include "ds/weight.hpp"
#include "ds/weight_caches.hpp"
#include "platform/sharded_map.hpp"

namespace quarvel::ds {
namespace {

// The interner keeps a private copy of each content as its key, with the
// keyed hash computed once, before the lock.
struct TokenSetKey {
  std::uint64_t hash;
  RangeSet content;
};
// Borrows the caller's set for a lookup, so finding an existing record copies no ranges.
struct TokenSetProbe {
  std::uint64_t hash;
  const RangeSet* content;
};
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const TokenSetKey& k) const { return k.hash; }
  std::size_t operator()(const TokenSetProbe& p) const { return p.hash; }
};
struct KeyEq {
  using is_transparent = void;
  static const RangeSet& of(const TokenSetKey& k) { return k.content; }
  static const RangeSet& of(const TokenSetProbe& p) { return *p.content; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    // Unequal hashes settle most mismatches cheaply; equal hashes still need the content
    // comparison, since different sets can collide.
    return a.hash == b.hash && of(a) == of(b);
  }
};
using TokenSetTable = platform::FlatHashMap<TokenSetKey, Weak<RangeSet>, KeyHash, KeyEq>;
using TokenSetInterner = platform::ShardedMap<TokenSetTable>;

TokenSetInterner& interner() {
  static auto* map = new TokenSetInterner;  // never destroyed
  return *map;
}

// The hash depends on the map's own key. A range with start 3 and end 7 is written as 30064771075,
// and `end` is widened first because a 32-bit value cannot be shifted by 32.
std::uint64_t content_hash(const TokenSetInterner& map, const RangeSet& set) {
  platform::SipHash13 h = map.key().hasher();
  h.write_u64(set.count());
  h.write_u64(set.range_count());
  // Start and end as two little-endian u32 words, i.e. one u64 each.
  for (const TokenRange& r : set.ranges())
    h.write_u64(static_cast<std::uint64_t>(r.start) | (static_cast<std::uint64_t>(r.end) << 32));
  return h.finish();
}

}  // namespace

TokenSet empty_token_set() {
  static const TokenSet* empty = new TokenSet(TokenSet::make());
  return *empty;
}

TokenSet sentinel_token_set() { return full_weight()->entries()[0].tokens; }

TokenSet intern_token_set(RangeSet&& set) {
  if (set.empty()) return empty_token_set();
  TokenSetInterner& map = interner();
  const std::uint64_t hash = content_hash(map, set);
  TokenSet made;
  {
    auto& shard = map.shard_for(hash);
    // Lookup and insertion share this one exclusive lock, so two threads with equal content cannot
    // both install a record.
    std::unique_lock lock(shard.lock);
    auto it = shard.table.find(TokenSetProbe{hash, &set});
    if (it != shard.table.end()) {
      if (TokenSet live = it->second.upgrade()) return live;
      // Dead entry: the key stays, a new record takes the slot.
      made = TokenSet::make(std::move(set));
      // The set could be moved into the record because the table already holds an equal key.
      // Replacing the weak reference also gives up this entry's hold on the dead record's
      // allocation.
      it->second = Weak<RangeSet>(made);
    } else {
      // Copies here because the original is moved into the key on the next line.
      made = TokenSet::make(set);
      shard.table.emplace(TokenSetKey{hash, std::move(set)}, Weak<RangeSet>(made));
    }
  }
  // Runs after the shard lock is released: the sweep passed here locks every shard in turn and
  // would block on one this thread still held.
  internal::note_new_record(internal::token_set_sweep_bookkeeping(), sweep_stale_token_set_entries);
  return made;
}

// Locks one shard at a time, leaving the others usable. A record seen dead cannot come back, so
// its entry can go; one that dies just after the check waits for reuse or a later sweep.
void sweep_stale_token_set_entries() {
  TokenSetInterner& map = interner();
  for (std::size_t i = 0; i < map.shard_count(); ++i) {
    auto& shard = map.shard(i);
    std::unique_lock lock(shard.lock);
    for (auto it = shard.table.begin(); it != shard.table.end();) {
      if (!it->second.alive()) shard.table.erase(it++);
      else ++it;
    }
  }
}

namespace internal {
// Shards are counted one after another, so under concurrent use the totals are not a snapshot of a
// single moment.
TokenSetInternerCounts token_set_interner_counts() {
  TokenSetInternerCounts c;
  TokenSetInterner& map = interner();
  for (std::size_t i = 0; i < map.shard_count(); ++i) {
    auto& shard = map.shard(i);
    std::shared_lock lock(shard.lock);
    c.entries += shard.table.size();
    for (const auto& [key, weak] : shard.table) c.live += weak.alive() ? 1 : 0;
  }
  return c;
}
}  // namespace internal

namespace {

// Orders the subset test so the smaller set is tested against the larger,
// as both operations below do: returns a or b when one holds the other.
enum class Containment { None, AInB, BInA };
// With counts 3 and 5 only "a in b" is tested; with 5 and 3 only "b in a".
Containment containment(const TokenSet& a, const TokenSet& b) {
  if (a->count() <= b->count()) {
    if (RangeSet::is_subset(*a, *b)) return Containment::AInB;
    if (a->count() < b->count()) return Containment::None;
  }
  if (RangeSet::is_subset(*b, *a)) return Containment::BInA;
  return Containment::None;
}

}  // namespace

// {1, 2} and {1, 2, 3} return the handle of the larger set, with no new record or cache lookup.
// {1, 2} and {2, 3} contain neither one the other and reach the cached operation.
TokenSet union_token_sets(const TokenSet& a, const TokenSet& b) {
  if (a == b) return b;
  if (a->count() == b->count() && token_set_eq(a, b)) return b;
  switch (containment(a, b)) {
    case Containment::AInB: return b;
    case Containment::BInA: return a;
    case Containment::None: break;
  }
  return token_set_op_cached(OpCode::Union, a, b, [&] { return intern_token_set(RangeSet::set_union(*a, *b)); });
}

std::optional<TokenSet> intersect_token_sets(const TokenSet& a, const TokenSet& b) {
  if (a == b) return a;
  if (a->count() == b->count() && token_set_eq(a, b)) return a;
  switch (containment(a, b)) {
    case Containment::AInB: return a;
    case Containment::BInA: return b;
    case Containment::None: break;
  }
  TokenSet result = token_set_op_cached(OpCode::Intersection, a, b,
                                        [&] { return intern_token_set(RangeSet::set_intersection(*a, *b)); });
  // Disjoint sets such as {1, 2} and {3, 4} intern to the EMPTY singleton, which the cached
  // operation can return like any other set; it becomes none only here.
  if (result->empty()) return std::nullopt;
  return result;
}

}  // namespace quarvel::ds
