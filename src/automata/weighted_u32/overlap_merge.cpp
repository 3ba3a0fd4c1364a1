// The overlap-indexed greedy merge: a class is checked only against the group
// members whose supports can meet its own, found through a per-group TSID
// index; a large group whose probes keep turning broad (or whose members keep
// overlapping) is checked through one summary of its members instead.
//
// A summary is exact, not an approximation: members of a group agree with
// each other wherever their supports meet, so on a pair of the summary's
// support the union of their weights holds a token exactly when each member
// whose support holds it does.
#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <limits>
#include <string>

#include "automata/weighted_u32/internal/group_targets.hpp"
#include "automata/weighted_u32/internal/profile_clock.hpp"
#include "automata/weighted_u32/internal/support_overlap.hpp"
#include "automata/weighted_u32/merge_strategies.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/profile_fields.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using internal::GroupTargets;
using internal::ScopeTimer;
using internal::Stopwatch;
using internal::SupportOverlap;

constexpr std::uint64_t INDEXED_TSIDS = 256;
constexpr std::size_t PROMOTION_MEMBERS = 64;
constexpr std::uint64_t PROMOTION_BROAD_PROBES = 4;
constexpr std::uint64_t PROMOTION_MAX_TRANSITIONS = 128;
constexpr std::uint64_t PROMOTION_OVERLAP_CHECKS = 4096;
constexpr std::size_t SNAPSHOT_PENDING = 64;
// Groups this small are probed by their members' coverages.
constexpr std::size_t SCANNED_MEMBERS = 32;

struct OverlapCounters {
  std::uint64_t group_attempts = 0, target_checks = 0, target_rejects = 0;
  double target_check_ms = 0;
  std::uint64_t disjoint_checks = 0, disjoint_true = 0;
  double disjoint_check_ms = 0;
  std::uint64_t final_weight_checks = 0, final_weight_rejects = 0;
  double final_weight_check_ms = 0;
  std::uint64_t transition_weight_checks = 0, transition_weight_rejects = 0;
  double transition_weight_check_ms = 0;
  double group_update_ms = 0;
  std::uint64_t indexed_probes = 0, broad_probes = 0, member_scans = 0, overlap_checks = 0;
  std::uint64_t summary_checks = 0, summary_promotions = 0, summary_work_promotions = 0;
  std::uint64_t snapshot_rebuilds = 0, pending_member_scans = 0;
};

// TSID -> members listed there, in the order they were listed. A group's
// TSIDs usually fill a short span, and a probe reads neighbouring TSIDs one
// after another: then the lists sit in one array over the span, read without
// hashing and side by side in memory. The array is used only while the span
// stays within a small multiple of the TSIDs listed, so its size follows the
// entries, never the largest TSID; otherwise the lists live in a hash map.
class TsidIndex {
 public:
  using Members = absl::InlinedVector<std::uint32_t, 2>;

  bool empty() const { return listed_ == 0; }
  const Members* find(std::uint32_t tsid) const {
    if (!dense_) {
      auto it = sparse_.find(tsid);
      return it == sparse_.end() ? nullptr : &it->second;
    }
    if (tsid < base_ || tsid - base_ >= slots_.size()) return nullptr;
    const Members& m = slots_[tsid - base_];
    return m.empty() ? nullptr : &m;
  }
  void add(std::uint32_t tsid, std::uint32_t member) {
    if (dense_ && !covers(tsid)) regrow(tsid);
    if (dense_) {
      Members& m = slots_[tsid - base_];
      if (m.empty()) ++listed_;
      m.push_back(member);
      return;
    }
    auto [it, inserted] = sparse_.try_emplace(tsid);
    it->second.push_back(member);
    if (inserted) {
      ++listed_;
      lowest_ = std::min(lowest_, tsid);
      highest_ = std::max(highest_, tsid);
      if (listed_ >= DENSE_AFTER && fits(std::uint64_t{highest_} - lowest_ + 1, listed_)) to_dense(lowest_, highest_);
    }
  }

 private:
  static constexpr std::uint64_t DENSE_AFTER = 64;
  static bool fits(std::uint64_t span, std::uint64_t listed) { return span <= 4 * listed + 256; }
  bool covers(std::uint32_t tsid) const { return tsid >= base_ && tsid - base_ < slots_.size(); }

