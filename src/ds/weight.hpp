// Weights: interned, immutable maps from tokenizer-state ids (TSIDs) to
// token sets, with the run-merging builder through which they are made.
//
// Content: entries (start TSID, inclusive end TSID, token set), disjoint
// and ascending, none holding the EMPTY token set; `count` is the number of
// TSIDs covered. A TSID that no entry covers reads as the EMPTY token set.
// A weight made through `WeightBuilder` is canonical: touching runs with
// equal token sets are merged, so equal TSID-to-set functions are one
// record. Weights are hash-consed like token sets (see token_set.hpp); the
// interner does not re-canonicalise content built otherwise.
//
// Singletons, never destroyed: EMPTY (no entries, never interned) and FULL
// (the one entry [4294967295, 4294967295] holding the sentinel set). FULL
// stands for every token at every TSID: it is the identity of intersection
// and absorbs union. It is recognised by shape (`weight_is_full`).
//
// Callers: every compile stage, the artifact readers and the mask queue.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "ds/token_set.hpp"

namespace quarvel::ds {

struct WeightEntry {
  std::uint32_t start;
  std::uint32_t end;  // inclusive
  TokenSet tokens;
};

// A short list of entries under construction, 16 inline before the heap.
using WeightEntryList = absl::InlinedVector<WeightEntry, 16>;

class WeightContent {
 public:
  explicit WeightContent(WeightEntryList&& entries);
  std::uint64_t count() const { return count_; }
  std::span<const WeightEntry> entries() const { return {entries_.data(), entries_.size()}; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::uint64_t count_ = 0;
  absl::InlinedVector<WeightEntry, 1> entries_;
};

using Weight = Shared<WeightContent>;

// Takes the entries; none gives the EMPTY weight.
Weight intern_weight(WeightEntryList&& entries);

Weight empty_weight();
Weight full_weight();

bool weight_is_full(const Weight& w);
inline bool weight_is_empty(const Weight& w) { return w->empty(); }
inline bool weight_has_no_entries(const Weight& w) { return w->empty(); }

// FULL gives the sentinel set at every TSID.
TokenSet weight_token_set_at(const Weight& w, std::uint32_t tsid);
// The set of the entry that covers the TSID, or none (FULL included: its
// entry covers only 4294967295).
std::optional<TokenSet> weight_token_set_for_tsid(const Weight& w, std::uint32_t tsid);
inline std::optional<TokenSet> weight_entry_at(const Weight& w, std::uint32_t tsid) {
  return weight_token_set_for_tsid(w, tsid);
}
inline std::optional<TokenSet> weight_lookup_tsid(const Weight& w, std::uint32_t tsid) {
  return weight_token_set_for_tsid(w, tsid);
}

// The entries in ascending TSID order.
inline std::span<const WeightEntry> weight_entry_array(const Weight& w) { return w->entries(); }
struct WeightEntryRanges {
  std::uint32_t first;
  std::uint32_t last;
  std::vector<TokenRange> tokens;
};
// The entries with their token ranges copied out (the artifact writer).
std::vector<WeightEntryRanges> weight_entry_list(const Weight& w);
// Maximal runs of consecutive TSIDs, adjacent entries joined whatever their sets.
std::uint64_t count_outer_ranges(const Weight& w);
// The one entry of a weight that covers a single TSID other than 4294967295.
std::optional<std::pair<std::uint32_t, TokenSet>> weight_point_entry(const Weight& w);
inline std::optional<std::pair<std::uint32_t, TokenSet>> single_tsid_entry(const Weight& w) {
  return weight_point_entry(w);
}
// The TSIDs covered, none for FULL.
std::optional<RangeSet> weight_tsid_support(const Weight& w);
struct TsidCoverage {
  std::uint64_t count;
  RangeSet tsids;
};
std::optional<TsidCoverage> weight_tsid_coverage(const Weight& w);

// Appends a run, or extends the last entry when the run starts right after
// it (which does not end at 4294967295) with the same set. Shared by the
// builder and by `push_weight_entry`.
void append_or_extend_run(WeightEntryList& list, std::uint32_t lo, std::uint32_t hi, TokenSet&& tokens);

// Coalescing push onto a staged list: inverted ranges and empty sets are
// ignored; the set is borrowed (a new reference is taken when appended).
void push_weight_entry(WeightEntryList& list, std::uint32_t start, std::uint32_t end, const TokenSet& tokens);
inline void weight_map_insert(WeightEntryList& list, std::uint32_t lo, std::uint32_t hi, TokenSet tokens) {
  append_or_extend_run(list, lo, hi, std::move(tokens));
}

// Callers push non-empty sets, lo <= hi, ascending and without overlap; the
// builder checks none of it on this hot path.
class WeightBuilder {
 public:
  void push(std::uint32_t lo, std::uint32_t hi, TokenSet tokens);
  Weight finish();
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  WeightEntryList entries_;
};
inline void weight_builder_push(WeightBuilder& b, std::uint32_t lo, std::uint32_t hi, TokenSet tokens) {
  b.push(lo, hi, std::move(tokens));
}
inline Weight weight_builder_finish(WeightBuilder& b) { return b.finish(); }

using TsidTokenSet = std::pair<std::uint32_t, TokenSet>;
Weight weight_from_tsid_token_sets(std::span<const TsidTokenSet> pairs);
// Ascending TSIDs, equal TSIDs adjacent and united.
Weight weight_from_tsid_token_pairs_union(std::vector<TsidTokenSet>&& pairs);
Weight weight_from_tsid_range(std::uint32_t lo, std::uint32_t hi, RangeSet&& tokens);
inline Weight weight_from_tsid_token_map(std::uint32_t lo, std::uint32_t hi, RangeSet&& tokens) {
  return weight_from_tsid_range(lo, hi, std::move(tokens));
}

// One saved weight entry: an inclusive TSID range and inclusive token ranges.
struct WeightSerdeEntry {
  std::array<std::uint32_t, 2> tsid;
  std::vector<TokenRange> tokens;
};
// Saved entries come from outside: their TSID ranges must be well formed,
// ascending and disjoint, else a Serialization `ConstraintError` is thrown.
// Within an entry, overlapping or touching token ranges join and a pair with
// start > end contributes nothing; an entry without tokens is skipped.
Weight weight_from_serialized_entries(std::vector<WeightSerdeEntry>&& entries);
inline Weight weight_from_serde_entries(std::vector<WeightSerdeEntry>&& entries) {
  return weight_from_serialized_entries(std::move(entries));
}

// Keeps up to four ascending distinct u64 boundaries (u64 so that the end
// + 1 of TSID 4294967295 does not wrap); a fifth distinct value stops.
void insert_segment_boundary(std::array<std::uint64_t, 4>& bounds, std::size_t& len, std::uint64_t value);

// The identity hash under which the weight interner files a content.
std::uint64_t weight_identity_hash(std::span<const WeightEntry> entries);

}  // namespace quarvel::ds
