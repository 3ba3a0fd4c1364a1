/*
 * Exercises the helpers that turn object schemas into grammar expressions and automata: rewriting
 * choices and sequences, cutting keys into symbols, building and minimizing NFAs, and giving
 * required names a property. Expressions are compared through their formatted text or their kind,
 * automata by state counts, by their DFA or against a reference automaton built in the test. Every
 * test creates its own inputs, so the tests need no order among themselves. Within a test, later
 * checks often go on with the same builder, table or spec, so there the order of calls counts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "grammar/expr_nfa_dfa.hpp"
#include "grammar/format_expr.hpp"
#include "import/json_schema/object/automaton_helpers.hpp"
#include "import/json_schema/object/fixed_object.hpp"
#include "import/json_schema/object/key_lists.hpp"
#include "import/json_schema/object/member_exprs.hpp"
#include "import/json_schema/object/member_keys.hpp"
#include "import/json_schema/object/property_values.hpp"
#include "import/json_schema/object/required_sets.hpp"
#include "support/grammar_exprs.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::format_grammar_expr;

// The text shows structure and not only language: `a | (x | b)` keeps its inner parentheses, so
// comparing texts also pins how choices are nested.
std::string text(const GrammarExpr& expr) { return format_grammar_expr(expr); }

// Takes the list by value, so a named vector is copied; `KeySymbolsAndLabels` relies on that when
// it extends `keys` after a call.
GrammarExpr alt(std::vector<GrammarExpr> items) { return grammar::choice_expr(std::move(items)); }
using test_support::seq;

TEST(ObjectHelpersTest, AddBackSwitchWords) {
  // Unset means on. A set value is off when it is blank or, trimmed and in either case, one of the
  // words 0, off, no and false, so ` Off ` and `FALSE` are off. Unknown words such as `nope` stay
  // on, and so does the byte 0xff, which is not valid UTF-8.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"1", true},  {"yes", true},   {"true", true}, {"2", true},   {"on", true},
      {"nope", true},       {"", false},  {"   ", false},  {"0", false},   {" Off ", false}, {"No", false},
      {"FALSE", false},     {std::string("\xff"), true}};
  for (const auto& [value, on] : cases) EXPECT_EQ(share_ap_addback_word(value), on) << (value ? *value : "unset");
}

TEST(ObjectHelpersTest, RemoveRefAlternative) {
  using O = RefRemoval::Outcome;
  // With one of two alternatives gone, the other comes back bare and not as a choice of one.
  auto rest = remove_ref_alternative(alt({ref_expr("JSON_NULL"), ref_expr("JSON_STRING")}), "JSON_NULL");
  EXPECT_EQ(rest.outcome, O::Rest);
  EXPECT_EQ(text(rest.rest), "JSON_STRING");
  EXPECT_EQ(remove_ref_alternative(ref_expr("JSON_NULL"), "JSON_NULL").outcome, O::AllRemoved);
  EXPECT_EQ(remove_ref_alternative(ref_expr("JSON_NULL"), "JSON_STRING").outcome, O::NotPresent);
  // Duplicates are all removed, so nothing is left and the outcome is the same as for a lone
  // matching reference.
  EXPECT_EQ(remove_ref_alternative(alt({ref_expr("x"), ref_expr("x")}), "x").outcome, O::AllRemoved);
  // A sequence is not a list of alternatives: an `x` inside it does not count as present.
  EXPECT_EQ(remove_ref_alternative(seq({ref_expr("x"), ref_expr("y")}), "x").outcome, O::NotPresent);
  // Only the outer choice is searched. Its own `x` goes, while the `x` of the nested choice stays.
  auto nested = remove_ref_alternative(alt({ref_expr("a"), alt({ref_expr("x"), ref_expr("b")}), ref_expr("x")}), "x");
  EXPECT_EQ(text(nested.rest), "a | (x | b)");
}

TEST(ObjectHelpersTest, SplitFirstAndStripLeadingByte) {
  auto [k, v] = split_first(seq({ref_expr("k"), ref_expr("s"), ref_expr("v")}));
  EXPECT_EQ(text(k), "k");
  EXPECT_EQ(text(v), "s v");
  // Anything but a sequence is all key, and the value part is then Epsilon, so callers get two
  // usable expressions in both cases.
  auto [whole, none] = split_first(ref_expr("JSON_STRING"));
  EXPECT_EQ(text(whole), "JSON_STRING");
  EXPECT_EQ(none.kind(), grammar::GrammarExprKind::Epsilon);
  EXPECT_EQ(member_variant_pairs(alt({seq({ref_expr("ka"), ref_expr("va")}), seq({ref_expr("kb"), ref_expr("vb")})})).size(), 2u);

  // A literal that is used up drops out of the sequence, which leaves just `x`; in the next check
  // only one byte goes and `ab` remains.
  EXPECT_EQ(text(*strip_leading_literal_byte(seq({literal_expr("\""), ref_expr("x")}), '"')), "x");
  EXPECT_EQ(text(*strip_leading_literal_byte(literal_expr("\"ab"), '"')), "\"ab\"");
  // No value means the expression does not start with that byte, and an empty literal starts with
  // none. A literal of exactly that byte is different: it succeeds and leaves Epsilon.
  EXPECT_FALSE(strip_leading_literal_byte(literal_expr("ab"), '"'));
  EXPECT_FALSE(strip_leading_literal_byte(literal_expr(""), '"'));
  EXPECT_EQ(strip_leading_literal_byte(literal_expr("{"), '{')->kind(), grammar::GrammarExprKind::Epsilon);
  EXPECT_EQ(text(*strip_leading_literal_byte(seq({literal_expr("{a"), ref_expr("b"), literal_expr("}")}), '{')),
            "\"a\" b \"}\"");
}

TEST(ObjectHelpersTest, StringValueComplement) {
  // The complement is taken within the JSON values: for all strings, the five other kinds are
  // left.
  EXPECT_EQ(text(*string_value_complement(ref_expr("JSON_STRING"))),
            "JSON_NULL | JSON_BOOL | JSON_NUMBER | json_object | json_array");
  // A constrained string also leaves the strings its constraint refuses, written as a difference
  // from JSON_STRING.
  EXPECT_EQ(text(*string_value_complement(ref_expr("json_string_constrained_4"))),
            "(JSON_NULL | JSON_BOOL | JSON_NUMBER | json_object | json_array) | (JSON_STRING - json_string_constrained_4)");
  EXPECT_FALSE(string_value_complement(ref_expr("JSON_NUMBER")));
  // A name that merely begins like a constrained string is not recognized, just as a number is
  // not.
  EXPECT_FALSE(string_value_complement(ref_expr("json_string_cons")));
}

TEST(ObjectHelpersTest, PrependLiteral) {
  // The prefix merges into a leading literal, `k` and `v` giving `kv`; before a reference it
  // becomes an item of its own.
  EXPECT_EQ(text(prepend_literal_expr("k", literal_expr("v"))), "\"kv\"");
  EXPECT_EQ(text(prepend_literal_expr("k", seq({literal_expr("v"), ref_expr("x")}))), "\"kv\" x");
  EXPECT_EQ(text(prepend_literal_expr("k", seq({ref_expr("x")}))), "\"k\" x");
  EXPECT_EQ(text(prepend_literal_expr("k", grammar::regex_expr("a+"))), "/(?:k)(?:a+)/");
  // Both sides of an intersection must read the same text, so both get the prefix. With it on one
  // side only, the sides could no longer agree on a member.
  EXPECT_EQ(text(prepend_literal_expr("k.", grammar::intersect_expr(ref_expr("a"), literal_expr("b")))),
            "\"k.\" a & \"k.b\"");
  EXPECT_EQ(text(prepend_literal_expr("", ref_expr("a"))), "a");
}

TEST(ObjectHelpersTest, KeySymbolsAndLabels) {
  // A literal key is cut after its first byte, `abc` into `a` and `bc`; a single byte gives one
  // piece. Inside the quoted sequence below, three pieces come back, so `ab` stays whole there.
  auto pieces = key_symbols(literal_expr("abc"));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(text(pieces[0]) + " " + text(pieces[1]), "\"a\" \"bc\"");
  EXPECT_EQ(key_symbols(literal_expr("a")).size(), 1u);
  EXPECT_EQ(key_symbols(seq({ref_expr("JSON_QUOTE"), literal_expr("ab"), ref_expr("JSON_KEY_SUFFIX")})).size(), 3u);
  EXPECT_FALSE(split_key_alternatives(seq({ref_expr("JSON_QUOTE"), literal_expr("ab")})));

  // A choice holding this reference gets one label per alternative up to 32 alternatives. The
  // 33rd, `k31`, turns the whole choice into a single label again.
  std::vector<GrammarExpr> keys{ref_expr("JSON_ADDITIONAL_KEY_COLON_SHARED")};
  for (int i = 0; i < 31; ++i) keys.push_back(ref_expr("k" + std::to_string(i)));
  EXPECT_EQ(symbol_labels(alt(keys)).size(), 32u);
  keys.push_back(ref_expr("k31"));
  EXPECT_EQ(symbol_labels(alt(keys)).size(), 1u);
  // Without JSON_ADDITIONAL_KEY_COLON_SHARED even a small choice stays one label, and an empty
  // choice has none.
  EXPECT_EQ(symbol_labels(alt({ref_expr("a"), ref_expr("b")})).size(), 1u);
  EXPECT_TRUE(symbol_labels(alt({})).empty());
}

TEST(ObjectHelpersTest, SymbolPathsAddStatesBetweenTheirEnds) {
  ExprNFABuilder builder;
  builder.nfa = automata::nfa_with_start_state();
  // With the start state this makes states 0 to 9, so every end used below exists before a path is
  // added.
  for (int i = 0; i < 9; ++i) add_expr_nfa_state(builder);
  // A path without symbols still has to join its ends, which takes an epsilon move.
  add_symbol_path(builder, 3, {}, 7);
  EXPECT_EQ(builder.nfa.states[3].epsilon, std::vector<StateId>{7});
  // Three symbols need two states between the ends: 10 + 2 = 12.
  add_symbol_path(builder, 0, {ref_expr("a"), ref_expr("b"), ref_expr("c")}, 9);
  EXPECT_EQ(builder.nfa.states.size(), 12u);
  EXPECT_EQ(builder.symbols.size(), 3u);
  // One symbol that splits into three labels gives three parallel transitions from state 1 and no
  // new state.
  add_symbol_path(builder, 1, {alt({ref_expr("JSON_ADDITIONAL_KEY_COLON_SHARED"), ref_expr("k1"), ref_expr("k2")})}, 2);
  EXPECT_EQ(builder.nfa.states[1].transitions.size(), 3u);
}

TEST(ObjectHelpersTest, StatesForKeysAndMinimizedAutomata) {
  std::vector<automata::U32NfaState> states;
  std::map<ConstructionKey, StateId> keys;
  std::deque<ConstructionKey> worklist;
  // The first sight of a key creates a state and queues the key; the second returns the same id
  // and queues nothing. The flag is part of the key, so changing it alone gives state 1 and a
  // second queue entry.
  EXPECT_EQ(state_for_key(states, keys, worklist, {{{1, 2}}, false}), 0u);
  EXPECT_EQ(state_for_key(states, keys, worklist, {{{1, 2}}, false}), 0u);
  EXPECT_EQ(state_for_key(states, keys, worklist, {{{1, 2}}, true}), 1u);
  EXPECT_EQ(worklist.size(), 2u);

  // Two starts that read "a" then stop merge into one.
  ExprNFA nfa;
  nfa.nfa.states.resize(4);
  nfa.nfa.starts = {0, 2};
  nfa.symbols = {ref_expr("a"), ref_expr("unused")};
  automata::nfa_add_transition(nfa.nfa, 0, 0, 1);
  automata::nfa_add_transition(nfa.nfa, 2, 0, 3);
  nfa.nfa.states[1].is_final = nfa.nfa.states[3].is_final = true;
  ExprNFA minimal = minimize_expr_nfa(std::move(nfa));
  EXPECT_TRUE(minimal.minimized);
  EXPECT_EQ(minimal.nfa.starts.size(), 1u);
  EXPECT_EQ(minimal.nfa.states.size(), 2u);
  // Minimizing merges states but does not prune symbols: `unused` stays although no transition
  // carries label 1, so labels keep their meaning.
  EXPECT_EQ(minimal.symbols.size(), 2u);
  ASSERT_TRUE(minimal.minimized_dfa);
  EXPECT_EQ(minimal.minimized_dfa->states.size(), 2u);
}

// The lowering takes a minimal cyclic automaton as it is, also once a
// symbol rewrite has dropped the cached automaton; the full refinement must
// give the same DFA. Small automata with loops, epsilon moves, dead ends and
// several starts, drawn from a fixed seed.
TEST(ObjectHelpersTest, MinimizedCyclicAutomatonNeedsNoFurtherRefinement) {
  std::uint64_t seed = 0x9e3779b97f4a7c15u;
  // Unsigned arithmetic wraps, so each run draws the same automata. The shift takes high bits,
  // since the low bits of such a generator repeat after short periods. Adding or reordering calls
  // changes every later draw.
  auto next = [&](std::uint64_t bound) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % bound;
  };
  int cyclic = 0;
  for (int round = 0; round < 300; ++round) {
    ExprNFA nfa;
    const auto states = static_cast<automata::StateId>(2 + next(6));
    nfa.nfa.states.resize(states);
    nfa.nfa.starts = {0};
    if (next(4) == 0) nfa.nfa.starts.push_back(static_cast<automata::StateId>(next(states)));
    nfa.symbols = {ref_expr("a"), ref_expr("b"), ref_expr("c")};
    for (automata::StateId s = 0; s < states; ++s) {
      nfa.nfa.states[s].is_final = next(3) == 0;
      for (automata::Label label = 0; label < 3; ++label) {
        // A state has at most one transition per label, so nondeterminism comes from the epsilon
        // moves and the extra start.
        if (next(2) == 0) automata::nfa_add_transition(nfa.nfa, s, label, static_cast<automata::StateId>(next(states)));
      }
      if (next(6) == 0) automata::nfa_add_epsilon(nfa.nfa, s, static_cast<automata::StateId>(next(states)));
    }
    ExprNFA minimal = minimize_expr_nfa(std::move(nfa));
    ASSERT_TRUE(minimal.minimized_dfa);
    // Acyclic results are outside this check; the count at the end makes sure enough cyclic ones
    // were compared.
    if (automata::dfa_is_acyclic(*minimal.minimized_dfa)) continue;
    ++cyclic;
    EXPECT_TRUE(minimal.minimal_automaton);
    // Three forms of one automaton: `minimal` with its cached DFA, `rewritten` without it but
    // still marked minimal, and `unmarked` with neither, which therefore takes the full
    // refinement. `unmarked` must be copied after the cache is reset.
    ExprNFA rewritten = minimal;
    rewritten.minimized = false;
    rewritten.minimized_dfa.reset();
    ExprNFA unmarked = rewritten;
    unmarked.minimal_automaton = false;
    const automata::U32Dfa refined = grammar::determinize_and_minimize_nfa(unmarked);
    EXPECT_EQ(grammar::determinize_and_minimize_nfa(minimal), refined) << "round " << round;
    EXPECT_EQ(grammar::determinize_and_minimize_nfa(rewritten), refined) << "round " << round;
  }
  EXPECT_GT(cyclic, 50);
}

TEST(ObjectHelpersTest, FixedObjectSymbolIds) {
  FixedObjectSymbolTable table;
  // Ids count up from 0 in order of first use, and an equal expression built anew finds the old
  // id.
  EXPECT_EQ(intern_fixed_object_symbol(table, ref_expr("A")), 0u);
  EXPECT_EQ(intern_fixed_object_symbol(table, ref_expr("B")), 1u);
  EXPECT_EQ(intern_fixed_object_symbol(table, ref_expr("A")), 0u);
  EXPECT_EQ(table.symbols.size(), 2u);
}

// The closed-object automaton shares one state per member between its key
// and its value; it must be the automaton of the plain construction, where
// every way into a member has a state of its own. Required and optional
// members, keys and values repeated (a repeated key makes the automaton
// nondeterministic).
TEST(ObjectHelpersTest, FixedObjectAutomatonIsThatOfOneStatePerWayIn) {
  struct Case {
    std::string flags;  // 'r' required, 'o' optional
    std::string keys;   // one letter per member
    std::string values;
  };
  // The three strings of a case are indexed together and must be equally long. In `aaa`, one state
  // can read `a` into three different members.
  const std::vector<Case> cases = {
      {"", "", ""},           {"o", "a", "v"},         {"r", "a", "v"},           {"ooo", "abc", "vwv"},
      {"ror", "abc", "vvv"},  {"oro", "abc", "vwx"},   {"rrr", "abc", "vwx"},     {"oooooo", "abcdef", "vwxvwx"},
      {"oroo", "abac", "vwvx"}, {"ooo", "aaa", "vvw"}, {"roooro", "abcdea", "vvvvvv"},
  };
  for (const auto& c : cases) {
    std::vector<ObjectMember> members;
    for (std::size_t i = 0; i < c.flags.size(); ++i) {
      // The index keeps member names distinct where the key symbol repeats: `abac` gives a0, b1,
      // a2 and c3.
      members.push_back(ObjectMember{std::string(1, c.keys[i]) + std::to_string(i),
                                     seq({ref_expr(std::string(1, c.keys[i])), ref_expr(std::string(1, c.values[i]))}),
                                     ref_expr("rest"), c.flags[i] == 'r'});
    }
    SchemaLowerer lowerer;
    lower_fixed_object_automaton(lowerer, members, std::nullopt);
    // The automaton is read from the rule added last; even an empty object must add one.
    const auto* built = lowerer.rules.back().body.as<GrammarExpr::ExprNFA>();
    ASSERT_NE(built, nullptr) << c.flags;

    const std::size_t n = members.size();
    ExprNFABuilder builder;
    builder.nfa = automata::nfa_with_start_state();
    std::vector<automata::Label> key(n);
    std::vector<automata::Label> value(n);
    automata::Label separator = 0;
    // The symbol lists are compared entry by entry below, so the order of interning, key, value,
    // separator for each member, is part of the expected result.
    for (std::size_t i = 0; i < n; ++i) {
      auto [k, v] = split_first(members[i].first_form);
      key[i] = grammar::intern_expr_nfa_symbol(builder, k);
      value[i] = grammar::intern_expr_nfa_symbol(builder, v);
      separator = grammar::intern_expr_nfa_symbol(builder, item_separator_expr());
    }
    // layer[p]: p members passed, the next one is read from here.
    std::vector<StateId> layer{0};
    // after[p] is reached once the value of member p-1 is read, and a separator leads on to
    // layer[p]. Both are state 0 for p = 0, so no separator comes before the first member.
    std::vector<StateId> after{0};
    for (std::size_t p = 1; p <= n; ++p) after.push_back(add_expr_nfa_state(builder));
    for (std::size_t p = 1; p < n; ++p) {
      layer.push_back(add_expr_nfa_state(builder));
      automata::nfa_add_transition(builder.nfa, after[p], separator, layer[p]);
    }
    for (std::size_t p = 0; p < n; ++p) {
      // Optional members may be skipped, a required one may not, so the loop stops after it. For
      // `oro`, layer 0 reaches members 0 and 1 but not 2.
      for (std::size_t q = p; q < n; ++q) {
        const StateId middle = add_expr_nfa_state(builder);
        automata::nfa_add_transition(builder.nfa, layer[p], key[q], middle);
        automata::nfa_add_transition(builder.nfa, middle, value[q], after[q + 1]);
        if (members[q].required) break;
      }
    }
    for (std::size_t p = 0; p <= n; ++p) {
      // The object may end where no required member is still to come: for `oro` after two or three
      // passed members. Without members the range is empty and the start state is final.
      const bool rest_optional = std::all_of(members.begin() + p, members.end(), [](const auto& m) { return !m.required; });
      if (rest_optional) automata::nfa_set_final(builder.nfa, after[p]);
    }
    const ExprNFA expected = minimize_expr_nfa(grammar::finish_expr_nfa(std::move(builder)));
    EXPECT_EQ(built->nfa->nfa, expected.nfa) << c.flags << " " << c.keys;
    EXPECT_EQ(built->nfa->minimized_dfa, expected.minimized_dfa) << c.flags << " " << c.keys;
    EXPECT_EQ(built->nfa->symbols, expected.symbols) << c.flags << " " << c.keys;
  }
}

TEST(ObjectHelpersTest, MemberPathCounts) {
  auto members = [](std::string flags) {
    std::vector<ObjectMember> out;
    for (char f : flags) out.push_back(ObjectMember{"x", {}, {}, f == 'r'});
    return out;
  };
  EXPECT_EQ(member_path_count(members("")), 0u);
  // The count is the number of (layer, next member) pairs of the construction above. For `ror` the
  // layers give 1, 2 and 1, so 4.
  EXPECT_EQ(member_path_count(members("ooo")), 6u);  // 3 firsts, then 2 and 1 later members
  EXPECT_EQ(member_path_count(members("rrr")), 3u);
  EXPECT_EQ(member_path_count(members("ror")), 4u);
}

TEST(ObjectHelpersTest, UndeclaredRequiredNamesBecomeProperties) {
  SharedKeyCache cache;
  ObjectSpec spec;
  spec.properties.emplace_back("a", any_schema("#/properties/a"));
  spec.required = {"a"};
  spec.required_set = {"a"};
  // With every required name declared, the result points at the caller's spec instead of holding a
  // changed one, so the spec must outlive it.
  EXPECT_EQ(lower_required_sets(cache, spec).borrowed, &spec);

  // New properties follow the declared ones: first the names of the list in its order, with the
  // second `x` ignored, then `w`, which only the set holds.
  spec.required = {"x", "a", "x"};
  spec.required_set = {"a", "w", "x"};
  // Where additional properties are forbidden, an undeclared required name can have no value, so
  // its property never matches.
  spec.additional_properties.kind = AdditionalPropertiesKind::Forbidden;
  EffectiveObjectSpec effective = lower_required_sets(cache, spec);
  const auto& props = effective.get().properties;
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[1].first, "x");
  EXPECT_EQ(props[1].second.location, "<required:x:unsatisfiable>");
  EXPECT_EQ(props[2].first, "w");
  EXPECT_EQ(props[2].second.kind, SchemaKind::Never);

  spec.additional_properties.kind = AdditionalPropertiesKind::Allowed;
  EXPECT_EQ(lower_required_sets(cache, spec).get().properties[1].second.location, "<required:x>");
}

}  // namespace
}  // namespace quarvel::import::json_schema
