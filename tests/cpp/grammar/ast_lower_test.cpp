/*
 * Checks that lowering a parsed or hand-built NamedGrammar to a GrammarDef keeps its language,
 * numbering, names and error messages, and then tests the steps beneath it: terminal rule
 * conversion, regex reading and NFA determinization. The language tests run two acceptors over the
 * same strings, one on the grammar before lowering and one on the result, so no expected strings
 * are written by hand. The later tests mostly call a single step directly and compare match end
 * offsets, shared pointers or whole DFAs. Helpers build rule lists, one-step NFAs and long
 * reference chains for inputs that are awkward to write as grammar text.
 */
#include "grammar/ast_lower.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "automata/language_oracle.hpp"
#include "grammar/expr_nfa.hpp"
#include "grammar/expr_nfa_dfa.hpp"
#include "grammar/internal/language_oracles.hpp"
#include "grammar/lexer_expr_conversion.hpp"
#include "grammar/qvel_parser.hpp"
#include "grammar/terminal_rules.hpp"
#include "platform/errors.hpp"

namespace quarvel::grammar {
namespace {

using testing::grammar_def_accepts;
using testing::named_grammar_accepts;

// Visits strings in order of length, building each layer by appending every alphabet character to
// every string of the layer before. The count grows as a power of the alphabet size: 3 characters
// up to length 6 give 1 + 3 + 9 + ... + 729 = 1093 strings, while 8 characters up to length 5
// already give 37449. Keep both small when adding a case.
void for_each_string(const std::string& alphabet, std::size_t max_length,
                     const std::function<void(const std::string&)>& visit) {
  std::vector<std::string> layer{""};
  visit("");
  for (std::size_t length = 1; length <= max_length; ++length) {
    std::vector<std::string> next;
    for (const auto& prefix : layer) {
      for (char c : alphabet) {
        next.push_back(prefix + c);
        // The callback gets a reference into next, which the following push_back may invalidate,
        // so a visitor that wants to keep the text must copy it.
        visit(next.back());
      }
    }
    layer = std::move(next);
  }
}

// One grammar with the strings to try on it. The alphabet should hold the characters the grammar
// uses, and max_length must reach past its shortest accepted string, or the test has nothing to
// accept.
struct LanguageCase {
  const char* name;
  const char* qvel;
  const char* alphabet;
  std::size_t max_length;
};

class AstLowerLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(AstLowerLanguage, LoweredGrammarHasTheNamedLanguage) {
  const auto& c = GetParam();
  NamedGrammar named = parse_qvel(c.qvel);
  GrammarDef def = ast_lower(named);
  std::size_t accepted = 0;
  // ASSERT_EQ returns from this lambda only, so a mismatch ends the check of one string and the
  // enumeration goes on to the next. The lambda must therefore return void.
  for_each_string(c.alphabet, c.max_length, [&](const std::string& text) {
    bool expected = named_grammar_accepts(named, text);
    accepted += expected ? 1 : 0;
    ASSERT_EQ(grammar_def_accepts(def, text), expected) << c.name << " on \"" << text << "\"";
  });
  // Two acceptors that both reject everything would agree on every string, so at least one
  // accepted string is required to give the comparison meaning.
  EXPECT_GT(accepted, 0u) << c.name << ": a fixture should accept something";
}

// Each entry gathers related constructs, so a failure points at one area of lowering. The raw
// strings use the delimiter q because the grammar text itself can contain a parenthesis followed
// by a quote, as in the literal \")\", which would end a plain raw string early.
const LanguageCase kLanguageCases[] = {
    {"seq_choice_group_refs", R"q(start s;
       nt s ::= a s b | "c" | (a | ) "c" "c" | x;
       nt x ::= ;
       t a ::= "a"; t b ::= "b";)q", "abc", 6},
    {"unit_repeats", R"q(start s; nt s ::= "a"? "b"* ("c" "a")+ | ("b" | "c")*;)q", "abc", 6},
    {"counted_and_nested_repeats", R"q(start s;
       nt s ::= "a"{2} "b"{1,3} "c"{2,} | (("a" "b"?){0,2}){2} | "c"{3,4} "b" | ("a"{1,2}){2,3} "c";)q",
     "abc", 7},
    {"separated_sequences", R"q(start s;
       nt s ::= "," ~ ("a" "b"? "c"{2,}) | "[" "," ~+ ("a"? "b"*) "]" | "(" "," ~ ("a"? "b"?) ")";)q",
     "abc,[]()", 5},
    {"subtraction_and_intersection", R"q(start s;
       t w ::= [a-c]+ - ("ab" | "c");
       t v ::= [ab]+ & /a.*/;
       nt s ::= w "," | v "." | (x - "aa") "c" | (x & ("a" | "aaa")) "b";
       nt x ::= "a"+;)q", "abc,.", 5},
    {"terminal_rules_and_classes", R"q(start s;
       internal t d ::= [0-1];
       t num ::= d+ ("." d+)?;
       t word ::= /a(b|c)*/ | [^a-b.0-9] .;
       nt s ::= num | word | num word | d;)q", "01.abc", 5},
    {"fa_blocks_acyclic_and_cyclic", R"q(start s;
       nt s ::= f | g "c";
       fa f ::= { start 0; accept 1, 2; 0 -- "a" --> 1; 1 -- "b" --> 0; 1 --> 2; 2 -- "c" --> 2; };
       fa g ::= { start 0, 3; accept 2; 0 -- "a" | "b" --> 1; 1 -- x --> 2; 3 -- "c" --> 2; };
       nt x ::= "a" "a"?;)q", "abc", 6},
};

