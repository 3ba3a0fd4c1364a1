// The walks of a run of strings against the one-string walk: from every
// lexer state, over strings in ascending order and in the scattered order of
// a patch list, each string's program is the one `walk_token_program` gives,
// and a walk without branches names a program fixed by its end row.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/lexer_exprs.hpp"
#include "automata/lexer/compile.hpp"
#include "runtime/artifact/token_program_build.hpp"

namespace quarvel::runtime {
namespace {

using automata::lexer::Expr;
using test_support::chars;
using test_support::lit;
using test_support::plus;

struct WalkedLexer {
  const char* name;
  std::vector<Expr> terminals;
};

// Terminals that end inside longer ones (so a string branches at several
// points), overlap, and die on some bytes.
std::vector<WalkedLexer> walked_lexers() {
  return {
      {"literals", {lit("a"), lit("ba"), lit("abc")}},
      {"runs", {plus(chars("ab")), lit("b"), lit("\"")}},
      {"string", {Expr::seq({lit("\""), Expr::repeat(chars("abc"), 0, std::nullopt), lit("\"")}), lit(","), plus(chars("c"))}},
  };
}

std::vector<std::string> random_strings(std::mt19937& rng, const std::string& alphabet, std::size_t count) {
  std::set<std::string> out;
  std::uniform_int_distribution<int> length(0, 6);
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  while (out.size() < count) {
    std::string s;
    for (int n = length(rng); n > 0; --n) s.push_back(alphabet[letter(rng)]);
    out.insert(s);
  }
  return {out.begin(), out.end()};
}

TEST(EntryWalker, EachStringGetsTheProgramOfItsOwnWalk) {
  std::mt19937 rng(7);
  for (const WalkedLexer& lexer : walked_lexers()) {
    const auto count = static_cast<std::uint32_t>(lexer.terminals.size());
    automata::lexer::Tokenizer tokenizer(
        automata::lexer::compile_plan(automata::lexer::GroupOpLowering{lexer.terminals, std::nullopt, {}, {}, count}),
        count);
    const std::vector<std::string> strings = random_strings(rng, "abc\",", 300);
    TokenSuffixRegistry registry;
    std::vector<std::uint32_t> nodes;
    for (const std::string& s : strings) nodes.push_back(registry.register_token_suffix(s));
    // Any program numbers serve: the walks only copy them into branches.
    std::vector<std::uint32_t> node_programs(registry.node_count());
    for (std::uint32_t& p : node_programs) p = rng() % 5;
    node_programs[0] = 0;
    // Ascending, and a patch list's order: runs of ascending strings with gaps.
    std::vector<std::size_t> ascending(strings.size()), scattered;
    for (std::size_t j = 0; j < strings.size(); ++j) ascending[j] = j;
    for (std::size_t j = 0; j < strings.size(); ++j)
      if (rng() % 3 != 0) scattered.push_back(j);
    std::rotate(scattered.begin(), scattered.begin() + scattered.size() / 2, scattered.end());

    LexerRowSteps steps(tokenizer.dfa(), tokenizer.epsilon_closure_table());
    LexerSubsetAutomaton& automaton = steps.automaton();
    for (std::uint32_t state = 0; state < tokenizer.dfa().state_count(); ++state) {
      const std::uint32_t row = steps.row_of_states({&state, 1});
      for (const std::vector<std::size_t>* order : {&ascending, &scattered}) {
        EntryWalker walker;
        walker.restart(row);
        std::map<std::uint32_t, DynamicTokenProgram> plain_by_end;
        for (std::size_t j : *order) {
          const std::string where = std::string(lexer.name) + " state " + std::to_string(state) + " \"" + strings[j] + "\"";
          const EntryWalker::Outcome outcome = walker.walk(steps, strings[j]);
          const DynamicTokenProgram got = walker.program(registry, node_programs, steps, nodes[j]);
          EXPECT_EQ(got, walk_token_program(registry, node_programs, automaton, row, nodes[j], strings[j])) << where;
          EXPECT_EQ(outcome.plain, got.branches.empty()) << where;
          if (outcome.plain) {
            auto [it, first] = plain_by_end.try_emplace(outcome.end_row, got);
            if (!first) EXPECT_EQ(it->second, got) << where;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarvel::runtime
