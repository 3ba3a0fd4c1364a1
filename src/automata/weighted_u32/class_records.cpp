/*
 * Folds the states of an output class, or the exact classes of a group, into the records that
 * minimization works on. Member weights are gathered as lists or pointers first and united in one
 * call per label, support or final weight. Labels are kept in the order of LabelLess, and TSID-run
 * lists are merged so that neighbouring runs with the same region become one. Bad indices stop
 * with a message that names the table, the index and its size.
 */
#include "automata/weighted_u32/class_records.hpp"

#include <absl/container/btree_map.h>

#include <algorithm>
#include <string>

#include "automata/weighted_u32/internal/run_merge.hpp"
#include "automata/weighted_u32/internal/support_overlap.hpp"
#include "automata/weighted_u32/weight_agreement.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

[[noreturn]] void index_out_of_range(const char* what, std::uint64_t index, std::uint64_t size) {
  internal_stop(std::string("weighted minimization: index out of range: ") + what + " " + std::to_string(index) +
                " of " + std::to_string(size));
}

bool label_before(Label a, Label b) { return LabelLess{}(a, b); }

// Both branches are stable, so entries with equal labels keep their incoming order whatever the
// list length. Lists of up to 20 entries are sorted by insertion, longer ones by the library sort.
template <class Pair>
void sort_by_label(std::vector<Pair>& list) {
  auto less = [](const Pair& a, const Pair& b) { return label_before(a.first, b.first); };
  if (list.size() < 21) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
    }
  } else {
    std::stable_sort(list.begin(), list.end(), less);
  }
}

}  // namespace

void accumulate_class_member(StateId state, std::uint32_t output_class, const std::vector<DwaState>& states,
                             std::span<const std::uint32_t> classes, std::vector<PendingClass>& pending) {
  if (output_class >= pending.size()) index_out_of_range("pending class", output_class, pending.size());
  if (state >= states.size()) index_out_of_range("state", state, states.size());
  PendingClass& into = pending[output_class];
  const DwaState& s = states[state];
  if (s.final_weight) into.final_weights.push_back(*s.final_weight);
  for (const auto& [label, move] : s.transitions) {
    // This test has to come before the class lookup: a target outside the DWA is skipped quietly,
    // while a real state without an entry in the class table stops the run.
    if (move.target >= states.size()) continue;
    if (move.target >= classes.size()) index_out_of_range("class of state", move.target, classes.size());
    std::uint32_t target_class = classes[move.target];
    if (target_class == NO_CLASS || ds::weight_is_empty(move.weight)) continue;
    // If the label is already present, the stored class stays and target_class is ignored, yet the
    // weight is still appended below. Members of one class are therefore expected to agree on the
    // target class of a label.
    auto [it, inserted] = into.transitions.try_emplace(label, target_class, std::vector<Weight>{});
    it->second.second.push_back(move.weight);
  }
}

ClassProfile build_class_profile(StateId state, std::span<const std::uint32_t> classes,
                                 const ProductiveLists& productive, const Dwa& dwa) {
  if (state >= productive.size()) index_out_of_range("productive list", state, productive.size());
  if (state >= dwa.states.size()) index_out_of_range("state", state, dwa.states.size());
  ClassProfile profile;
  profile.targets.reserve(productive[state].size());
  profile.transitions.reserve(productive[state].size());
  for (const ProductiveTransition& t : productive[state]) {
    // A transition whose target has no class is left out of the targets but kept in the
    // transitions, so the two lists can differ in length and must not be walked in parallel.
    if (t.target < classes.size() && classes[t.target] != NO_CLASS) profile.targets.emplace_back(t.label, classes[t.target]);
    profile.transitions.emplace_back(t.label, t.weight);
  }
  sort_by_label(profile.targets);
  sort_by_label(profile.transitions);
  profile.final_weight = dwa.states[state].final_weight;
  return profile;
}

std::vector<const Weight*> collect_member_final_weights(std::span<const std::uint32_t> members,
                                                        std::span<const ClassProfile> profiles) {
  std::vector<const Weight*> finals;
  for (std::uint32_t m : members) {
    if (m >= profiles.size()) index_out_of_range("class profile", m, profiles.size());
    // The pointers lead into the profiles, which must stay alive and unmoved while the result is
    // used.
    if (profiles[m].final_weight) finals.push_back(&*profiles[m].final_weight);
  }
  return finals;
}

