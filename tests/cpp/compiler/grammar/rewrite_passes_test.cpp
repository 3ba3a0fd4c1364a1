/*
 * Pins the exact output of the single rewrite passes on small grammars written as text. Most tests
 * parse an input, run one pass on it and compare the rule list with a parsed expectation; the
 * comparison includes rule order, so a pass that yields the same rules in another order fails. The
 * helpers for corners, nullable sets, cycles and signatures are checked on their own before or
 * beside the passes. Further cases cover the stops raised for bad input and the messages of the
 * precondition check.
 */
#include <gtest/gtest.h>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/grammar/grammar_graphs.hpp"
#include "compiler/grammar/merge_identical.hpp"
#include "compiler/grammar/normalize.hpp"
#include "compiler/grammar/null_productions.hpp"
#include "compiler/grammar/rule_helpers.hpp"
#include "compiler/grammar/single_use_inlining.hpp"
#include "compiler/grammar/terminal_passes.hpp"
#include "compiler/pipeline/preconditions.hpp"
#include "grammar_fixture.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

using test_grammar::parse_rules;

// Nonterminal letters map to ids 0..25 (A = 0), terminals to 0..25 (a = 0).
constexpr std::uint32_t id(char c) { return static_cast<std::uint32_t>(c >= 'a' ? c - 'a' : c - 'A'); }

TEST(RuleHelpersTest, InlineRightCornerAndRightToLeftRecursion) {
  // B ends the first body of A, so that body is copied once for each body of B, in B's order and
  // in the same place. B keeps its own rules.
  RuleList rules = parse_rules("A: x B | y; B: u | v");
  inline_right_corner(rules, id('A'), id('B'), {});
  EXPECT_EQ(rules, parse_rules("A: x u | x v | y; B: u | v"));

  // B still counts as the right corner when only nullable symbols follow it, and N stays behind
  // the inlined body. With N missing from the nullable set, as in the next case, nothing is
  // rewritten.
  RuleList nullable_after = parse_rules("A: x B N; B: u | v; N: n | ");
  inline_right_corner(nullable_after, id('A'), id('B'), {id('N')});
  EXPECT_EQ(nullable_after, parse_rules("A: x u N | x v N; B: u | v; N: n | "));
  RuleList blocked = parse_rules("A: x B N; B: u; N: n");
  inline_right_corner(blocked, id('A'), id('B'), {});
  EXPECT_EQ(blocked, parse_rules("A: x B N; B: u; N: n"));

  // Both forms derive any number of a followed by b: for a a b, Z grows to the left as Z a, then a
  // a, and b closes the word. The rewritten rules go to the end of the list, which puts C first.
  RuleList recursive = parse_rules("A: a A | b; C: c");
  right_to_left_recursion(recursive, {{id('A'), id('Z')}});
  EXPECT_EQ(recursive, parse_rules("C: c; A: b | Z b; Z: a | Z a"));

  // Several helpers, a nonterminal's rules apart in the list, and one with
  // nothing to rewrite: each comes out in helper order, its rules in place order.
  RuleList several = parse_rules("A: a A; C: c; B: d B | e; D: x");
  for (Rule& rule : parse_rules("A: b")) several.push_back(std::move(rule));
  right_to_left_recursion(several, {{id('A'), id('Y')}, {id('B'), id('Z')}, {id('D'), id('X')}});
  EXPECT_EQ(several, parse_rules("C: c; A: b | Y b; Y: a | Y a; B: e | Z e; Z: d | Z d; D: x"));
}

TEST(RuleHelpersTest, RunsNonEmptyAndNullableSets) {
  const NullableSet n = {1, 2, 3, 4, 5};
  // Runs are given as inclusive index pairs. The terminal at index 2 ends the first run, and
  // nonterminal 9, which is not in the set, ends the second at index 5.
  const SymbolList rhs = {Symbol::nonterminal(1), Symbol::nonterminal(2), Symbol::terminal(0), Symbol::nonterminal(3),
                          Symbol::nonterminal(4), Symbol::nonterminal(5), Symbol::nonterminal(9)};
  EXPECT_EQ(nullable_runs(rhs, n), (std::vector<SymbolRun>{{0, 1}, {3, 5}}));
  EXPECT_TRUE(nullable_runs(rhs, {}).empty());
  // S is left out because it derives only the empty word. The second argument is an exclusive
  // upper limit on ids: T has id 19, so a limit of 19 on the next line yields nothing.
  EXPECT_EQ(non_empty_deriving_nonterminals(parse_rules("E: ; S: E E; T: E t"), 26), NullableSet{id('T')});
  EXPECT_TRUE(non_empty_deriving_nonterminals(parse_rules("T: t"), id('T')).empty());
  // Nullability spreads upwards: B is nullable by its empty body, C through B, and A because both
  // of its symbols are.
  EXPECT_EQ(nullable_nonterminals(parse_rules("A: B C; B: ; C: B; D: t")), (NullableSet{id('A'), id('B'), id('C')}));
  EXPECT_FALSE(rules_equal(parse_rules("A: a; B: b"), parse_rules("B: b; A: a")));
}