// The name field becomes the test name suffix, and GoogleTest accepts only unique names made of
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Fixtures, AstLowerLanguage, ::testing::ValuesIn(kLanguageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Enumerating every string is out of reach at these lengths, so only runs of \"a\" with an
// optional frame are tried. Lengths 0 to 23 cross each bound: 16 and 20 lie just outside {17,19},
// 19 lies just below {20,}, and 19 lies just above {0,18}.
TEST(AstLowerLanguageLong, LargeCountsOnLongStrings) {
  NamedGrammar named = parse_qvel(R"q(start s; nt s ::= "a"{17,19} | "b" "a"{20,} | "c" "a"{0,18} "c";)q");
  GrammarDef def = ast_lower(named);
  for (std::size_t n = 0; n <= 23; ++n) {
    for (const std::string prefix : {"", "b", "c"}) {
      // The prefix \"c\" also adds a closing \"c\", since that alternative needs one at both ends;
      // n = 2 gives \"caac\".
      std::string text = prefix + std::string(n, 'a') + (prefix == std::string("c") ? "c" : "");
      EXPECT_EQ(grammar_def_accepts(def, text), named_grammar_accepts(named, text)) << text;
    }
  }
}

TEST(AstLower, NumbersTerminalsNonterminalsAndGroups) {
  NamedGrammar named = parse_qvel(R"q(start s;
      ignore ws;
      t ws ::= " ";
      t id ::= [a-z]+;
      nt s ::= id "=" "(" id ")" | __hidden @token(7);
      nt __hidden ::= "=";
      lexer group g1 ::= id, "(";
      lexer group rest ::= *;)q");
  GrammarDef def = ast_lower(named);
  ASSERT_EQ(def.terminals.size(), 6u);
  // Emitting terminal rules first, then literals in byte order, then others.
  EXPECT_EQ(def.terminal_names, (std::map<std::uint32_t, std::string>{{0, "ws"}, {1, "id"}}));
  // A terminal rule whose body is a single literal stays a Literal, while the character class
  // repetition of id becomes an Expr.
  EXPECT_TRUE(std::holds_alternative<Terminal::Literal>(def.terminals[0].kind));
  EXPECT_TRUE(std::holds_alternative<Terminal::Expr>(def.terminals[1].kind));
  // The anonymous literals are \"(\" (0x28), \")\" (0x29) and \"=\" (0x3D), so byte order gives
  // them ids 2, 3 and 4, whatever their order of use in the rules. The special token then takes id
  // 5.
  EXPECT_EQ(std::get<Terminal::Literal>(def.terminals[2].kind).bytes, "(");
  EXPECT_EQ(std::get<Terminal::Literal>(def.terminals[3].kind).bytes, ")");
  EXPECT_EQ(std::get<Terminal::Literal>(def.terminals[4].kind).bytes, "=");
  EXPECT_EQ(std::get<Terminal::SpecialToken>(def.terminals[5].kind).token_id, 7u);
  // A terminal's own id must equal its index in the vector, because the name map, the ignore id
  // and the partitions all refer to terminals by that number.
  for (std::uint32_t id = 0; id < def.terminals.size(); ++id) EXPECT_EQ(def.terminals[id].id(), id);
  EXPECT_EQ(def.ignore_terminal, std::optional<std::uint32_t>(0));
  // Group g1 claims id (1) and \"(\" (2). The star group takes what is left, including the ignored
  // ws and the special token.
  EXPECT_EQ(def.lexer_partitions, (std::map<std::uint32_t, std::string>{
                                      {0, "rest"}, {1, "g1"}, {2, "g1"}, {3, "rest"}, {4, "rest"}, {5, "rest"}}));
  EXPECT_EQ(def.start, 0u);
  // The rule __hidden is a nonterminal too, but its leading double underscore keeps it out of the
  // name map, which leaves only s.
  EXPECT_EQ(def.nonterminal_names, (std::map<std::uint32_t, std::string>{{0, "s"}}));
  EXPECT_FALSE(def.requires_global_terminal_observation);
}

// A start symbol has to be a nonterminal, so a start that names a terminal rule is wrapped in one
// extra rule producing that terminal. The new nonterminal carries the same name as the terminal
// rule.
TEST(AstLower, StartNamingATerminalRuleGetsItsOwnNonterminal) {
  GrammarDef def = ast_lower(parse_qvel(R"q(start a; t a ::= "x";)q"));
  ASSERT_EQ(def.rules.size(), 1u);
  EXPECT_EQ(def.rules[0], (Rule{def.start, {Symbol::terminal(0)}}));
  EXPECT_EQ(def.nonterminal_names.at(def.start), "a");
}

// A name given several rules, apart in the list, means the choice of its
// bodies in rule order (parser rules keep one lowered rule per body, where
// each stands); the first rule of a name says whether it is a terminal and
// whether it is internal, and nonterminals are numbered by their first rule.
TEST(AstLower, RepeatedNamesLowerAsTheChoiceOfTheirBodies) {
  auto rule = [](std::string name, GrammarExpr body, bool terminal = false, bool internal = false) {
    return NamedRule{std::move(name), std::move(body), terminal, internal};
  };
  // The rules of b and k are deliberately interleaved with others, so that lowering must gather
  // bodies by name and cannot rely on them being neighbours.
  NamedGrammar apart;
  apart.start = "s";
  apart.rules.push_back(rule("s", seq_expr({ref_expr("b"), ref_expr("k")})));
  apart.rules.push_back(rule("b", literal_expr("x")));
  apart.rules.push_back(rule("k", literal_expr("q"), true, true));
  apart.rules.push_back(rule("c", literal_expr("y")));
  apart.rules.push_back(rule("b", seq_expr({ref_expr("c"), ref_expr("b")})));
  // This second rule of k carries flags that contradict the first one. The result must still match
  // the joined grammar, where k is terminal and internal throughout.
  apart.rules.push_back(rule("k", literal_expr("r"), false, false));
  apart.rules.push_back(rule("b", epsilon_expr()));
  NamedGrammar joined;
  joined.start = "s";
  joined.rules.push_back(rule("s", seq_expr({ref_expr("b"), ref_expr("k")})));
  joined.rules.push_back(rule(
      "b", choice_expr({literal_expr("x"), seq_expr({ref_expr("c"), ref_expr("b")}), epsilon_expr()})));
  joined.rules.push_back(rule("k", choice_expr({literal_expr("q"), literal_expr("r")}), true, true));
  joined.rules.push_back(rule("c", literal_expr("y")));
  const GrammarDef a = ast_lower(apart);
  const GrammarDef b = ast_lower(joined);
  // The lowered rules of b are spread between those of other names in one grammar and adjacent in
  // the other, so only the sorted lists can be equal.
  auto sorted = [](std::vector<Rule> rules) {
    std::sort(rules.begin(), rules.end());
    return rules;
  };
  EXPECT_EQ(sorted(a.rules), sorted(b.rules));
  EXPECT_EQ(a.start, b.start);
  EXPECT_EQ(a.nonterminal_names, b.nonterminal_names);
  // b gets 1 and c gets 2 because the first rule of b stands before c, even though further rules
  // of b follow it. k is a terminal and takes no nonterminal number.
  EXPECT_EQ(a.nonterminal_names, (std::map<std::uint32_t, std::string>{{0, "s"}, {1, "b"}, {2, "c"}}));
  EXPECT_EQ(a.terminal_names, b.terminal_names);
  ASSERT_EQ(a.terminals.size(), b.terminals.size());
  for (std::size_t t = 0; t < a.terminals.size(); ++t) {
    // The kinds must agree before the payloads are read, since std::get below throws on a
    // different alternative. Payloads are compared for literals only.
    ASSERT_EQ(a.terminals[t].kind.index(), b.terminals[t].kind.index()) << t;
    if (const auto* literal = std::get_if<Terminal::Literal>(&a.terminals[t].kind)) {
      EXPECT_EQ(literal->bytes, std::get<Terminal::Literal>(b.terminals[t].kind).bytes) << t;
    }
  }
  // In \"yyxq\", b expands twice through c b, then to \"x\", and k gives \"q\". \"yr\" uses the
  // empty body of b and the second body of k. \"xyxq\" fails because b ends once it has taken
  // \"x\", so only k may follow.
  EXPECT_TRUE(named_grammar_accepts(apart, "yyxq"));
  EXPECT_TRUE(named_grammar_accepts(apart, "yr"));
  EXPECT_FALSE(named_grammar_accepts(apart, "xyxq"));
}

// The result swaps key and value, and ids keep their gaps: 9 stays 9 although the lower ids 0 and
// 4 are dropped. One leading underscore or a trailing pair does not hide a name.
TEST(CollectNonterminalNames, DropsOnlyNamesBeginningWithTwoUnderscores) {
  std::map<std::string, std::uint32_t> ids{{"__", 0}, {"_", 1}, {"_a", 2}, {"a__", 3}, {"__quarvel_start_with_end_token", 4}, {"s", 9}};
  EXPECT_EQ(collect_nonterminal_names(ids),
            (std::map<std::uint32_t, std::string>{{1, "_"}, {2, "_a"}, {3, "a__"}, {9, "s"}}));
}

NamedGrammar grammar_with_rules(std::vector<NamedRule> rules, std::string start = "s") {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = std::move(start);
  return g;
}

// Builds a two-state NFA that accepts exactly one symbol. Transitions carry integer labels, so the
// expression is interned in the builder first, and finish_expr_nfa then takes over the builder
// with its symbol table.
ExprNFA one_step_nfa(GrammarExpr symbol) {
  ExprNFABuilder builder;
  builder.nfa = automata::nfa_with_start_state();
  auto end = automata::nfa_add_state(builder.nfa);
  automata::nfa_add_transition(builder.nfa, 0, intern_expr_nfa_symbol(builder, symbol), end);
  automata::nfa_set_final(builder.nfa, end);
  return finish_expr_nfa(std::move(builder));
}

// Each case must raise a ConstraintError of kind GrammarParse. The two NFA cases build their rules
// directly, and in those lists the third field of a NamedRule marks it as terminal.
TEST(AstLower, MessagesOfRefusedGrammars) {
  struct Case {
    const char* name;
    NamedGrammar grammar;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"undefined start", parse_qvel(R"q(start nope; nt s ::= "a";)q"), "undefined start rule: nope"});
  cases.push_back({"separated sequence in terminal", parse_qvel(R"q(start s; nt s ::= t1; t t1 ::= "," ~ ("a");)q"),
                   "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule"});
  cases.push_back({"expr nfa in terminal",
                   grammar_with_rules({{"s", ref_expr("t1")}, {"t1", expr_nfa_expr(one_step_nfa(literal_expr("a"))), true}}),
                   "GrammarExpr::ExprNFA cannot appear inside a terminal rule"});
  cases.push_back({"expr nfa nested",
                   grammar_with_rules({{"s", seq_expr({literal_expr("a"), expr_nfa_expr(one_step_nfa(literal_expr("b")))})}}),
                   "GrammarExpr::ExprNFA must be the complete expression of a nonterminal rule; found nested in s"});
  // The message spells out the whole path and ends by repeating the rule that closes the loop,
  // here a.
  cases.push_back({"terminal cycle", parse_qvel(R"q(start s; nt s ::= a; t a ::= "x" b; internal t b ::= "y" | c; internal t c ::= a;)q"),
                   "cycle detected in terminal rule references: a -> b -> c -> a"});
  // s exists, but as a parser rule. A terminal body may refer only to terminal rules, so the
  // lookup reports it as unknown.
  cases.push_back({"unknown in terminal", parse_qvel(R"q(start s; nt s ::= a; t a ::= "x" s;)q"),
                   "unknown terminal rule reference: s"});
  cases.push_back({"unknown in parser rule", parse_qvel(R"q(start s; nt s ::= a;)q"), "unknown rule reference: a"});
  cases.push_back({"undefined ignore", parse_qvel(R"q(start s; ignore ws; nt s ::= "a";)q"), "undefined ignore terminal: ws"});
  cases.push_back({"nested special token", parse_qvel(R"q(start s; nt s ::= a; t a ::= "x" @token(3);)q"),
                   "GrammarExpr::SpecialToken must be the complete expression of a terminal rule"});
  // Subtraction in a parser rule needs operands that can be converted like terminal bodies, which
  // a rule that refers to itself cannot be. The message wraps the inner cycle error and names the
  // rule that holds the subtraction.
  cases.push_back({"recursive subtract operand", parse_qvel(R"q(start s; nt s ::= x - "a"; nt x ::= "a" x | "b";)q"),
                   "GrammarExpr::Subtract in rule s cannot be lowered: cycle detected in terminal rule references: x -> x"});
  cases.push_back({"bad regex", parse_qvel(R"q(start s; nt s ::= a; t a ::= /a(/;)q"), ""});
  for (const auto& c : cases) {
    try {
      ast_lower(c.grammar);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ConstraintError& error) {
      EXPECT_EQ(error.kind(), ConstraintErrorKind::GrammarParse) << c.name;
      if (!c.message.empty()) {
        EXPECT_EQ(error.message(), c.message) << c.name;
      } else {
        // Only the fixed prefix is compared, as the rest of the text comes from the regex reader.
        // Calling rfind with position 0 tests whether the message starts with it.
        EXPECT_EQ(error.message().rfind("invalid regular expression in terminal rule: ", 0), 0u) << error.message();
      }
    }
  }
}

