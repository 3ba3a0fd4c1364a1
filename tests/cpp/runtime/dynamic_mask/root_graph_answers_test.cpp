// The root graph's advancing columns as the root programs' end states ask
// them: a set meets them exactly when it shares a column, whichever words
// the columns fall in, however many words hold one, and whichever form the
// set is held in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "runtime/dynamic_mask/generation_context.hpp"

namespace quarvel::runtime::mask_generation {
namespace {

TEST(RootGraphAnswersTest, ASetMeetsTheAdvancingColumnsExactlyWhenItSharesOne) {
  struct Case {
    const char* what;
    std::uint64_t columns, set_len;
    std::vector<std::uint32_t> advancing, set;
    bool meets;
  };
  // Nine words with a column each: more than the words read one by one.
  const std::vector<std::uint32_t> nine_words = {1, 65, 129, 193, 257, 321, 385, 449, 513};
  const Case cases[] = {
      {"one word, shared", 200, 200, {3, 7}, {7, 150}, true},
      {"one word, apart", 200, 200, {3, 7}, {4, 150}, false},
      {"a later word, shared", 200, 200, {130}, {0, 130}, true},
      {"no column", 200, 200, {}, {0, 1, 2}, false},
      {"a set of fewer words than the columns", 700, 100, {650}, {5, 99}, false},
      {"the columns' last word only", 700, 700, {5, 650}, {650}, true},
      {"nine words, shared in the last", 600, 600, nine_words, {513}, true},
      {"nine words, apart", 600, 600, nine_words, {0, 64, 512, 599}, false},
      {"a set held as ids, shared", 600, 9000, {3, 450}, {450, 8000}, true},
      {"a set held as ids, apart", 600, 9000, {3, 450}, {451, 8000}, false},
  };
  RootGraphAnswers answers;
  for (const Case& k : cases) {
    answers.begin(0x1000);
    ds::BitSet& room = answers.advancing_room();
    room = ds::bitset_new_zeroed(k.columns);
    for (std::uint32_t t : k.advancing) room.insert(t);
    answers.note_advancing();
    const automata::lexer::GroupSet set = automata::lexer::GroupSet::from_ids(k.set_len, k.set);
    EXPECT_EQ(answers.meets_advancing(set), k.meets) << k.what;
    answers.end();
  }
}

// The first clear id of a range of the depth-first list, as a call's walk
// asks it while its bits fill up: every answer is the one a plain scan
// gives, whether the range begins or ends inside a block, takes in blocks
// found set by earlier answers, or is asked again after more bits were
// set; with the bits beside the ids, with the ids alone, and with ids the
// mask does not hold (clear, as a bit beyond the mask reads).
TEST(FirstClearIdTest, IsAPlainScansAnswerWhateverTheBlocksFoundSetBefore) {
  struct Case {
    const char* what;
    bool with_bits;
    std::uint64_t word_count;
  };
  const Case cases[] = {
      {"bits beside the ids", true, 8},
      {"ids alone", false, 8},
      {"ids beyond the mask", true, 5},
  };
  constexpr std::uint32_t N = 250;
  for (const Case& k : cases) {
    std::mt19937 rng(11);
    auto ids = std::make_shared<DfsTokenIds>();
    for (std::uint32_t i = 0; i < N; ++i) ids->ids.push_back(i);
    std::shuffle(ids->ids.begin(), ids->ids.end(), rng);
    ids->largest_id = N - 1;
    if (k.with_bits)
      for (std::uint32_t id : ids->ids) ids->bits.push_back(DfsTokenIds::Bit{id / 32, 1u << (id % 32)});
    std::vector<std::uint32_t> words(8, 0);
    Context c;
    c.dfs_ids = ids.get();
    c.words = std::span<std::uint32_t>(words.data(), k.word_count);
    c.word_count = k.word_count;
    note_dfs_ids(c, ids);
    auto plain = [&](std::uint32_t from, std::uint32_t to) {
      for (; from < to; ++from) {
        const std::uint32_t id = ids->ids[from];
        if (id / 32 >= k.word_count || ((words[id / 32] >> (id % 32)) & 1u) == 0) break;
      }
      return from;
    };
    auto set = [&](std::uint32_t first, std::uint32_t last) {
      for (std::uint32_t i = first; i < last; ++i) words[ids->ids[i] / 32] |= 1u << (ids->ids[i] % 32);
    };
    // Most of the list set in long runs, as a route leaves it, then the
    // holes filled a few at a time.
    set(0, 100);
    set(104, 200);
    set(203, 230);
    for (int round = 0; round < 6; ++round) {
      for (int ask = 0; ask < 400; ++ask) {
        const std::uint32_t from = rng() % (N + 1);
        const std::uint32_t to = from + rng() % (N + 1 - from);
        ASSERT_EQ(first_clear_id(c, from, to), plain(from, to))
            << k.what << " round " << round << " [" << from << ", " << to << ")";
      }
      for (int more = 0; more < 3; ++more) {
        const std::uint32_t at = rng() % N;
        set(at, std::min(N, at + 1 + static_cast<std::uint32_t>(rng() % 6)));
      }
    }
    EXPECT_EQ(first_clear_id(c, 0, 0), 0u) << k.what;
  }
}

}  // namespace
}  // namespace quarvel::runtime::mask_generation
