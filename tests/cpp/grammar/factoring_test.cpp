#include "grammar/factoring.hpp"

#include <gtest/gtest.h>

#include "grammar/qvel_parser.hpp"
#include "grammar/qvel_printer.hpp"

namespace quarvel::grammar {
namespace {

// Factoring of a qvel text, shown in the printer's form without the header.
std::string factored(const std::string& rules) {
  std::string printed = print_named_grammar_qvel(factor_named_grammar(parse_qvel("start s; " + rules)));
  return printed.substr(printed.find("\n\n") + 2);
}

TEST(NamedFactoringTest, WorkedExamples) {
  struct Case { const char* rules; const char* expected; };
  const Case cases[] = {
      // Keys sharing a recursive value collapse into one key rule.
      {"nt _members ::= \"null\" | \"a\" \":\" _obj | \"b\" \":\" _obj; nt _obj ::= \"{\" _members \"}\";",
       "nt ___members_keys ::= \"a\" | \"b\";\n"
       "nt _members ::= \"null\" | ___members_keys \":\" _obj;\n"
       "nt _obj ::= \"{\" _members \"}\";\n"},
      // Non-recursive alternatives move into a safe rule.
      {"nt _v ::= \"true\" | \"false\" | \"[\" _v \"]\";",
       "nt ___v_safe ::= \"true\" | \"false\";\nnt _v ::= ___v_safe | \"[\" _v \"]\";\n"},
      // A later rule with an equal alternative list reuses the helper.
      {"nt _a ::= \"x\" | \"y\"; nt _b ::= \"x\" | \"y\";",
       "nt ___a_safe ::= \"x\" | \"y\";\nnt _a ::= ___a_safe;\nnt _b ::= ___a_safe;\n"},
      // Helper names step past names already taken.
      {"nt ___a_safe ::= \"q\"; nt ___a_safe_1 ::= \"r\"; nt _a ::= \"x\" | \"y\";",
       "nt ___a_safe ::= \"q\";\nnt ___a_safe_1 ::= \"r\";\nnt ___a_safe_2 ::= \"x\" | \"y\";\nnt _a ::= ___a_safe_2;\n"},
      // A single plain key stays inline; a single Choice key gets a rule of that Choice.
      {"nt _m ::= \"k\" \":\" _m | (\"p\" | \"q\") \":\" _n | \"z\"; nt _n ::= _m;",
       "nt ___m_key ::= \"p\" | \"q\";\nnt _m ::= \"z\" | \"k\" \":\" _m | ___m_key \":\" _n;\nnt _n ::= _m;\n"},
      // A key referencing a recursive rule is kept, after the groups.
      {"nt _m ::= _m \":\" _m | \"a\" \":\" _m | \"e\" _m;",
       "nt _m ::= \"a\" \":\" _m | _m \":\" _m | \"e\" _m;\n"},
      // Rules of one name merge at the place of the first.
      {"nt x ::= \"a\"; nt y ::= x; nt x ::= \"b\" | \"c\"; nt x ::= \"d\";",
       "nt x ::= \"a\" | (\"b\" | \"c\") | \"d\";\nnt y ::= x;\n"},
      // Not factored: no leading underscore, terminal rule, byte-level construct, nested choice.
      {"nt a ::= \"x\" | \"y\"; t _t ::= \"x\" | \"y\"; t _u ::= \"x\" | \"y\"; nt _u ::= \"z\";"
       "nt _c ::= [a] | \"q\" | \"r\"; nt _g ::= (\"x\" | \"y\") & (\"p\" | \"q\") | z;",
       "nt a ::= \"x\" | \"y\";\nt _t ::= \"x\" | \"y\";\nt _u ::= \"x\" | \"y\" | \"z\";\n"
       "nt _c ::= [a] | \"q\" | \"r\";\nnt ___g_safe ::= ((\"x\" | \"y\") & (\"p\" | \"q\")) | z;\nnt _g ::= ___g_safe;\n"},
      // Choices inside Seq, Repeat and Subtract are factored too.
      {"nt _r ::= (\"a\" | \"b\")* \"c\" - (\"d\" | \"e\");",
       "nt ___r_safe ::= \"a\" | \"b\";\nnt _r ::= ___r_safe* \"c\" - (\"d\" | \"e\");\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(factored(c.rules), c.expected) << c.rules;
}

TEST(NamedFactoringTest, FastPathReturnsTheGrammarUnchanged) {
  NamedGrammar grammar = parse_qvel("start a; nt a ::= b | c; t b ::= \"b\"; nt _x ::= [a] | \"q\"; t _y ::= \"y\";");
  NamedGrammar copy = grammar;
  EXPECT_EQ(factor_named_grammar(std::move(grammar)), copy);
}

TEST(NamedFactoringTest, SplitsKeyValueAlternatives) {
  auto kv = split_key_value_alternative(seq_expr({ref_expr("a"), ref_expr("b"), literal_expr(":"), ref_expr("v")}));
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(kv->first, seq_expr({ref_expr("a"), ref_expr("b")}));
  EXPECT_EQ(kv->second, ref_expr("v"));
  EXPECT_FALSE(split_key_value_alternative(seq_expr({literal_expr(":"), ref_expr("v")})));
  EXPECT_FALSE(split_key_value_alternative(seq_expr({ref_expr("k"), literal_expr("::"), ref_expr("v")})));
  EXPECT_FALSE(split_key_value_alternative(seq_expr({ref_expr("k"), literal_expr(":"), literal_expr("v")})));
}

}  // namespace
}  // namespace quarvel::grammar
