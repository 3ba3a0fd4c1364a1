// Terminal characterization: the stack effects that committing one terminal
// has on a GLR stack, relative to the stack before the commit, for every
// stack on which the terminal can act.
//
// Depth 0 is the prior top. An effect consumes the top k prior entries (k =
// length of its `pop`, entry i checked against `pop[i]`) and puts `pushes` in
// their place, the first element deepest. Reductions that pop below what the
// analysis can know end in an `InitialReduce` / `NtRereduce`: the commit then
// continues with the goto, on that nonterminal, of a state only the run time
// sees; the `NtEscape` / `NtRereduce` records say how it goes on after such a
// goto. Every list is ascending (field order, lists element by element, a
// list before its extensions) without duplicates, so equal effects give
// equal characterizations. The effects are those of the table's own GLR
// advance: a forwarded pair (state, terminal) keeps the state on the stack
// under a conflict cell's shift and changes no reduction.
//
// `characterize_terminal` is a pure function of the table and its index; it
// may split a wide entry exploration over the worker pool and merges by set
// union, so nothing depends on scheduling. It stops (InternalStop) on a
// reduction cycle between nonterminals and on a revealed guard that leaves
// the revealed entry unconstrained, and fails with a Compilation error when
// a record's known stack or one start state's exploration exceeds its limit
// (reductions of length 0 that keep growing the known stack).
//
// `characterize_terminals` gives every grammar terminal its characterization,
// one analysis per class of terminals with equal sparse action signatures.
// Callers: the templates task; the commit template compiler reads the map.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "compiler/glr/table/table.hpp"
#include "grammar/grammar_def.hpp"

namespace quarvel::compiler::stages {

struct StateMatcher {
  struct Any {
    friend auto operator<=>(const Any&, const Any&) = default;
  };
  struct State {
    std::uint32_t state = 0;
    friend auto operator<=>(const State&, const State&) = default;
  };
  struct States {
    std::vector<std::uint32_t> states;  // ascending, distinct, two or more
    friend auto operator<=>(const States&, const States&) = default;
  };
  // Any before State before States.
  std::variant<Any, State, States> kind;
  friend auto operator<=>(const StateMatcher&, const StateMatcher&) = default;
  friend bool operator==(const StateMatcher&, const StateMatcher&) = default;
};

inline StateMatcher any_matcher() { return {StateMatcher::Any{}}; }
inline StateMatcher state_matcher(std::uint32_t s) { return {StateMatcher::State{s}}; }
// Sorted, deduplicated; none for no state, State for one, States for more.
std::optional<StateMatcher> matcher_from_states(std::vector<std::uint32_t> states);

using Matchers = std::vector<StateMatcher>;

struct InitialEscape {
  Matchers pop;
  std::vector<std::uint32_t> pushes;
  friend auto operator<=>(const InitialEscape&, const InitialEscape&) = default;
  friend bool operator==(const InitialEscape&, const InitialEscape&) = default;
};
struct InitialReduce {
  Matchers pop;
  std::uint32_t nonterminal = 0;
  friend auto operator<=>(const InitialReduce&, const InitialReduce&) = default;
  friend bool operator==(const InitialReduce&, const InitialReduce&) = default;
};
struct NtEscape {
  std::uint32_t source_nonterminal = 0;
  Matchers pop;
  std::vector<std::uint32_t> pushes;
  friend auto operator<=>(const NtEscape&, const NtEscape&) = default;
  friend bool operator==(const NtEscape&, const NtEscape&) = default;
};
struct NtRereduce {
  std::uint32_t source_nonterminal = 0;
  Matchers pop;
  std::uint32_t target_nonterminal = 0;
  friend auto operator<=>(const NtRereduce&, const NtRereduce&) = default;
  friend bool operator==(const NtRereduce&, const NtRereduce&) = default;
};

struct TerminalCharacterization {
  std::vector<InitialEscape> escapes;
  std::vector<InitialReduce> reduces;
  std::vector<NtEscape> nt_escapes;
  std::vector<NtRereduce> nt_rereduces;
  std::set<std::uint32_t> all_nts;
  friend auto operator<=>(const TerminalCharacterization&, const TerminalCharacterization&) = default;
  friend bool operator==(const TerminalCharacterization&, const TerminalCharacterization&) = default;
};

struct GotoPredecessor {
  std::uint32_t source = 0;
  std::uint32_t nonterminal = 0;
  bool replace = false;
};

struct TerminalActionIndex {
  std::vector<std::vector<std::uint32_t>> action_states;          // per terminal, ascending
  std::vector<std::vector<std::uint32_t>> forwarded_only_states;  // per terminal, ascending, distinct
  std::vector<std::vector<GotoPredecessor>> goto_predecessors;    // per table state
};

TerminalActionIndex build_terminal_action_index(const glr::GLRTable& table, std::uint32_t terminal_count);
TerminalCharacterization characterize_terminal(const glr::GLRTable& table, const TerminalActionIndex& index,
                                               std::uint32_t terminal);

// Debug forms used by the stop messages: "[4, 7, 4]".
std::string format_u32_list(const std::vector<std::uint32_t>& values);
std::string format_characterization(const TerminalCharacterization& c);

struct SparseActionEntry {
  std::uint32_t state = 0;
  const glr::Action* action = nullptr;  // the table's own cell; none for a forwarded-only state
  bool forwarded = false;
};
using SparseActionSignature = std::vector<SparseActionEntry>;

SparseActionSignature sparse_action_signature(const glr::GLRTable& table, const TerminalActionIndex& index,
                                              std::uint32_t terminal);

struct CharacterizationResult {
  std::map<std::uint32_t, TerminalCharacterization> characterizations;
  std::uint64_t terminals = 0;
  std::uint64_t action_signature_classes = 0;
  std::uint64_t max_action_signature_multiplicity = 0;
  std::uint64_t action_quotient_hits = 0;
  double characterization_signature_ms = 0;
  double characterization_ms = 0;
  double characterization_fanout_ms = 0;
  double characterization_validation_ms = 0;
  double characterization_total_ms = 0;
  bool characterization_quotient_disabled = false;
};

CharacterizationResult characterize_terminals(const glr::GLRTable& table, std::uint32_t terminal_count);
CharacterizationResult characterize_terminals(const glr::GLRTable& table, const grammar::GrammarDef& grammar);
// The ten statistics, as the first key=value pairs of the templates line.
std::string characterization_statistics(const CharacterizationResult& result);

}  // namespace quarvel::compiler::stages