// T0 -> "a" T1 -> ... -> "a" T<links> -> "a": each link nests its successor.
void add_reference_chain(std::map<std::string, GrammarExpr>& rules, std::uint32_t links) {
  for (std::uint32_t i = 0; i < links; ++i) {
    rules.emplace("T" + std::to_string(i), seq_expr({literal_expr("a"), ref_expr("T" + std::to_string(i + 1))}));
  }
  rules.emplace("T" + std::to_string(links), literal_expr("a"));
}

// The result holds pointers into the given map, so that map must outlive the bodies and any
// converter built on them. Passing a temporary map would leave them dangling.
TerminalBodies bodies_of(const std::map<std::string, GrammarExpr>& rules) {
  TerminalBodies bodies;
  for (const auto& [name, body] : rules) bodies.emplace(name, &body);
  return bodies;
}

// Both references to d must hold the very same expression object, not equal copies, so a rule used
// many times is converted once and does not multiply the size of the result.
TEST(ValidateTerminalRules, InlinesReferencesAsSharedExpressions) {
  auto digit = char_class_expr("0-9", false, false);
  auto body = seq_expr({ref_expr("d"), ref_expr("d")});
  TerminalBodies bodies{{"d", &digit}};
  auto expr = validate_terminal_rules(body, bodies);
  auto ends = testing::lexer_expr_ends(expr, "42x", 0);
  EXPECT_EQ(ends, testing::Ends{2});
  ASSERT_EQ(expr.kind(), automata::lexer::ExprKind::Seq);
  const auto& items = expr.as<automata::lexer::Expr::Seq>()->items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].as<automata::lexer::Expr::Shared>()->expr, items[1].as<automata::lexer::Expr::Shared>()->expr);
}

