// The candidate filter of a TI discovery round: the active terminals split
// into candidate groups by invariants that interchangeable terminals share,
// cheapest first. Root signatures (the context's configuration lists per
// terminal), then the round's characterization with each terminal's
// observed-output support shape (how many observed pairs hold it as final
// only, future only, both), then a colour refinement over the observed
// output pairs read as hyperedges: a terminal's colour absorbs, per pair
// that holds it, its side (final, future, both) and fingerprints of the
// colours on both sides. Only terminals of one group are ever tried
// against each other in the round.
//
// Guarantees: groups are ascending, hold two or more terminals, and follow
// (root signature, shape, colour) key order. Colours are interned by
// fingerprint alone, per round in ascending terminal order, so a collision
// can only keep terminals together, which certification still checks. At
// most as many rounds run as the lexer has terminals.
//
// The payoff gate reads the filter's groups before any certification: a
// group of k terminals can merge at most k - 1 of them away. The first
// filtered round of a partition pays for the support quotient (a refinement
// over every configuration and edge of the topology) and, once anything
// merges, for the expansion of the representative automaton; a merge saves
// at most the share of the core's work that the merged terminals carry.
// Measured on the public schemas, that first round and the expansion cost
// from about 4% of a partition's L2P time (its largest partitions) to 20%
// (its small ones); so a round in which fewer than one active terminal in
// QUARVEL_TI_PAYOFF_ACTIVE_PER_CANDIDATE (default 16, about 6%) could merge
// cannot pay back even where it is cheapest, and declines. Later rounds
// reuse the first round's quotient and add no expansion, so the gate leaves
// them alone. Declining is always sound: the masks are those of TI off.
//
// Settings, read at each call: QUARVEL_TI_PAYOFF_ACTIVE_PER_CANDIDATE
// (unsigned decimal, default 16; 0 turns the gate off).
//
// Callers: discovery.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/context.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct CandidateFilterStats {
  std::uint64_t root_candidate_pairs = 0;
  std::uint64_t structural_candidate_groups = 0;
  std::uint64_t structural_candidate_pairs = 0;
  std::uint64_t observed_output_candidate_groups = 0;
  std::uint64_t output_hypergraph_rounds = 0;
  std::uint64_t exact_candidate_pairs = 0;
  std::map<std::uint64_t, std::uint64_t> group_size_histogram;  // group size -> groups
  double structural_filter_ms = 0, dfa_setup_ms = 0, output_shape_filter_ms = 0, output_hypergraph_filter_ms = 0;
};

struct CandidateFilterResult {
  std::vector<TerminalGroup> groups;
  CandidateFilterStats stats;
  // None when no two terminals share a root signature: the round then
  // merges nothing and prints no line.
  std::optional<TiCharacterization> characterization;
  TiClock::time_point started;
};

// Appends, in key order, every list of two or more terminals.
template <class Key>
void collect_candidate_subgroups(std::vector<TerminalGroup>& groups, std::map<Key, TerminalGroup> lists) {
  for (auto& [key, list] : lists) {
    if (list.size() >= 2) groups.push_back(std::move(list));
  }
}

std::uint64_t candidate_pair_count(std::span<const TerminalGroup> groups);
// The most terminals the groups can merge away: k - 1 per group of k.
std::uint64_t mergeable_terminal_bound(std::span<const TerminalGroup> groups);

inline constexpr std::uint64_t DEFAULT_TI_PAYOFF_ACTIVE_PER_CANDIDATE = 16;
std::uint64_t ti_payoff_active_per_candidate();
// Whether a first round over `active` terminals, of which at most
// `mergeable` can merge away, declines under `active_per_candidate` (0: never).
bool ti_payoff_declines(std::uint64_t mergeable, std::uint64_t active, std::uint64_t active_per_candidate);

std::vector<TerminalGroup> group_by_root_signature(std::span<const std::uint32_t> active,
                                                   std::span<const RootSignature> roots);
std::vector<TerminalGroup> split_by_support_shape(std::span<const TerminalGroup> groups,
                                                  std::span<const OutputShape> shapes);
// `terminals` bounds every id in the groups and the pairs; `rounds` counts
// the refinement rounds run.
std::vector<TerminalGroup> split_by_output_hypergraph(std::span<const OutputPair> pairs,
                                                      std::span<const TerminalGroup> groups, std::uint32_t terminals,
                                                      std::uint64_t& rounds);

// The filter over the round's active list (ignore terminal left out) and
// mask; `profiling` turns on the stage timers.
CandidateFilterResult run_ti_candidate_filter(std::span<const std::uint32_t> active,
                                              std::span<const std::uint8_t> mask, const TiContext& context,
                                              bool profiling);

// The fields of the filter's profile line, its total time taken up to `now`.
std::string candidate_filter_profile_fields(const CandidateFilterResult& result, const TiContext& context,
                                            std::size_t active, TiClock::time_point now);
void print_candidate_filter_line(const CandidateFilterResult& result, const TiContext& context, std::size_t active);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
