// The state partition that minimizes every compiled DFA: the coarsest
// partition of a partial DFA's states over byte classes that keeps
// finalizer sets apart and is stable (two states of one block both step on
// a class into one block, or neither steps on it).
//
// That partition is unique, and its blocks are numbered in order of the
// first state of each, so the numbers depend on the partition alone: the two
// ways of finding it below give the same vector. Hopcroft's refinement
// passes over a block's in-edges each time the block splits; most states of
// a lexer's DFAs lie where no cycle reaches them (key lists, strings of
// bounded length, the keys in front of a string that excludes them), and
// those are signed in one pass instead, each by its finalizer set and the
// blocks of its targets, leaving only the part that cycles reach to the
// refinement.
//
// Callers: `finish` in compile.cpp, and the tests that hold the two ways to
// one answer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/group_set.hpp"

namespace quarvel::automata::lexer::internal {

// A DFA's rows as the partition reads them: row q is
// items[offsets[q] .. offsets[q + 1]), ascending class, at most one
// transition per class.
struct ClassRows {
  std::span<const std::uint32_t> offsets;
  std::span<const ClassTransition> items;
  std::span<const GroupSet> finalizers;
  std::size_t classes = 0;

  std::size_t size() const { return offsets.size() - 1; }
  std::span<const ClassTransition> row(std::uint32_t q) const {
    return items.subspan(offsets[q], offsets[q + 1] - offsets[q]);
  }
};

// The block of each state; `block_count` receives the number of blocks.
std::vector<std::uint32_t> coarsest_partition(const ClassRows& rows, std::size_t& block_count);
// The same by Hopcroft's refinement of all states.
std::vector<std::uint32_t> refined_partition(const ClassRows& rows, std::size_t& block_count);

}  // namespace quarvel::automata::lexer::internal