  void to_dense(std::uint32_t lo, std::uint32_t hi) {
    std::vector<Members> slots(std::uint64_t{hi} - lo + 1);
    for (auto& [tsid, members] : sparse_) slots[tsid - lo] = std::move(members);
    sparse_ = {};
    slots_ = std::move(slots);
    base_ = lo;
    dense_ = true;
  }
  // Widens the span towards `tsid`, doubling it where the bound allows so
  // that TSIDs met in ascending order cost no rebuild each; a span that
  // would outgrow the bound goes back to the hash map.
  void regrow(std::uint32_t tsid) {
    std::uint64_t lo = base_, hi = std::uint64_t{base_} + slots_.size() - 1;
    std::uint64_t need_lo = std::min<std::uint64_t>(lo, tsid), need_hi = std::max<std::uint64_t>(hi, tsid);
    if (!fits(need_hi - need_lo + 1, listed_ + 1)) {
      for (std::size_t k = 0; k < slots_.size(); ++k) {
        if (!slots_[k].empty()) sparse_.emplace(static_cast<std::uint32_t>(base_ + k), std::move(slots_[k]));
      }
      lowest_ = ds::MAX_U32;
      highest_ = 0;
      for (const auto& [t, members] : sparse_) {
        lowest_ = std::min(lowest_, t);
        highest_ = std::max(highest_, t);
      }
      slots_ = {};
      dense_ = false;
      return;
    }
    std::uint64_t slack = slots_.size();
    std::uint64_t new_lo = need_lo, new_hi = need_hi;
    if (tsid < lo) new_lo = need_lo > slack ? need_lo - slack : 0;
    if (tsid > hi) new_hi = std::min<std::uint64_t>(need_hi + slack, ds::MAX_U32);
    if (!fits(new_hi - new_lo + 1, listed_ + 1)) new_lo = need_lo, new_hi = need_hi;
    std::vector<Members> slots(new_hi - new_lo + 1);
    for (std::size_t k = 0; k < slots_.size(); ++k) slots[lo - new_lo + k] = std::move(slots_[k]);
    slots_ = std::move(slots);
    base_ = static_cast<std::uint32_t>(new_lo);
  }

  bool dense_ = false;
  std::uint64_t listed_ = 0;  // TSIDs with a list
  platform::FlatHashMap<std::uint32_t, Members> sparse_;
  std::uint32_t lowest_ = ds::MAX_U32, highest_ = 0;  // of the sparse lists
  std::vector<Members> slots_;
  std::uint32_t base_ = 0;
};

struct OverlapGroup {
  bool bounded = true;
  ds::RangeSet coverage;  // meaningful while bounded
  std::vector<std::uint32_t> unindexed;
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> pending;
  std::optional<MergedClassWeights> summary;
  GroupTargets targets;
  bool indexed = false;  // tsid_index built (the group outgrew scanning)
  TsidIndex tsid_index;
  std::uint64_t broad_probes = 0;
  std::uint64_t max_transitions = 0;
  std::uint64_t overlap_checks = 0;
};

