/*
 * Builds the base JSON grammar under its compat and split options and checks it at three levels:
 * the order of its entries, the text of its string-character regexes, and the strings its
 * terminals accept. For the last, a terminal is resolved, compiled to a lexer automaton and walked
 * byte by byte. A final test checks which repeats the site collector picks out of hand-built
 * expressions.
 */
#include <gtest/gtest.h>

#include "automata/lexer/compile.hpp"
#include "grammar/format_expr.hpp"
#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/mod.hpp"
#include "import/json_schema/object/expr_builders.hpp"

namespace quarvel::import::json_schema {
namespace {

std::vector<std::string> names_of(const SchemaLowerer& lowerer) {
  std::vector<std::string> names;
  for (const auto& rule : lowerer.rules) names.push_back(rule.name);
  return names;
}

// Starts from an empty lowerer, so the rules, modes and counter seen by a test come from the base
// grammar alone.
SchemaLowerer base(bool compat, bool split) {
  SchemaLowerer lowerer;
  add_base_json_grammar(lowerer, {compat, split});
  return lowerer;
}

TEST(LoweringBaseGrammarTest, EntriesInOrder) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(names_of(base(false, false)),
            (Names{"JSON_STRING_CHAR", "JSON_STRING", "JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR", "JSON_INTEGER",
                   "JSON_NUMBER", "JSON_BOOL", "JSON_NULL", "json_array", "json_object", "json_value"}));
  EXPECT_EQ(names_of(base(false, true)),
            (Names{"JSON_STRING_CHAR", "JSON_QUOTE", "JSON_STRING", "JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR",
                   "JSON_KEY_SUFFIX", "JSON_INTEGER", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL", "json_array",
                   "json_object", "json_value"}));
  SchemaLowerer compat = base(true, false);
  EXPECT_EQ(names_of(compat),
            (Names{"JSON_STRING_CHAR", "JSON_STRING", "JSON_KEY_STRING_CHAR", "JSON_KEY_STRING",
                   "JSON_ADDITIONAL_KEY_STRING_CHAR", "JSON_ADDITIONAL_KEY_STRING", "JSON_ITEM_SEPARATOR",
                   "JSON_KEY_SEPARATOR", "JSON_INTEGER", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL", "json_array",
                   "json_object", "json_value"}));
  // Indexes 13 and 14 follow from the compat name list above, where json_object and json_value
  // come last. An entry added before them shifts both.
  EXPECT_EQ(grammar::format_grammar_expr(compat.rules[13].body),
            "\"{\" ((JSON_KEY_STRING JSON_KEY_SEPARATOR json_value) (JSON_ITEM_SEPARATOR (JSON_KEY_STRING "
            "JSON_KEY_SEPARATOR json_value))*)? \"}\"");
  EXPECT_EQ(grammar::format_grammar_expr(compat.rules[14].body),
            "JSON_NULL | JSON_BOOL | JSON_NUMBER | JSON_STRING | json_array | json_object");
  // Modes: the punctuation and the fixed words are literals, the rest other;
  // internal terminals get none.
  SchemaLowerer split = base(false, true);
  // Nine of the 13 split entries appear here. JSON_STRING_CHAR is internal, and the three
  // lower-case names are nonterminals, so a mode recorded for one of those four would break the
  // equality.
  std::map<std::string, std::uint8_t> modes{{"JSON_BOOL", 1},    {"JSON_INTEGER", 0}, {"JSON_ITEM_SEPARATOR", 1},
                                            {"JSON_KEY_SEPARATOR", 1}, {"JSON_KEY_SUFFIX", 1}, {"JSON_NULL", 1},
                                            {"JSON_NUMBER", 0},  {"JSON_QUOTE", 1},   {"JSON_STRING", 0}};
  // Copied into a std::map so that the comparison does not depend on the container type of the
  // lowerer.
  const std::map<std::string, std::uint8_t> recorded(split.terminal_modes.begin(), split.terminal_modes.end());
  EXPECT_EQ(recorded, modes);
  // The fixed names draw nothing from the counter, so generated names still start at suffix 0, and
  // the current mode is back at its default.
  EXPECT_EQ(split.name_counter, 0u);
  EXPECT_EQ(split.terminal_mode, 0);
}

TEST(LoweringBaseGrammarTest, StringCharacterTexts) {
  EXPECT_EQ(plain_string_char_regex().size(), 263u);
  EXPECT_EQ(compat_string_char_regex().size(), 275u);
  EXPECT_EQ(additional_key_string_char_regex().size(), 271u);
  for (const auto* text : {&plain_string_char_regex(), &compat_string_char_regex(), &additional_key_string_char_regex()}) {
    // The three texts differ in length but have their single quote character at the same offset.
    EXPECT_EQ(text->find('"'), 234u);
    EXPECT_EQ(std::count(text->begin(), text->end(), '"'), 1);
  }
  // Both backslashes survive in the raw string, so the regex text itself holds an escaped
  // backslash. The last parenthesis before the raw string's own terminator belongs to the regex.
  EXPECT_TRUE(plain_string_char_regex().ends_with(R"(/\\bfnrt]|\\u[0-9A-Fa-f]{4}))"));
}

// Whole-text matching through the lexer automaton of one base terminal.
class BaseTerminalMatch {
 public:
  // The whole rule list is handed over, not just the wanted rule, because a terminal may refer to
  // others that resolution has to find.
  BaseTerminalMatch(bool compat, const std::string& terminal) {
    SchemaLowerer lowerer = base(compat, false);
    grammar::NamedGrammar grammar;
    grammar.rules = lowerer.rules;
    dfa_ = automata::lexer::compile_expr_dfa(resolve_emitting_terminal_exprs(grammar).at(terminal));
  }
  bool matches(std::string_view text) const {
    // State 0 is the start state, so an empty text is judged by that state's own finalizers.
    std::uint32_t state = 0;
    for (char c : text) {
      // The cast keeps bytes above 0x7F, as in UTF-8 text, from turning negative where char is
      // signed.
      state = dfa_.states[state].target_on(static_cast<std::uint8_t>(c));
      // DEAD_TARGET is a marker, not a state index, so the walk must leave before using it to look
      // up the next state.
      if (state == automata::lexer::DEAD_TARGET) return false;
    }
    // Reaching a live state is not enough: "1e" survives both steps as a prefix of "1e5" but ends
    // where nothing is accepted.
    return dfa_.states[state].finalizers.any();
  }

