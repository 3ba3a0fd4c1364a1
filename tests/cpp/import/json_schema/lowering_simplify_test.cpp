/*
 * Checks expression simplification by building small trees, running them through
 * simplify_terminal_expr or simplify_grammar_expr and comparing the printed form with an expected
 * text. The two follow different rules: the terminal one turns plain regexes into literals and
 * joins neighbours, the rule one reworks sequences, choices and repeats. The last test covers the
 * builders, which rewrite much less.
 */
#include <gtest/gtest.h>

#include "grammar/format_expr.hpp"
#include "grammar/qvel_parser.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/simplify.hpp"
#include "support/grammar_exprs.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::format_grammar_expr;
using grammar::RepeatQuantifier;

// The text becomes the sole rule of a small grammar, so index 0 is that rule.
GrammarExpr body(const std::string& text) {
  return grammar::parse_qvel("start s; nt s ::= " + text + ";").rules.at(0).body;
}
// A choice without alternatives matches nothing, unlike epsilon, which matches the empty text. It
// prints as an empty string, epsilon as eps.
GrammarExpr never() { return grammar::choice_expr({}); }
GrammarExpr lit(const char* s) { return literal_expr(s); }
GrammarExpr rx(const char* s) { return grammar::regex_expr(s); }
using test_support::seq;
GrammarExpr rep(RepeatQuantifier q, GrammarExpr e) { return grammar::repeat_expr(q, std::move(e)); }

struct Case {
  GrammarExpr input;
  std::string expected;
};

TEST(LoweringSimplifyTest, TerminalBodies) {
  std::vector<Case> cases;
  cases.push_back({seq({rx("a"), rx("b"), rx("c")}), "\"abc\""});
  cases.push_back({seq({lit("x"), ref_expr("JSON_STRING_CHAR"), lit("y")}), "\"x\" JSON_STRING_CHAR \"y\""});
  cases.push_back({seq({lit("x"), grammar::epsilon_expr(), lit("y")}), "\"xy\""});
  cases.push_back({seq({rx("[a-z]")}), "/[a-z]/"});
  cases.push_back({seq({}), "eps"});
  cases.push_back({seq({grammar::epsilon_expr(), lit("")}), "eps"});
  // The nested sequence is opened first, so a and b become neighbours and join as ab; the
  // reference to T keeps c apart.
  cases.push_back({seq({lit("a"), seq({lit("b"), ref_expr("T")}), lit("c")}), "\"ab\" T \"c\""});
  // A regex becomes a literal when it stands for one fixed printable ASCII character, as an
  // escaped dot, a hyphen and a blank do. The escapes \d and \7, a bare dot and $ are not plain
  // characters, and the bytes 0x80 and 0x1f are not printable ASCII, so these stay regexes.
  cases.push_back({rx("\\."), "\".\""});
  cases.push_back({rx("\\d"), "/\\d/"});
  cases.push_back({rx("\\7"), "/\\7/"});
  cases.push_back({rx("."), "/./"});
  cases.push_back({rx("$"), "/$/"});
  cases.push_back({rx("-"), "\"-\""});
  cases.push_back({rx(" "), "\" \""});
  cases.push_back({rx("\x80"), "/\x80/"});
  cases.push_back({rx("\x1f"), "/\x1f/"});
  // The group survives but its content is simplified. In a rule body, by contrast, the content of
  // a group is left as it is.
  cases.push_back({grammar::group_expr(seq({lit("a"), lit("b")})), "(\"ab\")"});
  // An integer is also a number, so the wider reference absorbs the narrower one.
  cases.push_back({grammar::choice_expr({ref_expr("JSON_INTEGER"), ref_expr("JSON_NUMBER")}), "JSON_NUMBER"});
  cases.push_back({grammar::choice_expr({seq({rx("a")})}), "\"a\""});
  for (auto& c : cases) {
    // Printed before the move below, after which the input can no longer be relied on.
    std::string shown = format_grammar_expr(c.input);
    EXPECT_EQ(format_grammar_expr(simplify_terminal_expr(std::move(c.input))), c.expected) << shown;
  }
}

