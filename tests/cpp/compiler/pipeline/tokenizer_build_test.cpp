/*
 * Builds tokenizers from small grammars and checks that the accept groups of the DFA are the
 * terminal ids, however the terminals are split into partitions. Most checks run bytes through the
 * DFA by hand with accepted() and look at the groups reached. Others cover the switches read from
 * the environment, the partition report lines and the stop on lists of unequal length. Tests that
 * rely on default switches skip themselves when a relevant variable is set.
 */
#include "compiler/pipeline/tokenizer_build.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/pipeline/tokenizer_partitions.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using grammar::GrammarDef;
using grammar::Terminal;

// One terminal of each kind used here, with ids equal to their positions, so an expected group
// number can be read straight off this list.
GrammarDef three_terminals() {
  GrammarDef g;
  g.terminals.push_back({Terminal::Literal{0, "ab"}});
  g.terminals.push_back({Terminal::Pattern{1, "[0-9]+", false}});
  g.terminals.push_back({Terminal::SpecialToken{2, 7}});
  return g;
}

// The groups the DFA accepts after `bytes` from the start state's closure.
std::vector<std::uint32_t> accepted(const automata::lexer::DFA& dfa, std::string_view bytes) {
  const std::uint32_t start = 0;
  automata::lexer::StateSet states = automata::lexer::epsilon_closure(dfa, {&start, 1});
  // Iterating as unsigned char keeps bytes from 0x80 up from turning negative. Once no state is
  // left, no group can be reported.
  for (unsigned char b : bytes) states = automata::lexer::step_states(dfa, states, b);
  std::vector<std::uint32_t> groups;
  // Looping over groups on the outside gives an ascending list, and the break keeps a group from
  // appearing twice when several states accept it.
  for (std::uint32_t g = 0; g < dfa.group_count(); ++g) {
    for (std::uint32_t q : states) {
      if (dfa.states[q].finalizers.contains(g)) {
        groups.push_back(g);
        break;
      }
    }
  }
  return groups;
}

TEST(PipelineTokenizerBuild, GroupsAreTerminalIdsWithEitherPartitioning) {
  const GrammarDef g = three_terminals();
  for (auto [singletons, adaptive] : {std::pair{false, false}, {true, false}, {true, true}}) {
    SCOPED_TRACE(::testing::Message() << singletons << adaptive);
    automata::lexer::Tokenizer t = build_tokenizer_explicit(g, singletons, adaptive);
    EXPECT_EQ(t.terminal_count(), 3u);
    ASSERT_NE(t.terminal_exprs(), nullptr);
    EXPECT_EQ(t.terminal_exprs()->size(), 3u);
    EXPECT_EQ(t.dfa().group_count(), 3u);
    // Separate partitions without merging are reached through a dispatch state.
    EXPECT_EQ(t.dfa().has_epsilon_targets(), singletons && !adaptive);
    EXPECT_EQ(accepted(t.dfa(), "ab"), std::vector<std::uint32_t>{0});
    EXPECT_EQ(accepted(t.dfa(), "2024"), std::vector<std::uint32_t>{1});
    // "a" is only a prefix of the literal "ab", so the DFA is still alive here but accepts
    // nothing.
    EXPECT_TRUE(accepted(t.dfa(), "a").empty());
    EXPECT_TRUE(accepted(t.dfa(), "").empty());  // the special token matches no bytes
  }
}

TEST(PipelineTokenizerBuild, EnvironmentEntryMatchesExplicitDefault) {
  // The test binary runs without QUARVEL_LEXER_SINGLETONS: off.
  if (platform::read_setting(kLexerSingletonsVariable)) GTEST_SKIP();
  const GrammarDef g = three_terminals();
  EXPECT_TRUE(automata::lexer::lexer_dfa_eq(build_tokenizer(g).dfa(), build_tokenizer_explicit(g, false, {}).dfa()));
  // Three terminals are far below the 96 at which the dynamic build starts to split, so both
  // builds must give the same DFA.
  EXPECT_TRUE(automata::lexer::lexer_dfa_eq(build_dynamic_tokenizer(g).dfa(), build_tokenizer(g).dfa()));
}

