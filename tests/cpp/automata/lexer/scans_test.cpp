#include "automata/lexer/scans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "automata/lexer/partitioned_build.hpp"
#include "lexer_test_support.hpp"

namespace quarvel::automata::lexer {
namespace {

using testing::all_strings;

// A generic epsilon lexer: 0 -eps-> 3, 1; 1 -a-> 2 -b-> 5 -c-> 6 and
// 3 -a-> 4 -b-> 7 -c-> 8. Group 0 is accepted in 2, 4, 6 and 8, group 1
// in 7; so "a" and "abc" each reach two states accepting group 0.
DFA fixture_dfa() {
  DFA d = testing::blank_dfa(9, 2);
  d.states[0].epsilon_targets = {3, 1};
  d.states[1].transitions = {{'a', 2}};
  d.states[2].transitions = {{'b', 5}};
  d.states[5].transitions = {{'c', 6}};
  d.states[3].transitions = {{'a', 4}};
  d.states[4].transitions = {{'b', 7}};
  d.states[7].transitions = {{'c', 8}};
  for (std::uint32_t q : {2u, 4u, 6u, 8u}) d.states[q].finalizers.set_bit(0);
  d.states[7].finalizers.set_bit(1);
  for (std::uint32_t q : {0u, 1u, 2u, 3u, 4u, 5u}) d.states[q].possible_future.set_bit(0);
  for (std::uint32_t q : {0u, 3u, 4u}) d.states[q].possible_future.set_bit(1);
  d.states[7].possible_future.set_bit(0);
  return d;
}

// The naive model of scan_match_groups: per group the longest width at
// which some state of the set accepts it, with those states in set order.
std::map<std::uint32_t, std::pair<std::size_t, std::vector<std::uint32_t>>> naive_longest(const DFA& d,
                                                                                            const std::string& s,
                                                                                            std::uint32_t start) {
  std::map<std::uint32_t, std::pair<std::size_t, std::vector<std::uint32_t>>> out;
  StateSet cur = epsilon_closure(d, std::span<const std::uint32_t>(&start, 1));
  for (std::size_t p = 1; p <= s.size() && !cur.empty(); ++p) {
    cur = step_states(d, cur, static_cast<std::uint8_t>(s[p - 1]));
    for (std::uint32_t q : cur) {
      d.states[q].finalizers.for_each([&](std::uint64_t g) {
        auto& e = out[static_cast<std::uint32_t>(g)];
        if (e.first < p) e = {p, {}};
        e.second.push_back(q);
      });
    }
  }
  return out;
}

void check_scans_against_model(const DFA& d, const std::string& alphabet, std::size_t len) {
  const Tokenizer tok(d, d.group_count());
  MatchScan reused, reused_all;
  ScanScratch scratch;
  for (std::uint32_t start = 0; start < std::min<std::uint32_t>(d.state_count(), 4); ++start) {
    for (const std::string& s : all_strings(alphabet, len)) {
      scan_match_groups_into(d, s, start, reused, scratch);
      const MatchScan fresh = scan_match_groups(d, s, start);
      ASSERT_EQ(fresh.matches, reused.matches);
      ASSERT_EQ(fresh.end_states, reused.end_states);
      std::map<std::uint32_t, std::pair<std::size_t, std::vector<std::uint32_t>>> got;
      for (const TokenizerMatch& m : fresh.matches) {
        auto& e = got[m.id];
        e.first = m.width;
        e.second.push_back(m.end_state);
      }
      ASSERT_EQ(got, naive_longest(d, s, start)) << "\"" << s << "\" from " << start;
      // scan_all_matches: every (byte count, state in set order, finalizer).
      std::vector<TokenizerMatch> all;
      StateSet cur = epsilon_closure(d, std::span<const std::uint32_t>(&start, 1));
      for (std::size_t p = 1; p <= s.size() && !cur.empty(); ++p) {
        cur = step_states(d, cur, static_cast<std::uint8_t>(s[p - 1]));
        for (std::uint32_t q : cur) {
          d.states[q].finalizers.for_each([&](std::uint64_t g) { all.push_back({static_cast<std::uint32_t>(g), p, q}); });
        }
      }
      scan_all_matches_into(tok, s, start, reused_all, scratch);
      ASSERT_EQ(reused_all.matches, all) << "\"" << s << "\"";
      // The sets reused as a commit reuses them, plain vectors left holding
      // unrelated states of any size: the same matches and end states.
      for (std::size_t stale : {0u, 1u, 3u, 64u}) {
        std::vector<std::uint32_t> current(stale, 7u), next(stale + 2, 5u);
        std::vector<TokenizerMatch> got;
        scan_all_matches_closed(tok, s, start, current, next, got, [](std::size_t width, std::uint32_t g, std::uint32_t q) {
          return TokenizerMatch{g, width, q};
        });
        ASSERT_EQ(got, all) << "\"" << s << "\" stale " << stale;
        ASSERT_EQ(current, std::vector<std::uint32_t>(cur.begin(), cur.end())) << "\"" << s << "\" stale " << stale;
      }
      if (!s.empty()) {
        // Dies on the first byte exactly when a one-byte scan ends with
        // nothing.
        const MatchScan first = scan_all_matches(tok, s.substr(0, 1), start);
        ASSERT_EQ(scan_dies_on_first_byte(tok, start, static_cast<std::uint8_t>(s[0])),
                  first.matches.empty() && first.end_states.empty())
            << "\"" << s << "\" from " << start;
      }
      ASSERT_EQ(reused_all.end_states, cur);
      ASSERT_EQ(fresh.end_states, cur);
    }
  }
}

TEST(LexerScans, MatchGroupsLongestWidthPerGroup) {
  const DFA d = fixture_dfa();
  // "abc": group 0 after 1 byte (states 2, 4), again after 3 (6, 8): listed
  // at width 3 only, once per state; group 1 keeps width 2.
  const MatchScan r = scan_match_groups(d, "abc", 0);
  std::vector<TokenizerMatch> sorted = r.matches;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.id, a.end_state) < std::tie(b.id, b.end_state);
  });
  EXPECT_EQ(sorted, (std::vector<TokenizerMatch>{{0, 3, 6}, {0, 3, 8}, {1, 2, 7}}));
  EXPECT_EQ(r.end_states, StateSet({6, 8}));
  // Empty string: no match, the closure of the start.
  const MatchScan e = scan_match_groups(d, "", 0);
  EXPECT_TRUE(e.matches.empty());
  EXPECT_EQ(e.end_states, StateSet({0, 1, 3}));
  // A first byte without transition: nothing, and an empty set.
  const MatchScan dead = scan_match_groups(d, "ba", 0);
  EXPECT_TRUE(dead.matches.empty());
  EXPECT_TRUE(dead.end_states.empty());
  // A start beyond the DFA gives an empty start set.
  EXPECT_TRUE(scan_match_groups(d, "a", 99).end_states.empty());
  EXPECT_TRUE(scan_dies_on_first_byte(Tokenizer(d, d.group_count()), 99, 'a'));
  check_scans_against_model(d, "abc", 4);
}

