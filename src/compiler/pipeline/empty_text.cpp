#include "compiler/pipeline/empty_text.hpp"

#include <string>
#include <variant>
#include <vector>

#include "compiler/grammar/terminal_passes.hpp"
#include "grammar/language_check.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::pipeline {
namespace {

// True when the start nonterminal derives no text but the empty one: no
// rule reachable from it holds a terminal. Worklist over the users of each
// nonterminal, linear in the grammar.
bool derives_only_empty_text(const grammar::GrammarDef& grammar) {
  platform::FlatHashMap<std::uint32_t, std::vector<std::uint32_t>> users;
  std::vector<std::uint32_t> growing;
  platform::FlatHashSet<std::uint32_t> grows;
  for (const grammar::Rule& rule : grammar.rules) {
    for (const grammar::Symbol& symbol : rule.rhs) {
      if (symbol.is_terminal()) {
        if (grows.insert(rule.lhs).second) growing.push_back(rule.lhs);
      } else if (symbol.is_nonterminal()) {
        users[symbol.id].push_back(rule.lhs);
      }
    }
  }
  while (!growing.empty()) {
    const std::uint32_t id = growing.back();
    growing.pop_back();
    auto found = users.find(id);
    if (found == users.end()) continue;
    for (std::uint32_t user : found->second) {
      if (grows.insert(user).second) growing.push_back(user);
    }
  }
  return !grows.contains(grammar.start);
}

// The tables need a text of at least one terminal; a grammar of the empty
// text alone (an empty rule body, with no end token to close it) is refused
// here rather than reaching them as a degenerate rule set.
void require_some_terminal(const grammar::GrammarDef& grammar) {
  if (!derives_only_empty_text(grammar)) return;
  auto named = grammar.nonterminal_names.find(grammar.start);
  const std::string name =
      named != grammar.nonterminal_names.end() ? named->second : "N" + std::to_string(grammar.start);
  throw ConstraintError::compilation("the grammar accepts only the empty text: start rule " + name +
                                     " has only the empty production");
}

// Whether the start derives the empty text, terminals whose language holds
// it counting as empty.
bool start_derives_empty(const grammar::GrammarDef& grammar) {
  const grammar_transforms::TerminalIdSet empty_terminals =
      grammar_transforms::nullable_terminals_for_grammar(grammar.terminals);
  return grammar::start_derives_text_over(grammar,
                                          [&](std::uint32_t id) { return empty_terminals.contains(id); });
}

}  // namespace

bool admits_empty_text(const grammar::GrammarDef& grammar) {
  require_some_terminal(grammar);
  return start_derives_empty(grammar);
}

void accept_empty_text(glr::GLRTable& table) {
  using glr::Action;
  if (table.action_rows.empty()) return;
  glr::ActionRow& row = table.action_rows[0];
  if (!row.is_sparse()) {
    glr::ActionMap map;
    glr::for_each_row_action(row, [&](std::uint32_t t, const Action& a) { map.insert(t, a); });
    row.kind = glr::ActionRow::Sparse{std::move(map)};
  }
  glr::ActionMap& map = std::get<glr::ActionRow::Sparse>(row.kind).map;
  Action cell{Action::Accept{}};
  if (const Action* old = map.find(glr::END_OF_INPUT)) {
    if (const auto* reduce = std::get_if<Action::Reduce>(&old->kind)) {
      cell = Action{Action::Split{std::nullopt, {glr::ReducePair{reduce->nonterminal, reduce->pop}}, true}};
    } else if (const auto* split = std::get_if<Action::Split>(&old->kind)) {
      Action::Split accepting = *split;
      accepting.accept = true;
      cell = Action{std::move(accepting)};
    } else if (!std::holds_alternative<Action::Accept>(old->kind)) {
      internal_stop("empty text: the initial row shifts at the end of input");
    }
  }
  map.insert(glr::END_OF_INPUT, std::move(cell));
  if (!table.advance_rows.empty()) glr::rebuild_advance_rows(table);
}

}  // namespace quarvel::compiler::pipeline