TEST(LoweringSimplifyTest, RuleBodies) {
  const auto star = RepeatQuantifier::zero_or_more();
  const auto plus = RepeatQuantifier::one_or_more();
  const auto opt = RepeatQuantifier::optional();
  std::vector<Case> cases;
  cases.push_back({seq({ref_expr("a"), grammar::epsilon_expr(), seq({ref_expr("b"), ref_expr("c")})}), "a b c"});
  // One part that cannot match makes the whole sequence unmatchable, whereas a choice just drops
  // such a part.
  cases.push_back({seq({ref_expr("a"), never(), ref_expr("b")}), ""});
  cases.push_back({seq({grammar::epsilon_expr()}), "eps"});
  cases.push_back({grammar::choice_expr({ref_expr("a"), never(), grammar::choice_expr({ref_expr("b")})}), "a | b"});
  cases.push_back({grammar::choice_expr({never()}), ""});
  // Equal alternatives are kept here; dedup_exprs is what removes them.
  cases.push_back({grammar::choice_expr({ref_expr("a"), ref_expr("a")}), "a | a"});
  // Nested repeats collapse into one. If either level allows zero rounds the result is a star,
  // while plus inside plus stays a plus.
  cases.push_back({rep(opt, rep(plus, ref_expr("x"))), "x*"});
  cases.push_back({rep(plus, rep(opt, ref_expr("x"))), "x*"});
  cases.push_back({rep(plus, rep(plus, ref_expr("x"))), "x+"});
  cases.push_back({rep(star, rep(plus, ref_expr("x"))), "x*"});
  // Repeating something unmatchable stays unmatchable when at least one round is required, and
  // gives eps when zero rounds are allowed. The counted forms split the same way: 2 to 5 cannot
  // match, 0 to 5 gives eps.
  cases.push_back({rep(plus, never()), ""});
  cases.push_back({rep(star, never()), "eps"});
  cases.push_back({rep(opt, never()), "eps"});
  cases.push_back({rep(RepeatQuantifier::counted(1, 1), ref_expr("x")), "x"});
  cases.push_back({rep(RepeatQuantifier::counted(0, 1), ref_expr("x")), "x?"});
  cases.push_back({rep(RepeatQuantifier::counted(0, 0), ref_expr("x")), "eps"});
  cases.push_back({rep(RepeatQuantifier::counted(2, 5), never()), ""});
  cases.push_back({rep(RepeatQuantifier::counted(0, 5), never()), "eps"});
  // Counts with an open end are kept as written, although x{0,} accepts the same texts as x*.
  cases.push_back({rep(RepeatQuantifier::counted(0, std::nullopt), ref_expr("x")), "x{0,}"});
  cases.push_back({rep(RepeatQuantifier::counted(1, std::nullopt), ref_expr("x")), "x{1,}"});
  cases.push_back({grammar::group_expr(seq({ref_expr("a"), seq({ref_expr("b")})})), "(a (b))"});
  for (auto& c : cases) {
    std::string shown = format_grammar_expr(c.input);
    EXPECT_EQ(format_grammar_expr(simplify_grammar_expr(std::move(c.input))), c.expected) << shown;
  }
}

TEST(LoweringSimplifyTest, ExpressionBuilders) {
  EXPECT_EQ(seq_expr({}), grammar::epsilon_expr());
  EXPECT_EQ(seq_expr({ref_expr("a")}), ref_expr("a"));
  // The builder keeps the nested sequence, which simplify_grammar_expr would open.
  EXPECT_EQ(format_grammar_expr(seq_expr({ref_expr("a"), seq_expr({ref_expr("b"), ref_expr("c")})})), "a (b c)");
  EXPECT_EQ(choice_expr({}), never());
  EXPECT_EQ(choice_expr({ref_expr("JSON_INTEGER"), ref_expr("JSON_NUMBER")}), ref_expr("JSON_NUMBER"));
  // Only top-level references count, both ways.
  EXPECT_EQ(format_grammar_expr(choice_expr({ref_expr("JSON_INTEGER"), grammar::group_expr(ref_expr("JSON_NUMBER"))})),
            "JSON_INTEGER | (JSON_NUMBER)");
  EXPECT_EQ(format_grammar_expr(choice_expr({grammar::group_expr(ref_expr("JSON_INTEGER")), ref_expr("JSON_NUMBER")})),
            "(JSON_INTEGER) | JSON_NUMBER");
  // The first of several equal expressions keeps its place. The literal a and the reference a are
  // different expressions, so both remain.
  std::vector<GrammarExpr> list{ref_expr("a"), ref_expr("b"), ref_expr("a"), lit("a"), ref_expr("b")};
  dedup_exprs(list);
  EXPECT_EQ(format_grammar_expr(grammar::choice_expr(std::move(list))), "a | b | \"a\"");
  // The search passes through groups, sequences and repeats but does not report a name inside a
  // subtraction.
  EXPECT_TRUE(expr_references_name(body("(x (JSON_QUOTE)*)"), "JSON_QUOTE"));
  EXPECT_FALSE(expr_references_name(grammar::subtract_expr(ref_expr("JSON_QUOTE"), lit("x")), "JSON_QUOTE"));
}

}  // namespace
}  // namespace quarvel::import::json_schema
