// The TI output index: for every lexer state (or powerset configuration)
// the terminals final there and those that may still end after more bytes,
// the per-terminal lists of states whose rows hold them, and, formed once
// on demand, the distinct output pairs with one pair id per state.
//
// Guarantees: rows and lists are ascending and exact-size; pair 0 is the
// empty pair and ids follow first appearance in state order, so the ids do
// not depend on hashing or on the serial or parallel build. An index is
// immutable apart from its pair slot, which is filled once (concurrent
// callers wait for the one that fills it).
//
// `TiOutputCache` is one compile's shared index: filled from the token
// classification's tables when they exist, else built by the first L2P
// partition that asks; every partition then shares the same index.
//
// Setting, read at each build: QUARVEL_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES
// (unsigned decimal, default 4096, 0 sends every lexer to the parallel
// path).
//
// Callers: the TI context build, characterization and certification; the
// id map stage (`new_ti_output_cache`).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/topology.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

using TerminalList = absl::InlinedVector<std::uint32_t, 4>;

struct OutputPair {
  TerminalList finals;
  TerminalList futures;
  bool operator==(const OutputPair&) const = default;
};

struct OutputPairs {
  SharedArray<OutputPair> output_pairs;
  SharedArray<std::uint32_t> pair_by_state;
};

struct TiOutputIndex {
  SharedU32Lists final_rows;
  SharedU32Lists future_rows;
  SharedU32Lists final_index;
  SharedU32Lists future_index;

  // Forms the pairs on the first call; every call sees that result.
  const OutputPairs& pairs() const;

 private:
  mutable std::once_flag pairs_once_;
  mutable OutputPairs pairs_;
};

using SharedTiOutputIndex = std::shared_ptr<const TiOutputIndex>;

// Rows and lists over the given rows, pairs not formed.
SharedTiOutputIndex make_ti_output_index(SharedU32Lists final_rows, SharedU32Lists future_rows,
                                         SharedU32Lists final_index, SharedU32Lists future_index);
// Per-terminal lists of `rows`, states visited ascending; a terminal at or
// beyond `terminal_count` stops.
std::vector<std::vector<std::uint32_t>> index_rows_by_terminal(const std::vector<std::vector<std::uint32_t>>& rows,
                                                               std::uint32_t terminal_count);

SharedTiOutputIndex build_ti_output_index(const automata::lexer::DFA& lexer);
// Both paths regardless of the setting; `chunks` at least 1.
SharedTiOutputIndex build_ti_output_index_serial(const automata::lexer::DFA& lexer);
SharedTiOutputIndex build_ti_output_index_parallel(const automata::lexer::DFA& lexer, std::uint64_t chunks);
// The threshold of the parallel path, as the setting gives it.
std::uint64_t ti_parallel_output_index_min_states();

OutputPairs form_output_pairs(const std::vector<std::vector<std::uint32_t>>& final_rows,
                              const std::vector<std::vector<std::uint32_t>>& future_rows);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct TiOutputCache {
  // The cached index, building it from `lexer` when the cache is empty.
  l2p::SharedTiOutputIndex get_or_build(const automata::lexer::DFA& lexer);
  // False when the cache already holds an index.
  bool fill(l2p::SharedTiOutputIndex index);
  l2p::SharedTiOutputIndex get() const;

 private:
  mutable std::mutex mutex_;
  l2p::SharedTiOutputIndex index_;
};

// A cache filled from the classification's output tables; none when they
// are missing or do not describe one state list.
std::shared_ptr<TiOutputCache> new_ti_output_cache(const ClassificationByteSets& sets);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
