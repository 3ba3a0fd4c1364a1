// The partition against the one-string walk: every token's top-level
// program, and its program from every source (full, or derived from its
// base), is the program `walk_token_program` gives its bytes from that
// source's lexer states, with branches naming the top-level programs of the
// remainders; each source's roots are the programs its tokens read; the
// build is the same on one thread and on many; and the index read with the
// build's notes is the one read off the tables alone. A full source numbers
// its programs in the order its strings (in entry order) first give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <tbb/task_arena.h>

#include "support/lexer_exprs.hpp"
#include "automata/lexer/compile.hpp"
#include "runtime/artifact/internal/token_program_stages.hpp"
#include "runtime/artifact/token_program_build.hpp"
#include "runtime/codec/record_wire.hpp"
#include "runtime/constraint.hpp"

namespace quarvel::runtime {
namespace {

using automata::lexer::Expr;
using test_support::chars;
using test_support::lit;
using test_support::plus;

Expr quoted(Expr body) { return Expr::seq({lit("\""), std::move(body), lit("\"")}); }

struct Lexer {
  const char* name;
  std::vector<Expr> terminals;
};

// Lexers whose states make many sources: a string that counts its bytes (a
// chain of states, each a shift of the next, as a bounded key gives), a
// string loop beside literals that end inside it, punctuation, and strings
// told apart by their first letter alone (as a schema's keys give), whose
// states inside walk alike but for the terminal they finish, also where
// each counts its bytes (a chain of tens of states per key, which walks
// alike too, renamed state for state), and a string that counts far past
// the longest token (whose states walk alike to the depth the tokens reach
// but for those near the end of the count), and one whose count runs out
// just past most tokens (whose states walk alike only to a shallower depth,
// the few tokens that run deeper walked from each).
std::vector<Lexer> lexers() {
  const char* body = "abcdefgh ,:";
  auto keyed = [&](const char* first) { return Expr::seq({lit(first), Expr::repeat(chars(body), 0, std::nullopt), lit("\"")}); };
  auto long_keyed = [&](const char* first) { return Expr::seq({lit(first), Expr::repeat(chars(body), 0, 60), lit("\"")}); };
  return {
      {"keyed strings", {keyed("\"a"), keyed("\"b"), keyed("\"c"), lit(","), lit(":"), plus(chars(" "))}},
      {"bounded string", {quoted(Expr::repeat(chars(body), 0, 12)), lit(","), lit(":"), plus(chars(" "))}},
      {"string and literals",
       {quoted(Expr::repeat(chars(body), 0, std::nullopt)), lit("\"abc\""), lit("\"ab"), lit(","), lit("{"), lit("}"),
        plus(chars("0123456789"))}},
      {"runs", {plus(chars("ab")), lit("b"), lit("ba,"), lit(","), plus(chars(" "))}},
      {"long keys", {long_keyed("\"a"), long_keyed("\"b"), long_keyed("\"c"), lit(","), lit(":"), plus(chars(" "))}},
      {"long bounded string", {quoted(Expr::repeat(chars(body), 0, 48)), lit(","), lit(":"), plus(chars(" "))}},
      {"string counted past most tokens", {quoted(Expr::repeat(chars(body), 0, 20)), lit(","), lit(":"), plus(chars(" "))}},
  };
}

automata::lexer::Tokenizer tokenizer_of(const Lexer& lexer) {
  const auto count = static_cast<std::uint32_t>(lexer.terminals.size());
  return automata::lexer::Tokenizer(
      automata::lexer::compile_plan(automata::lexer::GroupOpLowering{lexer.terminals, std::nullopt, {}, {}, count}),
      count);
}

// Random strings over the lexers' bytes and a few others, some ids sharing
// their bytes (alias groups), and gaps in the ids.
TokenBytes random_vocabulary(std::uint32_t seed, std::size_t count) {
  std::mt19937 rng(seed);
  const std::string alphabet = "abcdefgh ,:\"{}0129\xc3\xa9\xff";
  TokenBytes out;
  std::vector<std::string> made;
  std::uint32_t id = 0;
  while (out.size() < count) {
    id += 1 + (rng() % 5 == 0 ? rng() % 40 : 0);
    std::string s;
    if (!made.empty() && rng() % 23 == 0) {
      s = made[rng() % made.size()];
    } else if (rng() % 3 == 0) {
      // An opened string, as keys and values start.
      s = "\"";
      for (int n = static_cast<int>(rng() % 13); n > 0; --n) s.push_back("abcdefgh "[rng() % 9]);
    } else {
      for (int n = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 16 : 6)); n > 0; --n) s.push_back(alphabet[rng() % alphabet.size()]);
    }
    made.push_back(s);
    out.emplace(id, s);
  }
  return out;
}

using ProgramKey = std::tuple<bool, std::vector<std::uint32_t>, std::vector<std::pair<std::uint32_t, std::uint32_t>>>;
ProgramKey key(const DynamicTokenProgram& p) { return {p.accept, p.end_states, p.branches}; }

