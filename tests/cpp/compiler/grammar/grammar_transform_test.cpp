/*
 * Checks that rewriting a grammar leaves its language alone. Each corpus grammar is parsed and its
 * words up to a fixed length are listed; the same listing, taken after the full transform and
 * after single passes, must match it, except that the empty word is dropped once normalisation has
 * run. Rewritten rules must also meet the length bound and the preconditions of the later stages.
 * Fixed examples then pin the rules, fresh ids and names made by the length bound, the parsing of
 * its setting, and the profile lines on stderr.
 */
#include "compiler/grammar/grammar_transform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/grammar/merge_identical.hpp"
#include "compiler/grammar/normalize.hpp"
#include "compiler/grammar/single_use_inlining.hpp"
#include "compiler/grammar/terminal_passes.hpp"
#include "compiler/pipeline/preconditions.hpp"
#include "grammar_fixture.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

using test_grammar::language_up_to;
using test_grammar::make_grammar;
using test_grammar::without_empty;

// Both languages are cut at this length before they are compared, so a pass that changes only
// longer words goes unnoticed here.
constexpr std::size_t MAX_LENGTH = 7;

struct CorpusCase {
  const char* name;
  const char* rules;
};

// Each shape exercises one pass: nullable terminals, long rules, aliases,
// unit cycles, right recursion (direct and mutual), hidden and indirect left
// recursion (also through the corner's own left recursion), null
// productions and runs of them, identical nonterminals.
const CorpusCase CORPUS[] = {
    {"nullable_terminal", "S: a _ b | _ S c | d"},
    {"long_rules", "S: a b a b a b a | S a b a b a b | c"},
    {"aliases", "S: A; A: B; B: a B | b"},
    {"unit_cycle", "S: A | a; A: S | b B; B: c"},
    {"direct_right_recursion", "S: a S | b"},
    {"mutual_right_recursion", "S: a T | c; T: b S | d"},
    {"right_recursion_behind_nullable", "S: a S N | b; N: c | "},
    {"indirect_left_recursion", "S: A; A: B x | a; B: A y | b"},
    {"corner_own_left_recursion", "S: A; A: B x | a; B: B z | A y | b"},
    {"hidden_left_recursion", "S: N S a | b; N: c | "},
    {"hidden_indirect_left_recursion", "S: N A | c; A: M S b | a; N: | d; M: | e"},
    {"null_productions", "S: A B c | A; A: a | ; B: b | "},
    {"nullable_run", "S: x A B C D y; A: a | ; B: b | ; C: c | ; D: d | "},
    {"nullable_self_reference", "S: x B y; B: B C | ; C: c | "},
    {"dyck", "S: S S | a S b | "},
    {"identical_nonterminals", "S: A c | B d; A: x A | y; B: x B | y"},
    {"identical_after_expansion", "S: A c | B d; A: x C | y; B: x D | y; C: z; D: z"},
    {"expressions", "S: S p T | T; T: T m F | F; F: l S r | n"},
    {"list_with_separators", "S: l L r; L: e c L | e | "},
    {"only_empty_and_word", "S: a | ; T: b"},
};

class TransformCorpus : public ::testing::TestWithParam<CorpusCase> {};

// Expects a grammar that is already rewritten, as some corpus grammars break the preconditions by
// design, for instance through right recursion. The message is dereferenced only when the
// expectation fails, which is when the optional holds a text.
void expect_preconditions_hold(const GrammarDef& grammar) {
  const auto analyzed = glr::analyze_grammar(grammar);
  const auto violations = pipeline::check_grammar_preconditions(analyzed);
  EXPECT_FALSE(violations.has_value()) << *violations;
}

TEST_P(TransformCorpus, TransformKeepsTheLanguageAndMeetsThePreconditions) {
  const GrammarDef original = make_grammar(GetParam().rules);
  // The transform does not keep the empty word, so it must leave the expected set as well: S with
  // the bodies a and nothing keeps only a.
  const auto expected = without_empty(language_up_to(original, original.start, MAX_LENGTH));
  const GrammarDef transformed = grammar_transform(original);
  EXPECT_EQ(language_up_to(transformed, transformed.start, MAX_LENGTH), expected);
  for (const Rule& rule : transformed.rules) EXPECT_LE(rule.rhs.size(), 5u);
  expect_preconditions_hold(transformed);
}

