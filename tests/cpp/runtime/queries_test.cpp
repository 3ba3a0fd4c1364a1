// Completion and forced tokens over every table construction: merged rows
// carry reductions on the end of input that no stack of an unfinished text
// can finish, so completion must follow the reductions to an accept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "runtime/commit/commit.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/queries.hpp"
#include "support/source_dir.hpp"

namespace quarvel::runtime {
namespace {

using compiler::glr::TableConstruction;

// Compiles the demo JSON grammar with each of three table constructions and asks the resulting
// states whether the text so far is complete. Each case commits its text as raw bytes to a fresh
// state, then queries it, so no case sees another's parse. The first test has no end token and
// also checks the forced tokens; the second adds one and checks that it alone completes the parse.
std::string demo_json_grammar() {
  std::ifstream in(quarvel::test_support::source_dir() / "demo" / "json.qvel", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One token per byte of the texts below, so every text is a token sequence.
std::shared_ptr<const ds::Vocab> byte_vocab() {
  // An id is the byte's position in the string, so "e" is 23, the token forced after "tru".
  // Repeating a byte would give it two ids and shift the later ones.
  ds::VocabPairs pairs;
  const std::string bytes = "[]{}\",:0123456789 abtrue";
  for (std::size_t i = 0; i < bytes.size(); ++i) pairs.emplace_back(static_cast<std::uint32_t>(i), bytes.substr(i, 1));
  return ds::vocab_from_pairs(std::move(pairs));
}

std::shared_ptr<const Constraint> compile(const std::string& grammar, TableConstruction construction,
                                          std::vector<std::uint32_t> end_ids) {
  compiler::pipeline::SourceFormat qvel = compiler::pipeline::qvel_source_format();
  return dynamic_constraint_from_compile(compiler::pipeline::compile_dynamic_from_source(
      grammar, byte_vocab(), construction, qvel.parse, qvel.transform, end_ids));
}

struct CompletionCase {
  const char* text;
  bool complete;
  std::vector<std::uint32_t> forced;
};

TEST(QueriesTest, CompletionIsExactUnderEveryConstruction) {
  // "12" is complete although more digits could follow, so completeness does not mean that the
  // text must stop. "{\"a\": {}" closes only the inner object and stays incomplete.
  const std::vector<CompletionCase> cases = {
      {"", false, {}},        {"[1", false, {}},         {"{\"a\": 1", false, {}}, {"{\"a\": {}", false, {}},
      {"[[1], [", false, {}}, {"tru", false, {23}},      {"[1]", true, {}},        {"{\"a\": {}}", true, {}},
      {"12", true, {}},       {" [1, 2] ", true, {}},    {"true", true, {}},       {"{\"a\": [1]}", true, {}},
  };
  const std::string grammar = demo_json_grammar();
  for (TableConstruction construction :
       {TableConstruction::LegacyRowBisim, TableConstruction::Lalr, TableConstruction::ExperimentalCoreMerged}) {
    auto record = compile(grammar, construction, {});
    for (const CompletionCase& c : cases) {
      SCOPED_TRACE(std::string(compiler::glr::construction_name(construction)) + " text=" + c.text);
      auto state = new_dynamic_runtime_state(*record);
      ASSERT_TRUE(commit::commit_ok(commit::state_commit_bytes(*state, c.text)));
      EXPECT_EQ(state_is_complete(*state), c.complete);
      EXPECT_EQ(forced_tokens(*state, true), c.forced);
    }
  }
}

TEST(QueriesTest, EndTokenCompletesOnlyAfterAWholeValue) {
  // Lies outside the byte vocabulary, whose ids run from 0 to 23, so it cannot be mistaken for a
  // text token.
  constexpr std::uint32_t END = 40;
  const std::string grammar = demo_json_grammar();
  for (TableConstruction construction :
       {TableConstruction::LegacyRowBisim, TableConstruction::Lalr, TableConstruction::ExperimentalCoreMerged}) {
    SCOPED_TRACE(std::string(compiler::glr::construction_name(construction)));
    auto record = compile(grammar, construction, {END});
    for (const char* text : {"[1", "[1]", "{\"a\": {}"}) {
      auto state = new_dynamic_runtime_state(*record);
      ASSERT_TRUE(commit::commit_ok(commit::state_commit_bytes(*state, text)));
      // With an end token configured, even the whole value "[1]" is not complete until that token
      // is committed.
      EXPECT_FALSE(state_is_complete(*state)) << text;
      const bool whole = std::string(text) == "[1]";
      // After an unfinished text the end token must be refused, and the refusal must not make the
      // state complete.
      EXPECT_EQ(commit::commit_ok(commit::state_commit_token(*state, END)), whole) << text;
      EXPECT_EQ(state_is_complete(*state), whole) << text;
    }
  }
}

}  // namespace
}  // namespace quarvel::runtime
