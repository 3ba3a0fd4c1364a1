// The grammar transform: turns the compiler grammar from the import pipeline
// into the grammar every later compile stage sees.
//
// Stages, in fixed order, each printing one profile line when profiling is
// on: nullable terminals, their expansion, normalization, protected
// nonterminals, pre-bound single-use inlining, identical-nonterminal merging
// (repeated until the rule count is stable), the run-time reduction-length
// bound, post-bound inlining, merging again, post-merge normalization and
// terminal compaction. Every stage keeps the language of the start symbol
// apart from the empty string. Afterwards the terminal ids are dense and
// every terminal a rule uses indexes `terminals`.
//
// `bound_runtime_reduction_length` splits every rule longer than m into a
// left-nested chain of prefix nonterminals (a directly left-recursive rule
// first into X -> X T and a tail rule), so no rule is longer than m.
// Called once per compile by the compile pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "compiler/grammar/rule_list.hpp"

namespace quarvel::compiler::grammar_transforms {

inline constexpr std::uint64_t DEFAULT_MAX_RUNTIME_REDUCTION_LEN = 5;

// QUARVEL_MAX_RUNTIME_REDUCTION_LEN: "+"? digits, fitting in 64 bits;
// anything else gives 5.
std::uint64_t parse_max_runtime_reduction_len(const std::optional<std::string>& value);

// True when a rule was split.
bool bound_runtime_reduction_length(GrammarDef& grammar, std::uint64_t max_reduction_length);

GrammarDef grammar_transform(GrammarDef grammar);

}  // namespace quarvel::compiler::grammar_transforms