TEST(ParseCharClassText, ReadsPatternsAndFallsBackToTheText) {
  struct Case {
    std::string text;
    bool utf8;
    std::string probe;
    testing::Ends ends;
  };
  // Ends lists the byte offsets at which a match from the beginning of the probe may stop, so
  // [a-c]+ on \"abcd\" gives 1, 2 and 3 and not just the longest.
  const Case cases[] = {
      {"[a-c]+", false, "abcd", {1, 2, 3}},
      {"\\xFF", false, "\xFF", {1}},
      {"[^a]", true, "\xC3\xA9", {2}},        // one UTF-8 character
      {"[^a]", false, "\xC3\xA9", {1}},       // one byte
      {"a(b", false, "a(b", {3}},             // unreadable: the text itself
      {"x\\ty(", false, "x\ty(", {4}},        // \t decoded in the fallback
      {"\\bx", false, "\\bx", {3}},           // an assertion has no lexer form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::lexer_expr_ends(parse_char_class_text(c.text, c.utf8), c.probe, 0), c.ends) << c.text;
  }
}

TEST(TerminalRuleConversion, StoredTextEmptyClassesAndInlinedDepth) {
  const TerminalBodies none;
  auto ends = [&](const GrammarExpr& body, const std::string& probe) {
    return testing::lexer_expr_ends(validate_terminal_rules(body, none), probe, 0);
  };
  // "é" stored one character per source byte: a byte-mode regex class or a
  // repetition of it takes the whole UTF-8 character.
  EXPECT_EQ(ends(regex_expr("caf[\xC3\x83\xC2\xA9]"), "caf\xC3\xA9"), (testing::Ends{5}));
  // The group stands for the two bytes C3 A9 as a unit, so the repetition stops at 2 and 4 and
  // never between them at 1 or 3.
  EXPECT_EQ(ends(regex_expr("(\xC3\x83\xC2\xA9)+"), "\xC3\xA9\xC3\xA9"), (testing::Ends{2, 4}));
  EXPECT_EQ(ends(regex_expr("a\\xC3"), "a\xC3"), (testing::Ends{2}));  // an escape stays one byte
  // An empty class matches nothing; its negation any one character.
  EXPECT_EQ(ends(char_class_expr("", false, true), "a"), testing::Ends{});
  EXPECT_EQ(ends(char_class_expr("", true, true), "\xC3\xA9"), (testing::Ends{2}));
  EXPECT_EQ(ends(char_class_expr("", true, false), "\xC3\xA9"), (testing::Ends{1}));

  std::map<std::string, GrammarExpr> chain;
  // With this many links the chain has links + 1 rules, from T0 down to T<links>, which is enough
  // to pass the bound when T0 is inlined.
  const std::uint32_t links = MAX_INLINED_TERMINAL_RULE_DEPTH;
  add_reference_chain(chain, links);
  const TerminalBodies bodies = bodies_of(chain);
  try {
    validate_terminal_rules(ref_expr("T0"), bodies);
    ADD_FAILURE() << "an inlined chain past the bound converted";
  } catch (const ConstraintError& error) {
    EXPECT_NE(error.display().find("nests deeper than the limit of " + std::to_string(links) + " levels"),
              std::string::npos)
        << error.display();
  }
}

