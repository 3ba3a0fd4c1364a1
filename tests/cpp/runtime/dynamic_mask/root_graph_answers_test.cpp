// The root graph's advancing columns as the root programs' end states ask
// them: a set meets them exactly when it shares a column, whichever words
// the columns fall in, however many words hold one, and whichever form the
// set is held in.
#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace quarvel::runtime::mask_generation
