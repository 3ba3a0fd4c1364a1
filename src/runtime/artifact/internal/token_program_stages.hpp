// What the stages of the token-program build hand one another: the top
// level (token_program_build.cpp) walks the vocabulary from lexer state 0
// and fills the `Builder`; the source phase (token_program_sources.cpp)
// reads it and plans and builds the per-source partitions.
//
// Callers: those two files only.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/flat_hash.hpp"
#include <absl/hash/hash.h>
#include <tbb/enumerable_thread_specific.h>

#include "runtime/artifact/token_program_build.hpp"

namespace quarvel::runtime::internal {

using automata::lexer::DFA;

struct ProgramHash {
  std::size_t operator()(const DynamicTokenProgram& p) const {
    return absl::HashOf(p.accept, p.end_states, p.branches);
  }
};
using ProgramIndex = platform::FlatHashMap<DynamicTokenProgram, std::uint32_t, ProgramHash>;

inline std::uint64_t popcount(const automata::lexer::GroupSet& s) { return s.popcount(); }

// One subset automaton per worker thread, kept across the whole build (the
// top level and every source): its rows are a cache, and building them
// again for every chunk of suffixes or every source cost more than the
// walks. A walk's result names lexer states and terminals, never rows, so
// it depends only on its input.
using StepsPerThread = tbb::enumerable_thread_specific<LexerRowSteps>;

// The program of a non-empty string whose first byte is dead.
inline const DynamicTokenProgram& dead_program() {
  static const DynamicTokenProgram program{false, {}, {}};
  return program;
}

// A source state built as a patch over a base source: the tokens whose first
// byte steps differently from the two states are rebuilt, the others reuse
// the base's programs.
struct DerivedSourcePlan {
  std::array<std::uint64_t, 4> patch_bytes{};
  std::uint32_t source_state = 0;
  std::uint32_t base_state = 0;
  std::uint64_t cost = 0;
};

struct Builder {
  const TokenProgramVocab& v;
  const DFA& dfa;
  StepsPerThread& steps;
  // The top-level program of each suffix node; unset ones are never read,
  // since a suffix's remainders are done before it.
  std::vector<std::uint32_t> node_programs;
  std::vector<DynamicTokenProgram> programs;
  std::vector<std::uint16_t> token_programs;

};

// Per row of one automaton, a value found once for the walks without
// branches that end there (index SUBSET_DEAD: death).
template <typename T>
class PlainOutcomes {
 public:
  std::optional<T>& at(std::uint32_t end_row) {
    if (end_row == SUBSET_DEAD) return dead_;
    if (end_row >= by_row_.size()) by_row_.resize(std::size_t{end_row} + 1);
    return by_row_[end_row];
  }

 private:
  std::vector<std::optional<T>> by_row_;
  std::optional<T> dead_;
};

// A token table of `size` entries, every one NO_PROGRAM: both bytes of
// NO_PROGRAM are 0xFF, so it is one memset rather than a loop of stores.
inline std::vector<std::uint16_t> no_program_table(std::size_t size) {
  static_assert(NO_PROGRAM == 0xFFFF);
  std::vector<std::uint16_t> table(size);
  if (size != 0) std::memset(table.data(), 0xFF, size * sizeof(std::uint16_t));
  return table;
}

inline void set_at_ids(const Builder& b, std::vector<std::uint16_t>& table, std::size_t entry, std::uint16_t code) {
  for (std::uint32_t id : b.v.entry_ids.of(entry)) table[id] = code;
}

struct SourcePhase {
  std::vector<DynamicSourceTokenProgramPartition> sources;
  PartitionBuildNotes notes;  // by source
  std::vector<std::uint32_t> ranked;  // states in rank order
  std::vector<std::uint32_t> full;
  std::vector<DerivedSourcePlan> derived;
  std::vector<std::uint64_t> state_weight;
  double full_ms = 0, derived_ms = 0;
};

// The per-source partitions of a build whose top level is done.
SourcePhase source_phase(Builder& b);

}  // namespace quarvel::runtime::internal
