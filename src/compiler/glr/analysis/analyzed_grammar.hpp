// Grammar analysis: the numbering and the classic grammar facts that the
// LR(1) constructions and the compile pipeline read.
//
// Numbering, fixed for the whole back end: nonterminal ids are the
// grammar's; the augmented start takes the next free id (one above the
// largest nonterminal the rules mention) and is always the last nonterminal,
// `num_nonterminals` - 1. Rule 0 is the augmented rule <augmented-start> ->
// start; grammar rule i becomes rule i + 1. Terminal sets are bit sets of
// `num_terminals` + 1 bits, the last bit the end of input (terminal id
// 0xFFFFFFFF in a right-hand side); ids beyond the set are ignored.
//
// The record is immutable once built and is shared read-only between the
// precondition check, the GLR table task and the follow computation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/btree_set.h>

#include "compiler/glr/bit_set.hpp"
#include "grammar/grammar_def.hpp"

namespace quarvel::compiler::glr {

struct AnalyzedGrammar {
  std::vector<grammar::Rule> rules;
  std::vector<std::string> terminal_names;
  std::vector<std::string> nonterminal_names;
  std::vector<BitSet> first_sets;
  std::vector<BitSet> follow_sets;
  std::vector<std::vector<std::uint32_t>> rules_by_lhs;
  absl::btree_set<std::uint32_t> nullable;
  std::uint32_t num_terminals = 0;
  std::uint32_t num_nonterminals = 0;
  bool requires_global_terminal_observation = false;

  std::uint32_t augmented_start() const { return num_nonterminals - 1; }
};

inline constexpr const char* AUGMENTED_START_NAME = "<augmented-start>";

// Stops (broken invariant) when the grammar's start symbol is not one of the
// nonterminals its rules count: the lowering never produces that and the
// GrammarDef reader refuses it, and the analysis would otherwise read past
// its per-nonterminal sets.
AnalyzedGrammar analyze_grammar(const grammar::GrammarDef& grammar);

// The bit a terminal symbol sets in a terminal set of `num_terminals` + 1 bits.
inline std::uint64_t terminal_bit(std::uint32_t terminal, std::uint32_t num_terminals) {
  return terminal == grammar::END_OF_INPUT_TERMINAL ? std::uint64_t{num_terminals} : std::uint64_t{terminal};
}

}  // namespace quarvel::compiler::glr
