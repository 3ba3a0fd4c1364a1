// The tokenizer: the lexer DFA of a compile (group ids = terminal ids), the
// terminal expressions it was built from (present after a compile, absent
// after a load), the terminal count, and a lazily prepared part: the table
// of per-state epsilon closures.
//
// Invariants: the DFA's group count equals `terminal_count`; state numbers
// are final when the tokenizer is built and never change (the lazy part only
// adds the closure table). The table is computed at most once, under
// concurrent demand too, then shared read-only; each state's list is
// non-empty, ascending and holds the state itself.
//
// Callers: the tokenizer build of the compile, the artifact reader, the
// commit and dynamic-mask paths (through `epsilon_closure_table`).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/expr.hpp"

namespace quarvel::automata::lexer {

// One closure per state in one flat array.
struct EpsilonClosureTable {
  std::vector<std::uint32_t> offsets;  // state count + 1 entries
  std::vector<std::uint32_t> states;

  std::size_t state_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const std::uint32_t> closure(std::uint32_t state) const {
    return {states.data() + offsets[state], states.data() + offsets[state + 1]};
  }
};

EpsilonClosureTable build_epsilon_closure_table(const DFA& dfa);

using SharedExprList = std::shared_ptr<const std::vector<Expr>>;

class Tokenizer {
 public:
  // After a compile.
  Tokenizer(DFA dfa, SharedExprList terminal_exprs, std::uint32_t terminal_count);
  // After a load: no expressions.
  Tokenizer(DFA dfa, std::uint32_t terminal_count);

  const DFA& dfa() const { return dfa_; }
  const SharedExprList& terminal_exprs() const { return terminal_exprs_; }
  std::uint32_t terminal_count() const { return terminal_count_; }
  std::uint32_t state_count() const { return dfa_.state_count(); }
  // `dfa().has_epsilon_targets()`, read once: per-token code asks it.
  bool has_epsilon_states() const { return epsilon_; }

  // Computed on first demand, once.
  const EpsilonClosureTable& epsilon_closure_table() const;
  bool closure_table_ready() const;

 private:
  struct LazyPart {
    std::once_flag once;
    std::shared_ptr<const EpsilonClosureTable> table;
  };

  DFA dfa_;
  SharedExprList terminal_exprs_;
  std::uint32_t terminal_count_ = 0;
  bool epsilon_ = false;
  std::shared_ptr<LazyPart> lazy_ = std::make_shared<LazyPart>();
};

inline const EpsilonClosureTable& state_epsilon_closures(const Tokenizer& t) {
  return t.epsilon_closure_table();
}

// Prepares the lazy part before the tokenizer is shared and returns the
// groups of the start state's closure: its finalizers and possible futures,
// ascending. State numbers are not touched.
std::vector<std::uint32_t> init_tokenizer(const Tokenizer& tokenizer);

}  // namespace quarvel::automata::lexer
