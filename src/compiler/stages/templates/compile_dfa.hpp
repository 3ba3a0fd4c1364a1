// Commit template DFAs: the stack effects of committing one terminal as an
// acyclic DFA over stack labels. An accepted label sequence is one way the
// commit may rewrite a stack: one pop label per consumed prior entry, top
// first (a parser state, or DEFAULT_LABEL for any state), then one push
// label per pushed state, deepest first (the state with bit 31 set). Within
// these automata DEFAULT_LABEL is matched literally; the default completion
// of the split gives it its "any other state" meaning.
//
// Terminals with equal characterizations share one build (NFA with shared
// push chains and DEFAULT_LABEL reduce chains, subset construction, acyclic
// minimization unless QUARVEL_SKIP_TEMPLATE_MINIMIZE); every terminal gets a
// copy and the template's `Nwa` skeleton (all weights FULL). Builds run on
// the worker pool and are gathered in group order; settings are read on the
// calling thread at each run. QUARVEL_VALIDATE_TEMPLATE_QUOTIENT rebuilds
// every terminal and stops, naming a witness label path, on a difference.
//
// Callers: the templates task; the bundle builds and the parser DWA read
// the two maps during the same compile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automata/automaton_model.hpp"
#include "compiler/stages/templates/characterize.hpp"
#include "compiler/stages/templates/stack_labels.hpp"

namespace quarvel::compiler::stages {

using CommitTemplate = automata::U32Dfa;

struct TemplateBuild {
  CommitTemplate dfa;
  automata::Nwa skeleton;
  double build_nfa_ms = 0;
  double determinize_ms = 0;
  double minimize_ms = 0;
  std::uint64_t nfa_states = 0;
  std::uint64_t nfa_transitions = 0;
  std::uint64_t dfa_states = 0;
  std::uint64_t dfa_transitions = 0;
  std::uint64_t premin_dfa_states = 0;
  std::uint64_t premin_dfa_transitions = 0;
};

struct CommitTemplateDfas {
  std::map<std::uint32_t, CommitTemplate> template_dfas;
  std::map<std::uint32_t, automata::Nwa> template_nwas;
  double build_nfa_ms = 0;
  double determinize_ms = 0;
  double minimize_ms = 0;
  double template_fanout_ms = 0;
  double template_validation_ms = 0;
  double template_total_ms = 0;
  double template_wall_ms = 0;
  std::uint64_t terminal_count = 0;
  std::uint64_t unique_characterizations = 0;
  std::uint64_t compiled_characterizations = 0;
  std::uint64_t template_quotient_hits = 0;
  std::uint64_t max_characterization_multiplicity = 0;
  std::uint64_t sum_nfa_states = 0;
  std::uint64_t sum_nfa_transitions = 0;
  std::uint64_t sum_dfa_states = 0;
  std::uint64_t sum_dfa_transitions = 0;
  std::uint64_t sum_premin_dfa_states = 0;
  std::uint64_t sum_premin_dfa_transitions = 0;
  std::uint64_t max_dfa_states = 0;
  std::uint64_t max_dfa_transitions = 0;
  bool template_minimize_skipped = false;
};

TemplateBuild build_commit_template_dfa(const TerminalCharacterization& c, bool skip_minimize);
CommitTemplateDfas compile_template_dfas(const std::map<std::uint32_t, TerminalCharacterization>& characterizations);

// The template's Nwa: same states, FULL on final states and on every move.
automata::Nwa template_nwa_skeleton(const CommitTemplate& dfa);
// None when both accept the same label sequences; else a shortest witness,
// the first in signed label order.
std::optional<std::vector<automata::Label>> dfa_equivalence_witness(const automata::U32Dfa& a,
                                                                    const automata::U32Dfa& b);
// "[1, -2147483644]": labels as signed decimals.
std::string format_label_path(const std::vector<automata::Label>& path);
// The template keys of the templates line, `unique_characterizations` to
// `max_dfa_transitions`.
std::string template_statistics(const CommitTemplateDfas& dfas);

}  // namespace quarvel::compiler::stages