MergedClassWeights merge_class_weights(std::span<const std::uint32_t> members, std::span<const Weight> supports,
                                       std::span<const ClassProfile> profiles) {
  MergedClassWeights merged;
  std::vector<const Weight*> parts;
  for (std::uint32_t m : members) {
    if (m >= supports.size()) index_out_of_range("class support", m, supports.size());
    parts.push_back(&supports[m]);
  }
  merged.support = ds::union_weights(std::span<const Weight* const>(parts));
  std::vector<const Weight*> finals = collect_member_final_weights(members, profiles);
  if (!finals.empty()) merged.final_weight = ds::union_weights(std::span<const Weight* const>(finals));
  // The ordered map makes the merged transitions come out ascending by label, whatever the order
  // of the members.
  absl::btree_map<Label, std::vector<const Weight*>, LabelLess> by_label;
  for (std::uint32_t m : members) {
    // The index needs no test here, because collect_member_final_weights has already checked each
    // member against the profiles.
    for (const auto& [label, w] : profiles[m].transitions) by_label[label].push_back(&w);
  }
  for (const auto& [label, weights] : by_label) {
    merged.transitions.emplace_back(label, ds::union_weights(std::span<const Weight* const>(weights)));
  }
  return merged;
}

bool agree_transitions(std::span<const std::pair<Label, Weight>> a, std::span<const std::pair<Label, Weight>> b,
                       const Weight& support_a, const Weight& support_b) {
  return internal::transitions_agree_on(
      a, b, internal::SupportOverlap(support_a, support_b), [](const auto& t) { return t.first; },
      [](const auto& t) -> const Weight& { return t.second; });
}

void push_tsid_run(TsidRuns& runs, std::uint32_t first, std::uint32_t last, BehaviorRegion region) {
  if (last < first) return;
  if (!runs.empty()) {
    TsidRun& tail = runs.back();
    // Regions are compared by pointer, so runs join just when their regions come from the same
    // interner. Runs 3 to 3 and 4 to 8 with one region become 3 to 8.
    if (tail.region == region && tail.last != ds::MAX_U32 && tail.last + 1 == first) {
      tail.last = last;
      return;
    }
  }
  runs.push_back(TsidRun{std::move(region), first, last});
}

void merge_tsid_runs(TsidRuns& acc, const TsidRuns& other, RegionInterner& interner) {
  TsidRuns out;
  out.reserve(acc.size() + other.size());
  internal::merge_run_lists(
      std::span<const TsidRun>(acc), std::span<const TsidRun>(other),
      [&](const TsidRun& r, std::uint32_t lo, std::uint32_t hi) { push_tsid_run(out, lo, hi, r.region); },
      [&](const TsidRun& a, const TsidRun& b, std::uint32_t lo, std::uint32_t hi) {
        // Where both lists share a region, the union and its interner lookup are skipped. Pushing
        // through push_tsid_run joins pieces that the merge had cut at the other list's borders.
        push_tsid_run(out, lo, hi,
                      a.region == b.region ? a.region : interner.intern(union_behavior_regions(*a.region, *b.region)));
      });
  // The result is built aside because the merge reads acc through a span until it ends.
  acc = std::move(out);
}

std::optional<std::vector<ds::WeightEntry>> weight_entries_unless_full(const Weight& w) {
  if (ds::weight_is_full(w)) return std::nullopt;
  auto entries = w->entries();
  return std::vector<ds::WeightEntry>(entries.begin(), entries.end());
}

Weight cached_weight_intersection(IntersectionCache& cache, const Weight& a, const Weight& b,
                                  const ds::PreparedWeight* prepared_b) {
  // Trivial operands are answered before the cache is asked, so they take up no entries in it.
  // EMPTY is tested first, so EMPTY with FULL gives EMPTY.
  if (ds::weight_is_empty(a) || ds::weight_is_empty(b)) return ds::empty_weight();
  if (ds::weight_is_full(a)) return b;
  if (ds::weight_is_full(b)) return a;
  if (Weight hit = cache.find(a, b)) return hit;
  // The prepared form must have been made from b, as the result is stored under a and b either
  // way.
  Weight result = prepared_b ? ds::intersect_weight_prepared(a, *prepared_b) : ds::intersect_weights_uncached(a, b);
  cache.insert(a, b, result);
  return result;
}

}  // namespace quarvel::automata::weighted_u32
