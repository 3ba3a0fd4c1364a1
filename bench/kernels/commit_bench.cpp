// Token commits on a JSON-like grammar with the 100k vocabulary: a one-byte
// token ("["), a multi-byte single-terminal token ("false") and a token of
// three terminals ("},{" and "\":[" from inside a string), each from a
// saved parse restored before every commit. Each runs on three roads: the
// general position worklist ("general"), the fast paths with the table
// advance and the direct shift route ("fast"), and the fast paths with the
// template route on ("fast_template_route"; the record holds no templates,
// so every advance is the table's and the direct route stays off).
// Skipped when the vocabulary file is absent.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "automata/lexer/compile.hpp"
#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "runtime/commit/commit_road.hpp"
#include "runtime/state.hpp"
#include "support/shared_vocab.hpp"

namespace {

using namespace quarvel;
using automata::lexer::Expr;
using automata::lexer::U8Set;
using runtime::Constraint;
using runtime::commit::CommitRoad;

// Terminals a..k: { } [ ] , : STR NUM true false null; then the spaces.
grammar::GrammarDef json_like() {
  const char* rules[] = {"S -> V",   "V -> O",     "V -> R",     "V -> g",     "V -> h",     "V -> i",
                         "V -> j",   "V -> k",     "O -> a b",   "O -> a M b", "M -> P",     "M -> M e P",
                         "P -> g f V", "R -> c d", "R -> c E d", "E -> V",     "E -> E e V"};
  grammar::GrammarDef g;
  for (std::uint32_t t = 0; t < 11; ++t) g.terminals.push_back({grammar::Terminal::Literal{t, std::string(1, char('a' + t))}});
  for (const char* text : rules) {
    std::istringstream in(text);
    std::string lhs, arrow, sym;
    in >> lhs >> arrow;
    grammar::Rule rule{static_cast<std::uint32_t>(lhs[0] - 'A'), {}};
    while (in >> sym)
      rule.rhs.push_back(sym[0] >= 'a' ? grammar::Symbol::terminal(sym[0] - 'a') : grammar::Symbol::nonterminal(sym[0] - 'A'));
    g.rules.push_back(rule);
  }
  g.start = 'S' - 'A';
  return g;
}

automata::lexer::DFA json_lexer() {
  const U8Set string_byte = ~(U8Set::of_byte('"') | U8Set::of_byte('\\'));
  std::vector<Expr> exprs;
  for (const char* s : {"{", "}", "[", "]", ",", ":"}) exprs.push_back(Expr::u8_seq(s));
  exprs.push_back(Expr::seq({Expr::u8_seq("\""), Expr::repeat(Expr::u8_class(string_byte), 0, std::nullopt), Expr::u8_seq("\"")}));
  exprs.push_back(Expr::seq({Expr::repeat(Expr::u8_seq("-"), 0, 1), Expr::repeat(Expr::u8_class(U8Set::range('0', '9')), 1, std::nullopt)}));
  for (const char* s : {"true", "false", "null"}) exprs.push_back(Expr::u8_seq(s));
  U8Set space;
  for (char c : {' ', '\t', '\n', '\r'}) space.insert(static_cast<std::uint8_t>(c));
  exprs.push_back(Expr::repeat(Expr::u8_class(space), 1, std::nullopt));
  const auto groups = static_cast<std::uint32_t>(exprs.size());
  return automata::lexer::compile_plan(automata::lexer::GroupOpLowering{std::move(exprs), std::nullopt, {}, {}, groups});
}

std::shared_ptr<runtime::TokenBytes> load_vocab() {
  ds::VocabPairs pairs = test_support::load_cl100k_pairs();
  if (pairs.empty()) return nullptr;
  auto bytes = std::make_shared<runtime::TokenBytes>();
  for (auto& [id, b] : pairs) (*bytes)[id] = std::move(b);
  return bytes;
}

const Constraint* record() {
  static const std::unique_ptr<Constraint> r = []() -> std::unique_ptr<Constraint> {
    auto vocab = load_vocab();
    if (!vocab) return nullptr;
    auto c = std::make_unique<Constraint>();
    c->table = compiler::glr::glr_table(compiler::glr::analyze_grammar(json_like()), 0);
    automata::lexer::DFA dfa = json_lexer();
    c->tokenizer_fast_transitions = runtime::build_lexer_byte_rows(dfa);
    c->tokenizer.emplace(std::move(dfa), 12);
    c->ignore_terminal = 11;
    c->token_bytes = vocab;
    return c;
  }();
  return r.get();
}

std::optional<std::uint32_t> token_of(const Constraint& c, const std::string& bytes) {
  for (const auto& [id, b] : *c.token_bytes)
    if (b == bytes) return id;
  return std::nullopt;
}

CommitRoad road_of(int road) {
  if (road == 0) return runtime::commit::reference_commit_road();
  return CommitRoad{true, runtime::commit::AdvanceRoute{road == 2, false}};
}

void commit_bench(benchmark::State& st, const std::string& prefix, const std::string& token) {
  const Constraint* c = record();
  if (!c) {
    st.SkipWithError("vocabulary file absent");
    return;
  }
  const std::optional<std::uint32_t> id = token_of(*c, token);
  if (!id) {
    st.SkipWithError("token not in the vocabulary");
    return;
  }
  const CommitRoad road = road_of(static_cast<int>(st.range(0)));
  auto state = runtime::new_dynamic_runtime_state(*c);
  if (!runtime::commit::commit_ok(runtime::commit::state_commit_bytes(*state, prefix))) {
    st.SkipWithError("prefix rejected");
    return;
  }
  const runtime::ParserStacks saved = state->stacks;
  for (auto _ : st) {
    state->stacks = saved;
    auto r = runtime::commit::commit_token_core_on(*c, state->stacks, *state, *id, road);
    if (!runtime::commit::commit_ok(r)) st.SkipWithError("commit rejected");
    benchmark::DoNotOptimize(state->stacks);
  }
  st.SetLabel(st.range(0) == 0 ? "general" : st.range(0) == 1 ? "fast" : "fast_template_route");
}

void BM_CommitOneByteToken(benchmark::State& st) { commit_bench(st, "{\"a\":[1,", "["); }
void BM_CommitSingleTerminalToken(benchmark::State& st) { commit_bench(st, "{\"a\":[1,", "false"); }
void BM_CommitThreeTerminalToken(benchmark::State& st) { commit_bench(st, "[{\"a\":1", "},{"); }
void BM_CommitTokenClosingAString(benchmark::State& st) { commit_bench(st, "{\"a", "\":["); }

// Arg: 0 general road, 1 fast paths, 2 fast paths with the template route.
BENCHMARK(BM_CommitOneByteToken)->ArgName("road")->DenseRange(0, 2);
BENCHMARK(BM_CommitSingleTerminalToken)->ArgName("road")->DenseRange(0, 2);
BENCHMARK(BM_CommitThreeTerminalToken)->ArgName("road")->DenseRange(0, 2);
BENCHMARK(BM_CommitTokenClosingAString)->ArgName("road")->DenseRange(0, 2);

}  // namespace
