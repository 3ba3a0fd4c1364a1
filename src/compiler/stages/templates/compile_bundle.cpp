/*
 * Turns a bundle of weighted terminals and their unweighted template automata into one weighted
 * deterministic automaton. bundle_groups first merges terminals of equal weight, giving a merged
 * group one union automaton. The determinizer then walks all group automata in step, making one
 * state per distinct set of (group, state) pairs it reaches. A transition or final state weighs
 * the union of the weights of the groups taking part, computed and cached per group set by
 * bundle_group_set_weight. A group's id is its position in the group list, and the weights, tables
 * and bit sets share that numbering.
 */
#include "compiler/stages/templates/compile_bundle.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <deque>
#include <string>

#include "automata/unweighted_u32/determinize.hpp"
#include "automata/unweighted_u32/minimize_acyclic.hpp"
#include "ds/weight_caches.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::Label;
using automata::StateId;
using automata::U32Dfa;
using ds::Weight;

constexpr std::uint64_t U32_MAX = 0xFFFFFFFFull;

// Narrows a count or id to 32 bits and stops with its name when it does not fit, instead of
// letting it wrap onto another id.
std::uint32_t checked_u32(std::uint64_t value, const char* name) {
  if (value > U32_MAX) internal_stop(std::string(name) + " exceeds u32::MAX");
  return static_cast<std::uint32_t>(value);
}

// Collects pointers, so no weight is copied before the union; up to 8 members need no heap
// allocation for the list.
Weight general_union(const GroupMembers& members, const std::vector<Weight>& weights) {
  absl::InlinedVector<const Weight*, 8> refs;
  for (std::uint32_t m : members) refs.push_back(&weights[m]);
  return ds::union_weights(std::span<const Weight* const>(refs.data(), refs.size()));
}

// Shortcut for weights that each hold a single tsid: token sets of the same tsid are joined first.
// Entries (4, {1}), (2, {7}), (4, {3}) become 2: {7} and 4: {1, 3}. The ordered map hands the
// builder its ranges in ascending tsid order.
Weight single_tsid_fold(const GroupMembers& members, const SingleTsidTable& table) {
  std::map<std::uint32_t, ds::TokenSet> by_tsid;
  for (std::uint32_t m : members) {
    const auto& [tsid, tokens] = table[m];
    auto [it, inserted] = by_tsid.try_emplace(tsid, tokens);
    if (!inserted) it->second = ds::union_token_sets(it->second, tokens);
  }
  ds::WeightBuilder builder;
  for (const auto& [tsid, tokens] : by_tsid) builder.push(tsid, tsid, tokens);
  return builder.finish();
}

using GroupSubset = absl::InlinedVector<std::pair<std::uint32_t, StateId>, 8>;
struct GroupSubsetHash {
  std::size_t operator()(const GroupSubset& s) const {
    platform::MultiplicativeHasher h;
    h.add_word(s.size());
    for (const auto& [g, q] : s) {
      h.add_word(g);
      h.add_word(q);
    }
    return h.finish();
  }
};

// One group's step on one label. Sorting these brings together the groups that move on the same
// label.
struct GroupMove {
  Label label;
  std::uint32_t group;
  StateId target;
};

// Phase timers of the statistics form; a null record times nothing.
class PhaseTimer {
 public:
  explicit PhaseTimer(BundleDwaStats* stats) : on_(stats != nullptr) {
    if (on_) last_ = std::chrono::steady_clock::now();
  }
  // Charges the time since the previous call, or since construction, to the slot and restarts the
  // clock. Consecutive calls therefore split the elapsed time without gaps, and moving a call
  // shifts time between phases.
  void add_to(double& slot) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    slot += std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point last_;
};

// Subset construction over the groups. A subset lists its pairs by ascending group with at most
// one pair per group, since each group automaton is deterministic; this fixed form lets equal
// subsets meet as equal keys. The groups are held by reference and must outlive the object, and
// run is meant for one call because ids_ is not reset.
class BundleDeterminizer {
 public:
  BundleDeterminizer(const std::vector<BundleGroup>& groups, BundleDwaStats* stats) : groups_(groups), stats_(stats) {
    for (const BundleGroup& g : groups) weights_.push_back(g.weight);
    single_tsid_ = single_tsid_group_weights(weights_);
    if (subset_union_index_enabled()) index_ = build_subset_union_index(weights_);
    words_ = (groups.size() + 63) / 64;
  }