// Two bodies count as equal when they differ only in nonterminals that stand for the same single
// body. In the first case X and Y both stand for b, so a Y falls to a X; the rule of Y stays
// although nothing uses it. X and Y that only point at each other are kept apart.
TEST(RuleHelpersTest, DedupWorkedExamples) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"S: a X | a Y; X: b; Y: b", "S: a X; X: b; Y: b"},
      {"S: a b | a b", "S: a b"},
      {"S: X | Y; X: c | c; Y: c", "S: X; X: c; Y: c"},
      {"S: X | Y; X: Y; Y: X", "S: X | Y; X: Y; Y: X"},
      // Needs a second call: X becomes single-body only after the first.
      {"S: a X | a W; X: Y | Z; Y: c; Z: c; W: c", "S: a X | a W; X: Y; Y: c; Z: c; W: c"},
  };
  for (const Case& c : cases) {
    RuleList rules = parse_rules(c.input);
    dedup_rules(rules);
    EXPECT_EQ(rules, parse_rules(c.expected)) << c.input;
  }
  // The first call drops X: Z, since Y and Z both stand for c. Only then does X have a single
  // body, which leads through Y to c just like W, so the second call can drop a W.
  RuleList twice = parse_rules("S: a X | a W; X: Y | Z; Y: c; Z: c; W: c");
  dedup_rules(twice);
  dedup_rules(twice);
  EXPECT_EQ(twice, parse_rules("S: a X; X: Y; Y: c; Z: c; W: c"));
}

TEST(GrammarGraphsTest, CornerGraphsCyclesAndRecursionTests) {
  // B is nullable, so C can also come first in A, and both are left corners of A.
  const auto left = left_corner_graph(parse_rules("A: B C; B: b | ; C: c"), {id('B')});
  EXPECT_EQ(left.at(id('A')), (absl::btree_set<std::uint32_t>{id('B'), id('C')}));
  EXPECT_TRUE(right_corner_graph(parse_rules("A: t B"), {}).contains(id('A')));

  EXPECT_FALSE(has_indirect_left_recursion(parse_rules("A: A x"), {}));
  const RuleList indirect = parse_rules("A: B x; B: A y");
  EXPECT_TRUE(has_indirect_left_recursion(indirect, {}));
  // The second argument is the shortest cycle accepted: with 1 a self loop counts, with 2 it does
  // not. Where several cycles exist, as in loops below, the one with the lowest id is returned.
  EXPECT_EQ(find_nonterminal_cycle(left_corner_graph(indirect, {}), 2, false),
            (std::vector<std::uint32_t>{id('A'), id('B')}));
  const RuleList direct = parse_rules("A: x A | y");
  EXPECT_EQ(find_nonterminal_cycle(right_corner_graph(direct, {}), 1, false), (std::vector<std::uint32_t>{id('A')}));
  EXPECT_FALSE(find_nonterminal_cycle(right_corner_graph(direct, {}), 2, false).has_value());
  // The self loop of A is not reported here, although find_nonterminal_cycle finds it when asked
  // for length 1.
  EXPECT_FALSE(has_right_recursive_cycle(direct, {}, 1));
  EXPECT_TRUE(has_right_recursive_cycle(parse_rules("A: x B; B: y A"), {}, 2));
  const NonterminalGraph loops = {{2, {2}}, {5, {5}}};
  EXPECT_EQ(find_nonterminal_cycle(loops, 1, false), (std::vector<std::uint32_t>{2}));
}

