/*
 * Tests restore_raw_follows, which drops from an automaton the words where one terminal follows
 * another whose row forbids it. Random automata are checked against a plain model:
 * naive::dwa_semantics gives the words of the input, restricted strikes out those that keeps_rows
 * rejects, and the words of the result must equal what remains. Small hand-built automata then pin
 * down what word sets can't show: state numbering, sharing of product states, the early return of
 * the input, the profile line, the size limit and the stop on a bad start state.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/raw_follow_restore.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../l2p_naive_model.hpp"
#include "support/scoped_env.hpp"
#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::Dwa;
using naive::set_move;
using naive::weight_of;
using naive::Word;

constexpr std::uint32_t TOP = 0x80000000u;
constexpr std::uint32_t N = 4;  // terminals 0..3; 3 is the ignore terminal where one is given

// The width is a parameter because a row that names N itself needs N + 1 bits.
DisallowedFollows rows_of(std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> rows,
                          std::uint64_t width = N) {
  DisallowedFollows out;
  for (const auto& [terminal, forbidden] : rows) {
    ds::BitSet row = ds::bitset_new_zeroed(width);
    for (const std::uint32_t t : forbidden) row.insert(t);
    out.emplace(terminal, std::move(row));
  }
  return out;
}

// The words of the DWA that keep the rows: the ignore terminal and labels
// with the top bit set pass the context on, labels at or above N clear it.
bool keeps_rows(const Word& word, const DisallowedFollows& rows, std::optional<std::uint32_t> ignore) {
  // Holds the terminal whose row applies to the next label; empty at the start of a word and after
  // a clearing label, when nothing can be forbidden.
  std::optional<std::uint32_t> last;
  for (const std::uint32_t label : word) {
    // This test has to come before the one against N: a label with the top bit set is also at or
    // above N and would otherwise clear the context. With 2 forbidden after 0, the word 0, TOP |
    // 7, 2 must still be rejected.
    if ((label & TOP) != 0 || (ignore && label == *ignore)) continue;
    if (label >= N) {
      last.reset();
      continue;
    }
    if (last) {
      const auto row = rows.find(*last);
      if (row != rows.end() && row->second.contains(label)) return false;
    }
    last = label;
  }
  return true;
}

naive::Semantics restricted(naive::Semantics words, const DisallowedFollows& rows,
                            std::optional<std::uint32_t> ignore) {
  for (auto it = words.begin(); it != words.end();) {
    std::erase_if(it->second, [&](const Word& w) { return !keeps_rows(w, rows, ignore); });
    // A key left without words goes too, since the maps are compared whole and an empty set would
    // differ from an absent key.
    it = it->second.empty() ? words.erase(it) : std::next(it);
  }
  return words;
}

// Acyclic DWAs over TSIDs 0..1, tokens 0..2, labels 0..N+1 and one label
// with the top bit set; `padding` unreachable states push the state count
// past the row quotient's bound.
Dwa random_padded_dwa(std::mt19937& rng, std::uint32_t padding) {
  const std::vector<ds::Weight> pool{weight_of({{0, {0, 1}}, {1, {2}}}), weight_of({{0, {1, 2}}}),
                                     weight_of({{1, {0, 1, 2}}}), ds::full_weight()};
  const std::vector<std::uint32_t> labels{0, 1, 2, 3, N, N + 1, TOP | 5};
  Dwa dwa;
  // Between 2 and 6 real states, so an unpadded automaton stays below the bound of 25 and one with
  // 30 padding states has at least 32.
  const std::uint32_t n = 2 + rng() % 5;
  dwa.states.resize(n + padding);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) dwa.states[s].final_weight = pool[rng() % pool.size()];
    for (const std::uint32_t label : labels) {
      // Moves lead one or two states ahead, which rules out cycles and keeps the set of words
      // finite; targets past the last real state are skipped below.
      const std::uint32_t target = s + 1 + rng() % 2;
      if (rng() % 2 == 0 && target < n) set_move(dwa, s, label, target, pool[rng() % pool.size()]);
    }
  }
  // Padding states point at state 0 but no move leads to them, so they raise the state count
  // without adding a word.
  for (std::uint32_t s = n; s < n + padding; ++s) set_move(dwa, s, 0, 0, pool[0]);
  return dwa;
}

DisallowedFollows random_rows(std::mt19937& rng) {
  DisallowedFollows rows;
  for (std::uint32_t t = 0; t < N; ++t) {
    // About a quarter of the terminals get no row, and a row that is made may still come out
    // empty, so both ways of forbidding nothing occur.
    if (rng() % 4 == 0) continue;
    ds::BitSet row = ds::bitset_new_zeroed(N);
    for (std::uint32_t u = 0; u < N; ++u)
      if (rng() % 3 == 0) row.insert(u);
    rows.emplace(t, std::move(row));
  }
  return rows;
}

// The product keeps exactly the words that keep the rows, with and without
// the row quotient, with and without an ignore terminal.
TEST(RawFollowRestore, KeepsExactlyTheWordsTheRowsAllow) {
  std::mt19937 rng(3);
  int quotient = 0, plain = 0, dropped = 0;
  for (int round = 0; round < 400; ++round) {
    const Dwa dwa = random_padded_dwa(rng, round % 2 == 0 ? 0 : 30);
    const DisallowedFollows rows = random_rows(rng);
    // The period of 3 here against 2 for the padding gives, within six rounds, both sizes with and
    // without an ignore terminal.
    const std::optional<std::uint32_t> ignore = round % 3 == 0 ? std::nullopt : std::optional<std::uint32_t>(3);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const naive::Semantics before = naive::dwa_semantics(dwa, 2, 3);
    const RawFollowRestore restored = restore_raw_follows(dwa, rows, N, ignore);
    const naive::Semantics after = naive::dwa_semantics(restored.dwa, 2, 3);
    EXPECT_EQ(after, restricted(before, rows, ignore));
    // The rows are N wide, so any set bit names a terminal below the count. Without one the input
    // comes back as it is and the flag stays false, however small the automaton.
    const bool forbids = std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.second.any(); });
    EXPECT_EQ(restored.used_row_quotient, forbids && dwa.states.size() < 25);
    (restored.used_row_quotient ? quotient : plain) += 1;
    dropped += after != before;
  }
  // These floors keep the test from passing emptily: both modes must run often, and the rows must
  // really remove words in many rounds.
  EXPECT_GT(quotient, 100);
  EXPECT_GT(plain, 100);
  EXPECT_GT(dropped, 50);
}

// 0 -x-> 1 -t-> 2 with bit t in x's row; 0 -y-> 1' -t-> 2 stays.
TEST(RawFollowRestore, DirectAndIgnoredFollowsAndClearedContext) {
  const ds::Weight w = weight_of({{0, {0}}});
  // Terminal 1 has an empty row and terminal 2 has none, so the cases cover both.
  const DisallowedFollows rows = rows_of({{0, {2}}, {1, {}}});
  struct Case {
    const char* name;
    std::vector<std::uint32_t> path;  // labels of a chain from the start
    bool kept;
  };
  const std::vector<Case> cases = {
      {"forbidden directly", {0, 2}, false},
      {"allowed after another terminal", {1, 2}, true},
      {"forbidden across the ignore terminal", {0, 3, 2}, false},
      {"forbidden across a top-bit label", {0, TOP | 7, 2}, false},
      {"cleared by a label at or above the count", {0, N, 2}, true},
      {"an empty row forbids nothing", {1, 1, 1}, true},
      {"a terminal without a row forbids nothing", {2, 2, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dwa dwa;
    // The chain has one state per label plus the start, so the last state is the end of the path
    // and the automaton holds a single word.
    for (std::uint32_t i = 0; i < c.path.size(); ++i) set_move(dwa, i, c.path[i], i + 1, w);
    dwa.states.back().final_weight = w;
    const RawFollowRestore restored = restore_raw_follows(dwa, rows, N, 3);
    const naive::Semantics words = naive::dwa_semantics(restored.dwa, 1, 1);
    // With one word in the input, this key is present exactly when the chain survived.
    EXPECT_EQ(words.contains({0, 0}), c.kept);
  }
}

// Nothing below the count forbidden: the input itself, flag false, no line.
TEST(RawFollowRestore, NoForbiddenTerminalReturnsTheInput) {
  const ds::Weight w = weight_of({{0, {0}}});
  Dwa dwa;
  set_move(dwa, 2, 0, 1, w);
  set_move(dwa, 1, 1, 3, w);
  dwa.states[3].final_weight = w;
  // The path is 2, 1, 3 and state 0 is unreachable. A rebuilt product would start at 0 and drop
  // that state, so start 2 and four states below show that the input was returned unchanged.
  dwa.start_state = 2;
  const quarvel::test_support::ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
  // Three ways to forbid nothing that counts: no rows, a row whose one bit is N, and a row that
  // belongs to N.
  for (const DisallowedFollows& rows : {DisallowedFollows{}, rows_of({{0, {}}, {1, {N}}}, N + 1),
                                        rows_of({{N, {0, 1}}})}) {
    ::testing::internal::CaptureStderr();
    const RawFollowRestore restored = restore_raw_follows(dwa, rows, N, std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(restored.used_row_quotient);
    EXPECT_EQ(restored.dwa.start_state, 2u);
    ASSERT_EQ(restored.dwa.states.size(), 4u);
    EXPECT_EQ(restored.dwa.states[1].transitions.at(1).target, 3u);
    EXPECT_EQ(restored.dwa.states[1].transitions.at(1).weight, w);
  }
}

// Two moves of one state into one target under terminals with equal rows
// lead into one product state with the row quotient, into two without it;
// numbering follows discovery, weights are the input's records, unreachable
// states are gone and a state stripped bare stays.
TEST(RawFollowRestore, ProductStatesAndTheRowQuotient) {
  const ds::Weight a = weight_of({{0, {0}}}), b = weight_of({{0, {0, 1}}});
  const DisallowedFollows rows = rows_of({{0, {2}}, {1, {2}}});
  for (const std::uint32_t padding : {0u, 30u}) {
    SCOPED_TRACE(padding);
    Dwa dwa;
    set_move(dwa, 0, 0, 1, a);
    set_move(dwa, 0, 1, 1, b);
    set_move(dwa, 1, 2, 2, b);  // forbidden after 0 and after 1
    dwa.states[1].final_weight = a;
    dwa.states[2].final_weight = b;
    dwa.states.resize(dwa.states.size() + padding);
    for (std::uint32_t s = 3; s < dwa.states.size(); ++s) set_move(dwa, s, 0, 1, a);
    const quarvel::test_support::ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
    ::testing::internal::CaptureStderr();
    const RawFollowRestore restored = restore_raw_follows(dwa, rows, N, std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const bool quotient = padding == 0;
    EXPECT_EQ(restored.used_row_quotient, quotient);
    const Dwa& r = restored.dwa;
    // With the quotient, state 1 is reached under one shared row class, giving 2 states; without
    // it, once after 0 and once after 1, giving 3. State 2 is never discovered, as its only
    // incoming move is forbidden in both contexts.
    ASSERT_EQ(r.states.size(), quotient ? 2u : 3u);
    EXPECT_EQ(r.start_state, 0u);
    EXPECT_EQ(r.states[0].transitions.at(0).target, 1u);
    EXPECT_EQ(r.states[0].transitions.at(1).target, quotient ? 1u : 2u);
    EXPECT_EQ(r.states[0].transitions.at(1).weight, b);
    for (std::size_t s = 1; s < r.states.size(); ++s) {
      EXPECT_TRUE(r.states[s].transitions.empty());
      EXPECT_EQ(*r.states[s].final_weight, a);
    }
    // Two row classes in both modes: the row shared by 0 and 1, and the absence of a row for 2 and
    // 3.
    EXPECT_EQ(err, "[quarvel/profile][ti_post_dwa_raw_follow] source_states=" + std::to_string(3 + padding) +
                       " follow_row_classes=2 used_row_quotient=" + (quotient ? "true" : "false") +
                       " result_states=" + std::to_string(r.states.size()) + "\n");
  }
}

TEST(RawFollowRestore, RowSetCountsDistinctRowsAndAbsence) {
  FollowRowSet set;
  const DisallowedFollows rows = rows_of({{0, {1}}, {1, {1}}, {2, {2}}});
  ds::BitSet longer = ds::bitset_new_zeroed(N + 1);
  longer.insert(1);
  EXPECT_TRUE(insert_follow_row(set, &rows.at(0)));
  // A different object with equal bits is not new: rows are compared by content, not by address.
  EXPECT_FALSE(insert_follow_row(set, &rows.at(1)));
  EXPECT_TRUE(insert_follow_row(set, &rows.at(2)));
  EXPECT_TRUE(insert_follow_row(set, &longer));  // another bit length
  EXPECT_TRUE(insert_follow_row(set, nullptr));
  EXPECT_FALSE(insert_follow_row(set, nullptr));
  EXPECT_EQ(set.size(), 4u);
}

// The product's size limit is the caller's error, naming the limit.
TEST(RawFollowRestore, SizeLimitIsACompilationError) {
  const ds::Weight w = weight_of({{0, {0}}});
  Dwa dwa;
  set_move(dwa, 0, 0, 1, w);
  set_move(dwa, 1, 1, 2, w);
  dwa.states[2].final_weight = w;
  // The row forbids nothing on the path 0, 1, but it has to forbid something for the product to be
  // built at all. That product has 3 states, so a limit of 3 is still accepted and 2 is exceeded.
  const DisallowedFollows rows = rows_of({{0, {2}}});
  EXPECT_EQ(restore_raw_follows(dwa, rows, N, std::nullopt, 3).dwa.states.size(), 3u);
  try {
    restore_raw_follows(dwa, rows, N, std::nullopt, 2);
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "no error";
  } catch (const ConstraintError& error) {
    EXPECT_EQ(error.kind(), ConstraintErrorKind::Compilation);
    EXPECT_EQ(error.message(), "TI raw-follow restore is too large to compile (more than 2 automaton states)");
  }
}

TEST(RawFollowRestore, BrokenProductStops) {
  Dwa dwa;
  dwa.states.resize(1);
  // One state but start 4: the product must stop at the first lookup. The row passed below forbids
  // 1 after 0, which keeps the early return from hiding the bad index.
  dwa.start_state = 4;
  EXPECT_EQ(ti_test::stop_message([&] { restore_raw_follows(dwa, rows_of({{0, {1}}}), N, std::nullopt); }),
            "index out of bounds: the len is 1 but the index is 4");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
