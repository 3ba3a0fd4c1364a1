#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/global_token_position_quotient.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/nfa_subset_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/position_pack.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/position_phases.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/partition_oracle.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::DFA;
using automata::lexer::GroupSet;
using quarvel::test_support::ScopedEnv;
using Coordinates = std::vector<std::uint32_t>;

constexpr std::uint32_t U = NO_CLASS;

std::shared_ptr<const ds::Vocab> vocab_of(const std::vector<std::string>& tokens) {
  ds::VocabPairs pairs;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(i, tokens[i]);
  return ds::vocab_from_pairs(std::move(pairs));
}

// Position partitions from per-state class columns (U = inactive); the
// first column is position 0.
std::vector<PositionPartition> positions_of(const std::vector<std::vector<std::uint32_t>>& columns) {
  std::vector<PositionPartition> out;
  for (std::size_t p = 0; p < columns.size(); ++p) {
    PositionPartition part{columns[p], p, 1, 0, 0};
    for (std::uint32_t c : columns[p]) {
      if (c == U) continue;
      ++part.active_states;
      part.classes = std::max<std::uint64_t>(part.classes, c + 1);
    }
    out.push_back(std::move(part));
  }
  return out;
}

std::vector<std::vector<std::uint32_t>> members_of(const StatePartition& p) { return p.members; }

// The same coordinates under the generic encoding: a class count past the
// packed lanes' room at position 1 (or a fifth coordinate) forces it.
StatePartition generic_pack(std::vector<PositionPartition> positions, std::span<const std::uint8_t> tail) {
  if (positions.size() > 1) positions[1].classes = 0xFFFF;
  return global_token_position_pack(positions, tail);
}

bool extends(const Coordinates& x, const Coordinates& y) {
  for (std::size_t i = 0; i < y.size(); ++i)
    if (y[i] != U && y[i] != x[i]) return false;
  return true;
}

// The packing rule written out over all pairs of states: groups of equal
// coordinates, maximal when nothing else extends them, every group into
// the first maximal group (by first state) that extends it.
StatePartition reference_pack(const std::vector<PositionPartition>& positions, std::span<const std::uint8_t> tail) {
  const std::uint32_t n = static_cast<std::uint32_t>(positions[0].class_by_state.size());
  std::vector<Coordinates> coords(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::size_t p = 1; p < positions.size(); ++p) coords[s].push_back(positions[p].class_by_state[s]);
    coords[s].push_back(tail[s] ? s : U);
  }
  std::map<std::uint32_t, std::vector<std::uint32_t>> classes;  // representative -> members
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t block = positions[0].class_by_state[s];
    std::uint32_t rep = U;
    for (std::uint32_t t = 0; t < n && rep == U; ++t) {
      if (positions[0].class_by_state[t] != block || !extends(coords[t], coords[s])) continue;
      bool maximal = true;
      for (std::uint32_t u = 0; u < n && maximal; ++u)
        if (positions[0].class_by_state[u] == block && coords[u] != coords[t] && extends(coords[u], coords[t]))
          maximal = false;
      // The first state of t's group stands for it.
      if (maximal) {
        rep = t;
        for (std::uint32_t u = 0; u < t; ++u)
          if (positions[0].class_by_state[u] == block && coords[u] == coords[t]) rep = std::min(rep, u);
      }
    }
    classes[rep].push_back(s);
  }
  StatePartition out;
  out.class_by_state.assign(n, U);
  for (auto& [rep, members] : classes) {
    for (std::uint32_t s : members) out.class_by_state[s] = out.class_count();
    out.members.push_back(members);
    out.representatives.push_back(rep);
  }
  return out;
}

