/*
 * Turns a transition group into a bundle: terminals are grouped by weight content, a weight group
 * gets one DFA, the groups are compiled into one `Dwa`, minimized if asked for, and converted to
 * an `Nwa`. The plain and the profiled builder take the same steps in the same order; the profiled
 * one adds clock laps and counts between them. Work items may point straight into the template
 * map, so the map must stay alive and unchanged until compilation has consumed them. Prebuilding
 * wraps the plain builder for groups flagged as needed.
 */
#include "compiler/stages/parser_dwa/template_bundles.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/flat_hash.hpp"

#include "automata/weighted_u32/dwa_helpers.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_keyed.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::parser_dwa {

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

double elapsed_ms(std::uint64_t start_ns) { return static_cast<double>(monotonic_ns() - start_ns) / 1e6; }

namespace {

bool minimize_bundles_switch() {
  const auto value = platform::read_setting_fresh("QUARVEL_MINIMIZE_TEMPLATE_BUNDLES");
  return value && *value == "1";
}

// Holds a pointer, so the key must outlive the map that uses this functor. Equal weights must hash
// alike, which is why one map works with a single key throughout.
struct WeightContentHash {
  const platform::SipKey* key;
  std::size_t operator()(const Weight& w) const { return ds::hash_weight_sip(*key, w); }
};
struct WeightContentEq {
  bool operator()(const Weight& a, const Weight& b) const { return ds::weight_eq(a, b); }
};

// Keeps the order of `groups`, so item i belongs to weight group i. A null `union_ms` drops the
// timing; otherwise the unions' times are added to what it already holds.
std::vector<BundleGroup> group_dfa_items(const std::vector<WeightGroup>& groups, const TemplateMap& dfas,
                                         double* union_ms) {
  std::vector<BundleGroup> items;
  items.reserve(groups.size());
  for (const WeightGroup& g : groups) {
    BundleGroup item{g.weight, g.terminals, nullptr, nullptr};
    if (g.terminals.size() == 1) {
      // `at` finds the terminal because grouping dropped those without a template DFA; the item
      // only borrows it.
      item.automaton = &dfas.at(g.terminals.front());
    } else {
      const std::uint64_t start = monotonic_ns();
      // The shared pointer keeps the union DFA at a fixed heap address, so `automaton` stays valid
      // when the item is moved into the list.
      item.owned = std::make_shared<const automata::U32Dfa>(build_bundle_union_dfa(g.terminals, dfas));
      item.automaton = item.owned.get();
      if (union_ms) *union_ms += elapsed_ms(start);
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Minimizes in place when the switch asks for it; returns whether the switch
// was off (the profile's `minimize_skipped`).
bool minimize_bundle_step(Dwa& dwa, std::size_t weight_groups, bool read_always) {
  // With fewer than two groups no minimization takes place, so the setting is not read unless the
  // caller wants its state for the profile.
  if (weight_groups < 2 && !read_always) return true;
  const bool on = minimize_bundles_switch();
  // A cyclic or empty `Dwa` is left as it is, yet the return value still reports the switch alone.
  if (on && weight_groups >= 2 && !dwa.states.empty() && automata::dwa_is_acyclic(dwa))
    dwa = automata::weighted_u32::weighted_dwa_minimize(dwa, false);
  return !on;
}

}  // namespace

std::vector<WeightGroup> group_terminals_by_weight(const TemplateMap& template_dfas, const TransitionGroup& group) {
  // Drawn once per process. Bucket order may differ between runs, but the map serves lookups only
  // and is not iterated.
  static const platform::SipKey key = platform::SipKey::random();
  platform::FlatHashMap<Weight, std::size_t, WeightContentHash, WeightContentEq> index(0, WeightContentHash{&key});
  std::vector<WeightGroup> groups;
  for (const auto& [terminal, weight] : group) {
    // Dropping these here guarantees that a group has a non-empty weight and at least one
    // terminal, so `front()` below is defined.
    if (ds::weight_is_empty(weight) || !template_dfas.contains(terminal)) continue;
    // The map stores positions in `groups`. With weights {2: A, 5: B, 7: A} terminal 2 opens group
    // 0, 5 opens group 1 and 7 joins group 0, giving [2, 7] and [5].
    auto [it, inserted] = index.try_emplace(weight, groups.size());
    if (inserted) groups.push_back({weight, {}});
    groups[it->second].terminals.push_back(terminal);
  }
  // The groups were created in ascending first-terminal order already; the
  // sort states the order the numbering downstream depends on.
  std::sort(groups.begin(), groups.end(),
            [](const WeightGroup& a, const WeightGroup& b) { return a.terminals.front() < b.terminals.front(); });
  return groups;
}

Nwa build_template_bundle(const CommitTemplateSet& templates, const TransitionGroup& group) {
  const std::vector<WeightGroup> groups = group_terminals_by_weight(templates.template_dfas, group);
  Dwa dwa = compile_bundle_dwa(group_dfa_items(groups, templates.template_dfas, nullptr));
  minimize_bundle_step(dwa, groups.size(), false);
  return automata::weighted_u32::dwa_to_nwa(dwa);
}

TemplateBundleProfile build_template_bundle_profiled(const CommitTemplateSet& templates,
                                                     const TransitionGroup& group) {
  TemplateBundleProfile p;
  const std::uint64_t start = monotonic_ns();
  // Taken before filtering, so it also counts terminals with an empty weight or no template.
  p.terminals = group.size();
  std::uint64_t lap = monotonic_ns();
  const std::vector<WeightGroup> groups = group_terminals_by_weight(templates.template_dfas, group);
  std::vector<BundleGroup> items = group_dfa_items(groups, templates.template_dfas, &p.union_groups_ms);
  // Covers grouping as well as the unions; `union_groups_ms` is a part of it and must not be added
  // on top.
  p.build_group_dfas_ms = elapsed_ms(lap);
  p.weight_groups = groups.size();
  for (const WeightGroup& g : groups) {
    if (g.weight->size() == 1) {
      ++p.single_entry_weights;
      const ds::WeightEntry& e = g.weight->entries()[0];
      if (e.start == e.end && !ds::weight_is_full(g.weight)) ++p.single_tsid_weights;
    }
    p.total_weight_outer_ranges += ds::count_outer_ranges(g.weight);
  }
  lap = monotonic_ns();
  auto [dwa, stats] = compile_bundle_dwa_with_stats(items);
  p.determinize_bundle_ms = elapsed_ms(lap);
  p.determinize = stats;
  lap = monotonic_ns();
  p.minimize_skipped = minimize_bundle_step(dwa, groups.size(), true);
  p.minimize_ms = elapsed_ms(lap);
  p.result_dwa_states = dwa.states.size();
  for (const automata::DwaState& s : dwa.states) p.result_dwa_transitions += s.transitions.size();
  lap = monotonic_ns();
  p.bundle = automata::weighted_u32::dwa_to_nwa(dwa);
  p.dwa_to_nwa_ms = elapsed_ms(lap);
  p.result_nwa_states = p.bundle.states.size();
  p.result_nwa_transitions = automata::nwa_transition_count(p.bundle);
  p.total_ms = elapsed_ms(start);
  return p;
}

// `nullopt` means the group is not needed, which differs from a bundle that was built but accepts
// nothing.
std::optional<TemplateBundle> prebuild_template_bundle(std::uint64_t group_id, const TransitionGroup& group,
                                                       const std::vector<std::uint8_t>& needed,
                                                       const CommitTemplateSet& templates) {
  if (group_id >= needed.size()) internal_stop("prebuild_template_bundle: group id index out of range");
  if (!needed[group_id]) return std::nullopt;
  return std::make_shared<const Nwa>(build_template_bundle(templates, group));
}

std::string template_bundle_profile_fields(const TemplateBundleProfile& p) {
  using platform::format_ms;
  const std::string det = bundle_dwa_statistics(p.determinize);
  return "terminals=" + std::to_string(p.terminals) + " weight_groups=" + std::to_string(p.weight_groups) +
         " single_entry_weights=" + std::to_string(p.single_entry_weights) +
         " single_tsid_weights=" + std::to_string(p.single_tsid_weights) +
         " total_weight_outer_ranges=" + std::to_string(p.total_weight_outer_ranges) +
         " build_group_dfas_ms=" + format_ms(p.build_group_dfas_ms) + " union_groups_ms=" + format_ms(p.union_groups_ms) +
         " determinize_bundle_ms=" + format_ms(p.determinize_bundle_ms) + " " + det +
         " minimize_ms=" + format_ms(p.minimize_ms) + " minimize_skipped=" + platform::format_bool(p.minimize_skipped) +
         " dwa_to_nwa_ms=" + format_ms(p.dwa_to_nwa_ms) + " total_ms=" + format_ms(p.total_ms) +
         " result_dwa_states=" + std::to_string(p.result_dwa_states) +
         " result_dwa_transitions=" + std::to_string(p.result_dwa_transitions) +
         " result_nwa_states=" + std::to_string(p.result_nwa_states) +
         " result_nwa_transitions=" + std::to_string(p.result_nwa_transitions);
}

}  // namespace quarvel::compiler::stages::parser_dwa