using WordList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
WordList listed(std::span<const TokenWord> words) {
  WordList out;
  for (const TokenWord& w : words) out.emplace_back(w.index, w.bits);
  return out;
}
void expect_same_words(const ProgramTokenWords& a, const ProgramTokenWords& b, const std::string& where) {
  ASSERT_EQ(a.programs(), b.programs()) << where;
  for (std::size_t p = 0; p < a.programs(); ++p) EXPECT_EQ(listed(a.of(p)), listed(b.of(p))) << where << " program " << p;
  EXPECT_EQ(listed(a.all), listed(b.all)) << where;
}

// The bytes a save writes for the partition.
std::vector<std::uint8_t> saved_bytes(const DynamicTokenProgramPartition& q) {
  std::vector<std::uint8_t> out;
  platform::PayloadWriter w(out);
  codec::write_token_program_partition(w, q);
  return out;
}

// The rows of one automaton for a source's lexer states together.
std::uint32_t source_row(LexerSubsetAutomaton& automaton, const std::vector<std::uint32_t>& states) {
  std::vector<std::uint32_t> members;
  for (std::uint32_t s : states) {
    auto m = automaton.members(automaton.closure_row(s));
    members.insert(members.end(), m.begin(), m.end());
  }
  return automaton.intern_subset(members);
}

// With `random_fixture` the vocabulary is one of `random_vocabulary`'s, big
// enough for the lexers to make several sources; a few strings need not.
void expect_partition_of_walks(const DynamicTokenProgramPartition& p, const TokenProgramVocab& v,
                               const automata::lexer::Tokenizer& tokenizer, const std::string& where,
                               bool random_fixture = true) {
  LexerSubsetAutomaton automaton(tokenizer.dfa(), tokenizer.epsilon_closure_table());
  std::map<ProgramKey, std::uint32_t> top;
  for (std::uint32_t i = 0; i < p.programs.size(); ++i) ASSERT_TRUE(top.emplace(key(p.programs[i]), i).second) << where;
  // The top-level program of every suffix, shortest first, by the one-string walk.
  std::vector<std::uint32_t> node_programs(v.registry.node_count(), 0);
  const std::uint32_t start = automaton.closure_row(0);
  // Numbered in the order their first suffixes come, shortest first, after
  // the empty string's.
  std::uint32_t numbered = 1;
  for (std::uint32_t n : v.by_length) {
    const auto it = top.find(key(walk_token_program(v.registry, node_programs, automaton, start, n)));
    ASSERT_NE(it, top.end()) << where << " suffix " << n;
    node_programs[n] = it->second;
    if (n == 0) continue;
    if (it->second == numbered) ++numbered;
    else EXPECT_LT(it->second, numbered) << where << " suffix " << n;
  }
  EXPECT_EQ(numbered, p.programs.size()) << where;
  ASSERT_EQ(p.token_programs.size(), v.table_size) << where;
  std::set<std::uint32_t> present;
  // The top level's roots are the programs its strings read.
  std::set<std::uint16_t> top_read;
  for (std::size_t j = 0; j < v.entries.size(); ++j) {
    top_read.insert(static_cast<std::uint16_t>(node_programs[v.string_nodes[j]]));
    for (std::uint32_t id : v.entry_ids.of(j)) {
      present.insert(id);
      EXPECT_EQ(p.token_programs[id], node_programs[v.string_nodes[j]]) << where << " token " << id;
    }
  }
  EXPECT_EQ(p.root_programs, std::vector<std::uint16_t>(top_read.begin(), top_read.end())) << where;
  for (std::uint32_t id = 0; id < p.token_programs.size(); ++id)
    if (!present.count(id)) EXPECT_EQ(p.token_programs[id], NO_PROGRAM) << where << " token " << id;

  auto single = [&](std::uint32_t state) -> const DynamicSourceTokenProgramPartition* {
    for (const auto& s : p.sources)
      if (s.source_states == std::vector<std::uint32_t>{state}) return &s;
    return nullptr;
  };
  std::size_t derived = 0;
  for (const DynamicSourceTokenProgramPartition& s : p.sources) {
    const std::string at = where + " source " + std::to_string(s.source_states.front());
    const DynamicSourceTokenProgramPartition* base = s.base_source_state ? single(*s.base_source_state) : nullptr;
    if (s.base_source_state) {
      ASSERT_NE(base, nullptr) << at;
      ++derived;
    }
    const std::uint32_t row = source_row(automaton, s.source_states);
    std::set<std::uint16_t> read;
    // A full source numbers its programs in the order its strings first
    // give them, token or not.
    std::vector<DynamicTokenProgram> met;
    std::set<ProgramKey> seen;
    for (std::size_t j = 0; j < v.entries.size(); ++j) {
      const DynamicTokenProgram expected =
          walk_token_program(v.registry, node_programs, automaton, row, v.string_nodes[j], v.entries[j].second);
      if (seen.insert(key(expected)).second) met.push_back(expected);
      for (std::uint32_t id : v.entry_ids.of(j)) {
        const std::uint16_t code = s.token_programs[id];
        const std::string token = at + " token " + std::to_string(id) + " \"" + v.entries[j].second + "\"";
        if (!base) {
          ASSERT_LT(code, s.programs.size()) << token;
          EXPECT_EQ(s.programs[code], expected) << token;
          read.insert(code);
        } else if (code == NO_PROGRAM) {
          EXPECT_EQ(base->programs[base->token_programs[id]], expected) << token;
        } else if (code & BASE_PROGRAM_BIT) {
          EXPECT_EQ(base->programs[code & ~BASE_PROGRAM_BIT], expected) << token;
        } else {
          ASSERT_LT(code, s.programs.size()) << token;
          EXPECT_EQ(s.programs[code], expected) << token;
          read.insert(code);
        }
      }
    }
    // The ids that no string has hold no program, though a full table
    // starts from the dead one (the fixture's ids leave gaps).
    if (!base)
      for (std::uint32_t id = 0; id < s.token_programs.size(); ++id)
        if (!present.count(id)) EXPECT_EQ(s.token_programs[id], NO_PROGRAM) << at << " token " << id;
    EXPECT_EQ(s.root_programs, std::vector<std::uint16_t>(read.begin(), read.end())) << at;
    if (!base) EXPECT_EQ(s.programs, met) << at;
    std::set<ProgramKey> distinct;
    for (const DynamicTokenProgram& q : s.programs) distinct.insert(key(q));
    EXPECT_EQ(distinct.size(), s.programs.size()) << at;
  }
  // The lexers are chosen so that some sources are patches over others.
  if (!random_fixture) return;
  EXPECT_GE(p.sources.size(), 2u) << where;
  if (std::string(where).find("bounded") != std::string::npos) EXPECT_GT(derived, 0u) << where;
}

