// Lowering of a named grammar into the compiler grammar (`GrammarDef`).
//
// The lowered grammar has exactly the language of the named grammar, where
// the language of a GrammarDef is the set of byte strings that split into
// terminal strings whose terminal sequence the rules derive from `start`
// (with ignore-terminal strings allowed between tokens when an ignore
// terminal is named). Decisions, each keeping that language:
// - Nonterminals: every parser-rule name gets an id in order of its first
//   rule (0, 1, ...); helper nonterminals are numbered after them, in order of
//   creation, and are unnamed. Rules of a repeated name all become rules of
//   that one nonterminal; the first rule of a name decides whether the name
//   is a parser rule or a terminal rule.
// - Parser bodies: Seq splices the items that lower to one alternative and
//   gives every other item a helper nonterminal; Choice unites alternatives;
//   Group is transparent; Epsilon is the empty right-hand side; an empty
//   Choice gives no rule. Repeat: ? -> N: e | X; * -> N: e | N X; + -> N: X |
//   N X (left recursion, which the GLR preconditions accept); {m,n} -> m
//   copies of X (spelled out up to 16, else by doubling helpers) followed by
//   "up to n-m more" (a chain of optional helpers up to 16, else halving
//   helpers) or by X*; max < min gives no rule.
// - SeparatedSequence: all matched elements (each item as often as its
//   quantifier allows) joined by the separator; at least one element unless
//   the plus_form flag (allow_empty) is set. Lowered through helpers S(i, s)
//   for "items i.. with s = an element already matched".
// - ExprNFA (only as a whole parser body): rules from its minimal DFA, one
//   helper nonterminal per DFA state (N_q: X N_t per transition, e when
//   final), the rule's own nonterminal deriving the start state's helper.
// - Terminal ids: emitting terminal rules first, in rule order; then the
//   anonymous literals of parser rules in byte order; then every other
//   anonymous token (CharClass, Any, Regex, LexerDfa, special tokens, Subtract /
//   Intersect, references to internal terminal rules) in order of first use,
//   each distinct expression once. Anonymous non-literal tokens are Expr
//   terminals; special tokens are SpecialToken terminals (one per token id);
//   a terminal rule whose whole body is a SpecialToken is one.
// - Subtract and Intersect in a parser rule become one Expr terminal of
//   Exclude / Intersect: their operands must be regular, i.e. convertible to
//   lexer expressions with terminal and non-recursive parser rules inlined;
//   the operands are matched as one token (no ignore terminal inside).
// - Regex and LexerDfa in a parser rule are treated like in a terminal (one
//   anonymous token each; a LexerDfa's automaton is taken as it is).
// - lexer_partitions: terminal_groups by rule name, literal_groups by literal
//   bytes, and the catch-all group for every terminal no map places.
// - terminal_names: the names of emitting terminal rules. nonterminal_names:
//   `collect_nonterminal_names` (names beginning "__" left out).
// - A start name that is a terminal rule gets its own nonterminal deriving
//   that terminal. requires_global_terminal_observation stays false.
//
// Failures are GrammarParse ConstraintErrors; see the message table in the
// tests. Caller: the import pipeline (`lower_factored_named_grammar`).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "grammar/grammar_def.hpp"
#include "grammar/grammar_expr.hpp"

namespace quarvel::grammar {

GrammarDef ast_lower(const NamedGrammar& grammar);

// Nonterminal id -> name, without names that begin with two underscores.
std::map<std::uint32_t, std::string> collect_nonterminal_names(
    const std::map<std::string, std::uint32_t>& nonterminal_ids);

}  // namespace quarvel::grammar