 private:
  automata::lexer::DFA dfa_;
};

TEST(LoweringBaseGrammarTest, NumberAndStringLexemes) {
  struct Case {
    bool compat;
    const char* terminal;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  const Case cases[] = {
      {false, "JSON_NUMBER", {"-0", "1.5e+10", "0.25", "7", "1E-3"}, {"01", "1.", ".5", "+1", "-", "1e", ""}},
      {false, "JSON_INTEGER", {"0", "-12"}, {"1.0", "00", "-"}},
      {false, "JSON_STRING",
       {"\"\"", "\"a b\"", "\"\\/\"", "\"\\u0041\"", "\"\\uABcd\"", "\"\xC3\xA9\"", "\"\xF0\x9F\x98\x80\"", "\"\\n\""},
       {"\"", "\"\\x\"", "\"\\u12\"", "\"\t\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xFF\"", "\"\"\""}},
      {true, "JSON_STRING",
       {"\"\\u001f\"", "\"\\u007F\"", "\"\\\"\""},
       {"\"\\/\"", "\"\\u0041\""}},
      {false, "JSON_ITEM_SEPARATOR", {", "}, {",", ",  "}},
      {false, "JSON_KEY_SEPARATOR", {": "}, {":", " :"}},
  };
  for (const auto& c : cases) {
    BaseTerminalMatch match(c.compat, c.terminal);
    for (const auto& text : c.accepted) EXPECT_TRUE(match.matches(text)) << c.terminal << " " << text;
    for (const auto& text : c.rejected) EXPECT_FALSE(match.matches(text)) << c.terminal << " " << text;
  }
}

TEST(LoweringBaseGrammarTest, RepeatedTerminalSites) {
  using grammar::RepeatQuantifier;
  TerminalNameSet terminals{"T"};
  // Each call collects into a new vector, so the counts of separate expressions do not add up.
  auto sites_of = [&](GrammarExpr body) {
    std::vector<RepeatedTerminalSite> out;
    collect_repeated_terminal_sites("r", body, terminals, out);
    return out.size();
  };
  // The limit lies between 9 and 10, the same as in the audit's output. A missing upper bound
  // counts as large whatever the minimum, so {3,} is a site. An optional is not, and U is skipped
  // because it is not in the terminal set. In the nested case the outer repeat holds another
  // repeat rather than a reference, so the inner one gives the single site.
  EXPECT_EQ(sites_of(grammar::repeat_expr(RepeatQuantifier::counted(0, 9), ref_expr("T"))), 0u);
  EXPECT_EQ(sites_of(grammar::repeat_expr(RepeatQuantifier::counted(0, 10), ref_expr("T"))), 1u);
  EXPECT_EQ(sites_of(grammar::repeat_expr(RepeatQuantifier::counted(3, std::nullopt), ref_expr("T"))), 1u);
  EXPECT_EQ(sites_of(grammar::repeat_expr(RepeatQuantifier::one_or_more(), grammar::group_expr(ref_expr("T")))), 1u);
  EXPECT_EQ(sites_of(grammar::repeat_expr(RepeatQuantifier::optional(), ref_expr("T"))), 0u);
  EXPECT_EQ(sites_of(grammar::repeat_expr(RepeatQuantifier::zero_or_more(), ref_expr("U"))), 0u);
  // Nested repeats are both searched.
  EXPECT_EQ(sites_of(grammar::repeat_expr(RepeatQuantifier::zero_or_more(),
                                          grammar::repeat_expr(RepeatQuantifier::one_or_more(), ref_expr("T")))),
            1u);
}

}  // namespace
}  // namespace quarvel::import::json_schema