// A sparse table is its dense table: equal to it and only to it, whichever
// form the other side has, so a load that compares a built partition with
// a saved one still refuses any entry that differs.
TEST(SourceTokenTable, SparseAndDenseFormsCompareByTheirEntries) {
  const std::uint16_t N = NO_PROGRAM;
  const SourceTokenTable sparse = SourceTokenTable::sparse(9, {1, 4, 5}, {7, BASE_PROGRAM_BIT | 2, 0});
  const std::vector<std::uint16_t> entries{N, 7, N, N, BASE_PROGRAM_BIT | 2, 0, N, N, N};
  EXPECT_EQ(sparse.with_dense([](const std::vector<std::uint16_t>& t) { return t; }), entries);
  for (std::size_t t = 0; t < entries.size(); ++t) EXPECT_EQ(sparse[t], entries[t]) << t;
  EXPECT_EQ(sparse, SourceTokenTable(entries));
  EXPECT_EQ(SourceTokenTable(entries), sparse);
  // Named ids may name NO_PROGRAM and still be the same table.
  EXPECT_EQ(sparse, SourceTokenTable::sparse(9, {0, 1, 4, 5, 8}, {N, 7, BASE_PROGRAM_BIT | 2, 0, N}));
  struct Case {
    const char* what;
    std::size_t at;     // the entry changed in the dense form
    std::uint16_t to;
  };
  for (const Case& c : {Case{"before the first named id", 0, 3}, Case{"between named ids", 2, 3},
                        Case{"at a named id", 4, BASE_PROGRAM_BIT | 3}, Case{"to NO_PROGRAM at a named id", 5, N},
                        Case{"after the last named id", 8, 0}}) {
    std::vector<std::uint16_t> other = entries;
    other[c.at] = c.to;
    EXPECT_FALSE(sparse == SourceTokenTable(other)) << c.what;
    EXPECT_FALSE(SourceTokenTable(other) == sparse) << c.what;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint16_t> named;
    for (std::uint32_t t = 0; t < other.size(); ++t)
      if (other[t] != N) ids.push_back(t), named.push_back(other[t]);
    EXPECT_FALSE(sparse == SourceTokenTable::sparse(9, ids, named)) << c.what;
  }
  std::vector<std::uint16_t> longer = entries;
  longer.push_back(N);
  EXPECT_FALSE(sparse == SourceTokenTable(longer));
  // A change through the table makes it dense with the same entries first.
  SourceTokenTable changed = sparse;
  changed[2] = 3;
  EXPECT_FALSE(changed.is_sparse());
  std::vector<std::uint16_t> expected = entries;
  expected[2] = 3;
  EXPECT_EQ(changed, SourceTokenTable(expected));
}