  automata::Dwa run() {
    automata::Dwa dwa;
    GroupSubset start;
    for (std::size_t i = 0; i < groups_.size(); ++i)
      start.emplace_back(checked_u32(i, "bundle group id"), groups_[i].automaton->start);
    // State 0 must exist before the start subset is queued under id 0. Later ids are the size of
    // dwa.states at discovery, so an id is also the state's index.
    dwa.states.emplace_back();
    ids_.emplace(start, 0);
    queue_.push_back(std::move(start));
    while (!queue_.empty()) {
      PhaseTimer timer(stats_);
      GroupSubset subset = std::move(queue_.front());
      queue_.pop_front();
      const StateId id = ids_.at(subset);
      timer.add_to(stat(&BundleDwaStats::det_pop_ms));
      timer.add_to(stat(&BundleDwaStats::det_alive_ms));
      if (stats_) ++stats_->det_states;
      final_weight(dwa, id, subset);
      timer.add_to(stat(&BundleDwaStats::det_final_ms));
      collect_moves(subset);
      timer.add_to(stat(&BundleDwaStats::det_collect_labels_ms));
      // The moves are sorted by label, so each label forms one contiguous run and yields at most
      // one transition.
      for (std::size_t begin = 0; begin < moves_.size();) {
        std::size_t end = begin;
        while (end < moves_.size() && moves_[end].label == moves_[begin].label) ++end;
        label_run(dwa, id, begin, end, timer);
        begin = end;
      }
    }
    dwa.start_state = 0;
    return dwa;
  }

 private:
  // Without a statistics record this yields a dummy slot, so callers can pass a reference without
  // testing for null.
  double& stat(double BundleDwaStats::*field) { return stats_ ? stats_->*field : scratch_; }

  void fill_set(GroupMembers& members, GroupBits& bits) {
    bits.assign(words_, 0);
    // Group m is bit m % 64 of word m / 64: group 70 sets bit 6 of word 1.
    for (std::uint32_t m : members) bits[m / 64] |= std::uint64_t{1} << (m % 64);
  }

  Weight set_weight(GroupMembers& members, GroupBits& bits) {
    fill_set(members, bits);
    return bundle_group_set_weight(cache_, bits, members, weights_, index_ ? &*index_ : nullptr,
                                   single_tsid_ ? &*single_tsid_ : nullptr);
  }

  // The final weight is the union over the groups whose own state is final. When that union is
  // empty the state gets no final weight at all.
  void final_weight(automata::Dwa& dwa, StateId id, const GroupSubset& subset) {
    final_members_.clear();
    for (const auto& [g, q] : subset)
      if (groups_[g].automaton->states[q].is_final) final_members_.push_back(g);
    Weight w = set_weight(final_members_, final_bits_);
    if (!ds::weight_is_empty(w)) dwa.states[id].final_weight = std::move(w);
  }

  void collect_moves(const GroupSubset& subset) {
    moves_.clear();
    for (const auto& [g, q] : subset)
      for (const auto& [label, target] : groups_[g].automaton->states[q].transitions) moves_.push_back({label, g, target});
    // Ordering by group within a label keeps the next subset ascending by group. Without it one
    // set of pairs could appear in two orders and become two states.
    std::sort(moves_.begin(), moves_.end(), [](const GroupMove& a, const GroupMove& b) {
      if (a.label != b.label) return automata::LabelLess{}(a.label, b.label);
      return a.group < b.group;
    });
  }

