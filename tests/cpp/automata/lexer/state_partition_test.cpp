#include "automata/lexer/internal/state_partition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quarvel::automata::lexer::internal {
namespace {

// A partial DFA held as the partition reads it; rows ascend by class.
struct TestDfa {
  std::vector<std::uint32_t> offsets{0};
  std::vector<ClassTransition> items;
  std::vector<GroupSet> finalizers;
  std::size_t classes = 0;

  void add_state(GroupSet fin, std::vector<ClassTransition> row) {
    items.insert(items.end(), row.begin(), row.end());
    offsets.push_back(static_cast<std::uint32_t>(items.size()));
    finalizers.push_back(std::move(fin));
  }
  ClassRows rows() const { return {offsets, items, finalizers, classes}; }
};

GroupSet set_of(std::initializer_list<std::uint64_t> members) {
  GroupSet s(2);
  for (std::uint64_t g : members) s.insert(g);
  return s;
}

// Both ways, held to one answer; the partition itself is returned.
std::vector<std::uint32_t> partition_both_ways(const TestDfa& dfa, std::size_t& blocks) {
  std::size_t refined_count = 0;
  const std::vector<std::uint32_t> out = coarsest_partition(dfa.rows(), blocks);
  EXPECT_EQ(out, refined_partition(dfa.rows(), refined_count));
  EXPECT_EQ(blocks, refined_count);
  return out;
}

// A DFA given state by state, and the blocks expected of it.
struct SmallCase {
  const char* name;
  std::size_t classes;
  std::vector<GroupSet> fin;
  std::vector<std::vector<ClassTransition>> rows;
  std::vector<std::uint32_t> blocks;
};

TEST(StatePartition, SmallDfasGetTheirMinimalBlocksNumberedByFirstState) {
  const GroupSet none = set_of({}), zero = set_of({0});
  const std::vector<SmallCase> cases = {
      // "ab" | "cb" over classes a, b, c: the states after a and c agree,
      // and so do the two ends.
      {"key trie", 3, {none, none, none, zero, zero}, {{{0, 1}, {2, 2}}, {{1, 3}}, {{1, 4}}, {}, {}}, {0, 1, 1, 2, 2}},
      // 1 and 2 accept alike, but only 1 steps on class 0.
      {"missing step", 2, {none, zero, zero, zero}, {{{0, 1}, {1, 2}}, {{0, 3}}, {}, {}}, {0, 1, 2, 2}},
      // a* after an accepting start whose language is a* too.
      {"state before a loop joins it", 1, {zero, zero}, {{{0, 1}}, {{0, 1}}}, {0, 0}},
      // "x" a* and "y" a*: the two loops agree, the starts do not.
      {"two equal loops", 3, {none, zero, zero}, {{{1, 1}, {2, 2}}, {{0, 1}}, {{0, 2}}}, {0, 1, 1}},
      // A cycle through two states behind a key list, and one that
      // accepts differently.
      {"cycle behind keys",
       2,
       {none, none, none, zero, none, set_of({1})},
       {{{0, 1}, {1, 2}}, {{1, 3}}, {{1, 5}}, {{0, 4}}, {{0, 3}}, {}},
       {0, 1, 2, 3, 4, 5}},
      // Four accepting ends make the largest block; 4 steps into it and 5,
      // of the same finalizer set, steps nowhere.
      {"a step into the largest block against none",
       1,
       {none, zero, zero, zero, none, none, zero},
       {{{0, 4}}, {}, {}, {}, {{0, 1}}, {}, {}},
       {0, 1, 1, 1, 2, 3, 1}},
  };
  for (const SmallCase& c : cases) {
    TestDfa dfa;
    dfa.classes = c.classes;
    for (std::size_t q = 0; q < c.rows.size(); ++q) dfa.add_state(c.fin[q], c.rows[q]);
    std::size_t blocks = 0;
    EXPECT_EQ(partition_both_ways(dfa, blocks), c.blocks) << c.name;
  }
}

// States without steps fall apart by finalizer set alone, numbered by first
// state, whether an equal set is a copy of an earlier one (sharing its
// members) or made anew, and however many distinct sets there are.
TEST(StatePartition, StatesWithoutStepsAreBlockedByFinalizerValue) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint64_t>> sets;
    std::vector<std::uint32_t> blocks;
  };
  const std::vector<Case> cases = {
      {"two sets", {{}, {0}, {}, {0}}, {0, 1, 0, 1}},
      {"four sets", {{1}, {}, {0, 1}, {2}, {}, {2}, {1}}, {0, 1, 2, 3, 1, 3, 0}},
      {"more sets than the first few",
       {{}, {0}, {1}, {0}, {2}, {3}, {4}, {0}, {1, 2}, {}, {4}, {1, 2}, {5}},
       {0, 1, 2, 1, 3, 4, 5, 1, 6, 0, 5, 6, 7}},
      {"a fifth set first met late", {{0}, {1}, {2}, {3}, {0}, {1}, {2}, {3}, {4}, {0}, {4}}, {0, 1, 2, 3, 0, 1, 2, 3, 4, 0, 4}},
  };
  for (const Case& c : cases) {
    for (const bool copies : {false, true}) {
      TestDfa dfa;
      dfa.classes = 1;
      std::vector<GroupSet> made;
      for (const std::vector<std::uint64_t>& members : c.sets) {
        GroupSet s(8);
        for (std::uint64_t g : members) s.insert(g);
        const auto earlier = std::find(made.begin(), made.end(), s);
        dfa.add_state(copies && earlier != made.end() ? *earlier : s, {});
        made.push_back(std::move(s));
      }
      std::size_t blocks = 0;
      EXPECT_EQ(partition_both_ways(dfa, blocks), c.blocks) << c.name << (copies ? ", copies" : ", made anew");
      EXPECT_EQ(blocks, *std::max_element(c.blocks.begin(), c.blocks.end()) + 1) << c.name;
    }
  }
}

