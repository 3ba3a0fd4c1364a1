// Merging of identical nonterminals: nonterminals with the same alternatives
// up to renaming of nonterminals that are themselves identical, and up to
// expanding acyclic single-body nonterminals, are replaced by one
// representative (the start nonterminal when it is in the group).
//
// Partition refinement over 64-bit signatures decides the candidate groups;
// before anything is renamed, every member's expanded alternatives are
// compared, as a multiset of class-mapped symbol strings, with its
// representative's, and members that differ are split off until the
// partition is a true congruence. A signature collision therefore never
// changes the grammar. One call is one merge step; the transform driver
// repeats it until the rule count stops changing.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "compiler/grammar/rule_list.hpp"

namespace quarvel::compiler::grammar_transforms {

// The distinct alternatives of every left-hand side, ascending, as views of
// the rules they come from: those of `candidates[i]` (ascending ids) are
// `bodies` from `starts[i]` to `starts[i + 1]`.
struct AlternativeIndex {
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint32_t> starts;
  std::vector<const SymbolList*> bodies;
};
struct ExpansionTooLong {};
// By nonterminal id (ids past the end read as absent): the body of every
// acyclic single-body nonterminal, null for the others, and the expansions
// made so far.
struct InlineTable {
  std::vector<const SymbolList*> bodies;
  std::vector<std::variant<std::monostate, ExpansionTooLong, SymbolList>> cache;
};

inline constexpr std::uint32_t NOT_A_CANDIDATE = 0xFFFFFFFFu;

void expand_symbol_inline(const Symbol& symbol, SymbolList& out, InlineTable& table);
SymbolList expand_rhs_inline(const SymbolList& rhs, InlineTable& table);
std::vector<std::vector<SymbolList>> expand_candidate_alternatives(const AlternativeIndex& alternatives,
                                                                   InlineTable& table);

// Signatures of the candidate indexes [first, last).
std::vector<std::uint64_t> initial_candidate_signatures(const std::vector<std::uint32_t>& candidates,
                                                        const std::vector<std::vector<SymbolList>>& expanded,
                                                        std::size_t first, std::size_t last);
std::vector<std::uint64_t> refined_candidate_signatures(const std::vector<std::uint32_t>& candidates,
                                                        const std::vector<std::vector<SymbolList>>& expanded,
                                                        std::uint32_t largest_candidate,
                                                        const std::vector<std::uint32_t>& candidate_index,
                                                        const std::vector<std::uint64_t>& class_values,
                                                        std::size_t first, std::size_t last);

RuleList merge_identical_nonterminals(const RuleList& rules, std::uint32_t start);
// The same step, empty when it merges nothing: the rules are then a fixpoint
// of the step, and the caller keeps them without a copy.
std::optional<RuleList> merged_identical_nonterminals(const RuleList& rules, std::uint32_t start);

}  // namespace quarvel::compiler::grammar_transforms