// Each entry's extensions are the entries after it that its string is a
// proper prefix of, and their bytes past its length; the walks skip them on
// that basis, so an extension missed or a byte left out would give them
// the wrong program.
TEST(TokenProgramVocab, ExtensionsAreTheLongerStringsOfAPrefixAndTheirBytes) {
  TokenBytes bytes;
  const std::vector<std::string> strings{"", "a", "ab", "abc", "abd", "ac", "b", "ba", "c"};
  for (std::uint32_t i = 0; i < strings.size(); ++i) bytes.emplace(i, strings[i]);
  const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(bytes);
  const TokenProgramVocab v = prepare_token_program_vocab(vocab.vocab, vocab.aliases);
  ASSERT_EQ(v.entries.size(), strings.size());
  for (std::size_t j = 0; j < v.entries.size(); ++j) {
    const std::string& s = v.entries[j].second;
    std::size_t end = j + 1;
    std::array<std::uint64_t, 4> added{};
    for (; end < v.entries.size() && v.entries[end].second.starts_with(s); ++end)
      for (std::size_t i = s.size(); i < v.entries[end].second.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(v.entries[end].second[i]);
        added[c / 64] |= std::uint64_t{1} << (c % 64);
      }
    EXPECT_EQ(v.extension_end[j], end) << "'" << s << "'";
    EXPECT_EQ(v.extension_bytes[j], added) << "'" << s << "'";
  }
  // The fixture's own reading: "ab" ends before "ac" and adds c and d.
  EXPECT_EQ(v.entries[2].second, "ab");
  EXPECT_EQ(v.extension_end[2], 5u);
  EXPECT_EQ(v.extension_bytes[2], (std::array<std::uint64_t, 4>{0, (std::uint64_t{1} << ('c' - 64)) | (std::uint64_t{1} << ('d' - 64)), 0, 0}));
}

// The walks' steps go to the rows the subset automaton's own step makes,
// also where a row of one lexer state is stepped without forming its
// subset, and a step's word says whether its row finishes a terminal:
// every row reached from lexer state 0, on every byte.
TEST(LexerRowSteps, StepsAreTheSubsetSteps) {
  for (const Lexer& lexer : lexers()) {
    const automata::lexer::Tokenizer tokenizer = tokenizer_of(lexer);
    LexerRowSteps steps(tokenizer.dfa(), tokenizer.epsilon_closure_table());
    LexerSubsetAutomaton plain(tokenizer.dfa(), tokenizer.epsilon_closure_table());
    std::vector<std::uint32_t> rows{steps.start_row()};
    std::set<std::uint32_t> seen{steps.start_row()};
    std::size_t alone = 0, finishing = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::span<const std::uint32_t> members = steps.automaton().members(rows[i]);
      alone += members.size() == 1;
      std::vector<std::uint32_t> list(members.begin(), members.end());
      const std::uint32_t plain_row = plain.intern_subset(list);
      for (int byte = 0; byte < 256; ++byte) {
        // Learnt as a word first on every other row: the word and the row
        // agree whichever asked first.
        const std::uint32_t first_word = i % 2 == 0 ? steps.step_word(rows[i], static_cast<std::uint8_t>(byte)) : 0;
        const std::uint32_t next = steps.step(rows[i], static_cast<std::uint8_t>(byte));
        const std::uint32_t word = steps.step_word(rows[i], static_cast<std::uint8_t>(byte));
        if (i % 2 == 0) ASSERT_EQ(first_word, word) << lexer.name << " row " << rows[i] << " byte " << byte;
        ASSERT_EQ(LexerRowSteps::step_row(word), next) << lexer.name << " row " << rows[i] << " byte " << byte;
        const std::uint32_t expected = plain.subset_step(plain_row, static_cast<std::uint8_t>(byte));
        ASSERT_EQ(next == SUBSET_DEAD, expected == SUBSET_DEAD) << lexer.name << " row " << rows[i] << " byte " << byte;
        if (next == SUBSET_DEAD) {
          ASSERT_EQ(word, LexerRowSteps::DEAD_STEP) << lexer.name << " row " << rows[i] << " byte " << byte;
          continue;
        }
        const std::span<const std::uint32_t> got = steps.automaton().members(next), want = plain.members(expected);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()))
            << lexer.name << " row " << rows[i] << " byte " << byte;
        // The word's flag: whether the next row finishes a terminal.
        ASSERT_EQ(LexerRowSteps::step_finishes(word), !plain.row_terminals(expected).empty())
            << lexer.name << " row " << rows[i] << " byte " << byte;
        finishing += LexerRowSteps::step_finishes(word);
        if (seen.insert(next).second) rows.push_back(next);
      }
    }
    EXPECT_GT(alone, 0u) << lexer.name;
    EXPECT_GT(finishing, 0u) << lexer.name;
  }
}

