// The assignment search behind raw small-cone batches: two terminals whose
// small cones of configurations differ in as many states on each side are
// interchangeable when some one-to-one assignment of the first cone's own
// states (left) to the second's (right), read as the permutation that swaps
// each left state with its right state and fixes every other configuration,
// fixes the start configuration and commutes with every step of the two
// cones, while the two successors' restricted output pairs differ exactly
// by the exchange of the two terminals. Outside the cones a successor may
// land on another configuration only when the two see equal restricted
// pairs along every continuation.
//
// Guarantees: left states are tried in the caller's order and candidates
// in list order, so the assignment found is the first in that order; only
// a complete assignment is verified, and only a verified one is stored. The
// equivalence memo outlives a search: every walk of a phase adds to it,
// each pair visited on the way to a positive answer included, until the
// table of outside classes answers in its place. The search
// keeps its own stack, so the depth of the cone never reaches the thread's.
//
// Callers: discovery's raw small-cone batches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

inline constexpr std::uint64_t NO_CONE_ASSIGNMENT = ~std::uint64_t{0};

// Keyed by (smaller configuration, larger configuration).
using ConeEquivalenceMemo = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, bool>;

// The classes of the coarsest partition of the configurations (the dead one
// included) in which two configurations of one class see equal restricted
// pairs at the ends of every nonempty byte string: the partition behind the
// support quotient. Two configurations are equivalent outside a cone
// exactly when they share a class, so one table answers every test a
// breadth-first walk over pairs would, and a failing walk may visit a great
// many pairs before it meets the difference, with nothing remembered but
// its start. The support refinement leaves its canonical round 1 in `ch`.
std::vector<std::uint32_t> outside_classes(TiCharacterization& ch);

// The tests of one phase walk pairs until their walks have cost about what
// the table costs to build (`walk_budget`; none: a step per edge of the
// topology); the next test builds the table, which answers from then on.
// Phases with few tests never build it; a budget of 0 builds it at the
// first test. The table is built over `characterization`; without one the
// tests keep walking.
struct ContinuationTable {
  std::optional<std::vector<std::uint32_t>> classes;
  std::uint64_t walked_steps = 0;
  std::optional<std::uint64_t> walk_budget;
  TiCharacterization* characterization = nullptr;
};

struct ConeSearchInput {
  std::uint64_t right_count = 0;
  absl::flat_hash_map<std::uint32_t, std::uint64_t> left_index;
  std::vector<std::uint32_t> right_states;
  absl::flat_hash_map<std::uint32_t, std::uint64_t> right_index;
  std::vector<std::uint32_t> left_states;
  const TiCharacterization* characterization = nullptr;
  std::vector<std::uint32_t> common_states;
  absl::flat_hash_set<std::uint32_t> common_state_set;
  ConeEquivalenceMemo* pair_memo = nullptr;  // the caller's, for its whole phase
  // When given, the caller's table for its whole phase; without it every
  // test walks pairs.
  ContinuationTable* continuation_table = nullptr;
  std::uint32_t terminal_a = 0;
  std::uint32_t terminal_b = 0;
  std::optional<std::vector<std::uint64_t>> assignment;  // set by a successful search
};

// Backtracks from `depth` over `order` (left indices, most constrained
// first); at full depth verifies the assignment and stores it in the input.
// `assignment` holds one entry per left index, NO_CONE_ASSIGNMENT for none,
// and `used` one flag per right index; both are restored on failure.
bool search_cone_assignment(std::uint64_t depth, std::span<const std::uint64_t> order,
                            std::span<const std::vector<std::uint64_t>> candidates,
                            std::span<std::uint64_t> assignment, std::span<std::uint8_t> used,
                            ConeSearchInput& input);

// The permutation of a complete assignment; `inverse` gives the left index
// of each right index.
std::uint32_t cone_transposition_image(const ConeSearchInput& input, std::span<const std::uint64_t> assignment,
                                       std::span<const std::uint64_t> inverse, std::uint32_t configuration);

// Exchanging a and b turns restricted pair x's terminal lists into y's.
bool transposed_signatures_match(const TiCharacterization& ch, std::uint32_t x, std::uint32_t y, std::uint32_t a,
                                 std::uint32_t b);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
