#include "automata/lexer/tokenizer.hpp"

#include <algorithm>

namespace quarvel::automata::lexer {

Tokenizer::Tokenizer(DFA dfa, SharedExprList terminal_exprs, std::uint32_t terminal_count)
    : dfa_(std::move(dfa)),
      terminal_exprs_(std::move(terminal_exprs)),
      terminal_count_(terminal_count),
      epsilon_(dfa_.has_epsilon_targets()) {}

Tokenizer::Tokenizer(DFA dfa, std::uint32_t terminal_count)
    : dfa_(std::move(dfa)), terminal_count_(terminal_count), epsilon_(dfa_.has_epsilon_targets()) {}

EpsilonClosureTable build_epsilon_closure_table(const DFA& dfa) {
  EpsilonClosureTable table;
  const std::uint32_t n = dfa.state_count();
  table.offsets.reserve(n + 1);
  table.offsets.push_back(0);
  StateSet closure;
  StepScratch scratch;
  for (std::uint32_t q = 0; q < n; ++q) {
    epsilon_closure_into(dfa, std::span<const std::uint32_t>(&q, 1), closure, scratch);
    table.states.insert(table.states.end(), closure.begin(), closure.end());
    table.offsets.push_back(static_cast<std::uint32_t>(table.states.size()));
  }
  return table;
}

const EpsilonClosureTable& Tokenizer::epsilon_closure_table() const {
  std::call_once(lazy_->once, [this] {
    lazy_->table = std::make_shared<const EpsilonClosureTable>(build_epsilon_closure_table(dfa_));
  });
  return *lazy_->table;
}

bool Tokenizer::closure_table_ready() const { return lazy_->table != nullptr; }

std::vector<std::uint32_t> init_tokenizer(const Tokenizer& tokenizer) {
  const EpsilonClosureTable& table = tokenizer.epsilon_closure_table();
  std::vector<std::uint32_t> groups;
  if (table.state_count() == 0) return groups;
  for (std::uint32_t q : table.closure(0)) {
    const DfaState& s = tokenizer.dfa().states[q];
    const auto add = [&](std::uint64_t g) { groups.push_back(static_cast<std::uint32_t>(g)); };
    s.finalizers.for_each(add);
    s.possible_future.for_each(add);
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

}  // namespace quarvel::automata::lexer