// Each entry's suffixes are the nodes of its string less 1, 2, ... bytes:
// a key reads the remainder after a branch point there, so a node off by
// one byte would name the wrong remainder's program.
TEST(TokenProgramVocab, SuffixesAreTheNodesOfEachStringLessItsFirstBytes) {
  TokenBytes bytes;
  const std::vector<std::string> strings{"", "a", "ab", "abc", "ba", "cab", "bcab"};
  for (std::uint32_t i = 0; i < strings.size(); ++i) bytes.emplace(i, strings[i]);
  const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(bytes);
  TokenProgramVocab v = prepare_token_program_vocab(vocab.vocab, vocab.aliases);
  ASSERT_EQ(v.suffix_starts.size(), v.entries.size() + 1);
  const std::size_t nodes = v.registry.node_count();
  for (std::size_t j = 0; j < v.entries.size(); ++j) {
    const std::string& s = v.entries[j].second;
    const std::span<const std::uint32_t> suffixes = v.suffixes_of(j);
    ASSERT_EQ(suffixes.size(), s.size()) << "'" << s << "'";
    for (std::size_t d = 1; d <= s.size(); ++d)
      EXPECT_EQ(suffixes[d - 1], v.registry.register_token_suffix(s.substr(d))) << "'" << s << "' after " << d;
  }
  EXPECT_EQ(v.registry.node_count(), nodes);  // every suffix was registered already
}

// The counts of a first byte's strings longer than each length are those of
// its strings themselves: the source walks choose how deep two states'
// shapes must agree by them, so a count off by one would choose another
// walk (and numbering) than a count of the strings does.
TEST(TokenProgramVocab, LongerStringCountsAreTheCountsOfEachFirstBytesStrings) {
  TokenBytes bytes;
  const std::vector<std::string> strings{"", "a", "ab", "abc", "abd", "b", "bcdefg", "ba", "c", std::string(1, '\xff')};
  for (std::uint32_t i = 0; i < strings.size(); ++i) bytes.emplace(i, strings[i]);
  const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(bytes);
  const TokenProgramVocab v = prepare_token_program_vocab(vocab.vocab, vocab.aliases);
  for (int byte = 0; byte < 256; ++byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    std::size_t longest = 0;
    for (const std::uint32_t j : v.byte_entries[b]) longest = std::max(longest, v.entries[j].second.size());
    EXPECT_EQ(v.longest_of_byte(b), longest) << byte;
    for (std::size_t length = 0; length <= longest + 2; ++length) {
      std::uint32_t longer = 0;
      for (const std::uint32_t j : v.byte_entries[b]) longer += v.entries[j].second.size() > length;
      EXPECT_EQ(v.strings_longer_than(b, length), longer) << byte << " past " << length;
    }
  }
  // The fixture's own reading: of the strings of 'b', two hold more than one byte, one more than two.
  EXPECT_EQ(v.strings_longer_than('b', 1), 2u);
  EXPECT_EQ(v.strings_longer_than('b', 2), 1u);
  EXPECT_EQ(v.longest_of_byte('b'), 6u);
  EXPECT_EQ(v.longest_of_byte('z'), 0u);
}

TEST(TokenProgramBuild, EveryProgramIsTheWalkOfItsTokenFromItsSource) {
  std::uint32_t seed = 11;
  for (const Lexer& lexer : lexers()) {
    const automata::lexer::Tokenizer tokenizer = tokenizer_of(lexer);
    // The largest vocabulary gives first bytes of thousands of strings,
    // walked once for every source that steps alike on them.
    for (std::size_t size : {std::size_t{300}, std::size_t{3000}, lexer.terminals.size() == 7 ? std::size_t{80000} : 0}) {
      if (size == 0) continue;
      const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(random_vocabulary(seed++, size));
      const TokenProgramVocab prepared = prepare_token_program_vocab(vocab.vocab, vocab.aliases);
      const std::string where = std::string(lexer.name) + " size " + std::to_string(size);
      DynamicTokenProgramPartition built[2];
      for (int k = 0; k < 2; ++k) {
        tbb::task_arena arena(k == 0 ? 1 : 4);
        arena.execute([&] { built[k] = build_token_program_partition(prepared, tokenizer); });
      }
      EXPECT_EQ(built[0], built[1]) << where;
      expect_partition_of_walks(built[1], prepared, tokenizer, where);
      // A derived source's table is held sparse; made dense, the partition
      // compares equal, saves the same bytes and indexes to the same words.
      DynamicTokenProgramPartition dense = built[1];
      for (DynamicSourceTokenProgramPartition& s : dense.sources) {
        EXPECT_EQ(s.token_programs.is_sparse(), s.base_source_state.has_value()) << where;
        s.token_programs = s.token_programs.with_dense([](const std::vector<std::uint16_t>& t) { return t; });
        EXPECT_FALSE(s.token_programs.is_sparse()) << where;
      }
      EXPECT_EQ(dense, built[1]) << where;
      EXPECT_EQ(saved_bytes(dense), saved_bytes(built[1])) << where;
      // The index of the dense tables is the index of the sparse ones, and
      // so is each entry of the index made on first use, asked for last
      // source first (a derived source before its base).
      const PartitionTokenIndex read = index_partition_tokens(built[1]);
      const PartitionTokenIndex dense_read = index_partition_tokens(dense);
      expect_same_words(dense_read.top, read.top, where + " top");
      ASSERT_EQ(dense_read.sources.size(), read.sources.size()) << where;
      const PartitionTokenIndex lazy_index = index_partition_tokens_on_first_use(built[1]);
      expect_same_words(lazy_index.top, read.top, where + " lazy top");
      for (std::size_t i = read.sources.size(); i-- > 0;) {
        const SourceProgramTokens* lazy = built_source_tokens(built[1], lazy_index, i);
        ASSERT_NE(lazy, nullptr) << where;
        for (const SourceProgramTokens* other : {&dense_read.sources[i], lazy}) {
          expect_same_words(other->own, read.sources[i].own, where + " own " + std::to_string(i));
          expect_same_words(other->base, read.sources[i].base, where + " base " + std::to_string(i));
          EXPECT_EQ(other->base_index, read.sources[i].base_index) << where;
        }
      }
    }
  }
}