bool coverages_meet(const ds::RangeSet& a, const ds::RangeSet& b) {
  auto x = a.ranges(), y = b.ranges();
  std::size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (x[i].end < y[j].start) {
      ++i;
    } else if (y[j].end < x[i].start) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

// Calls f(tsid) for the TSIDs of a coverage in ascending order until it
// returns false.
template <class F>
void each_tsid(const ds::RangeSet& coverage, F&& f) {
  for (const ds::TokenRange& r : coverage.ranges()) {
    for (std::uint64_t t = r.start; t <= r.end; ++t) {
      if (!f(static_cast<std::uint32_t>(t))) return;
    }
  }
}

// A (TSID, token) pair, read by its meaning: FULL holds every pair.
struct Pair {
  std::uint32_t tsid;
  std::uint32_t token;
};

bool holds(const Weight& w, Pair p) {
  if (internal::full(w)) return true;
  auto entries = w->entries();
  auto it = std::upper_bound(entries.begin(), entries.end(), p.tsid,
                             [](std::uint32_t t, const ds::WeightEntry& e) { return t < e.start; });
  return it != entries.begin() && std::prev(it)->end >= p.tsid && std::prev(it)->tokens->contains(p.token);
}

// The class supports as the witness tests read them: FULL, or per TSID of a
// short span the token set there (one array, no search), or else searched
// like any weight. The span is bounded by a multiple of the entry count, so
// the array follows the entries, never the TSIDs they cover.
class SupportLookup {
 public:
  void add(const Weight& support) {
    Entry e;
    e.weight = &support;
    e.full = internal::full(support);
    auto entries = support->entries();
    if (dense(support)) {
      std::uint64_t lo = entries.front().start, hi = entries.back().end;
      e.dense = true;
      e.base = static_cast<std::uint32_t>(lo);
      e.begin = slots_.size();
      e.size = static_cast<std::uint32_t>(hi - lo + 1);
      slots_.resize(slots_.size() + e.size, nullptr);
      for (const ds::WeightEntry& w : entries) {
        for (std::uint64_t t = w.start; t <= w.end; ++t) slots_[e.begin + (t - lo)] = &*w.tokens;
      }
    }
    entries_.push_back(e);
  }
  void reserve(std::span<const Weight> supports) {
    std::uint64_t slots = 0;
    for (const Weight& w : supports) {
      if (dense(w)) slots += span_of(w);
    }
    entries_.reserve(supports.size());
    slots_.reserve(slots);
  }
  bool holds(std::uint32_t c, Pair p) const {
    const Entry& e = entries_[c];
    if (e.full) return true;
    if (!e.dense) return weighted_u32::holds(*e.weight, p);
    std::uint32_t at = p.tsid - e.base;
    if (p.tsid < e.base || at >= e.size) return false;
    const ds::RangeSet* tokens = slots_[e.begin + at];
    return tokens && tokens->contains(p.token);
  }

 private:
  static std::uint64_t span_of(const Weight& w) {
    return std::uint64_t{w->entries().back().end} - w->entries().front().start + 1;
  }
  static bool dense(const Weight& w) {
    return !internal::full(w) && !w->empty() && span_of(w) <= 32 * std::uint64_t{w->size()} + 64;
  }

  struct Entry {
    const Weight* weight = nullptr;
    bool full = false;
    bool dense = false;
    std::uint32_t base = 0, size = 0;
    std::size_t begin = 0;
  };
  std::vector<Entry> entries_;
  std::vector<const ds::RangeSet*> slots_;
};

// Witnesses of a class's weights: a few pairs that the weight and the class
// support both hold, spread over the weight's entries. Almost every pair of
// classes the merge compares differs, and a witness that the other class
// treats otherwise proves that in a few lookups; only pairs without such a
// witness are compared in full (the answer is the same either way).
class Witnesses {
 public:
  static constexpr std::size_t PER_WEIGHT = 8;

  // Slot 0 holds the final weight's witnesses, slot 1 + k those of the k-th
  // transition of the profile.
  void add_class(const ClassProfile& profile, const Weight& support) {
    first_slot_.push_back(static_cast<std::uint32_t>(slots_.size()));
    add_weight(profile.final_weight ? &*profile.final_weight : nullptr, support);
    for (const auto& [label, w] : profile.transitions) add_weight(&w, support);
  }
  std::span<const Pair> of(std::uint32_t c, std::size_t slot) const {
    auto [begin, end] = slots_[first_slot_[c] + slot];
    return {pairs_.data() + begin, end - begin};
  }
  std::uint8_t& hint(std::uint32_t c, std::size_t slot) { return hints_[first_slot_[c] + slot]; }
  std::span<const Pair> all() const { return pairs_; }

 private:
  void add_weight(const Weight* w, const Weight& support) {
    auto begin = static_cast<std::uint32_t>(pairs_.size());
    if (w && !internal::full(*w)) {
      auto entries = (*w)->entries();
      std::size_t step = std::max<std::size_t>(1, entries.size() / PER_WEIGHT);
      for (std::size_t k = 0; k < entries.size() && pairs_.size() - begin < PER_WEIGHT; k += step) {
        const ds::WeightEntry& e = entries[k];
        auto ranges = e.tokens->ranges();
        if (ranges.empty()) continue;
        // The middle of the widest range: the token most likely to lie in
        // other weights as well.
        const ds::TokenRange* widest = &ranges[0];
        for (const ds::TokenRange& r : ranges) {
          if (r.end - r.start > widest->end - widest->start) widest = &r;
        }
        Pair p{e.start + (e.end - e.start) / 2, widest->start + (widest->end - widest->start) / 2};
        if (holds(support, p)) pairs_.push_back(p);
      }
    }
    slots_.emplace_back(begin, static_cast<std::uint32_t>(pairs_.size()));
    hints_.push_back(0);
  }

  std::vector<std::uint32_t> first_slot_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slots_;
  std::vector<Pair> pairs_;
  std::vector<std::uint8_t> hints_;
};

// What every class does at a few fixed pairs, each behaviour hashed to a
// word (0 where the class support misses the pair). Members of a group agree
// wherever their supports meet, so a group does one thing at each pair some
// member's support holds; a class that does otherwise at a pair its own
// support holds cannot join. Equal behaviours hash equal, so the test never
// rejects a class that fits; a collision only lets a pair through to the
// full check. Almost every class the merge tries differs from the group at
// one of the first pairs, which spares the member scans.
class Probes {
 public:
  // A kept pair that the class support holds, and what the class does there.
  struct Held {
    std::uint32_t pair;
    std::uint64_t behaviour;
  };
  static constexpr std::size_t TRIED = 64;
  static constexpr std::size_t KEPT = 16;
  static constexpr std::size_t SAMPLED = 64;

  // The pairs tried are spread over the witnesses of all classes: they lie
  // where weights and supports meet. Kept are those that part the most of a
  // spread sample of classes from the behaviour most common there, most
  // parting first, so that a conflict tends to show at the first words
  // compared.
  Probes(const ClassInputs& in, std::uint32_t classes, const Witnesses& witnesses, const SupportLookup& supports) {
    std::span<const Pair> pool = witnesses.all();
    std::vector<Pair> tried;
    std::size_t step = std::max<std::size_t>(1, pool.size() / TRIED);
    for (std::size_t k = 0; k < pool.size() && tried.size() < TRIED; k += step) tried.push_back(pool[k]);
    std::vector<std::uint32_t> sample;
    std::size_t stride = std::max<std::size_t>(1, classes / SAMPLED);
    for (std::size_t c = 0; c < classes && sample.size() < SAMPLED; c += stride) sample.push_back(static_cast<std::uint32_t>(c));
    std::vector<std::pair<std::uint64_t, std::size_t>> parted;  // (sampled classes parted, pair tried)
    std::vector<std::uint64_t> sorted;
    for (std::size_t k = 0; k < tried.size(); ++k) {
      sorted.clear();
      for (std::uint32_t c : sample) {
        if (std::uint64_t b = behaviour(in.profiles[c], supports, c, tried[k])) sorted.push_back(b);
      }
      std::sort(sorted.begin(), sorted.end());
      std::uint64_t common = 0;
      for (std::size_t i = 0, j = 0; i < sorted.size(); i = j) {
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        common = std::max<std::uint64_t>(common, j - i);
      }
      if (sorted.size() > common) parted.emplace_back(sorted.size() - common, k);
    }
    // Ties keep the order tried, so the choice follows the input only.
    std::stable_sort(parted.begin(), parted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    width_ = std::min(parted.size(), KEPT);
    first_.reserve(std::size_t{classes} + 1);
    for (std::uint32_t c = 0; c < classes; ++c) {
      first_.push_back(static_cast<std::uint32_t>(held_.size()));
      for (std::size_t k = 0; k < width_; ++k) {
        if (std::uint64_t b = behaviour(in.profiles[c], supports, c, tried[parted[k].second])) {
          held_.push_back(Held{static_cast<std::uint32_t>(k), b});
        }
      }
    }
    first_.push_back(static_cast<std::uint32_t>(held_.size()));
  }
  std::size_t width() const { return width_; }
  std::span<const Held> of(std::uint32_t c) const { return {held_.data() + first_[c], first_[c + 1] - first_[c]}; }
  // At the leading pair, the one that parts the most.
  std::uint64_t lead(std::uint32_t c) const {
    std::span<const Held> own = of(c);
    return !own.empty() && own[0].pair == 0 ? own[0].behaviour : 0;
  }
  // Zero where the support misses the pair.
  static std::uint64_t behaviour(const ClassProfile& profile, const SupportLookup& supports, std::uint32_t c, Pair p) {
    if (!supports.holds(c, p)) return 0;
    platform::MultiplicativeHasher h;
    h.add_word(profile.final_weight && holds(*profile.final_weight, p));
    for (const auto& [label, w] : profile.transitions) {
      if (holds(w, p)) h.add_word(std::uint64_t{label} + 1);
    }
    return h.finish() | 1;
  }
  // A group's behaviours (`at`, width() words, 0 where no member's
  // support holds the pair) take in those of a member.
  void join(std::span<std::uint64_t> at, std::uint32_t c) const {
    for (const Held& h : of(c)) {
      if (at[h.pair] == 0) at[h.pair] = h.behaviour;
    }
  }
  bool conflict(std::span<const std::uint64_t> group, std::span<const Held> own) const {
    for (const Held& h : own) {
      if (group[h.pair] != h.behaviour && group[h.pair] != 0) return true;
    }
    return false;
  }

 private:

  std::size_t width_ = 0;
  std::vector<std::uint32_t> first_;  // per class, its first entry of held_
  std::vector<Held> held_;            // per class, in the order kept
};

// The groups by what they do at the leading probe pair (0: nothing yet),
// each list in ascending group order. A class that does something there can
// only join a group doing the same or nothing there, so first fit walks just
// those two lists, in group order.
class LeadIndex {
 public:
  // `g` is the newest group.
  void add(std::uint32_t g, std::uint64_t lead) { lists_[lead].push_back(g); }
  // Group g did nothing at the pair and now does `lead`.
  void settle(std::uint32_t g, std::uint64_t lead) {
    std::vector<std::uint32_t>& none = lists_[0];
    none.erase(std::lower_bound(none.begin(), none.end(), g));
    std::vector<std::uint32_t>& to = lists_[lead];
    to.insert(std::lower_bound(to.begin(), to.end(), g), g);
  }
  // Calls f(g) on the groups that may take a class doing `lead` there, in
  // ascending order, until f returns true.
  template <class F>
  void each(std::uint64_t lead, F&& f) const {
    static const std::vector<std::uint32_t> no_groups;
    auto find = [&](std::uint64_t key) -> const std::vector<std::uint32_t>& {
      auto it = lists_.find(key);
      return it == lists_.end() ? no_groups : it->second;
    };
    const std::vector<std::uint32_t>& a = find(0);
    const std::vector<std::uint32_t>& b = find(lead);
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
      std::uint32_t g = j == b.size() || (i < a.size() && a[i] < b[j]) ? a[i++] : b[j++];
      if (f(g)) return;
    }
  }

 private:
  platform::FlatHashMap<std::uint64_t, std::vector<std::uint32_t>> lists_;
};

class OverlapMerge {
 public:
  OverlapMerge(const ClassInputs& in, bool profile)
      : in_(in), profile_(profile), classes_(static_cast<std::uint32_t>(in.classes())) {
    coverage_.reserve(classes_);
    for (std::size_t c = 0; c < classes_; ++c) coverage_.push_back(class_coverage(in.supports[c]));
    for (std::size_t c = 0; c < classes_; ++c) witnesses_.add_class(in.profiles[c], in.supports[c]);
    support_lookup_.reserve(in.supports.first(classes_));
    for (std::size_t c = 0; c < classes_; ++c) support_lookup_.add(in.supports[c]);
    probes_.emplace(in, classes_, witnesses_, support_lookup_);
    stamps_.assign(classes_, 0);
  }

  void run() {
    for (std::uint32_t c = 0; c < classes_; ++c) place(c);
  }

  const std::vector<OverlapGroup>& groups() const { return groups_; }
  const OverlapCounters& counters() const { return n_; }

 private:
  enum class Check { disjoint, pass, reject };

  void place(std::uint32_t c) {
    std::uint64_t lead = probes_->lead(c);
    std::span<const Probes::Held> held = probes_->of(c);
    std::optional<std::uint32_t> taken;
    auto fits = [&](std::uint32_t k) {
      if (!attempt(k, c, held)) return false;
      taken = k;
      return true;
    };
    if (lead == 0) {
      for (std::uint32_t k = 0; k < groups_.size() && !fits(k); ++k) {
      }
    } else {
      lead_index_.each(lead, fits);
    }
    if (!taken) {
      found_group(c);
      return;
    }
    std::span<std::uint64_t> behaviours = group_behaviours(*taken);
    if (lead != 0 && behaviours[0] == 0) lead_index_.settle(*taken, lead);
    join(groups_[*taken], c);
    probes_->join(behaviours, c);
  }

  bool attempt(std::uint32_t k, std::uint32_t c, std::span<const Probes::Held> held) {
    ++n_.group_attempts;
    if (probes_->conflict(group_behaviours(k), held)) return false;
    OverlapGroup& g = groups_[k];
    ++n_.target_checks;
    bool targets_fit;
    {
      ScopeTimer t(profile_, n_.target_check_ms);
      targets_fit = !g.targets.conflicts(in_.profiles[c].targets);
    }
    if (!targets_fit) {
      ++n_.target_rejects;
      return false;
    }
    ++n_.disjoint_checks;
    ScopeTimer t(profile_, n_.disjoint_check_ms);
    bool accepted = g.summary ? summary_accepts(g, c) : memberwise_accepts(g, c);
    maybe_promote(g);
    return accepted;
  }

  std::span<std::uint64_t> group_behaviours(std::size_t g) {
    return {group_behaviours_.data() + g * probes_->width(), probes_->width()};
  }

  void next_generation() {
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    }
  }
  bool stamp(std::uint32_t m) {
    if (stamps_[m] == generation_) return false;
    stamps_[m] = generation_;
    return true;
  }

  bool memberwise_accepts(OverlapGroup& g, std::uint32_t c) {
    std::span<const std::uint32_t> candidates;
    const auto& cover = coverage_[c];
    if (cover && cover->count <= INDEXED_TSIDS) {
      next_generation();
      std::vector<std::uint32_t>& listed = scratch_;
      listed.clear();
      for (std::uint32_t m : g.unindexed) {
        if (stamp(m)) listed.push_back(m);
      }
      if (!g.indexed) {
        // The members the index would list: those fully indexed (their
        // coverage bounded and at most 256 TSIDs) whose coverage meets c's,
        // found without one hash lookup per TSID.
        for (std::uint32_t m : g.members) {
          const auto& mc = coverage_[m];
          if (mc && mc->count <= INDEXED_TSIDS && coverages_meet(cover->tsids, mc->tsids) && stamp(m)) {
            listed.push_back(m);
          }
        }
      } else if (!g.tsid_index.empty()) {
        each_tsid(cover->tsids, [&](std::uint32_t t) {
          if (const TsidIndex::Members* at = g.tsid_index.find(t)) {
            for (std::uint32_t m : *at) {
              if (stamp(m)) listed.push_back(m);
            }
          }
          return true;
        });
      }
      ++n_.indexed_probes;
      if (listed.empty()) ++n_.disjoint_true;
      candidates = listed;
    } else {
      // A broad probe meets every member (the unindexed ones among them).
      ++n_.broad_probes;
      ++g.broad_probes;
      if (cover && g.bounded && !coverages_meet(cover->tsids, g.coverage)) {
        ++n_.disjoint_true;
      } else {
        candidates = g.members;
      }
    }
    if (candidates.empty()) return true;
    bool any_overlap = false;
    for (std::uint32_t m : candidates) {
      ++n_.member_scans;
      Check r = check_member(c, m, &g);
      if (r == Check::reject) return false;
      any_overlap = any_overlap || r == Check::pass;
    }
    if (!any_overlap) ++n_.disjoint_true;
    return true;
  }

  bool summary_accepts(OverlapGroup& g, std::uint32_t c) {
    const MergedClassWeights& s = *g.summary;
    const Weight& support = in_.supports[c];
    const ClassProfile& cp = in_.profiles[c];
    ++n_.summary_checks;
    if (ds::weights_disjoint(support, s.support)) {
      ++n_.disjoint_true;
    } else {
      SupportOverlap overlap(ds::intersect_weights(support, s.support));
      if (!finals_agree(cp.final_weight, s.final_weight, overlap)) return false;
      if (!transitions_agree(cp.transitions, s.transitions, overlap)) return false;
    }
    for (std::uint32_t m : g.pending) {
      ++n_.pending_member_scans;
      ++n_.member_scans;
      if (check_member(c, m, nullptr) == Check::reject) return false;
    }
    return true;
  }

  // `g` receives the overlap count in memberwise mode only.
  Check check_member(std::uint32_t c, std::uint32_t m, OverlapGroup* g) {
    const Weight &sc = in_.supports[c], &sm = in_.supports[m];
    // A witness lies in both supports, so the pair overlaps.
    bool witnessed = witnessed_conflict(c, m);
    if (!witnessed && ds::weights_disjoint(sc, sm)) return Check::disjoint;
    if (g) ++g->overlap_checks;
    ++n_.overlap_checks;
    if (witnessed) return Check::reject;
    SupportOverlap overlap(sc, sm);
    if (!finals_agree(in_.profiles[c].final_weight, in_.profiles[m].final_weight, overlap)) return Check::reject;
    if (!transitions_agree(in_.profiles[c].transitions, in_.profiles[m].transitions, overlap)) return Check::reject;
    return Check::pass;
  }

  // Some witness of c or m, held by the other's support, is treated
  // differently by the two: in one final weight and not the other, or on one
  // label in one weight and not the other (a label only one has counts as
  // the EMPTY weight on the other side). The first pass tries one witness per
  // weight, the one that proved the last conflict (it lies where many
  // supports meet and tends to keep doing so); the second pass the others.
  bool witnessed_conflict(std::uint32_t c, std::uint32_t m) {
    return witnessed_conflict(c, m, true) || witnessed_conflict(c, m, false);
  }

  bool witnessed_conflict(std::uint32_t c, std::uint32_t m, bool hinted) {
    const ClassProfile &pc = in_.profiles[c], &pm = in_.profiles[m];
    auto differs = [&](std::uint32_t x, std::size_t slot, const Weight& own, std::uint32_t other_class,
                       const Weight* other) {
      if (other && *other == own) return false;
      std::span<const Pair> pairs = witnesses_.of(x, slot);
      std::uint8_t& first = witnesses_.hint(x, slot);
      auto conflict = [&](std::size_t at) {
        Pair p = pairs[at];
        if (!support_lookup_.holds(other_class, p) || (other && holds(*other, p))) return false;
        first = static_cast<std::uint8_t>(at);
        return true;
      };
      if (hinted) return first < pairs.size() && conflict(first);
      for (std::size_t at = 0; at < pairs.size(); ++at) {
        if (at != first && conflict(at)) return true;
      }
      return false;
    };
    const Weight* fc = pc.final_weight ? &*pc.final_weight : nullptr;
    const Weight* fm = pm.final_weight ? &*pm.final_weight : nullptr;
    if (fc && differs(c, 0, *fc, m, fm)) return true;
    if (fm && differs(m, 0, *fm, c, fc)) return true;
    std::size_t i = 0, j = 0;
    LabelLess less;
    const auto &a = pc.transitions, &b = pm.transitions;
    while (i < a.size() || j < b.size()) {
      if (j >= b.size() || (i < a.size() && less(a[i].first, b[j].first))) {
        if (differs(c, 1 + i, a[i].second, m, nullptr)) return true;
        ++i;
      } else if (i >= a.size() || less(b[j].first, a[i].first)) {
        if (differs(m, 1 + j, b[j].second, c, nullptr)) return true;
        ++j;
      } else {
        if (differs(c, 1 + i, a[i].second, m, &b[j].second) || differs(m, 1 + j, b[j].second, c, &a[i].second)) {
          return true;
        }
        ++i, ++j;
      }
    }
    return false;
  }

  bool finals_agree(const std::optional<Weight>& a, const std::optional<Weight>& b, const SupportOverlap& overlap) {
    ++n_.final_weight_checks;
    ScopeTimer t(profile_, n_.final_weight_check_ms);
    bool ok = a.has_value() != b.has_value() ? overlap.misses(a ? *a : *b) : !a || overlap.agree(*a, *b);
    if (!ok) ++n_.final_weight_rejects;
    return ok;
  }

  bool transitions_agree(std::span<const std::pair<Label, Weight>> a, std::span<const std::pair<Label, Weight>> b,
                         const SupportOverlap& overlap) {
    ++n_.transition_weight_checks;
    ScopeTimer t(profile_, n_.transition_weight_check_ms);
    bool ok = internal::transitions_agree_on(
        a, b, overlap, [](const auto& e) { return e.first; }, [](const auto& e) -> const Weight& { return e.second; });
    if (!ok) ++n_.transition_weight_rejects;
    return ok;
  }

  void maybe_promote(OverlapGroup& g) {
    if (g.summary || g.members.size() < PROMOTION_MEMBERS) return;
    bool broad = g.broad_probes >= PROMOTION_BROAD_PROBES;
    bool busy = g.max_transitions <= PROMOTION_MAX_TRANSITIONS && g.overlap_checks >= PROMOTION_OVERLAP_CHECKS;
    if (!broad && !busy) return;
    g.summary = merge_class_weights(g.members, in_.supports, in_.profiles);
    g.pending.clear();
    ++n_.summary_promotions;
    if (!broad) ++n_.summary_work_promotions;
  }

  // Lists c under each TSID of its coverage, up to the indexed bound; past
  // it (or without a coverage) c is a candidate of every probe. Small groups
  // are probed by scanning their members, so their index is built only when
  // they grow past that size.
  void index(OverlapGroup& g, std::uint32_t c) {
    const auto& cover = coverage_[c];
    if (!cover) {
      g.unindexed.push_back(c);
      return;
    }
    if (g.indexed) {
      add_to_index(g, c);
    } else if (cover->count > INDEXED_TSIDS) {
      g.unindexed.push_back(c);
    }
  }

  void add_to_index(OverlapGroup& g, std::uint32_t c) {
    std::uint64_t indexed = 0;
    each_tsid(coverage_[c]->tsids, [&](std::uint32_t t) {
      if (++indexed > INDEXED_TSIDS) {
        if (g.indexed) g.unindexed.push_back(c);
        return false;
      }
      g.tsid_index.add(t, c);
      return true;
    });
  }

  // Wide members are in the unindexed list already.
  void build_index(OverlapGroup& g) {
    for (std::uint32_t m : g.members) {
      if (coverage_[m]) add_to_index(g, m);
    }
    g.indexed = true;
  }

  void join(OverlapGroup& g, std::uint32_t c) {
    ScopeTimer t(profile_, n_.group_update_ms);
    g.targets.insert_missing(in_.profiles[c].targets);
    const auto& cover = coverage_[c];
    if (g.bounded && cover) {
      g.coverage = ds::RangeSet::set_union(g.coverage, cover->tsids);
    } else {
      g.bounded = false;
      g.coverage.clear();
    }
    index(g, c);
    g.members.push_back(c);
    if (!g.indexed && g.members.size() > SCANNED_MEMBERS) build_index(g);
    g.max_transitions = std::max<std::uint64_t>(g.max_transitions, in_.profiles[c].transitions.size());
    if (g.summary) {
      g.pending.push_back(c);
      if (g.pending.size() == SNAPSHOT_PENDING) {
        g.summary = merge_class_weights(g.members, in_.supports, in_.profiles);
        g.pending.clear();
        ++n_.snapshot_rebuilds;
      }
    } else {
      maybe_promote(g);
    }
  }

  void found_group(std::uint32_t c) {
    OverlapGroup& g = groups_.emplace_back();
    g.targets.insert_missing(in_.profiles[c].targets);
    const auto& cover = coverage_[c];
    g.bounded = cover.has_value();
    if (cover) g.coverage = cover->tsids;
    if (!cover || cover->count > INDEXED_TSIDS) g.unindexed.push_back(c);
    g.members.push_back(c);
    g.max_transitions = in_.profiles[c].transitions.size();
    auto k = static_cast<std::uint32_t>(groups_.size() - 1);
    group_behaviours_.resize(groups_.size() * probes_->width(), 0);
    probes_->join(group_behaviours(k), c);
    lead_index_.add(k, probes_->lead(c));
  }

  const ClassInputs& in_;
  bool profile_;
  std::uint32_t classes_;
  std::vector<std::optional<ds::TsidCoverage>> coverage_;
  Witnesses witnesses_;
  SupportLookup support_lookup_;
  std::optional<Probes> probes_;
  std::vector<std::uint64_t> group_behaviours_;  // per group, probes_->width() words
  LeadIndex lead_index_;
  std::vector<std::uint32_t> stamps_;
  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> scratch_;
  std::vector<OverlapGroup> groups_;
  OverlapCounters n_;
};