TEST(GlobalTokenPositionPack, ExamplesUnderBothEncodings) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint32_t>> columns;
    std::vector<std::uint8_t> tail;
    std::vector<std::vector<std::uint32_t>> classes;
  };
  const std::vector<Case> cases = {
      // One position row: tail-active states stand alone, the rest of their
      // block joins the smallest of them; a block without one is one class.
      {"tail alone", {{0, 0, 0, 1, 1}}, {0, 1, 0, 0, 0}, {{0, 1, 2}, {3, 4}}},
      {"two tail states", {{0, 0, 0, 0}}, {0, 1, 1, 0}, {{0, 1, 3}, {2}}},
      // Different classes at position 1 stay apart; a state defined nowhere
      // joins the maximal group with the smaller first state.
      {"undefined joins first", {{0, 0, 0}, {1, 0, U}}, {0, 0, 0}, {{0, 2}, {1}}},
      // (5) is extended by (5, 7): one class led by the second state, the
      // first state's smaller id notwithstanding.
      {"extension leads", {{0, 0}, {5, 5}, {U, 7}}, {0, 0}, {{0, 1}}},
      // Blocks never merge, even on equal later coordinates.
      {"blocks apart", {{0, 1}, {3, 3}}, {0, 0}, {{0}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PositionPartition> positions = positions_of(c.columns);
    const StatePartition packed = global_token_position_pack(positions, c.tail);
    EXPECT_EQ(members_of(packed), c.classes);
    EXPECT_EQ(generic_pack(positions, c.tail), packed);
    EXPECT_EQ(reference_pack(positions, c.tail), packed);
  }
  // The representative of the extension example is the second state.
  const StatePartition lead = global_token_position_pack(positions_of({{0, 0}, {5, 5}, {U, 7}}), std::vector<std::uint8_t>{0, 0});
  EXPECT_EQ(lead.representatives, std::vector<std::uint32_t>{1});
}

// Random coordinates from one to ten positions: the packed lanes, the
// generic enumeration (up to eight defined coordinates) and the pairwise
// comparison beyond it all give the rule's partition.
TEST(GlobalTokenPositionPack, EveryEncodingGivesTheReferencePartition) {
  std::mt19937 rng(30103);
  int pairwise = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint32_t n = 1 + rng() % 14;
    const std::size_t rows = 1 + rng() % 10;
    std::vector<std::vector<std::uint32_t>> columns(rows, std::vector<std::uint32_t>(n));
    const std::uint32_t blocks = 1 + rng() % 3;
    for (std::uint32_t s = 0; s < n; ++s) columns[0][s] = rng() % blocks;
    for (std::size_t p = 1; p < rows; ++p)
      for (std::uint32_t s = 0; s < n; ++s) columns[p][s] = rng() % 3 == 0 ? U : rng() % 2;
    std::vector<std::uint8_t> tail(n);
    for (std::uint32_t s = 0; s < n; ++s) tail[s] = rng() % 4 == 0;
    pairwise += rows >= 9;
    const std::vector<PositionPartition> positions = positions_of(columns);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " rows " << rows);
    const StatePartition packed = global_token_position_pack(positions, tail);
    ASSERT_EQ(packed, reference_pack(positions, tail));
    ASSERT_EQ(generic_pack(positions, tail), packed);
    // Two tail-active states never share a class.
    for (const std::vector<std::uint32_t>& members : packed.members) {
      int tail_members = 0;
      for (std::uint32_t s : members) tail_members += tail[s];
      EXPECT_LE(tail_members, 1);
    }
  }
  EXPECT_GT(pairwise, 20);
}

TEST(GlobalTokenPositionPack, BrokenInputsStop) {
  const std::vector<PositionPartition> none;
  EXPECT_THROW(
      {
        try {
          global_token_position_pack(none, {});
        } catch (const InternalStop& e) {
          EXPECT_STREQ(e.what(), "position-one partition must exist");
          throw;
        }
      },
      InternalStop);
  const std::vector<PositionPartition> inactive = positions_of({{0, U}});
  EXPECT_THROW(global_token_position_pack(inactive, std::vector<std::uint8_t>{0, 0}), InternalStop);
  EXPECT_THROW(global_token_position_pack(positions_of({{0, 0}}), std::vector<std::uint8_t>{0}), InternalStop);
  // Equal keys within a block cannot come out of the grouping.
  std::vector<GenericPackGroup> twins = {{{0}, {1, U}, 0}, {{1}, {1, U}, 1}};
  EXPECT_THROW(is_maximal_generic_group(twins, 0), InternalStop);
  std::vector<GenericPackGroup> groups = {{{0}, {1, U}, 0}, {{1}, {1, 2}, 1}};
  EXPECT_FALSE(is_maximal_generic_group(groups, 0));
  EXPECT_TRUE(is_maximal_generic_group(groups, 1));
}