// A rule asked for after everything it references is converted takes a
// shorter road than the reference walk; both must give the one shared
// expression per rule and the walk's refusals, whichever order asks.
TEST(TerminalRuleConversion, RulesAskedInAnyOrderShareOneExpressionAndOneRefusal) {
  std::map<std::string, GrammarExpr> rules;
  rules.emplace("A", literal_expr("a"));
  rules.emplace("B", seq_expr({ref_expr("A"), ref_expr("A")}));
  rules.emplace("C", choice_expr({ref_expr("B"), literal_expr("c")}));
  rules.emplace("S", seq_expr({ref_expr("A"), ref_expr("S")}));
  rules.emplace("U", seq_expr({ref_expr("A"), ref_expr("Missing")}));
  const std::uint32_t links = MAX_INLINED_TERMINAL_RULE_DEPTH;
  add_reference_chain(rules, links);
  const TerminalBodies bodies = bodies_of(rules);
  // Turns a conversion into a comparable string, either the full error text or \"converted\", so
  // that the two orders can be compared as plain maps.
  const auto outcome = [](TerminalRuleConverter& converter, const std::string& name) {
    try {
      converter.convert_rule(name);
    } catch (const ConstraintError& error) {
      return error.display();
    }
    return std::string("converted");
  };
  // Reads the addresses behind the items of a sequence. It expects a Seq whose items are all
  // Shared, because the pointers returned by as are used without a check.
  const auto shared_items = [](const automata::lexer::Expr& expr) {
    std::vector<const automata::lexer::Expr*> out;
    for (const auto& item : expr.as<automata::lexer::Expr::Seq>()->items) {
      out.push_back(item.as<automata::lexer::Expr::Shared>()->expr.get());
    }
    return out;
  };
  std::vector<std::string> leaves_first{"A", "B", "C", "S", "U", "Nope"};
  // The condition tests i before decrementing it, so the names run from T<links> down to T0
  // without unsigned wraparound; links = 2 would give T2, T1, T0. Each rule is thus asked for
  // after the one it references.
  for (std::uint32_t i = links + 1; i-- > 0;) leaves_first.push_back("T" + std::to_string(i));
  std::vector<std::string> roots_first(leaves_first.rbegin(), leaves_first.rend());
  std::map<std::string, std::string> outcomes[2];
  const std::vector<std::string>* orders[2] = {&leaves_first, &roots_first};
  for (int o = 0; o < 2; ++o) {
    // A fresh converter for each order keeps results remembered from the first pass out of the
    // second.
    TerminalRuleConverter converter(bodies);
    for (const auto& name : *orders[o]) outcomes[o][name] = outcome(converter, name);
    const auto a = converter.convert_rule("A");
    // B is A twice, and both items must point to the object that convert_rule(\"A\") returns, even
    // after earlier requests in the same converter were refused.
    EXPECT_EQ(shared_items(*converter.convert_rule("B")), (std::vector<const automata::lexer::Expr*>{a.get(), a.get()}));
    // C is B or \"c\". On \"aac\" only B matches at the beginning, taking \"aa\", so the single
    // end is 2.
    EXPECT_EQ(testing::lexer_expr_ends(*converter.convert_rule("C"), "aac", 0), testing::Ends{2});
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
  const std::string refused = "Grammar parse error: ";
  EXPECT_EQ(outcomes[0]["S"], refused + "cycle detected in terminal rule references: S -> S");
  EXPECT_EQ(outcomes[0]["U"], refused + "unknown terminal rule reference: Missing");
  EXPECT_EQ(outcomes[0]["Nope"], refused + "unknown terminal rule reference: Nope");
  // In the leaves-first order the rules below T0 have already been asked for, yet the depth still
  // has to count through them. T<links> is a plain literal and converts.
  EXPECT_NE(outcomes[0]["T0"].find("nests deeper than the limit"), std::string::npos) << outcomes[0]["T0"];
  EXPECT_EQ(outcomes[0]["T" + std::to_string(links)], "converted");
}

// Inside a scope the converters of one compile share regex readings: a rule
// whose body a transform rewrote must get its new text's reading, the two
// readings of one text stay apart, and a failed reading reports afresh.
TEST(RegexExprCacheScope, SharedReadingsFollowTheTextAndItsReading) {
  // Builds a new converter on every call, so anything reused between calls comes from the cache
  // scope. The rule is named T each time, which means a cache keyed by rule name would return the
  // reading of \"a+\" for \"b+\".
  const auto convert = [](const GrammarExpr& body) {
    TerminalBodies bodies{{"T", &body}};
    return TerminalRuleConverter(bodies).convert(ref_expr("T"));
  };
  const auto message = [&](const GrammarExpr& body) {
    try {
      convert(body);
    } catch (const ConstraintError& error) {
      return error.display();
    }
    return std::string("converted");
  };
  const GrammarExpr before = regex_expr("a+");
  const GrammarExpr after = regex_expr("b+");
  const GrammarExpr bytes = regex_expr("[^a]");
  const GrammarExpr characters = char_class_expr("a", true, true);  // "[^a]" read as Unicode
  const GrammarExpr broken = regex_expr("a(b");
  // Taken before any scope is open, as the reference for the errors raised inside the scope below.
  const std::string unscoped_error = message(broken);
  ASSERT_NE(unscoped_error.find("invalid regular expression in terminal rule"), std::string::npos) << unscoped_error;

  RegexExprCacheScope outer;
  {
    RegexExprCacheScope inner;  // uses the outer cache and leaves it open
  }
  EXPECT_EQ(testing::lexer_expr_ends(convert(before), "aab", 0), (testing::Ends{1, 2}));
  EXPECT_EQ(testing::lexer_expr_ends(convert(after), "bba", 0), (testing::Ends{1, 2}));
  EXPECT_EQ(testing::lexer_expr_ends(convert(after), "aab", 0), testing::Ends{});
  // Both bodies amount to the text [^a], but byte mode takes one byte of \"é\" and Unicode mode
  // both. Asking for bytes again afterwards shows that the Unicode reading has not replaced the
  // first.
  EXPECT_EQ(testing::lexer_expr_ends(convert(bytes), "\xC3\xA9", 0), (testing::Ends{1}));
  EXPECT_EQ(testing::lexer_expr_ends(convert(characters), "\xC3\xA9", 0), (testing::Ends{2}));
  EXPECT_EQ(testing::lexer_expr_ends(convert(bytes), "\xC3\xA9", 0), (testing::Ends{1}));
  // The second round repeats a reading that has already failed, and it must give the full message
  // again.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(message(broken), unscoped_error);
}

TEST(SourceBytePattern, CharactersBelowU0100StandForSourceBytes) {
  EXPECT_EQ(source_byte_pattern("a\xC3\x83\xC2\xA9", false), "a\\xC3\\xA9");
  // The input is a backslash before U+00E9. The escape brings its own backslash, so the result is
  // a single \\xE9 and not an escaped backslash followed by text.
  EXPECT_EQ(source_byte_pattern("\\\xC3\xA9", false), "\\xE9");
  // Unicode mode restores bytes that form UTF-8: U+00C3 U+00A9 is "é".
  EXPECT_EQ(source_byte_pattern("\xC3\x83\xC2\xA9", true), "\xC3\xA9");
  // U+00E9 alone would be the single byte E9, which is not valid UTF-8, so in Unicode mode the
  // character stays as it is.
  EXPECT_EQ(source_byte_pattern("\xC3\xA9", true), "\xC3\xA9");
  EXPECT_EQ(source_byte_pattern("abc", false), "abc");
}

TEST(TerminalToLexerExpr, EachVariant) {
  using automata::lexer::Expr;
  EXPECT_EQ(testing::lexer_expr_ends(terminal_to_lexer_expr({Terminal::Literal{0, "ab"}}), "abc", 0), testing::Ends{2});
  EXPECT_EQ(testing::lexer_expr_ends(terminal_to_lexer_expr({Terminal::Pattern{0, "b+", false}}), "bb", 0),
            (testing::Ends{1, 2}));
  EXPECT_TRUE(lexer_expr_eq(terminal_to_lexer_expr({Terminal::Expr{0, Expr::u8_seq("q")}}), Expr::u8_seq("q")));
  // A special token is matched by its id and not by text, so its lexer form is a choice with no
  // alternatives, which matches nothing.
  EXPECT_TRUE(lexer_expr_eq(terminal_to_lexer_expr({Terminal::SpecialToken{0, 5}}), Expr::choice({})));
}

TEST(PredeterminizeExprNfaRules, SelectsRulesWithoutAUsableAcyclicStoredDfa) {
  ExprNFA plain = one_step_nfa(literal_expr("a"));
  ExprNFA usable = plain;
  usable.minimized = true;
  usable.minimized_dfa = determinize_and_minimize_nfa(plain);
  ExprNFA stored_not_usable = usable;
  stored_not_usable.minimized = false;
  ExprNFA usable_cyclic = usable;
  // Leading state 0 back to itself under label 0 puts a loop in the stored DFA, which makes it
  // cyclic while the minimized flag stays set.
  usable_cyclic.minimized_dfa->states[0].transitions[0] = 0;
  std::vector<NamedRule> rules{
      {"t", expr_nfa_expr(plain), true},  // terminal rules are skipped
      {"a", expr_nfa_expr(plain)},
      {"b", expr_nfa_expr(usable)},
      {"c", expr_nfa_expr(stored_not_usable)},
      {"d", expr_nfa_expr(usable_cyclic)},
      {"e", literal_expr("x")},
  };
  auto map = predeterminize_expr_nfa_rules(rules);
  std::vector<std::uint64_t> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // The keys are positions in the rule list: 1 has no stored DFA, 3 lacks the minimized flag and 4
  // is cyclic. Position 2 can use its stored DFA and 5 holds no NFA. The keys are sorted so that
  // the map's iteration order does not matter.
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_TRUE(predeterminize_expr_nfa_rules({{"e", literal_expr("x")}}).empty());
}

TEST(DeterminizeAndMinimizeNfa, HandlesEpsilonCyclesAndMergesEquivalentStarts) {
  // Two start states accepting the same language give one start.
  ExprNFABuilder builder;
  builder.nfa = automata::nfa_with_start_state();
  auto a = intern_expr_nfa_symbol(builder, literal_expr("a"));
  auto s1 = automata::nfa_add_state(builder.nfa);
  auto f = automata::nfa_add_state(builder.nfa);
  builder.nfa.starts.push_back(s1);
  automata::nfa_add_transition(builder.nfa, 0, a, f);
  automata::nfa_add_transition(builder.nfa, s1, a, f);
  automata::nfa_add_epsilon(builder.nfa, f, 0);  // a cycle through an epsilon move
  automata::nfa_set_final(builder.nfa, f);
  // The start subset is {0, s1}. Reading a leads to f, whose epsilon move adds 0, and reading a
  // again gives {f, 0} once more, hence the loop on the final state.
  auto dfa = determinize_and_minimize_nfa(finish_expr_nfa(std::move(builder)));
  // a+ : two states, a loop on the final one.
  ASSERT_EQ(dfa.states.size(), 2u);
  EXPECT_FALSE(dfa.states[dfa.start].is_final);
  auto next = dfa.states[dfa.start].transitions.at(a);
  EXPECT_TRUE(dfa.states[next].is_final);
  EXPECT_EQ(dfa.states[next].transitions.at(a), next);
}

// A deterministic automaton is read without building subsets; the subset
// construction must give the same DFA. An epsilon loop on the start changes
// no subset but sends the same automaton down the subset construction.
// Random automata with loops, dead ends, unreachable states and labels of
// both signs.
TEST(DeterminizeAndMinimizeNfa, DeterministicInputGivesTheSubsetConstructionsResult) {
  automata::testing::RandomAutomata random(86);
  int cyclic = 0;
  for (int round = 0; round < 300; ++round) {
    const automata::U32Dfa shape = random.dfa(1 + random.below(8), /*cyclic=*/round % 2 == 0);
    ExprNFA direct;
    direct.nfa.states.resize(shape.states.size());
    direct.nfa.starts = {shape.start};
    for (automata::StateId s = 0; s < shape.states.size(); ++s) {
      direct.nfa.states[s].is_final = shape.states[s].is_final;
      for (const auto& [label, target] : shape.states[s].transitions) automata::nfa_add_transition(direct.nfa, s, label, target);
    }
    // Copied before the epsilon loop is added, so the two automata differ in that one move and
    // nothing else.
    ExprNFA through_subsets = direct;
    automata::nfa_add_epsilon(through_subsets.nfa, shape.start, shape.start);
    const automata::U32Dfa expected = determinize_and_minimize_nfa(through_subsets);
    cyclic += automata::dfa_is_acyclic(expected) ? 0 : 1;
    EXPECT_EQ(determinize_and_minimize_nfa(direct), expected) << "round " << round;
    // The flag is set on both copies, so the second comparison checks the two construction paths
    // against each other in this mode as well.
    direct.minimal_automaton = through_subsets.minimal_automaton = true;  // cyclic results kept as built
    EXPECT_EQ(determinize_and_minimize_nfa(direct), determinize_and_minimize_nfa(through_subsets)) << "round " << round;
  }
  // Half of the 300 rounds ask for cyclic shapes, but minimization may drop loops that are
  // unreachable or lead nowhere. The count makes sure that enough results are still cyclic.
  EXPECT_GT(cyclic, 50);
}

}  // namespace
}  // namespace quarvel::grammar
