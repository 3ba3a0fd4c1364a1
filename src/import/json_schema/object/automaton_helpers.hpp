// Building the expression automata of objects: states, construction keys
// with a breadth-first worklist, paths of member symbols, and the finished,
// determinized and minimized `ExprNFA`.
//
// - `state_for_key`: one state per distinct construction key, numbered in
//   the order keys are first asked for; each new key is queued once.
// - `minimize_expr_nfa`: the automaton replaced by its minimal deterministic
//   form (one start, one target per label), that form kept as the cached
//   automaton and the record marked minimized, its automaton minimal. The
//   symbol list is kept as it is, unused labels included.
// - `add_symbol_path`: a chain of transitions from `from` to `to`, one step
//   per symbol through fresh states (an empty list is one epsilon move).
//   With QUARVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS on, a split literal key
//   (one that mentions JSON_QUOTE and JSON_KEY_SUFFIX) offered as
//   alternatives becomes one chain per alternative; a key alternation that
//   offers the shared additional key becomes parallel transitions, one per
//   alternative, up to 32 of them.
// - `add_sequence_path`: the plain chain, every expression one symbol.
// - `key_symbols`: the symbols one key is read as in the entry automata.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "grammar/expr_nfa.hpp"
#include "import/json_schema/object/expr_builders.hpp"

namespace quarvel::import::json_schema {

using automata::StateId;
using grammar::ExprNFA;
using grammar::ExprNFABuilder;

struct ConstructionKey {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  bool flag = false;
  auto operator<=>(const ConstructionKey&) const = default;
};

StateId add_expr_nfa_state(ExprNFABuilder& builder);
StateId state_for_key(std::vector<automata::U32NfaState>& states, std::map<ConstructionKey, StateId>& keys,
                      std::deque<ConstructionKey>& worklist, ConstructionKey key);
ExprNFA minimize_expr_nfa(ExprNFA nfa);

void add_symbol_path(ExprNFABuilder& builder, StateId from, std::vector<GrammarExpr> symbols, StateId to);
void add_sequence_path(ExprNFABuilder& builder, StateId from, const std::vector<GrammarExpr>& symbols, StateId to);
std::optional<std::vector<std::vector<GrammarExpr>>> split_key_alternatives(GrammarExpr expr);
std::vector<GrammarExpr> symbol_labels(GrammarExpr expr);
std::vector<GrammarExpr> key_symbols(GrammarExpr expr);
void flatten_seq_items(GrammarExpr expr, std::vector<GrammarExpr>& out);

}  // namespace quarvel::import::json_schema
