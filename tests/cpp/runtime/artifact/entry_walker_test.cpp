// The walks of a run of strings against the one-string walk: from every
// lexer state, over strings in ascending order and in the scattered order of
// a patch list, each string's program is the one `walk_token_program` gives,
// and a walk without branches names a program fixed by its end row. The
// top level's suffix walks likewise, with the key that stands for a program
// and the steps they meter.
#include <gtest/gtest.h>

#include <absl/container/btree_map.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/lexer_exprs.hpp"
#include "automata/internal/state_list_hash.hpp"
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

automata::lexer::Tokenizer tokenizer_of(const WalkedLexer& lexer) {
  const auto count = static_cast<std::uint32_t>(lexer.terminals.size());
  return automata::lexer::Tokenizer(
      automata::lexer::compile_plan(automata::lexer::GroupOpLowering{lexer.terminals, std::nullopt, {}, {}, count}), count);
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
    const automata::lexer::Tokenizer tokenizer = tokenizer_of(lexer);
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
        // One room for every string's key, as a source's walks keep it:
        // a short key after a long one reads only its own words.
        std::vector<std::uint32_t> room, key;
        std::map<std::vector<std::uint32_t>, DynamicTokenProgram> by_key;
        for (std::size_t j : *order) {
          const std::string where = std::string(lexer.name) + " state " + std::to_string(state) + " \"" + strings[j] + "\"";
          const EntryWalker::Outcome outcome = walker.walk(steps, strings[j]);
          const DynamicTokenProgram got = walker.program(registry, node_programs, steps, nodes[j]);
          EXPECT_EQ(got, walk_token_program(registry, node_programs, automaton, row, nodes[j], strings[j])) << where;
          EXPECT_EQ(outcome.plain, got.branches.empty()) << where;
          walker.program_key(registry, node_programs, nodes[j], key);
          std::size_t hash = 0;
          std::vector<std::uint32_t> suffixes;
          append_suffix_chain(registry, nodes[j], suffixes);
          ASSERT_EQ(suffixes.size(), strings[j].size()) << where;
          for (std::size_t d = 1; d <= suffixes.size(); ++d)
            EXPECT_EQ(suffixes[d - 1], registry.register_token_suffix(strings[j].substr(d))) << where << " after " << d;
          const std::span<const std::uint32_t> in_room =
              walker.program_key_in(registry, node_programs, suffixes, room, hash);
          EXPECT_TRUE(std::equal(in_room.begin(), in_room.end(), key.begin(), key.end())) << where;
          // The table of keys is probed with this hash and filled with its own.
          EXPECT_EQ(hash, automata::internal::U32ListPairHash{}(key)) << where;
          auto [known, first_key] = by_key.try_emplace(key, got);
          if (!first_key) EXPECT_EQ(known->second, got) << where;
          if (outcome.plain) {
            auto [it, first] = plain_by_end.try_emplace(outcome.end_row, got);
            if (!first) EXPECT_EQ(it->second, got) << where;
          }
        }
      }
    }
  }
}

