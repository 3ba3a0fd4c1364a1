// The token-program partition of a dynamic record: the lexer side of every
// vocabulary byte string reduced to small programs over terminals, shared
// between tokens and suffixes, plus, for chosen source lexer states, the
// programs a token has when it starts there (most as a patch over another
// source).
//
// A program admits a token for a parse when it accepts outright, when one of
// its end states can still produce a terminal the parse takes, or when the
// parse advances over a branch terminal and the branch's program admits the
// token for the advanced parse. Program 0 is always the accepting empty
// program.
//
// Invariants: branch program indices point into the top-level `programs`
// and never forward; top-level and full-source `token_programs` entries
// other than NO_PROGRAM are in their `root_programs`; a derived source's
// base exists with `source_states` == {base_source_state} and is itself
// full; `sources` are ordered by `source_states` and unique.
//
// Built once per record (or taken unchanged from a saved artifact);
// immutable and shared afterwards. Read by dynamic mask generation.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quarvel::runtime {

inline constexpr std::uint16_t NO_PROGRAM = 0xFFFF;
// In a derived source's `token_programs`: program (entry & ~BASE_PROGRAM_BIT)
// of the base partition's own programs.
inline constexpr std::uint16_t BASE_PROGRAM_BIT = 0x8000;

struct DynamicTokenProgram {
  bool accept = false;
  std::vector<std::uint32_t> end_states;                          // ascending, no repeats
  std::vector<std::pair<std::uint32_t, std::uint32_t>> branches;  // (terminal, program), ascending
  friend bool operator==(const DynamicTokenProgram&, const DynamicTokenProgram&) = default;
};

struct DynamicSourceTokenProgramPartition {
  std::vector<std::uint32_t> source_states;
  std::optional<std::uint32_t> base_source_state;
  std::vector<DynamicTokenProgram> programs;
  std::vector<std::uint16_t> root_programs;
  std::vector<std::uint16_t> token_programs;
  friend bool operator==(const DynamicSourceTokenProgramPartition&, const DynamicSourceTokenProgramPartition&) = default;
};

struct DynamicTokenProgramPartition {
  std::vector<DynamicTokenProgram> programs;
  std::vector<std::uint16_t> root_programs;
  std::vector<std::uint16_t> token_programs;
  std::vector<DynamicSourceTokenProgramPartition> sources;
  std::uint64_t total_tokens = 0;
  friend bool operator==(const DynamicTokenProgramPartition&, const DynamicTokenProgramPartition&) = default;
};

}  // namespace quarvel::runtime
