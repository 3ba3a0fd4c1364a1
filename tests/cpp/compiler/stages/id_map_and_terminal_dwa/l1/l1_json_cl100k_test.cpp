// demo/json.qvel with cl100k_base: every character-type partition builds its
// L1 artifact with its profile line, and the naive model agrees on a sample
// of each partition's tokens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_driver.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_test_support.hpp"
#include "l1_naive_model.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

std::shared_ptr<const ds::Vocab> load_cl100k() {
  ds::VocabPairs pairs = testing::load_cl100k_pairs();
  if (pairs.empty()) return nullptr;
  return ds::Vocab::from_pairs(std::move(pairs));
}

TEST(BuildL1Json, EveryCharTypePartitionMatchesTheNaiveModelOnASample) {
  const auto vocab = load_cl100k();
  if (!vocab) GTEST_SKIP() << "cl100k_base not found";
  const auto fixture = testing::grammar_fixture(testing::demo_json_qvel());
  const automata::lexer::DFA& lexer = fixture.tokenizer->dfa();
  const std::uint32_t terminals = fixture.num_terminals();
  const std::vector<std::uint8_t> relevant(terminals, 1);
  const auto dense = std::make_shared<const std::vector<std::uint32_t>>(build_dense_transition_table(lexer));
  const VocabPartitionList partitions = partition_vocab_char_type(*vocab);

  setenv("QUARVEL_PROFILE_COMPILE", "1", 1);
  for (std::size_t p = 0; p < partitions->partitions.size(); ++p) {
    const ds::Vocab& part = *partitions->partitions[p];
    const std::string label = "p" + std::to_string(p);
    SCOPED_TRACE(label);
    ::testing::internal::CaptureStderr();
    const std::optional<MappedArtifact> artifact =
        build_l1(label, lexer, part, terminals, relevant, dense, nullptr, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (part.empty()) {
      EXPECT_FALSE(artifact);
      continue;
    }
    ASSERT_TRUE(artifact);
    EXPECT_NE(err.find("[quarvel/profile][l1] partition=" + label + " vocab_tokens=" + std::to_string(part.size())),
              std::string::npos);
    // Every k-th token, about 2000 of them.
    std::vector<std::uint32_t> sample;
    const std::size_t step = std::max<std::size_t>(1, part.size() / 2000);
    for (std::size_t i = 0; i < part.size(); i += step) sample.push_back(part.entries()[i].token_id);
    const std::size_t checked =
        testing::expect_artifact_matches_naive_model(*artifact, lexer, part, terminals, relevant, {}, sample);
    EXPECT_GE(checked, sample.size());
    if (std::getenv("QUARVEL_L1_TEST_SHOW")) std::fprintf(stderr, "%s checked=%zu %s", label.c_str(), checked, err.c_str());
  }
  unsetenv("QUARVEL_PROFILE_COMPILE");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
