/*
 * Orders merged token or TSID classes so that classes used by the same token sets or weight
 * entries tend to become neighbours. Both orderings number those sets or entries, attach each
 * number to the classes it covers, sort the classes by what they collected, and compose that order
 * with the merge. The collected evidence is either a four-value MinHash signature with a count or
 * the full list of numbers. A number must be started before it is attached, and the order is taken
 * last.
 */
#include "compiler/stages/mapped_artifact/compaction/default_layout.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <numeric>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::mapped_artifact::compaction {
namespace {

// Collects the ids attached to each class, as a MinHash signature with a
// count or as the full membership list.
class Incidences {
 public:
  Incidences(std::size_t n, bool membership) : membership_(membership) {
    if (membership_) {
      lists_.resize(n);
    } else {
      // All ones is the neutral start for a minimum. A class that no id reaches keeps it and so
      // sorts after the reached classes, whereas an empty membership list sorts first.
      signatures_.assign(n, MinHashSignature{~0ull, ~0ull, ~0ull, ~0ull});
      counts_.assign(n, 0);
    }
  }
  // Hash values are computed once per id, before its classes are visited.
  void start_id(std::uint64_t id) {
    id_ = id;
    if (!membership_) keys_ = minhash_keys(id);
  }
  void attach(std::size_t cls) {
    if (cls >= (membership_ ? lists_.size() : counts_.size())) internal_stop("index out of range: class beyond the class count");
    if (membership_) {
      lists_[cls].push_back(static_cast<std::uint32_t>(id_));
      return;
    }
    // Keeping the minimum per hash makes the signature independent of the order of ids, and
    // classes with largely the same ids are likely to share minima.
    for (std::size_t j = 0; j < 4; ++j) signatures_[cls][j] = std::min(signatures_[cls][j], keys_[j]);
    ++counts_[cls];
  }
  // Moves the collected data out, so it can be called once, after the last attach.
  std::vector<std::size_t> order() {
    return membership_ ? sort_classes_by_membership(std::move(lists_))
                       : sort_classes_by_signature(std::move(signatures_), std::move(counts_));
  }

 private:
  bool membership_;
  std::uint64_t id_ = 0;
  std::array<std::uint64_t, 4> keys_{};
  std::vector<std::vector<std::uint32_t>> lists_;
  std::vector<MinHashSignature> signatures_;
  std::vector<std::uint64_t> counts_;
};

Remap order_token_classes(std::span<const Weight> weights, Remap merge, std::size_t n, bool membership) {
  if (n < 2) return merge;
  const std::vector<RemapRun> runs = build_remap_runs(merge);
  Incidences incidences(n, membership);
  platform::FlatHashSet<const RangeSet*> visited;
  platform::FlatHashSet<ClassRanges> images;
  std::uint64_t next_id = 0;
  for (const Weight& w : weights) {
    if (skipped_weight(w)) continue;
    for (const ds::WeightEntry& e : w->entries()) {
      if (!visited.insert(e.tokens.get()).second) continue;
      ClassRanges ranges = token_set_class_ranges(*e.tokens, runs);
      if (ranges.empty()) continue;
      // The pointer check above saves translating the same set twice; this one compares the
      // resulting ranges, so that an id stands for one distinct non-empty image.
      if (!images.insert(ranges).second) continue;
      incidences.start_id(next_id++);
      for (const auto& [first, last] : ranges)
        for (std::uint64_t c = first; c <= last; ++c) incidences.attach(c);
    }
  }
  if (next_id == 0) return merge;
  const std::vector<std::size_t> order = incidences.order();
  return compose_order_with_merge(std::move(merge), order);
}

Remap order_tsid_classes(std::span<const Weight> weights, Remap merge, std::size_t n, std::uint32_t token_count,
                         bool membership) {
  if (n < 2) return merge;
  Remap identity(token_count);
  std::iota(identity.begin(), identity.end(), 0u);
  // The weights still use source TSIDs, so the merge is applied first, with tokens left as they
  // are. From here on, entry positions are class ids below n.
  const std::vector<Weight> remapped = remap_weight_list(weights, merge, identity);
  if (remapped.empty()) return merge;
  Incidences incidences(n, membership);
  std::uint64_t next_id = 0;
  for (const Weight& w : remapped) {
    if (skipped_weight(w)) continue;
    // Interned sets: identity is content equality.
    platform::FlatHashMap<const RangeSet*, std::uint64_t> entry_ids;
    for (const ds::WeightEntry& e : w->entries()) {
      // Entries of one weight with the same token set share an id, and the next weight starts with
      // fresh ones. Entries X, Y, X get 0, 1, 0, and an X in the following weight gets 2.
      auto [it, inserted] = entry_ids.try_emplace(e.tokens.get(), next_id);
      if (inserted) ++next_id;
      // Bounds are inclusive and cut to the classes. With n = 4, an entry 2..9 becomes 2..3, while
      // 5..9 gives lo = 4 and hi = 3 and is skipped.
      const std::uint64_t lo = std::min<std::uint64_t>(e.start, n);
      const std::uint64_t hi = std::min<std::uint64_t>(e.end, n - 1);
      if (lo > hi) continue;
      incidences.start_id(it->second);
      for (std::uint64_t t = lo; t <= hi; ++t) incidences.attach(t);
    }
  }
  const std::vector<std::size_t> order = incidences.order();
  return compose_order_with_merge(std::move(merge), order);
}

}  // namespace

