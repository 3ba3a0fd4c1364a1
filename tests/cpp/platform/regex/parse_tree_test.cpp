/*
 * Checks the parse tree's helpers through the text that debug_string prints. The make_ functions
 * simplify while they build, so equivalent inputs end in one shape. Cloning, walking and class
 * membership are tested on trees from the parser or on classes written by hand.
 */
#include "platform/regex/parse_tree.hpp"

#include <gtest/gtest.h>

#include "platform/regex/parser.hpp"

namespace quarvel::platform::regex {
namespace {

TEST(RegexParseTreeTest, BuildersKeepCanonicalShapes) {
  EXPECT_EQ(debug_string(make_concatenation({})), "Empty");
  EXPECT_EQ(debug_string(make_concatenation({make_literal("a")})), "\"a\"");
  // The empty node vanishes and the inner concatenation is spliced in, which brings "a" and "b"
  // together as "ab". The look node stands between that and "c", so those stay apart.
  EXPECT_EQ(debug_string(make_concatenation(
                {make_literal("a"), make_empty(),
                 make_concatenation({make_literal("b"), make_look(LookKind::End)}), make_literal("c")})),
            "Cat(\"ab\", Look(End), \"c\")");
  // An alternation without branches matches nothing and prints as an empty class, whereas a
  // concatenation without parts matches the empty string.
  EXPECT_EQ(debug_string(make_alternation({})), "[]");
  EXPECT_EQ(debug_string(make_alternation({make_empty()})), "Empty");
  // Nested branches are flattened, but Empty stays here, unlike in a concatenation, because it is
  // a real choice: dropping it would lose the empty match.
  EXPECT_EQ(debug_string(make_alternation({make_literal("a"), make_alternation({make_literal("b"), make_empty()})})),
            "Alt(\"a\", \"b\", Empty)");
  // A literal next to a capture is not merged into it.
  EXPECT_EQ(debug_string(make_concatenation({make_literal("a"), make_capture(make_literal("b"))})),
            "Cat(\"a\", Cap(\"b\"))");
  EXPECT_EQ(debug_string(make_literal("")), "Empty");
  EXPECT_EQ(debug_string(make_literal(std::string("\"\\\x00\x7f", 4))), "\"\\\"\\\\\\x00\\x7f\"");
}

TEST(RegexParseTreeTest, CopiesAreDeepAndWalkVisitsInPreOrder) {
  ParseResult parsed = parse_regex("(a|b)*c[0-9]^");
  ASSERT_TRUE(parsed.ok());
  Node copy = clone_tree(*parsed.tree);
  // The path runs from the concatenation through repetition, capture and alternation to the
  // literal "a". A clone that shared any of these nodes would change the original too.
  copy.children[0].children[0].children[0].children[0].literal = "z";
  EXPECT_EQ(debug_string(*parsed.tree), "Cat(Rep{0,}(Cap(Alt(\"a\", \"b\"))), \"c\", [30-39], Look(Start))");
  EXPECT_EQ(debug_string(copy), "Cat(Rep{0,}(Cap(Alt(\"z\", \"b\"))), \"c\", [30-39], Look(Start))");

  std::vector<NodeKind> kinds;
  walk_tree(*parsed.tree, [&](const Node& node) { kinds.push_back(node.kind); });
  // A parent comes before its children and siblings go left to right, so "a" and "b" from the
  // alternation precede "c".
  const std::vector<NodeKind> expected = {
      NodeKind::Concatenation, NodeKind::Repetition, NodeKind::Capture, NodeKind::Alternation,
      NodeKind::Literal,       NodeKind::Literal,    NodeKind::Literal, NodeKind::Class,
      NodeKind::Look};
  EXPECT_EQ(kinds, expected);
}

TEST(RegexParseTreeTest, ClassMembershipLeavesOutSurrogates) {
  // The second range spans the surrogates D800 to DFFF, yet class_contains must refuse them in a
  // Unicode class. The byte class further down has its flag set, and its values are plain bytes.
  CharClass dot{false, {{0, 9}, {0xB, 0x10FFFF}}};
  EXPECT_TRUE(class_contains(dot, 0));
  EXPECT_FALSE(class_contains(dot, 0xA));
  EXPECT_FALSE(class_contains(dot, 0xD800));
  EXPECT_TRUE(class_contains(dot, 0xE000));
  EXPECT_FALSE(class_contains(dot, 0x110000));
  CharClass bytes{true, {{0xD0, 0xDF}}};
  EXPECT_TRUE(class_contains(bytes, 0xD8));
  EXPECT_FALSE(class_contains(CharClass{}, 0));
}

TEST(RegexParseTreeTest, LookNames) {
  EXPECT_EQ(look_kind_name(LookKind::WordUnicode), "WordUnicode");
  EXPECT_EQ(look_kind_name(LookKind::WordEndHalfUnicode), "WordEndHalfUnicode");
  EXPECT_TRUE(is_line_anchor(LookKind::EndCRLF));
  EXPECT_FALSE(is_line_anchor(LookKind::WordAscii));
}

}  // namespace
}  // namespace quarvel::platform::regex
