// The JSON grammar of the demo with the cl100k_base vocabulary, replaying
// real documents token by token: at every step the mask bit of a token is
// set exactly when committing that token succeeds (each step checks a
// rotating eighth of the vocabulary, so every token is checked every eight
// steps), and every document is accepted and complete after the end token.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tbb/task_arena.h>

#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "runtime/artifact/dynamic_artifact.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/queries.hpp"
#include "route_switches_support.hpp"
#include "support/fewer_cases.hpp"
#include "support/mask_bits.hpp"
#include "support/shared_vocab.hpp"
#include "support/source_dir.hpp"

namespace quarvel::runtime {
namespace {

// Each compile below gets this id as its only end token, and the replay that checks completeness
// commits it by hand after a document's last token.
constexpr std::uint32_t END_OF_TEXT = 100257;

using test_support::shared_dir;

// Opened in binary mode so that the bytes reach the caller without newline translation. A path
// that cannot be opened gives an empty string rather than an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The grammar text and vocabulary are kept beside the compiled record so that a test can compile a
// second record from the same inputs and compare the two.
struct JsonFixture {
  std::shared_ptr<const Constraint> record;
  std::shared_ptr<const ds::Vocab> vocab;
  std::string grammar;
  std::vector<std::vector<std::uint32_t>> documents;
};

// Built once, on the first call, and then shared by the tests of the process, so they must treat
// it as read-only. The pointer leads into a function-local static and stays valid between tests.
// It is null when the shared directory is not found, and that result is kept as well.
const JsonFixture* fixture() {
  static const std::optional<JsonFixture> f = []() -> std::optional<JsonFixture> {
    auto dir = shared_dir();
    if (!dir) return std::nullopt;
    JsonFixture out;
    auto vocab = ds::vocab_from_pairs(test_support::load_cl100k_pairs());
    const std::string grammar = read_file(quarvel::test_support::source_dir() / "demo" / "json.qvel");
    compiler::pipeline::SourceFormat qvel = compiler::pipeline::qvel_source_format();
    const std::vector<std::uint32_t> end{END_OF_TEXT};
    out.record = dynamic_constraint_from_compile(compiler::pipeline::compile_dynamic_from_source(
        grammar, vocab, qvel.table_construction, qvel.parse, qvel.transform, end));
    out.vocab = vocab;
    out.grammar = grammar;
    std::ifstream in(*dir / "bench" / "schemas-public.jsonl");
    std::string line;
    // Short documents of varied shapes: nesting, escapes, numbers, non-ASCII.
    while (std::getline(in, line) && out.documents.size() < 40) {
      auto schema = nlohmann::json::parse(line);
      for (const auto& t : schema["tests"]) {
        auto tokens = t["tokens"].get<std::vector<std::uint32_t>>();
        // A longer document is left out whole, since a truncated one would not be complete JSON.
        // The count is tested again here because one line can hold several documents: with 39 kept
        // and three short ones on the line, only the first is added.
        if (tokens.size() <= 60 && out.documents.size() < 40) out.documents.push_back(std::move(tokens));
      }
    }
    return out;
  }();
  return f ? &*f : nullptr;
}

// Under CI (`CI` set) and scripts/test (`QUARVEL_REQUIRE_TEST_INPUTS`) a
// missing vocabulary fails the test: a skip there would hide that it never ran.
bool test_inputs_required() {
  for (const char* name : {"CI", "QUARVEL_REQUIRE_TEST_INPUTS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string word(value);
    // The cast matters because passing a negative char to tolower is undefined behaviour.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Unset, empty, "0" and "false" in any letter case count as off, and the loop then goes on to
    // the next name: CI=false with QUARVEL_REQUIRE_TEST_INPUTS=1 still makes the inputs required.
    if (!word.empty() && word != "0" && word != "false") return true;
  }
  return false;
}

// A macro rather than a function, because FAIL and GTEST_SKIP return from the function they stand
// in; inside a helper they would leave the test running with a null fixture.
#define REQUIRE_JSON_FIXTURE(f)                                                     \
  if ((f) == nullptr) {                                                             \
    if (test_inputs_required()) FAIL() << "shared vocabularies not found (required)"; \
    GTEST_SKIP() << "shared vocabularies not found";                                \
  }

using test_support::bit;

TEST(JsonOracleTest, MaskBitsMatchCommitsOnReplayedDocuments) {
  const JsonFixture* f = fixture();
  REQUIRE_JSON_FIXTURE(f);
  const std::uint32_t max_id = record_max_token_id(*f->record).value_or(0);
  // Each step tries every stride-th token, a different residue each step.
  const std::uint32_t stride = test_support::case_count(8u, 32u);
  // Runs on across documents instead of restarting, so a new document continues the rotation of
  // residues where the last one stopped.
  std::uint64_t step = 0;
  for (std::size_t d = 0; d < f->documents.size() && d < 4; ++d) {
    auto state = new_dynamic_runtime_state(*f->record);
    for (std::uint32_t next : f->documents[d]) {
      std::vector<std::uint32_t> mask = state_allowed_mask(*state, true);
      // With a stride of 8, step 10 starts at token 2 and tries 2, 10, 18 and so on, up to and
      // including max_id.
      for (std::uint32_t t = static_cast<std::uint32_t>(step % stride); t <= max_id; t += stride) {
        // A commit advances the state it is given, so each trial token gets its own clone and the
        // replayed state stays where the mask was computed.
        auto copy = clone_state_for_query(*state);
        const bool ok = commit::commit_ok(dynamic_commit_token(*copy, t));
        ASSERT_EQ(bit(mask, t), ok) << "document " << d << " step " << step << " token " << t << " "
                                    << commit::describe_token_bytes(commit::lookup_token_bytes(*f->record, t));
      }
      // The document's own token is checked at every step, as it usually falls outside the residue
      // tried above.
      ASSERT_TRUE(bit(mask, next));
      ASSERT_TRUE(commit::commit_ok(dynamic_commit_token(*state, next)));
      ++step;
    }
  }
}

TEST(JsonOracleTest, EveryRoadGivesTheSameMaskOnReplayedDocuments) {
  const JsonFixture* f = fixture();
  REQUIRE_JSON_FIXTURE(f);
  // The tally accumulates over the process, so only its growth during this test says anything.
  const std::uint64_t hits_before = dynamic_mask_route_tally().program_result_hits.load();
  for (std::size_t d = 4; d < f->documents.size() && d < 8; ++d) {
    auto state = new_dynamic_runtime_state(*f->record);
    std::size_t step = 0;
    for (std::uint32_t next : f->documents[d]) {
      const std::vector<std::uint32_t> mask = state_allowed_mask(*state, true);
      expect_same_mask_on_every_road(*state, mask, "document " + std::to_string(d) + " step " + std::to_string(step++));
      ASSERT_TRUE(commit::commit_ok(dynamic_commit_token(*state, next)));
    }
  }
  // Without a hit, the masks could all agree while the program-result cache had never answered.
  EXPECT_GT(dynamic_mask_route_tally().program_result_hits.load(), hits_before);
}

// Token programs answer the JSON grammar's masks; the same record without
// them walks the trie, through the long strings' chain regions or, with
// that road off, node by node: all three give the same words.
TEST(JsonOracleTest, TheWalkGivesTheMasksOfThePrograms) {
  const JsonFixture* f = fixture();
  REQUIRE_JSON_FIXTURE(f);
  compiler::pipeline::SourceFormat qvel = compiler::pipeline::qvel_source_format();
  const std::vector<std::uint32_t> end{END_OF_TEXT};
  ::setenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS", "off", 1);
  // Compiled while the variable is set, which is cleared straight afterwards so that later
  // compiles in the process are not affected.
  const std::shared_ptr<const Constraint> walk_only = dynamic_constraint_from_compile(
      compiler::pipeline::compile_dynamic_from_source(f->grammar, f->vocab, qvel.table_construction, qvel.parse,
                                                      qvel.transform, end));
  ::unsetenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS");
  // If this record held programs too, the comparisons below would set programs against programs.
  ASSERT_FALSE(walk_only->caches.initial_token_program_partition->value);
  RouteSwitchesGuard guard;
  // Keeps a stored whole mask from answering in place of the walk, above all on the second ask of
  // the same state.
  dynamic_mask_route_switches().whole_mask_cache = false;
  const std::uint64_t long_chains = dynamic_mask_route_tally().long_chains.load();
  for (std::size_t d = 8; d < f->documents.size() && d < 16; ++d) {
    auto state = new_dynamic_runtime_state(*f->record);
    std::size_t step = 0;
    for (std::uint32_t next : f->documents[d]) {
      const std::vector<std::uint32_t> mask = state_allowed_mask(*state, true);
      auto other = clone_state_for_query(*state);
      // The clone keeps the position reached in the document and only the record behind it is
      // swapped, which relies on both records coming from the same grammar, vocabulary and end
      // token. The pointer is not owning, so walk_only has to outlive the clone.
      other->constraint = walk_only.get();
      ASSERT_EQ(state_allowed_mask(*other, true), mask) << "document " << d << " step " << step;
      // Off for this one comparison and on again before the next step, so each step is walked both
      // ways.
      dynamic_mask_route_switches().long_chains = false;
      ASSERT_EQ(state_allowed_mask(*other, true), mask) << "document " << d << " step " << step << " (node by node)";
      dynamic_mask_route_switches().long_chains = true;
      ASSERT_TRUE(commit::commit_ok(dynamic_commit_token(*state, next)));
      ++step;
    }
  }
  EXPECT_GT(dynamic_mask_route_tally().long_chains.load(), long_chains);
}

TEST(JsonOracleTest, DocumentsAreAcceptedAndCompleteAfterTheEndToken) {
  const JsonFixture* f = fixture();
  REQUIRE_JSON_FIXTURE(f);
  for (std::size_t d = 0; d < f->documents.size(); ++d) {
    auto state = new_dynamic_runtime_state(*f->record);
    for (std::uint32_t next : f->documents[d]) {
      std::vector<std::uint32_t> mask = state_allowed_mask(*state, true);
      ASSERT_TRUE(bit(mask, next)) << "document " << d;
      ASSERT_TRUE(commit::commit_ok(dynamic_commit_token(*state, next))) << "document " << d;
    }
    // A closed JSON value alone does not complete the state; only the end token committed below
    // does.
    EXPECT_FALSE(state_is_complete(*state));
    ASSERT_TRUE(bit(state_allowed_mask(*state, true), END_OF_TEXT)) << "document " << d;
    ASSERT_TRUE(commit::commit_ok(dynamic_commit_token(*state, END_OF_TEXT)));
    EXPECT_TRUE(state_is_complete(*state)) << "document " << d;
  }
}

TEST(JsonOracleTest, TheRecordIsTheSameOnOneThread) {
  const JsonFixture* f = fixture();
  REQUIRE_JSON_FIXTURE(f);
  compiler::pipeline::SourceFormat qvel = compiler::pipeline::qvel_source_format();
  const std::vector<std::uint32_t> end{END_OF_TEXT};
  std::string one_thread;
  // Declared outside the arena's lambda because the trie comparison needs it after the arena has
  // finished.
  std::shared_ptr<const Constraint> record;
  // A concurrency of one keeps TBB work started inside execute on a single thread, whereas the
  // fixture's record was compiled without that limit.
  tbb::task_arena arena(1);
  arena.execute([&] {
    record = dynamic_constraint_from_compile(compiler::pipeline::compile_dynamic_from_source(
        f->grammar, f->vocab, qvel.table_construction, qvel.parse, qvel.transform, end));
    one_thread = artifact::encode_dynamic_constraint_artifact(*record);
  });
  // Comparing inside EXPECT_TRUE keeps a failure from printing both encoded artifacts.
  EXPECT_TRUE(one_thread == artifact::encode_dynamic_constraint_artifact(*f->record));
  expect_same_trie(*record->caches.dynamic_mask_vocab, *f->record->caches.dynamic_mask_vocab);
}

}  // namespace
}  // namespace quarvel::runtime
