// The per-call front of the mask walk's advance memo: it answers only for
// the graph its slot was filled with, within the call that filled it, and
// the first graph noted for a terminal keeps the slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/dynamic_mask/generation_context.hpp"

namespace quarvel::runtime::mask_generation {
namespace {

TEST(AdvanceFrontTest, AnswersTheFirstGraphOfATerminalWithinOneCall) {
  // Addresses stand for graphs; the front only compares and hands them back.
  std::vector<DynamicGss> advanced(2);
  const DynamicGss* to_a = &advanced[0];
  const DynamicGss* to_b = &advanced[1];
  constexpr std::uintptr_t A = 0x1000, B = 0x2000;
  constexpr std::size_t DENSE = 8;
  AdvanceFront front;
  front.note(A, 3, to_a, DENSE);
  front.note(A, 5, nullptr, DENSE);  // the parse dies on 5: a known answer too
  front.note(B, 3, to_b, DENSE);     // the slot stays A's
  front.note(A, 9, to_a, DENSE);     // beyond the dense terminals: not kept
  struct Ask {
    std::uintptr_t graph;
    std::uint32_t terminal;
    bool known;
    const DynamicGss* answer;
  };
  const Ask asks[] = {
      {A, 3, true, to_a}, {A, 5, true, nullptr}, {B, 3, false, nullptr},
      {A, 4, false, nullptr}, {A, 9, false, nullptr}, {B, 5, false, nullptr},
  };
  for (const Ask& ask : asks) {
    const DynamicGss* const* found = front.find(ask.graph, ask.terminal);
    EXPECT_EQ(found != nullptr, ask.known) << ask.graph << " " << ask.terminal;
    if (found != nullptr && ask.known) EXPECT_EQ(*found, ask.answer) << ask.graph << " " << ask.terminal;
  }
  // A new call knows nothing, and its first graph takes the slots again.
  front.clear();
  EXPECT_EQ(front.find(A, 3), nullptr);
  EXPECT_EQ(front.find(A, 5), nullptr);
  front.note(B, 3, to_b, DENSE);
  ASSERT_NE(front.find(B, 3), nullptr);
  EXPECT_EQ(*front.find(B, 3), to_b);
  EXPECT_EQ(front.find(A, 3), nullptr);
}

}  // namespace
}  // namespace quarvel::runtime::mask_generation
