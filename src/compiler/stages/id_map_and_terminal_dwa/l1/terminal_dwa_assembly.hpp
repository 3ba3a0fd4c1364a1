// The L1 terminal DWA, assembled directly from the id map: no NWA, no
// determinization, no minimization.
//
// A token that stays inside one terminal is admitted under terminal t from
// TSID s exactly when, read from the state that stands for s, it lands in a
// state whose terminal signature holds t. The assembly collects per TSID and
// per signature the token ranks landing there (from the reused exact
// profiles, or from its own first-byte walk when none are given; empty
// tokens land on the state itself), merges TSIDs whose rows are equal,
// groups terminals that belong to exactly the same signatures, and builds
// one weight per terminal group. The DWA has two states: state 0 with one
// transition per terminal of a group with a non-empty weight, all into
// state 1, whose final weight is FULL.
//
// Structured dispatch: the TSID of state 0 is read through every dispatch
// root (state 0 itself has no byte moves), so it admits the union of what
// the roots admit.
//
// Token sets are interned, so equal content is one object and the TSID merge
// unites exactly the TSIDs that the weights cannot tell apart. Which tokens a
// transition admits from which lexer state never depends on thread counts or
// map orders; TSID numbers after the merge follow the rows' order.
//
// Caller: `build_l1`, which keeps the rewritten state classes as its id map.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "automata/automaton_model.hpp"
#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_profiles.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "ds/token_set.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

struct L1TerminalAssembly {
  automata::Dwa dwa;
  double internal_vocab_ms = 0.0;
  double vocab_tree_build_ms = 0.0;
  double state_seed_ms = 0.0;
  double token_set_intern_ms = 0.0;
  double tsid_profile_merge_ms = 0.0;
  std::uint64_t tsid_profile_merge_before = 0;
  std::uint64_t tsid_profile_merge_after = 0;
  double vocab_tree_traversal_ms = 0.0;
  double direct_terminal_dwa_ms = 0.0;
};

std::optional<L1TerminalAssembly> assemble_l1_terminal_dwa(const automata::lexer::DFA& lexer, const OrderedVocab& vocab,
                                                           ClassMap& state_classes, std::uint32_t terminal_count,
                                                           std::span<const std::uint8_t> relevant,
                                                           std::span<const std::uint32_t> dense,
                                                           const L1ExactProfileReuse* reuse);
// The same with the group-assembly switch given: `sequential` takes the
// sequential way on a one-thread pool (the parallel way elsewhere).
std::optional<L1TerminalAssembly> assemble_l1_terminal_dwa(const automata::lexer::DFA& lexer, const OrderedVocab& vocab,
                                                           ClassMap& state_classes, std::uint32_t terminal_count,
                                                           std::span<const std::uint8_t> relevant,
                                                           std::span<const std::uint32_t> dense,
                                                           const L1ExactProfileReuse* reuse, bool sequential);

// Any inclusive ranges in any order; none when the list is empty.
std::optional<ds::TokenSet> token_set_from_ranges(std::span<const RankRange> ranges);

// State 0 without byte moves and with two or more epsilon targets, none of
// which has epsilon targets of its own.
bool is_structured_dispatch(const automata::lexer::DFA& lexer);

// The two-state DWA of the L1 builders: one transition per (terminal,
// weight) into state 1, which carries FULL. None without any transition.
std::optional<automata::Dwa> two_state_terminal_dwa(
    const std::vector<std::pair<std::vector<std::uint32_t>, automata::Weight>>& labelled_weights);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
