/*
 * Tests the reader that turns JSON text into a GrammarDef, through its two entry points.
 * read_grammar_def_json only reads and throws GrammarDefJsonError with a bare message, while
 * grammar_def_from_json also checks ids, puts the terminals in id order and throws ConstraintError
 * with a prefixed message. For the round trip, a hand-built grammar is written as JSON by the
 * writer below, read back, and compared with the original as dump text. The remaining tests feed
 * literal texts and check defaults, lenient spellings, the nesting limit, refusal messages with
 * their positions, and the id rules.
 */
#include "grammar/grammar_def_json.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "automata/lexer/dfa_wire.hpp"
#include "platform/errors.hpp"

namespace quarvel::grammar {
namespace {

namespace lx = automata::lexer;
using Json = nlohmann::ordered_json;

// ---- a full textual dump, so that two reads compare field by field ----

std::string u128_text(lx::u128 v) {
  // The loop below produces no digits for zero, so zero needs its own return. The conversion is
  // done by hand because std::to_string has no 128-bit overload.
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    // Digits come out lowest first, so each goes in front: 120 grows as "0", "20", "120".
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// The length is printed beside the words because two sets can hold the same words and still differ
// in length. Words [1] with length 1 print as "{1,len=1}".
std::string dump_bits(const lx::BitSet& b) {
  std::string s = "{";
  for (auto w : b.words) s += std::to_string(w) + ",";
  return s + "len=" + std::to_string(b.len) + "}";
}

// Declared early because dump_list and dump_expr call each other.
std::string dump_expr(const lx::Expr& e);

// States print without an index, since their place in the list is the number that transition
// targets refer to. Bytes print as numbers, so a transition on 'a' to state 1 reads "97->1".
std::string dump_dfa(const lx::DFA& dfa) {
  std::string s = "Dfa[";
  for (const auto& q : dfa.states) {
    s += "(";
    for (const auto& t : q.transitions) s += std::to_string(t.byte) + "->" + std::to_string(t.target) + " ";
    // DfaState keeps these sets in another type than BitSet. Converting them lets dump_bits show
    // words and length in one format for both.
    s += dump_bits(q.finalizers.to_bitset()) + dump_bits(q.possible_future.to_bitset()) + " eps";
    // Epsilon targets print in stored order, so a reader that sorted them would produce a
    // different dump.
    for (auto t : q.epsilon_targets) s += " " + std::to_string(t);
    s += ")";
  }
  for (const auto& g : dfa.group_id_to_u8set) s += " g" + u128_text(g.lo) + "/" + u128_text(g.hi);
  return s + "]";
}

// An empty list prints as "[]", which keeps a Choice or Seq without items distinct from one that
// holds a single Epsilon.
std::string dump_list(const std::vector<lx::Expr>& items) {
  std::string s = "[";
  for (const auto& i : items) s += dump_expr(i) + ",";
  return s + "]";
}

// Children are printed by content and not by pointer. An expression read back from JSON owns newly
// built nodes, so comparing addresses would fail even for equal grammars.
std::string dump_expr(const lx::Expr& e) {
  if (auto* d = e.as<lx::Expr::Dfa>()) return dump_dfa(*d->dfa);
  if (auto* c = e.as<lx::Expr::U8Class>()) return "U8Class(" + u128_text(c->set.lo) + "/" + u128_text(c->set.hi) + ")";
  if (auto* s = e.as<lx::Expr::Seq>()) return "Seq" + dump_list(s->items);
  if (auto* c = e.as<lx::Expr::Choice>()) return "Choice" + dump_list(c->items);
  if (auto* i = e.as<lx::Expr::Intersect>()) return "Intersect(" + dump_expr(*i->expr) + "," + dump_expr(*i->intersect) + ")";
  if (auto* x = e.as<lx::Expr::Exclude>()) return "Exclude(" + dump_expr(*x->expr) + "," + dump_expr(*x->exclude) + ")";
  if (auto* r = e.as<lx::Expr::Repeat>()) {
    // An absent maximum prints as "inf" and so cannot be confused with the largest u64. The test
    // grammar holds both cases.
    return "Repeat(" + dump_expr(*r->expr) + "," + std::to_string(r->min) + "," +
           (r->max ? std::to_string(*r->max) : "inf") + ")";
  }
  // The wrapper is kept in the text, so a reader that replaced Shared by its inner expression
  // would be noticed.
  if (auto* s = e.as<lx::Expr::Shared>()) return "Shared(" + dump_expr(*s->expr) + ")";
  return lx::expr_debug(e);  // U8Seq, Epsilon
}

// std::map iterates in key order, so the dump does not depend on the order in which the JSON text
// listed the keys.
std::string dump_map(const std::map<std::uint32_t, std::string>& m) {
  std::string s = "{";
  for (const auto& [k, v] : m) s += std::to_string(k) + ":" + v + ",";
  return s + "}";
}

// Equality in the round trip and in the lenient tests means equality of this text. A field added
// to GrammarDef must be printed here too, otherwise a reader that loses it still passes.
std::string dump(const GrammarDef& def) {
  std::string s = "rules:";
  for (const Rule& r : def.rules) {
    s += " " + std::to_string(r.lhs) + "->";
    // The letter keeps terminal 3 and nonterminal 3 apart, since the two kinds number their ids
    // separately.
    for (const Symbol& y : r.rhs) s += (y.is_terminal() ? " T" : " N") + std::to_string(y.id);
    s += ";";
  }
  s += "\nstart:" + std::to_string(def.start) + "\nterminals:";
  for (const Terminal& t : def.terminals) {
    s += "\n  " + std::to_string(t.id()) + " ";
    // The bytes are wrapped in a U8Seq only to borrow expr_debug for printing them.
    if (auto* l = std::get_if<Terminal::Literal>(&t.kind)) s += "Literal " + lx::expr_debug(lx::Expr::u8_seq(l->bytes));
    if (auto* p = std::get_if<Terminal::Pattern>(&t.kind)) s += "Pattern " + p->pattern + (p->utf8 ? " utf8" : " bytes");
    if (auto* x = std::get_if<Terminal::Expr>(&t.kind)) s += "Expr " + dump_expr(x->expr);
    if (auto* k = std::get_if<Terminal::SpecialToken>(&t.kind)) s += "Special " + std::to_string(k->token_id);
  }
  s += "\nnonterminal_names:" + dump_map(def.nonterminal_names) + "\nterminal_names:" + dump_map(def.terminal_names);
  // Absent prints as "none", because 0 is a possible terminal id and must not look the same.
  s += "\nignore:" + (def.ignore_terminal ? std::to_string(*def.ignore_terminal) : std::string("none"));
  s += "\npartitions:" + dump_map(def.lexer_partitions);
  s += "\nglobal:" + std::string(def.requires_global_terminal_observation ? "true" : "false");
  return s;
}

// ---- a writer of both record forms, for the round trip ----

// nlohmann holds no 128-bit numbers: such halves travel as marked strings
// and are turned into bare digits after dumping.
const std::string U128_MARK = "u128:";

// Object writes a record with its field names as keys; Array writes only the values, so a field is
// known by its position.
enum class Form { Object, Array };

// The order of the fields passed in matters: in the array form it is the only thing that
// identifies them, so it must be the order the reader expects. A literal with id 2 becomes
// {"id":2,"bytes":[...]} or [2,[...]].
Json record(Form form, std::initializer_list<std::pair<const char*, Json>> fields) {
  Json out = form == Form::Object ? Json::object() : Json::array();
  for (const auto& [name, value] : fields) {
    if (form == Form::Object) {
      out[name] = value;
    } else {
      out.push_back(value);
    }
  }
  return out;
}

// Writes an enum value as an object with one key, the variant name. The double braces are what
// make it an object: nlohmann turns a list of pairs that start with a string into one, giving
// {"Terminal":3} for a symbol.
Json tagged(const char* variant, Json content) { return Json{{variant, std::move(content)}}; }

// Bytes go out as a list of numbers and not as a JSON string, because they need not be UTF-8 and
// nlohmann throws by default when it dumps a string that is not.
Json bytes_json(const std::string& bytes) {
  Json out = Json::array();
  // Reading the bytes as unsigned char makes 0xff come out as 255; a signed char would give -1,
  // which is no u8.
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

// The halves stay marked strings at this point. grammar_def_text strips the quotes and the mark
// once the whole text has been dumped.
Json u8set_json(Form form, const lx::U8Set& set) {
  return record(form, {{"lo", U128_MARK + u128_text(set.lo)}, {"hi", U128_MARK + u128_text(set.hi)}});
}

Json bits_json(Form form, const lx::BitSet& b) { return record(form, {{"words", b.words}, {"len", b.len}}); }

// The DFA is first converted with dfa_to_wire, and the wire form is what gets written. The states
// written here have no field for epsilon targets, yet dump_dfa prints them, so the round trip also
// checks that they survive by way of the fields that are there.
Json dfa_json(Form form, const lx::DFA& dfa) {
  lx::DfaWire wire = lx::dfa_to_wire(dfa);
  Json states = Json::array();
  for (const auto& s : wire.states) {
    Json entries = Json::array();
    // A transition entry is a pair and not a record, so it is a two-element array in both forms.
    for (const auto& t : s.transitions.entries) entries.push_back(Json::array({t.byte, t.target}));
    // The transitions are a record with a single field, so the array form adds one more pair of
    // brackets around the entries: [[97,1]] becomes [[[97,1]]].
    states.push_back(record(form, {{"transitions", record(form, {{"entries", entries}})},
                                   {"finalizers", bits_json(form, s.finalizers)},
                                   {"possible_future_group_ids", bits_json(form, s.possible_future_group_ids)}}));
  }
  Json groups = Json::array();
  for (const auto& g : wire.group_id_to_u8set) groups.push_back(u8set_json(form, g));
  return record(form, {{"states", states}, {"group_id_to_u8set", groups}});
}

// The variants differ in the shape of their content. Intersect, Exclude and Repeat have named
// fields and go through record, so they change with the form; Seq, Choice, U8Seq and Shared put
// their content straight under the tag.
Json expr_json(Form form, const lx::Expr& e) {
  auto list = [&](const std::vector<lx::Expr>& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(expr_json(form, i));
    return out;
  };
  if (auto* v = e.as<lx::Expr::U8Seq>()) return tagged("U8Seq", bytes_json(v->bytes));
  if (auto* v = e.as<lx::Expr::U8Class>()) return tagged("U8Class", u8set_json(form, v->set));
  if (auto* v = e.as<lx::Expr::Dfa>()) return tagged("Dfa", dfa_json(form, *v->dfa));
  if (auto* v = e.as<lx::Expr::Intersect>()) {
    return tagged("Intersect", record(form, {{"expr", expr_json(form, *v->expr)}, {"intersect", expr_json(form, *v->intersect)}}));
  }
  if (auto* v = e.as<lx::Expr::Seq>()) return tagged("Seq", list(v->items));
  if (auto* v = e.as<lx::Expr::Choice>()) return tagged("Choice", list(v->items));
  if (auto* v = e.as<lx::Expr::Exclude>()) {
    return tagged("Exclude", record(form, {{"expr", expr_json(form, *v->expr)}, {"exclude", expr_json(form, *v->exclude)}}));
  }
  if (auto* v = e.as<lx::Expr::Repeat>()) {
    // An unbounded maximum must be written as null and not left out, because the array form of
    // Repeat is refused with fewer than three elements.
    return tagged("Repeat", record(form, {{"expr", expr_json(form, *v->expr)},
                                          {"min", v->min},
                                          {"max", v->max ? Json(*v->max) : Json(nullptr)}}));
  }
  if (auto* v = e.as<lx::Expr::Shared>()) return tagged("Shared", expr_json(form, *v->expr));
  // Epsilon has no content, so it is written as a bare string without a tag object.
  return "Epsilon";
}

Json terminal_json(Form form, const Terminal& t) {
  if (auto* v = std::get_if<Terminal::Literal>(&t.kind)) {
    return tagged("Literal", record(form, {{"id", v->id}, {"bytes", bytes_json(v->bytes)}}));
  }
  if (auto* v = std::get_if<Terminal::Pattern>(&t.kind)) {
    return tagged("Pattern", record(form, {{"id", v->id}, {"pattern", v->pattern}, {"utf8", v->utf8}}));
  }
  if (auto* v = std::get_if<Terminal::Expr>(&t.kind)) {
    return tagged("Expr", record(form, {{"id", v->id}, {"expr", expr_json(form, v->expr)}}));
  }
  // std::get throws if the terminal holds another kind, so a kind added to Terminal without a
  // branch here fails loudly instead of being written wrongly.
  const auto& v = std::get<Terminal::SpecialToken>(t.kind);
  return tagged("SpecialToken", record(form, {{"id", v.id}, {"token_id", v.token_id}}));
}

// JSON keys are strings, so the ids become decimal text. These maps stay objects in the array form
// too, since the reader refuses a sequence in their place.
Json names_json(const std::map<std::uint32_t, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[std::to_string(k)] = v;
  return out;
}

std::string grammar_def_text(Form form, const GrammarDef& def) {
  Json rules = Json::array();
  for (const Rule& r : def.rules) {
    Json rhs = Json::array();
    for (const Symbol& s : r.rhs) rhs.push_back(tagged(s.is_terminal() ? "Terminal" : "Nonterminal", s.id));
    rules.push_back(record(form, {{"lhs", r.lhs}, {"rhs", rhs}}));
  }
  Json terminals = Json::array();
  for (const Terminal& t : def.terminals) terminals.push_back(terminal_json(form, t));
  // These positions are the array form's layout. An absent ignore terminal is still written, as
  // null, because omitting it would shift the two fields after it.
  Json out = record(form, {{"rules", rules},
                           {"start", def.start},
                           {"terminals", terminals},
                           {"nonterminal_names", names_json(def.nonterminal_names)},
                           {"terminal_names", names_json(def.terminal_names)},
                           {"ignore_terminal", def.ignore_terminal ? Json(*def.ignore_terminal) : Json(nullptr)},
                           {"lexer_partitions", names_json(def.lexer_partitions)},
                           {"requires_global_terminal_observation", def.requires_global_terminal_observation}});
  // Turns "u128:5" with its quotes into a bare 5. Only strings made of the mark and digits match,
  // and a name or pattern of that shape would be rewritten as well, so test grammars must not
  // contain one. The mark is pasted into the regex unescaped and must stay free of special
  // characters.
  return std::regex_replace(out.dump(1), std::regex("\"" + U128_MARK + "([0-9]+)\""), "$1");
}

// Builds three states: state 0 moves on 'a' to 1 and on 'b' to 2, state 1 finalizes group 1, and
// state 2 has only epsilon moves.
lx::DFA small_dfa_with_epsilon() {
  lx::DFA dfa;
  dfa.group_id_to_u8set = {lx::U8Set::of_byte('a'), lx::U8Set::all()};
  for (int q = 0; q < 3; ++q) {
    lx::DfaState s;
    // The length 2 is the number of groups set above. The reader refuses a finalizer for a group
    // that is not in the list, so the two must change together.
    s.finalizers = lx::bitset_new_zeroed(2);
    s.possible_future = lx::bitset_new_zeroed(2);
    dfa.states.push_back(std::move(s));
  }
  dfa.states[0].transitions = {{'a', 1}, {'b', 2}};
  dfa.states[0].possible_future.insert(0);
  dfa.states[1].finalizers.insert(1);
  // The targets are deliberately not ascending, so that a loss of their order shows in the dump.
  dfa.states[2].epsilon_targets = {1, 0};
  return dfa;
}

// The terminal ids 2, 7, 4 and 9 have gaps and are out of order. That is fine for
// read_grammar_def_json, but grammar_def_from_json would refuse this grammar, since 7 is not below
// the terminal count 4.
GrammarDef every_variant_grammar() {
  GrammarDef def;
  // The second rule has an empty right side, which must come back as an empty list and not be
  // dropped.
  def.rules = {{0, {Symbol::terminal(2), Symbol::nonterminal(3), Symbol::terminal(END_OF_INPUT_TERMINAL)}},
               {3, {}},
               {3, {Symbol::terminal(4), Symbol::nonterminal(0)}}};
  def.start = 3;
  lx::U8Set high;
  // The low half fits in 64 bits while the high half takes the largest u128, one below the value
  // that the refusal test expects to fail.
  high.lo = 5;
  high.hi = ~lx::u128{0};  // beyond 64 bits in both words of the half
  auto shared_dfa = std::make_shared<const lx::DFA>(small_dfa_with_epsilon());
  // Beyond covering the variants, the items are edge cases: bytes with a NUL inside, kept by the
  // explicit length 3; a Choice and a Seq without items; a Repeat without maximum; and one whose
  // maximum is the largest u64.
  lx::Expr expr = lx::Expr::seq({
      lx::Expr::u8_seq(std::string("a\0\xff", 3)),
      lx::Expr::u8_class(high),
      lx::Expr::dfa(shared_dfa),
      lx::Expr::intersect(lx::Expr::epsilon(), lx::Expr::u8_seq("x")),
      lx::Expr::choice({}),
      lx::Expr::exclude(lx::Expr::u8_seq("y"), lx::Expr::seq({})),
      lx::Expr::repeat(lx::Expr::u8_seq("z"), 2, std::nullopt),
      lx::Expr::repeat(lx::Expr::epsilon(), 0, 18446744073709551615ull),
      lx::Expr::shared(lx::Expr::choice({lx::Expr::u8_seq("q"), lx::Expr::epsilon()})),
  });
  def.terminals.push_back(Terminal{Terminal::Literal{2, "if"}});
  def.terminals.push_back(Terminal{Terminal::Pattern{7, "[a-z]+\\d", true}});
  def.terminals.push_back(Terminal{Terminal::Expr{4, std::move(expr)}});
  // The token id is the largest u32, so a reader that narrowed it or took it as signed would
  // change it.
  def.terminals.push_back(Terminal{Terminal::SpecialToken{9, 4294967295u}});
  def.nonterminal_names = {{0, "start"}, {3, "list"}};
  // The second name belongs to an id that no listed terminal has. Reading keeps such names.
  def.terminal_names = {{2, "IF"}, {4294967295u, "EOF"}};
  def.ignore_terminal = 7;
  def.lexer_partitions = {{4, "inner"}};
  def.requires_global_terminal_observation = true;
  return def;
}

// ---- acceptance ----

TEST(GrammarDefJsonTest, BothFormsOfEveryRecordReadBackTheSameGrammar) {
  const GrammarDef def = every_variant_grammar();
  for (Form form : {Form::Object, Form::Array}) {
    const std::string text = grammar_def_text(form, def);
    // The JSON text is printed on failure, because the two dumps alone do not show which form was
    // being read.
    EXPECT_EQ(dump(read_grammar_def_json(text)), dump(def)) << text;
  }
}

TEST(GrammarDefJsonTest, SmallestTextTakesTheDefaults) {
  // The keys stand in a different order than the array form's positions, so they must be found by
  // name.
  const std::string object = R"({"terminals": [], "start": 0, "rules": []})";
  const GrammarDef def = grammar_def_from_json(object);
  EXPECT_TRUE(def.rules.empty());
  EXPECT_TRUE(def.terminals.empty());
  EXPECT_TRUE(def.nonterminal_names.empty());
  EXPECT_TRUE(def.terminal_names.empty());
  EXPECT_FALSE(def.ignore_terminal.has_value());
  EXPECT_TRUE(def.lexer_partitions.empty());
  EXPECT_FALSE(def.requires_global_terminal_observation);
  // The array form with only its three required elements must give the same defaults, and
  // whitespace around the values does not matter.
  EXPECT_EQ(dump(grammar_def_from_json(" [ [], 0, [] ] ")), dump(def));
  // Any prefix from the third field on stops the array form.
  GrammarDef four = grammar_def_from_json(R"([[], 0, [], {"5": "x"}])");
  EXPECT_EQ(four.nonterminal_names, (std::map<std::uint32_t, std::string>{{5, "x"}}));
  EXPECT_TRUE(four.terminal_names.empty());
  // This one needs read_grammar_def_json: ignore terminal 3 is not in the empty terminal list, so
  // grammar_def_from_json would refuse it.
  GrammarDef six = read_grammar_def_json(R"([[], 0, [], {}, {}, 3])");
  EXPECT_EQ(six.ignore_terminal, 3u);
  EXPECT_FALSE(six.requires_global_terminal_observation);
}

TEST(GrammarDefJsonTest, LenientObjectFormsReadAsTheirPlainEquivalent) {
  struct Case {
    const char* text;
    const char* same_as;
  };
  // Each text is compared with a plainer spelling of the same grammar, so no expected structure
  // has to be built by hand. The last pair lists a single terminal with id 3, which only the
  // reader without id checks accepts.
  const Case cases[] = {
      // Unknown keys are skipped whatever their value, and may repeat.
      {R"({"comment": {"a": [1, {"b": null}]}, "rules": [], "comment": 5, "start": 0, "terminals": []})",
       R"([[], 0, []])"},
      // null for the optional ids reads as absent.
      {R"({"rules": [], "start": 0, "terminals": [], "ignore_terminal": null})", R"([[], 0, []])"},
      // A Pattern's "exclude" key is not a field.
      {R"([[], 0, [{"Pattern": {"id": 0, "exclude": true, "pattern": "a", "utf8": false}}]])",
       R"([[], 0, [{"Pattern": [0, "a", false]}]])"},
      // Name maps are ordered by key, and a repeated key keeps its last value.
      {R"([[], 0, [], {"1": "b", "0": "a", "1": "c"}])", R"([[], 0, [], {"0": "a", "1": "c"}])"},
      // Epsilon: bare string or null content; Repeat without max is unbounded.
      {R"([[], 0, [{"Expr": [0, {"Seq": [{"Epsilon": null}, {"Repeat": {"expr": "Epsilon", "min": 0}}]}]}]])",
       R"([[], 0, [{"Expr": [0, {"Seq": ["Epsilon", {"Repeat": ["Epsilon", 0, null]}]}]}]])"},
      // Numbers keep their value whatever their spelling of whitespace.
      {"\t[\r\n[{\"lhs\":0,\"rhs\":[{\"Terminal\":3}]}],0,[{\"Literal\":[3,[255]]}]]\n",
       R"([[[0, [{"Terminal": 3}]]], 0, [{"Literal": {"bytes": [255], "id": 3}}]])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dump(read_grammar_def_json(c.text)), dump(read_grammar_def_json(c.same_as))) << c.text;
  }
  // Two texts misread in the same way would still agree, so the symbols are also compared with
  // values built in C++.
  const GrammarDef symbol = read_grammar_def_json(R"([[[0, [{"Terminal": 3}, {"Nonterminal": 0}]]], 0, [{"Literal": [3, []]}]])");
  EXPECT_EQ(symbol.rules[0].rhs, (std::vector<Symbol>{Symbol::terminal(3), Symbol::nonterminal(0)}));
}

// Nesting: 127 open containers read, the 128th fails.
std::string nested_repeat_text(int repeats) {
  // Each Repeat in array form opens two containers; the outer GrammarDef
  // array, the terminal list, the Expr tag and the Terminal::Expr record
  // open four more.
  std::string expr = "\"Epsilon\"";
  // Wraps from the inside out, adding one object and one array per step. The result for 1 is
  // {"Repeat":["Epsilon",0,null]}.
  for (int i = 0; i < repeats; ++i) expr = "{\"Repeat\":[" + expr + ",0,null]}";
  return "[[],0,[{\"Expr\":[0," + expr + "]}]]";
}

TEST(GrammarDefJsonTest, NestingStopsAtTheDepthBudget) {
  // 4 + 2 * 61 = 126 containers, then 128 with one more Repeat.
  EXPECT_NO_THROW(grammar_def_from_json(nested_repeat_text(61)));
  // The object and 126 arrays make 127 open containers, just within the budget. They sit under an
  // unknown key, which shows that skipped values count towards the depth as well.
  std::string skipped_127 = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"rules\":[],\"start\":0,\"terminals\":[]}";
  EXPECT_NO_THROW(grammar_def_from_json(skipped_127));
  // One array more makes 128. The required fields can be left out because reading stops before the
  // end of the object, where a missing field would be reported.
  std::string skipped_128 = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The last text never closes its brackets. It must be refused for its depth, after a bounded
  // number of steps, and not for ending early.
  for (const std::string& text : {nested_repeat_text(62), skipped_128, "{\"x\":" + std::string(100000, '[')}) {
    try {
      grammar_def_from_json(text);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << "accepted";
    } catch (const ConstraintError& e) {
      EXPECT_TRUE(e.message().starts_with("invalid GrammarDef JSON: recursion limit exceeded at line 1 column "))
          << e.message();
    }
  }
}

// ---- refusals ----

std::string refusal(std::string_view text) {
  // Returns the error message, or "accepted" when reading succeeds, so that tables can compare
  // both outcomes as text. The text is a string_view so that NUL characters inside it reach the
  // reader.
  try {
    grammar_def_from_json(text);
  } catch (const ConstraintError& e) {
    EXPECT_EQ(e.kind(), ConstraintErrorKind::GrammarParse);
    return e.message();
  }
  return "accepted";
}

// Every reader message, without its position (checked for its form).
TEST(GrammarDefJsonTest, EveryReaderMessage) {
  // Wraps one lexer expression into a grammar.
  auto with_expr = [](std::string expr) { return "[[],0,[{\"Expr\":[0," + expr + "]}]]"; };
  // A DFA of one state.
  auto with_dfa = [&](std::string state, std::string groups) {
    // Puts the state into a list of one, so 0 is the only valid transition target.
    return with_expr("{\"Dfa\":{\"states\":[" + state + "],\"group_id_to_u8set\":" + groups + "}}");
  };
  // The three opening brackets are the state record, its transitions record and the entry list.
  // The last set is the possible future, left empty here; the finalizers can be replaced to
  // provoke bit set errors.
  auto state = [](std::string entries, std::string fin = "[[],0]") {
    return "[[[" + entries + "]]," + fin + ",[[],0]]";
  };
  // The message is stored without prefix and position. Both fields are std::string because some
  // texts contain a NUL, which a plain character pointer would cut short.
  struct Case {
    std::string text;
    std::string message;
  };
  // Numbers fail in two ways: 1.5 and 1e2 have the wrong type, while -1 and 4294967296, one above
  // the largest u32, have the right type but a wrong value. Too few array elements give an invalid
  // length, but a ninth element of the grammar is reported as trailing characters. In the wire
  // checks, target 1 fails because only state 0 exists, finalizer group 0 fails because the group
  // list is empty, and length 64 fails because no words are given.
  const Case cases[] = {
      // fields
      {R"({"rules": [], "start": 0})", "missing field `terminals`"},
      {R"({"start": 0, "terminals": []})", "missing field `rules`"},
      {R"({"rules": [], "start": 0, "start": 1, "terminals": []})", "duplicate field `start`"},
      {R"([[{"lhs": 0}], 0, []])", "missing field `rhs`"},
      {R"([[], 0, [{"Pattern": {"id": 0, "pattern": "a"}}]])", "missing field `utf8`"},
      {with_expr(R"({"Repeat": {"min": 0}})"), "missing field `expr`"},
      // array lengths
      {"[[], 0]", "invalid length 2, expected struct GrammarDef with 8 elements"},
      {"[]", "invalid length 0, expected struct GrammarDef with 8 elements"},
      {"[[[0]], 0, []]", "invalid length 1, expected struct Rule with 2 elements"},
      {R"([[], 0, [{"Literal": [0]}]])", "invalid length 1, expected struct variant Terminal::Literal with 2 elements"},
      {R"([[], 0, [{"Pattern": [0, "a"]}]])", "invalid length 2, expected struct variant Terminal::Pattern with 3 elements"},
      {R"([[], 0, [{"Expr": [0]}]])", "invalid length 1, expected struct variant Terminal::Expr with 2 elements"},
      {R"([[], 0, [{"SpecialToken": [0]}]])", "invalid length 1, expected struct variant Terminal::SpecialToken with 2 elements"},
      {with_expr(R"({"Intersect": ["Epsilon"]})"), "invalid length 1, expected struct variant Expr::Intersect with 2 elements"},
      {with_expr(R"({"Exclude": []})"), "invalid length 0, expected struct variant Expr::Exclude with 2 elements"},
      {with_expr(R"({"Repeat": ["Epsilon", 0]})"), "invalid length 2, expected struct variant Expr::Repeat with 3 elements"},
      {with_expr(R"({"U8Class": [1]})"), "invalid length 1, expected struct U8Set with 2 elements"},
      {with_expr(R"({"Dfa": [[]]})"), "invalid length 1, expected struct DfaWire with 2 elements"},
      {with_dfa("[[[]], [[], 0]]", "[]"), "invalid length 2, expected struct DfaStateWire with 3 elements"},
      {with_dfa("[[], [[], 0], [[], 0]]", "[]"), "invalid length 0, expected struct CharTransitions with 1 element"},
      {with_dfa(state("", "[[]]"), "[]"), "invalid length 1, expected struct BitSet with 2 elements"},
      {with_dfa(state("[97]"), "[]"), "invalid length 1, expected a tuple of size 2"},
      // too many elements
      {"[[], 0, [], {}, {}, null, {}, false, 1]", "trailing characters"},
      {"[[], 0, [], ]", "trailing comma"},
      {with_dfa(state("[97, 0, 1]"), "[]"), "trailing characters"},
      // kinds of values
      {"5", "invalid type: integer `5`, expected struct GrammarDef"},
      {"\"x\"", "invalid type: string \"x\", expected struct GrammarDef"},
      {"[[true], 0, []]", "invalid type: boolean `true`, expected struct Rule"},
      {"[{}, 0, []]", "invalid type: map, expected a sequence"},
      {"[[], [], []]", "invalid type: sequence, expected u32"},
      {"[[], null, []]", "invalid type: null, expected u32"},
      {"[[], 0, [], [], {}]", "invalid type: sequence, expected a map"},
      {R"([[], 0, [], {"0": 1}])", "invalid type: integer `1`, expected a string"},
      {"[[], 0, [], {}, {}, null, {}, 0]", "invalid type: integer `0`, expected a boolean"},
      {"[[], 0, [5]]", "invalid type: integer `5`, expected enum Terminal"},
      {"[[[0, [[]]]], 0, []]", "invalid type: sequence, expected enum Symbol"},
      {with_expr("7"), "invalid type: integer `7`, expected enum Expr"},
      {R"([[], 0, [{"Literal": 0}]])", "invalid type: integer `0`, expected struct variant Terminal::Literal"},
      {R"([[], 0, [{"Pattern": "a"}]])", "invalid type: string \"a\", expected struct variant Terminal::Pattern"},
      {R"([[], 0, [{"Expr": null}]])", "invalid type: null, expected struct variant Terminal::Expr"},
      {R"([[], 0, [{"SpecialToken": true}]])", "invalid type: boolean `true`, expected struct variant Terminal::SpecialToken"},
      {with_expr(R"({"Intersect": 1})"), "invalid type: integer `1`, expected struct variant Expr::Intersect"},
      {with_expr(R"({"Exclude": 1})"), "invalid type: integer `1`, expected struct variant Expr::Exclude"},
      {with_expr(R"({"Repeat": 1})"), "invalid type: integer `1`, expected struct variant Expr::Repeat"},
      {with_expr(R"({"U8Class": 1})"), "invalid type: integer `1`, expected struct U8Set"},
      {with_expr(R"({"Dfa": 1})"), "invalid type: integer `1`, expected struct DfaWire"},
      {with_dfa("1", "[]"), "invalid type: integer `1`, expected struct DfaStateWire"},
      {with_dfa("[1, [[], 0], [[], 0]]", "[]"), "invalid type: integer `1`, expected struct CharTransitions"},
      {with_dfa(state("", "1"), "[]"), "invalid type: integer `1`, expected struct BitSet"},
      {with_dfa(state("{}"), "[]"), "invalid type: map, expected a tuple of size 2"},
      {with_expr(R"({"Epsilon": 1})"), "invalid type: integer `1`, expected unit"},
      {R"([[], 0, [{"Pattern": [0, "a", 1]}]])", "invalid type: integer `1`, expected a boolean"},
      {R"([[], 0, [{"Pattern": [0, 1, true]}]])", "invalid type: integer `1`, expected a string"},
      // numbers
      {"[[], 4294967296, []]", "invalid value: integer `4294967296`, expected u32"},
      {"[[], -1, []]", "invalid value: integer `-1`, expected u32"},
      {"[[], 1.5, []]", "invalid type: floating point `1.5`, expected u32"},
      {"[[], 1e2, []]", "invalid type: floating point `1e2`, expected u32"},
      {"[[], 99999999999999999999999, []]", "invalid value: integer `99999999999999999999999`, expected u32"},
      {R"([[], 0, [{"Literal": [0, [256]]}]])", "invalid value: integer `256`, expected u8"},
      {with_dfa(state("[256, 0]"), "[]"), "invalid value: integer `256`, expected u8"},
      {with_expr(R"({"Repeat": ["Epsilon", -1, null]})"), "invalid value: integer `-1`, expected u64"},
      {with_expr(R"({"Repeat": ["Epsilon", 0, 18446744073709551616]})"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {with_expr(R"({"U8Class": [340282366920938463463374607431768211456, 0]})"),
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128"},
      {with_expr(R"({"U8Class": [0, 1.0]})"), "invalid type: floating point `1.0`, expected u128"},
      {with_expr(R"({"U8Class": [0, -3]})"), "invalid value: integer `-3`, expected u128"},
      // integer-keyed maps
      {R"([[], 0, [], {"x": "a"}])", "invalid value: expected key to be a number in quotes"},
      {R"([[], 0, [], {"": "a"}])", "invalid value: expected key to be a number in quotes"},
      {R"([[], 0, [], {"1 ": "a"}])", "invalid value: expected key to be a number in quotes"},
      {R"([[], 0, [], {"\u0031": "a"}])", "invalid value: expected key to be a number in quotes"},
      {R"([[], 0, [], {"4294967296": "a"}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([[], 0, [], {"-1": "a"}])", "invalid value: integer `-1`, expected u32"},
      {R"([[], 0, [], {"01": "a"}])", "invalid number"},
      // variants
      {R"([[[0, [{"terminal": 3}]]], 0, []])", "unknown variant `terminal`, expected `Terminal` or `Nonterminal`"},
      {R"([[], 0, [{"Lit": 0}]])", "unknown variant `Lit`, expected one of `Literal`, `Pattern`, `Expr`, `SpecialToken`"},
      {with_expr("\"epsilon\""),
       "unknown variant `epsilon`, expected one of `U8Seq`, `U8Class`, `Dfa`, `Intersect`, `Seq`, `Choice`, "
       "`Exclude`, `Repeat`, `Shared`, `Epsilon`"},
      {R"([[[0, ["Terminal"]]], 0, []])", "invalid type: unit variant, expected newtype variant"},
      {R"([[], 0, ["Literal"]])", "invalid type: unit variant, expected struct variant"},
      {with_expr("\"Seq\""), "invalid type: unit variant, expected newtype variant"},
      {with_expr("\"Repeat\""), "invalid type: unit variant, expected struct variant"},
      {with_expr("{}"), "invalid length 0, expected map with a single key"},
      {with_expr(R"({"Seq": [], "Choice": []})"), "invalid length 2, expected map with a single key"},
      {with_expr(R"({"Seq": [] ])"), "expected `}`"},
      {with_expr(R"({1: []})"), "key must be a string"},
      // syntax
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"[[], 0, [] ", "EOF while parsing a list"},
      {"{\"rules\": []", "EOF while parsing an object"},
      {"{\"rules\" []}", "expected `:`"},
      {"{\"rules\": [] \"start\": 0}", "expected `,` or `}`"},
      {"[[] 0, []]", "expected `,` or `]`"},
      {"{\"rules\": [], }", "trailing comma"},
      {"{5: []}", "key must be a string"},
      {"{rules: []}", "invalid literal"},
      {"[[], 0, [], {}, {}, :]", "expected value"},
      {"[[], 0, [], {\"0\":}]", "expected value"},
      {std::string("[[], \0, []]", 11), "expected value"},
      {"[[], tru, []]", "invalid literal"},
      {"[[], 0, []] x", "trailing characters"},
      {"[[], 0, []] []", "trailing characters"},
      {std::string("[[], 0, []]\0", 12), "trailing characters"},
      {"[[], 0, []] \"", "trailing characters"},
      // lexer DFA wire checks
      {with_dfa(state("[97, 1]"), "[]"), "lexer DFA transition target is out of range"},
      {with_dfa(state("", "[[1], 1]"), "[]"), "lexer DFA finalizer group id is out of range"},
      {with_dfa(state("", "[[], 64]"), "[]"), "lexer DFA bit set word count does not match its length"},
      {with_dfa(state("[0, 4294967295], [1, 1162892116], [2, 0], [3, 1]"), "[]"),
       "lexer epsilon metadata counts do not match serialized state count"},
  };
  const std::regex position(" at line [0-9]+ column [0-9]+");
  const std::string prefix = "invalid GrammarDef JSON: ";
  for (const Case& c : cases) {
    const std::string message = refusal(c.text);
    // This must be ASSERT: on a shorter message the substr below would start past the end and
    // throw. It ends the test at the first wrong message.
    ASSERT_TRUE(message.starts_with(prefix + c.message)) << c.text << "\n  got: " << message;
    // regex_match has to cover the whole rest, so extra words between the message and its position
    // fail too.
    EXPECT_TRUE(std::regex_match(message.substr(prefix.size() + c.message.size()), position))
        << c.text << "\n  got: " << message;
  }
}

TEST(GrammarDefJsonTest, PositionIsWhereReadingStopped) {
  // Column 14 is the last character of 1.5: two spaces, seven characters for the quoted key, a
  // colon and a space fill columns 1 to 11, and the number takes 12 to 14.
  EXPECT_EQ(refusal("{\n  \"start\": 1.5\n}"),
            "invalid GrammarDef JSON: invalid type: floating point `1.5`, expected u32 at line 2 column 14");
  // A missing field is known only at the closing brace, so the position is that of the brace.
  EXPECT_EQ(refusal("{\"rules\": [],\n\"start\": 0\n}"),
            "invalid GrammarDef JSON: missing field `terminals` at line 3 column 1");
  // Lines and columns count from 1, and the blank line counts. The position is that of the stray x
  // itself.
  EXPECT_EQ(refusal("[[], 0, []]\n\n  x"), "invalid GrammarDef JSON: trailing characters at line 3 column 3");
  try {
    // Called directly, the reader throws its own error type, and the message lacks the "invalid
    // GrammarDef JSON" prefix. Column 7 is the closing bracket.
    read_grammar_def_json("[[], 0]");
    ADD_FAILURE();
  } catch (const GrammarDefJsonError& e) {
    EXPECT_EQ(e.message(), "invalid length 2, expected struct GrammarDef with 8 elements at line 1 column 7");
  }
}

// The ids later stages index by are checked after reading, and the
// terminals come back in id order.
TEST(GrammarDefJsonTest, IdsAreCheckedAgainstTheTerminalListAndTheRules) {
  struct Case {
    const char* text;
    const char* message;  // empty: accepted
  };
  // Id 4294967295 may stand in a rule without being listed, but no listed terminal may have it.
  // For nonterminals, each left side and each right side use counts as a mention: rule 0 using
  // nonterminal 5 makes two mentions, so ids must be below 2. The start is held to the highest id
  // plus one, so with ids 0 and 2 a start of 3 fails. Without rules, start 0 passes and start 1
  // does not.
  const Case cases[] = {
      {R"([[[0, [{"Terminal": 4294967295}]]], 0, []])", ""},
      {R"([[[0, [{"Terminal": 1}]]], 0, [{"Literal": [1, [97]]}, {"Literal": [0, [98]]}]])", ""},
      {R"([[[0, [{"Nonterminal": 1}]]], 1, []])", ""},
      {"[[], 0, []]", ""},
      {R"([[[0, [{"Terminal": 1}]]], 0, [{"Literal": [0, [97]]}]])",
       "invalid GrammarDef JSON: rule 0 refers to terminal 1, which is not in the terminal list"},
      {R"([[[0, [{"Terminal": 7}]]], 0, [{"Literal": [7, [97]]}]])",
       "invalid GrammarDef JSON: terminal 0 has id 7, not below the terminal count 1 (terminal ids number the "
       "list from 0 without gaps)"},
      {R"([[], 0, [{"Literal": [0, [97]]}, {"SpecialToken": [0, 5]}]])",
       "invalid GrammarDef JSON: terminal 1 repeats the id 0 of terminal 0"},
      {R"([[], 0, [{"Literal": [4294967295, [97]]}]])",
       "invalid GrammarDef JSON: terminal 0 has the reserved terminal id 4294967295"},
      {"[[], 0, [], {}, {}, 0]", "invalid GrammarDef JSON: the ignore terminal 0 is not in the terminal list"},
      {R"([[[0, []], [1, [{"Nonterminal": 4294967295}]]], 0, []])",
       "invalid GrammarDef JSON: rule 1 has the reserved nonterminal id 4294967295"},
      {R"([[[4294967295, []]], 0, []])", "invalid GrammarDef JSON: rule 0 has the reserved nonterminal id 4294967295"},
      {R"([[[0, [{"Nonterminal": 5}]]], 5, []])",
       "invalid GrammarDef JSON: rule 0 has nonterminal id 5, not below the nonterminal id limit 2 (the number "
       "of nonterminal mentions in the rules)"},
      {R"([[[0, [{"Nonterminal": 2}]], [2, []]], 3, []])",
       "invalid GrammarDef JSON: start nonterminal 3 is not below the nonterminal count 3 of the rules"},
      {"[[], 1, []]", "invalid GrammarDef JSON: start nonterminal 1 is not below the nonterminal count 0 of the rules"},
      {R"([[], 0, [{"Pattern": [0, "(", false]}]])",
       "invalid GrammarDef JSON: terminal 0 has a pattern that is not a terminal pattern: "},
  };
  for (const Case& c : cases) {
    const std::string message = refusal(c.text);
    // An empty message needs its own comparison, because every string starts with the empty one
    // and the check below would pass for any refusal.
    if (*c.message == 0) {
      EXPECT_EQ(message, "accepted") << c.text;
    } else {
      // Only the beginning is compared, because the pattern case ends where the pattern's own
      // error text follows.
      EXPECT_TRUE(message.starts_with(c.message)) << c.text << "\n  got: " << message;
    }
  }
  // The ids arrive as 2, 0, 1 with bytes 99, 97, 98, that is 'c', 'a', 'b'. After sorting, index,
  // id and letter must agree.
  const GrammarDef ordered =
      grammar_def_from_json(R"([[], 0, [{"Literal": [2, [99]]}, {"Literal": [0, [97]]}, {"Literal": [1, [98]]}]])");
  // Stops here on a wrong count, since the loop would otherwise index past the end.
  ASSERT_EQ(ordered.terminals.size(), 3u);
  for (std::uint32_t id = 0; id < 3; ++id) {
    EXPECT_EQ(ordered.terminals[id].id(), id);
    // Checks that the bytes moved together with their id: id 1 must hold "b", not just any literal
    // renumbered to 1.
    EXPECT_EQ(std::get<Terminal::Literal>(ordered.terminals[id].kind).bytes, std::string(1, static_cast<char>('a' + id)));
  }
}

}  // namespace
}  // namespace quarvel::grammar