TEST_P(TransformCorpus, EachPassAloneKeepsTheLanguage) {
  const GrammarDef original = make_grammar(GetParam().rules);
  const auto full = language_up_to(original, original.start, MAX_LENGTH);
  auto check = [&](const char* pass, const GrammarDef& rewritten, bool drops_empty) {
    EXPECT_EQ(language_up_to(rewritten, rewritten.start, MAX_LENGTH), drops_empty ? without_empty(full) : full)
        << "after " << pass;
  };
  {
    // Every block starts from its own copy, so a failure points at its pass. The two passes here
    // are chained: the empty word goes only with the second, and only then must the preconditions
    // hold.
    GrammarDef g = original;
    expand_nullable_terminals(g, nullable_terminals_for_grammar(g.terminals));
    check("expand_nullable_terminals", g, false);
    normalize_grammar(g, g.start);
    check("normalize_grammar", g, true);
    expect_preconditions_hold(g);
  }
  {
    GrammarDef g = original;
    inline_single_use_nonterminals(g, {});
    check("inline_single_use_nonterminals", g, false);
  }
  {
    GrammarDef g = original;
    // Asked before g.rules is replaced, because the answer must concern the same rules that the
    // merge below receives.
    const bool merged = merged_identical_nonterminals(g.rules, g.start).has_value();
    g.rules = merge_identical_nonterminals(g.rules, g.start);
    check("merge_identical_nonterminals", g, false);
    // The transform skips a merge on what it knows to be a fixpoint: the
    // passes must tell exactly whether they changed the rules.
    EXPECT_EQ(merged, g.rules != original.rules);
  }
  // Two is the smallest bound that can split a rule: it leaves room for a prefix nonterminal and
  // one more symbol.
  for (std::uint64_t m : {2u, 3u, 5u}) {
    GrammarDef g = original;
    const bool split = bound_runtime_reduction_length(g, m);
    check("bound_runtime_reduction_length", g, false);
    EXPECT_EQ(split, g.rules != original.rules) << m;
    for (const Rule& rule : g.rules) EXPECT_LE(rule.rhs.size(), m);
    // Snapshot between the two passes: the inlining must report changes against the bounded rules,
    // not the original ones, which the split may already have altered.
    const RuleList bounded = g.rules;
    const bool inlined = inline_post_bound_single_use_nonterminals(g, {}, m);
    check("inline_post_bound_single_use_nonterminals", g, false);
    EXPECT_EQ(inlined, g.rules != bounded) << m;
    // Inlining lengthens rules, so the bound is checked again. With a bound of 3, putting a
    // three-symbol body into a two-symbol rule would give 4 and must not happen.
    for (const Rule& rule : g.rules) EXPECT_LE(rule.rhs.size(), m);
  }
  {
    GrammarDef g = original;
    compact_unused_terminals(g);
    check("compact_unused_terminals", g, false);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, TransformCorpus, ::testing::ValuesIn(CORPUS),
                         [](const auto& info) { return std::string(info.param.name); });

// The setting is a decimal number with an optional plus sign. A minus sign, trailing letters, a
// sign without digits or a number beyond 64 bits gives the default 5, while 0 and the largest
// 64-bit value are taken as they are.
TEST(GrammarTransformTest, ReductionLengthSettingForms) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  const Case cases[] = {{"+7", 7},  {"", 5},  {"-3", 5}, {"7x", 5}, {"+", 5}, {"-", 5},
                        {"1234567890123456789012345", 5}, {std::nullopt, 5}, {"0", 0}, {"18446744073709551615", ~0ull}};
  for (const Case& c : cases) EXPECT_EQ(parse_max_runtime_reduction_len(c.value), c.expected) << c.value.value_or("<unset>");
}

