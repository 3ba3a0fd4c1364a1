// Canonical LR(1) item sets: one item set per parser state, with the
// transitions between them.
//
// Every item carries the number of stack entries its reduction pops
// (`stack_depth`). A transition whose target kernel has no item at dot 1 is
// a replacing transition: the target takes the place of the stack top, and
// the kernel's items pop one entry fewer. State numbers equal a sequential
// breadth-first search that visits states in increasing number and their
// successors in symbol order (terminals before nonterminals, then by id),
// whatever the size of the pool that expands each generation.
//
// Called by the table driver's LegacyRowBisim and core-merged modes; the
// helpers `core_closure` and `core_key` serve the LALR(1), same-core and
// core-merged builds.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <vector>

#include <absl/container/btree_map.h>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/bit_set.hpp"
#include "compiler/glr/table/table.hpp"

#include <tbb/task_arena.h>


namespace quarvel::compiler::glr {

struct LR1ItemCore {
  std::uint32_t rule = 0;
  std::uint32_t dot = 0;
  std::uint32_t stack_depth = 0;
  friend auto operator<=>(const LR1ItemCore&, const LR1ItemCore&) = default;
};

using LR1ItemSet = absl::btree_map<LR1ItemCore, BitSet>;
using StateTransitions = std::map<grammar::Symbol, StateTarget>;

struct RuleSuffixTable {
  std::vector<BitSet> first;     // FIRST(rhs[p..]) for p = 0 .. n
  std::vector<bool> nullable;    // whether rhs[p..] derives the empty string
};

struct LR1Automaton {
  std::vector<LR1ItemSet> item_sets;
  std::vector<StateTransitions> transitions;
};

struct LR1Successor {
  grammar::Symbol symbol;
  LR1ItemSet item_set;
  bool replace = false;
  std::uint64_t hash = 0;
};

std::vector<RuleSuffixTable> rule_suffix_tables(const AnalyzedGrammar& grammar);
LR1ItemSet lr1_closure(LR1ItemSet kernel, const AnalyzedGrammar& grammar,
                       const std::vector<RuleSuffixTable>& suffixes);
std::vector<LR1Successor> lr1_successors(std::uint32_t state, const std::vector<LR1ItemSet>& item_sets,
                                         const AnalyzedGrammar& grammar,
                                         const std::vector<RuleSuffixTable>& suffixes);
std::uint64_t item_set_hash(const LR1ItemSet& item_set);

// `pool` null runs every generation on the calling thread.
LR1Automaton lr1_item_sets(const AnalyzedGrammar& grammar, tbb::task_arena* pool = nullptr);

// Closure under prediction of a set of cores, ascending.
std::vector<LR1ItemCore> core_closure(const AnalyzedGrammar& grammar, const std::vector<LR1ItemCore>& cores);
// The cores of an item set, ascending, without lookaheads.
std::vector<LR1ItemCore> core_key(const LR1ItemSet& item_set);

}  // namespace quarvel::compiler::glr
