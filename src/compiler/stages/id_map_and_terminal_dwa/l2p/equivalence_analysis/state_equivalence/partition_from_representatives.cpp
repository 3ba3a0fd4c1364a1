/*
 * Numbers the distinct representatives as classes and then fills a StatePartition in one of two
 * ways: straight from the query pairs, or by sending each raw state through the state map to its
 * coarse representative and on to the class of that query. Both ways add members through assign,
 * and states that no pair covers keep NO_CLASS.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/partition_from_representatives.hpp"

#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/nfa_helpers.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

std::uint64_t checked_representative(std::uint64_t state, std::uint64_t n) {
  if (state >= n) nfa_index_out_of_range(state, n);
  return state;
}

// The first state added to a class fixes its representative; later ones only join the members.
void assign(StatePartition& out, std::uint64_t state, std::uint32_t c, std::uint64_t representative) {
  out.class_by_state[state] = c;
  if (out.members[c].empty()) out.representatives[c] = static_cast<std::uint32_t>(representative);
  out.members[c].push_back(static_cast<std::uint32_t>(state));
}

}  // namespace

StatePartition partition_from_representatives(std::span<const std::uint64_t> queries,
                                              std::span<const std::uint64_t> representatives, std::uint64_t n,
                                              const StatePartition* state_map) {
  absl::flat_hash_map<std::uint64_t, std::uint32_t> class_of_representative;
  std::vector<std::uint32_t> pair_class(representatives.size());
  for (std::size_t j = 0; j < representatives.size(); ++j) {
    const auto next = static_cast<std::uint32_t>(class_of_representative.size());
    // Representatives 7, 3, 7 give classes 0, 1, 0: next is the size before the insert, and
    // try_emplace keeps the first number for a repeat.
    pair_class[j] = class_of_representative.try_emplace(representatives[j], next).first->second;
  }
  const std::uint32_t k = static_cast<std::uint32_t>(class_of_representative.size());
  StatePartition out;
  out.class_by_state.assign(n, NO_CLASS);
  out.members.resize(k);
  out.representatives.assign(k, NO_CLASS);
  const std::size_t pairs = std::min(queries.size(), representatives.size());

  if (!state_map) {
    for (std::size_t j = 0; j < pairs; ++j) {
      // Called only for its bounds stop; the value itself is used unchanged below.
      checked_representative(representatives[j], n);
      assign(out, checked_representative(queries[j], n), pair_class[j], representatives[j]);
    }
    return out;
  }

  std::vector<std::uint32_t> class_of_query(n, NO_CLASS);
  for (std::size_t j = 0; j < pairs; ++j) {
    checked_representative(representatives[j], n);
    class_of_query[checked_representative(queries[j], n)] = pair_class[j];
  }
  const std::vector<std::uint32_t>& internal = state_map->class_by_state;
  const std::vector<std::uint32_t>& original_ids = state_map->representatives;
  // With map classes 0, 0, 1 and their representatives 0 and 2, the query pairs (0, 0) and (2, 0)
  // put states 0, 1 and 2 all in class 0.
  for (std::size_t s = 0; s < internal.size(); ++s) {
    const std::uint32_t i = internal[s];
    if (i == NO_CLASS || i >= original_ids.size()) continue;
    const std::uint32_t r = original_ids[i];
    const std::uint32_t m = class_of_query[checked_representative(r, n)];
    if (m == NO_CLASS) continue;
    assign(out, checked_representative(s, n), m, r);
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
