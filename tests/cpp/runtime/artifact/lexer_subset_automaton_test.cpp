// A subset automaton that has lived on other lexers answers as a fresh one:
// after a reset it hands out the same row ids in the same order, with the
// same members, steps and terminals, whether its earlier life left it more
// rows than the new lexer needs (spare rows with stale tables and terminals)
// or fewer (the index grows again). A row stepped on every byte at once
// answers as one stepped a byte at a time, row ids and their order too, and
// names the bytes it steps on to a row. Whether a state's closure is alone
// reads the same before and after its row is made.
#include <gtest/gtest.h>

#include <array>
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
  for (std::uint32_t s = 0; s < states; ++s) {
    // Whether a closure is alone is answered alike before and after its row is made.
    const bool alone = automaton.closure_alone(s);
    out.push_back(automaton.closure_row(s));
    EXPECT_EQ(alone, automaton.members(out.back()).size() == 1) << "state " << s;
    EXPECT_EQ(alone, automaton.closure_alone(s)) << "state " << s;
  }
  for (std::uint32_t row = 0; row < automaton.row_count(); ++row) {
    if (whole_rows) {
      if (row % 2 == 1)
        for (int byte = 0; byte < '"'; ++byte) automaton.subset_step(row, static_cast<std::uint8_t>(byte));
      // The bytes it gives are those whose step is live.
      const std::array<std::uint64_t, 4> live = automaton.step_every_byte(row);
      for (int byte = 0; byte < 256; ++byte)
        EXPECT_EQ((live[byte / 64] >> (byte % 64)) & 1,
                  automaton.subset_step(row, static_cast<std::uint8_t>(byte)) != SUBSET_DEAD)
            << "row " << row << " byte " << byte;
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
  // Again on the tables a reset kept.
  whole.reset(t.dfa(), t.epsilon_closure_table());
  EXPECT_EQ(transcript(whole, true), expected);
}

// A work limit that stops a row's every-byte step part way leaves no step
// answered wrong: the steps it had not settled yet are worked out when next
// asked, and every step of every row gives the members a fresh automaton
// gives for the same set and byte.
TEST(LexerSubsetAutomaton, AnEveryByteStepStoppedPartWayAnswersLaterAsAFreshOne) {
  const automata::lexer::Tokenizer t = tokenizer_of(
      {Expr::seq({lit("\""), Expr::repeat(chars("abcdefgh ,:"), 0, 6), lit("\"")}), lit("\"ab"), lit(","),
       plus(chars("0123456789")), lit("ba,")});
  struct Stop {};
  for (std::uint64_t stop_at : {1, 2, 5, 12, 40}) {
    LexerSubsetAutomaton cut(t.dfa(), t.epsilon_closure_table());
    std::uint64_t calls = 0;
    auto limit = [&](std::uint64_t, std::uint64_t) {
      if (++calls == stop_at) throw Stop{};
    };
    bool stopped = false;
    try {
      for (std::uint32_t s = 0; s < t.dfa().state_count(); ++s) cut.closure_row(s);
      for (std::uint32_t row = 0; row < cut.row_count(); ++row) cut.step_every_byte(row, limit);
    } catch (const Stop&) {
      stopped = true;
    }
    EXPECT_TRUE(stopped) << stop_at;
    LexerSubsetAutomaton fresh(t.dfa(), t.epsilon_closure_table());
    auto members_of = [](const LexerSubsetAutomaton& a, std::uint32_t row) {
      if (row == SUBSET_DEAD) return std::vector<std::uint32_t>{SUBSET_DEAD};
      const auto m = a.members(row);
      return std::vector<std::uint32_t>(m.begin(), m.end());
    };
    for (std::uint32_t row = 0; row < cut.row_count(); ++row) {
      std::vector<std::uint32_t> list = members_of(cut, row);
      const std::uint32_t same = fresh.intern_subset(list);
      for (int byte = 0; byte < 256; ++byte) {
        const auto b = static_cast<std::uint8_t>(byte);
        EXPECT_EQ(members_of(cut, cut.subset_step(row, b)), members_of(fresh, fresh.subset_step(same, b)))
            << "stop " << stop_at << " row " << row << " byte " << byte;
      }
    }
  }
}

}  // namespace
}  // namespace quarvel::runtime
