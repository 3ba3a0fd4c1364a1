// The mask words of a partition's programs: every program's words hold
// exactly the token ids that resolve to it, ascending, with no empty word,
// and their union holds them all, for the top level, full sources and derived sources (whose base words
// come from their base's own words, edited at the patched tokens, and read
// in place for the programs no patch touches).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "runtime/artifact/token_program_build.hpp"

namespace quarvel::runtime {
namespace {

// Fails unless `words` holds, per program, exactly the tokens `of(t)` names.
template <typename Of>
void expect_words(const ProgramTokenWords& words, std::size_t programs, std::size_t tokens, Of&& of,
                  const std::string& where) {
  ASSERT_EQ(words.programs(), programs) << where;
  std::vector<std::set<std::uint32_t>> expected(programs), got(programs);
  for (std::size_t t = 0; t < tokens; ++t)
    if (const std::optional<std::size_t> p = of(t)) expected[*p].insert(static_cast<std::uint32_t>(t));
  for (std::size_t p = 0; p < programs; ++p) {
    std::optional<std::uint32_t> previous;
    for (const TokenWord& w : words.of(p)) {
      EXPECT_NE(w.bits, 0u) << where << " program " << p;
      if (previous) EXPECT_LT(*previous, w.index) << where << " program " << p;
      previous = w.index;
      for (std::uint32_t b = 0; b < 32; ++b)
        if ((w.bits >> b) & 1) got[p].insert(w.index * 32 + b);
    }
    EXPECT_EQ(got[p], expected[p]) << where << " program " << p;
  }
  // `all` is the union of every program's words, ascending: the mask sets
  // "all less the rejected programs" from it.
  std::set<std::uint32_t> expected_all, got_all;
  for (const auto& e : expected) expected_all.insert(e.begin(), e.end());
  std::optional<std::uint32_t> previous;
  for (const TokenWord& w : words.all) {
    EXPECT_NE(w.bits, 0u) << where << " all";
    if (previous) EXPECT_LT(*previous, w.index) << where << " all";
    previous = w.index;
    for (std::uint32_t b = 0; b < 32; ++b)
      if ((w.bits >> b) & 1) got_all.insert(w.index * 32 + b);
  }
  EXPECT_EQ(got_all, expected_all) << where << " all";
}

std::vector<DynamicTokenProgram> programs_of(std::size_t n) { return std::vector<DynamicTokenProgram>(n); }

TEST(PartitionTokenIndex, WordsHoldExactlyTheTokensOfEachProgram) {
  // Patch densities from none to every token; programs few, so moves between
  // them, moves onto the same program and own patches all occur, and words
  // empty out or appear.
  struct Case {
    std::uint32_t seed;
    std::size_t tokens;
    double patched;
    // Of the top level's and the full source's tokens, the share without a
    // program (most, in case 6).
    double top_none = 0.1, full_none = 0.2;
    // Only tokens of the full source's programs below this one are patched,
    // and patches name only those base programs: the others' words are the
    // base's, shared.
    std::uint32_t patched_below = 4;
    // Of the patches, the share that names one of the source's own programs
    // (all of them, in the last case: every word of the base union empties).
    double own_patches = 0.5;
  };
  const Case cases[] = {{1, 200, 0.0},           {2, 200, 0.05},    {3, 333, 0.3},
                        {4, 97, 1.0},            {5, 1000, 0.5},    {6, 2000, 0.1, 0.9, 0.95},
                        {7, 500, 0.3, 0.1, 0.2, 1}, {8, 700, 1.0, 0.1, 0.0, 2}, {9, 300, 1.0, 0.1, 0.0, 4, 1.0}};
  for (const Case& c : cases) {
    std::mt19937 rng(c.seed);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    DynamicTokenProgramPartition partition;
    partition.programs = programs_of(3);
    DynamicSourceTokenProgramPartition full;
    full.source_states = {4};
    full.programs = programs_of(4);
    DynamicSourceTokenProgramPartition derived;
    derived.source_states = {7};
    derived.base_source_state = 4;
    derived.programs = programs_of(3);
    for (std::size_t t = 0; t < c.tokens; ++t) {
      partition.token_programs.push_back(chance(c.top_none) ? NO_PROGRAM : static_cast<std::uint16_t>(pick(3)));
      const std::uint16_t base_program = chance(c.full_none) ? NO_PROGRAM : static_cast<std::uint16_t>(pick(4));
      full.token_programs.push_back(base_program);
      std::uint16_t code = NO_PROGRAM;
      const bool patchable = c.patched_below == 4 || (base_program != NO_PROGRAM && base_program < c.patched_below);
      if (patchable && chance(c.patched))
        code = static_cast<std::uint16_t>(chance(c.own_patches) ? pick(3) : BASE_PROGRAM_BIT + pick(c.patched_below));
      derived.token_programs.push_back(code);
    }
    partition.sources = {full, derived};
    // Moved where a record keeps it: entries that read their base's words
    // in place still read them.
    const auto kept = std::make_shared<const PartitionTokenIndex>(index_partition_tokens(partition));
    const PartitionTokenIndex& index = *kept;
    const std::string where = "seed " + std::to_string(c.seed);
    ASSERT_EQ(index.sources.size(), 2u);
    auto listed = [](std::uint16_t code) { return code == NO_PROGRAM ? std::nullopt : std::optional<std::size_t>(code); };
    expect_words(index.top, 3, c.tokens, [&](std::size_t t) { return listed(partition.token_programs[t]); }, where + " top");
    expect_words(index.sources[0].own, 4, c.tokens, [&](std::size_t t) { return listed(full.token_programs[t]); },
                 where + " full");
    EXPECT_FALSE(index.sources[0].base_index);
    EXPECT_EQ(index.sources[1].base_index, std::optional<std::size_t>(0));
    expect_words(index.sources[1].own, 3, c.tokens,
                 [&](std::size_t t) -> std::optional<std::size_t> {
                   const std::uint16_t e = derived.token_programs[t];
                   if (e == NO_PROGRAM || (e & BASE_PROGRAM_BIT)) return std::nullopt;
                   return e;
                 },
                 where + " derived own");
    expect_words(index.sources[1].base, 4, c.tokens,
                 [&](std::size_t t) -> std::optional<std::size_t> {
                   const std::uint16_t e = derived.token_programs[t];
                   if (e == NO_PROGRAM) return listed(full.token_programs[t]);
                   if (e & BASE_PROGRAM_BIT) return static_cast<std::size_t>(e & ~BASE_PROGRAM_BIT);
                   return std::nullopt;
                 },
                 where + " derived base");
  }
}

// The laid-out root level holds each root program's end states by root
// index and every root branch under its terminal, ascending root index and
// a program's repeated terminal in its order; a terminal beyond any table's
// leaves it unlaid (the masks then walk the programs).
TEST(PartitionTokenIndex, RootLevelListsEndStatesByRootAndBranchesByTerminal) {
  DynamicTokenProgramPartition partition;
  partition.programs = programs_of(5);
  partition.programs[0].accept = true;
  partition.programs[2].end_states = {3, 9};
  partition.programs[2].branches = {{1, 0}, {4, 3}, {4, 1}};
  partition.programs[3].branches = {{0, 0}, {4, 2}};
  partition.programs[4].end_states = {5};
  partition.root_programs = {4, 0, 2, 3};
  const RootProgramLevel level = index_partition_tokens(partition).root_level;
  ASSERT_TRUE(level.laid_out);
  EXPECT_EQ(level.accept, (std::vector<std::uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(level.end_begin, (std::vector<std::uint32_t>{0, 1, 1, 3, 3}));
  EXPECT_EQ(level.end_states, (std::vector<std::uint32_t>{5, 3, 9}));
  EXPECT_EQ(level.branch_begin, (std::vector<std::uint32_t>{0, 1, 2, 2, 2, 5}));
  using Branch = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(level.branches, (std::vector<Branch>{{3, 0}, {2, 0}, {2, 3}, {2, 1}, {3, 2}}));

  partition.programs[3].branches.push_back({std::uint32_t{1} << 30, 0});
  EXPECT_FALSE(lay_out_root_programs(partition).laid_out);
}

}  // namespace
}  // namespace quarvel::runtime
