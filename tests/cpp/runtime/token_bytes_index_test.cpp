// The commit's by-id table of token bytes, the packed acceptance lists of
// the lexer and its future briefs: each gives what the map or the lexer's
// own sets give.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/commit/commit.hpp"
#include "runtime/constraint.hpp"
#include "runtime/token_bytes_index.hpp"

namespace quarvel::runtime {
namespace {

std::shared_ptr<const TokenBytes> bytes_of(const std::vector<std::pair<std::uint32_t, std::string>>& entries) {
  auto bytes = std::make_shared<TokenBytes>();
  for (const auto& [id, text] : entries) (*bytes)[id] = text;
  return bytes;
}

struct IndexCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  bool dense;
};

TEST(TokenBytesIndex, DenseOnlyWhereIdsAreDenseAndAgreesWithTheMap) {
  const std::vector<IndexCase> cases = {
      {"dense with holes and an empty token", {{0, "a"}, {1, ""}, {3, "ccc"}, {4, std::string("\0\xff", 2)}}, true},
      {"largest just below twice the count", {{0, "x"}, {2, "y"}, {5, "z"}}, true},
      {"largest at twice the count", {{0, "x"}, {4, "y"}}, false},
      {"huge sparse ids", {{0, "a"}, {1u << 28, "b"}}, false},
      {"empty", {}, false},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    Constraint record;
    record.token_bytes = bytes_of(c.entries);
    const TokenBytesIndex* index = token_bytes_index_of(record);
    EXPECT_EQ(index != nullptr, c.dense);
    const std::uint32_t last = c.entries.empty() ? 0 : c.entries.back().first;
    if (index != nullptr) {
      std::vector<std::uint32_t> absent;
      for (std::uint32_t id = 0; id <= last; ++id)
        if (!record.token_bytes->contains(id)) absent.push_back(id);
      EXPECT_EQ(index->absent, absent);
    }
    for (std::uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 6u, last, last + 1, 0xFFFFFFFFu}) {
      const auto it = record.token_bytes->find(id);
      const std::optional<std::string_view> want =
          it == record.token_bytes->end() ? std::nullopt : std::optional<std::string_view>(it->second);
      EXPECT_EQ(commit::lookup_token_bytes(record, id), want) << id;
    }
  }
}

// A record whose caches carry another map's table reads its own map.
TEST(TokenBytesIndex, TableOfAnotherMapIsNotRead) {
  Constraint record;
  record.token_bytes = bytes_of({{0, "own"}, {1, "bytes"}});
  record.caches.token_bytes_index = token_bytes_index_cell(bytes_of({{0, "other"}, {1, "map"}}));
  EXPECT_EQ(token_bytes_index_of(record), nullptr);
  EXPECT_EQ(commit::lookup_token_bytes(record, 0), std::optional<std::string_view>("own"));
}

// States of one record on many threads build the table once and all read it.
TEST(TokenBytesIndex, FirstUseOnManyThreads) {
  Constraint record;
  auto bytes = std::make_shared<TokenBytes>();
  for (std::uint32_t v = 0; v < 5000; ++v) (*bytes)[v] = "t" + std::to_string(v);
  record.token_bytes = bytes;
  std::vector<const TokenBytesIndex*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      seen[i] = token_bytes_index_of(record);
      for (std::uint32_t v = 0; v < 5000; v += 7)
        if (commit::lookup_token_bytes(record, v) != std::optional<std::string_view>((*bytes)[v])) seen[i] = nullptr;
    });
  for (std::thread& t : threads) t.join();
  for (const TokenBytesIndex* s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_NE(seen.front(), nullptr);
}

TEST(LexerAcceptLists, SameTerminalsInTheSameOrderAsTheLexerSets) {
  automata::lexer::DFA dfa;
  dfa.states.resize(4);
  dfa.states[0].transitions = {{'a', 1}};
  dfa.states[1].finalizers = automata::lexer::GroupSet::from_sorted_ids(300, {2, 7, 299});
  dfa.states[2].finalizers = automata::lexer::GroupSet::from_sorted_ids(300, {});
  ds::BitSet wide = ds::bitset_new_zeroed(300);
  for (std::uint64_t g : {5u, 64u, 65u, 200u}) wide.insert(g);
  dfa.states[3].finalizers = automata::lexer::GroupSet::from_bits(wide);
  const LexerAcceptLists lists = build_lexer_accept_lists(dfa);
  ASSERT_EQ(lists.begin.size(), 5u);
  for (std::uint32_t s = 0; s < 4; ++s) {
    std::vector<std::uint32_t> got, want;
    lists.for_each(dfa, s, [&](std::uint32_t t) { got.push_back(t); });
    dfa.states[s].finalizers.for_each([&](std::uint64_t t) { want.push_back(static_cast<std::uint32_t>(t)); });
    EXPECT_EQ(got, want) << s;
    EXPECT_EQ(lists.any(dfa, s), !want.empty()) << s;
  }
  // Lists not built for the lexer fall back on its sets.
  std::vector<std::uint32_t> fallback;
  LexerAcceptLists{}.for_each(dfa, 1, [&](std::uint32_t t) { fallback.push_back(t); });
  EXPECT_EQ(fallback, (std::vector<std::uint32_t>{2, 7, 299}));
}

// Briefs are taken once per run of equal futures; each state still holds the
// brief of its own set, whether the run shares one set or repeats its value,
// and a state that can still end in the ignored terminal breaks no run.
TEST(LexerFutureBriefs, EachStateHoldsTheBriefOfItsOwnFuture) {
  using automata::lexer::GroupSet;
  const GroupSet one = GroupSet::from_sorted_ids(300, {7});
  const GroupSet wide = GroupSet::from_sorted_ids(10000, {3, 9000});
  const std::vector<GroupSet> futures = {
      GroupSet(300),                               // state 0 is never briefed
      one, one,                                    // one shared set
      GroupSet::from_sorted_ids(300, {7}),         // the same value made apart
      GroupSet::from_sorted_ids(300, {7, 250}),    // holds the ignored terminal
      one,                                         // the run goes on past it
      GroupSet::from_sorted_ids(300, {7, 64}),     // two words
      wide, wide, GroupSet::from_sorted_ids(10000, {3}),
  };
  automata::lexer::DFA dfa;
  dfa.states.resize(futures.size());
  for (std::size_t s = 0; s < futures.size(); ++s) dfa.states[s].possible_future = futures[s];
  for (const std::optional<std::uint32_t> ignore : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{250}}) {
    const LexerFutureBriefs briefs = build_lexer_future_briefs(dfa, ignore);
    ASSERT_EQ(briefs.states.size(), futures.size());
    for (std::size_t s = 0; s < futures.size(); ++s) {
      SCOPED_TRACE("state " + std::to_string(s) + (ignore ? " ignoring" : ""));
      LexerFutureBrief want;
      ds::BitSet scratch;
      if (s != 0 && !(ignore && futures[s].contains(*ignore))) want = lexer_future_brief(futures[s], futures[s].bits(scratch));
      const LexerFutureBrief& got = briefs.states[s];
      EXPECT_EQ(got.word_index, want.word_index);
      EXPECT_EQ(got.word_count, want.word_count);
      EXPECT_EQ(got.word, want.word);
      EXPECT_EQ(got.len, want.len);
    }
  }
}

}  // namespace
}  // namespace quarvel::runtime