// Every suffix node, from every lexer state: the program is the one-string
// walk's, equal keys (and, without branches, equal end rows) give equal
// programs, and the metered steps are the one-string walk's, since the
// build's limit is met on their sum. Strings past eight bytes read the
// suffix chain beyond the node's head.
TEST(SuffixWalker, EachSuffixGetsTheProgramAndStepsOfItsOwnWalk) {
  std::mt19937 rng(11);
  for (const WalkedLexer& lexer : walked_lexers()) {
    const automata::lexer::Tokenizer tokenizer = tokenizer_of(lexer);
    absl::btree_map<std::uint32_t, std::string> bytes;
    std::uint32_t id = 0;
    for (std::string s : random_strings(rng, "abc\",", 200)) {
      // Some strings doubled past the head's eight bytes.
      if (rng() % 3 == 0) s += s + "ab";
      bytes.emplace(id++, s);
    }
    const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(bytes);
    const TokenProgramVocab v = prepare_token_program_vocab(vocab.vocab, vocab.aliases);
    std::vector<std::uint32_t> node_programs(v.registry.node_count());
    for (std::uint32_t& p : node_programs) p = rng() % 5;
    node_programs[0] = 0;

    LexerRowSteps steps(tokenizer.dfa(), tokenizer.epsilon_closure_table());
    LexerSubsetAutomaton& automaton = steps.automaton();
    for (std::uint32_t state = 0; state < tokenizer.dfa().state_count(); ++state) {
      const std::uint32_t row = steps.row_of_states({&state, 1});
      SuffixWalker walker;
      std::map<std::vector<std::uint32_t>, DynamicTokenProgram> by_key;
      std::map<std::uint32_t, DynamicTokenProgram> plain_by_end;
      std::vector<std::uint32_t> key;
      for (std::uint32_t node = 0; node < v.registry.node_count(); ++node) {
        const std::string where = std::string(lexer.name) + " state " + std::to_string(state) + " node " + std::to_string(node);
        TokenWalkBudget walked(std::uint64_t{1} << 40), expected_steps(std::uint64_t{1} << 40);
        TokenWalkMeter meter(walked), expected_meter(expected_steps);
        const SuffixWalker::Outcome outcome = walker.walk(v, steps, row, node, &meter);
        meter.flush();
        DynamicTokenProgram expected;
        const std::uint32_t end =
            walk_token_program_into(v.registry, node_programs, steps, row, node, expected, &expected_meter);
        expected_meter.flush();
        const DynamicTokenProgram got = walker.program(v.registry, node_programs, steps, node);
        EXPECT_EQ(got, expected) << where;
        EXPECT_EQ(got, walk_token_program(v.registry, node_programs, automaton, row, node)) << where;
        EXPECT_EQ(outcome.end_row, end) << where;
        EXPECT_EQ(outcome.plain, got.branches.empty()) << where;
        EXPECT_EQ(walked.used(), expected_steps.used()) << where;
        EXPECT_EQ(outcome.steps, expected_steps.used()) << where;
        walker.program_key(v.registry, node_programs, node, key);
        auto [it, first] = by_key.try_emplace(key, got);
        if (!first) EXPECT_EQ(it->second, got) << where;
        if (outcome.plain) {
          auto [at, fresh] = plain_by_end.try_emplace(outcome.end_row, got);
          if (!fresh) EXPECT_EQ(at->second, got) << where;
        }
      }
      // The keys stand for fewer programs than there are suffixes, or the
      // test would not show that a key is shared.
      EXPECT_LT(by_key.size(), v.registry.node_count()) << lexer.name << " state " << state;
    }
  }
}

// A row keeps to itself on a set of bytes when it finishes nothing and each
// byte steps back to it. Sets are asked in a random order and again, so that
// later asks read what earlier ones learnt (answered from the learnt bytes
// alone, or with some bytes still to step): every answer is the one a
// fresh table's steps give.
TEST(LexerRowSteps, KeepsToItselfAsItsStepsSayWhateverWasLearntBefore) {
  std::mt19937 rng(5);
  const std::string alphabet = "abc\",x";
  for (const WalkedLexer& lexer : walked_lexers()) {
    const automata::lexer::Tokenizer tokenizer = tokenizer_of(lexer);
    LexerRowSteps steps(tokenizer.dfa(), tokenizer.epsilon_closure_table());
    LexerRowSteps fresh(tokenizer.dfa(), tokenizer.epsilon_closure_table());
    // The rows of the states, and of the states after a string inside a
    // terminal (where a row can loop without finishing).
    std::vector<std::uint32_t> rows;
    for (std::uint32_t state = 0; state < tokenizer.dfa().state_count(); ++state) rows.push_back(state);
    std::vector<std::array<std::uint64_t, 4>> sets(1);  // the empty set first
    for (int n = 0; n < 40; ++n) {
      std::array<std::uint64_t, 4> set{};
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
        const auto byte = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
        set[byte / 64] |= std::uint64_t{1} << (byte % 64);
      }
      sets.push_back(set);
    }
    bool kept_somewhere = false;
    for (std::uint32_t state : rows) {
      for (const std::string prefix : {"", "\"", "\"a", "a"}) {
        std::uint32_t row = steps.row_of_states({&state, 1});
        std::uint32_t fresh_row = fresh.row_of_states({&state, 1});
        for (char c : prefix) {
          row = row == SUBSET_DEAD ? row : steps.step(row, static_cast<std::uint8_t>(c));
          fresh_row = fresh_row == SUBSET_DEAD ? fresh_row : fresh.step(fresh_row, static_cast<std::uint8_t>(c));
        }
        if (row == SUBSET_DEAD) continue;
        std::vector<std::size_t> order(sets.size() * 2);
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i % sets.size();
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t i : order) {
          bool expected = !fresh.finishes(fresh_row);
          for (int byte = 0; byte < 256 && expected; ++byte)
            if ((sets[i][byte / 64] >> (byte % 64)) & 1) expected = fresh.step(fresh_row, static_cast<std::uint8_t>(byte)) == fresh_row;
          EXPECT_EQ(steps.keeps_to_itself(row, sets[i]), expected)
              << lexer.name << " state " << state << " after \"" << prefix << "\" set " << i;
          kept_somewhere = kept_somewhere || (expected && sets[i] != std::array<std::uint64_t, 4>{});
        }
      }
    }
    if (std::string(lexer.name) == "string") EXPECT_TRUE(kept_somewhere) << "no row kept to itself on some bytes";
  }
}

}  // namespace
}  // namespace quarvel::runtime
