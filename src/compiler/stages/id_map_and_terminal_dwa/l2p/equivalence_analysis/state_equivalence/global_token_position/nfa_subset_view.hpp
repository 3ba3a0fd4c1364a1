// The lazy subset view of a lexer with epsilon edges, as the global
// token-position phases read it: a raw lexer state stands for its epsilon
// closure, and the view numbers the state sets it meets (subsets), steps a
// subset on a byte only when asked and remembers the non-empty answers.
//
// Invariants: subset ids are dense, given in order of first numbering, and
// no two ids name equal member lists (ascending, distinct, stored at their
// length); one-member subsets are found through `singleton_subset`, never
// through `subset_ids`; `closure_subset` is complete from construction on.
// The view belongs to one run of the phases on one thread and never
// changes its DFA.
//
// Callers: the global token-position phases (position_phases.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// The member count, then the members.
struct SubsetMembersHash {
  std::size_t operator()(const std::vector<std::uint32_t>& members) const;
};

struct NfaSubsetView {
  std::vector<std::vector<std::uint32_t>> subsets;
  std::vector<std::uint32_t> singleton_subset;
  std::vector<std::uint32_t> closure_subset;
  const automata::lexer::DFA* dfa = nullptr;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t, SubsetMembersHash> subset_ids;
  // Keyed by subset * 256 + byte; only non-empty successors.
  platform::FlatHashMap<std::uint64_t, std::uint32_t, platform::MultiplicativeHash> step_cache;
};

NfaSubsetView build_nfa_subset_view(const automata::lexer::DFA& dfa);
std::uint32_t intern_subset(NfaSubsetView& view, std::vector<std::uint32_t> members);
// The successor's id, or NO_SUBSET when no member continues on the byte.
std::uint32_t subset_step(NfaSubsetView& view, std::uint32_t subset, std::uint8_t byte);
// `subset_step` behind the step cache.
std::uint32_t cached_subset_step(NfaSubsetView& view, std::uint32_t subset, std::uint8_t byte);

inline constexpr std::uint32_t NO_SUBSET = 0xFFFFFFFFu;

// The union of the members' finalizers and possible futures, over the
// width of state 0's finalizer set.
struct SubsetOutputs {
  automata::lexer::GroupSet finals;
  automata::lexer::GroupSet futures;
};
SubsetOutputs subset_outputs(const NfaSubsetView& view, std::uint32_t subset);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