TEST(PipelineTokenizerBuild, SingletonSwitchIsStrict) {
  // Case and surrounding spaces are ignored, and the fallback argument is used only when there is
  // no value; an unknown word stops instead of falling back.
  EXPECT_TRUE(platform::parse_strict_bool(kLexerSingletonsVariable, std::string("Yes "), false));
  EXPECT_FALSE(platform::parse_strict_bool(kLexerSingletonsVariable, std::nullopt, false));
  for (const char* bad : {"maybe", "", " Sometimes "}) {
    try {
      platform::parse_strict_bool(kLexerSingletonsVariable, std::string(bad), false);
      ADD_FAILURE() << bad;
    } catch (const InternalStop& stop) {
      // The message shows the word after trimming and lowercasing, not the raw text: " Sometimes "
      // is reported as "sometimes".
      std::string word = std::string(bad) == " Sometimes " ? "sometimes" : std::string(bad);
      EXPECT_EQ(std::string(stop.what()), "invalid QUARVEL_LEXER_SINGLETONS=" + word +
                                              "; expected one of 1/0, true/false, yes/no, or on/off");
    }
  }
}

TEST(PipelineTokenizerBuild, PartitionDetailLines) {
  GrammarDef g = three_terminals();
  const std::vector<std::string> labels = terminal_labels(g);
  // A literal is labelled by its text, a pattern by its source and a special token by its token
  // id, not its terminal id.
  EXPECT_EQ(labels, (std::vector<std::string>{"ab", "[0-9]+", "@token(7)"}));

  EXPECT_EQ(lexer_partition_detail_lines(g, labels, assign_lexer_partition_ids(3, g.lexer_partitions, false)),
            std::vector<std::string>{
                "lexer_partition id=0 names={\"<default>\"} terminals=3 labels=[ab, [0-9]+, @token(7)]"});

  // Terminals 0 and 2 share a name and so one partition, although terminal 1 lies between them.
  // The unnamed terminal 1 falls into the default partition, which gets id 1 because it is met
  // second.
  g.lexer_partitions = {{0, "words"}, {2, "words"}};
  EXPECT_EQ(lexer_partition_detail_lines(g, labels, assign_lexer_partition_ids(3, g.lexer_partitions, false)),
            (std::vector<std::string>{
                "lexer_partition id=0 names={\"words\"} terminals=2 labels=[ab, @token(7)]",
                "lexer_partition id=1 names={\"<default>\"} terminals=1 labels=[[0-9]+]"}));

  // Singletons: one line per terminal whatever the names.
  EXPECT_EQ(lexer_partition_detail_lines(g, labels, assign_lexer_partition_ids(3, g.lexer_partitions, true)),
            (std::vector<std::string>{
                "lexer_partition id=0 names={\"words\"} terminals=1 labels=[ab]",
                "lexer_partition id=1 names={\"<default>\"} terminals=1 labels=[[0-9]+]",
                "lexer_partition id=2 names={\"words\"} terminals=1 labels=[@token(7)]"}));
}

TEST(PipelineTokenizerBuild, MismatchedListsStop) {
  // Each expression needs a name and a partition id. The first call leaves out the id, the second
  // the name.
  EXPECT_THROW(build_tokenizer_from_partitions({automata::lexer::Expr::u8_seq("a")}, {"a"}, {}, false),
               InternalStop);
  EXPECT_THROW(build_tokenizer_from_partitions({automata::lexer::Expr::u8_seq("a")}, {}, {0}, false),
               InternalStop);
}

}  // namespace
}  // namespace quarvel::compiler::pipeline

namespace quarvel::compiler::pipeline {
namespace {

TEST(PipelineTokenizerBuild, DynamicPathSplitsFromNinetySixTerminals) {
  // Either variable could override the rule based on the terminal count, which is the thing tested
  // here.
  if (platform::read_setting(kLexerSingletonsVariable) || platform::read_setting(kLexerAdaptiveVariable)) {
    GTEST_SKIP();
  }
  for (std::uint32_t n : {95u, 96u}) {
    SCOPED_TRACE(n);
    GrammarDef g;
    // The literals run from "k0" up, so some are prefixes of others: after "k42" only terminal 42
    // may be accepted, not terminal 4.
    for (std::uint32_t i = 0; i < n; ++i) g.terminals.push_back({Terminal::Literal{i, "k" + std::to_string(i)}});
    automata::lexer::Tokenizer t = build_dynamic_tokenizer(g);
    EXPECT_EQ(t.terminal_count(), n);
    // One partition per terminal without merging: a dispatch over n roots.
    const auto& start = t.dfa().states[0];
    // With 95 terminals there is a single root and no dispatch; with 96 the start state has an
    // epsilon edge to each of 96 roots.
    EXPECT_EQ(start.epsilon_targets.size(), n == 96 ? 96u : 0u);
    EXPECT_EQ(accepted(t.dfa(), "k42"), std::vector<std::uint32_t>{42});
  }
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
