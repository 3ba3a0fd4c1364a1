/*
 * Merges DWAs that each carry their own id map into one DWA over one common id map. A weight means
 * nothing apart from the map its ids come from, so weights are brought into one id space before
 * they are joined, and DWA and map travel as a pair. Control narrows from the top-accept merge,
 * which handles a pair with an immediate-shaped member, to the parser merge, and from there to the
 * general local merge when the direct union yields nothing. Inputs are taken by value and consumed
 * by moves, and an empty input list ends in internal_stop.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/parser_merge.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/dwa_helpers.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/direct_disjoint_union.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/immediate_shape.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_merge.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/unified_id_map.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "compiler/stages/mapped_artifact/reconcile.hpp"
#include "compiler/stages/parser_dwa/build_parser_dwa.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ms_since;
using platform::format_ms;

// Empties the elements but not the vector: the parameter is only a reference, so a caller that
// reuses its vector still finds the old number of moved-from entries in it.
std::vector<MappedArtifact> to_artifacts(std::vector<MappedDwa>&& inputs) {
  std::vector<MappedArtifact> out;
  out.reserve(inputs.size());
  for (MappedDwa& m : inputs) {
    MappedArtifact a;
    a.id_map = std::move(m.id_map);
    a.automaton = terminal_automaton_from_dwa(std::move(m.dwa));
    out.push_back(std::move(a));
  }
  return out;
}

// Takes only the dwa field, so the artifacts must be of kind Dwa; an NWA held in one would be
// dropped here.
std::vector<MappedDwa> to_mapped_dwas(std::vector<MappedArtifact>&& inputs) {
  std::vector<MappedDwa> out;
  out.reserve(inputs.size());
  for (MappedArtifact& a : inputs) out.push_back({std::move(a.automaton.dwa), std::move(a.id_map)});
  return out;
}

// Joins both DWAs by letting one NWA start in either of them, then determinizes it. Both must
// already use the same TSIDs and tokens, since no weight is translated here.
automata::Dwa determinized_union(const automata::Dwa& first, const automata::Dwa& second) {
  automata::Nwa acc;
  // The append takes the starts gathered so far and its result replaces them, so after the second
  // round acc.starts covers both automata.
  for (const automata::Dwa* d : {&first, &second})
    acc.starts = automata::weighted_u32::nwa_disjoint_union_append(acc, automata::weighted_u32::dwa_to_nwa(*d), acc.starts);
  try {
    return automata::weighted_u32::determinize_grouped_weight(acc);
  } catch (const ConstraintError& e) {
    // A ConstraintError counts as a broken internal rule here, unlike in determinize_merged_union,
    // which passes Compilation errors on to the caller.
    internal_stop("parser-family NWA union must determinize: " + e.debug());
  }
}

// Needs two inputs, as it reads entries 0 and 1 unchecked. Either branch below leaves both DWAs in
// inputs with weights in the ids of common, which is what lets determinized_union join them.
MappedDwa exact_raw_union(std::vector<MappedDwa> inputs) {
  const Clock::time_point start = Clock::now();
  const bool first_shape = immediate_label_weights(inputs[0].dwa).has_value();
  const bool second_shape = immediate_label_weights(inputs[1].dwa).has_value();
  const Clock::time_point reconcile_start = Clock::now();
  IdMap common;
  // Exactly one input is immediate here: first_shape true and second_shape false makes inputs[0]
  // shaped and inputs[1] plain. The weights are rewritten through pointers into the DWAs, so
  // inputs keeps its order and needs no refill.
  if (first_shape != second_shape) {
    MappedDwa& plain = first_shape ? inputs[1] : inputs[0];
    MappedDwa& shaped = first_shape ? inputs[0] : inputs[1];
    const std::vector<ds::Weight*> left = automata::weighted_u32::collect_dwa_weights(plain.dwa);
    const std::vector<ds::Weight*> right = automata::weighted_u32::collect_dwa_weights(shaped.dwa);
    common = mapped_artifact::reconcile_forced_common(left, plain.id_map, right, shaped.id_map);
  } else {
    auto [automata_list, map] = MappedArtifact::reconcile_vec(to_artifacts(std::move(inputs)));
    // to_artifacts moved out of the elements but left both in place. Without the clear, the
    // reconciled DWAs would land at positions 2 and 3 and the union below would read the hollow
    // ones at 0 and 1.
    inputs.clear();
    // The per-input maps stay empty because common now describes the ids of both.
    for (TerminalAutomaton& a : automata_list) inputs.push_back({std::move(a.dwa), IdMap{}});
    common = std::move(map);
  }
  const double reconcile_ms = ms_since(reconcile_start);
  const Clock::time_point union_start = Clock::now();
  automata::Dwa merged = determinized_union(inputs[0].dwa, inputs[1].dwa);
  const double union_ms = ms_since(union_start);
  if (compile_profiling_enabled()) {
    platform::profile_line("parser_dwa_merge", "inputs=2 mode=exact_raw_union reconcile_ms=" + format_ms(reconcile_ms) +
                                                   " union_ms=" + format_ms(union_ms) +
                                                   " states=" + std::to_string(merged.states.size()) +
                                                   " transitions=" + std::to_string(automata::weighted_u32::dwa_stats(merged).transitions) +
                                                   " total_ms=" + format_ms(ms_since(start)));
  }
  return {std::move(merged), std::move(common)};
}

// The unions below match labels by equality, but a parser DWA reads a stack
// value that a state does not list through its DEFAULT_LABEL move. Where one
// family lists a value and another would read it through DEFAULT_LABEL, the
// union must follow both; so every DEFAULT_LABEL move is first copied onto
// each value that some family lists. Literal and stack reading then agree on
// every input, and so on their union.
void list_default_moves(std::vector<MappedDwa>& inputs) {
  // With families listing 3, 7 and 7, 9 the gathered 3, 7, 7, 9 becomes 3, 7, 9. Gathering has to
  // finish before the first rewrite, since each family needs the values listed by the others.
  std::vector<automata::Label> labels;
  for (const MappedDwa& m : inputs) {
    std::vector<automata::Label> own = parser_dwa::listed_labels(m.dwa);
    labels.insert(labels.end(), own.begin(), own.end());
  }
  // unique drops only neighbouring repeats, hence the sort first.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  for (MappedDwa& m : inputs) m.dwa = parser_dwa::with_default_labels_listed(m.dwa, labels);
}

}  // namespace

// A single input comes back as it is, neither minimized nor compacted. Two or more go through the
// direct union or, when that yields nothing, the NWA union, and the result is then minimized if
// acyclic and compacted. Only the dwa field of each artifact is read.
MappedDwa merge_local_id_maps_and_terminal_dwas(std::vector<MappedArtifact> inputs, std::uint64_t lexer_state_count,
                                                std::uint32_t max_token_id) {
  if (inputs.empty()) internal_stop("merge_local_id_maps_and_terminal_dwas called with empty inputs");
  if (inputs.size() == 1) return {std::move(inputs.front().automaton.dwa), std::move(inputs.front().id_map)};
  UnifiedGlobalIdMap unified = build_unified_global_id_map(inputs, lexer_state_count, max_token_id);
  std::optional<automata::Dwa> dwa =
      direct_disjoint_terminal_dwa_union(inputs, unified.id_map, unified.input_token_maps, max_token_id);
  if (!dwa) {
    // Tokens are always mapped through the unified tokens on this path.
    const automata::Nwa nwa = remapped_nwa_union(inputs, unified.id_map, std::nullopt, nullptr);
    dwa = determinize_merged_union([&] { return automata::weighted_u32::determinize_grouped_weight(nwa); });
  }
  // Minimization is for acyclic automata, so a cyclic result keeps its determinized states, and
  // one without states skips the step too.
  if (!dwa->states.empty() && automata::dwa_is_acyclic(*dwa))
    dwa = automata::weighted_u32::weighted_dwa_minimize(std::move(*dwa), false);
  MappedDwa pair{std::move(*dwa), std::move(unified.id_map)};
  // Compaction can lower the TSID and token counts, so DWA and map are handed over as one pair;
  // the counts it returns are not needed here.
  static_cast<void>(compact_terminal_artifact(pair));
  return pair;
}

MappedDwa merge_mapped_dwas(std::vector<MappedDwa> inputs, std::uint64_t lexer_state_count, std::uint32_t max_token_id) {
  if (inputs.empty()) internal_stop("merge_mapped_dwas called with empty inputs");
  return merge_local_id_maps_and_terminal_dwas(to_artifacts(std::move(inputs)), lexer_state_count, max_token_id);
}

// A single input skips the listing of default moves as well, since there is no other family whose
// labels it would have to match.
MappedDwa merge_mapped_parser_dwas(std::vector<MappedDwa> inputs, std::uint64_t lexer_state_count,
                                   std::uint32_t max_token_id) {
  if (inputs.empty()) internal_stop("merge_mapped_parser_dwas called with empty inputs");
  if (inputs.size() == 1) return std::move(inputs.front());
  // Done before the branches so that the pair union, the direct union and the fallback all match
  // labels on the same expanded DWAs.
  list_default_moves(inputs);
  if (inputs.size() == 2) return exact_raw_union(std::move(inputs));
  std::vector<MappedArtifact> artifacts = to_artifacts(std::move(inputs));
  const Clock::time_point start = Clock::now();
  UnifiedGlobalIdMap unified = build_unified_global_id_map(artifacts, lexer_state_count, max_token_id);
  std::optional<automata::Dwa> dwa =
      direct_disjoint_terminal_dwa_union(artifacts, unified.id_map, unified.input_token_maps, max_token_id);
  // The direct attempt only read the artifacts, so the fallback can still move their DWAs out; it
  // starts over with a unified id map of its own.
  if (!dwa) return merge_mapped_dwas(to_mapped_dwas(std::move(artifacts)), lexer_state_count, max_token_id);
  if (compile_profiling_enabled()) {
    platform::profile_line("parser_dwa_merge", "inputs=" + std::to_string(artifacts.size()) +
                                                   " mode=direct_disjoint states=" + std::to_string(dwa->states.size()) +
                                                   " transitions=" + std::to_string(automata::weighted_u32::dwa_stats(*dwa).transitions) +
                                                   " total_ms=" + format_ms(ms_since(start)));
  }
  return {std::move(*dwa), std::move(unified.id_map)};
}

// When a table can be made, nothing is determinized: the base DWA keeps its states and only its
// weights change. That path does without list_default_moves, because DWA and table are never
// matched label against label.
MergedParserDwa merge_mapped_parser_dwas_with_top_accept(std::vector<MappedDwa> inputs,
                                                         std::uint64_t lexer_state_count, std::uint32_t max_token_id) {
  if (inputs.empty()) internal_stop("merge_mapped_parser_dwas_with_top_accept called with empty inputs");
  MergedParserDwa out;
  if (inputs.size() != 2) {
    MappedDwa merged = merge_mapped_parser_dwas(std::move(inputs), lexer_state_count, max_token_id);
    out.parser_dwa = std::move(merged.dwa);
    out.id_map = std::move(merged.id_map);
    return out;
  }
  const Clock::time_point start = Clock::now();
  const bool first_shape = immediate_label_weights(inputs[0].dwa).has_value();
  const bool second_shape = immediate_label_weights(inputs[1].dwa).has_value();
  // Without an immediate input there is nothing to turn into a table, so parser_top_accept stays
  // empty.
  if (!first_shape && !second_shape) {
    MappedDwa merged = merge_mapped_parser_dwas(std::move(inputs), lexer_state_count, max_token_id);
    out.parser_dwa = std::move(merged.dwa);
    out.id_map = std::move(merged.id_map);
    return out;
  }
  // If both are immediate, inputs[0] becomes the overlay and inputs[1] stays a DWA.
  MappedDwa& overlay = first_shape ? inputs[0] : inputs[1];
  MappedDwa& base = first_shape ? inputs[1] : inputs[0];
  std::optional<std::vector<ImmediateLabelWeight>> labels = immediate_label_weights(overlay.dwa);
  if (!labels) internal_stop("immediate parser shape was checked above");
  // The table is filled completely before pointers into it are taken below: a later insertion
  // could move entries within the btree_map and leave those pointers dangling.
  for (ImmediateLabelWeight& e : *labels) out.parser_top_accept.insert_or_assign(e.label, std::move(e.weight));
  const std::vector<ds::Weight*> left = automata::weighted_u32::collect_dwa_weights(base.dwa);
  // The table's own weights are reconciled, not those of overlay.dwa, which is not used again;
  // overlay.id_map is still needed to translate them.
  std::vector<ds::Weight*> right;
  for (auto& [label, weight] : out.parser_top_accept) right.push_back(&weight);
  out.id_map = mapped_artifact::reconcile_forced_common(left, base.id_map, right, overlay.id_map);
  // Moved only now, as left points at weights inside base.dwa that the reconciliation rewrites in
  // place.
  out.parser_dwa = std::move(base.dwa);
  if (compile_profiling_enabled()) {
    platform::profile_line("parser_dwa_merge", "inputs=2 mode=top_accept_overlay overlay_labels=" +
                                                   std::to_string(out.parser_top_accept.size()) +
                                                   " states=" + std::to_string(out.parser_dwa.states.size()) +
                                                   " transitions=" + std::to_string(automata::weighted_u32::dwa_stats(out.parser_dwa).transitions) +
                                                   " total_ms=" + format_ms(ms_since(start)));
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
