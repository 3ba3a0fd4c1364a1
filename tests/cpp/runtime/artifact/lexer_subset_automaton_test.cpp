// A subset automaton that has lived on other lexers answers as a fresh one:
// after a reset it hands out the same row ids in the same order, with the
// same members, steps and terminals, whether its earlier life left it more
// rows than the new lexer needs (spare rows with stale tables and terminals)
// or fewer (the index grows again). A row stepped on every byte at once
// answers as one stepped a byte at a time, row ids and their order too.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "automata/lexer/compile.hpp"
#include "runtime/artifact/lexer_subset_automaton.hpp"
#include "support/lexer_exprs.hpp"

namespace quarvel::runtime {
namespace {

using automata::lexer::Expr;
using test_support::chars;
using test_support::lit;
using test_support::plus;

automata::lexer::Tokenizer tokenizer_of(std::vector<Expr> terminals) {
  const auto count = static_cast<std::uint32_t>(terminals.size());
  return automata::lexer::Tokenizer(
      automata::lexer::compile_plan(automata::lexer::GroupOpLowering{std::move(terminals), std::nullopt, {}, {}, count}),
      count);
}

// Every row reachable from the closures of the lexer's states, breadth
// first over all bytes, written down as the automaton hands them out: the
// order of the questions is fixed, so two automata that agree give equal
// transcripts.
// With `whole_rows`, each row is first stepped on every byte at once (every
// other row after single steps on the bytes below the quote, whose known
// steps it keeps).
std::vector<std::uint32_t> transcript(LexerSubsetAutomaton& automaton, bool whole_rows = false) {
  std::vector<std::uint32_t> out;
  const std::uint32_t states = automaton.dfa().state_count();
  for (std::uint32_t s = 0; s < states; ++s) out.push_back(automaton.closure_row(s));
  for (std::uint32_t row = 0; row < automaton.row_count(); ++row) {
    if (whole_rows) {
      if (row % 2 == 1)
        for (int byte = 0; byte < '"'; ++byte) automaton.subset_step(row, static_cast<std::uint8_t>(byte));
      automaton.step_every_byte(row);
    }
    out.push_back(0xAAAAAAAAu);
    for (std::uint32_t q : automaton.members(row)) out.push_back(q);
    out.push_back(0xBBBBBBBBu);
    for (std::uint32_t t : automaton.row_terminals(row)) out.push_back(t);
    out.push_back(0xCCCCCCCCu);
    for (int byte = 0; byte < 256; ++byte) out.push_back(automaton.subset_step(row, static_cast<std::uint8_t>(byte)));
  }
  // A list interned by hand finds its row; a new one gets the next id.
  std::vector<std::uint32_t> all;
  for (std::uint32_t s = 0; s < states; ++s) all.push_back(s);
  out.push_back(automaton.intern_subset(all));
  out.push_back(static_cast<std::uint32_t>(automaton.row_count()));
  return out;
}

TEST(LexerSubsetAutomaton, ResetOntoAnotherLexerAnswersAsAFreshAutomaton) {
  const char* body = "abcdefgh ,:";
  const automata::lexer::Tokenizer small = tokenizer_of({lit(","), lit(":"), plus(chars(" "))});
  const automata::lexer::Tokenizer large = tokenizer_of(
      {Expr::seq({lit("\""), Expr::repeat(chars(body), 0, 12), lit("\"")}), lit("\"abc\""), lit("\"ab"), lit(","),
       plus(chars("0123456789")), plus(chars("ab")), lit("ba,")});
  const std::vector<const automata::lexer::Tokenizer*> lexers = {&small, &large};
  std::vector<std::vector<std::uint32_t>> fresh;
  for (const auto* t : lexers) {
    LexerSubsetAutomaton a(t->dfa(), t->epsilon_closure_table());
    fresh.push_back(transcript(a));
  }
  ASSERT_GT(fresh[1].size(), fresh[0].size());
  // Small after large (spare rows), large after small (growth), and each
  // after itself.
  const std::vector<std::vector<std::size_t>> lives = {{1, 0}, {0, 1}, {0, 0, 1, 1}, {1, 0, 1, 0, 0}};
  for (const auto& life : lives) {
    LexerSubsetAutomaton reused;
    std::string where = "life";
    for (std::size_t i : life) {
      where += " " + std::to_string(i);
      reused.reset(lexers[i]->dfa(), lexers[i]->epsilon_closure_table());
      EXPECT_EQ(transcript(reused), fresh[i]) << where;
    }
  }
}

TEST(LexerSubsetAutomaton, RowsSteppedOnEveryByteAtOnceAnswerAsSingleSteps) {
  const automata::lexer::Tokenizer t = tokenizer_of(
      {Expr::seq({lit("\""), Expr::repeat(chars("abcdefgh ,:\""), 0, 12), lit("\"")}), lit("\"abc\""), lit("\"ab"),
       lit(","), plus(chars("0123456789")), plus(chars("ab")), lit("ba,")});
  LexerSubsetAutomaton single(t.dfa(), t.epsilon_closure_table());
  LexerSubsetAutomaton whole(t.dfa(), t.epsilon_closure_table());
  const std::vector<std::uint32_t> expected = transcript(single);
  EXPECT_EQ(transcript(whole, true), expected);
  EXPECT_GT(single.row_count(), t.dfa().state_count());
}

}  // namespace
}  // namespace quarvel::runtime