DFA epsilon_fan_out(bool nested) {
  // 0 =eps=> {1, 4}; 1 -a-> 2 (final 0); 4 -b-> 5 (final 1); 2, 5 -a-> 3.
  DFA dfa;
  dfa.states.resize(6);
  dfa.states[0].epsilon_targets = {1, 4};
  dfa.states[1].transitions = {{'a', 2}};
  dfa.states[4].transitions = {{'b', 5}};
  dfa.states[2].transitions = {{'a', 3}};
  dfa.states[5].transitions = {{'a', 3}};
  if (nested) dfa.states[4].epsilon_targets = {3};
  for (std::uint32_t s = 0; s < 6; ++s) {
    std::vector<std::uint32_t> finals;
    if (s == 2) finals = {0};
    if (s == 5) finals = {1};
    dfa.states[s].finalizers = GroupSet::from_sorted_ids(2, finals);
    dfa.states[s].possible_future = GroupSet::from_sorted_ids(2, s == 3 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{0, 1});
  }
  return dfa;
}

TEST(NfaSubsetView, NumbersClosuresAndStepsLazily) {
  std::mt19937 rng(30113);
  const DFA plain = testing::random_dfa(rng, 6);
  const NfaSubsetView flat = build_nfa_subset_view(plain);
  for (std::uint32_t s = 0; s < 6; ++s) {
    EXPECT_EQ(flat.closure_subset[s], s);
    EXPECT_EQ(flat.subsets[s], std::vector<std::uint32_t>{s});
  }

  DFA dfa = epsilon_fan_out(false);
  dfa.states[3].epsilon_targets = {1, 4};  // closure of 3 = {1, 3, 4}
  NfaSubsetView view = build_nfa_subset_view(dfa);
  // 0 and 3 differ; 0's closure {0, 1, 4} and a second {1, 3, 4} are kept
  // whole, singletons bypass the map.
  EXPECT_EQ(view.subsets[view.closure_subset[0]], (std::vector<std::uint32_t>{0, 1, 4}));
  EXPECT_EQ(view.subsets[view.closure_subset[3]], (std::vector<std::uint32_t>{1, 3, 4}));
  EXPECT_EQ(view.subset_ids.size(), 2u);
  // Equal closures share an id.
  EXPECT_EQ(intern_subset(view, {0, 1, 4}), view.closure_subset[0]);
  // No member moves on 'z': nothing, nothing cached.
  EXPECT_EQ(subset_step(view, view.closure_subset[0], 'z'), NO_SUBSET);
  EXPECT_TRUE(view.step_cache.empty());
  const std::uint32_t after_a = subset_step(view, view.closure_subset[0], 'a');
  EXPECT_EQ(view.subsets[after_a], std::vector<std::uint32_t>{2});
  EXPECT_EQ(view.step_cache.size(), 1u);
  EXPECT_EQ(cached_subset_step(view, view.closure_subset[0], 'a'), after_a);
  // Outputs: union of the members' groups, at state 0's width.
  const std::uint32_t both = intern_subset(view, {2, 5});
  const SubsetOutputs out = subset_outputs(view, both);
  EXPECT_EQ(out.finals, GroupSet::from_sorted_ids(2, {0, 1}));
  EXPECT_EQ(out.finals.len(), 2u);
}