// The helper takes the id in next, here 5 or F, and next moves on to 6. The returned false does
// not mean that nothing changed: the rules are rewritten all the same.
TEST(NormalizeTest, RightRecursionWorkedExamples) {
  RuleList direct = parse_rules("A: x A | y");
  std::uint32_t next = 5;
  EXPECT_FALSE(eliminate_right_recursion(direct, next));
  EXPECT_EQ(direct, parse_rules("A: y | F y; F: x | F x"));
  EXPECT_EQ(next, 6u);

  // B is first put into the right corner of A, giving x y A and x z. That direct recursion is then
  // turned around with helper Z, id 25, which collects repeated x y. B may still end in A, because
  // the new bodies of A end in z and the cycle is broken.
  RuleList mutual = parse_rules("A: x B; B: y A | z");
  next = 25;
  eliminate_right_recursion(mutual, next);
  EXPECT_EQ(mutual, parse_rules("B: y A | z; A: x z | Z x z; Z: x y | Z x y"));
}

TEST(NormalizeTest, HiddenLeftRecursionWorkedExample) {
  // Both left corners are replaced using the bodies from before the round: B x becomes A y x and b
  // x, and A y becomes B x y and a y. What remains is direct left recursion. Rules without a
  // replaced corner come first, the new ones follow.
  RuleList rules = parse_rules("A: B x | a; B: A y | b");
  EXPECT_TRUE(eliminate_hidden_left_recursion(rules, {}, 1, normalize_rule_limit(rules.size())));
  EXPECT_EQ(rules, parse_rules("A: a; B: b; A: b x | A y x; B: a y | B x y"));
}

TEST(NormalizeTest, RemoveUnreachableRules) {
  // U uses S, but nothing reachable from S uses U, so U goes and takes B with it. Duplicate rules
  // are not this pass's concern and stay.
  RuleList rules = parse_rules("S: a A | a A; A: b; U: S B; B: c");
  remove_unreachable_rules(rules, id('S'));
  EXPECT_EQ(rules, parse_rules("S: a A | a A; A: b"));
  RuleList empty;
  remove_unreachable_rules(empty, 0);
  EXPECT_TRUE(empty.empty());
  RuleList small = parse_rules("A: a");
  // An empty list is accepted with any start used above, but in a non-empty list a start without
  // rules stops the pass.
  EXPECT_THROW(remove_unreachable_rules(small, 7), InternalStop);
}

TEST(NullProductionsTest, OptionalTreeWorkedExample) {
  // A x B C with F = 3 as the first fresh id.
  const RuleList input = parse_rules("A: x B C; B: b | ; C: c | ");
  RuleList out = inline_null_productions(input, 3);
  // The ids f and f + 1 are the non-empty forms of B and C, and f + 2 derives B alone, C alone or
  // both. A then needs only two bodies, with and without f + 3, to cover x b, x c, x b c and x.
  const std::uint32_t f = 3;
  auto n = [](std::uint32_t i) { return Symbol::nonterminal(i); };
  const RuleList expected = {
      Rule{f, {Symbol::terminal(id('b'))}}, Rule{f + 1, {Symbol::terminal(id('c'))}}, Rule{f + 2, {n(f)}},
      Rule{f + 2, {n(f + 1)}},           Rule{f + 2, {n(f), n(f + 1)}},      Rule{f + 3, {n(f + 2)}},
      Rule{id('A'), {Symbol::terminal(id('x')), n(f + 3)}},
      Rule{id('A'), {Symbol::terminal(id('x'))}},
      Rule{id('B'), {Symbol::terminal(id('b'))}},
      Rule{id('C'), {Symbol::terminal(id('c'))}},
  };
  EXPECT_EQ(out, expected);
  EXPECT_EQ(inline_null_productions(parse_rules("A: a B; B: b"), 2), parse_rules("A: a B; B: b"));
  // A lone nullable symbol needs no helper. The empty word that A could derive is lost, as no rule
  // may stay empty.
  EXPECT_EQ(inline_null_productions(parse_rules("A: B; B: b | "), 2), parse_rules("A: B; B: b"));
  EXPECT_TRUE(inline_null_productions({}, 1).empty());
}