// A step usually lands on closed targets in ascending order, which the scan
// keeps as they come; here the closure {0, 1, 2, 3} of state 0 steps on 'a'
// into targets that cross (1 to 5, 2 to 4) and meet (3 to 4 too), and on
// "ab" into 6 and 7 in order, so both kinds of step are held to the model.
TEST(LexerScans, StepsIntoCrossingAndMeetingTargetsAgreeWithModel) {
  DFA d = testing::blank_dfa(8, 2);
  d.states[0].epsilon_targets = {1, 2, 3};
  d.states[1].transitions = {{'a', 5}};
  d.states[2].transitions = {{'a', 4}};
  d.states[3].transitions = {{'a', 4}};
  d.states[4].transitions = {{'b', 6}};
  d.states[5].transitions = {{'a', 4}, {'b', 7}};
  for (std::uint32_t q : {4u, 6u}) d.states[q].finalizers.set_bit(0);
  for (std::uint32_t q : {5u, 7u}) d.states[q].finalizers.set_bit(1);
  const MatchScan a = scan_all_matches(Tokenizer(d, d.group_count()), "a", 0);
  EXPECT_EQ(a.matches, (std::vector<TokenizerMatch>{{0, 1, 4}, {1, 1, 5}}));
  EXPECT_EQ(a.end_states, StateSet({4, 5}));
  check_scans_against_model(d, "ab", 4);
}