// XOR with a different multiple of the constant turns one mixer into four hash functions; for k =
// 0 the id is mixed unchanged. The product wraps modulo 2^64.
std::array<std::uint64_t, 4> minhash_keys(std::uint64_t id) {
  std::array<std::uint64_t, 4> keys{};
  for (std::uint64_t k = 0; k < 4; ++k) keys[k] = splitmix64_mix(id ^ (k * 0x9E3779B97F4A7C15ull));
  return keys;
}

// Returns the image as plain pairs with inclusive ends, so that callers can hash and compare it by
// content.
ClassRanges token_set_class_ranges(const RangeSet& set, std::span<const RemapRun> runs) {
  const RangeSet image = token_set_image(set, runs);
  ClassRanges out;
  out.reserve(image.range_count());
  for (const ds::TokenRange& r : image.ranges()) out.emplace_back(r.start, r.end);
  return out;
}

// On equal signatures the class with more ids comes first, so a count of 7 precedes a count of 3.
// The final index comparison leaves no ties, which makes the result of the unstable sort unique.
std::vector<std::size_t> sort_classes_by_signature(std::vector<MinHashSignature> signatures,
                                                   std::vector<std::uint64_t> counts) {
  std::vector<std::size_t> order(signatures.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (signatures[a] != signatures[b]) return signatures[a] < signatures[b];
    if (counts[a] != counts[b]) return counts[a] > counts[b];
    return a < b;
  });
  return order;
}

// For the lists {0,2}, {0}, {1} and {} the order is 3, 1, 0, 2.
std::vector<std::size_t> sort_classes_by_membership(std::vector<std::vector<std::uint32_t>> lists) {
  std::vector<std::size_t> order(lists.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Lexicographic over u32 values, a prefix first, then the class id.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (lists[a] != lists[b]) return lists[a] < lists[b];
    return a < b;
  });
  return order;
}

Remap order_token_classes_by_minhash(std::span<const Weight> weights, Remap merge, std::size_t n) {
  return order_token_classes(weights, std::move(merge), n, false);
}
Remap order_token_classes_by_membership(std::span<const Weight> weights, Remap merge, std::size_t n) {
  return order_token_classes(weights, std::move(merge), n, true);
}
Remap order_tsid_classes_by_minhash(std::span<const Weight> weights, Remap merge, std::size_t n,
                                    std::uint32_t token_count) {
  return order_tsid_classes(weights, std::move(merge), n, token_count, false);
}
Remap order_tsid_classes_by_membership(std::span<const Weight> weights, Remap merge, std::size_t n,
                                       std::uint32_t token_count) {
  return order_tsid_classes(weights, std::move(merge), n, token_count, true);
}

}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