TEST(NullProductionsTest, RefusesMoreThanTwentyNullablePositions) {
  // Nullable nonterminals separated by terminals, so runs do not compress.
  auto rule_with = [](std::uint32_t positions) {
    Rule rule{0, {}};
    for (std::uint32_t i = 0; i < positions; ++i) {
      rule.rhs.push_back(Symbol::nonterminal(1));
      rule.rhs.push_back(Symbol::terminal(0));
    }
    return RuleList{rule, Rule{1, {Symbol::terminal(1)}}, Rule{1, {}}};
  };
  try {
    inline_null_productions(rule_with(21), 2);
    FAIL() << "21 nullable positions must stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "production for NT 0 has 21 nullable positions; refusing power-set");
  }
  // 12 positions expand into 2^12 variants of the rule (none empty).
  EXPECT_EQ(inline_null_productions(rule_with(12), 2).size(), 4096u + 1u);
}

// Nonterminals merge when their bodies agree as sets, with a reference to oneself counting as
// equal on both sides. Merging repeats: once D has become C, the bodies x C and x D agree and A
// and B can merge too. A: x B with B: x A is left alone, and so are duplicate bodies when nothing
// merges.
TEST(MergeIdenticalTest, WorkedExamples) {
  struct Case {
    const char* input;
    // The start must survive a merge whatever its id. In the last check D and T are equal, and T,
    // the higher id, replaces D.
    char start;
    const char* expected;
  };
  const Case cases[] = {
      {"S: a | a", 'S', "S: a | a"},
      {"S: A | B; A: a | b; B: b | a", 'S', "S: A; A: a | b"},
      {"S: A | B; A: x A | y; B: x B | y", 'S', "S: A; A: x A | y"},
      {"S: A | B; A: x B; B: x A", 'S', "S: A | B; A: x B; B: x A"},
      {"S: A | B; A: x C | y; B: x D | y; C: z; D: z", 'S', "S: A; A: x C | y; C: z"},
      {"S: A | B; A: x C | y; B: x D | y; C: z | w; D: z | w", 'S', "S: A; A: x C | y; C: z | w"},
      // Mutually recursive X and Y stay apart; only P and Q merge.
      {"S: X | P | Q; X: Y | a; Y: X | a; P: p; Q: p", 'S', "S: X | P; X: Y | a; Y: X | a; P: p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_identical_nonterminals(parse_rules(c.input), id(c.start)), parse_rules(c.expected)) << c.input;
    // Nothing merged is told apart from a merge, with no copy of the rules.
    EXPECT_EQ(merged_identical_nonterminals(parse_rules(c.input), id(c.start)).has_value(),
              parse_rules(c.expected) != parse_rules(c.input))
        << c.input;
  }
  // The start nonterminal represents its class.
  EXPECT_EQ(merge_identical_nonterminals(parse_rules("D: a | b; H: D c; T: b | a"), id('T')),
            parse_rules("T: a | b; H: T c"));
}

TEST(MergeIdenticalTest, SignaturesIgnoreOrderAndSeeOnlySelfReferences) {
  const std::vector<std::uint32_t> candidates = {0, 1};
  const SymbolList x_self0 = {Symbol::terminal(0), Symbol::nonterminal(0)};
  const SymbolList x_self1 = {Symbol::terminal(0), Symbol::nonterminal(1)};
  const SymbolList y = {Symbol::terminal(1)};
  const auto same = initial_candidate_signatures(candidates, {{x_self0, y}, {y, x_self1}}, 0, 2);
  EXPECT_EQ(same[0], same[1]);
  // Here each candidate refers to the other one, not to itself, so the first signatures differ.
  const auto crossed = initial_candidate_signatures(candidates, {{x_self1}, {x_self0}}, 0, 2);
  EXPECT_NE(crossed[0], crossed[1]);
  const std::vector<std::uint32_t> index = {0, 1};
  // Refinement looks at classes instead of ids: both candidates are in class 7, so their
  // references to each other now look the same.
  const auto refined = refined_candidate_signatures(candidates, {{x_self1}, {x_self0}}, 1, index, {7, 7}, 0, 2);
  EXPECT_EQ(refined[0], refined[1]);
  EXPECT_NE(initial_candidate_signatures({0}, {{{}}}, 0, 1)[0], 0u);
}

TEST(SingleUseInliningTest, WorkedExamples) {
  GrammarDef chain = test_grammar::make_grammar("S: s A; A: B; B: C; C: x");
  inline_single_use_nonterminals(chain, {});
  EXPECT_EQ(chain.rules, parse_rules("S: s x"));

  // Single-use A and B use each other: the batch keeps both, the one-by-one
  // pass inlines the lower id into the other's rule.
  GrammarDef cyclic = test_grammar::make_grammar("A: a B; B: b A", 'A');
  inline_single_use_nonterminals(cyclic, {});
  EXPECT_EQ(cyclic.rules, parse_rules("A: a B; B: b A"));
  inline_post_bound_single_use_nonterminals(cyclic, {}, 5);
  EXPECT_EQ(cyclic.rules, parse_rules("B: b a B"));

  GrammarDef twice = test_grammar::make_grammar("S: A A; A: a");
  inline_single_use_nonterminals(twice, {});
  EXPECT_EQ(twice.rules, parse_rules("S: a a"));

  // Nothing is inlined: A is used twice and has a two-symbol body, while B is used once but has
  // two bodies.
  GrammarDef corner = test_grammar::make_grammar("S: s A; A: B y; B: A z | b");
  inline_single_use_nonterminals(corner, {});
  EXPECT_EQ(corner.rules, parse_rules("S: s A; A: B y; B: A z | b"));

  // Wrapping chains expand from the outside in; a unit rule used twice is
  // expanded at both uses, and a rule used twice with a longer body stays.
  GrammarDef wrapping = test_grammar::make_grammar("S: A; A: l B r; B: l C r; C: x");
  inline_single_use_nonterminals(wrapping, {});
  EXPECT_EQ(wrapping.rules, parse_rules("S: l l x r r"));
  // U leads through W to V, so both uses of U end up as V. V itself has two symbols and several
  // uses and keeps its rule.
  GrammarDef shared = test_grammar::make_grammar("S: U U s V; U: W; W: V; V: a b");
  inline_single_use_nonterminals(shared, {});
  EXPECT_EQ(shared.rules, parse_rules("S: V V s V; V: a b"));

  // S stays as well, since its five symbols would take U past the bound.
  GrammarDef length = test_grammar::make_grammar("S: a b N; N: c d e; T: a b M; M: c d e f; U: S T");
  inline_post_bound_single_use_nonterminals(length, {}, 5);
  // N fits (5 symbols), M would make T 6 long and stays; then T fits into U.
  EXPECT_EQ(length.rules, parse_rules("S: a b c d e; M: c d e f; U: S a b M"));
}

TEST(PreconditionsTest, MessagesInCheckOrder) {
  // A is id 0, nullable through the third rule and right-recursive; B and C, ids 1 and 2, reach
  // each other at the left. One grammar thus triggers all four messages, joined by line breaks.
  // The direct recursion in B: B b is not reported.
  GrammarDef g = test_grammar::make_grammar("S: A B; A: a A | ; B: B b | C x; C: B y | c");
  const auto text = pipeline::check_grammar_preconditions(glr::analyze_grammar(g));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "nullable nonterminals reachable at the table-build boundary: [0]. Rules with epsilon-productions or "
            "all-nullable RHS create reduce chains that the characterisation stage cannot handle when combined with "
            "recursion.\n"
            "zero-length productions reachable at the table-build boundary: rule#3: lhs=N0\n"
            "right-recursive cycle detected: [0]. Right recursion causes unbounded reduce chains in terminal "
            "characterisation. Convert to left recursion or inline the cycle.\n"
            "indirect left-recursive cycle detected: [1, 2]. Indirect left recursion may create unbounded GSS "
            "growth. Inline or rewrite the cycle.");
  EXPECT_FALSE(pipeline::check_grammar_preconditions(glr::analyze_grammar(test_grammar::make_grammar("S: S a | b")))
                   .has_value());
}

}  // namespace
}  // namespace quarvel::compiler::grammar_transforms