// A step's matches are appended while its targets ascend and checked once
// the set is sorted: the closure {0, 1, 2, 3} of state 0 steps on 'a' into
// targets that ascend and then stop, by meeting the last one, by a smaller
// target, by the closure of a larger target or by one holding a smaller
// state. Each gives the model's matches, in set order.
TEST(LexerScans, StepsWhoseTargetsStopAscendingAgreeWithModel) {
  struct StepCase {
    const char* name;
    std::array<std::uint32_t, 3> targets;  // of states 1, 2, 3 on 'a'
    std::vector<std::uint32_t> closed_from_5;
    std::vector<TokenizerMatch> on_a;
  };
  const std::vector<StepCase> cases = {
      {"ascend, then meet", {4, 6, 6}, {}, {{0, 1, 4}, {1, 1, 6}}},
      {"ascend, then a smaller target", {6, 7, 4}, {}, {{0, 1, 4}, {1, 1, 6}, {0, 1, 7}}},
      {"ascend, then a larger closure", {4, 5, 6}, {7}, {{0, 1, 4}, {1, 1, 6}, {0, 1, 7}}},
      {"ascend, then a closure holding a smaller state", {6, 7, 5}, {4}, {{0, 1, 4}, {1, 1, 6}, {0, 1, 7}}},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    DFA d = testing::blank_dfa(8, 2);
    d.states[0].epsilon_targets = {1, 2, 3};
    for (std::uint32_t q = 1; q <= 3; ++q) d.states[q].transitions = {{'a', c.targets[q - 1]}};
    d.states[5].epsilon_targets = c.closed_from_5;
    for (std::uint32_t q = 4; q <= 7; ++q) d.states[q].transitions = {{'a', q == 7 ? 4u : q + 1}};
    for (std::uint32_t q : {4u, 7u}) d.states[q].finalizers.set_bit(0);
    d.states[6].finalizers.set_bit(1);
    EXPECT_EQ(scan_all_matches(Tokenizer(d, d.group_count()), "a", 0).matches, c.on_a);
    check_scans_against_model(d, "ab", 4);
  }
}

TEST(LexerScans, ScansAgreeWithModelOnBuiltLexers) {
  testing::RandomExprs gen(77);
  for (int round = 0; round < 12; ++round) {
    std::vector<Expr> exprs;
    std::vector<std::uint32_t> ids;
    for (std::uint32_t t = 0; t < 4; ++t) {
      exprs.push_back(gen.make(3));
      ids.push_back(round % 2 == 0 ? t : 0);
    }
    // Singleton partitions without merging: a structured dispatch lexer.
    check_scans_against_model(partitioned_build(exprs, std::nullopt, ids, false), "abc\xF0", 4);
  }
}

// The step table says what the states say: the same target on every byte,
// the same finalizers in the same order, and two bytes share a class exactly
// when no state tells them apart.
void check_byte_class_steps(const DFA& d) {
  const std::optional<ByteClassSteps> steps = build_byte_class_steps(d);
  ASSERT_TRUE(steps);
  for (std::uint32_t q = 0; q < d.state_count(); ++q) {
    for (unsigned b = 0; b < 256; ++b)
      ASSERT_EQ(steps->target(q, static_cast<std::uint8_t>(b)), d.states[q].target_on(static_cast<std::uint8_t>(b)))
          << "state " << q << " byte " << b;
    std::vector<std::uint32_t> want;
    d.states[q].finalizers.for_each([&](std::uint64_t g) { want.push_back(static_cast<std::uint32_t>(g)); });
    const std::span<const std::uint32_t> got = steps->finalizers_of(q);
    ASSERT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), want) << "state " << q;
  }
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = a + 1; b < 256; ++b) {
      bool apart = false;
      for (std::uint32_t q = 0; q < d.state_count() && !apart; ++q)
        apart = d.states[q].target_on(static_cast<std::uint8_t>(a)) != d.states[q].target_on(static_cast<std::uint8_t>(b));
      ASSERT_EQ(steps->class_of[a] != steps->class_of[b], apart) << "bytes " << a << ", " << b;
    }
  }
}