// Random DFAs over few classes and few finalizer sets, where many states
// are equivalent. Most steps go to a near later state; with `back` > 0 the
// last `back` states also step anywhere among themselves (cycles that the
// states before them lead into).
TestDfa random_dfa(std::mt19937& rng, std::uint32_t n, std::size_t classes, std::uint32_t back) {
  const std::vector<GroupSet> pool = {set_of({}), set_of({0}), set_of({1}), set_of({0, 1})};
  std::uniform_int_distribution<int> coin(0, 2);
  TestDfa dfa;
  dfa.classes = classes;
  const std::uint32_t core = n - std::min(back, n);
  for (std::uint32_t q = 0; q < n; ++q) {
    std::vector<ClassTransition> row;
    const std::uint32_t later = n - 1 - q;
    for (std::size_t c = 0; c < classes; ++c) {
      if (coin(rng) == 0) continue;
      if (q >= core) {
        row.push_back({static_cast<std::uint8_t>(c), std::uniform_int_distribution<std::uint32_t>(core, n - 1)(rng)});
      } else if (later > 0) {
        const std::uint32_t hop = 1 + std::uniform_int_distribution<std::uint32_t>(0, std::min(later, 3u) - 1)(rng);
        row.push_back({static_cast<std::uint8_t>(c), q + hop});
      }
    }
    dfa.add_state(pool[std::uniform_int_distribution<std::size_t>(0, row.empty() ? 3 : 1)(rng)], std::move(row));
  }
  return dfa;
}

// Random DFAs of a size, `dfas` of them.
struct RandomCase {
  std::uint32_t states;
  std::size_t classes;
  std::uint32_t cyclic_tail;
  int dfas;
};

TEST(StatePartition, SigningAndRefinementAgreeOnRandomDfas) {
  const std::vector<RandomCase> cases = {
      {2, 1, 0, 50},   {8, 2, 0, 200},   {40, 2, 0, 200}, {40, 3, 0, 100}, {300, 4, 0, 20},
      {8, 2, 3, 200},  {40, 2, 5, 200},  {40, 3, 40, 100}, {300, 4, 12, 20},
  };
  std::mt19937 rng(7);
  for (const RandomCase& c : cases) {
    for (int i = 0; i < c.dfas; ++i) {
      const TestDfa dfa = random_dfa(rng, c.states, c.classes, c.cyclic_tail);
      std::size_t blocks = 0;
      partition_both_ways(dfa, blocks);
      ASSERT_FALSE(::testing::Test::HasFailure())
          << c.states << " states, " << c.classes << " classes, cyclic tail " << c.cyclic_tail << ", dfa " << i;
    }
  }
}

// The coarsest stable partition by plain repeated signing: each state's
// block and the blocks its classes step into, numbered by first state,
// until the count stops growing.
std::vector<std::uint32_t> partition_by_repeated_signing(const TestDfa& dfa) {
  const std::size_t n = dfa.finalizers.size();
  std::vector<std::uint32_t> blk(n);
  std::size_t count = 0;
  {
    std::vector<GroupSet> seen;
    for (std::size_t q = 0; q < n; ++q) {
      const auto it = std::find(seen.begin(), seen.end(), dfa.finalizers[q]);
      blk[q] = static_cast<std::uint32_t>(it - seen.begin());
      if (it == seen.end()) seen.push_back(dfa.finalizers[q]);
    }
    count = seen.size();
  }
  for (;;) {
    std::vector<std::vector<std::uint32_t>> signatures;
    std::vector<std::uint32_t> next(n);
    for (std::size_t q = 0; q < n; ++q) {
      std::vector<std::uint32_t> signature{blk[q]};
      for (std::uint32_t i = dfa.offsets[q]; i < dfa.offsets[q + 1]; ++i) {
        signature.push_back(dfa.items[i].byte_class);
        signature.push_back(blk[dfa.items[i].target]);
      }
      const auto it = std::find(signatures.begin(), signatures.end(), signature);
      next[q] = static_cast<std::uint32_t>(it - signatures.begin());
      if (it == signatures.end()) signatures.push_back(std::move(signature));
    }
    blk = std::move(next);
    if (signatures.size() == count) return blk;
    count = signatures.size();
  }
}

// Cyclic DFAs, some with states that step but never accept, and many
// states of one finalizer set: the refinement, which leaves the largest
// first block out of its first splitters, finds the partition that plain
// signing does.
TEST(StatePartition, RefinementAgreesWithRepeatedSigning) {
  const std::vector<RandomCase> cases = {
      {3, 1, 3, 100}, {8, 2, 8, 200}, {40, 2, 40, 100}, {40, 3, 20, 100}, {120, 4, 120, 20}, {120, 4, 0, 20},
  };
  std::mt19937 rng(11);
  for (const RandomCase& c : cases) {
    for (int i = 0; i < c.dfas; ++i) {
      const TestDfa dfa = random_dfa(rng, c.states, c.classes, c.cyclic_tail);
      std::size_t blocks = 0;
      const std::vector<std::uint32_t> expected = partition_by_repeated_signing(dfa);
      ASSERT_EQ(refined_partition(dfa.rows(), blocks), expected)
          << c.states << " states, " << c.classes << " classes, cyclic tail " << c.cyclic_tail << ", dfa " << i;
      EXPECT_EQ(blocks, *std::max_element(expected.begin(), expected.end()) + 1);
    }
  }
}

}  // namespace
}  // namespace quarvel::automata::lexer::internal
