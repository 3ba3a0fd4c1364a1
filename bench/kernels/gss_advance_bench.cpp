// GLR advance per terminal on a JSON-like table: one stack (the common case:
// a row lookup and an in-place push) and two stacks (two parses that share
// the array context, advancing over ", NUM" forever).
#include <benchmark/benchmark.h>

#include <sstream>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/parser/advance.hpp"
#include "compiler/glr/parser/multi_top_strategies.hpp"
#include "compiler/glr/parser/traced_advance.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/path_enumeration.hpp"

namespace {

using namespace quarvel;
using compiler::glr::GLRTable;
using ds::gss::LeveledGss;

// Terminals: { } [ ] , : STR NUM as a..h; nonterminals by capital letter.
enum : std::uint32_t { LB, RB, LS, RS, COMMA, COLON, STR, NUM };

// Splits each rule string at spaces, drops the arrow and turns letters into ids by their offset
// from 'a' or 'A'. "P -> g f V" gives left side 15 and right side terminal 6, terminal 5,
// nonterminal 21. Only the first character of a symbol is read, so names must stay one letter
// long.
grammar::GrammarDef json_like() {
  const char* rules[] = {"S -> V",     "V -> O",       "V -> R",     "V -> g",     "V -> h",
                         "O -> a b",   "O -> a M b",   "M -> P",     "M -> M e P", "P -> g f V",
                         "R -> c d",   "R -> c E d",   "E -> V",     "E -> E e V"};
  grammar::GrammarDef g;
  // Pushed in id order, so the position in the list, the literal's id and the enum value agree.
  // The one-letter text is a placeholder: the benchmarks feed terminal ids straight to the parser
  // and lex nothing.
  for (std::uint32_t t = 0; t < 8; ++t) g.terminals.push_back({grammar::Terminal::Literal{t, std::string(1, char('a' + t))}});
  for (const char* text : rules) {
    std::istringstream in(text);
    std::string lhs, arrow, sym;
    in >> lhs >> arrow;
    grammar::Rule rule{static_cast<std::uint32_t>(lhs[0] - 'A'), {}};
    while (in >> sym) {
      rule.rhs.push_back(sym[0] >= 'a' ? grammar::Symbol::terminal(sym[0] - 'a')
                                       : grammar::Symbol::nonterminal(sym[0] - 'A'));
    }
    g.rules.push_back(rule);
  }
  // 18. Nonterminal ids follow the alphabet, so they have gaps.
  g.start = 'S' - 'A';
  return g;
}

const GLRTable& table() {
  static const GLRTable t = compiler::glr::glr_table(compiler::glr::analyze_grammar(json_like()), 0);
  return t;
}

// The stack is moved into each advance and replaced by the result, so this loop holds no second
// reference to the old one. An empty list returns the input as it came.
LeveledGss advance_all(LeveledGss g, const std::vector<std::uint32_t>& terminals) {
  for (std::uint32_t t : terminals) g = compiler::glr::advance_gss(table(), std::move(g), t);
  return g;
}

// {"k": [1, 2, {"a": "b"}], "z": 3}
const std::vector<std::uint32_t> kDocument = {LB, STR, COLON, LS, NUM, COMMA, NUM, COMMA, LB, STR, COLON, STR, RB,
                                              RS, COMMA, STR, COLON, NUM, RB};

void BM_SingleStackAdvance(benchmark::State& state) {
  for (auto _ : state) {
    // The document is a complete value and nothing may follow it in this grammar, so every
    // iteration needs a new initial stack.
    LeveledGss g = advance_all(ds::gss::initial_parser_gss(), kDocument);
    benchmark::DoNotOptimize(g.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDocument.size()));
}
BENCHMARK(BM_SingleStackAdvance);

// The traced twin over the same document; arg 1: with step entries.
void BM_SingleStackAdvanceTraced(benchmark::State& state) {
  const bool detailed = state.range(0) != 0;
  for (auto _ : state) {
    LeveledGss g = ds::gss::initial_parser_gss();
    // Here the stack is passed without a move, and only `stacks` is kept from the result.
    for (std::uint32_t t : kDocument) g = compiler::glr::advance_gss_traced(table(), g, t, detailed).stacks;
    benchmark::DoNotOptimize(g.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDocument.size()));
}
BENCHMARK(BM_SingleStackAdvanceTraced)->Arg(0)->Arg(1);

// Arg 1: the wave loop's multi-top strategies on; 0: plain top-by-top waves.
void BM_TwoStackAdvance(benchmark::State& state) {
  compiler::glr::AdvanceStrategySwitch strategies(state.range(0) ? compiler::glr::kAllMultiTopStrategies : 0);
  auto stack_after = [](const std::vector<std::uint32_t>& prefix) {
    LeveledGss g = advance_all(ds::gss::initial_parser_gss(), prefix);
    // The prefix must be one the grammar accepts, since the first enumerated stack is read
    // directly.
    auto stacks = ds::gss::enumerate_stacks<ds::gss::TerminalsDisallowed>(g, 4);
    return stacks->front().values;
  };
  // Both parses stand after a number inside an array, one at the root and one as an object
  // member's value, so both accept the same cycle.
  std::vector<ds::gss::ExplicitStack> two = {
      {stack_after({LS, NUM}), ds::gss::TerminalsDisallowed::empty()},
      {stack_after({LB, STR, COLON, LS, NUM}), ds::gss::TerminalsDisallowed::empty()}};
  LeveledGss g = ds::gss::gss_from_stacks(two);
  // The cycle can repeat without end because E -> E e V is left-recursive: each further comma
  // folds the list so far into one E, and the stacks do not grow with the iterations.
  const std::vector<std::uint32_t> cycle = {COMMA, NUM};
  for (auto _ : state) {
    g = advance_all(std::move(g), cycle);
    benchmark::DoNotOptimize(g.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cycle.size()));
}
BENCHMARK(BM_TwoStackAdvance)->Arg(1)->Arg(0);

}  // namespace