using internal::count;

struct Shape {
  std::uint64_t with_final = 0;
  std::uint64_t min_targets = 0, max_targets = 0, min_weights = 0, max_weights = 0;
  double avg_targets = 0, avg_weights = 0;
};

Shape class_shape(const ClassInputs& in, std::size_t classes) {
  Shape s;
  if (classes == 0) return s;
  s.min_targets = s.min_weights = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t targets = 0, weights = 0;
  for (std::size_t c = 0; c < classes; ++c) {
    const ClassProfile& p = in.profiles[c];
    s.with_final += p.final_weight.has_value();
    s.min_targets = std::min<std::uint64_t>(s.min_targets, p.targets.size());
    s.max_targets = std::max<std::uint64_t>(s.max_targets, p.targets.size());
    s.min_weights = std::min<std::uint64_t>(s.min_weights, p.transitions.size());
    s.max_weights = std::max<std::uint64_t>(s.max_weights, p.transitions.size());
    targets += p.targets.size();
    weights += p.transitions.size();
  }
  s.avg_targets = static_cast<double>(targets) / static_cast<double>(classes);
  s.avg_weights = static_cast<double>(weights) / static_cast<double>(classes);
  return s;
}

void write_lines(const ClassInputs& in, const HybridPhaseTimes& times, const OverlapMerge& merge, const Shape& shape,
                 double greedy_ms, double map_ms) {
  const OverlapCounters& n = merge.counters();
  std::uint64_t groups = merge.groups().size();
  std::uint64_t min_size = 0, max_size = 0;
  for (const OverlapGroup& g : merge.groups()) {
    min_size = min_size == 0 ? g.members.size() : std::min<std::uint64_t>(min_size, g.members.size());
    max_size = std::max<std::uint64_t>(max_size, g.members.size());
  }
  platform::ProfileFields head;
  head.count("candidates", in.candidates).count("classes", in.classes()).count("groups", groups);
  platform::ProfileFields summary = head;
  summary.ms("partition_refine_ms", times.partition_refine_ms)
      .ms("class_union_ms", times.class_union_ms)
      .ms("class_profiles_ms", times.class_profiles_ms)
      .ms("greedy_merge_ms", greedy_ms)
      .ms("map_ms", map_ms)
      .ms("total_ms", internal::ms_since(times.total_start));
  platform::profile_line("weighted_dwa_minimize_hybrid", summary.text());
  platform::ProfileFields detail = head;
  detail.count("group_attempts", n.group_attempts)
      .count("target_checks", n.target_checks)
      .count("target_rejects", n.target_rejects)
      .ms("target_check_ms", n.target_check_ms)
      .count("disjoint_checks", n.disjoint_checks)
      .count("disjoint_true", n.disjoint_true)
      .ms("disjoint_check_ms", n.disjoint_check_ms)
      .count("final_weight_checks", n.final_weight_checks)
      .count("final_weight_rejects", n.final_weight_rejects)
      .ms("final_weight_check_ms", n.final_weight_check_ms)
      .count("transition_weight_checks", n.transition_weight_checks)
      .count("transition_weight_rejects", n.transition_weight_rejects)
      .ms("transition_weight_check_ms", n.transition_weight_check_ms)
      .ms("group_update_ms", n.group_update_ms)
      .count("memberwise_indexed_probes", n.indexed_probes)
      .count("memberwise_broad_probes", n.broad_probes)
      .count("memberwise_member_scans", n.member_scans)
      .count("memberwise_overlap_checks", n.overlap_checks)
      .count("summary_checks", n.summary_checks)
      .count("summary_promotions", n.summary_promotions)
      .count("summary_work_promotions", n.summary_work_promotions)
      .count("summary_snapshot_rebuilds", n.snapshot_rebuilds)
      .count("summary_pending_member_scans", n.pending_member_scans)
      .count("classes_with_final_weight", shape.with_final)
      .count("min_targets", shape.min_targets)
      .count("max_targets", shape.max_targets)
      .ms("avg_targets", shape.avg_targets)
      .count("min_weights", shape.min_weights)
      .count("max_weights", shape.max_weights)
      .ms("avg_weights", shape.avg_weights)
      .count("min_group_size", min_size)
      .count("max_group_size", max_size);
  platform::profile_line("weighted_dwa_minimize_hybrid_detail", detail.text());
}

}  // namespace

std::vector<std::uint64_t> overlap_indexed_merge(const ClassInputs& in, bool profile, const HybridPhaseTimes& times) {
  std::size_t classes = in.classes();
  Shape shape = profile ? class_shape(in, classes) : Shape{};
  Stopwatch greedy(profile);
  OverlapMerge merge(in, profile);
  merge.run();
  double greedy_ms = greedy.ms();
  Stopwatch map(profile);
  std::vector<std::uint64_t> group_of_class(classes, 0);
  for (std::size_t g = 0; g < merge.groups().size(); ++g) {
    for (std::uint32_t c : merge.groups()[g].members) group_of_class[c] = g;
  }
  std::vector<std::uint64_t> result = lookup_group_of_class(in.exact_class, group_of_class);
  double map_ms = map.ms();
  if (profile) write_lines(in, times, merge, shape, greedy_ms, map_ms);
  return result;
}

}  // namespace quarvel::automata::weighted_u32
