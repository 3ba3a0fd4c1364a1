// The L2P-cost vocabulary partition and its cost model.
//
// Each token gets an L2P terminal set: the pairs (a, b) of a terminal that
// can end on one of its bytes and a terminal that can begin on one of its
// bytes, b allowed after a (byte positions play no part). Tokens with equal
// sets form signature groups, which are assigned greedily, largest first, to
// a fixed number of partitions so that the objective (max or sum) over the
// estimated per-partition costs stays small. The same model scores any
// given partition, so the stage can compare the character-type split.
//
// Deterministic: groups are numbered by their smallest token id, sorts are
// stable, and a later partition wins a tie only by being strictly better.
//
// Callers: the stage driver for the schemes "l2p_cost" and "auto_l2p_cost".
#pragma once

#include <cstdint>
#include <vector>

#include <absl/container/btree_map.h>

#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/bit_set.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

enum class L2pCostFn : std::uint8_t { Size = 0, SizeLog = 1, LogLog = 2, UnionSize = 3 };
enum class L2pCostObjective : std::uint8_t { Max = 0, Sum = 1 };

using TokenL2pTerminals = absl::btree_map<std::uint32_t, ds::BitSet>;

struct L2pCostPartition {
  std::vector<std::vector<std::uint32_t>> partitions;
  std::vector<double> estimated_costs;
  std::vector<std::uint64_t> estimated_l2p_terminals;
  double objective_score = 0;
  TokenL2pTerminals token_l2p_terminals;
};

struct L2pPartitionScore {
  std::vector<double> estimated_costs;
  std::vector<std::uint64_t> estimated_l2p_terminals;
  double objective_score = 0;
};

// x: popcount of the union (UnionSize) or of the intersection; n: tokens.
double l2p_partition_cost(L2pCostFn fn, std::uint64_t x, std::uint64_t n);
double l2p_cost_objective(L2pCostObjective objective, const std::vector<double>& costs);

L2pCostPartition compute_l2p_cost_partition(const ds::Vocab& vocab, const ClassificationByteSets& sets,
                                            const DisallowedFollows& disallowed, std::uint32_t num_terminals,
                                            std::uint64_t num_partitions, L2pCostFn fn,
                                            L2pCostObjective objective);
// The same without the per-token sets.
L2pCostPartition partition_vocab_l2p_cost(const ds::Vocab& vocab, const ClassificationByteSets& sets,
                                          const DisallowedFollows& disallowed, std::uint32_t num_terminals,
                                          std::uint64_t num_partitions, L2pCostFn fn, L2pCostObjective objective);

L2pPartitionScore score_token_partition(const std::vector<std::vector<std::uint32_t>>& lists,
                                        const TokenL2pTerminals& token_l2p_terminals, L2pCostFn fn,
                                        L2pCostObjective objective);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