// Where every one-byte suffix is live (each string ends in a comma, which
// every lexer here starts on), the first suffixes whose first byte is dead
// are longer, and so are the first to get the dead program; those of every
// longer length get it too, the live ones their walks.
TEST(TokenProgramBuild, DeadSuffixesMetFirstPastOneByteAreDead) {
  const std::vector<std::string> strings = {",",  "\"ab\",", "ab,", "\xff,", "q\",", "a b,",          "\"abc\",",
                                            "{,", "1,",       " ,",  "a\xff,", "bba,", "\"a\xff" "b,", "\"a,"};
  TokenBytes bytes;
  for (std::uint32_t id = 0; id < strings.size(); ++id) bytes.emplace(id * 3, strings[id]);
  const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(bytes);
  const TokenProgramVocab prepared = prepare_token_program_vocab(vocab.vocab, vocab.aliases);
  for (const Lexer& lexer : lexers()) {
    const automata::lexer::Tokenizer tokenizer = tokenizer_of(lexer);
    expect_partition_of_walks(build_token_program_partition(prepared, tokenizer), prepared, tokenizer, lexer.name, false);
  }
}

// The walk limit is met on the steps of every suffix's own walk, a byte and
// the terminals of a branch point apiece, also where a suffix's program is
// made from its tail's: one run of n letters walks n(n+1) steps, so 2047
// letters stay within the 2^22 steps and 2048 pass them, however the run
// is spelt.
TEST(TokenProgramBuild, WalkLimitCountsEverySuffixWalk) {
  const automata::lexer::Tokenizer tokenizer = tokenizer_of(Lexer{"run", {plus(chars("ab")), lit(",")}});
  auto spelt = [](std::size_t n, const char* unit) {
    std::string s;
    while (s.size() < n) s += unit;
    return s.substr(0, n);
  };
  for (const char* unit : {"a", "ab", "aab"}) {
    for (const auto& [n, within] : {std::pair{std::size_t{2047}, true}, std::pair{std::size_t{2048}, false}}) {
      const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(TokenBytes{{0, ","}, {1, spelt(n, unit)}});
      const TokenProgramVocab prepared = prepare_token_program_vocab(vocab.vocab, vocab.aliases);
      const std::string where = std::string(unit) + " x " + std::to_string(n);
      if (within) {
        DynamicTokenProgramPartition built;
        EXPECT_NO_THROW(built = build_token_program_partition(prepared, tokenizer)) << where;
        expect_partition_of_walks(built, prepared, tokenizer, where, false);
      } else {
        EXPECT_THROW(build_token_program_partition(prepared, tokenizer), TokenProgramLimit) << where;
      }
    }
  }
}

// A derived source patches the tokens whose first byte its state steps on
// otherwise than its base: the base it gets is one of the full single-state
// sources whose patch costs least (tokens of those first bytes, and of the
// empty string), however early the plan gives up dearer bases.
TEST(TokenProgramBuild, DerivedSourcesPatchTheCheapestBase) {
  std::uint32_t seed = 41;
  std::size_t derived = 0;
  for (const Lexer& lexer : lexers()) {
    const automata::lexer::Tokenizer tokenizer = tokenizer_of(lexer);
    const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(random_vocabulary(seed++, 3000));
    const TokenProgramVocab prepared = prepare_token_program_vocab(vocab.vocab, vocab.aliases);
    const DynamicTokenProgramPartition built = build_token_program_partition(prepared, tokenizer);
    LexerSubsetAutomaton automaton(tokenizer.dfa(), tokenizer.epsilon_closure_table());
    auto cost = [&](std::uint32_t state, std::uint32_t base) {
      const std::uint32_t from = source_row(automaton, {state}), to = source_row(automaton, {base});
      std::uint64_t total = prepared.empty_count;
      for (int byte = 0; byte < 256; ++byte)
        if (automaton.subset_step(from, static_cast<std::uint8_t>(byte)) !=
            automaton.subset_step(to, static_cast<std::uint8_t>(byte)))
          total += prepared.first_byte_count[byte];
      return total;
    };
    std::vector<std::uint32_t> bases;
    for (const DynamicSourceTokenProgramPartition& s : built.sources)
      if (!s.base_source_state && s.source_states.size() == 1) bases.push_back(s.source_states[0]);
    for (const DynamicSourceTokenProgramPartition& s : built.sources) {
      if (!s.base_source_state) continue;
      ++derived;
      const std::uint32_t state = s.source_states.at(0);
      const std::uint64_t chosen = cost(state, *s.base_source_state);
      for (std::uint32_t base : bases)
        EXPECT_LE(chosen, cost(state, base)) << lexer.name << ": source " << state << " patches " << *s.base_source_state
                                             << " rather than " << base;
    }
  }
  EXPECT_GT(derived, 0u);
}

