// `ExprNFA`: a non-deterministic automaton whose transitions are labelled by
// grammar expressions. Label i stands for `symbols[i]`; labels are handed out
// from 0 in order of first use, and structurally equal expressions share one
// label (`intern_expr_nfa_symbol`).
//
// The record is owned by its `GrammarExpr::ExprNFA` node and copied in full
// with it. Equality and hashing look at the automaton's states, its start
// list and the symbols only, never at the cached minimal automaton or the
// `minimized` and `minimal_automaton` flags, which later builders fill in.
//
// `minimal_automaton` says that the automaton itself is the minimal
// deterministic one of its language over the labels, as the minimizers of
// `expr_nfa_dfa` give it (one start, every state reachable). It survives a
// rewrite of the symbols, which drops the cached automaton: labels stay
// what they are.
//
// Built by the qvel parser (fa blocks) and the JSON Schema object lowering.
#pragma once

#include "platform/flat_hash.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "automata/automaton_model.hpp"
#include "grammar/grammar_expr.hpp"

namespace quarvel::grammar {

struct ExprNFA {
  automata::U32Nfa nfa;                       // its `starts` are the start states, in the order given
  std::vector<GrammarExpr> symbols;           // label i at index i
  std::optional<automata::U32Dfa> minimized_dfa;
  bool minimized = false;
  bool minimal_automaton = false;
};

bool expr_nfa_eq(const ExprNFA& a, const ExprNFA& b);
std::uint64_t expr_nfa_hash(const ExprNFA& nfa);

// An `ExprNFA` under construction: the automaton, its symbol list and the
// index from expression to label that keeps equal symbols on one label.
struct ExprNFABuilder {
  automata::U32Nfa nfa;
  std::vector<GrammarExpr> symbols;
  // Hash of a symbol to the labels with that hash (collisions are rare).
  platform::FlatHashMap<std::uint64_t, std::vector<automata::Label>> symbol_index;
};

// The label of `symbol`: that of an equal symbol already interned, else the
// next free one, with a copy of `symbol` appended to the symbol list. Stops
// with "ExprNFA symbol table exceeded i32 labels" when labels run out.
automata::Label intern_expr_nfa_symbol(ExprNFABuilder& builder, const GrammarExpr& symbol);

// The finished record (no cached automaton, not minimized).
ExprNFA finish_expr_nfa(ExprNFABuilder&& builder);

}  // namespace quarvel::grammar
