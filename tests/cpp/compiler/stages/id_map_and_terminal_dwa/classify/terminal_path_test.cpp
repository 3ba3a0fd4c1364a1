/*
 * Checks the terminal classifier against brute-force models built straight from the lexer
 * automaton. The naive helpers split each token at every inner position, ask which terminals can
 * end there and which can start there, and keep the pairs that the follow table allows. Each
 * strategy for finding such boundaries must return the same set as its model, and the final codes
 * must agree as well: 2 for a terminal at a boundary, 1 for one merely touched by a token byte, 0
 * for the rest. Grammar text becomes a fixture with a tokenizer, random or hand-written tokens
 * become a vocabulary, and both feed the model and the real code alike. The later tests pin down
 * the pieces on their own: pair recording, literal expansion, the literal scan and the candidate
 * DFA. Several tests switch on checks or output through process-wide environment variables, so
 * each is unset after use.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <cstdlib>
#include <random>
#include <algorithm>
#include <set>

#include "../stage_test_support.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/candidate_dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/direct_boundary_references.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/finite_literals.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using automata::lexer::DFA;
using automata::lexer::StateSet;
using testing::GrammarFixture;

// ---- the naive model: every split of every token, no longest match ----

// Terminals with a match ending after `prefix` that began at or before its
// first byte: a walk from every lexer state at once.
std::set<std::uint32_t> naive_ending(const DFA& dfa, std::string_view prefix, std::uint32_t n) {
  // Seeding with every state stands for a token that begins in the middle of a match, since the
  // bytes before the token are unknown. State 0 is among them, so matches that begin at the
  // token's first byte are covered too.
  std::vector<std::uint32_t> all(dfa.state_count());
  for (std::uint32_t s = 0; s < all.size(); ++s) all[s] = s;
  StateSet states = automata::lexer::epsilon_closure(dfa, all);
  for (unsigned char b : prefix) states = automata::lexer::step_states(dfa, states, b);
  std::set<std::uint32_t> out;
  // Only finalizers count here: a terminal that could still go on but has not matched yet does not
  // end at this boundary. If the bytes killed every state, the loop does not run and the result is
  // empty.
  for (std::uint32_t u : states) {
    for (std::uint32_t t = 0; t < n; ++t) {
      if (dfa.states[u].finalizers.contains(t)) out.insert(t);
    }
  }
  return out;
}

// Terminals that a non-empty prefix of `rest` matches from the start, or
// that the whole of `rest` can begin.
std::set<std::uint32_t> naive_starting(const DFA& dfa, std::string_view rest, std::uint32_t n) {
  // A match that starts at the split has no history, so this walk begins at state 0 alone, unlike
  // the one in naive_ending.
  const std::uint32_t zero = 0;
  StateSet states = automata::lexer::epsilon_closure(dfa, {&zero, 1});
  std::set<std::uint32_t> out;
  for (unsigned char b : rest) {
    // Finalizers are read after each step, never before the first, so a terminal needs at least
    // one byte to count. A shorter match counts even when the walk goes on past it, because no
    // longest-match rule applies.
    states = automata::lexer::step_states(dfa, states, b);
    for (std::uint32_t u : states) {
      for (std::uint32_t t = 0; t < n; ++t) {
        if (dfa.states[u].finalizers.contains(t)) out.insert(t);
      }
    }
  }
  // The states left here have consumed the whole rest, so their possible futures are the terminals
  // that the next token may finish. For the literal "bcd" and the rest "bc" no finalizer is met,
  // and only this loop reports the terminal. Callers must pass a non-empty rest, or the futures of
  // the start state would all be reported.
  for (std::uint32_t u : states) {
    for (std::uint32_t t = 0; t < n; ++t) {
      if (dfa.states[u].possible_future.contains(t)) out.insert(t);
    }
  }
  return out;
}

// Looks at each split by itself: the ending terminal must have begun at or before the token's
// first byte. A terminal that both starts and ends inside the token is therefore not seen as
// ending, which is the difference from naive_chain_boundaries.
std::set<std::uint32_t> naive_direct_boundaries(const DFA& dfa, const ds::Vocab& vocab,
                                                const DisallowedFollows& disallowed, std::uint32_t n) {
  std::set<std::uint32_t> out;
  for (const ds::VocabEntry& e : vocab.entries()) {
    // Both halves are non-empty for k from 1 to size - 1, so a one-byte or empty token contributes
    // nothing.
    for (std::size_t k = 1; k < e.bytes.size(); ++k) {
      const std::string_view t = e.bytes;
      const std::set<std::uint32_t> ending = naive_ending(dfa, t.substr(0, k), n);
      if (ending.empty()) continue;
      for (std::uint32_t s : naive_starting(dfa, t.substr(k), n)) {
        for (std::uint32_t en : ending) {
          // The order of the arguments matters: the terminal that ends comes first, the one that
          // starts second. An allowed pair puts both of its members in the result.
          if (!follow_allowed(disallowed, en, s)) continue;
          out.insert(en);
          out.insert(s);
        }
      }
    }
  }
  return out;
}

// Boundaries with chains: a terminal that starts at an allowed boundary and
// completes at a later split ends there too. Both strategies decide exactly
// this set.
bool naive_complete_match(const DFA& dfa, std::string_view piece, std::uint32_t terminal) {
  // Accepts only if the terminal matches the piece exactly. A match of a shorter prefix does not
  // count, since the chain model needs the match to end at one given split.
  const std::uint32_t zero = 0;
  StateSet states = automata::lexer::epsilon_closure(dfa, {&zero, 1});
  for (unsigned char b : piece) states = automata::lexer::step_states(dfa, states, b);
  for (std::uint32_t u : states) {
    if (dfa.states[u].finalizers.contains(terminal)) return true;
  }
  return false;
}

// Works through the splits from left to right and remembers which terminals began at each one.
// With the literals "a", "b", "c" and the token "abc", split 1 pairs "a" with "b" and records "b"
// as started; at split 2 the piece "b" is complete, so "b" ends there and pairs with "c". The
// direct model finds only "a" and "b".
std::set<std::uint32_t> naive_chain_boundaries(const DFA& dfa, const ds::Vocab& vocab,
                                               const DisallowedFollows& disallowed, std::uint32_t n) {
  std::set<std::uint32_t> out;
  for (const ds::VocabEntry& e : vocab.entries()) {
    const std::string_view t = e.bytes;
    // Entry j holds the terminals that began at split j through an allowed pair. Entry 0 stays
    // empty, because matches from the token's first byte already come from naive_ending.
    std::vector<std::set<std::uint32_t>> started(t.size());
    for (std::size_t k = 1; k < t.size(); ++k) {
      std::set<std::uint32_t> ending = naive_ending(dfa, t.substr(0, k), n);
      // Entries below k are final by now, which is why k must ascend. A terminal found here joins
      // the ending set just like one that came from before the token.
      for (std::size_t j = 1; j < k; ++j) {
        for (std::uint32_t s : started[j]) {
          if (naive_complete_match(dfa, t.substr(j, k - j), s)) ending.insert(s);
        }
      }
      for (std::uint32_t s : naive_starting(dfa, t.substr(k), n)) {
        for (std::uint32_t en : ending) {
          if (!follow_allowed(disallowed, en, s)) continue;
          out.insert(en);
          out.insert(s);
          // Recorded only after the follow check, so a start that no ending terminal permits
          // cannot carry a chain further.
          started[k].insert(s);
        }
      }
    }
  }
  return out;
}

// Terminals with some token byte inside one of their matches.
std::set<std::uint32_t> naive_touched(const DFA& dfa, const ds::Vocab& vocab, std::uint32_t n) {
  // The bytes of all tokens are pooled, because one byte inside a match is enough to touch a
  // terminal, whatever its place in the token.
  std::set<unsigned char> bytes;
  for (const ds::VocabEntry& e : vocab.entries()) bytes.insert(e.bytes.begin(), e.bytes.end());
  std::set<std::uint32_t> out;
  // One step from each state covers every point at which a byte can meet a match. A terminal
  // counts if it is finished after the byte or can still be finished later.
  for (std::uint32_t s = 0; s < dfa.state_count(); ++s) {
    for (unsigned char b : bytes) {
      for (std::uint32_t u : automata::lexer::step_states(dfa, {&s, 1}, b)) {
        for (std::uint32_t t = 0; t < n; ++t) {
          if (dfa.states[u].finalizers.contains(t) || dfa.states[u].possible_future.contains(t)) out.insert(t);
        }
      }
    }
  }
  return out;
}

// Draws n tokens of 1 to max_len bytes. The same seed gives the same tokens on each platform, as
// the output of mt19937 is fixed by the standard while that of the library's distributions is not.
// The alphabet and max_len must not be empty or zero, because both serve as divisors; a character
// repeated in the alphabet is drawn more often.
std::shared_ptr<const ds::Vocab> random_path_vocab(unsigned seed, std::size_t n, std::string_view alphabet,
                                              std::size_t max_len) {
  std::mt19937 rng(seed);
  ds::VocabPairs pairs;
  for (std::uint32_t id = 0; id < n; ++id) {
    std::string t;
    const std::size_t len = 1 + rng() % max_len;
    for (std::size_t i = 0; i < len; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    // Ids are odd and leave gaps (1, 3, 5, ...), so code that mistook a token's index for its id
    // would show up. The same string may be drawn twice under different ids.
    pairs.emplace_back(id * 2 + 1, t);
  }
  return ds::vocab_from_pairs(std::move(pairs));
}

// Turns the grammar's follow sets, which say what may come next, into the opposite table that the
// classifiers take: for an ending terminal, those that may not come next.
DisallowedFollows fixture_disallowed(const GrammarFixture& f) {
  return disallowed_follows_from_follow_sets(compute_terminal_follow_sets(*f.analysis), f.num_terminals());
}

// An ordered set can be compared directly with the naive results and prints its members when a
// check fails.
std::set<std::uint32_t> members_of(const ds::BitSet& set) {
  std::set<std::uint32_t> out;
  set.for_each([&](std::uint64_t t) { out.insert(static_cast<std::uint32_t>(t)); });
  return out;
}

// One grammar with one lexer form, and the characters from which its random tokens are drawn.
struct DifferentialCase {
  std::string grammar;
  bool singletons;
  std::string alphabet;
};

// The literals overlap on purpose of the checks: "ab" is one terminal, yet also "a" followed by
// "b", and "abc" extends it. Several readings of the same bytes are thus alive at once.
const char* const LITERAL_QVEL = R"(start s;
nt s ::= ("a" "b")+ | "c" ("ab" | "ba" | "abc")* "d";
)";

// Each alphabet mixes characters of its grammar so that tokens often cross terminals. For
// LITERAL_QVEL the letters x, y and z occur in no literal, so some walks die partway.
std::vector<DifferentialCase> differential_cases() {
  const std::string list_alphabet = "[],abxyzpqr01 ";
  const std::string json_alphabet = "{}[]\",: \n0-1.e+truenlfas\\u";
  return {{testing::LIST_QVEL, false, list_alphabet}, {testing::LIST_QVEL, true, list_alphabet},
          {testing::demo_json_qvel(), false, json_alphabet}, {testing::demo_json_qvel(), true, json_alphabet},
          {LITERAL_QVEL, false, "abcdxyz"}};
}

TEST(TerminalPathClassification, BothStrategiesFindExactlyTheNaiveBoundariesAndEveryDirectOne) {
  // Every classification below also passes its strict reference check, and
  // every fused reference its cross-check against the exact one.
  setenv("QUARVEL_TERMINAL_PATH_STRICT_REFERENCE", "", 1);
  setenv("QUARVEL_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE", "", 1);
  int checked = 0;
  bool some_l1 = false, some_l2p = false;
  for (const DifferentialCase& c : differential_cases()) {
    const GrammarFixture f = testing::grammar_fixture(c.grammar, c.singletons);
    const std::uint32_t n = f.num_terminals();
    // The naive models and the classifiers receive this same table, so a difference between them
    // cannot come from different views of which pairs are legal.
    const DisallowedFollows disallowed = follow_sets_without_terminal(fixture_disallowed(f), f.def.ignore_terminal);
    const ClassificationByteSets sets = classify_bytesets(f.tokenizer->dfa(), n);
    for (unsigned seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.alphabet << " singletons=" << c.singletons << " seed=" << seed);
      // Four bytes give up to three splits, and a chain needs at least two. Tokens this short also
      // keep the nested loops of the naive models cheap.
      auto vocab = random_path_vocab(seed, 40, c.alphabet, 4);
      const std::set<std::uint32_t> direct = naive_direct_boundaries(f.tokenizer->dfa(), *vocab, disallowed, n);
      const std::set<std::uint32_t> chains = naive_chain_boundaries(f.tokenizer->dfa(), *vocab, disallowed, n);
      const std::set<std::uint32_t> touched = naive_touched(f.tokenizer->dfa(), *vocab, n);
      const std::vector<std::uint8_t> codes = classify_terminal_paths("p0", *f.tokenizer, *vocab, disallowed, n, nullptr);
      ASSERT_EQ(codes.size(), n);
      for (std::uint32_t t = 0; t < n; ++t) {
        // Every direct boundary must also be a chain boundary, since the chain model starts from
        // the same ending sets and only adds to them. This checks the models against each other.
        if (direct.count(t)) EXPECT_TRUE(chains.count(t));
        // Together the two equalities fix all three codes: what is neither 2 nor 0 must be 1,
        // touched but at no boundary.
        EXPECT_EQ(codes[t] == 2, chains.count(t) == 1) << "terminal " << t;
        EXPECT_EQ(codes[t] == 0, touched.count(t) == 0) << "terminal " << t;
      }
      // The candidate set may be too large but must not miss a boundary terminal, because the
      // strategies below look only at the candidates.
      const ds::BitSet h = terminal_path_candidates(*get_or_build_vocab_byte_adjacency(*vocab), sets, disallowed, n);
      for (std::uint32_t t : chains) EXPECT_TRUE(h.contains(t)) << "candidate " << t;
      const std::vector<std::uint32_t> relevant = candidate_future_states(sets, h.words, 0, sets.state_count());
      // The two references decide direct boundaries only, while the candidate DFA also follows
      // chains, hence the different expected sets.
      EXPECT_EQ(members_of(terminal_path_fused_nfa(*f.tokenizer, *vocab, disallowed, h, relevant).two_plus), direct);
      EXPECT_EQ(members_of(terminal_path_exact(*f.tokenizer, *vocab, disallowed, h, relevant).two_plus), direct);
      EXPECT_EQ(members_of(terminal_path_candidate_dfa(*f.tokenizer, *vocab, disallowed, h, sets).two_plus), chains);
      const std::vector<std::uint64_t> hm = h.members();
      std::vector<std::uint32_t> list(hm.begin(), hm.end());
      // The literal scan can be compared only where the candidates expand to finite literal sets;
      // other cases skip it. Entry i of the literal sets belongs to entry i of the list.
      if (auto literals = collect_candidate_literal_sets(list, *f.tokenizer)) {
        auto by_literals = terminal_path_finite_literals(list, *literals, *vocab, disallowed, n);
        ASSERT_TRUE(by_literals.has_value());
        EXPECT_EQ(members_of(by_literals->two_plus), chains);
      }
      ++checked;
      // Without these flags the test could pass on vocabularies that never produce one of the two
      // codes.
      some_l1 |= std::count(codes.begin(), codes.end(), 1) > 0;
      some_l2p |= std::count(codes.begin(), codes.end(), 2) > 0;
    }
  }
  unsetenv("QUARVEL_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE");
  unsetenv("QUARVEL_TERMINAL_PATH_STRICT_REFERENCE");
  EXPECT_EQ(checked, 5 * 6);
  EXPECT_TRUE(some_l1 && some_l2p);
}

// Covers two shapes: the overlapping literals with the singleton lexer, and a grammar with more
// candidates than one 64-bit mask word can hold.
TEST(TerminalPathClassification, LiteralStrategiesAgreeInRemapModeAndWithManyCandidates) {
  std::string many = "start s;\nnt s ::= (";
  // Builds the choice "k0" | "k1" | ... | "k69". Seventy literals exceed 64, and some are prefixes
  // of others, such as "k1" of "k10" to "k19".
  for (int i = 0; i < 70; ++i) many += (i ? " | \"k" : "\"k") + std::to_string(i) + "\"";
  many += ")+;\n";
  for (const auto& [text, singletons] : {std::pair{std::string(LITERAL_QVEL), true}, std::pair{many, false}}) {
    const GrammarFixture f = testing::grammar_fixture(text, singletons);
    const std::uint32_t n = f.num_terminals();
    const DisallowedFollows disallowed = fixture_disallowed(f);
    const ClassificationByteSets sets = classify_bytesets(f.tokenizer->dfa(), n);
    auto vocab = random_path_vocab(7, singletons ? 12 : 20, singletons ? "abcdxyz" : "k01234567xyz", 4);
    const ds::BitSet h = terminal_path_candidates(*get_or_build_vocab_byte_adjacency(*vocab), sets, disallowed, n);
    const std::set<std::uint32_t> by_dfa = members_of(terminal_path_candidate_dfa(*f.tokenizer, *vocab, disallowed, h, sets).two_plus);
    if (!singletons) EXPECT_GT(h.popcount(), 64u);
    // The result must be neither empty nor all terminals, or the equality below would say little
    // about the strategy.
    EXPECT_LT(by_dfa.size(), n);
    EXPECT_FALSE(by_dfa.empty());
    EXPECT_EQ(by_dfa, naive_chain_boundaries(f.tokenizer->dfa(), *vocab, disallowed, n));
    // With the small grammar the literal scan runs as well and must agree with the DFA; here the
    // literal sets have to exist, so their absence fails the test.
    if (h.popcount() <= 64) {
      const std::vector<std::uint64_t> hm = h.members();
      std::vector<std::uint32_t> list(hm.begin(), hm.end());
      auto literals = collect_candidate_literal_sets(list, *f.tokenizer);
      ASSERT_TRUE(literals.has_value());
      EXPECT_EQ(members_of(terminal_path_finite_literals(list, *literals, *vocab, disallowed, n)->two_plus), by_dfa);
    } else {
      EXPECT_GT(h.popcount(), 64u);  // the candidate DFA in remap mode with two-word masks
    }
  }
}

// Uses few but long tokens, up to 70 bytes. The alphabet holds the quote three times, so strings
// open and close often and many suffixes behave alike. A 70-byte token already has 69 splits and
// 2346 pairs of splits for the chain model.
TEST(TerminalPathClassification, LongTokensShareTheirSuffixWalks) {
  const GrammarFixture f = testing::grammar_fixture(testing::demo_json_qvel());
  const std::uint32_t n = f.num_terminals();
  const DisallowedFollows disallowed = follow_sets_without_terminal(fixture_disallowed(f), f.def.ignore_terminal);
  const ClassificationByteSets sets = classify_bytesets(f.tokenizer->dfa(), n);
  for (unsigned seed = 1; seed <= 3; ++seed) {
    auto vocab = random_path_vocab(seed, 6, "\"\"\"a ,:1e-.[]{}\\", 70);
    const ds::BitSet h = terminal_path_candidates(*get_or_build_vocab_byte_adjacency(*vocab), sets, disallowed, n);
    EXPECT_EQ(members_of(terminal_path_candidate_dfa(*f.tokenizer, *vocab, disallowed, h, sets).two_plus),
              naive_chain_boundaries(f.tokenizer->dfa(), *vocab, disallowed, n));
  }
  // One string token of 50000 bytes: linear in its length, not quadratic.
  auto huge = ds::vocab_from_pairs({{0, "\"" + std::string(50000, 'a') + "\" "}});
  // The token has 50003 bytes, and the naive model would face about 1.25 billion pairs of splits,
  // so only the size of the result is checked. A quadratic walk would show as running time, not as
  // a failed comparison.
  const std::vector<std::uint8_t> codes = classify_terminal_paths("p0", *f.tokenizer, *huge, disallowed, n, nullptr);
  EXPECT_EQ(codes.size(), n);
}

// Classifies each partition once serially without a cell and once in parallel with one cell shared
// by all tasks. Equal results show that neither the sharing nor the order of the tasks leaks into
// the codes.
TEST(TerminalPathClassification, ResultsAreTheSameOnOneThreadAndManyWithASharedCell) {
  const GrammarFixture f = testing::grammar_fixture(testing::demo_json_qvel());
  const std::uint32_t n = f.num_terminals();
  const DisallowedFollows disallowed = follow_sets_without_terminal(fixture_disallowed(f), f.def.ignore_terminal);
  auto vocab = random_path_vocab(3, 400, "{}[]\",: \n0-1.e+truenlfas\\u", 6);
  VocabPartitionList parts = partition_vocab_char_type(*vocab);
  // The parallel vector gets its full size beforehand, so each task writes only its own slot and
  // nothing is reallocated while tasks run.
  std::vector<std::vector<std::uint8_t>> serial, parallel(parts->partitions.size());
  for (std::size_t i = 0; i < parts->partitions.size(); ++i) {
    serial.push_back(classify_terminal_paths(partition_label(i), *f.tokenizer, *parts->partitions[i], disallowed, n, nullptr));
  }
  // Declared outside the loop so that it outlives the tasks; parallel_for returns only when all of
  // them are done.
  ClassificationByteSetsCell cell;
  tbb::parallel_for(std::size_t{0}, parts->partitions.size(), [&](std::size_t i) {
    parallel[i] = classify_terminal_paths(partition_label(i), *f.tokenizer, *parts->partitions[i], disallowed, n, &cell);
  });
  EXPECT_EQ(parallel, serial);
}

TEST(TerminalPathClassification, EdgeCasesAndTheStrictReference) {
  const GrammarFixture f = testing::grammar_fixture(LITERAL_QVEL);
  const std::uint32_t n = f.num_terminals();
  const DisallowedFollows disallowed = fixture_disallowed(f);
  // One-byte tokens have no split: nothing is L2P, touched terminals are L1.
  auto singles = ds::vocab_from_pairs({{0, "a"}, {1, "b"}, {2, "x"}});
  const std::vector<std::uint8_t> codes = classify_terminal_paths("p0", *f.tokenizer, *singles, disallowed, n, nullptr);
  for (std::uint8_t code : codes) EXPECT_NE(code, 2);
  // A copy, so that the fixture's own DFA stays intact for the calls further down.
  DFA no_groups = f.tokenizer->dfa();
  // Every per-state set shrinks to zero bits together with the group table, which keeps the copy
  // consistent with a tokenizer of zero terminals. The classification must then return an empty
  // vector.
  for (auto& st : no_groups.states) st.finalizers = st.possible_future = ds::bitset_new_zeroed(0);
  no_groups.group_id_to_u8set.clear();
  const automata::lexer::Tokenizer none(std::move(no_groups), 0);
  EXPECT_TRUE(classify_terminal_paths("p0", none, *singles, {}, 0, nullptr).empty());

  setenv("QUARVEL_TERMINAL_PATH_STRICT_REFERENCE", "0", 1);
  EXPECT_EQ(classify_terminal_paths("p0", *f.tokenizer, *singles, disallowed, n, nullptr), codes);  // no candidates
  // The smallest token with a split: "a" ends after one byte and "b" may follow it, so at least
  // one code must be 2 with the reference check active.
  auto pairs = ds::vocab_from_pairs({{0, "ab"}});
  const std::vector<std::uint8_t> with_reference = classify_terminal_paths("p0", *f.tokenizer, *pairs, disallowed, n, nullptr);
  EXPECT_GT(std::count(with_reference.begin(), with_reference.end(), 2), 0);
  unsetenv("QUARVEL_TERMINAL_PATH_STRICT_REFERENCE");
}

// The references on single tokens, on both lexer forms: the fused line's
// split_checks and the exact line's suffixes_evaluated count the splits
// where a candidate ends, allowed_pairs the pairs that may follow.
TEST(DirectBoundaryReferences, SingleTokensOnBothLexerForms) {
  // The expected numbers for one token: terminals in the result, splits where a candidate ends,
  // and allowed pairs. For "ab" with both orders allowed, "a" ends at split 1 and "b" starts
  // there, giving 2, 1 and 1.
  struct Case {
    const char* grammar;
    const char* token;
    std::uint64_t two_plus, splits, pairs;
  };
  const std::vector<Case> cases = {
      {"start s;\nnt s ::= (\"a\" | \"b\")+;\n", "ab", 2, 1, 1},
      // No candidate match holds "x": the walk dies at once.
      {"start s;\nnt s ::= (\"a\" | \"b\")+;\n", "xab", 0, 0, 0},
      // "a" ends at the split but "b" may not follow it.
      {"start s;\nnt s ::= \"b\" \"a\";\n", "ab", 0, 1, 0},
      {"start s;\nnt s ::= (\"a\" | \"b\")+;\n", "a", 0, 0, 0},
  };
  for (const Case& c : cases) {
    for (const bool singletons : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.grammar << c.token << " singletons=" << singletons);
      const GrammarFixture f = testing::grammar_fixture(c.grammar, singletons);
      const std::uint32_t n = f.num_terminals();
      const DisallowedFollows disallowed = fixture_disallowed(f);
      const ClassificationByteSets sets = classify_bytesets(f.tokenizer->dfa(), n);
      ds::BitSet h = ds::bitset_new_zeroed(n);
      // All terminals are made candidates, bypassing the candidate filter, so the counts depend on
      // the references alone.
      for (std::uint32_t t = 0; t < n; ++t) h.insert(t);
      const std::vector<std::uint32_t> relevant = candidate_future_states(sets, h.words, 0, sets.state_count());
      auto vocab = ds::vocab_from_pairs({{5, c.token}});
      // Must be set before both calls, since the counters are read from the profile lines that
      // they write to stderr.
      setenv("QUARVEL_PROFILE_COMPILE", "", 1);
      ::testing::internal::CaptureStderr();
      const TerminalPathResult fused = terminal_path_fused_nfa(*f.tokenizer, *vocab, disallowed, h, relevant);
      const TerminalPathResult exact = terminal_path_exact(*f.tokenizer, *vocab, disallowed, h, relevant);
      const std::string err = ::testing::internal::GetCapturedStderr();
      unsetenv("QUARVEL_PROFILE_COMPILE");
      EXPECT_EQ(fused.two_plus, exact.two_plus);
      EXPECT_EQ(exact.two_plus.popcount(), c.two_plus);
      // There is one witness slot per terminal, even when no boundary is found.
      EXPECT_EQ(exact.witnesses.size(), n);
      const std::string counts = " split_checks=" + std::to_string(c.splits) + " allowed_pairs=" + std::to_string(c.pairs);
      // The trailing field name closes the number, so that an expected 1 does not match a printed
      // 10.
      EXPECT_NE(err.find(counts + " two_plus="), std::string::npos) << err;
      const std::string evaluated =
          " suffixes_evaluated=" + std::to_string(c.splits) + " allowed_pairs=" + std::to_string(c.pairs);
      EXPECT_NE(err.find(evaluated + " two_plus="), std::string::npos) << err;
      // One merged start; the trie holds the token's first length - 1 bytes.
      const std::string nodes = " start_states=1 nodes=" + std::to_string(std::string_view(c.token).size());
      EXPECT_NE(err.find("[quarvel/profile][terminal_path_exact] tokens=1 active="), std::string::npos) << err;
      EXPECT_NE(err.find(nodes), std::string::npos) << err;
      // The sizes before merging must be those of the full DFA and of the relevant state list. The
      // number of view states is left open.
      EXPECT_NE(err.find("[quarvel/profile][terminal_path_exact_view] raw_states=" +
                         std::to_string(f.tokenizer->dfa().state_count()) + " raw_start_states=" +
                         std::to_string(relevant.size()) + " view_states="),
                std::string::npos)
          << err;
    }
  }
}

TEST(TerminalPathClassification, WitnessDumpSelectsPartitionsByExactLabel) {
  const GrammarFixture f = testing::grammar_fixture(LITERAL_QVEL);
  const DisallowedFollows disallowed = fixture_disallowed(f);
  auto vocab = ds::vocab_from_pairs({{4, "ab"}});
  // Runs one classification under the given selector and returns what it printed. The variable is
  // removed again before the next call, so the selectors do not mix.
  auto dump = [&](const char* value, const std::string& label) {
    setenv("QUARVEL_DUMP_TERMINAL_PATH_WITNESSES", value, 1);
    ::testing::internal::CaptureStderr();
    classify_terminal_paths(label, *f.tokenizer, *vocab, disallowed, f.num_terminals(), nullptr);
    unsetenv("QUARVEL_DUMP_TERMINAL_PATH_WITNESSES");
    return ::testing::internal::GetCapturedStderr();
  };
  // The selector is not trimmed: "p1" with a trailing blank picks nothing. The bare number "1"
  // below picks the same partition as "p1".
  EXPECT_EQ(dump("p1 ", "p1"), "");
  EXPECT_EQ(dump("p2", "p1"), "");
  const std::string lines = dump("p1", "p1");
  EXPECT_EQ(lines, dump("1", "p1"));
  // "a" ends and "b" begins at split 1 of token 4.
  EXPECT_NE(lines.find("[quarvel/dump][terminal_path_witness] partition=p1 terminal="), std::string::npos);
  // The bytes 97 and 98 are "ab". The check stops before the terminal ids, which depend on how the
  // fixture numbers them.
  EXPECT_NE(lines.find(" heuristic_two_plus=1 exact_two_plus=1 witness=Some(TerminalBoundaryWitness { token_id: 4, "
                       "token_bytes: [97, 98], split_position: 1, terminal_1: "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" expr=Some("), std::string::npos);
}

// ---- the pieces ----

TEST(RecordBoundaryPairs, PairsWitnessesAndTheSuccessorMask) {
  // Three terminals; 0 may be followed by 0 and 2, 1 by everything.
  const std::vector<std::uint64_t> allowed = {0b101, 0b111, 0b000};
  // The successor mask starts with all bits set to show that a call overwrites it, whereas
  // two_plus gathers bits over several calls.
  std::vector<std::uint64_t> two_plus(1, 0), succ(1, ~0ull);
  // Bit 3 lies outside the three terminals and is ignored, so no pair is counted and the successor
  // mask becomes zero.
  EXPECT_EQ(record_boundary_pairs(std::vector<std::uint64_t>{0b1000}, std::vector<std::uint64_t>{0b111}, allowed, 1, 3,
                                  two_plus, succ, nullptr),
            0u);
  EXPECT_EQ(two_plus[0], 0u);
  EXPECT_EQ(succ[0], 0u);
  WitnessSlots slots(3);
  // Slot 2 is filled beforehand, to show that the first witness of a terminal is kept.
  slots[2] = TerminalBoundaryWitness{99, "old", 1, 2, 2};
  WitnessSink sink{slots, "ab", 7, 1};
  // Terminals 0 and 1 end, 0 and 2 start. Terminal 0 allows both starts and so does 1, which makes
  // four pairs; the union of both sides is 0b111 and the successors are 0b101.
  EXPECT_EQ(record_boundary_pairs(std::vector<std::uint64_t>{0b011}, std::vector<std::uint64_t>{0b101}, allowed, 1, 3,
                                  two_plus, succ, &sink),
            4u);
  EXPECT_EQ(two_plus[0], 0b111u);
  EXPECT_EQ(succ[0], 0b101u);
  EXPECT_EQ(slots[0], (TerminalBoundaryWitness{7, "ab", 1, 0, 0}));  // (h, h) names h twice
  EXPECT_EQ(slots[1], (TerminalBoundaryWitness{7, "ab", 1, 1, 0}));
  EXPECT_EQ(slots[2]->token_id, 99u);  // a filled slot keeps its witness
  // The same call without a sink must yield the same masks: collecting witnesses may not change
  // the result.
  std::vector<std::uint64_t> again(1, 0), succ2(1, 0);
  record_boundary_pairs(std::vector<std::uint64_t>{0b011}, std::vector<std::uint64_t>{0b101}, allowed, 1, 3, again,
                        succ2, nullptr);
  EXPECT_EQ(again, two_plus);
  EXPECT_EQ(succ2, succ);
  EXPECT_EQ(witness_debug(*slots[1]),
            "TerminalBoundaryWitness { token_id: 7, token_bytes: [97, 98], split_position: 1, terminal_1: 1, "
            "terminal_2: 0 }");
}

using automata::lexer::Expr;

// Makes count distinct strings by writing i in base 26, lowest digit first: with width 2, 26 gives
// "ab" and 27 gives "bb". They stay distinct only while count is at most 26 to the power of width.
Expr choice_of(int count, int width) {
  std::vector<Expr> items;
  for (int i = 0; i < count; ++i) {
    std::string s(width, 'a');
    for (int k = 0, v = i; k < width; ++k, v /= 26) s[k] = char('a' + v % 26);
    items.push_back(Expr::u8_seq(s));
  }
  return Expr::choice(std::move(items));
}

// Starts the leaf and byte counters at zero for each expression, because expand_finite_literals
// adds to them throughout the whole tree.
std::optional<LiteralSet> expand(const Expr& e) {
  std::uint64_t leaves = 0, bytes = 0;
  return expand_finite_literals(e, leaves, bytes);
}

TEST(FiniteLiteralExpansion, ListsAndLimits) {
  EXPECT_EQ(expand(Expr::u8_seq("ab")), (LiteralSet{"ab"}));
  EXPECT_EQ(expand(Expr::choice({Expr::u8_seq("b"), Expr::u8_seq("a")})), (LiteralSet{"a", "b"}));
  EXPECT_EQ(expand(Expr::choice({Expr::u8_seq("a"), Expr::u8_seq("a")})), (LiteralSet{"a"}));
  EXPECT_EQ(expand(Expr::seq({Expr::choice({Expr::u8_seq("a"), Expr::u8_seq("b")}),
                              Expr::choice({Expr::u8_seq("c"), Expr::u8_seq("d")})})),
            (LiteralSet{"ac", "ad", "bc", "bd"}));
  // A sequence of nothing matches the empty string, while a choice of nothing matches no string at
  // all, so the two results differ.
  EXPECT_EQ(expand(Expr::seq({})), (LiteralSet{""}));
  EXPECT_EQ(expand(Expr::choice({})), (LiteralSet{}));
  EXPECT_EQ(expand(Expr::shared(Expr::u8_seq("\xff"))), (LiteralSet{"\xff"}));
  // 16 x 16 strings fit, 17 x 17 do not.
  EXPECT_EQ(expand(Expr::seq({choice_of(16, 1), choice_of(16, 1)}))->size(), 256u);
  // 17 x 17 makes 289 strings from only 34 leaves, so it is the size of the product that fails
  // here, not the leaf count.
  EXPECT_FALSE(expand(Expr::seq({choice_of(17, 1), choice_of(17, 1)})));
  // 256 leaves succeed; 257 fail even when they deduplicate to one string.
  EXPECT_EQ(expand(choice_of(256, 2))->size(), 256u);
  EXPECT_FALSE(expand(Expr::choice(std::vector<Expr>(257, Expr::u8_seq("a")))));
  // Splits 257 leaves over two choices, 200 and 57. Each choice collapses to "a" and the product
  // is just "aa", so only a leaf count kept across both parts can reject it.
  std::vector<Expr> spread;
  for (int i = 0; i < 257; ++i) spread.push_back(Expr::seq({Expr::u8_seq("a")}));
  EXPECT_FALSE(expand(Expr::seq({Expr::choice(std::vector<Expr>(spread.begin(), spread.begin() + 200)),
                                 Expr::choice(std::vector<Expr>(spread.begin(), spread.begin() + 57))})));
  // Leaf bytes: 16384 succeed, 16385 fail.
  EXPECT_TRUE(expand(Expr::choice({Expr::u8_seq(std::string(16000, 'a')), Expr::u8_seq(std::string(384, 'b'))})));
  EXPECT_FALSE(expand(Expr::choice({Expr::u8_seq(std::string(16000, 'a')), Expr::u8_seq(std::string(385, 'b'))})));
  automata::lexer::U8Set one;
  one.insert('a');
  // A class of one byte and a fixed repeat describe finite sets too, but the expansion refuses
  // both kinds of node.
  EXPECT_FALSE(expand(Expr::u8_class(one)));
  EXPECT_FALSE(expand(Expr::repeat(Expr::u8_seq("a"), 2, 2)));
  EXPECT_EQ(expand(Expr::choice({Expr::epsilon(), Expr::u8_seq("a")})), (LiteralSet{"", "a"}));
  // The terminal version is stricter than the expansion: it rejects a set that contains the empty
  // string and a set with no strings.
  EXPECT_FALSE(terminal_literal_set(Expr::choice({Expr::epsilon(), Expr::u8_seq("a")})));
  EXPECT_FALSE(terminal_literal_set(Expr::choice({})));
  EXPECT_EQ(terminal_literal_set(Expr::choice({Expr::u8_seq("b"), Expr::u8_seq("a")})), (LiteralSet{"a", "b"}));
}

// One row of the scan table. Terminal i owns literals[i], and two_plus lists the expected
// terminals in ascending order.
struct LiteralScanCase {
  std::vector<LiteralSet> literals;
  bool second_after_first;
  std::vector<std::string> tokens;
  std::vector<std::uint32_t> two_plus;
};

TEST(FiniteLiteralScan, TableOfCases) {
  // In the "bc" row, "abc" may have begun in an earlier token, but it ends at the token's end and
  // not at a split, so nothing is found. In the "xab" row no literal ends after "x", so the later
  // "a" has no boundary to start from.
  const std::vector<LiteralScanCase> cases = {
      {{{"a"}, {"b"}}, true, {"ab"}, {0, 1}},
      {{{"a"}, {"b"}}, false, {"ab"}, {}},
      {{{"a"}, {"b"}}, true, {"xab"}, {}},
      {{{"abc"}, {"x"}}, true, {"bc"}, {}},
      {{{"a"}, {"b"}, {"c"}}, true, {"abc"}, {0, 1, 2}},
      {{{"a"}, {"b"}}, true, {"a", "b", ""}, {}},
      // The whole rest can begin a literal: "a" then the start of "bcd".
      {{{"a"}, {"bcd"}}, true, {"abc"}, {0, 1}},
  };
  for (const LiteralScanCase& c : cases) {
    const std::uint32_t n = static_cast<std::uint32_t>(c.literals.size());
    std::vector<std::uint32_t> candidates(n);
    for (std::uint32_t i = 0; i < n; ++i) candidates[i] = i;
    DisallowedFollows disallowed;
    // The key is the terminal that ends, and its set holds those that may not follow. A terminal
    // without an entry has no restriction, so the empty map allows every pair.
    if (!c.second_after_first) {
      ds::BitSet set = ds::bitset_new_zeroed(n);
      set.insert(1);
      disallowed.emplace(0, set);
    }
    ds::VocabPairs pairs;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) pairs.emplace_back(i, c.tokens[i]);
    auto result = terminal_path_finite_literals(candidates, c.literals, *ds::vocab_from_pairs(pairs), disallowed, n);
    ASSERT_TRUE(result);
    std::vector<std::uint32_t> got;
    result->two_plus.for_each([&](std::uint64_t t) { got.push_back(t); });
    EXPECT_EQ(got, c.two_plus) << c.tokens[0];
  }
  // A single pair serves as the witness for both of its terminals, so the two slots hold equal
  // values.
  auto result = terminal_path_finite_literals({0, 1}, {{"a"}, {"b"}}, *ds::vocab_from_pairs({{5, "ab"}}), {}, 2);
  const TerminalBoundaryWitness w{5, "ab", 1, 0, 1};
  EXPECT_EQ(result->witnesses[0], w);
  EXPECT_EQ(result->witnesses[1], w);
}

TEST(FiniteLiteralScan, GivesUpBeyondTheNodeLimitOfTheSuffixTrie) {
  // A random literal of L bytes has about L (L + 1) / 2 suffix-trie nodes but
  // only L + 1 prefix-trie nodes: 400 bytes overflow 65535, 300 fit.
  std::mt19937 rng(5);
  // Random bytes keep the suffixes from sharing nodes. A literal of 400 equal bytes would need
  // only one chain, as each suffix would be a prefix of the longest.
  std::string literal(400, '\0');
  for (char& c : literal) c = static_cast<char>(rng());
  auto vocab = ds::vocab_from_pairs({{0, "ab"}});
  // 400 bytes give about 80200 nodes and 300 give about 45150, on either side of the limit. Beyond
  // it the scan returns no result instead of a partial one.
  EXPECT_FALSE(terminal_path_finite_literals({0}, {{literal}}, *vocab, {}, 1));
  EXPECT_TRUE(terminal_path_finite_literals({0}, {{literal.substr(0, 300)}}, *vocab, {}, 1));
}

TEST(CandidateDfa, InternStepAndTheEpsilonClosureStamps) {
  const GrammarFixture f = testing::grammar_fixture(LITERAL_QVEL, /*singletons=*/true);
  const DFA& dfa = f.tokenizer->dfa();
  ASSERT_TRUE(dfa.has_epsilon_targets());
  const ClassificationByteSets sets = classify_bytesets(dfa, f.num_terminals());
  // The identity mapping, so candidate indices and terminal ids are the same here.
  std::vector<std::uint32_t> remap(f.num_terminals());
  for (std::uint32_t t = 0; t < remap.size(); ++t) remap[t] = t;
  // The automaton must behave the same with and without the precomputed byte edges, so all checks
  // run for both.
  for (const ByteEdges* edges : {static_cast<const ByteEdges*>(nullptr), &sets.byte_edges}) {
    CandidateDfa c(dfa, &remap, edges, 1, true);
    // The empty set is the dead state and takes up no slot, so the state count remains zero.
    EXPECT_EQ(c.intern({}), CANDIDATE_DEAD);
    EXPECT_EQ(c.state_count(), 0u);
    const std::uint32_t s0 = c.intern(epsilon_closure_of_state(dfa, 0));
    // Interning the members in reverse must find the same state: identity depends on the set, not
    // on the order in which it is given.
    EXPECT_EQ(c.intern({c.members(s0).rbegin(), c.members(s0).rend()}), s0);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(c.step(CANDIDATE_DEAD, b), CANDIDATE_DEAD);
    // Every step equals the lexer's own subset step.
    for (unsigned char b : std::string("abcdz")) {
      // The letter z occurs in no literal, so it covers the step into the dead state, which the
      // lexer shows as an empty set.
      const std::uint32_t next = c.step(s0, b);
      const StateSet want = automata::lexer::step_states(dfa, c.members(s0), b);
      if (want.empty()) {
        EXPECT_EQ(next, CANDIDATE_DEAD);
      } else {
        EXPECT_EQ(c.members(next), std::vector<std::uint32_t>(want.begin(), want.end()));
      }
      // A repeated step must return the same id rather than intern the target set a second time.
      EXPECT_EQ(c.step(s0, b), next);
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