// A lexer's tokenizer, a random vocabulary of 3,000 strings prepared for
// it, and the whole build over them.
struct WholeBuild {
  automata::lexer::Tokenizer tokenizer;
  std::shared_ptr<const TokenProgramVocab> prepared;
  DynamicTokenProgramPartition whole;
};
WholeBuild whole_build(const Lexer& lexer, std::uint32_t seed) {
  automata::lexer::Tokenizer tokenizer = tokenizer_of(lexer);
  const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(random_vocabulary(seed, 3000));
  auto prepared = std::make_shared<const TokenProgramVocab>(prepare_token_program_vocab(vocab.vocab, vocab.aliases));
  DynamicTokenProgramPartition whole = build_token_program_partition(*prepared, tokenizer);
  return WholeBuild{std::move(tokenizer), std::move(prepared), std::move(whole)};
}

// Four threads ask for every source and its index entry, two from the
// first and two from the last, all at once (derived sources meet their
// base's build midway): every thread must see the one build of each.
void expect_one_build_for_racing_threads(const DynamicTokenProgramPartition& partition, const PartitionTokenIndex& index,
                                         const std::string& where) {
  constexpr int THREADS = 4;
  const std::size_t n = partition.sources.size();
  std::vector<std::vector<const void*>> seen(THREADS, std::vector<const void*>(2 * n));
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int k = 0; k < THREADS; ++k)
    threads.emplace_back([&, k] {
      start.arrive_and_wait();
      for (std::size_t step = 0; step < n; ++step) {
        const std::size_t i = k % 2 == 0 ? step : n - 1 - step;
        seen[k][2 * i] = built_source(partition, i);
        seen[k][2 * i + 1] = built_source_tokens(partition, index, i);
      }
    });
  for (std::thread& t : threads) t.join();
  for (int k = 1; k < THREADS; ++k) EXPECT_EQ(seen[k], seen[0]) << where << " thread " << k;
}

// Sources left for their first use are the whole build's: built by threads
// racing for them (each source once, every thread seeing that one build),
// their content and index entries are the whole build's, and a save made
// before any source was asked for writes the whole build's bytes.
TEST(TokenProgramBuild, SourcesBuiltOnFirstUseAreTheWholeBuilds) {
  std::uint32_t seed = 41;
  for (const Lexer& lexer : lexers()) {
    const WholeBuild built = whole_build(lexer, seed++);
    const automata::lexer::Tokenizer& tokenizer = built.tokenizer;
    const std::shared_ptr<const TokenProgramVocab>& prepared = built.prepared;
    const DynamicTokenProgramPartition& whole = built.whole;
    const std::string where = lexer.name;
    const PartitionTokenIndex whole_index = index_partition_tokens(whole);

    // Saved before any source was built.
    const DynamicTokenProgramPartition untouched = build_token_program_partition_on_demand(prepared, tokenizer);
    ASSERT_TRUE(untouched.pending) << where;
    EXPECT_EQ(saved_bytes(untouched), saved_bytes(whole)) << where;

    const DynamicTokenProgramPartition lazy = build_token_program_partition_on_demand(prepared, tokenizer);
    ASSERT_EQ(lazy.sources.size(), whole.sources.size()) << where;
    for (std::size_t i = 0; i < lazy.sources.size(); ++i) {
      EXPECT_EQ(lazy.sources[i].source_states, whole.sources[i].source_states) << where;
      EXPECT_EQ(lazy.sources[i].base_source_state, whole.sources[i].base_source_state) << where;
    }
    const PartitionTokenIndex lazy_index = index_partition_tokens(lazy);
    expect_same_words(lazy_index.top, whole_index.top, where + " top");
    expect_one_build_for_racing_threads(lazy, lazy_index, where);
    const std::size_t n = lazy.sources.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string at = where + " source " + std::to_string(i);
      const DynamicSourceTokenProgramPartition* part = built_source(lazy, i);
      const SourceProgramTokens* tokens = built_source_tokens(lazy, lazy_index, i);
      ASSERT_NE(part, nullptr) << at;
      ASSERT_NE(tokens, nullptr) << at;
      EXPECT_EQ(*part, whole.sources[i]) << at;
      expect_same_words(tokens->own, whole_index.sources[i].own, at + " own");
      expect_same_words(tokens->base, whole_index.sources[i].base, at + " base");
      EXPECT_EQ(tokens->base_index, whole_index.sources[i].base_index) << at;
    }
    EXPECT_EQ(lazy, whole) << where;
    EXPECT_EQ(saved_bytes(lazy), saved_bytes(whole)) << where;

    // Without the top level's programs at hand every first byte is walked,
    // where the builds above take a byte's top-level programs when it steps
    // as lexer state 0 steps: both give the whole build's sources.
    const DynamicTokenProgramPartition walked = build_token_program_partition_on_demand(prepared, tokenizer);
    ASSERT_TRUE(walked.pending) << where;
    for (std::size_t i = 0; i < walked.sources.size(); ++i) {
      const internal::PendingSource& cell = internal::build_pending_source(*walked.pending, {}, i);
      ASSERT_FALSE(cell.failed) << where << " source " << i;
      EXPECT_EQ(cell.part, whole.sources[i]) << where << " source " << i;
    }
  }
}

