// Commit against a brute-force language oracle, and the entry-point rules
// (counter, history, failures) as a table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "automata/lexer/compile.hpp"
#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "runtime/commit/commit.hpp"
#include "runtime/commit/commit_road.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/state.hpp"
#include "runtime/token_bytes_index.hpp"
#include "commit_test_support.hpp"
#include "../../compiler/glr/glr_test_support.hpp"

namespace quarvel::runtime::commit {
namespace {

using namespace testing;

// Every prefix (up to max_len bytes) of the byte strings of sentences with
// at most max_terms terminals, ignore lexemes optional at each boundary.
std::set<std::string> prefix_language(const Case& c, const grammar::GrammarDef& def, std::size_t max_terms,
                                      std::size_t max_len) {
  std::set<std::string> out;
  const auto n = static_cast<std::uint32_t>(c.lexemes.size());
  for (const auto& sentence : compiler::glr::testing::all_strings(n, max_terms)) {
    if (!compiler::glr::testing::earley_accepts(def, sentence)) continue;
    std::function<void(std::size_t, std::string)> expand = [&](std::size_t i, std::string text) {
      if (text.size() > max_len + 4) return;
      for (std::size_t k = 0; k <= std::min(text.size(), max_len); ++k) out.insert(text.substr(0, k));
      if (c.ignore) expand(i, text + *c.ignore);
      if (i == sentence.size()) return;
      for (const auto& l : c.lexemes[sentence[i]]) expand(i + 1, text + l);
    };
    expand(0, "");
  }
  return out;
}

TEST(CommitOracleTest, ByteCommitSucceedsExactlyOnPrefixesOfTheLanguage) {
  for (const Case& c : corpus()) {
    // Deep nesting needs long completions; keep the oracle's sentences complete.
    const std::size_t max_len = c.lexemes.size() >= 4 ? 4 : 5;
    for (std::uint8_t mode : {0, 2}) {
      auto f = build(c, mode);
      const std::set<std::string> prefixes = prefix_language(c, f->def, 2 * max_len, max_len);
      std::vector<std::string> texts;
      all_texts(alphabet_of(c), max_len, texts);
      for (const std::string& text : texts) {
        const bool expected = prefixes.count(text) > 0;
        // Whole, split at every point, and byte by byte.
        std::vector<std::vector<std::string>> splits{{text}};
        for (std::size_t k = 1; k < text.size(); ++k) splits.push_back({text.substr(0, k), text.substr(k)});
        std::vector<std::string> bytewise;
        for (char ch : text) bytewise.push_back(std::string(1, ch));
        splits.push_back(bytewise);
        for (const auto& parts : splits) {
          auto state = new_dynamic_runtime_state(f->record);
          bool ok = true;
          for (const auto& p : parts) ok = commit_ok(state_commit_bytes(*state, p)) && ok;
          EXPECT_EQ(ok, expected) << c.name << " mode " << int(mode) << " text '" << text << "' in "
                                  << parts.size() << " parts";
          EXPECT_EQ(state->stacks.empty(), !expected);
        }
      }
    }
  }
}

TEST(CommitEntryTest, CounterHistoryAndFailureRules) {
  auto f = token_fixture();
  struct Row {
    const char* name;
    std::vector<std::uint32_t> prefix;  // committed first, must succeed
    std::vector<std::uint32_t> tokens;  // then committed with commit_tokens
    std::optional<std::string> error;
    std::uint64_t counter_rise;
    std::size_t history_rise;
    bool failed_after;
  };
  const std::string unknown = "commit_token: token_id 77 not in vocabulary or special-token terminals";
  const std::vector<Row> rows = {
      {"empty sequence", {}, {}, std::nullopt, 0, 0, false},
      {"accepted token", {}, {0}, std::nullopt, 1, 1, false},
      {"empty-bytes token on a live state", {0}, {3}, std::nullopt, 1, 1, false},
      {"rejected token", {}, {1}, COMMIT_REJECTED, 1, 1, true},
      {"unknown id", {}, {77}, unknown, 0, 0, false},
      {"rejected middle token", {}, {0, 1, 2}, std::nullopt, 0, 0, false},
      {"unknown middle token", {}, {0, 77, 2}, unknown, 1, 1, false},
      {"special token alone", {0}, {9}, std::nullopt, 1, 1, false},
      {"special token on a fresh state", {}, {10}, std::nullopt, 1, 1, false},
  };
  for (const Row& r : rows) {
    auto state = new_dynamic_runtime_state(f->record);
    state->max_rollback_tokens = 8;
    ASSERT_TRUE(commit_ok(state_commit_tokens(*state, r.prefix))) << r.name;
    const std::uint64_t c0 = state->commit_counter;
    const std::size_t h0 = state->history.size();
    CommitResult res = state_commit_tokens(*state, r.tokens);
    if (std::string(r.name) == "rejected middle token") {
      // "[" then "]" are fine ("[]"), "x" after "[]" is not.
      EXPECT_EQ(res, std::optional<std::string>(COMMIT_REJECTED));
      EXPECT_EQ(state->commit_counter - c0, 3u);
      EXPECT_TRUE(state->stacks.empty());
      continue;
    }
    EXPECT_EQ(res, r.error) << r.name;
    EXPECT_EQ(state->commit_counter - c0, r.counter_rise) << r.name;
    EXPECT_EQ(state->history.size() - h0, r.history_rise) << r.name;
    EXPECT_EQ(state->stacks.empty(), r.failed_after) << r.name;
  }
  // The dynamic entry counts a refused unknown id too; each commit once.
  auto dynamic = new_dynamic_runtime_state(f->record);
  EXPECT_EQ(dynamic_commit_token(*dynamic, 77), std::optional<std::string>(unknown));
  EXPECT_EQ(dynamic->commit_counter, 1u);
  EXPECT_EQ(dynamic_commit_token(*dynamic, 1), std::optional<std::string>(COMMIT_REJECTED));
  EXPECT_EQ(dynamic->commit_counter, 2u);
  EXPECT_TRUE(dynamic->history.empty());
}

// A state reads token bytes through the table it keeps for its record, or
// through the map where the ids are too sparse for one: each token commit
// gives what the record's own lookup gives.
TEST(CommitEntryTest, StateTokenTableGivesTheRecordLookup) {
  // Far beyond twice the token count, yet small enough for the masks that
  // the cross-checked commits compute.
  const std::uint32_t far = 1000;
  for (const bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse ids" : "dense ids");
    auto f = sparse ? token_fixture({{far, "]"}}) : token_fixture();
    const std::vector<std::uint32_t> tokens = {0, 3, 2, far, 77, 9, 1, 4, 1, 1};
    auto state = new_dynamic_runtime_state(f->record);
    auto reference = new_dynamic_runtime_state(f->record);
    for (std::uint32_t t : tokens) {
      const CommitResult got = dynamic_commit_token(*state, t);
      const CommitResult want = token_known(f->record, t)
                                    ? commit_token_core(f->record, reference->stacks, *reference, t)
                                    : CommitResult{unknown_token_message(t)};
      ASSERT_EQ(got, want) << t;
      ASSERT_TRUE(stacks_maps_equal(state->stacks, reference->stacks)) << t;
      EXPECT_EQ(state->token_table_record, &f->record);
      EXPECT_EQ(state->token_table, token_bytes_index_of(f->record));
      EXPECT_EQ(state->token_table == nullptr, sparse);
    }
  }
}

TEST(CommitEntryTest, ByteCommitsAndFailedStates) {
  auto f = token_fixture();
  auto state = new_dynamic_runtime_state(f->record);
  state->max_rollback_tokens = 4;
  // The empty byte string succeeds and changes only the counter.
  EXPECT_TRUE(commit_ok(state_commit_bytes(*state, "")));
  EXPECT_EQ(state->commit_counter, 1u);
  EXPECT_TRUE(state->history.empty());
  EXPECT_EQ(state_commit_bytes(*state, "]"), std::optional<std::string>(COMMIT_REJECTED));
  EXPECT_TRUE(state->stacks.empty());
  EXPECT_EQ(state->commit_counter, 2u);
  // On a failed state: empty bytes succeed and stay failed; tokens fail.
  EXPECT_TRUE(commit_ok(state_commit_bytes(*state, "")));
  EXPECT_TRUE(state->stacks.empty());
  EXPECT_EQ(state_commit_token(*state, 3), std::optional<std::string>(COMMIT_REJECTED));
  EXPECT_EQ(state_commit_token(*state, 0), std::optional<std::string>(COMMIT_REJECTED));
}

TEST(CommitEntryTest, ValidateTokensLeavesTheStateAlone) {
  auto f = token_fixture();
  auto state = new_dynamic_runtime_state(f->record);
  state->max_rollback_tokens = 4;
  const std::vector<std::uint32_t> none;
  EXPECT_TRUE(state_validate_tokens(*state, none).empty());
  const std::vector<std::uint32_t> ids{0, 2, 0, 1};  // "[x[" then "]" is fine; "[x" then "[" is not
  EXPECT_EQ(state_validate_tokens(*state, ids), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(state->commit_counter, 0u);
  EXPECT_TRUE(state->history.empty());
  EXPECT_EQ(state->stacks.size(), 1u);
}

TEST(CommitEntryTest, SettingsAndDescriptions) {
  for (const char* on : {"1", "on", " Yes ", "TRUE"}) EXPECT_TRUE(switch_setting_on(std::string(on))) << on;
  for (const char* off : {"", "0", "2", "enabled", "no"}) EXPECT_FALSE(switch_setting_on(std::string(off))) << off;
  EXPECT_FALSE(switch_setting_on(std::nullopt));
  EXPECT_EQ(describe_token_bytes(std::nullopt), "<no vocabulary bytes>");
  EXPECT_EQ(describe_token_bytes(std::string_view("a\"\\\n\x01\xff", 6)), "b\"a\\\"\\\\\\n\\x01\\xff\"");
}

}  // namespace
}  // namespace quarvel::runtime::commit
