/*
 * Checks the report that compares two vocabulary tokens, by reading what it writes to stderr. One
 * test sets an environment variable, runs vocab_equiv on random DFAs and expects the reported
 * pairs to follow from the classes it returns. The other calls verify_token_pair itself with
 * chosen indices, batch sizes and start lists, then tries the parser for a textual pair. Both
 * capture stderr around a call, keep the tagged lines and match substrings, so timings may vary.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_pair_verification.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/partition_oracle.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signatures.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// Filters by tag, so unrelated diagnostics on stderr do not upset the line counts the tests
// compare.
std::vector<std::string> pair_lines(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);)
    if (line.find("[vocab_pair_verify]") != std::string::npos) out.push_back(line);
  return out;
}

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

TEST(TokenPairVerification, PairsFromTheFinalClassesAgreeWithTheClasses) {
  std::mt19937 rng(109);
  // "b" stands at index 1 and again at 11. Equal byte strings act alike from every start, so a
  // class of two members is expected whatever the random DFA does.
  const std::vector<std::string> owned = {"a", "b", "ab", "ba", "cc", "c", "dd", "aa", "e", "zz", "abc", "b"};
  const std::vector<std::string_view> tokens(owned.begin(), owned.end());
  // The setting is process-wide and has to be in place before vocab_equiv runs; it holds for every
  // round of the loop.
  setenv("QUARVEL_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES", "1", 1);
  int equivalent = 0, different = 0;
  for (int round = 0; round < 60; ++round) {
    const AnalysisView view = table_analysis_view(build_raw_lexer_table(testing::random_dfa(rng, 2 + rng() % 8)));
    std::vector<std::uint64_t> starts;
    for (std::uint32_t s = 0; s < view.state_count(); ++s) starts.push_back(s);
    VocabEquivSettings settings;
    // Sizes 1 to 3 vary how the starts are split, while the report must still count all of them.
    settings.batch_size = 1 + rng() % 3;
    ::testing::internal::CaptureStderr();
    const VocabEquivResult result = vocab_equiv(view, tokens, starts, {}, nullptr, nullptr, nullptr, nullptr, settings);
    const std::vector<std::string> lines = pair_lines(::testing::internal::GetCapturedStderr());
    const auto& classes = result.classes;
    // The expected equivalent pair is the first two members of the first class, in result order,
    // that has at least two.
    const auto shared = std::find_if(classes.begin(), classes.end(), [](const auto& c) { return c.size() >= 2; });
    // Counts the lines accounted for so far. The equivalent pair comes first if there is one, then
    // the different pair, so a round expects 0, 1 or 2 lines.
    std::size_t next = 0;
    if (shared != classes.end()) {
      ASSERT_LT(next, lines.size());
      EXPECT_TRUE(has(lines[next], "left=" + std::to_string((*shared)[0]) + " right=" +
                                       std::to_string((*shared)[1]) + " result=equivalent states=" +
                                       std::to_string(starts.size())))
          << lines[next];
      ++next;
      ++equivalent;
    }
    // Two classes differ by definition, so their first members form the second pair. The witness
    // state depends on the random DFA and is left open.
    if (classes.size() >= 2) {
      ASSERT_LT(next, lines.size());
      EXPECT_TRUE(has(lines[next], "left=" + std::to_string(classes[0][0]) + " right=" +
                                       std::to_string(classes[1][0]) + " result=different witness_state="))
          << lines[next];
      ++next;
      ++different;
    }
    // Catches surplus lines, which the checks above would pass over.
    EXPECT_EQ(lines.size(), next);
  }
  unsetenv("QUARVEL_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES");
  // Guards against a vacuous loop: both kinds of pair must occur in more than 10 of the 60 rounds.
  EXPECT_GT(equivalent, 10);
  EXPECT_GT(different, 10);
}

TEST(TokenPairVerification, DirectChecks) {
  std::mt19937 rng(3);
  const AnalysisView view = table_analysis_view(build_raw_lexer_table(testing::random_dfa(rng, 6)));
  const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(view, {}, nullptr, nullptr);
  const std::vector<std::string_view> tokens = {"a", "a", "c"};
  const std::vector<std::uint64_t> starts = {0, 1, 2, 3, 4, 5};
  // Offset by 10 from the start indices, so a report that printed an index in place of a view
  // state would fail to match.
  const std::vector<std::uint64_t> view_states = {10, 11, 12, 13, 14, 15};
  auto line_of = [&](std::span<const std::uint64_t> s, std::uint64_t batch, std::uint64_t left, std::uint64_t right) {
    ::testing::internal::CaptureStderr();
    verify_token_pair({dfa, tokens, s, view_states, batch, false}, left, right);
    const std::vector<std::string> lines = pair_lines(::testing::internal::GetCapturedStderr());
    // Any count but one yields a text that matches none of the expectations below, so missing or
    // doubled reports fail.
    return lines.size() == 1 ? lines[0] : std::string("lines: ") + std::to_string(lines.size());
  };
  EXPECT_TRUE(has(line_of(starts, 0, 0, 1), "left=0 right=1 result=equivalent states=6 total_ms="));
  EXPECT_TRUE(has(line_of(starts, 2, 2, 2), "result=equivalent states=6"));
  // Index 3 equals the token count and is out of range: the result is invalid, not a crash or a
  // comparison.
  EXPECT_TRUE(has(line_of(starts, 2, 3, 0), "left=3 right=0 result=invalid states=6 total_ms=0.000"));
  // With no start there is nothing to tell "a" and "c" apart, so even this pair counts as
  // equivalent.
  EXPECT_TRUE(has(line_of({}, 2, 0, 2), "result=equivalent states=0"));
  // A pair that differs names the view state of its first differing start.
  TrieWalkScratch scratch(1, dfa.output_count);
  // 6, the number of starts, means that no difference was found.
  std::uint64_t first = 6;
  for (std::uint64_t i = 0; i < 6 && first == 6; ++i) {
    std::uint64_t a = 0, b = 0;
    token_state_row(dfa, "a", std::span<const std::uint64_t>(&starts[i], 1), 1, scratch, std::span(&a, 1));
    token_state_row(dfa, "c", std::span<const std::uint64_t>(&starts[i], 1), 1, scratch, std::span(&b, 1));
    if (a != b) first = i;
  }
  // In a random DFA the two tokens may act alike from all six starts; then there is no witness to
  // check.
  if (first < 6) {
    // The count stops at the witness, not at the end of its batch of 4: a first difference at
    // start 1 gives witness_state=11 and states_checked=2.
    EXPECT_TRUE(has(line_of(starts, 4, 0, 2), "result=different witness_state=" + std::to_string(10 + first) +
                                                  " states_checked=" + std::to_string(first + 1)));
  }
  // A leading plus and a space after the comma are accepted; a missing, extra, negative or
  // non-numeric part gives no pair.
  for (auto [text, expected] : std::vector<std::pair<const char*, std::optional<std::pair<std::uint64_t, std::uint64_t>>>>{
           {"3,7", std::pair<std::uint64_t, std::uint64_t>{3, 7}},
           {"+3, 7", std::pair<std::uint64_t, std::uint64_t>{3, 7}},
           {"3,7,9", std::nullopt},
           {"3", std::nullopt},
           {"3,x", std::nullopt},
           {"3,", std::nullopt},
           {"-3,7", std::nullopt}})
    EXPECT_EQ(parse_token_pair(text), expected) << text;
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
