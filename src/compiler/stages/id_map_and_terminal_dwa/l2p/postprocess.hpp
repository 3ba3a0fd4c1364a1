// Post-processing of the terminal NWA before it is determinized, five steps
// always in this order, each in place and each keeping the weighted language
// the NWA stands for (what the parser may see of a token), only smaller or
// with impossible terminal pairs removed:
//   1. `collapse_single_follow_transitions`: where the grammar allows one
//      next terminal x whatever came in, an x-move into a state whose final
//      weight covers everything able to travel it becomes acceptance here
//      (the driver's `collapse_terminal_nwa`);
//   2. `split_disallowed_follows`: the product with "last terminal completed"
//      drops every move completing a pair the grammar forbids; the ignore
//      terminal keeps the context (`apply_disallowed_follows`);
//   3. `prune_dead_nwa_states`: states that reach no non-empty final weight
//      (`prune_terminal_nwa`);
//   4. `canonicalize_terminal_nwa`: bottom-up merge of states with equal
//      futures;
//   5. `max_labelled_depth`: the longest labelled path, which chooses the
//      determinization (`terminal_nwa_depth`).
// With terminal interchangeability the disallowed follows of step 2 are the
// ones coalesced over its classes (`coalesce_disallowed_follows`, the
// driver's `collect_l2p_state_bitsets`).
//
// Orders are deterministic: worklists are first-in first-out, labels are
// visited ascending, state renumbering follows old ids or discovery order.
// Nothing here recurses; every walk is linear in states plus edges.
//
// Callers: the L2P driver, on the compile worker of its partition.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include "automata/automaton_model.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/bit_set.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

using automata::Nwa;
using automata::NwaState;

// Keeps the states whose byte is 1, renumbered in old-id order; edges into
// dropped states go, and with `drop_empty_edges` so do empty-weight edges.
// True when a state was dropped (nothing changes when every byte is set).
bool retain_nwa_states(Nwa& nwa, const std::vector<std::uint8_t>& keep, bool drop_empty_edges);
// Kahn order over epsilon and labelled moves; shorter than the state count
// when the NWA is cyclic (a state on or behind a cycle is left out).
std::vector<std::uint32_t> nwa_topological_order(const std::vector<NwaState>& states);
bool prune_unreachable_nwa_states(Nwa& nwa);
bool prune_dead_nwa_states(Nwa& nwa);
std::optional<std::uint64_t> max_labelled_depth(const Nwa& nwa);

// `follows[t]` lists the terminals that may follow t. A state one of whose
// incoming terminals has no row is never collapsed: its followers are not
// known, so a single follower found among the others proves nothing.
bool collapse_single_follow_transitions(Nwa& nwa, const TerminalFollowSets& follows, std::uint32_t terminal_count);

void split_disallowed_follows(Nwa& nwa, const DisallowedFollows& disallowed, std::uint32_t terminal_count,
                              std::optional<std::uint32_t> pass_through);

void canonicalize_terminal_nwa(Nwa& nwa);

// Representative terminal -> its members (the representative included).
struct TerminalInterchangeabilityPartition {
  absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>> classes;
};

// Representative k disallows representative k2 when every member of k2's
// class is disallowed after every member of k's; sets of n bits.
absl::btree_map<std::uint32_t, ds::BitSet> coalesce_disallowed_follows(
    const absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>>& classes,
    const DisallowedFollows& disallowed, std::uint32_t n);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