  // Builds the transition for moves [begin, end), which share one label. Groups without a move on
  // the label drop out of the next subset.
  void label_run(automata::Dwa& dwa, StateId id, std::size_t begin, std::size_t end, PhaseTimer& timer) {
    GroupSubset next;
    edge_members_.clear();
    for (std::size_t i = begin; i < end; ++i) {
      next.emplace_back(moves_[i].group, moves_[i].target);
      edge_members_.push_back(moves_[i].group);
    }
    fill_set(edge_members_, edge_bits_);
    timer.add_to(stat(&BundleDwaStats::det_next_state_ms));
    if (stats_) {
      ++stats_->det_labels;
      stats_->det_edge_subset_total += edge_members_.size();
      stats_->det_edge_subset_max = std::max<std::uint64_t>(stats_->det_edge_subset_max, edge_members_.size());
      // Has to run before the weight is computed, because that call fills the cache. Sets of one
      // group bypass the cache and are counted as misses.
      bool hit = edge_members_.size() >= 2 && !cache_.empty() && cache_.contains(edge_bits_);
      ++(hit ? stats_->det_edge_cache_hits : stats_->det_edge_cache_misses);
    }
    Weight w = bundle_group_set_weight(cache_, edge_bits_, edge_members_, weights_, index_ ? &*index_ : nullptr,
                                       single_tsid_ ? &*single_tsid_ : nullptr);
    bool empty = ds::weight_is_empty(w);
    timer.add_to(stat(&BundleDwaStats::det_edge_weight_ms));
    // A transition of empty weight is left out, and its target is not created on its account. The
    // label is still counted in det_labels but not in det_transitions.
    if (empty) return;
    // The map takes its own copy of the key, so the subset can still be moved into the queue
    // below. For a known subset the proposed id is ignored and the stored one is used.
    auto [it, inserted] = ids_.try_emplace(next, static_cast<StateId>(dwa.states.size()));
    if (inserted) {
      checked_u32(dwa.states.size(), "bundle DWA state id");
      dwa.states.emplace_back();
      queue_.push_back(std::move(next));
    }
    const StateId target = it->second;
    timer.add_to(stat(&BundleDwaStats::det_lookup_ms));
    // The state is looked up by index only now, because adding the target may have moved the
    // elements of dwa.states.
    dwa.states[id].transitions[moves_[begin].label] = automata::WeightedTarget{target, std::move(w)};
    if (stats_) ++stats_->det_transitions;
    timer.add_to(stat(&BundleDwaStats::det_add_transition_ms));
  }

  const std::vector<BundleGroup>& groups_;
  BundleDwaStats* stats_;
  double scratch_ = 0;
  std::vector<Weight> weights_;
  std::optional<SingleTsidTable> single_tsid_;
  std::optional<SubsetUnionIndex> index_;
  std::size_t words_ = 0;
  // Shared by final and transition weights: a union depends only on the set of groups, not on
  // where it is used.
  SetWeightCache cache_;
  platform::FlatHashMap<GroupSubset, StateId, GroupSubsetHash> ids_;
  std::deque<GroupSubset> queue_;
  absl::InlinedVector<GroupMove, 8> moves_;
  GroupMembers final_members_, edge_members_;
  GroupBits final_bits_, edge_bits_;
};

}  // namespace

std::size_t GroupBitsHash::operator()(const GroupBits& bits) const {
  platform::MultiplicativeHasher h;
  h.add_word(bits.size());
  for (std::uint64_t w : bits) h.add_word(w);
  return h.finish();
}

// Terminals with an empty weight or no template are skipped. With weights A, B, A for terminals 3,
// 5, 9 the groups are {3, 9} and {5}. A group of one terminal points straight into the template
// map, so that map must stay in place while the groups are used.
std::vector<BundleGroup> bundle_groups(const TemplateBundle& bundle, const TemplateMap& templates) {
  std::vector<BundleGroup> groups;
  platform::FlatHashMap<std::uint64_t, std::vector<std::size_t>> by_hash;
  for (const auto& entry : bundle) {
    const std::uint32_t t = entry.first;
    const Weight& w = entry.second;
    if (ds::weight_is_empty(w)) continue;
    auto tmpl = templates.find(t);
    if (tmpl == templates.end()) continue;
    // The hash only narrows the search; weight_eq decides, so a hash collision does not merge
    // different weights. Candidates are stored as indices because growing the vector can move the
    // groups.
    std::vector<std::size_t>& candidates = by_hash[ds::weight_content_hash(w)];
    auto same = std::find_if(candidates.begin(), candidates.end(),
                             [&](std::size_t g) { return ds::weight_eq(groups[g].weight, w); });
    if (same != candidates.end()) {
      groups[*same].terminals.push_back(t);
      continue;
    }
    candidates.push_back(groups.size());
    groups.push_back({w, {t}, &tmpl->second, nullptr});
  }
  // Walking the bundle in ascending terminal order already orders the groups
  // by their first terminal.
  for (BundleGroup& g : groups)
    if (g.terminals.size() > 1) {
      // The shared pointer keeps the union automaton alive and at the same address when the group
      // is copied or moved, so the raw pointer stays valid.
      g.owned = std::make_shared<const U32Dfa>(build_bundle_union_dfa(g.terminals, templates));
      g.automaton = g.owned.get();
    }
  return groups;
}

