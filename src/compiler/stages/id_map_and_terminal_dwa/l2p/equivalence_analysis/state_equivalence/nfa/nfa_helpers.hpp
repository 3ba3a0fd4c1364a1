// Small operations that the NFA analyses share: which lexer states can still
// produce an active terminal, the candidate blocks a block refinement starts
// from, the numbering of configurations (ascending raw-state lists), the
// stability test of two labelings, the partition built from labeled blocks,
// and mask and lookup operations over state lists.
//
// Guarantees: plain functions over borrowed inputs, nothing kept between
// calls except a `ConfigurationInterner`, which belongs to one analysis.
// Configuration ids are dense and given in order of first interning; equal
// lists always get one id (a hash collision costs a comparison, never a
// wrong id). Index checks stop the compile with the bounds message.
//
// Callers: the token analysis topology, the mapped powerset, the topology
// quotient and the state-equivalence refinements.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

using Configuration = std::vector<std::uint32_t>;
inline constexpr std::uint64_t NO_BLOCK = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void nfa_index_out_of_range(std::uint64_t index, std::uint64_t length);

// Advances a generation stamp; when it wraps the array is cleared and the
// stamp restarts at 1, so marks never need clearing otherwise.
void advance_stamp(std::vector<std::uint32_t>& stamps, std::uint32_t& stamp);

// One flag per state of [first, end): its finalizers or possible futures
// name an active terminal. Empty when end <= first.
std::vector<std::uint8_t> mark_states_with_active_outputs(const automata::lexer::DFA& dfa, ActiveTerminals active,
                                                          std::uint32_t first, std::uint32_t end);
// One flag per class: some member is flagged.
std::vector<std::uint8_t> mark_classes_with_active_members(std::span<const std::vector<std::uint32_t>> members,
                                                           std::span<const std::uint8_t> flags);

struct CandidateBlocks {
  std::vector<std::vector<std::uint32_t>> blocks;
  std::vector<std::uint64_t> representatives;
  std::vector<std::uint64_t> block_of;
};
// The seed's classes first (members below n not placed before, in order),
// then every unplaced state alone, ascending.
CandidateBlocks seed_candidate_blocks(std::uint64_t n, const StatePartition* seed);

// The multiplicative hash over the length and the list's bytes.
std::uint64_t configuration_hash(std::span<const std::uint32_t> configuration);

// Numbers configurations by content; the table keeps one hash per list and
// compares against the stored lists.
class ConfigurationInterner {
 public:
  std::uint32_t intern(Configuration configuration);
  std::optional<std::uint32_t> find(std::span<const std::uint32_t> configuration) const;
  // Room for `count` configurations, for a caller that knows how many it
  // seeds; ids do not depend on it.
  void reserve(std::size_t count) {
    ids_by_hash_.reserve(count);
    configurations_.reserve(count);
  }
  const std::vector<Configuration>& configurations() const { return configurations_; }
  std::vector<Configuration> take_configurations() { return std::move(configurations_); }
  std::size_t size() const { return configurations_.size(); }

 private:
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint32_t, 1>> ids_by_hash_;
  std::vector<Configuration> configurations_;
};
inline std::uint32_t intern_configuration(Configuration configuration, ConfigurationInterner& interner) {
  return interner.intern(std::move(configuration));
}

// The two labelings induce the same partition (and have one length).
bool same_label_partition(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);
// Classes numbered by first label in block order; members block by block.
StatePartition partition_from_block_classes(std::span<const std::vector<std::uint32_t>> blocks,
                                            std::span<const std::uint64_t> representatives,
                                            std::span<const std::uint32_t> labels, std::uint64_t n);

std::vector<std::uint32_t> states_in_mask(std::span<const std::uint32_t> states, std::span<const std::uint8_t> flags);
std::vector<std::uint32_t> mapped_states_in_mask(std::span<const std::uint32_t> states,
                                                 std::span<const std::uint32_t> table,
                                                 const std::vector<std::uint8_t>* flags);
std::vector<std::uint8_t> any_member_marked(std::span<const std::vector<std::uint32_t>> lists,
                                            std::span<const std::uint8_t> flags);
std::vector<std::uint8_t> no_member_marked(std::span<const std::vector<std::uint32_t>> lists,
                                           const std::vector<std::uint8_t>* flags);
template <typename Index>
std::vector<std::uint32_t> gather_by_index(std::span<const Index> indices, std::span<const std::uint32_t> table) {
  std::vector<std::uint32_t> out;
  out.reserve(indices.size());
  for (Index i : indices) {
    if (i >= table.size()) nfa_index_out_of_range(i, table.size());
    out.push_back(table[i]);
  }
  return out;
}
void gather_by_index_into(std::span<const std::uint32_t> indices, std::span<const std::uint32_t> table,
                          absl::InlinedVector<std::uint32_t, 8>& out);
std::vector<std::uint32_t> remap_ids_keeping_none(std::span<const std::uint32_t> ids,
                                                  std::span<const std::uint32_t> table);
void member_blocks(std::span<const std::uint32_t> states, const std::vector<std::uint8_t>* flags,
                   std::span<const std::uint64_t> block_of, absl::InlinedVector<std::uint32_t, 4>& out);
void member_classes(std::span<const std::uint32_t> states, std::span<const std::uint8_t> flags,
                    std::span<const std::uint64_t> map, std::span<const std::uint32_t> classes,
                    absl::InlinedVector<std::uint32_t, 4>& out);
struct ByteEdge {
  std::uint8_t byte = 0;
  std::uint32_t target = 0;
  bool operator==(const ByteEdge&) const = default;
};
void edges_to_unmarked_targets(std::span<const ByteEdge> edges, std::span<const std::uint8_t> flags,
                               absl::InlinedVector<ByteEdge, 8>& out);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