TEST(LexerScans, ByteClassStepsAgreeWithTheStates) {
  check_byte_class_steps(fixture_dfa());
  // Every byte its own class, a state with no transitions, wide finalizers.
  DFA every = testing::blank_dfa(3, 300);
  for (unsigned b = 0; b < 256; ++b) every.states[0].transitions.push_back({static_cast<std::uint8_t>(b), b % 3});
  for (unsigned b = 0; b < 256; b += 2) every.states[1].transitions.push_back({static_cast<std::uint8_t>(b), 0});
  for (std::uint64_t g : {0u, 63u, 64u, 299u}) every.states[1].finalizers.set_bit(g);
  check_byte_class_steps(every);
  // States that reach a class on only some of its bytes, or on all of them
  // but to two targets, split it; states that agree with the classes so far
  // come between them.
  DFA partial = testing::blank_dfa(5, 1);
  for (unsigned b = 'a'; b <= 'f'; ++b) partial.states[0].transitions.push_back({static_cast<std::uint8_t>(b), 1});
  partial.states[1].transitions = {{'a', 2}, {'b', 2}, {'c', 2}, {'d', 2}, {'e', 2}, {'f', 2}};
  partial.states[2].transitions = {{'a', 3}, {'b', 3}, {'c', 3}};
  partial.states[3].transitions = {{'a', 4}, {'b', 4}, {'c', 0}, {'d', 0}};
  partial.states[4].transitions = {{'d', 1}, {'e', 1}, {'f', 1}};
  check_byte_class_steps(partial);
  // A table of megabytes (every byte its own class over 1,100 states) takes
  // pages of its own; it reads the same.
  DFA large = testing::blank_dfa(1100, 2);
  for (std::uint32_t q = 0; q < 1100; ++q) {
    large.states[q].transitions.push_back({static_cast<std::uint8_t>(q % 256), (q * 7 + 1) % 1100});
    if (q % 5 == 0) large.states[q].finalizers.set_bit(q % 2);
  }
  check_byte_class_steps(large);
  testing::RandomExprs gen(91);
  for (int round = 0; round < 6; ++round) {
    std::vector<Expr> exprs;
    for (std::uint32_t t = 0; t < 4; ++t) exprs.push_back(gen.make(3));
    check_byte_class_steps(partitioned_build(exprs, std::nullopt, {0, 1, 2, 3}, false));
  }
}

TEST(LexerScans, TokenForGroups) {
  const Tokenizer tok(fixture_dfa(), 2);
  const auto groups = [&](const std::string& s, std::vector<int> allow) {
    BitSet a = bitset_new_zeroed(2), out = bitset_new_zeroed(2);
    for (int g : allow) a.set_bit(static_cast<std::uint64_t>(g));
    out.set_bit(0);  // cleared by the scan
    scan_token_for_groups(tok, s, a, out);
    std::vector<int> got;
    out.for_each([&](std::uint64_t g) { got.push_back(static_cast<int>(g)); });
    return got;
  };
  EXPECT_EQ(groups("ab", {0, 1}), (std::vector<int>{0, 1}));  // 0 by "a", 1 by "ab", 0 still possible
  EXPECT_EQ(groups("a", {1}), (std::vector<int>{1}));          // only possible after the string
  EXPECT_EQ(groups("abc", {1}), (std::vector<int>{1}));
  EXPECT_EQ(groups("abcc", {0}), (std::vector<int>{0}));       // stops before the last byte
  EXPECT_EQ(groups("x", {0, 1}), (std::vector<int>{}));
  EXPECT_EQ(groups("", {0}), (std::vector<int>{0}));
  EXPECT_EQ(groups("ab", {}), (std::vector<int>{}));
}