TEST(GlobalTokenPositionPhases, StartStatesOfAFanOut) {
  EXPECT_EQ(lexer_start_states(epsilon_fan_out(false)), (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(lexer_start_states(epsilon_fan_out(true)), std::vector<std::uint32_t>{0});
  std::mt19937 rng(1);
  EXPECT_EQ(lexer_start_states(testing::random_dfa(rng, 4)), std::vector<std::uint32_t>{0});
}

TEST(GlobalTokenPositionPhases, RowsAndTail) {
  std::mt19937 rng(30102);
  const DFA dfa = testing::random_dfa(rng, 8);
  // a and ab under T = 3: row 2 is empty, so nothing is live after it and
  // the tail is empty.
  std::optional<GlobalTokenPositionPhases> short_tokens = global_token_position_phases(dfa, *vocab_of({"a", "ab"}), 3, {});
  ASSERT_TRUE(short_tokens);
  EXPECT_EQ(short_tokens->stats.position_bytes, (std::vector<std::uint64_t>{1, 1, 0}));
  EXPECT_EQ(short_tokens->stats.position_active_states.front(), 8u);
  EXPECT_EQ(short_tokens->stats.tail_bytes, 0u);
  EXPECT_EQ(short_tokens->stats.tail_active_states, 0u);
  // T past the longest token: one row more than its length, the last empty.
  const std::optional<GlobalTokenPositionPhases> long_t = global_token_position_phases(dfa, *vocab_of({"abc"}), 10, {});
  ASSERT_TRUE(long_t);
  EXPECT_EQ(long_t->stats.position_bytes, (std::vector<std::uint64_t>{1, 1, 1, 0}));
  EXPECT_EQ(long_t->stats.tail_start, 10u);
  EXPECT_EQ(long_t->stats.tail_bytes, 0u);
  EXPECT_EQ(long_t->stats.tail_active_states, 0u);
  // A longer token under T = 3 sends its later bytes to the tail.
  const std::optional<GlobalTokenPositionPhases> tail = global_token_position_phases(dfa, *vocab_of({"abcde"}), 3, {});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->stats.position_bytes.size(), 3u);
  EXPECT_EQ(tail->stats.tail_bytes, 2u);
  // No quotient for an empty token or an empty vocabulary.
  EXPECT_FALSE(global_token_position_phases(dfa, *vocab_of({"a", ""}), 3, {}));
  EXPECT_FALSE(global_token_position_phases(dfa, *vocab_of({}), 3, {}));
}

DFA random_epsilon_dfa(std::mt19937& rng, std::uint32_t n) {
  DFA dfa = testing::random_dfa(rng, n);
  for (std::uint32_t s = 0; s < n; ++s)
    if (rng() % 4 == 0) dfa.states[s].epsilon_targets.push_back(rng() % n);
  return dfa;
}

std::vector<std::string> random_position_tokens(std::mt19937& rng) {
  std::vector<std::string> tokens;
  const std::size_t count = 1 + rng() % 6;
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    const std::size_t len = 1 + rng() % 5;
    for (std::size_t j = 0; j < len; ++j) t.push_back("abcdez"[rng() % 6]);
    tokens.push_back(t);
  }
  return tokens;
}

// A class of the quotient stands for one state at a token's start: its
// members reach the same lexer configuration on every token's first byte,
// with epsilon edges followed. A dense table changes nothing.
TEST(GlobalTokenPositionQuotient, MembersOfAClassStartEveryTokenAlike) {
  std::mt19937 rng(30101);
  for (int trial = 0; trial < 300; ++trial) {
    const bool epsilon = trial % 2 == 1;
    const std::uint32_t n = 1 + rng() % 12;
    const DFA dfa = epsilon ? random_epsilon_dfa(rng, n) : testing::random_dfa(rng, n);
    const auto vocab = vocab_of(random_position_tokens(rng));
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    const std::optional<GlobalTokenPositionQuotient> q = global_token_position_quotient(dfa, *vocab, {});
    ASSERT_TRUE(q);
    EXPECT_EQ(q->scanner_state_quotient, q->state_partition);
    EXPECT_EQ(q->stats.classes, q->state_partition.class_count());
    for (std::uint32_t c = 0; c + 1 < q->state_partition.class_count(); ++c)
      EXPECT_LT(q->state_partition.representatives[c], q->state_partition.representatives[c + 1]);
    for (const std::vector<std::uint32_t>& members : q->state_partition.members) {
      for (const ds::VocabEntry& token : vocab->entries()) {
        const auto first = static_cast<std::uint8_t>(token.bytes[0]);
        const auto reach = [&](std::uint32_t s) {
          const std::uint32_t one[] = {s};
          const automata::lexer::StateSet closed = automata::lexer::epsilon_closure(dfa, one);
          return automata::lexer::step_states(dfa, closed, first);
        };
        for (std::uint32_t s : members) EXPECT_EQ(reach(s), reach(members.front())) << token.bytes;
      }
    }
    if (!epsilon) {
      std::vector<std::uint32_t> dense(std::size_t{n} * 256, automata::lexer::DEAD_TARGET);
      for (std::uint32_t s = 0; s < n; ++s)
        for (const automata::lexer::DfaTransition& t : dfa.states[s].transitions) dense[s * 256 + t.byte] = t.target;
      EXPECT_EQ(global_token_position_quotient(dfa, *vocab, dense)->state_partition, q->state_partition);
      dense.pop_back();  // the wrong length is ignored
      EXPECT_EQ(global_token_position_quotient(dfa, *vocab, dense)->state_partition, q->state_partition);
    }
  }
}

