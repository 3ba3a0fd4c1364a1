// Template bundles: the commit templates of a whole transition group as one
// deterministic weighted automaton over stack labels, handed to the
// composition as an `Nwa`. A label sequence gets the union of the weights of
// the terminals whose template accepts it.
//
// Terminals with equal weights (by content) form one weight group that owns
// the union of their template DFAs; a one-terminal weight group uses its
// template DFA in place. Weight groups are ordered by their first terminal,
// which fixes every numbering after it whatever the hash order.
// QUARVEL_MINIMIZE_TEMPLATE_BUNDLES (on for exactly "1", read at every
// build) minimizes an acyclic bundle of two or more weight groups.
// Builds read only shared immutable data and may run concurrently.
// Callers: the parser-DWA composition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "compiler/stages/parser_dwa/terminal_prep.hpp"
#include "compiler/stages/templates/compile_bundle.hpp"

namespace quarvel::compiler::stages::parser_dwa {

using TemplateBundle = std::shared_ptr<const Nwa>;

struct WeightGroup {
  Weight weight;
  std::vector<std::uint32_t> terminals;  // ascending
};

struct TemplateBundleProfile {
  Nwa bundle;
  std::uint64_t terminals = 0;
  std::uint64_t weight_groups = 0;
  std::uint64_t single_entry_weights = 0;
  std::uint64_t single_tsid_weights = 0;
  std::uint64_t total_weight_outer_ranges = 0;
  double build_group_dfas_ms = 0;
  double union_groups_ms = 0;
  double determinize_bundle_ms = 0;
  BundleDwaStats determinize;
  double minimize_ms = 0;
  double dwa_to_nwa_ms = 0;
  std::uint64_t result_dwa_states = 0;
  std::uint64_t result_dwa_transitions = 0;
  std::uint64_t result_nwa_states = 0;
  std::uint64_t result_nwa_transitions = 0;
  double total_ms = 0;
  bool minimize_skipped = true;
};

std::vector<WeightGroup> group_terminals_by_weight(const TemplateMap& template_dfas, const TransitionGroup& group);
Nwa build_template_bundle(const CommitTemplateSet& templates, const TransitionGroup& group);
TemplateBundleProfile build_template_bundle_profiled(const CommitTemplateSet& templates, const TransitionGroup& group);
std::optional<TemplateBundle> prebuild_template_bundle(std::uint64_t group_id, const TransitionGroup& group,
                                                       const std::vector<std::uint8_t>& needed,
                                                       const CommitTemplateSet& templates);
// The profile fields `terminals` to `result_nwa_transitions` of the
// "[quarvel/profile][parser_bundle]" line, after its bundle id.
std::string template_bundle_profile_fields(const TemplateBundleProfile& profile);

// Milliseconds on the monotonic clock since `start`.
double elapsed_ms(std::uint64_t start_ns);
std::uint64_t monotonic_ns();

}  // namespace quarvel::compiler::stages::parser_dwa
