// The transform stages that work on terminals.
//
// - Nullable terminals: terminals whose language contains the empty string.
//   `expand_nullable_terminals` moves that emptiness into the grammar: every
//   use of such a terminal t becomes a fresh nonterminal n with n -> (empty)
//   and n -> t; the terminal itself stays.
// - Terminal compaction: keeps the terminals that rules or the ignore
//   terminal still use, merges terminals of equal kind and content that share
//   their ignore mark and lexer partition (the lowest old id survives), and
//   renumbers the survivors densely from 0.
// Called by the grammar transform driver.
#pragma once

#include <cstdint>
#include <vector>

#include <absl/container/btree_set.h>

#include "compiler/grammar/rule_list.hpp"

namespace quarvel::compiler::grammar_transforms {

using TerminalIdSet = absl::btree_set<std::uint32_t>;

TerminalIdSet nullable_terminals_for_grammar(const std::vector<::quarvel::grammar::Terminal>& terminals);
void expand_nullable_terminals(GrammarDef& grammar, const TerminalIdSet& nullable_terminals);

void compact_unused_terminals(GrammarDef& grammar);

}  // namespace quarvel::compiler::grammar_transforms
