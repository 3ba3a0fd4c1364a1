/*
 * Runs one round that merges active terminals found interchangeable, starting from a partition
 * where each is alone. `discover_terminal_interchangeability` takes the filter's candidate groups,
 * leaves early when no pair remains or the payoff gate declines, then passes the groups through
 * certification phases that shrink the list and write merges straight into the round. Rounds are
 * linked through the caches of `TiContext`: the active mask is noted before the filter runs, and
 * the restricted outputs are stored once the partition has been checked, which also tells later
 * rounds that the payoff gate was passed. Around this stand the settings and the profile line.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/discovery.hpp"

#include <cstdio>
#include <string_view>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/candidate_filter.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_diagnostics.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/direct_petal_batches.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_phase.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/raw_small_batches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// The pass cache of pair checks stays valid only while the active terminals
// shrink.
void remember_active_mask(TiContext& context, std::span<const std::uint8_t> mask) {
  // If the last noted mask had terminals 1, 2 and 3 active, a mask of 1 and 3 keeps the cached
  // passes and one of 1 and 4 drops them. The mask is replaced either way, so the comparison is
  // with the latest noted round, not the first.
  auto cached = context.cached_active_mask.borrow_mut();
  if (!cached->has_value() || !active_terminals_covered(mask, **cached)) context.candidate_cache.borrow_mut()->clear();
  *cached = std::vector<std::uint8_t>(mask.begin(), mask.end());
}

std::uint64_t group_members(std::span<const TerminalGroup> groups) {
  std::uint64_t members = 0;
  for (const TerminalGroup& g : groups) members += g.size();
  return members;
}

// The characterization keeps the counters of its own support work; the
// statistics line shows them beside the round's.
void add_characterization_counters(TiRoundStatistics& s, const TiCharacterizationCounters& c) {
  s.support_transposition_certified += c.support_transposition_certified;
  s.support_transposition_no_template += c.support_transposition_no_template;
  s.support_transposition_root_rejected += c.support_transposition_root_rejected;
  s.support_transposition_incoming_rejected += c.support_transposition_incoming_rejected;
  s.support_transposition_signature_rejected += c.support_transposition_signature_rejected;
  s.support_setup_ns += c.support_setup_ns;
  s.support_quotient_build_ns += c.support_quotient_build_ns;
  s.support_template_ns += c.support_template_ns;
  s.support_cone_ns += c.support_cone_ns;
  s.support_verify_ns += c.support_verify_ns;
  s.quotient_certified += c.quotient_certified;
  s.sparse_quotient_certified += c.sparse_quotient_certified;
  s.sparse_cone_size_sum += c.sparse_cone_size_sum;
  // A maximum does not add up: 5 and 9 make 9, not 14.
  s.sparse_cone_max = std::max(s.sparse_cone_max, c.sparse_cone_max);
  s.sparse_cone_ns += c.sparse_cone_ns;
  s.sparse_refinement_ns += c.sparse_refinement_ns;
  s.sparse_map_ns += c.sparse_map_ns;
}

// Prints numbers, not characters: the bytes 1, 0, 1 give [1, 0, 1], and an empty list gives [].
std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
  return out + "]";
}

std::uint64_t ns_since(TiClock::time_point from) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(TiClock::now() - from).count());
}

// The certification phases, cheapest first, each on the groups the one
// before left: raw small-cone batches, the support-quotient gate, direct and
// petal batches, then pairs; the cone dumps around them.
void certify_candidates(TiCharacterization& ch, TiContext& context, std::vector<TerminalGroup> groups,
                        const std::optional<std::vector<TerminalGroup>>& saved_groups, TiRoundWork& work) {
  if (saved_groups) dump_ti_candidate_batches(ch, *saved_groups);
  // Governs the raw small-cone batches and the direct and petal batches together; with it off the
  // groups go from the gate straight to the pair phase.
  const bool batches = ti_petal_batch_enabled();
  const std::uint64_t cone_limit = ti_raw_small_cone_max_states();
  if (batches && !ti_raw_small_batch_disabled()) {
    // The exclusive borrow ends with this block. The phase gets a plain pointer to the flag, which
    // the context keeps for the next round.
    const auto table_wanted = context.raw_table_wanted.borrow_mut();
    groups = run_raw_small_cone_batches(ch, groups, cone_limit, work.partition, work.witnesses, work.statistics,
                                        work.profiling, &*table_wanted);
  }
  // Comes after the raw phase, so small cones can still merge on a topology too large for the
  // quotient.
  if (!support_quotient_gate_open(*ch.topology)) {
    // Counts terminals, not groups, and must do so before the clear: groups of 5 and 3 report 8.
    // Those terminals stay as the partition has them.
    work.statistics.support_quotient_skipped_candidates = group_members(groups);
    groups.clear();
  }
  // With no group left nothing may build the support quotient: the gate
  // exists to keep it from large topologies.
  if (batches && !groups.empty()) {
    groups = run_direct_and_petal_batches(ch, std::move(groups), work.partition, work.witnesses, work.statistics,
                                          work.profiling);
  }
  run_ti_pair_phase(std::move(groups), ch, context, work);
  if (ti_cone_dump_requested()) dump_ti_cone_diagnostics(ch, saved_groups, work.partition);
}

// Only the first round that gets past the filter pays for the support
// quotient; every such round leaves its restricted outputs in the context,
// so their absence marks it.
bool payoff_gate_declines(std::span<const TerminalGroup> groups, std::size_t active, const TiContext& context,
                          bool profiling) {
  // A declined round returns before `store_round_outputs`, so it leaves the cell empty and the
  // next round is asked again. Once a round gets through, later ones skip the question for as long
  // as the cell stays filled.
  if (context.restricted_outputs_cache.borrow()->has_value()) return false;
  const std::uint64_t mergeable = mergeable_terminal_bound(groups);
  const std::uint64_t per_candidate = ti_payoff_active_per_candidate();
  if (!ti_payoff_declines(mergeable, active, per_candidate)) return false;
  if (profiling) {
    platform::profile_line("terminal_interchangeability",
                           "payoff_declined mergeable_terminals=" + std::to_string(mergeable) +
                               " active=" + std::to_string(active) +
                               " active_per_candidate=" + std::to_string(per_candidate));
  }
  return true;
}

}  // namespace

// The result of each early exit, and the start for the phases: their merges expect the first
// member of a group to hold an entry of its own.
TiMergeRound identity_ti_round(std::span<const std::uint8_t> mask) {
  return {std::vector<std::uint8_t>(mask.begin(), mask.end()), identity_ti_partition(mask), {}};
}

std::vector<std::uint32_t> ti_active_list(std::span<const std::uint8_t> mask, std::optional<std::uint32_t> ignore) {
  std::vector<std::uint32_t> active;
  for (std::uint32_t t = 0; t < mask.size(); ++t) {
    // Without an ignore terminal the comparison with the empty optional is true for each id, so
    // none is left out. Mask 1 0 1 1 with 2 ignored gives 0 and 3, in ascending order.
    if (mask[t] == 1 && t != ignore) active.push_back(t);
  }
  return active;
}

void store_round_outputs(TiContext& context, std::span<const std::uint8_t> mask, const TiCharacterization& ch) {
  // Both entries share one copy of the mask, which records the terminals they were formed for, as
  // a later round may run with another mask.
  const auto shared_mask = std::make_shared<const std::vector<std::uint8_t>>(mask.begin(), mask.end());
  // Without a reusable quotient the earlier entry stays in place; it keeps its own mask, so it can
  // still be told from the outputs stored below.
  if (ch.reusable_support_quotient) {
    *context.support_quotient_cache.borrow_mut() = CachedSupportQuotient{shared_mask, ch.reusable_support_quotient};
  }
  *context.restricted_outputs_cache.borrow_mut() =
      RestrictedOutputs{shared_mask, ch.restricted_output_pairs, ch.restricted_pair_by_config};
}

bool ti_petal_batch_enabled() { return ti_switch_setting("QUARVEL_TI_PETAL_BATCH").value_or(true); }

bool support_quotient_gate_open(const TiTopology& topology) {
  // An explicit switch wins over both limits, in either direction.
  if (const std::optional<bool> set = ti_switch_setting("QUARVEL_TI_SUPPORT_QUOTIENT_FALLBACK")) return *set;
  // The added 1 is the dead configuration, so under the default limit 16383 states pass and 16384
  // do not; exactly 300000 edges still pass. The count is widened before the addition to keep it
  // from wrapping.
  return std::uint64_t{topology.discovery_states} + 1 <=
             ti_limit_setting("QUARVEL_TI_SUPPORT_QUOTIENT_MAX_STATES", 16384) &&
         topology.sparse_edges() <= ti_limit_setting("QUARVEL_TI_SUPPORT_QUOTIENT_MAX_EDGES", 300000);
}

std::string ti_round_statistics_fields(const TiRoundStatistics& s) {
  using S = TiRoundStatistics;
  // An `ms` field points at a counter of nanoseconds: 2500000 is shown as 2.5 ms, in the format of
  // `format_ms`.
  enum class Kind { count, ms };
  struct Field {
    std::string_view key;
    std::uint64_t S::*value;
    Kind kind;
  };
  static constexpr Field head[] = {
      {"output_pair_rejections", &S::output_pair_rejections, Kind::count},
      {"output_pair_cached_closed", &S::output_pair_cached_closed, Kind::count},
      {"output_invariant_checks", &S::output_invariant_checks, Kind::count},
      {"first_round_rejections", &S::first_round_rejections, Kind::count},
      {"support_transposition_checks", &S::support_transposition_checks, Kind::count},
      {"petal_batch_groups", &S::petal_batch_groups, Kind::count},
      {"petal_batch_members", &S::petal_batch_members, Kind::count},
      {"petal_batch_grouping_ms", &S::petal_batch_grouping_ns, Kind::ms},
      {"petal_batch_certificate_ms", &S::petal_batch_certificate_ns, Kind::ms},
      {"petal_batch_map_ms", &S::petal_batch_map_ns, Kind::ms},
      {"support_transposition_certified", &S::support_transposition_certified, Kind::count},
      {"support_transposition_no_template", &S::support_transposition_no_template, Kind::count},
      {"support_transposition_outside_cone", &S::support_transposition_outside_cone, Kind::count},
      {"support_transposition_root_rejected", &S::support_transposition_root_rejected, Kind::count},
      {"support_transposition_incoming_rejected", &S::support_transposition_incoming_rejected, Kind::count},
      {"support_transposition_signature_rejected", &S::support_transposition_signature_rejected, Kind::count},
      {"direct_exact_checks", &S::direct_exact_checks, Kind::count},
      {"exact_fallback_skips", &S::exact_fallback_skips, Kind::count},
      {"support_quotient_skipped_candidates", &S::support_quotient_skipped_candidates, Kind::count},
      {"output_pair_filter_ms", &S::output_pair_filter_ns, Kind::ms},
      {"frozen_output_ms", &S::frozen_output_ns, Kind::ms},
      {"first_round_ms", &S::first_round_ns, Kind::ms},
      {"support_transposition_ms", &S::support_transposition_ns, Kind::ms},
      {"exact_map_ms", &S::exact_map_ns, Kind::ms},
      {"accepted_map_storage_ms", &S::accepted_map_storage_ns, Kind::ms},
      {"support_setup_ms", &S::support_setup_ns, Kind::ms},
      {"support_quotient_build_ms", &S::support_quotient_build_ns, Kind::ms},
      {"support_template_ms", &S::support_template_ns, Kind::ms},
      {"support_cone_ms", &S::support_cone_ns, Kind::ms},
      {"support_verify_ms", &S::support_verify_ns, Kind::ms},
      {"quotient_certified", &S::quotient_certified, Kind::count},
      {"sparse_quotient_certified", &S::sparse_quotient_certified, Kind::count},
  };
  // Split from `head` because the average printed between them is computed and has no counter of
  // its own.
  static constexpr Field tail[] = {
      {"sparse_cone_max", &S::sparse_cone_max, Kind::count},
      {"sparse_cone_ms", &S::sparse_cone_ns, Kind::ms},
      {"sparse_refinement_ms", &S::sparse_refinement_ns, Kind::ms},
      {"sparse_map_ms", &S::sparse_map_ns, Kind::ms},
      {"accepted_representative_members", &S::accepted_representative_members, Kind::count},
      {"total_ms", &S::total_ns, Kind::ms},
  };
  std::string out;
  const auto append = [&](std::span<const Field> fields) {
    for (const Field& f : fields) {
      const std::uint64_t v = s.*(f.value);
      out += (out.empty() ? "" : " ") + std::string(f.key) + "=" +
             (f.kind == Kind::count ? std::to_string(v) : platform::format_ms(static_cast<double>(v) / 1e6));
    }
  };
  append(head);
  char average[64];
  // With no certified quotient the divisor is 1, which avoids a division by zero; a size sum of 7
  // over 2 quotients prints 3.5.
  const std::uint64_t divisor = s.sparse_quotient_certified == 0 ? 1 : s.sparse_quotient_certified;
  std::snprintf(average, sizeof average, "%.1f", static_cast<double>(s.sparse_cone_size_sum) / static_cast<double>(divisor));
  out += std::string(" sparse_cone_avg=") + average;
  append(tail);
  return out;
}

// A last guard on what the phases merged: every class must hold its key, and each active terminal
// must lie in exactly one class. A breach stops the compile instead of letting the partition out.
void check_round_partition(const TerminalInterchangeabilityPartition& partition, std::span<const std::uint8_t> mask) {
  std::vector<std::uint8_t> covered(mask.size(), 0);
  for (const auto& [key, members] : partition.classes) {
    if (!members.contains(key)) internal_stop("TI partition class must contain its key");
    for (const std::uint32_t m : members) {
      // The range test comes first, as the mask and then `covered` are indexed with `m`.
      if (m >= mask.size() || mask[m] == 0) internal_stop("TI partition contains an inactive terminal");
      if (covered[m] != 0) internal_stop("TI partition contains a terminal in multiple classes");
      covered[m] = 1;
    }
  }
  std::vector<std::uint8_t> expected(mask.size(), 0);
  for (std::size_t t = 0; t < mask.size(); ++t) expected[t] = mask[t] != 0 ? 1 : 0;
  // The loop has ruled out inactive and repeated terminals, so what is left to find is an active
  // one that no class holds: mask 1 0 1 with the single class {0} compares [1, 0, 0] with [1, 0,
  // 1].
  if (covered != expected) {
    internal_stop("assertion `left == right` failed: TI partition must cover exactly active terminals\n  left: " +
                  byte_list(covered) + "\n right: " + byte_list(expected));
  }
}

TiMergeRound discover_terminal_interchangeability(std::span<const std::uint8_t> mask,
                                                  std::optional<std::uint32_t> ignore_terminal, TiContext& context) {
  // The ignore terminal is kept out of the candidates but stays in the mask, so the final check
  // still expects it in a class.
  const std::vector<std::uint32_t> active = ti_active_list(mask, ignore_terminal);
  if (active.size() < 2) return identity_ti_round(mask);
  // Must come before the pair checks: passes remembered under a mask that does not cover this one
  // have to be gone by then.
  remember_active_mask(context, mask);
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  const TiClock::time_point started = TiClock::now();
  // The round holds the topology for its whole span.
  const std::shared_ptr<const TiTopology> topology = context.topology;
  CandidateFilterResult filter = run_ti_candidate_filter(active, mask, context, profiling);
  if (!filter.characterization) return identity_ti_round(mask);
  TiCharacterization& ch = *filter.characterization;
  std::optional<std::vector<TerminalGroup>> saved_groups;
  // A copy, because the groups themselves are moved into the phases below.
  if (ti_cone_dump_requested()) saved_groups = filter.groups;
  if (profiling) print_candidate_filter_line(filter, context, active.size());
  if (candidate_pair_count(filter.groups) == 0) return identity_ti_round(mask);
  if (payoff_gate_declines(filter.groups, active.size(), context, profiling)) return identity_ti_round(mask);

  TiMergeRound round = identity_ti_round(mask);
  TiRoundStatistics statistics;
  // Holds references to `statistics` and into `round`, so merges land in the result directly and
  // `round` must stay in place until the phases are done.
  TiRoundWork work{round.partition, round.transport_witnesses, statistics, profiling};
  certify_candidates(ch, context, std::move(filter.groups), saved_groups, work);
  if (profiling) {
    add_characterization_counters(statistics, ch.counters);
    statistics.total_ns = ns_since(started);
    platform::profile_line("terminal_interchangeability", ti_round_statistics_fields(statistics));
  }
  // Checked first, so a broken partition stops the compile before the round's outputs reach the
  // caches.
  check_round_partition(round.partition, mask);
  store_round_outputs(context, mask, ch);
  return round;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
