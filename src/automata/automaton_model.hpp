// The four automaton types over 32-bit labels that the whole compiler shares:
// unweighted `U32Nfa` / `U32Dfa` (grammar-expression automata, JSON object
// shapes, commit templates) and weighted `Nwa` / `Dwa` (terminal, parser and
// merged automata), plus the builders and graph walks every algorithm runs
// first.
//
// Invariants:
// - Labels are u32 values that every label-keyed map orders as signed 32-bit
//   integers (`LabelLess`): labels with bit 31 set come first, then 0 upward;
//   `DEFAULT_LABEL` sorts after every label but 0x7FFFFFFF. Walks visit labels
//   in that order and each target list in insertion order, so any numbering an
//   algorithm derives from a walk is deterministic.
// - State ids index `states`, dense from 0. Builders keep the ids they create
//   in range but do not test the targets they are given; the read-only walks
//   tolerate out-of-range targets as each one documents.
// - An automaton owns its states; a `Weight` is a shared handle, so copying an
//   automaton shares its weights.
// - Misuse by a caller (a source state that does not exist) is a broken
//   invariant and stops the operation with `InternalStop`; nothing here aborts.
#pragma once

#include <absl/container/btree_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "automata/weight_seam.hpp"

namespace quarvel::automata {

using Label = std::uint32_t;
using StateId = std::uint32_t;
using ds::Weight;

// A move under DEFAULT_LABEL stands for every label without a move of its own
// in the same state; the algorithms of this library treat it as one more label.
inline constexpr Label DEFAULT_LABEL = 0x7FFFFFFEu;

struct LabelLess {
  bool operator()(Label a, Label b) const noexcept {
    return static_cast<std::int32_t>(a) < static_cast<std::int32_t>(b);
  }
};

template <typename Value>
using LabelMap = absl::btree_map<Label, Value, LabelLess>;

// ---------------------------------------------------------------- unweighted

struct U32NfaState {
  std::vector<StateId> epsilon;                    // insertion order, duplicates kept
  LabelMap<std::vector<StateId>> transitions;      // per label: insertion order, duplicates kept
  bool is_final = false;
  friend bool operator==(const U32NfaState&, const U32NfaState&) = default;
};

struct U32Nfa {
  std::vector<U32NfaState> states;
  std::vector<StateId> starts;
  friend bool operator==(const U32Nfa&, const U32Nfa&) = default;
};

struct U32DfaState {
  LabelMap<StateId> transitions;
  bool is_final = false;
  friend bool operator==(const U32DfaState&, const U32DfaState&) = default;
};

struct U32Dfa {
  std::vector<U32DfaState> states;
  StateId start = 0;
  friend bool operator==(const U32Dfa&, const U32Dfa&) = default;
};

// One non-final state without moves; starts = [0].
U32Nfa nfa_with_start_state();
// Appends an empty non-final state and returns its id.
StateId nfa_add_state(U32Nfa& nfa);
// The three below stop with an index-out-of-range failure when `from`/`state`
// does not exist; `to` is never tested.
void nfa_add_transition(U32Nfa& nfa, StateId from, Label label, StateId to);
void nfa_add_epsilon(U32Nfa& nfa, StateId from, StateId to);
void nfa_set_final(U32Nfa& nfa, StateId state);
// No cycle over labelled and epsilon moves together; out-of-range targets ignored.
bool nfa_is_acyclic(const U32Nfa& nfa);
// No cycle among all states (reachable or not); a self-loop counts.
bool dfa_is_acyclic(const U32Dfa& dfa);
// The search of `dfa_is_acyclic` from one state over colours 0 (unvisited),
// 1 (on the path), 2 (finished): false when it meets a cycle; every state it
// finishes is left coloured 2. A `state` outside the list stops with an
// index-out-of-range failure.
bool dfa_acyclic_dfs(StateId state, const std::vector<U32DfaState>& states, std::vector<std::uint8_t>& colours);

// ------------------------------------------------------------------ weighted

struct WeightedTarget {
  StateId target;
  Weight weight;
};

struct NwaState {
  std::vector<WeightedTarget> epsilon;
  std::optional<Weight> final_weight;
  // Parallel pairs to one target stay separate entries.
  LabelMap<std::vector<WeightedTarget>> transitions;
};

struct Nwa {
  std::vector<NwaState> states;
  std::vector<StateId> starts;  // in order; an id may occur twice
};

struct DwaState {
  LabelMap<WeightedTarget> transitions;
  std::optional<Weight> final_weight;
};

struct Dwa {
  std::vector<DwaState> states;  // may be empty; callers test before minimizing
  StateId start_state = 0;
};

// A source outside the state range only drops the weight (no failure).
void nwa_add_transition(Nwa& nwa, StateId from, Label label, StateId to, Weight weight);
// Epsilon moves plus labelled pairs, over all states.
std::uint64_t nwa_transition_count(const Nwa& nwa);
// Appends copies of src's states with every target shifted by dst's old state
// count (weights shared) and returns src's shifted starts; dst.starts is kept.
std::vector<StateId> nwa_append(Nwa& dst, const Nwa& src);
// The same, returning `starts` followed by src's shifted starts.
std::vector<StateId> nwa_append(Nwa& dst, const Nwa& src, std::vector<StateId> starts);
bool nwa_is_acyclic(const Nwa& nwa);
// Kahn order over labelled moves; none on any epsilon move, any target out of
// range, or a cycle.
std::optional<std::vector<StateId>> nwa_topological_order(const std::vector<NwaState>& states);
// Reachable from `starts` over labelled moves (epsilon moves not followed).
std::vector<bool> nwa_reachable_states(const Nwa& nwa);
// Per state: 0 without labelled entries, else 1 + the largest target height.
// `order` is a topological order of `states`; a target outside the state
// list stops with an index-out-of-range failure.
std::vector<std::uint64_t> nwa_state_heights(const std::vector<NwaState>& states,
                                             const std::vector<StateId>& order);
// Its inner step: the larger of `running` and 1 + the height of every target
// of `entries`; a target outside `heights` stops with an index-out-of-range
// failure.
std::uint64_t max_successor_height(std::uint64_t running, const std::vector<std::uint64_t>& heights,
                                   std::span<const WeightedTarget> entries);

// One state without moves or final weight, start 0 (`dwa_new` is the same).
Dwa empty_dwa();
Dwa dwa_new();
// Replaces the state's final weight; an id out of range only drops `weight`.
void dwa_set_final_weight(Dwa& dwa, StateId state, Weight weight);
bool dwa_is_acyclic(const Dwa& dwa);
// Kahn order over the transition targets; targets out of range are ignored;
// none on a cycle.
std::optional<std::vector<StateId>> topological_state_order(const std::vector<DwaState>& states);

}  // namespace quarvel::automata
