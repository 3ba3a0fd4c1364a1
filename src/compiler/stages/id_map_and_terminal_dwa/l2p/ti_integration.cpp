/*
 * Plans which terminals can be merged before the terminal DWA is built, and expands the DWA built
 * over the representatives back to all terminals. `discover_ti_plan` runs merge rounds until
 * nothing changes, and `finish_ti_plan` derives the masks and merged follows from the result.
 * `expand_ti_core_artifact` then replays the rounds kept in the plan, so they must survive until
 * it runs. It expands the core, restores the raw follows, and minimizes and compacts the result.
 * Timings gather in the plan and in separate figures, which `print_ti_lines` reports.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/ti_integration.hpp"

#include <cstdio>
#include <cstdlib>

#include "automata/weighted_u32/dwa_helpers.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/nwa_builder.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/discovery.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using platform::format_bool;
using platform::format_ms;

// Rounds run until a round's representatives are the terminals it ran on.
// Without a context every round is the identity one.
void run_discovery_rounds(const L2pBuildInputs& in, TiContext* context, TiPlan& plan) {
  // Each round sees only the representatives of the one before. Say 1, 2 and 3 are active: round 1
  // merges 3 into 1, round 2 merges 2 into 1, and round 3 changes nothing and ends the loop. That
  // gives three rounds, two classes after the first and one at the end, so one additional merged
  // member.
  std::vector<std::uint8_t> mask = in.active_terminals;
  const auto terminal_count = static_cast<std::uint32_t>(mask.size());
  std::uint64_t first_round_classes = 0;
  while (true) {
    TiMergeRound round = context ? discover_terminal_interchangeability(mask, in.ignore_terminal, *context)
                                 : identity_ti_round(mask);
    std::vector<std::uint8_t> next = ti_representative_mask(round.partition, terminal_count);
    plan.partition = apply_ti_merge_round(plan.partition, round.partition);
    if (plan.rounds == 0) first_round_classes = plan.partition.classes.size();
    // The round is moved away here, so the next mask and the merged partition have to be taken
    // from it first.
    plan.rounds_kept.push_back(std::move(round));
    ++plan.rounds;
    // The closing round that merged nothing has already been kept and counted, so `rounds` is at
    // least 1.
    if (next == mask) break;
    mask = std::move(next);
  }
  const std::uint64_t last = plan.partition.classes.size();
  // Guards the unsigned subtraction against wrapping.
  plan.additional_merged_members = first_round_classes > last ? first_round_classes - last : 0;
}

// Note that `ti_active` prints `merged`, not `active`: a plan whose discovery ran but merged
// nothing shows as inactive.
std::string plan_fields(std::string_view label, const TiPlan& plan, bool ti_reference) {
  return "partition=" + std::string(label) + " ti_active=" + format_bool(plan.merged) +
         " strict_reference=" + format_bool(ti_reference) + " rounds=" + std::to_string(plan.rounds) +
         " classes=" + std::to_string(plan.classes()) +
         " additional_merged_members=" + std::to_string(plan.additional_merged_members) +
         " discovery_ms=" + format_ms(plan.discovery_ms);
}

// A plan without an active partition has no classes to list and writes nothing.
void dump_ti_classes(const L2pBuildInputs& in, const TiPlan& plan) {
  if (!plan.active) return;
  if (!ti_class_dump_wanted(platform::read_unicode_setting_fresh("QUARVEL_DUMP_TI_CLASSES"), in.label)) return;
  for (const std::string& line : ti_class_dump_lines(in.label, plan.partition, in.terminal_names)) {
    platform::dump_line("QUARVEL_DUMP_TI_CLASSES", "ti_class", line);
  }
}

// Ends the process with status 0 when the setting equals this partition's label exactly.
void exit_after_discovery_when_asked(const L2pBuildInputs& in, const TiPlan& plan, bool ti_reference) {
  const std::optional<std::string> exit_label =
      platform::read_unicode_setting_fresh("QUARVEL_PROFILE_L2P_EXIT_AFTER_TI_DISCOVERY");
  if (!exit_label || *exit_label != in.label) return;
  platform::profile_line("terminal_interchangeability_plan",
                         plan_fields(in.label, plan, ti_reference) + " coalesced_disallowed_follows_ms=" +
                             format_ms(plan.coalesced_disallowed_follows_ms) + " early_exit=after_ti_discovery");
  // `_Exit` runs no exit handlers or destructors and need not flush streams, so the profile line
  // is flushed by hand.
  std::fflush(stderr);
  std::_Exit(0);
}

MappedArtifact compact_expanded(MappedArtifact artifact) {
  return compile_profiling_enabled() ? compact_expanded_terminal_artifact_with_stats(std::move(artifact))
                                     : compact_expanded_terminal_artifact(std::move(artifact));
}

// The quotient is spent once the DWA is expanded: its lists move.
ClassMap class_map_of_partition(StatePartition&& partition) {
  return ClassMap{std::move(partition.class_by_state), std::move(partition.members),
                  std::move(partition.representatives)};
}

}  // namespace

// The plan for building without merging: both masks are the full active mask. It is also the
// starting point for discovery, so a discovery that gives up still returns usable masks.
TiPlan inactive_ti_plan(const L2pBuildInputs& in) {
  TiPlan plan;
  plan.representative_mask = in.active_terminals;
  plan.builder_mask = in.active_terminals;
  return plan;
}

// Ends in one of three ways. Without possible candidates the plan is active, with identity rounds
// and no merge. Without a context it is inactive. Otherwise it holds the discovered partition
// along with the seed and state classes taken from the context.
TiPlan discover_ti_plan(const L2pBuildInputs& in, const BytePresence& bytes,
                        const GlobalTokenPositionQuotient* quotient, bool profiling) {
  const L2pClock::time_point start = L2pClock::now();
  TiPlan plan = inactive_ti_plan(in);
  // The rounds are applied on top of this, so it must start with each active terminal in a class
  // of its own.
  plan.partition = identity_ti_partition(in.active_terminals);
  // Where no two terminals can share a root signature the context would
  // only be built to be dropped: the rounds merge nothing and fill none of
  // its caches, so the plan is the one it would give.
  const StatePartition* scanner_quotient = quotient ? &quotient->scanner_state_quotient : nullptr;
  if (!ti_root_candidates_possible(*in.lexer, bytes, scanner_quotient,
                                   ti_active_list(in.active_terminals, in.ignore_terminal))) {
    run_discovery_rounds(in, nullptr, plan);
    if (profiling) plan.discovery_ms = l2p_ms_since(start);
    plan.active = true;
    return plan;
  }
  TiOutputCache* cache = in.ti_output_cache.get();
  TiContextResult built = quotient ? ti_context_build_c(*in.lexer, bytes, *quotient, cache)
                                   : ti_context_build(*in.lexer, bytes, cache);
  std::optional<TiContext> context;
  if (TiContext* made = std::get_if<TiContext>(&built)) context.emplace(std::move(*made));
  if (!context) {
    // Drops the identity classes set above, so that an inactive plan carries no partition.
    plan.partition = {};
    if (profiling) plan.discovery_ms = l2p_ms_since(start);
    return plan;
  }
  run_discovery_rounds(in, &*context, plan);
  if (profiling) plan.discovery_ms = l2p_ms_since(start);
  const L2pClock::time_point seed_start = L2pClock::now();
  // Runs after the rounds, on the context they have used. A missing result is no failure: the plan
  // just goes without a seed.
  if (std::optional<SeededRestrictedObservation> seeded =
          seed_settled_restricted_observation(*context, *in.lexer, in.seed_partition)) {
    plan.seed_partition = std::move(seeded->partition);
    plan.settled_seed = std::move(seeded->settled);
  }
  if (profiling) plan.restricted_observation_seed_ms = l2p_ms_since(seed_start);
  plan.reused_state_classes = reuse_ti_state_classes(*context, in.lexer->state_count());
  // The context is released before returning, so whatever reads it, such as the seed and the state
  // classes above, has to come earlier.
  context.reset();
  plan.active = true;
  // One class with two members is enough to make expansion necessary. If all classes are single,
  // `merged` is not set and the plan still counts as active.
  for (const auto& [representative, members] : plan.partition.classes) {
    if (members.size() >= 2) {
      plan.merged = true;
      break;
    }
  }
  return plan;
}

// Completes a plan from either source before the build. An inactive one keeps its full masks, and
// only a merged one gets coalesced follows.
void finish_ti_plan(const L2pBuildInputs& in, TiPlan& plan, bool ti_reference, bool profiling) {
  if (plan.active) {
    const auto terminal_count = static_cast<std::uint32_t>(in.active_terminals.size());
    plan.representative_mask = ti_representative_mask(plan.partition, terminal_count);
    // Without a merge the builder works on the same mask as the representatives.
    plan.builder_mask = plan.merged ? restrict_active_mask_to_representatives(plan.partition, in.active_terminals)
                                    : plan.representative_mask;
  }
  const L2pClock::time_point start = L2pClock::now();
  if (plan.merged) {
    if (!plan.active) internal_stop("active TI partition must be present");
    // Stands in for a null `raw_follows`, so the call below handles both cases alike.
    static const DisallowedFollows no_follows;
    plan.coalesced_follows = coalesce_disallowed_follows(plan.partition.classes,
                                                         in.raw_follows ? *in.raw_follows : no_follows,
                                                         in.grammar.terminal_count);
  }
  if (profiling) plan.coalesced_disallowed_follows_ms = l2p_ms_since(start);
  dump_ti_classes(in, plan);
  // Comes after the dump, because it may end the process and the class lines would then be
  // missing.
  exit_after_discovery_when_asked(in, plan, ti_reference);
}

// "1" selects every partition, another value only the partition with exactly that label. An unset
// value selects none.
bool ti_class_dump_wanted(const std::optional<std::string>& value, std::string_view label) {
  return value && (*value == "1" || *value == label);
}

// Gives one line per class, single-member classes included, in the form `partition=p
// representative=3 members=[x, y]`.
std::vector<std::string> ti_class_dump_lines(std::string_view label, const TerminalInterchangeabilityPartition& partition,
                                             const automata::lexer::SharedExprList& terminal_names) {
  std::vector<std::string> lines;
  for (const auto& [representative, members] : partition.classes) {
    const std::vector<std::uint32_t> ids(members.begin(), members.end());
    std::string line = "partition=" + std::string(label) + " representative=" + std::to_string(representative) +
                       " members=[";
    const std::vector<std::string> texts = format_ti_class_members(ids, terminal_names);
    for (std::size_t i = 0; i < texts.size(); ++i) line += (i ? ", " : "") + texts[i];
    lines.push_back(line + "]");
  }
  return lines;
}

// Both conditions must hold: with the row quotient used, 64 states skip the early compaction and
// 65 do not. Without the row quotient it is never skipped.
bool precompaction_skipped(bool used_row_quotient, std::uint64_t dwa_states) {
  return used_row_quotient && dwa_states < 65;
}

// Turns the expanded DWA into the final artifact. The steps build on each other: optional
// premerge, domain normalization, an early compaction on request, minimization and the closing
// compaction, which runs in every case.
MappedArtifact finish_expanded_artifact(automata::Dwa dwa, bool used_row_quotient, IdMap id_map, bool profiling,
                                        TiExpansionFigures& figures) {
  // Only the presence of a value counts, so a setting of "0" also turns the premerge off. The same
  // holds for the forced compaction below.
  if (!platform::read_unicode_setting_fresh("QUARVEL_DISABLE_TI_PREMERGE")) premerge_expanded_dwa(dwa);
  L2pClock::time_point step = L2pClock::now();
  normalize_forward_domain(dwa);
  if (profiling) figures.forward_domain_normalize_ms = l2p_ms_since(step);
  MappedArtifact artifact{std::move(id_map), terminal_automaton_from_dwa(std::move(dwa)), {}};
  double precompact_ms = 0;
  // The state count is read from the artifact, since `dwa` has been moved into it.
  if (platform::read_unicode_setting_fresh("QUARVEL_FORCE_PRECOMPACT") &&
      !precompaction_skipped(used_row_quotient, automata::weighted_u32::dwa_stats(artifact.automaton.dwa).states)) {
    step = L2pClock::now();
    artifact = compact_expanded(std::move(artifact));
    precompact_ms = l2p_ms_since(step);
  }
  step = L2pClock::now();
  automata::Dwa& expanded = artifact.automaton.dwa;
  // The minimizer is for acyclic automata. An empty or cyclic DWA goes on to the compaction as it
  // is.
  if (!expanded.states.empty() && automata::dwa_is_acyclic(expanded)) {
    expanded = automata::weighted_u32::weighted_dwa_minimize(std::move(expanded), false);
  }
  if (profiling) figures.post_dwa_minimize_ms = l2p_ms_since(step);
  step = L2pClock::now();
  artifact = compact_expanded(std::move(artifact));
  // Adds both compactions into one figure, with 0 for an early one that did not run. This figure
  // is written even without profiling.
  figures.post_dwa_compact_ms = precompact_ms + l2p_ms_since(step);
  // Counted after the last compaction, so it describes the id map that is returned.
  figures.final_tsids = artifact.id_map.states.class_count();
  return artifact;
}

// Expects a finished active plan with its rounds still in place, and consumes `core`. The data
// passes from the replayed modes to a state quotient, then to the expanded DWA, the restored
// follows and the finished artifact.
MappedArtifact expand_ti_core_artifact(const L2pBuildInputs& in, const TiPlan& plan, MappedArtifact core, bool profiling,
                                       TiExpansionFigures& figures) {
  const L2pClock::time_point start = L2pClock::now();
  // Runs one step and hands back its result by value. The time goes into `slot` only when
  // profiling, otherwise the slot keeps its value.
  const auto timed = [&](double& slot, auto&& work) {
    const L2pClock::time_point step = L2pClock::now();
    auto result = work();
    if (profiling) slot = l2p_ms_since(step);
    return result;
  };
  if (!plan.active) internal_stop("active TI transport must retain its partition");
  if (plan.rounds_kept.empty()) internal_stop("active TI transport must retain its transient exact round witnesses");
  const std::vector<TransportMode> modes = timed(figures.replay_maps_ms, [&] {
    return replay_ti_transport_witnesses(*in.lexer, in.active_terminals, plan.partition, plan.rounds_kept);
  });
  const L2pClock::time_point check = L2pClock::now();
  const std::size_t core_states = core.id_map.states.original_to_internal.size();
  // Each mode has to map exactly the states the core's id map covers. This is checked before the
  // quotient and the expansion, which both combine the modes with that id map.
  for (const TransportMode& mode : modes) {
    const std::uint64_t domain = scanner_coordinate_domain(mode.map);
    if (domain != core_states) {
      internal_stop("assertion `left == right` failed: transport mode state domain must match ordinary state "
                    "quotient\n  left: " + std::to_string(domain) + "\n right: " + std::to_string(core_states));
    }
  }
  if (profiling) figures.canonicalize_transport_modes_ms = l2p_ms_since(check);
  StatePartition quotient = timed(figures.transport_coordinate_quotient_ms, [&] {
    StatePartition q = build_transport_coordinate_quotient(core.id_map, modes);
    // Put into canonical form before anyone reads it: the expansion below and the artifact's id
    // map both take their classes from this one partition and must agree on the numbering.
    canonicalize_state_partition(q, core.id_map.states.original_to_internal);
    return q;
  });
  automata::Dwa expanded = timed(figures.expansion_ms, [&] {
    return expand_representative_dwa(core.automaton.dwa, core.id_map, quotient, modes);
  });
  RawFollowRestore restored = timed(figures.raw_follow_restore_ms, [&] {
    static const DisallowedFollows no_follows;
    // Done on the expanded DWA, as the raw follows speak of the individual terminals that the core
    // had merged.
    return restore_raw_follows(std::move(expanded), in.raw_follows ? *in.raw_follows : no_follows,
                               in.grammar.terminal_count, in.ignore_terminal);
  });
  // The quotient supplies the new state half of the id map, while the token half is taken over
  // from the core. Both are moved out, so neither may be read afterwards.
  MappedArtifact artifact = finish_expanded_artifact(std::move(restored.dwa), restored.used_row_quotient,
                                                     IdMap{class_map_of_partition(std::move(quotient)),
                                                           std::move(core.id_map.tokens)},
                                                     profiling, figures);
  figures.expansion_total_ms = l2p_ms_since(start);
  return artifact;
}

// Writes three profile lines: the core, the expansion and the plan. Timings that were not measured
// are printed with whatever value the figures hold.
void print_ti_lines(std::string_view label, const TiPlan& plan, bool ti_reference, const TiCoreFigures& core,
                    const TiExpansionFigures& x) {
  const std::string head = "partition=" + std::string(label) + " ti_active=" + format_bool(plan.merged);
  platform::profile_line(
      "ti_representative_core",
      head + " ordinary_exact_tsids=" + std::to_string(core.ordinary_exact_tsids) +
          " core_tsids=" + std::to_string(core.core_tsids) + " id_map_ms=" + format_ms(core.id_map_ms) +
          " representative_nwa_build_ms=" + format_ms(core.representative_nwa_build_ms) +
          " determinize_ms=" + format_ms(core.determinize_ms) + " minimize_ms=" + format_ms(core.minimize_ms) +
          " core_compact_ms=" + format_ms(core.core_compact_ms) + " core_total_ms=" + format_ms(core.core_total_ms));
  // Without a merge nothing expanded: every time is 0 and the core's TSIDs
  // are final.
  const TiExpansionFigures none{.final_tsids = core.core_tsids};
  // Without a merge `x` is ignored altogether, so a caller that skipped the expansion need not
  // fill it.
  const TiExpansionFigures& e = plan.merged ? x : none;
  platform::profile_line(
      "ti_post_dwa_expansion",
      head + " replay_maps_ms=" + format_ms(e.replay_maps_ms) +
          " canonicalize_transport_modes_ms=" + format_ms(e.canonicalize_transport_modes_ms) +
          " transport_coordinate_quotient_ms=" + format_ms(e.transport_coordinate_quotient_ms) +
          " expansion_ms=" + format_ms(e.expansion_ms) + " raw_follow_restore_ms=" + format_ms(e.raw_follow_restore_ms) +
          " forward_domain_normalize_ms=" + format_ms(e.forward_domain_normalize_ms) +
          " post_dwa_minimize_ms=" + format_ms(e.post_dwa_minimize_ms) +
          " post_dwa_compact_ms=" + format_ms(e.post_dwa_compact_ms) + " final_tsids=" + std::to_string(e.final_tsids) +
          " expansion_total_ms=" + format_ms(e.expansion_total_ms));
  // Repeats some expansion times next to the discovery fields. `transport_modes_ms` here is the
  // same figure as `replay_maps_ms` in the line above.
  platform::profile_line(
      "terminal_interchangeability_plan",
      plan_fields(label, plan, ti_reference) +
          " restricted_observation_seed_ms=" + format_ms(plan.restricted_observation_seed_ms) +
          " transport_modes_ms=" + format_ms(e.replay_maps_ms) +
          " coalesced_disallowed_follows_ms=" + format_ms(plan.coalesced_disallowed_follows_ms) +
          " canonicalize_transport_modes_ms=" + format_ms(e.canonicalize_transport_modes_ms) +
          " transport_coordinate_quotient_ms=" + format_ms(e.transport_coordinate_quotient_ms));
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
