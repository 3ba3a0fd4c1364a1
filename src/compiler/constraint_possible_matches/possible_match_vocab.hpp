// The possible-match vocabulary build of a compile: which tokenizer states
// get possible matches, by which collection, and the three artifacts the
// pipeline carries into the record (the tokenizer-state partition, the token
// partition and `possible_matches`).
//
// Root states are every tokenizer state except state 0 of a structured
// dispatch (state 0 only passing on by epsilon edges); that state gets its
// class from a collection of its own, sharing the index of an equal table.
// The strategy depends on the lexer's shape and on settings read at every
// call: the sparse-root walk, the interval walk over the lexer's states, or,
// for an epsilon lexer, the interval walk over a powerset view of it. Every
// collection is restated in the canonical class tables of the sparse-root
// walk, numbered by first root state, so all strategies give the same
// collection and the choice changes cost only. Row scanning is chosen only
// for lexers whose epsilon edges all leave state 0 of a structured dispatch:
// any other epsilon lexer takes the NFA route, which follows every epsilon
// move. A powerset view that would pass 32768 states is abandoned for the
// sparse-root walk over the same lexer.
//
// Callers: the possible-matches task of the compile graph and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/constraint_possible_matches/group_pmv.hpp"
#include "compiler/constraint_possible_matches/ordered_vocab_cache.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"

namespace quarvel::compiler::constraint_possible_matches {

enum class PmStrategy { SparseRoot, Interval, NfaPowerset };

struct PmVocabResult {
  stages::StatePartition state_partition;
  stages::StatePartition token_partition;
  PossibleMatches possible_matches;
  PmStrategy strategy = PmStrategy::SparseRoot;
  double vocab_equiv_ms = 0;
  double collect_ms = 0;
  double materialize_ms = 0;
};

struct PmRootStates {
  std::vector<std::uint32_t> states;
  std::uint32_t terminals = 0;  // distinct terminals finalized or possible from some root
  bool structured_dispatch = false;
};

PmRootStates pm_root_states(const automata::lexer::Tokenizer& tokenizer);
PmStrategy choose_pm_strategy(const automata::lexer::Tokenizer& tokenizer, const PmRootStates& roots);

PmVocabResult build_possible_match_vocab(const automata::lexer::Tokenizer& tokenizer, std::uint64_t vocab_entries,
                                         const OrderedVocabLookup& ordered,
                                         const stages::StatePartition* equivalence,
                                         std::optional<std::span<const std::uint8_t>> byte_classes);

}  // namespace quarvel::compiler::constraint_possible_matches