// The first split puts five symbols into 40. Each later rule spends one place on the previous
// prefix: 41 holds 40 and four symbols, and 12 keeps 41 and the last three, so 5 + 4 + 3 covers
// all twelve.
TEST(GrammarTransformTest, ReductionBoundWorkedExamples) {
  GrammarDef g;
  auto t = [](std::uint32_t id) { return Symbol::terminal(id); };
  auto n = [](std::uint32_t id) { return Symbol::nonterminal(id); };
  // X (12) -> a .. l; fresh ids from 40 (39 occurs in a second rule).
  g.rules.push_back(Rule{12, {t(0), t(1), t(2), t(3), t(4), t(5), t(6), t(7), t(8), t(9), t(10), t(11)}});
  g.rules.push_back(Rule{39, {t(0)}});
  bound_runtime_reduction_length(g, 5);
  ASSERT_EQ(g.rules.size(), 4u);
  EXPECT_EQ(g.rules[0], (Rule{40, {t(0), t(1), t(2), t(3), t(4)}}));
  EXPECT_EQ(g.rules[1], (Rule{41, {n(40), t(5), t(6), t(7), t(8)}}));
  EXPECT_EQ(g.rules[2], (Rule{12, {n(41), t(9), t(10), t(11)}}));
  EXPECT_EQ(g.nonterminal_names.at(40), "N12__prefix_1");
  EXPECT_EQ(g.nonterminal_names.at(41), "N12__prefix_2");

  GrammarDef left;
  // The body starts with its own left-hand side, which stays in front so that the rule remains
  // directly left-recursive. The other six symbols move to the tail 40, and since six still
  // exceeds the bound, the tail is split in turn with 41 as its prefix.
  left.rules.push_back(Rule{12, {n(12), t(0), t(1), t(2), t(3), t(4), t(5)}});
  left.rules.push_back(Rule{39, {t(0)}});
  // A stored name does not reserve its id: 41 is still handed out as fresh, and the name survives
  // the split.
  left.nonterminal_names[41] = "kept";
  bound_runtime_reduction_length(left, 5);
  ASSERT_EQ(left.rules.size(), 4u);
  EXPECT_EQ(left.rules[0], (Rule{12, {n(12), n(40)}}));
  EXPECT_EQ(left.rules[1], (Rule{41, {t(0), t(1), t(2), t(3), t(4)}}));
  EXPECT_EQ(left.rules[2], (Rule{40, {n(41), t(5)}}));
  EXPECT_EQ(left.nonterminal_names.at(40), "N12__tail");
  EXPECT_EQ(left.nonterminal_names.at(41), "kept");

  // A bound of 1 leaves even five-symbol rules alone, since a prefix rule would have no room for a
  // new symbol.
  GrammarDef unchanged = g;
  bound_runtime_reduction_length(unchanged, 1);
  EXPECT_EQ(unchanged.rules, g.rules);
}

TEST(GrammarTransformTest, ProfileLinesFollowTheEnvironment) {
  const GrammarDef g = make_grammar("S: a S | b");
  ::unsetenv("QUARVEL_PROFILE_COMPILE");
  ::unsetenv("QUARVEL_PROFILE_COMPILE_SUMMARY");
  ::testing::internal::CaptureStderr();
  const GrammarDef quiet = grammar_transform(g);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::setenv("QUARVEL_PROFILE_COMPILE", "", 1);
  ::testing::internal::CaptureStderr();
  const GrammarDef loud = grammar_transform(g);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("QUARVEL_PROFILE_COMPILE");
  EXPECT_EQ(loud.rules, quiet.rules);
  const char* stages[] = {"nullable_terminals_for_grammar", "expand_nullable_terminals", "normalize_grammar",
                          "collect_protected_nonterminals", "inline_single_use_nonterminals",
                          "merge_identical_nonterminals", "bound_runtime_reduction_length",
                          "inline_post_bound_single_use_nonterminals", "post_merge_normalize",
                          "compact_unused_terminals"};
  std::size_t at = 0;
  for (const char* stage : stages) {
    // Each search starts at the previous hit, so the stages must appear in this order, not just
    // somewhere in the output. The trailing ms= forces a match on the whole stage name.
    const auto found = err.find(std::string("[quarvel-profile] grammar_transform stage=") + stage + " ms=", at);
    ASSERT_NE(found, std::string::npos) << stage;
    at = found;
  }
  // The fixture grammar always carries the empty literal terminal.
  EXPECT_NE(err.find(" nullable_terminals=1\n"), std::string::npos);
  EXPECT_NE(err.find(" pass=pre_bound iteration=1\n"), std::string::npos);
  EXPECT_NE(err.find(" max_reduction_len=5\n"), std::string::npos);
  EXPECT_NE(err.find("[quarvel-profile] normalize_grammar stage=clone_snapshot iteration=1 ms="), std::string::npos);
  EXPECT_NE(err.find("[quarvel-profile] inline_null_productions stage=compress_compute_nullable ms="), std::string::npos);
}

}  // namespace
}  // namespace quarvel::compiler::grammar_transforms
