// The lexer DFA: the compiled form of a list of lexer expressions (groups),
// and the per-byte stepping over it that commits, masks and compile stages
// call for every token.
//
// Invariants of every DFA this subsystem builds or loads:
// - state 0 is the start; ids are dense 0..n-1 and never change after the
//   build (they are saved and used as keys elsewhere);
// - a state's transitions are strictly ascending by byte, at most one per
//   byte, and every target is a real state (< n); 0xFFFFFFFF (`DEAD_TARGET`)
//   is reserved and never stored; readers treat it as "no transition";
// - `finalizers` holds the groups accepted in the state, `possible_future`
//   the groups accepted in some state reachable by one or more bytes; both
//   are exact and have `len` = group count (`GroupSet`: room in proportion
//   to their members when the group count is large);
// - the group count is `group_id_to_u8set.size()`: it bounds every group id.
//   Entry g is the set of bytes that can start a match of group g;
// - epsilon targets are empty in ordinary DFAs; where a build or a load puts
//   them, their stored order is kept.
//
// Stepping (`epsilon_closure`, `step_states`) works on `StateSet`, a sorted
// small vector with inline room for one state: it allocates nothing when the
// sets stay single-state (the deterministic case), and the `_into` forms
// reuse caller scratch so they allocate nothing in steady state at all.
// State ids at or beyond the state count are dropped by both (the caller
// that needs a check makes it explicitly); an epsilon target out of range is
// a broken invariant.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "automata/lexer/group_bit_set.hpp"
#include "automata/lexer/group_set.hpp"
#include "automata/lexer/u8_set.hpp"

namespace quarvel::automata::lexer {

inline constexpr std::uint32_t DEAD_TARGET = 0xFFFFFFFFu;

struct DfaTransition {
  std::uint8_t byte = 0;
  std::uint32_t target = 0;
  bool operator==(const DfaTransition&) const = default;
};

struct DfaState {
  std::vector<DfaTransition> transitions;
  GroupSet finalizers;
  GroupSet possible_future;
  std::vector<std::uint32_t> epsilon_targets;

  // The target on `byte`, or DEAD_TARGET (binary search).
  std::uint32_t target_on(std::uint8_t byte) const;
};

struct DFA {
  std::vector<DfaState> states;
  std::vector<U8Set> group_id_to_u8set;

  std::uint32_t state_count() const { return static_cast<std::uint32_t>(states.size()); }
  std::uint32_t group_count() const { return static_cast<std::uint32_t>(group_id_to_u8set.size()); }
  bool has_epsilon_targets() const;
  std::uint64_t transition_count() const;
};

using SharedDfa = std::shared_ptr<const DFA>;

// A sorted, duplicate-free set of lexer states.
using StateSet = absl::InlinedVector<std::uint32_t, 1>;

struct TokenizerMatch {
  std::uint32_t id = 0;
  std::size_t width = 0;
  std::uint32_t end_state = 0;
  bool operator==(const TokenizerMatch&) const = default;
};

// State lists equal one by one: transitions, both group sets (members and len)
// and epsilon targets in order. `n` is the common length the caller checked.
bool lexer_dfa_states_eq(const std::vector<DfaState>& a, const std::vector<DfaState>& b,
                         std::size_t n);
// Whole DFAs: same state count, equal states, equal byte sets.
bool lexer_dfa_eq(const DFA& a, const DFA& b);
// Content hashes agreeing with `lexer_dfa_states_eq` and `lexer_dfa_eq`.
std::uint64_t hash_lexer_dfa_states(const std::vector<DfaState>& states);
std::uint64_t hash_lexer_dfa(const DFA& dfa);

// Scratch for stepping without allocation: reuse one per caller. In the
// `_into` forms `out` must not be the storage of `states`.
struct StepScratch {
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> targets;
  // Visit stamps per state (grown once to the state count).
  std::vector<std::uint32_t> stamps;
  std::uint32_t generation = 0;
};

// The given states plus every state reachable over epsilon targets, sorted
// and distinct. Ids >= state count are dropped.
StateSet epsilon_closure(const DFA& dfa, std::span<const std::uint32_t> states);
void epsilon_closure_into(const DFA& dfa, std::span<const std::uint32_t> states, StateSet& out,
                          StepScratch& scratch);

// The epsilon closure of the one-byte targets of the epsilon closure of
// `states`; empty when no state continues on `byte`.
StateSet step_states(const DFA& dfa, std::span<const std::uint32_t> states, std::uint8_t byte);
void step_states_into(const DFA& dfa, std::span<const std::uint32_t> states, std::uint8_t byte,
                      StateSet& out, StepScratch& scratch);

// Allowed-group mask: group g is allowed when g < mask.size() and mask[g] == 1.
using GroupMask = std::span<const std::uint8_t>;

// Finalizers then possible futures of one state, filtered by the mask,
// ascending and distinct. A state out of range stops.
std::vector<std::uint32_t> state_group_ids(const DFA& dfa, std::uint32_t state, GroupMask allowed);

enum class GroupSetChoice : std::uint8_t { Finalizers, PossibleFutures };

// The union of the chosen sets of `states`, optionally masked, ascending and
// distinct. A state out of range stops.
std::vector<std::uint64_t> collect_state_group_ids(const std::vector<DfaState>& dfa_states,
                                                   std::span<const std::uint32_t> states,
                                                   std::optional<GroupMask> allowed,
                                                   GroupSetChoice choice);
inline std::vector<std::uint64_t> collect_state_set_outputs(
    const std::vector<DfaState>& dfa_states, std::span<const std::uint32_t> states,
    std::optional<GroupMask> allowed, GroupSetChoice choice) {
  return collect_state_group_ids(dfa_states, states, allowed, choice);
}

// The length of a shortest string accepted by any group (epsilon targets
// followed); none when nothing is accepted.
std::optional<std::uint64_t> shortest_match_len(const DFA& dfa);

}  // namespace quarvel::automata::lexer
