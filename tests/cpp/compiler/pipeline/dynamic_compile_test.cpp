/*
 * Checks the dynamic compile, which turns grammar source or a ready grammar definition into a
 * parse table, a tokenizer and a list of special token terminals. Small grammars go in through
 * compile_dynamic_from_source, and the tests look at the shape of the artifacts instead of their
 * full contents. One hand-built grammar breaks every precondition and goes straight to
 * run_dynamic_compile, to pin down the text and order of the report.
 */
#include "compiler/pipeline/dynamic_compile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ds/interners.hpp"
#include "grammar/qvel_parser.hpp"
#include "support/qvel_parse.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;
using grammar::Terminal;

using test_support::qvel_parse;

// Ids run from 0 to 4 without gaps; "12" is a token of two characters that the [0-9]+ terminal can
// take in one piece.
std::shared_ptr<const ds::Vocab> small_vocab() {
  return ds::Vocab::from_pairs({{0, "a"}, {1, "b"}, {2, "("}, {3, ")"}, {4, "12"}});
}

TEST(PipelineDynamicCompile, QvelGrammarsGiveTableAndTokenizer) {
  // The three sources cover a single literal, recursion through brackets with a character-class
  // terminal, and direct left recursion.
  const std::vector<std::string> sources = {
      "start s; nt s ::= \"a\";",
      "start s; nt s ::= \"(\" s \")\" | n; t n ::= [0-9]+;",
      "start s; nt s ::= s \"b\" | \"a\";",
  };
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    DynamicCompileArtifacts a = compile_dynamic_from_source(
        source, small_vocab(), glr::TableConstruction::ExperimentalCoreMerged, qvel_parse(), {}, {});
    EXPECT_GT(a.table.num_states, 0u);
    EXPECT_GT(a.tokenizer.state_count(), 0u);
    // Display names are matched to terminals by position, so the two counts have to agree.
    EXPECT_EQ(a.tokenizer.terminal_count(), a.terminal_display_names.size());
    EXPECT_EQ(a.vocab->size(), 5u);
  }
}

TEST(PipelineDynamicCompile, EndTokensBecomeSortedSpecialTerminals) {
  // Given out of order on purpose. Id 3 is also ")" in the vocabulary and 7 lies outside it, and
  // both still become special terminals.
  const std::vector<std::uint32_t> ends = {7, 3};
  DynamicCompileArtifacts a = compile_dynamic_from_source(
      "start s; nt s ::= \"a\";", small_vocab(), glr::TableConstruction::Lalr, qvel_parse(), {}, ends);
  ASSERT_EQ(a.special_token_terminals.size(), 2u);
  EXPECT_EQ(a.special_token_terminals[0].token_id, 3u);
  EXPECT_EQ(a.special_token_terminals[1].token_id, 7u);
}

TEST(PipelineDynamicCompile, SpecialTokenOrderIsTokenThenTerminal) {
  GrammarDef g;
  g.terminals.push_back({Terminal::SpecialToken{0, 7}});
  g.terminals.push_back({Terminal::Literal{1, "x"}});
  g.terminals.push_back({Terminal::SpecialToken{2, 3}});
  g.terminals.push_back({Terminal::SpecialToken{3, 3}});
  // Each pair is terminal first, then token. Token 3 comes before token 7, and the two entries for
  // token 3 are ordered by terminal, 2 before 3. Terminal 1 is a literal and is left out.
  EXPECT_EQ(special_token_terminals(g),
            (std::vector<SpecialTokenTerminal>{{2, 3}, {3, 3}, {0, 7}}));
  EXPECT_TRUE(special_token_terminals(GrammarDef{}).empty());
}

// N0 -> N1 a | N1 -> N0 b | N1 -> c N2 | N2 -> d N2 | N2 -> (empty):
// every check fails once.
GrammarDef violating_grammar() {
  const auto t = Symbol::terminal;
  const auto n = Symbol::nonterminal;
  GrammarDef g;
  for (std::uint32_t i = 0; i < 4; ++i) g.terminals.push_back({Terminal::Literal{i, std::string(1, 'a' + i)}});
  // Rules 0 and 1 form the left-recursive cycle between N0 and N1. Rule 2 makes N2 reachable, rule
  // 3 is right-recursive, and the last rule makes N2 nullable. That empty rule is fifth in the
  // list, and the report calls it rule#5.
  g.rules = {Rule{0, {n(1), t(0)}}, Rule{1, {n(0), t(1)}}, Rule{1, {t(2), n(2)}}, Rule{2, {t(3), n(2)}},
             Rule{2, {}}};
  return g;
}

TEST(PipelineDynamicCompile, PreconditionViolationsStopInTheirOrder) {
  // All four findings arrive in one stop, so the check does not end at the first violation. The
  // whole text is compared, which fixes wording, order and line breaks.
  const std::string expected =
      "[quarvel] grammar precondition violations:\n"
      "nullable nonterminals reachable at the table-build boundary: [2]. Rules with epsilon-productions or "
      "all-nullable RHS create reduce chains that the characterisation stage cannot handle when combined with "
      "recursion.\n"
      "zero-length productions reachable at the table-build boundary: rule#5: lhs=N2\n"
      "right-recursive cycle detected: [2]. Right recursion causes unbounded reduce chains in terminal "
      "characterisation. Convert to left recursion or inline the cycle.\n"
      "indirect left-recursive cycle detected: [0, 1]. Indirect left recursion may create unbounded GSS growth. "
      "Inline or rewrite the cycle.";
  try {
    run_dynamic_compile(violating_grammar(), small_vocab(), glr::TableConstruction::ExperimentalCoreMerged, {});
    ADD_FAILURE() << "expected a stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(std::string(stop.what()), expected);
  }
}

TEST(PipelineDynamicCompile, LeavesTheActiveCompileCounterAlone) {
  // The counter is shared by the process, so the test compares it with its earlier value and does
  // not assume zero.
  const auto before = ds::active_compile_count();
  compile_dynamic_from_source("start s; nt s ::= \"a\";", small_vocab(), glr::TableConstruction::Lalr, qvel_parse(),
                              {}, {});
  EXPECT_EQ(ds::active_compile_count(), before);
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
