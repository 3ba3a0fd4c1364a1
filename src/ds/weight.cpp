/*
 * Builds, interns and reads weights. Most construction paths append runs to a WeightEntryList,
 * merging touching runs with the same set, and hand the list to intern_weight, which picks a shard
 * by keyed hash and a bucket by identity hash, then returns a live equal record or makes a new
 * one. The interner holds only weak references, so a record dies with its last outside handle; its
 * dead reference stays until a later intern into that bucket or a sweep drops it. The lookup
 * functions read a record's fixed entries and take no lock.
 */
#include "ds/weight.hpp"

#include <algorithm>

#include "platform/flat_hash.hpp"

#include "ds/interners.hpp"
#include "ds/weight_union.hpp"
#include "ds/internal/interner_state.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/sharded_map.hpp"

namespace quarvel::ds {

WeightContent::WeightContent(WeightEntryList&& entries) {
  entries_.reserve(entries.size());
  for (WeightEntry& e : entries) {
    // The + 1 is done in 64 bits: a run [0, 4294967295] counts 4294967296 instead of wrapping to
    // 0.
    count_ += static_cast<std::uint64_t>(e.end - e.start) + 1;
    entries_.push_back(std::move(e));
  }
  entries.clear();
}

namespace {

// Identity hash key -> the live-or-dead weights whose entries have that hash.
struct StoredHash {
  // The key is already the output of weight_identity_hash, so the table takes it unchanged.
  std::size_t operator()(std::uint64_t h) const { return h; }
};
using WeightBucket = absl::InlinedVector<Weak<WeightContent>, 1>;
using WeightTable = platform::FlatHashMap<std::uint64_t, WeightBucket, StoredHash>;
using WeightInterner = platform::ShardedMap<WeightTable>;

WeightInterner& weight_interner() {
  static auto* map = new WeightInterner;  // never destroyed
  return *map;
}

// Mixes the map's own key into the hash that picks a shard; inside the shard the plain identity
// hash is the table key. Equal entries give equal identity hashes and so the same shard, which
// lets one shard lock cover both lookup and insertion.
std::uint64_t keyed(const WeightInterner& map, std::uint64_t identity_hash) {
  platform::SipHash13 h = map.key().hasher();
  h.write_u64(identity_hash);
  return h.finish();
}

// Settles hash collisions inside a bucket. Entries are compared position by position, so one run
// [1, 2] differs from [1, 1], [2, 2] with the same set; merging such runs is the builder's job.
bool same_entries(std::span<const WeightEntry> a, std::span<const WeightEntry> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].end != b[i].end) return false;
    if (!same_token_set(a[i].tokens, b[i].tokens)) return false;
  }
  return true;
}

Weight new_full_weight() {
  WeightEntryList list;
  list.push_back(WeightEntry{MAX_U32, MAX_U32, intern_token_set(RangeSet::single(MAX_U32))});
  return intern_weight(std::move(list));
}

}  // namespace

// Token sets enter by identity, not by content, so the cost does not grow with their ranges. The
// value therefore holds only within this process.
std::uint64_t weight_identity_hash(std::span<const WeightEntry> entries) {
  platform::MultiplicativeHasher h;
  for (const WeightEntry& e : entries) {
    h.add_word(e.start);
    h.add_word(e.end);
    h.add_word(e.tokens.identity());
  }
  return h.finish();
}

Weight intern_weight(WeightEntryList&& entries) {
  if (entries.empty()) return empty_weight();
  WeightInterner& map = weight_interner();
  const std::uint64_t identity = weight_identity_hash({entries.data(), entries.size()});
  const std::uint64_t hash = keyed(map, identity);
  Weight made;
  {
    auto& shard = map.shard_for(hash);
    std::unique_lock lock(shard.lock);
    WeightBucket& bucket = shard.table[identity];
    for (std::size_t i = 0; i < bucket.size();) {
      Weight live = bucket[i].upgrade();
      if (!live) {
        // Removal by swapping in the last reference: i stays put because the reference moved into
        // this slot has not been looked at yet.
        bucket[i] = std::move(bucket.back());
        bucket.pop_back();
        continue;
      }
      if (same_entries(live->entries(), {entries.data(), entries.size()})) return live;
      ++i;
    }
    made = Weight::make(std::move(entries));
    bucket.emplace_back(made);
  }
  // Called after the shard lock is released, because the sweep passed along locks every shard
  // itself.
  internal::note_new_record(internal::weight_sweep_bookkeeping(), sweep_stale_weight_entries);
  return made;
}

void sweep_stale_weight_entries() {
  WeightInterner& map = weight_interner();
  for (std::size_t i = 0; i < map.shard_count(); ++i) {
    auto& shard = map.shard(i);
    // Only one shard is locked at a time, so interning in the other shards goes on during a sweep.
    std::unique_lock lock(shard.lock);
    for (auto it = shard.table.begin(); it != shard.table.end();) {
      WeightBucket& bucket = it->second;
      bucket.erase(std::remove_if(bucket.begin(), bucket.end(), [](const auto& w) { return !w.alive(); }),
                   bucket.end());
      if (bucket.empty()) shard.table.erase(it++);
      else ++it;
    }
  }
}

