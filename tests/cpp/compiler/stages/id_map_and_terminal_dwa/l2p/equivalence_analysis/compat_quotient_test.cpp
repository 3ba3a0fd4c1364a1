/*
 * Checks the grouping of lexer states into classes and the smaller tables built from such a
 * partition. Random tables with random partitions go both to the library's congruence check and to
 * a direct pairwise one, and the two must agree; accepted partitions are then turned into quotient
 * tables. A fixed four-state lexer pins down exact targets and the inputs that stop the build. The
 * last test runs that same lexer through the variant that carries an analysis DFA and holds it
 * against the ordinary quotient.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/compat_quotient.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// Few output values and just three used bytes make random states agree often, so congruences turn
// up by chance. All other bytes have no target in any row, and the start state is left at its
// default.
RawLexerTable random_table(std::mt19937& rng, std::uint32_t n) {
  RawLexerTable t;
  std::vector<std::uint32_t> cells(std::size_t{n} * 256, NO_TARGET);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (int b : {'a', 'b', 'c'})
      if (rng() % 3 != 0) cells[std::size_t{s} * 256 + b] = rng() % n;
    StateOutputs o;
    if (rng() % 2) o.finals.push_back(rng() % 2);
    if (rng() % 2) o.futures.push_back(rng() % 2);
    t.outputs.push_back(o);
  }
  t.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  return t;
}

// The definition itself: every two members of a class agree on outputs and
// on the class of each active-byte target.
bool is_congruence(const RawLexerTable& t, const StatePartition& p, const ActiveBytes& active) {
  // A missing move and a move into an unclassed state both read as NO_CLASS, so the two count as
  // equal.
  const auto cls = [&](std::uint32_t s, int b) {
    const std::uint32_t x = (*t.table)[std::size_t{s} * 256 + b];
    return x == NO_TARGET ? NO_CLASS : p.class_by_state[x];
  };
  for (std::uint32_t s = 0; s < t.state_count(); ++s)
    for (std::uint32_t u = 0; u < t.state_count(); ++u) {
      // States outside every class are bound by nothing, so they are passed over although they
      // share the NO_CLASS label.
      if (p.class_by_state[s] != p.class_by_state[u] || p.class_by_state[s] == NO_CLASS) continue;
      if (!(t.outputs[s] == t.outputs[u])) return false;
      for (int b = 0; b < 256; ++b)
        if (active[b] && cls(s, b) != cls(u, b)) return false;
    }
  return true;
}

TEST(CompatQuotient, CertifiesExactlyTheCongruences) {
  std::mt19937 rng(111);
  ActiveBytes active{};
  active['a'] = active['b'] = true;  // 'c' inactive: differences there never count
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t n = 1 + rng() % 6;
    const RawLexerTable t = random_table(rng, n);
    std::vector<std::uint32_t> labels(n);
    const std::uint32_t k = 1 + rng() % n;
    for (std::uint32_t& l : labels) l = rng() % k;
    // Dense labels by first appearance, so every class has a member.
    std::vector<std::uint32_t> renumber(k, NO_CLASS);
    std::uint32_t next = 0;
    for (std::uint32_t& l : labels) {
      // For example, labels 2, 0, 2 become 0, 1, 0, and next ends at 2, the number of classes in
      // use.
      if (renumber[l] == NO_CLASS) renumber[l] = next++;
      l = renumber[l];
    }
    const StatePartition p = state_partition_from_classes(labels, next);
    const bool expected = is_congruence(t, p, active);
    ASSERT_EQ(certify_partition_congruence(t, p, active), expected) << round;
    accepted += expected;
    if (expected) {
      // Every state has a class here, so no target can fall outside the partition and stop the
      // remap.
      const RawLexerTable q = remap_quotient_targets(t, p);
      ASSERT_EQ(q.state_count(), next);
      ASSERT_EQ(q.start, p.class_by_state[0]);
    }
  }
  // Guards against a run that hardly tests acceptance: if nearly all partitions were refused, the
  // agreement above would say little.
  EXPECT_GT(accepted, 100);
}

TEST(CompatQuotient, CertificationEdgeCases) {
  std::mt19937 rng(5);
  const RawLexerTable t = random_table(rng, 3);
  ActiveBytes active{};
  // With no state in a class there is no pair that could disagree, so the partition passes.
  EXPECT_TRUE(certify_partition_congruence(t, StatePartition{{NO_CLASS, NO_CLASS, NO_CLASS}, {}, {}}, active));
  // Two entries cannot cover three states, so the sizes must match even when nothing is classed.
  EXPECT_FALSE(certify_partition_congruence(t, StatePartition{{NO_CLASS, NO_CLASS}, {}, {}}, active));
  // A representative outside its class is refused.
  EXPECT_FALSE(certify_partition_congruence(t, StatePartition{{0, 0, 0}, {{0, 1, 2}}, {5}}, active));
}

// 0 -a-> 1 -b-> 2, 0 -c-> 3; state 3 completes nothing active.
struct SmallLexer {
  automata::lexer::DFA dfa;
  std::vector<std::uint32_t> raw;
  SmallLexer() {
    dfa.states.resize(4);
    dfa.states[0].transitions = {{'a', 1}, {'c', 3}};
    dfa.states[1].transitions = {{'b', 2}};
    for (std::uint32_t s = 0; s < 4; ++s) {
      dfa.states[s].finalizers = automata::lexer::GroupSet::from_ids(3, s == 2 ? std::vector<std::uint32_t>{0}
                                                                               : std::vector<std::uint32_t>{});
      // States 0 and 1 can still reach terminal 0. State 3 promises just terminal 2, which the
      // tests switch off in their masks, and that makes it dead.
      dfa.states[s].possible_future = automata::lexer::GroupSet::from_ids(
          3, s < 2 ? std::vector<std::uint32_t>{0} : s == 3 ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{});
    }
    // Read from the finished transitions, so it has to come after them.
    raw = dense_transition_table(dfa);
  }
};

TEST(CompatQuotient, CompatQuotientRules) {
  const SmallLexer lx;
  const std::vector<std::uint8_t> active = {1, 1, 0};
  // Observation classes: {0, 1} live, {2} final, {3} dead.
  const std::vector<std::uint32_t> obs = {0, 0, 1, 2};
  const std::vector<std::uint32_t> obs_reps = {0, 2, 3};
  const StatePartition singletons = state_partition_from_classes({0, 1, 2, 3}, 4);
  ::unsetenv("QUARVEL_PROFILE_L2P_TIMING");
  // The timing variable is cleared before this call, since the elapsed time is expected to be
  // exactly zero without it.
  const CompatQuotient q = build_compat_quotient(lx.raw, lx.dfa, active, singletons, obs, obs_reps);
  EXPECT_EQ(q.elapsed_ms, 0.0);
  ASSERT_EQ(q.table.state_count(), 4u);
  EXPECT_EQ(target(q.table, 0, 'a'), 1u);
  EXPECT_EQ(target(q.table, 0, 'c'), NO_TARGET);  // into a dead class
  for (int b = 0; b < 256; ++b) EXPECT_EQ(target(q.table, 3, static_cast<std::uint8_t>(b)), NO_TARGET);
  // A target outside every class becomes no move here, and stops the remap.
  const StatePartition partial = build_state_partition({0, NO_CLASS, 1, 2}, 3, {0, 2, 3});
  const CompatQuotient pq = build_compat_quotient(lx.raw, lx.dfa, active, partial, obs, obs_reps);
  EXPECT_EQ(target(pq.table, 0, 'a'), NO_TARGET);
  EXPECT_THROW(remap_quotient_targets(build_raw_lexer_table(lx.dfa), partial), InternalStop);
  // State 0 is the lexer's start; without a class for it the quotient has no start state.
  const StatePartition unmapped_start = build_state_partition({NO_CLASS, 0, 1, 2}, 3, {1, 2, 3});
  EXPECT_THROW(build_compat_quotient(lx.raw, lx.dfa, active, unmapped_start, obs, obs_reps), InternalStop);
  // The states run from 0 to 3, so representative 4 is one past the end.
  const std::vector<std::uint32_t> bad_reps = {0, 4, 3};
  EXPECT_THROW(build_compat_quotient(lx.raw, lx.dfa, active, singletons, obs, bad_reps), InternalStop);
  // Three observation labels for four states.
  const std::vector<std::uint32_t> short_obs = {0, 0, 1};
  EXPECT_THROW(build_compat_quotient(lx.raw, lx.dfa, active, singletons, short_obs, obs_reps), InternalStop);
}

// The variant with an analysis DFA keeps the quotient's outputs and start,
// moves as the dense quotient does on every active byte, and answers none
// where the general quotient stops.
TEST(CompatQuotient, QuotientWithAnalysisDfaRules) {
  const SmallLexer lx;
  const std::vector<std::uint8_t> active = {1, 1, 0};
  const std::vector<std::uint32_t> obs = {0, 0, 1, 2};
  const std::vector<std::uint32_t> obs_reps = {0, 2, 3};
  ActiveBytes bytes{};
  // Byte c leads into the dead class, so including it compares a missing move as well as real
  // ones.
  bytes['a'] = bytes['b'] = bytes['c'] = true;
  // The second partition merges states 0 and 1 although one moves on a and the other on b. It is
  // no congruence, and the two builders must still agree on it.
  for (const StatePartition& p : {state_partition_from_classes({0, 1, 2, 3}, 4),
                                  build_state_partition({0, 0, 1, 2}, 3, {0, 2, 3})}) {
    const CompatQuotient q = build_compat_quotient(lx.raw, lx.dfa, active, p, obs, obs_reps);
    const std::optional<CompatQuotientWithAnalysisDfa> d =
        build_compat_quotient_with_analysis_dfa(lx.raw, lx.dfa, active, p, obs, obs_reps, bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->table.outputs, q.table.outputs);
    EXPECT_EQ(d->table.start, q.table.start);
    // The dense table is present but empty: the moves are held by the analysis DFA alone.
    EXPECT_TRUE(d->table.table->empty());
    // One row per state with class_count columns, so a byte is first mapped to its class and then
    // added to the row's offset.
    const std::vector<std::uint32_t>& rows = *d->dfa.state_major_transitions();
    ASSERT_EQ(d->dfa.state_count(), q.table.state_count());
    for (std::uint32_t s = 0; s < q.table.state_count(); ++s)
      for (int b : {'a', 'b', 'c'})
        EXPECT_EQ(rows[s * d->dfa.class_count + d->dfa.byte_class[b]], target(q.table, s, static_cast<std::uint8_t>(b)))
            << s << " " << char(b);
  }
  // The three inputs that made the general quotient throw give an empty optional here.
  const StatePartition unmapped_start = build_state_partition({NO_CLASS, 0, 1, 2}, 3, {1, 2, 3});
  EXPECT_FALSE(build_compat_quotient_with_analysis_dfa(lx.raw, lx.dfa, active, unmapped_start, obs, obs_reps, bytes));
  const StatePartition singletons = state_partition_from_classes({0, 1, 2, 3}, 4);
  const std::vector<std::uint32_t> bad_reps = {0, 4, 3};
  EXPECT_FALSE(build_compat_quotient_with_analysis_dfa(lx.raw, lx.dfa, active, singletons, obs, bad_reps, bytes));
  const std::vector<std::uint32_t> short_obs = {0, 0, 1};
  EXPECT_FALSE(build_compat_quotient_with_analysis_dfa(lx.raw, lx.dfa, active, singletons, short_obs, obs_reps, bytes));
  // Partition and observations are the ones accepted above, so it is the full byte set that gets
  // refused.
  ActiveBytes all{};
  all.fill(true);
  EXPECT_FALSE(build_compat_quotient_with_analysis_dfa(lx.raw, lx.dfa, active, singletons, obs, obs_reps, all));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
