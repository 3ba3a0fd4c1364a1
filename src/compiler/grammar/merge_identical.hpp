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

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include "platform/flat_hash.hpp"

#include "compiler/grammar/rule_list.hpp"

namespace quarvel::compiler::grammar_transforms {

using AlternativeMap = absl::btree_map<std::uint32_t, absl::btree_set<SymbolList>>;
using InlineBodies = absl::btree_map<std::uint32_t, SymbolList>;
using InlineSet = absl::btree_set<std::uint32_t>;
struct ExpansionTooLong {};
using ExpansionCache = platform::FlatHashMap<std::uint32_t, std::variant<ExpansionTooLong, SymbolList>>;

inline constexpr std::uint32_t NOT_A_CANDIDATE = 0xFFFFFFFFu;

void expand_symbol_inline(const Symbol& symbol, SymbolList& out, const InlineBodies& bodies, const InlineSet& inline_set,
                          ExpansionCache& cache);
SymbolList expand_rhs_inline(const SymbolList& rhs, const InlineBodies& bodies, const InlineSet& inline_set,
                             ExpansionCache& cache);
std::vector<std::vector<SymbolList>> expand_candidate_alternatives(const std::vector<std::uint32_t>& candidates,
                                                                   const AlternativeMap& alternatives,
                                                                   const InlineBodies& bodies,
                                                                   const InlineSet& inline_set, ExpansionCache& cache);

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