TEST(LexerScans, TerminalSubsetRefusalsAndAutomaton) {
  const auto terminal = [](std::optional<std::uint64_t> max, std::optional<std::uint8_t> pre,
                           std::optional<std::uint8_t> suf) { return CommonAtomTerminal{max, 1, 0, pre, suf}; };
  const Expr ab_ac = Expr::choice({Expr::u8_seq("ab"), Expr::u8_seq("ac")});
  struct Case {
    const char* name;
    Expr atoms;
    std::vector<CommonAtomTerminal> records;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"prefix-free", ab_ac, {terminal(3, '"', ','), terminal(1, std::nullopt, '"')}, true});
  cases.push_back({"proper prefix", Expr::choice({Expr::u8_seq("a"), Expr::u8_seq("ab")}), {terminal(1, {}, {})}, false});
  cases.push_back({"nullable", Expr::repeat(Expr::u8_seq("a"), 0, 1), {terminal(1, {}, {})}, false});
  cases.push_back({"unbounded record", ab_ac, {terminal(std::nullopt, {}, {})}, false});
  cases.push_back({"suffix starts an atom", ab_ac, {terminal(2, {}, 'a')}, false});
  cases.push_back({"64 states", Expr::u8_seq(std::string(64, 'x')), {terminal(1, {}, {})}, true});
  cases.push_back({"65 states", Expr::u8_seq(std::string(65, 'x')), {terminal(1, {}, {})}, false});
  for (Case& c : cases) {
    const std::optional<CommonAtomAutomaton> a = compile_terminal_subset(c.atoms, c.records);
    EXPECT_EQ(a.has_value(), c.accepted) << c.name;
  }
  const std::optional<CommonAtomAutomaton> a =
      compile_terminal_subset(ab_ac, {terminal(3, '"', ','), terminal(1, '[', '"'), terminal(1, '"', std::nullopt)});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->prefix_bytes, (std::vector<std::uint8_t>{'"', '['}));
  EXPECT_EQ(a->suffix_index['"'], 0);
  EXPECT_EQ(a->suffix_index[','], 1);
  EXPECT_EQ(a->suffix_index['a'], NO_SUFFIX_RANK);
  EXPECT_EQ(a->start_state, 0u);
  EXPECT_EQ(a->atom_tokenizer.terminal_count(), 1u);
  EXPECT_FALSE(a->atom_tokenizer.closure_table_ready());
  EXPECT_EQ(a->state_count(), 2u);  // 0 -a-> 1 -[bc]-> 0
}

struct Candidate {
  std::uint32_t state;
  std::uint32_t key;
  std::uint64_t cost;
};

TEST(LexerScans, CandidateOrder) {
  const DFA d = fixture_dfa();  // state 7: 1 finalizer, 1 future; 4: 1 and 2; 5: 0 and 1
  const auto less = [&](Candidate a, Candidate b) { return scan_candidate_less(a, b, d); };
  EXPECT_TRUE(less({7, 0, 9}, {5, 1, 0}));   // key first
  EXPECT_TRUE(less({5, 0, 9}, {7, 0, 0}));   // fewer finalizers
  EXPECT_TRUE(less({7, 0, 9}, {4, 0, 0}));   // fewer possible futures
  EXPECT_TRUE(less({7, 0, 1}, {7, 0, 2}));   // cost
  EXPECT_FALSE(less({7, 0, 2}, {7, 0, 2}));  // equal
  EXPECT_TRUE(less({7, 0, 1}, {2, 0, 2}));   // same counts: cost before state
  EXPECT_TRUE(less({2, 0, 1}, {7, 0, 1}));   // then state
  EXPECT_THROW(less({99, 0, 0}, {0, 0, 0}), InternalStop);
}

}  // namespace
}  // namespace quarvel::automata::lexer