// Copies each template into one NFA, joins the copies by epsilon moves from state 0, then
// determinizes and minimizes. Missing or empty templates add nothing.
U32Dfa build_bundle_union_dfa(const std::vector<std::uint32_t>& terminals, const TemplateMap& templates) {
  automata::U32Nfa nfa = automata::nfa_with_start_state();
  for (std::uint32_t t : terminals) {
    auto it = templates.find(t);
    if (it == templates.end() || it->second.states.empty()) continue;
    const U32Dfa& tmpl = it->second;
    // Taken before the resize, so it is the index of the template's first copied state. With 4
    // states already present, template state 2 becomes state 6.
    const std::uint32_t offset = checked_u32(nfa.states.size(), "bundle-union NFA offset");
    nfa.states.resize(nfa.states.size() + tmpl.states.size());
    automata::nfa_add_epsilon(nfa, 0, checked_u32(std::uint64_t{tmpl.start} + offset, "bundle-union start state"));
    for (std::size_t v = 0; v < tmpl.states.size(); ++v) {
      const std::uint32_t source =
          checked_u32(std::uint64_t{checked_u32(v, "bundle-union DFA state id")} + offset, "bundle-union source state");
      if (tmpl.states[v].is_final) automata::nfa_set_final(nfa, source);
      for (const auto& [label, target] : tmpl.states[v].transitions)
        automata::nfa_add_transition(nfa, source, label,
                                     checked_u32(std::uint64_t{target} + offset, "bundle-union target state"));
    }
  }
  return automata::unweighted_u32::minimize_acyclic(automata::unweighted_u32::determinize(nfa));
}

// All or nothing: one weight without a single-tsid entry discards the table, since
// single_tsid_fold needs an entry for every member. Entry i belongs to weight i.
std::optional<SingleTsidTable> single_tsid_group_weights(const std::vector<Weight>& weights) {
  SingleTsidTable table;
  table.reserve(weights.size());
  for (const Weight& w : weights) {
    auto entry = ds::single_tsid_entry(w);
    if (!entry) return std::nullopt;
    table.push_back(std::move(*entry));
  }
  return table;
}

