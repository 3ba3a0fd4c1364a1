/*
 * Merges terminal DWAs with separate id maps into one automaton over a unified id map, and runs
 * the L1 and L2P families side by side. A list of immediate inputs is united label by label; other
 * lists go through the direct union or an NWA union with determinization, followed by optional
 * minimization and compaction. Each of these paths builds the unified map first, translates the
 * weights into it and then joins them. They read their inputs as constants, which allows one path
 * to give up and the next to start from the same data. The NWA union and determinization helpers
 * also serve the parser merge.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_merge.hpp"

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "automata/weighted_u32/dwa_helpers.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/compaction_wrappers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/direct_disjoint_union.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/immediate_shape.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/token_deterministic_merge.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/unified_id_map.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/weight_remap.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "ds/weight_union.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ms_since;
using platform::format_ms;

// Over the distinct token sets of the listed weights, their ranges.
std::uint64_t count_token_ranges(const automata::Dwa& dwa) {
  // Objects are told apart by identity, so a shared one is counted once. Two transitions with the
  // same weight, whose two entries share one token set of 3 ranges, add 3 and not 12.
  platform::FlatHashSet<std::uintptr_t> weights, sets;
  std::uint64_t ranges = 0;
  for (const automata::Weight* w : automata::weighted_u32::collect_dwa_weights(dwa)) {
    // Skipping a weight already seen only saves work: its token sets are in sets by then and would
    // add nothing.
    if (!weights.insert(w->identity()).second) continue;
    for (const ds::WeightEntry& e : (*w)->entries())
      if (sets.insert(e.tokens.identity()).second) ranges += e.tokens->range_count();
  }
  return ranges;
}

// The immediate path; none when an input loses its shape in the rewrite.
std::optional<MappedArtifact> immediate_merge(std::span<const MappedArtifact> inputs, std::uint64_t lexer_state_count,
                                              std::uint32_t max_token_id) {
  // Meant for inputs that are all immediate in their own ids. Their words have one label each, so
  // the union can be formed per label without an NWA or determinization.
  const Clock::time_point total = Clock::now();
  UnifiedGlobalIdMap unified = build_unified_global_id_map(inputs, lexer_state_count, max_token_id);
  const double id_map_ms = ms_since(total);
  const Clock::time_point remap_start = Clock::now();
  const std::uint32_t global_tsids = unified.id_map.states.class_count();
  absl::btree_map<std::uint32_t, std::vector<ds::Weight>> lists;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The rewrite works on a copy, since the inputs are constant and general_merge needs the
    // originals if this path gives up.
    automata::Dwa copy = inputs[i].automaton.dwa;
    const TsidMap tsids = build_tsid_map(inputs[i].id_map, unified.id_map);
    const TokenRemap tokens = input_token_table(inputs[i].id_map, unified.id_map, unified.input_token_maps, i);
    terminal_weight_remap(copy.states, tsids, tokens, global_tsids);
    std::optional<std::vector<ImmediateLabelWeight>> entries = immediate_label_weights(copy);
    // The shape is tested on the translated weights, as the caller's test saw only the original
    // ones. The lists filled so far are dropped with the return.
    if (!entries) return std::nullopt;
    for (ImmediateLabelWeight& e : *entries) lists[e.label].push_back(std::move(e.weight));
  }
  const double remap_ms = ms_since(remap_start);
  const Clock::time_point union_start = Clock::now();
  automata::Dwa merged;
  // State 0 is the start and state 1 the one accepting state. Its full weight restricts nothing,
  // so the weight on a transition alone decides what its label allows. Labels 4 and 9 give two
  // transitions from 0 to 1.
  merged.states.resize(2);
  merged.start_state = 0;
  merged.states[1].final_weight = ds::full_weight();
  for (auto& [label, weights] : lists) {
    // If two inputs have label 4, its list holds two weights and they become one. An empty union
    // would make a transition that allows nothing, so none is added.
    ds::Weight u = ds::union_weights(std::span<const ds::Weight>(weights));
    if (!ds::weight_is_empty(u)) merged.states[0].transitions.insert_or_assign(label, automata::WeightedTarget{1, std::move(u)});
  }
  const double union_ms = ms_since(union_start);
  MappedArtifact out;
  // Taken before the profile line is put together, so that formatting is not counted.
  out.timings.total_ms = ms_since(total);
  if (compile_profiling_enabled()) {
    platform::profile_line(
        "immediate_terminal_dwa_merge",
        "inputs=" + std::to_string(inputs.size()) + " id_map_ms=" + format_ms(id_map_ms) + " remap_ms=" +
            format_ms(remap_ms) + " union_ms=" + format_ms(union_ms) + " states=" + std::to_string(merged.states.size()) +
            " transitions=" + std::to_string(automata::weighted_u32::dwa_stats(merged).transitions) +
            " tsids=" + std::to_string(unified.id_map.states.class_count()) +
            " tokens=" + std::to_string(unified.id_map.tokens.class_count()) + " total_ms=" + format_ms(out.timings.total_ms));
  }
  out.id_map = std::move(unified.id_map);
  out.automaton = terminal_automaton_from_dwa(std::move(merged));
  return out;
}

// Sizes of a merged DWA and its id map, taken before and after compaction for the profile lines
// only.
struct DwaFigures {
  std::uint64_t states = 0, transitions = 0, interned_ranges = 0, token_ranges = 0;
  std::uint32_t tsids = 0, tokens = 0;
};

// Walks the weights of the whole DWA, so general_merge calls it only when profiling.
DwaFigures figures_of(const MappedDwa& pair) {
  const automata::weighted_u32::DwaStats stats = automata::weighted_u32::dwa_stats(pair.dwa);
  return {stats.states, stats.transitions, stats.interned_ranges, count_token_ranges(pair.dwa),
          pair.id_map.states.class_count(), pair.id_map.tokens.class_count()};
}

// Which union ran also sets the defaults for the later steps: a direct result is left as it is,
// while a determinized one is minimized and compacted, unless the settings say otherwise. Only the
// dwa field of each input is read.
MappedArtifact general_merge(std::span<const MappedArtifact> inputs, std::uint64_t lexer_state_count,
                             std::uint32_t max_token_id) {
  const Clock::time_point total = Clock::now();
  UnifiedGlobalIdMap unified = build_unified_global_id_map(inputs, lexer_state_count, max_token_id);
  const double id_map_ms = ms_since(total);
  const Clock::time_point remap_start = Clock::now();
  std::optional<automata::Dwa> direct =
      direct_disjoint_terminal_dwa_union(inputs, unified.id_map, unified.input_token_maps, max_token_id);
  const bool profile = compile_profiling_enabled();
  NwaUnionTimes times;
  automata::Nwa union_nwa;
  // After a direct union the NWA stays default constructed, so the NWA counts taken below then say
  // nothing about the inputs.
  if (!direct) union_nwa = remapped_nwa_union(inputs, unified.id_map, unified.input_token_maps, profile ? &times : nullptr);
  const double remap_and_union_ms = ms_since(remap_start);
  const std::uint64_t nwa_states = union_nwa.states.size();
  const std::uint64_t nwa_transitions = automata::nwa_transition_count(union_nwa);

  const Clock::time_point det_start = Clock::now();
  automata::Dwa merged;
  if (direct) {
    merged = std::move(*direct);
  } else {
    merged = determinize_merged_union([&] { return automata::weighted_u32::determinize_grouped_weight(union_nwa); });
  }
  // Releases the NWA before minimization and compaction start; its state and transition counts
  // were taken above.
  union_nwa = automata::Nwa{};
  const double determinize_ms = ms_since(det_start);
  const std::uint64_t det_states = merged.states.size();
  const std::uint64_t det_transitions = profile ? automata::weighted_u32::dwa_stats(merged).transitions : 0;

  // Optional self-check of the direct union against the NWA route. It has to run before
  // minimization and compaction change merged and before unified.id_map is moved away, as both
  // sides must use the same ids.
  if (direct && platform::setting_present_fresh("QUARVEL_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE")) {
    const automata::Dwa reference = build_global_terminal_reference_dwa(inputs, unified.id_map, unified.input_token_maps);
    check_against_reference_union(merged, reference, "direct global terminal DWA",
                                  "direct_global_terminal_dwa_equivalence", profile);
  }

  // A set value overrides the default in both directions: 1 minimizes even a direct result, and 0
  // keeps a determinized one as it is.
  const bool minimize = env_flag_with_default("QUARVEL_MINIMIZE_MERGED_TERMINAL_DWA", !direct);
  const Clock::time_point min_start = Clock::now();
  // A cyclic or stateless automaton passes through unchanged even when the flag is on.
  if (minimize && !merged.states.empty() && automata::dwa_is_acyclic(merged))
    merged = automata::weighted_u32::weighted_dwa_minimize(std::move(merged), false);
  const double minimize_ms = minimize ? ms_since(min_start) : 0.0;

  MappedDwa pair{std::move(merged), std::move(unified.id_map)};
  DwaFigures before, after;
  if (profile) before = figures_of(pair);
  const bool compact = env_flag_with_default("QUARVEL_COMPACT_MERGED_TERMINAL_DWA", !direct);
  double compact_ms = 0;
  std::optional<CompactionCounts> counts;
  if (compact) {
    const Clock::time_point c = Clock::now();
    counts = profile ? compact_terminal_artifact_with_stats(pair) : compact_terminal_artifact(pair);
    compact_ms = ms_since(c);
  }
  if (profile) {
    after = figures_of(pair);
    // The id counts come from the compaction's own report. Without compaction counts is empty and
    // the earlier figures still hold, as nothing touched the pair in between.
    after.tsids = counts ? counts->tsids_after : before.tsids;
    after.tokens = counts ? counts->tokens_after : before.tokens;
  }
  MappedArtifact out;
  out.timings.compact_ms = compact_ms;
  out.timings.total_ms = ms_since(total);
  if (profile) {
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    platform::profile_line(
        "terminal_dwa_global_merge",
        "inputs=" + n(inputs.size()) + " build_unified_global_id_map_ms=" + format_ms(id_map_ms) +
            " remap_and_union_ms=" + format_ms(remap_and_union_ms) + " to_nwa_ms=" + format_ms(times.to_nwa_ms) +
            " build_tsid_map_ms=" + format_ms(times.tsid_map_ms) + " build_token_map_ms=" + format_ms(times.token_map_ms) +
            " remap_nwa_ms=" + format_ms(times.remap_ms) + " union_ms=" + format_ms(times.union_ms) +
            " determinize_ms=" + format_ms(determinize_ms) + " minimize_ms=" + format_ms(minimize_ms) +
            " compact_ms=" + format_ms(compact_ms) + " total_ms=" + format_ms(out.timings.total_ms) +
            " nwa_states_before_determinize=" + n(nwa_states) + " nwa_transitions_before_determinize=" +
            n(nwa_transitions) + " det_states=" + n(det_states) + " det_transitions=" + n(det_transitions) +
            " dwa_states_before_compact=" + n(before.states) + " dwa_transitions_before_compact=" + n(before.transitions) +
            " dwa_states_after_compact=" + n(after.states) + " dwa_transitions_after_compact=" + n(after.transitions));
    platform::profile_line(
        "merged_terminal_dwa",
        std::string("minimize_enabled=") + platform::format_bool(minimize) + " compact_enabled=" +
            platform::format_bool(compact) + " states_before_compact=" + n(before.states) + " transitions_before_compact=" +
            n(before.transitions) + " interned_ranges_before_compact=" + n(before.interned_ranges) +
            " token_ranges_before_compact=" + n(before.token_ranges) + " states_after_compact=" + n(after.states) +
            " transitions_after_compact=" + n(after.transitions) + " interned_ranges_after_compact=" +
            n(after.interned_ranges) + " token_ranges_after_compact=" + n(after.token_ranges) +
            " tsids_before_compact=" + n(before.tsids) + " tsids_after_compact=" + n(after.tsids) +
            " tokens_before_compact=" + n(before.tokens) + " tokens_after_compact=" + n(after.tokens) +
            " compact_ms=" + format_ms(compact_ms));
  }
  out.id_map = std::move(pair.id_map);
  out.automaton = terminal_automaton_from_dwa(std::move(pair.dwa));
  return out;
}

}  // namespace

// Returns only if both DWAs are equivalent; a difference ends in internal_stop, and so does a
// ConstraintError from the comparison, which needs acyclic automata. Both DWAs must be in the ids
// of the same map, which is not checked here.
void check_against_reference_union(const automata::Dwa& candidate, const automata::Dwa& reference,
                                   std::string_view subject, std::string_view tag, bool profile) {
  std::optional<std::vector<automata::Label>> witness;
  try {
    witness = automata::weighted_u32::exact_dwa_equivalence(candidate, reference);
  } catch (const ConstraintError& e) {
    internal_stop(std::string(subject) + " equivalence requires acyclic inputs: " + e.debug());
  }
  if (witness) {
    // The witness is a label word on which the two differ. Labels 3 and 7 are reported as Some([3,
    // 7]), and the empty word as Some([]).
    std::string word = "Some([";
    for (std::size_t i = 0; i < witness->size(); ++i) word += (i ? ", " : "") + std::to_string((*witness)[i]);
    internal_stop(std::string(subject) + " differs from generic NWA union on labels " + word + "])");
  }
  if (profile) platform::profile_line(tag, "result=equivalent");
}

// An unset name gives default_value. Otherwise a blank value, 0 and false in any letter case mean
// off, and everything else means on: False with spaces around it is off, while no counts as on.
bool env_flag_with_default(std::string_view name, bool default_value) {
  const std::optional<std::string> value = platform::read_unicode_setting_fresh(name);
  if (!value) return default_value;
  std::string word(platform::trim_unicode_space(*value));
  // tolower is undefined for negative values other than EOF, so each char is passed as unsigned
  // char.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(word.empty() || word == "0" || word == "false");
}

// Converts each DWA to an NWA, translates its weights and appends it, so that the result can start
// in any input. A word accepted by two inputs keeps a path in each until determinization unites
// them. The inputs must stand in the order used for input_token_maps, since position i selects the
// map; with nullopt the tokens are mapped through unified instead.
automata::Nwa remapped_nwa_union(std::span<const MappedArtifact> inputs, const IdMap& unified,
                                 const std::optional<std::vector<std::vector<std::uint32_t>>>& input_token_maps,
                                 NwaUnionTimes* times) {
  const std::uint32_t global_tsids = unified.states.class_count();
  automata::Nwa acc;
  // Adds the duration to the chosen field, so the times are sums over the inputs. With times null
  // the step still runs and only the measurement is dropped.
  const auto timed = [&](double NwaUnionTimes::*field, auto&& step) {
    const Clock::time_point t = Clock::now();
    step();
    if (times) times->*field += ms_since(t);
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    automata::Nwa nwa;
    TsidMap tsids;
    TokenRemap tokens;
    timed(&NwaUnionTimes::to_nwa_ms, [&] { nwa = automata::weighted_u32::dwa_to_nwa(inputs[i].automaton.dwa); });
    timed(&NwaUnionTimes::tsid_map_ms, [&] { tsids = build_tsid_map(inputs[i].id_map, unified); });
    timed(&NwaUnionTimes::token_map_ms,
          [&] { tokens = input_token_table(inputs[i].id_map, unified, input_token_maps, i); });
    // Must come before the append: acc already holds unified ids, and a rewrite after joining
    // would put the earlier inputs' weights through this input's tables.
    timed(&NwaUnionTimes::remap_ms, [&] { remap_nwa_weights(nwa.states, tsids, tokens, global_tsids); });
    timed(&NwaUnionTimes::union_ms,
          [&] { acc.starts = automata::weighted_u32::nwa_disjoint_union_append(acc, nwa, acc.starts); });
  }
  return acc;
}

// Gives the general answer that a direct union can be compared with: the NWA route, determinized
// but not minimized. It has to get the same unified map and token maps as the candidate, or the
// weights would not be comparable.
automata::Dwa build_global_terminal_reference_dwa(
    std::span<const MappedArtifact> inputs, const IdMap& unified,
    const std::optional<std::vector<std::vector<std::uint32_t>>>& input_token_maps) {
  const automata::Nwa nwa = remapped_nwa_union(inputs, unified, input_token_maps, nullptr);
  try {
    return automata::weighted_u32::determinize_grouped_weight(nwa);
  } catch (const ConstraintError& e) {
    internal_stop("global terminal NWA reference determinization failed: " + e.debug());
  }
}

// Takes the determinization as a callback so that callers share one way of handling its errors. A
// Compilation error goes on to the caller with a prefix naming the step; other kinds end in
// internal_stop.
automata::Dwa determinize_merged_union(const std::function<automata::Dwa()>& determinize) {
  try {
    return determinize();
  } catch (const ConstraintError& e) {
    if (e.kind() == ConstraintErrorKind::Compilation)
      throw ConstraintError::compilation("merge terminal NWA determinization failed: " + e.message());
    internal_stop("merge terminal NWA determinization failed: " + e.debug());
  }
}

// A single input keeps its automaton kind, but its timings are not carried over, since only two
// fields are moved. With two or more inputs only the dwa fields are read, so each must be of kind
// Dwa.
MappedArtifact merge_id_maps_and_terminal_dwas(std::vector<MappedArtifact> inputs, std::uint64_t lexer_state_count,
                                               std::uint32_t max_token_id) {
  if (inputs.empty()) internal_stop("merge_id_maps_and_terminal_dwas called with empty inputs");
  if (inputs.size() == 1) {
    MappedArtifact out;
    out.id_map = std::move(inputs.front().id_map);
    out.automaton = std::move(inputs.front().automaton);
    return out;
  }
  // One input of another shape rules out the per-label path, so the scan stops there.
  bool immediate = true;
  for (const MappedArtifact& a : inputs) {
    if (!immediate_label_weights(a.automaton.dwa)) {
      immediate = false;
      break;
    }
  }
  if (immediate) {
    // An empty result means an input lost its shape in the new ids. The inputs are still whole, so
    // control falls through to the general merge, which builds the unified map anew.
    if (std::optional<MappedArtifact> out = immediate_merge(inputs, lexer_state_count, max_token_id))
      return std::move(*out);
  }
  return general_merge(inputs, lexer_state_count, max_token_id);
}

// An empty family yields nullopt on its side; the tests below are needed because
// merge_id_maps_and_terminal_dwas stops on an empty list.
std::pair<std::optional<MappedArtifact>, std::optional<MappedArtifact>> family_merge_join(
    std::vector<MappedArtifact> l1, std::vector<MappedArtifact> l2p, std::uint64_t lexer_state_count,
    std::uint32_t max_token_id) {
  // Each half consumes its own list and writes its own optional, so the two need no lock between
  // them.
  std::optional<MappedArtifact> l1_family, l2p_family;
  // One fork-join of the compile pool: a worker runs the L1 half itself and
  // leaves the L2P half to the others; an outside caller waits for the pool.
  pipeline::run_on_compile_pool([&] {
    platform::parallel_invoke(
        [&] {
          if (!l1.empty()) l1_family = merge_id_maps_and_terminal_dwas(std::move(l1), lexer_state_count, max_token_id);
        },
        [&] {
          if (l2p.empty()) return;
          // l2p is passed without a move so that the fallback can still consume it when no
          // token-deterministic merge comes out. The family may thus hold an NWA or a DWA, and
          // readers must look at the automaton's kind.
          l2p_family = token_deterministic_terminal_nwa_merge(l2p, lexer_state_count, max_token_id);
          if (!l2p_family) l2p_family = merge_id_maps_and_terminal_dwas(std::move(l2p), lexer_state_count, max_token_id);
        });
  });
  return {std::move(l1_family), std::move(l2p_family)};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