// The plan weighs each program by the token ids the top-level table gives
// it. With alias groups (several ids to one string) and ids no string has,
// the build's sources are those planned over counts read off its table.
TEST(TokenProgramBuild, SourcesArePlannedOnTheTableCountOfEachProgram) {
  std::uint32_t seed = 71;
  for (const Lexer& lexer : lexers()) {
    const WholeBuild built = whole_build(lexer, seed++);
    const automata::lexer::Tokenizer& tokenizer = built.tokenizer;
    const std::string where = lexer.name;
    // The lazy build keeps the top level's program of each suffix node.
    const DynamicTokenProgramPartition lazy = build_token_program_partition_on_demand(built.prepared, tokenizer);
    ASSERT_TRUE(lazy.pending) << where;
    internal::StepsPerThread steps([&] { return LexerRowSteps(tokenizer.dfa(), tokenizer.epsilon_closure_table()); });
    internal::Builder b{*built.prepared, tokenizer.dfa(), steps, lazy.pending->b.node_programs, built.whole.programs,
                        built.whole.token_programs, {}};
    b.token_counts.assign(b.programs.size(), 0);
    for (std::uint16_t p : b.token_programs)
      if (p != NO_PROGRAM) ++b.token_counts.at(p);
    const std::vector<internal::PlannedSource> planned = internal::order_planned_sources(internal::plan_sources(b));
    ASSERT_EQ(planned.size(), built.whole.sources.size()) << where;
    for (std::size_t i = 0; i < planned.size(); ++i) {
      EXPECT_EQ(planned[i].states, built.whole.sources[i].source_states) << where << " source " << i;
      EXPECT_EQ(planned[i].derived ? std::optional(planned[i].derived->base_state) : std::nullopt,
                built.whole.sources[i].base_source_state)
          << where << " source " << i;
    }
  }
}

// A partition read back from its saved bytes (derived sources held by the
// ids they name) and indexed source by source on first use gives, under
// racing threads, the entries of the whole index of the built partition,
// and saves its bytes again.
TEST(TokenProgramBuild, ReadBackPartitionIndexesEachSourceOnFirstUseAsTheWholeIndex) {
  std::uint32_t seed = 57;
  for (const Lexer& lexer : lexers()) {
    const automata::lexer::Tokenizer tokenizer = tokenizer_of(lexer);
    const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(random_vocabulary(seed++, 3000));
    const TokenProgramVocab prepared = prepare_token_program_vocab(vocab.vocab, vocab.aliases);
    const std::string where = lexer.name;
    const DynamicTokenProgramPartition whole = build_token_program_partition(prepared, tokenizer);
    const PartitionTokenIndex whole_index = index_partition_tokens(whole);
    const std::vector<std::uint8_t> bytes = saved_bytes(whole);
    const DynamicTokenProgramPartition read = codec::read_token_program_partition(std::span<const std::uint8_t>(bytes));
    EXPECT_EQ(read, whole) << where;
    const PartitionTokenIndex index = index_partition_tokens_on_first_use(read);
    EXPECT_TRUE(index.sources.empty()) << where;
    expect_same_words(index.top, whole_index.top, where + " top");
    expect_one_build_for_racing_threads(read, index, where);
    for (std::size_t i = 0; i < read.sources.size(); ++i) {
      const std::string at = where + " source " + std::to_string(i);
      EXPECT_EQ(read.sources[i].token_programs.is_sparse(), read.sources[i].base_source_state.has_value()) << at;
      const SourceProgramTokens* tokens = built_source_tokens(read, index, i);
      ASSERT_NE(tokens, nullptr) << at;
      expect_same_words(tokens->own, whole_index.sources[i].own, at + " own");
      expect_same_words(tokens->base, whole_index.sources[i].base, at + " base");
      EXPECT_EQ(tokens->base_index, whole_index.sources[i].base_index) << at;
    }
    EXPECT_EQ(saved_bytes(read), bytes) << where;
  }
}

}  // namespace
}  // namespace quarvel::runtime