TEST(GlobalTokenPositionQuotient, CopiesShareNoStorageAndEmptyTokensGiveNothing) {
  std::mt19937 rng(5);
  const DFA dfa = testing::random_dfa(rng, 6);
  const std::optional<GlobalTokenPositionQuotient> q = global_token_position_quotient(dfa, *vocab_of({"ab", "c"}), {});
  ASSERT_TRUE(q);
  EXPECT_NE(q->scanner_state_quotient.class_by_state.data(), q->state_partition.class_by_state.data());
  EXPECT_NE(q->scanner_state_quotient.members.data(), q->state_partition.members.data());
  const ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "0");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(global_token_position_quotient(dfa, *vocab_of({"ab", ""}), {}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Profiling under "0" still prints, pack, phases and quotient in order.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(global_token_position_quotient(dfa, *vocab_of({"ab", "c"}), {}));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  const std::size_t pack = lines.find("[quarvel/profile][global_token_position_pack] states=6 ");
  const std::size_t phases = lines.find("[quarvel/profile][global_token_position_phases] position_bytes=[2, 1, 0] ");
  const std::size_t quotient = lines.find("[quarvel/profile][global_token_position_quotient] raw_states=6 tail_start=3 ");
  ASSERT_NE(pack, std::string::npos) << lines;
  ASSERT_NE(phases, std::string::npos) << lines;
  ASSERT_NE(quotient, std::string::npos) << lines;
  EXPECT_LT(pack, phases);
  EXPECT_LT(phases, quotient);
}

TEST(GlobalTokenPositionQuotient, TailStartSetting) {
  const char* const refused = "QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START must be at least 3; got ";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> tail_start;  // none: refused with the text
  };
  const std::vector<Case> cases = {
      {std::nullopt, 3}, {"3", 3}, {"+3", 3}, {"003", 3}, {"10", 10},
      {"2", {}}, {"0", {}}, {"-3", {}}, {"", {}}, {"+", {}}, {" 3", {}}, {"3 ", {}},
      {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "(unset)");
    if (c.tail_start) {
      EXPECT_EQ(global_token_position_tail_start(c.value), *c.tail_start);
      continue;
    }
    try {
      global_token_position_tail_start(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const InternalStop& e) {
      EXPECT_EQ(e.message(), refused + *c.value);
    }
  }
  try {
    global_token_position_tail_start(std::string("3\xff"));
    ADD_FAILURE() << "accepted";
  } catch (const InternalStop& e) {
    EXPECT_EQ(e.message(), "QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START must be valid UTF-8");
  }
  // Read from the environment at every call.
  std::mt19937 rng(3);
  const DFA dfa = testing::random_dfa(rng, 4);
  const ScopedEnv env("QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START", "+4");
  EXPECT_EQ(global_token_position_quotient(dfa, *vocab_of({"abcdef"}), {})->stats.tail_start, 4u);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