namespace internal {
// Shards are read one after another under shared locks, so the totals need not match any single
// moment. The entries figure includes dead references not yet swept; live leaves them out.
WeightInternerCounts weight_interner_counts() {
  WeightInternerCounts c;
  WeightInterner& map = weight_interner();
  for (std::size_t i = 0; i < map.shard_count(); ++i) {
    auto& shard = map.shard(i);
    std::shared_lock lock(shard.lock);
    c.buckets += shard.table.size();
    for (const auto& [key, bucket] : shard.table) {
      c.entries += bucket.size();
      for (const auto& w : bucket) c.live += w.alive() ? 1 : 0;
    }
  }
  return c;
}
}  // namespace internal

Weight empty_weight() {
  // Made without the interner; intern_weight returns this handle for an empty list, so it never
  // files an empty record.
  static const Weight* empty = new Weight(Weight::make(WeightEntryList{}));
  return *empty;
}

Weight full_weight() {
  static const Weight* full = new Weight(new_full_weight());
  return *full;
}

bool weight_is_full(const Weight& w) {
  if (w->size() != 1) return false;
  const WeightEntry& e = w->entries()[0];
  if (e.start != MAX_U32 || e.end != MAX_U32) return false;
  auto r = e.tokens->ranges();
  return r.size() == 1 && r[0].start == MAX_U32 && r[0].end == MAX_U32;
}

namespace {
// The entry whose range holds the TSID, or null.
const WeightEntry* entry_covering(const Weight& w, std::uint32_t tsid) {
  auto entries = w->entries();
  // Finds the first entry that starts after the TSID; only the one before it can cover the TSID.
  // With entries [2, 5] and [9, 9], TSID 7 steps back to [2, 5] and fails on its end, 9 steps back
  // from the end to [9, 9], and 1 has nothing before it. The returned pointer lives only as long
  // as the weight.
  auto it = std::upper_bound(entries.begin(), entries.end(), tsid,
                             [](std::uint32_t t, const WeightEntry& e) { return t < e.start; });
  if (it == entries.begin()) return nullptr;
  --it;
  return it->end >= tsid ? &*it : nullptr;
}
}  // namespace

TokenSet weight_token_set_at(const Weight& w, std::uint32_t tsid) {
  if (weight_is_full(w)) return w->entries()[0].tokens;
  const WeightEntry* e = entry_covering(w, tsid);
  return e ? e->tokens : empty_token_set();
}

std::optional<TokenSet> weight_token_set_for_tsid(const Weight& w, std::uint32_t tsid) {
  const WeightEntry* e = entry_covering(w, tsid);
  if (!e) return std::nullopt;
  return e->tokens;
}

std::vector<WeightEntryRanges> weight_entry_list(const Weight& w) {
  std::vector<WeightEntryRanges> out;
  out.reserve(w->size());
  for (const WeightEntry& e : w->entries()) {
    auto r = e.tokens->ranges();
    out.push_back(WeightEntryRanges{e.start, e.end, std::vector<TokenRange>(r.begin(), r.end())});
  }
  return out;
}

std::uint64_t count_outer_ranges(const Weight& w) {
  std::uint64_t runs = 0;
  const WeightEntry* prev = nullptr;
  for (const WeightEntry& e : w->entries()) {
    // The test for 4294967295 keeps end + 1 from wrapping to 0. Entries [1, 2], [3, 3], [7, 9]
    // give 2 runs.
    if (!prev || prev->end == MAX_U32 || prev->end + 1 != e.start) ++runs;
    prev = &e;
  }
  return runs;
}

std::optional<std::pair<std::uint32_t, TokenSet>> weight_point_entry(const Weight& w) {
  if (w->size() != 1) return std::nullopt;
  const WeightEntry& e = w->entries()[0];
  if (e.start != e.end || e.start == MAX_U32) return std::nullopt;
  return std::make_pair(e.start, e.tokens);
}

std::optional<RangeSet> weight_tsid_support(const Weight& w) {
  // FULL gives no value, while the EMPTY weight gives an empty set; callers must keep the two
  // apart.
  if (weight_is_full(w)) return std::nullopt;
  RangeSet tsids;
  for (const WeightEntry& e : w->entries()) tsids.append_joining(e.start, e.end);
  return tsids;
}

std::optional<TsidCoverage> weight_tsid_coverage(const Weight& w) {
  auto support = weight_tsid_support(w);
  if (!support) return std::nullopt;
  // Counted before the set is moved into the result.
  std::uint64_t n = support->count();
  return TsidCoverage{n, std::move(*support)};
}

