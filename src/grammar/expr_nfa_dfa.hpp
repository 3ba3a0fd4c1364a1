// The deterministic automata of expression NFAs, from which ast_lower emits
// the rules of `fa` blocks and of JSON Schema object automata.
//
// - `determinize_and_minimize_nfa`: a new minimal `U32Dfa` for the language of
//   an `ExprNFA`'s automaton. A record whose stored DFA is marked usable and
//   is acyclic gives that DFA renumbered (`minimize_acyclic_from_classes`).
//   Otherwise a subset construction that follows epsilon moves and tolerates
//   cycles (the library's `determinize` refuses cyclic input, but fa blocks
//   may loop), then `minimize_acyclic_from_classes` (flag set) or
//   `minimize_acyclic` for an acyclic result; a cyclic result is kept as it
//   is when the record's automaton is marked minimal (`minimize_cyclic`
//   would return it unchanged) and goes through `minimize_cyclic`
//   otherwise.
//   The subset construction is a pure function of the input: subsets are
//   numbered in breadth-first discovery order, labels in signed order.
//   Targets outside the state list are ignored. An automaton that is already
//   deterministic (one start, no epsilon move, one target per label) is
//   renumbered in that order without building subsets, to the same result.
// - `predeterminize_expr_nfa_rules`: the DFAs of every nonterminal rule whose
//   body is an `ExprNFA` without a usable acyclic stored DFA, keyed by the
//   rule's position in the whole list. Runs before the sequential emission
//   pass of ast_lower. (Sequential for now; the result does not depend on
//   how the work would be split.)
#pragma once

#include "platform/flat_hash.hpp"

#include <cstdint>
#include <vector>

#include "automata/automaton_model.hpp"
#include "grammar/expr_nfa.hpp"
#include "platform/hash.hpp"

namespace quarvel::grammar {

automata::U32Dfa determinize_and_minimize_nfa(const ExprNFA& nfa);

using PredeterminizedDfas =
    platform::FlatHashMap<std::uint64_t, automata::U32Dfa, platform::MultiplicativeHash>;

PredeterminizedDfas predeterminize_expr_nfa_rules(const std::vector<NamedRule>& rules);

}  // namespace quarvel::grammar
