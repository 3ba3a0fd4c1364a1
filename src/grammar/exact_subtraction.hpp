// Exact subtraction lowering, the transform of the JSON Schema format.
//
// A `Subtract` whose left operand names a non-terminal rule N is replaced by
// a reference to a generated rule deriving exactly the alternatives of N that
// remain when each subtrahend in turn takes away the first remaining
// alternative equal to it (compared after references are inlined). The
// alternatives of N are split into parts by which subtractions remove them;
// each variant of N is a union of its kept parts, built from a balanced tree
// of union rules that all variants of N share. Generated names carry a
// per-base counter ("__exact_sub_{N}_part", "_tree", "_result"); generated
// rules are non-terminal and internal, appended after the grammar's rules.
//
// Subtractions that do not qualify are left for the later lowering. A
// failure leaves the grammar unchanged. Single-threaded, one run per call.
#pragma once

#include "platform/flat_hash.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "grammar/grammar_expr.hpp"

namespace quarvel::grammar {

struct ExactSubtractionContext {
  platform::FlatHashMap<std::string, GrammarExpr> rule_bodies;
  platform::FlatHashMap<std::string, bool> terminal_flags;
};

// On a repeated name the later rule wins.
ExactSubtractionContext build_exact_subtraction_context(const std::vector<NamedRule>& rules);

struct ExactSubtraction {
  std::string lhs;
  std::vector<std::uint32_t> removed;  // ascending indices of N's alternatives
  bool operator==(const ExactSubtraction& other) const = default;
};

// lhs name (byte order) to its distinct removed lists, in order first met.
using ExactSubtractionVariants = std::map<std::string, std::vector<std::vector<std::uint32_t>>>;
using ExactSubtractionResults = std::map<std::pair<std::string, std::vector<std::uint32_t>>, std::string>;

// None when `expr` is not a qualifying Subtract; throws the GrammarParse
// errors for unknown rules.
std::optional<ExactSubtraction> subtract_exact_alternatives(const ExactSubtractionContext& context,
                                                            const GrammarExpr& expr);
void collect_exact_subtractions(ExactSubtractionVariants& variants, const ExactSubtractionContext& context,
                                const GrammarExpr& expr);
void rewrite_exact_subtractions(GrammarExpr& expr, bool nonterminal, const ExactSubtractionContext& context,
                                const ExactSubtractionResults& results);

// Exact subtraction lowering itself, regardless of the switch.
void lower_exact_subtraction_rules(NamedGrammar& grammar);

// The transform of the JSON Schema format that runs this when its switch is
// on lives with the JSON Schema import (import/json_schema/mod), since it
// ends with the JSON lexer groups.

bool exact_subtraction_switch_on(const std::optional<std::string>& value);

// Each character that is not an ASCII letter or digit becomes "_".
std::string sanitize_rule_name(const std::string& name);

}  // namespace quarvel::grammar