// An unset value and any text other than the four accepted words mean off. Case is folded for
// ASCII letters only, so "Yes" and "TRUE" count as on.
bool subset_union_index_enabled() {
  std::optional<std::string> value = platform::read_unicode_setting_fresh("QUARVEL_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX");
  if (!value) return false;
  std::string_view v = platform::trim_unicode_space(*value);
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

// Prepares two ways to cover a group set with ready-made unions: a table of all subsets for each
// chunk of 8 groups, and a binary tree over ranges of groups. For 10 weights the tables have 256
// and 4 entries and the tree has 16 leaves.
SubsetUnionIndex build_subset_union_index(const std::vector<Weight>& weights) {
  SubsetUnionIndex index;
  const std::size_t n = weights.size();
  for (std::size_t base = 0; base < n; base += 8) {
    const std::size_t m = std::min<std::size_t>(8, n - base);
    std::vector<Weight> table(std::size_t{1} << m);
    table[0] = ds::empty_weight();
    for (std::size_t i = 1; i < table.size(); ++i) {
      const std::size_t low = static_cast<std::size_t>(std::countr_zero(i));
      // Clearing the lowest set bit gives a smaller index, whose union is already filled in. Entry
      // 6 (binary 110) is entry 4 joined with weight base + 1.
      table[i] = ds::union_two_weights(table[i & (i - 1)], weights[base + low]);
    }
    index.chunk_tables.push_back(std::move(table));
  }
  // Leaves start at a power of two, so node k has children 2k and 2k + 1 and the root is node 1.
  // Unused leaves stay empty and do not alter a union.
  index.leaf_base = n <= 1 ? 1 : std::bit_ceil(n);
  index.tree.assign(2 * index.leaf_base, ds::empty_weight());
  for (std::size_t i = 0; i < n; ++i) index.tree[index.leaf_base + i] = weights[i];
  // Runs downward because a parent needs both children finished. With a single leaf the root is
  // that leaf and the loop does nothing.
  for (std::size_t k = index.leaf_base - 1; k >= 1; --k)
    index.tree[k] = ds::union_two_weights(index.tree[2 * k], index.tree[2 * k + 1]);
  return index;
}

// Covers the set both ways and returns the shorter list, the chunks on a tie. Groups 0 to 15 of 16
// take two chunk entries but only the root of the tree, so the tree wins if that weight is not
// empty.
std::vector<Weight> subset_union_pieces(const SubsetUnionIndex& index, const GroupBits& bits) {
  std::vector<Weight> chunks, tree;
  for (std::size_t k = 0; k < index.chunk_tables.size() && k / 8 < bits.size(); ++k) {
    // Each 64-bit word holds the selections of 8 chunks: chunk 9 is bits 8 to 15 of word 1.
    std::size_t byte = (bits[k / 8] >> (8 * (k % 8))) & 0xFF;
    if (byte != 0) chunks.push_back(index.chunk_tables[k][byte]);
  }
  auto take = [&](std::size_t node) {
    if (node < index.tree.size() && !ds::weight_is_empty(index.tree[node])) tree.push_back(index.tree[node]);
  };
  for (std::size_t w = 0; w < bits.size(); ++w) {
    std::uint64_t word = bits[w];
    for (unsigned s = 0; s < 64;) {
      if (!((word >> s) & 1)) {
        ++s;
        continue;
      }
      unsigned len = 0;
      while (s + len < 64 && ((word >> (s + len)) & 1)) ++len;
      // Covers the half-open leaf range from both ends while climbing. With 16 leaves, groups 1 to
      // 4 give the range 17 to 21: nodes 17 and 20 are taken, then node 9 for groups 2 and 3. A
      // run that crosses a word boundary is handled as two runs.
      std::size_t l = index.leaf_base + 64 * w + s, r = l + len;
      while (l < r) {
        if (l & 1) take(l++);
        if (r & 1) take(--r);
        l /= 2;
        r /= 2;
      }
      s += len;
    }
  }
  return tree.size() < chunks.size() ? tree : chunks;
}

// Bits and members must describe the same set, since the cache is keyed by the bits while the
// unions may read the members. One cache serves one list of weights only. Sets of zero or one
// group return before the cache is touched.
Weight bundle_group_set_weight(SetWeightCache& cache, const GroupBits& bits, const GroupMembers& members,
                               const std::vector<Weight>& weights, const SubsetUnionIndex* index,
                               const SingleTsidTable* single_tsid) {
  if (members.empty()) return ds::empty_weight();
  if (members.size() == 1) return weights[members[0]];
  if (!cache.empty())
    if (auto it = cache.find(bits); it != cache.end()) return it->second;
  Weight w;
  // The choice affects cost, not meaning: each route forms the union of the members' weights. Up
  // to 7 members are joined directly even when an index exists.
  if (single_tsid != nullptr) w = single_tsid_fold(members, *single_tsid);
  else if (members.size() <= 7 || index == nullptr) w = general_union(members, weights);
  else w = ds::union_weights(std::span<const Weight>(subset_union_pieces(*index, bits)));
  cache.emplace(bits, w);
  return w;
}

automata::Dwa compile_bundle_dwa(const std::vector<BundleGroup>& groups) {
  if (groups.empty()) return automata::empty_dwa();
  return BundleDeterminizer(groups, nullptr).run();
}

std::pair<automata::Dwa, BundleDwaStats> compile_bundle_dwa_with_stats(const std::vector<BundleGroup>& groups) {
  BundleDwaStats stats;
  if (groups.empty()) return {automata::empty_dwa(), stats};
  // Runs as its own statement so that the record is filled before it is copied into the result.
  automata::Dwa dwa = BundleDeterminizer(groups, &stats).run();
  return {std::move(dwa), stats};
}

// Hits and misses add up to det_labels, because each label run counts as exactly one of them.
std::string bundle_dwa_statistics(const BundleDwaStats& s) {
  using platform::format_ms;
  return "det_pop_ms=" + format_ms(s.det_pop_ms) + " det_alive_ms=" + format_ms(s.det_alive_ms) +
         " det_final_ms=" + format_ms(s.det_final_ms) + " det_collect_labels_ms=" + format_ms(s.det_collect_labels_ms) +
         " det_next_state_ms=" + format_ms(s.det_next_state_ms) + " det_edge_weight_ms=" + format_ms(s.det_edge_weight_ms) +
         " det_lookup_ms=" + format_ms(s.det_lookup_ms) + " det_add_transition_ms=" + format_ms(s.det_add_transition_ms) +
         " det_states=" + std::to_string(s.det_states) + " det_labels=" + std::to_string(s.det_labels) +
         " det_transitions=" + std::to_string(s.det_transitions) +
         " det_edge_subset_total=" + std::to_string(s.det_edge_subset_total) +
         " det_edge_subset_max=" + std::to_string(s.det_edge_subset_max) +
         " det_edge_cache_hits=" + std::to_string(s.det_edge_cache_hits) +
         " det_edge_cache_misses=" + std::to_string(s.det_edge_cache_misses);
}

}  // namespace quarvel::compiler::stages
