// demo/json.qvel with cl100k_base: every character-type partition builds its
// L1 artifact with its profile line, and the naive model agrees on a sample
// of each partition's tokens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_driver.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_dwa_assembly.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_test_support.hpp"
#include "l1_test_support.hpp"
#include "l1_naive_model.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

// Every k-th token of the partition, about `about` of them.
std::vector<std::uint32_t> token_sample(const ds::Vocab& part, std::size_t about) {
  std::vector<std::uint32_t> sample;
  const std::size_t step = std::max<std::size_t>(1, part.size() / about);
  for (std::size_t i = 0; i < part.size(); i += step) sample.push_back(part.entries()[i].token_id);
  return sample;
}

// Builds the L1 artifact of every character-type partition of `vocab` with
// profiling on; `check(label, part, artifact, profile lines)`.
template <typename Check>
void build_every_partition(const automata::lexer::DFA& lexer, std::uint32_t terminals, const ds::Vocab& vocab,
                           Check check) {
  const std::vector<std::uint8_t> relevant(terminals, 1);
  const auto dense = std::make_shared<const std::vector<std::uint32_t>>(build_dense_transition_table(lexer));
  const VocabPartitionList partitions = partition_vocab_char_type(vocab);
  setenv("QUARVEL_PROFILE_COMPILE", "1", 1);
  for (std::size_t p = 0; p < partitions->partitions.size(); ++p) {
    const ds::Vocab& part = *partitions->partitions[p];
    const std::string label = "p" + std::to_string(p);
    SCOPED_TRACE(label);
    ::testing::internal::CaptureStderr();
    const std::optional<MappedArtifact> artifact =
        build_l1(label, lexer, part, terminals, relevant, dense, nullptr, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    check(label, part, artifact, err);
    if (std::getenv("QUARVEL_L1_TEST_SHOW")) std::fprintf(stderr, "%s %s", label.c_str(), err.c_str());
  }
  unsetenv("QUARVEL_PROFILE_COMPILE");
}

TEST(BuildL1Json, EveryCharTypePartitionMatchesTheNaiveModelOnASample) {
  const auto vocab = testing::load_cl100k();
  L1_REQUIRE_CL100K(vocab);
  const auto fixture = testing::grammar_fixture(testing::demo_json_qvel());
  const automata::lexer::DFA& lexer = fixture.tokenizer->dfa();
  const std::uint32_t terminals = fixture.num_terminals();
  const std::vector<std::uint8_t> relevant(terminals, 1);
  build_every_partition(lexer, terminals, *vocab, [&](const std::string& label, const ds::Vocab& part,
                                                      const std::optional<MappedArtifact>& artifact,
                                                      const std::string& err) {
    if (part.empty()) {
      EXPECT_FALSE(artifact);
      return;
    }
    ASSERT_TRUE(artifact);
    EXPECT_NE(err.find("[quarvel/profile][l1] partition=" + label + " vocab_tokens=" + std::to_string(part.size())),
              std::string::npos);
    const std::vector<std::uint32_t> sample = token_sample(part, 2000);
    EXPECT_GE(testing::expect_artifact_matches_naive_model(*artifact, lexer, part, terminals, relevant, {}, sample),
              sample.size());
  });
}

// The JSON lexer as one dispatch state per terminal, with a byte move added
// to its start state so that it is a generic epsilon lexer: every partition
// takes the analysis view its size calls for under the real budgets (the
// probe for the large ones), and the naive model agrees on a sample.
TEST(BuildL1Json, GenericEpsilonLexerTakesTheViewItsSizeCallsFor) {
  const auto vocab = testing::load_cl100k();
  L1_REQUIRE_CL100K(vocab);
  const auto fixture = testing::grammar_fixture(testing::demo_json_qvel(), true);
  automata::lexer::DFA lexer = fixture.tokenizer->dfa();
  ASSERT_TRUE(is_structured_dispatch(lexer));
  lexer.states[0].transitions.push_back({static_cast<std::uint8_t>('"'), lexer.states[0].epsilon_targets.front()});
  const std::uint32_t terminals = fixture.num_terminals();
  const std::vector<std::uint8_t> relevant(terminals, 1);
  const L1ViewBudgets budgets;
  std::set<std::string> views;
  build_every_partition(lexer, terminals, *vocab, [&](const std::string&, const ds::Vocab& part,
                                                      const std::optional<MappedArtifact>& artifact,
                                                      const std::string& err) {
    if (part.empty()) return;
    ASSERT_TRUE(artifact);
    const std::string expected =
        !l1_view_budgeted(part.size(), lexer.state_count(), budgets) ? "token_bounded"
        : part.size() >= budgets.probe_from_tokens                  ? "relevant_powerset_probe"
                                                                     : "token_bounded_budgeted";
    EXPECT_NE(err.find("[quarvel/profile][l1_generic_nfa_exact] analysis_view=" + expected + " raw_states=" +
                       std::to_string(lexer.state_count()) + " "),
              std::string::npos)
        << err;
    views.insert(expected);
    const std::vector<std::uint32_t> sample = token_sample(part, 1000);
    EXPECT_GE(testing::expect_artifact_matches_naive_model(*artifact, lexer, part, terminals, relevant, {}, sample),
              sample.size());
  });
  EXPECT_EQ(views, (std::set<std::string>{"token_bounded", "relevant_powerset_probe"}));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
