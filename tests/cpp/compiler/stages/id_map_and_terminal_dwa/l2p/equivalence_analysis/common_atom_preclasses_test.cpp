/*
 * These tests check that tokens can be grouped by the way they run through a repeated atom, here a
 * digit, before the full vocabulary equivalence pass. Terminal expressions are reduced to one
 * shared atom plus a shape for each terminal, and these are compiled into a small automaton that
 * sorts tokens into preclasses. One representative of each preclass then goes through vocab_equiv,
 * and the resulting classes are expanded back to token indices. The later tests compare that route
 * with a direct run over the whole token list and pin the conditions under which the shortcut
 * declines with an empty optional.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/partition_preparation.hpp"

#include <gtest/gtest.h>

#include <random>

#include "automata/lexer/partitioned_build.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atoms.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::Expr;
using automata::lexer::U8Set;

Expr digit() { return Expr::u8_class(U8Set::range('0', '9')); }
Expr digits() { return Expr::repeat(digit(), 1, 3); }

// 1 to 3 digits, and a minus sign before 1 to 3 digits.
std::vector<Expr> number_terminals() { return {digits(), Expr::seq({Expr::u8_seq("-"), digits()})}; }

// Terminal ids equal positions in exprs, so index i in an activity mask refers to exprs[i]. The
// count is taken before the return statement because exprs is moved from there.
automata::lexer::Tokenizer tokenizer_of(std::vector<Expr> exprs) {
  std::vector<std::uint32_t> ids(exprs.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  automata::lexer::DFA dfa = automata::lexer::partitioned_build(exprs, std::nullopt, ids, false);
  const auto count = static_cast<std::uint32_t>(exprs.size());
  return automata::lexer::Tokenizer(std::move(dfa), std::make_shared<const std::vector<Expr>>(std::move(exprs)), count);
}

TEST(CommonAtoms, DigitAndMinusShapes) {
  const std::vector<Expr> t = number_terminals();
  const std::optional<CommonAtom> atoms = collect_common_atoms({{0, t[0]}, {1, t[1]}});
  ASSERT_TRUE(atoms);
  // The shared atom is the single digit, not the 1 to 3 digit run; the repeat bounds belong to the
  // shapes.
  EXPECT_TRUE(automata::lexer::lexer_expr_eq(atoms->atom, digit()));
  ASSERT_EQ(atoms->shapes.size(), 2u);
  EXPECT_EQ(atoms->shapes[0].min_count, 1u);
  EXPECT_EQ(atoms->shapes[0].max_count, 3u);
  EXPECT_FALSE(atoms->shapes[0].prefix_byte);
  EXPECT_EQ(atoms->shapes[1].prefix_byte, '-');
  EXPECT_FALSE(atoms->shapes[1].suffix_byte);
}

TEST(CommonAtoms, FitRules) {
  const Expr a = digit();
  const Expr run = digits();
  EXPECT_FALSE(collect_common_atoms({}));
  EXPECT_FALSE(collect_common_atoms({{0, run}}));  // one occurrence only
  const Expr twice = Expr::seq({run, run});
  // A shape holds one run, so two adjacent runs do not fit, nor does a run with two literals in
  // front of it.
  EXPECT_FALSE(match_atom_run_shape(0, twice, a));
  EXPECT_FALSE(match_atom_run_shape(0, Expr::seq({Expr::u8_seq("-"), Expr::u8_seq("+"), run}), a));
  const auto both = match_atom_run_shape(0, Expr::seq({Expr::u8_seq("-"), run, Expr::u8_seq(";")}), a);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->prefix_byte, '-');
  EXPECT_EQ(both->suffix_byte, ';');
  // An atom with no repeat around it counts as a run of exactly one.
  const auto bare = match_atom_run_shape(0, a, a);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->min_count, 1u);
  EXPECT_EQ(bare->max_count, 1u);
  // One terminal that uses the atom outside a plain run rejects the whole set, even though
  // terminals 1 and 2 fit.
  EXPECT_FALSE(collect_common_atoms({{0, Expr::choice({run, run})}, {1, run}, {2, run}}));
  // A shared wrapper around the body counts as the same candidate.
  EXPECT_TRUE(collect_common_atoms({{0, Expr::repeat(Expr::shared(digit()), 1, 2)}, {1, run}}));
}

TEST(AtomRunPreclasses, DigitTokens) {
  const std::vector<Expr> t = number_terminals();
  std::optional<CommonAtom> atoms = collect_common_atoms({{0, t[0]}, {1, t[1]}});
  ASSERT_TRUE(atoms);
  auto automaton = automata::lexer::compile_terminal_subset(atoms->atom, atoms->shapes);
  ASSERT_TRUE(automaton);
  EXPECT_EQ(automaton->state_count(), 1u);
  const std::vector<std::string_view> tokens = {"12", "", "34", "1234", "123", "", "-5", "-6"};
  const Preclasses p = classify_tokens_by_atom_runs(*automaton, tokens);
  // Groups hold token indices, ordered by their first member. "12" and "34" both stop after two
  // digits with room for a third, while "123" has used up the limit of 3 and "1234" goes one digit
  // past it, so each of those stands alone. The two empty tokens share a group, as do "-5" and
  // "-6".
  EXPECT_EQ(p, (Preclasses{{0, 2}, {1, 5}, {3}, {4}, {6, 7}}));
  EXPECT_EQ(collect_preclass_representatives(p, tokens), (std::vector<std::string_view>{"12", "", "1234", "123", "-5"}));
  // Class {0, 2} names preclasses, not tokens: preclass 0 gives 0 and 5, preclass 2 gives 2 and 3,
  // and the union comes out sorted as {0, 2, 3, 5}.
  EXPECT_EQ(collect_preclass_members({{0, 2}, {1}}, Preclasses{{0, 5}, {1}, {2, 3}}),
            (std::vector<std::vector<std::uint64_t>>{{0, 2, 3, 5}, {1}}));
}

// Classes found on one token per preclass, expanded, equal the classes over
// every token.
TEST(AtomRunPreclasses, ExpandedClassesEqualClassesOverAllTokens) {
  const automata::lexer::Tokenizer tok = tokenizer_of(number_terminals());
  std::optional<CommonAtom> atoms = collect_common_atoms({{0, (*tok.terminal_exprs())[0]}, {1, (*tok.terminal_exprs())[1]}});
  auto automaton = automata::lexer::compile_terminal_subset(atoms->atom, atoms->shapes);
  ASSERT_TRUE(automaton);
  const std::vector<std::uint8_t> active = {1, 1};
  const RawLexerTable table = build_pruned_lexer_table(tok.dfa(), active);
  std::vector<std::uint64_t> starts(table.state_count());
  // Each table state is a start state, so tokens are compared from the middle of a terminal as
  // well as from its beginning.
  for (std::uint64_t s = 0; s < starts.size(); ++s) starts[s] = s;
  std::mt19937 rng(31112);
  // The minus sign is listed twice to make it more frequent, and x occurs in neither terminal. The
  // modulus 13 below leaves out the terminating zero of the array.
  const char alphabet[] = "0123456789--x";
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> text;
    for (int i = 0; i < 400; ++i) {
      std::string s;
      // Lengths run from 0 to 6, which yields empty tokens and digit runs beyond the limit of 3.
      for (std::uint32_t k = rng() % 7; k > 0; --k) s.push_back(alphabet[rng() % 13]);
      text.push_back(s);
    }
    // The views point into the strings of text, so text must be complete before this line and stay
    // unchanged while tokens is used.
    std::vector<std::string_view> tokens(text.begin(), text.end());
    DisallowedFollows follows;
    // Odd rounds add a disallowed follow entry for terminal 0 with bit 0 set, so the equality is
    // tested with and without such a constraint.
    if (round % 2 == 1) {
      follows[0] = ds::bitset_new_zeroed(2);
      follows[0].insert(0);
    }
    const Preclasses p = classify_tokens_by_atom_runs(*automaton, tokens);
    const std::vector<std::string_view> reps = collect_preclass_representatives(p, tokens);
    const VocabEquivResult on_reps = vocab_equiv(table_analysis_view(table), reps, starts, follows, nullptr, nullptr);
    const VocabEquivResult on_all = vocab_equiv(table_analysis_view(table), tokens, starts, follows, nullptr, nullptr);
    // Both sides use indices into tokens, and the comparison covers the order of classes and
    // members as well as their content.
    ASSERT_EQ(collect_preclass_members(on_reps.classes, p), on_all.classes) << round;
  }
}

TEST(CommonAtomPreclasses, Gates) {
  const automata::lexer::Tokenizer tok = tokenizer_of(number_terminals());
  const std::vector<std::uint8_t> both = {1, 1}, one = {1, 0};
  std::vector<std::string> text;
  // The numbers wrap at 1000, so tokens have one to three digits and many repeat.
  for (int i = 0; i < 4096; ++i) text.push_back(std::to_string(i % 1000));
  std::vector<std::string_view> tokens(text.begin(), text.end());
  const auto built = build_common_atom_preclasses(tok, both, tokens);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->active_terminals, 2u);
  // With 4096 tokens this requires fewer than 1024 preclasses.
  EXPECT_LT(built->preclasses.size() * 4, tokens.size());
  // 4096 tokens are accepted above, and one fewer is declined.
  EXPECT_FALSE(build_common_atom_preclasses(tok, both, std::span(tokens).first(4095)));
  // A single active terminal leaves no second one to share the atom with, and the next call passes
  // no activity mask.
  EXPECT_FALSE(build_common_atom_preclasses(tok, one, tokens));
  EXPECT_FALSE(build_common_atom_preclasses(tok, std::nullopt, tokens));
  // This mask has three entries for a tokenizer with two terminals, and a length mismatch is
  // declined.
  const std::vector<std::uint8_t> beyond = {1, 1, 1};
  EXPECT_FALSE(build_common_atom_preclasses(tok, beyond, tokens));
  // This tokenizer is given the automaton and a terminal count but no expressions, and both
  // functions decline it.
  const automata::lexer::Tokenizer loaded(tok.dfa(), 2);
  EXPECT_FALSE(build_common_atom_preclasses(loaded, both, tokens));
  EXPECT_FALSE(active_language_byte_dedup(loaded, both));
  EXPECT_FALSE(active_language_byte_dedup(tok, beyond));
  const std::vector<std::uint8_t> none = {0, 0};
  // With no active terminal the result is a value-initialized map, which differs from the empty
  // optional returned when the function declines.
  EXPECT_EQ(active_language_byte_dedup(tok, none), ByteClassMap{});
  const std::optional<ByteClassMap> digits_alike = active_language_byte_dedup(tok, both);
  ASSERT_TRUE(digits_alike);
  // Swapping one digit for another never changes a match, so digits share a byte class; the minus
  // sign can only open the second terminal and needs its own.
  EXPECT_EQ((*digits_alike)['1'], (*digits_alike)['7']);
  EXPECT_NE((*digits_alike)['1'], (*digits_alike)['-']);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