namespace quarvel::compiler::grammar_transforms {
namespace {

// Terminals 0 and 2 share both text and partition and become 0. Terminals 3 and 5 have the same
// text but another partition or none, so they stay apart as 1 and 3. Terminal 4 occurs in no rule
// and survives only as the ignored one, now 2. The name of the merged terminal is the later one.
TEST(TerminalPassesTest, CompactionMergesEqualTerminalsWithinAPartitionOnly) {
  using ::quarvel::grammar::Terminal;
  GrammarDef g;
  auto literal = [](std::uint32_t id, std::string bytes) { return Terminal{Terminal::Literal{id, std::move(bytes)}}; };
  g.terminals = {literal(0, "x"), literal(1, "unused"), literal(2, "x"), literal(3, "x"), literal(4, " "), literal(5, "x")};
  g.lexer_partitions = {{0, "p"}, {2, "p"}, {3, "q"}};
  g.terminal_names = {{0, "first"}, {1, "gone"}, {2, "second"}};
  g.ignore_terminal = 4;
  g.rules = {Rule{0, {Symbol::terminal(0), Symbol::terminal(2), Symbol::terminal(3), Symbol::terminal(5)}}};
  compact_unused_terminals(g);
  EXPECT_EQ(g.rules[0].rhs, (SymbolList{Symbol::terminal(0), Symbol::terminal(0), Symbol::terminal(1),
                                         Symbol::terminal(3)}));
  ASSERT_EQ(g.terminals.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(g.terminals[i].id(), i);
  EXPECT_EQ(g.ignore_terminal, std::optional<std::uint32_t>(2));
  EXPECT_EQ(g.terminal_names, (std::map<std::uint32_t, std::string>{{0, "second"}}));
  EXPECT_EQ(g.lexer_partitions, (std::map<std::uint32_t, std::string>{{0, "p"}, {1, "q"}}));
}

// The end of input passes through untouched; an id past the terminal list
// (in a rule or as the ignored terminal) stops the pass naming the smallest.
TEST(TerminalPassesTest, CompactionKeepsTheEndAndNamesTheFirstMissingTerminal) {
  using ::quarvel::grammar::END_OF_INPUT_TERMINAL;
  using ::quarvel::grammar::Terminal;
  struct Case {
    std::vector<std::uint32_t> used;
    std::optional<std::uint32_t> ignore;
    std::string stop;  // empty: compacts
  };
  // Only ids 0 and 1 exist in the list below. In the first case terminal 0 is unused, so 1 moves
  // down to 0. In the last, the ignored id 3 is named ahead of the rule's 9, with the same
  // wording.
  const Case cases[] = {
      {{1, END_OF_INPUT_TERMINAL}, std::nullopt, ""},
      {{END_OF_INPUT_TERMINAL, 7, 0, 5}, std::nullopt, "terminal id 5 referenced by a rule but missing from grammar.terminals"},
      {{1}, 9, "terminal id 9 referenced by a rule but missing from grammar.terminals"},
      {{9}, 3, "terminal id 3 referenced by a rule but missing from grammar.terminals"},
  };
  for (const Case& c : cases) {
    GrammarDef g;
    g.terminals = {Terminal{Terminal::Literal{0, "a"}}, Terminal{Terminal::Literal{1, "b"}}};
    g.ignore_terminal = c.ignore;
    Rule rule{0, {}};
    for (std::uint32_t t : c.used) rule.rhs.push_back(Symbol::terminal(t));
    g.rules = {rule};
    if (c.stop.empty()) {
      compact_unused_terminals(g);
      EXPECT_EQ(g.rules[0].rhs, (SymbolList{Symbol::terminal(0), Symbol::terminal(END_OF_INPUT_TERMINAL)}));
      ASSERT_EQ(g.terminals.size(), 1u);
      continue;
    }
    try {
      compact_unused_terminals(g);
      ADD_FAILURE() << c.stop;
    } catch (const InternalStop& stop) {
      EXPECT_EQ(stop.message(), c.stop);
    }
  }
}

// The nullable terminal 26 gives way to a new nonterminal 19, the id after S, which derives either
// nothing or the terminal. The choice to skip it thus moves from the terminal into the rules.
TEST(TerminalPassesTest, NullableTerminalExpansion) {
  GrammarDef g = test_grammar::make_grammar("S: a _ b");
  const auto nullable = nullable_terminals_for_grammar(g.terminals);
  EXPECT_EQ(nullable, TerminalIdSet{26});
  expand_nullable_terminals(g, nullable);
  EXPECT_EQ(g.rules, (RuleList{Rule{18, {Symbol::terminal(0), Symbol::nonterminal(19), Symbol::terminal(1)}},
                               Rule{19, {}}, Rule{19, {Symbol::terminal(26)}}}));
}

}  // namespace
}  // namespace quarvel::compiler::grammar_transforms