void append_or_extend_run(WeightEntryList& list, std::uint32_t lo, std::uint32_t hi, TokenSet&& tokens) {
  if (!list.empty()) {
    WeightEntry& last = list.back();
    // With a last entry [3, 4], pushing [5, 9] with the same set makes it [3, 9]; a different set
    // or a gap starts a new entry. Only the last entry is examined, so merging relies on runs
    // arriving in ascending order.
    if (last.end != MAX_U32 && lo == last.end + 1 && same_token_set(last.tokens, tokens)) {
      last.end = hi;
      return;
    }
  }
  list.push_back(WeightEntry{lo, hi, std::move(tokens)});
}

void push_weight_entry(WeightEntryList& list, std::uint32_t start, std::uint32_t end, const TokenSet& tokens) {
  if (end < start || tokens->empty()) return;
  if (!list.empty()) {
    WeightEntry& last = list.back();
    if (last.end != MAX_U32 && start == last.end + 1 && same_token_set(last.tokens, tokens)) {
      last.end = end;
      return;
    }
  }
  list.push_back(WeightEntry{start, end, tokens});
}

void WeightBuilder::push(std::uint32_t lo, std::uint32_t hi, TokenSet tokens) {
  append_or_extend_run(entries_, lo, hi, std::move(tokens));
}

// A builder that is to be reused needs clear() first: when an equal weight already lives,
// intern_weight returns it and leaves the entries in this list.
Weight WeightBuilder::finish() { return intern_weight(std::move(entries_)); }

Weight weight_from_tsid_token_sets(std::span<const TsidTokenSet> pairs) {
  WeightBuilder b;
  // Pairs must come in ascending order without repeated TSIDs, as the builder does not check.
  // Pairs (4, A), (5, A), (6, B) become [4, 5] with A and [6, 6] with B.
  for (const auto& [tsid, set] : pairs)
    if (!set->empty()) b.push(tsid, tsid, set);
  return b.finish();
}

Weight weight_from_tsid_token_pairs_union(std::vector<TsidTokenSet>&& pairs) {
  // The sets of one TSID are united in one pass over all their ranges: a
  // chain of two-set unions would intern every partial union, and a long run
  // of small sets (one per token) would then cost the square of its length.
  WeightBuilder b;
  TokenSetListMemo memo;
  // Points into pairs, which must therefore stay unchanged until the union of the run is done.
  absl::InlinedVector<const TokenSet*, 8> run;
  for (std::size_t i = 0; i < pairs.size();) {
    const std::uint32_t tsid = pairs[i].first;
    run.clear();
    for (; i < pairs.size() && pairs[i].first == tsid; ++i) {
      if (!pairs[i].second->empty()) run.push_back(&pairs[i].second);
    }
    if (std::optional<TokenSet> united = union_token_set_list(run, memo)) b.push(tsid, tsid, std::move(*united));
  }
  pairs.clear();
  return b.finish();
}

Weight weight_from_tsid_range(std::uint32_t lo, std::uint32_t hi, RangeSet&& tokens) {
  if (tokens.empty()) return empty_weight();
  WeightEntryList list;
  list.push_back(WeightEntry{lo, hi, intern_token_set(std::move(tokens))});
  return intern_weight(std::move(list));
}

Weight weight_from_serialized_entries(std::vector<WeightSerdeEntry>&& entries) {
  // Saved data is outside input: a builder fed out-of-order or overlapping
  // runs would intern a weight that breaks every merge downstream.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& tsid = entries[i].tsid;
    if (tsid[0] > tsid[1])
      throw ConstraintError::serialization("weight entry has an inverted TSID range");
    // Each range is known to be well formed by now, so comparing neighbours proves the whole
    // order. [1, 4] then [4, 6] is rejected; [1, 4] then [5, 6] passes. All checks finish before
    // the first token set is interned.
    if (i > 0 && entries[i - 1].tsid[1] >= tsid[0])
      throw ConstraintError::serialization("weight entries are not in ascending, disjoint TSID order");
  }
  WeightBuilder b;
  for (WeightSerdeEntry& e : entries) {
    RangeSet set = RangeSet::from_ranges(e.tokens);
    if (set.empty()) continue;
    b.push(e.tsid[0], e.tsid[1], intern_token_set(std::move(set)));
  }
  entries.clear();
  return b.finish();
}

void insert_segment_boundary(std::array<std::uint64_t, 4>& bounds, std::size_t& len, std::uint64_t value) {
  std::size_t i = 0;
  while (i < len && bounds[i] < value) ++i;
  // A repeated value returns before the capacity test, so it is accepted even when all four slots
  // are taken. Inserting 5 into {3, 8} stops at index 1, shifts 8 up and gives {3, 5, 8}.
  if (i < len && bounds[i] == value) return;
  if (len == bounds.size()) internal_stop("segment boundary index out of range");
  for (std::size_t j = len; j > i; --j) bounds[j] = bounds[j - 1];
  bounds[i] = value;
  ++len;
}

}  // namespace quarvel::ds
