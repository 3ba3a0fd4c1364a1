// Direct and petal batches: whole-group certification over the support
// quotient, tried after the raw small-cone phase and before pairs.
//
// A direct batch takes a group of at least the direct minimum whole: when the
// cone certificate accepts all members and the batch maps can be built from
// its correspondence, every member joins the group's first member at once.
// Petal batches then split each remaining group by cone signature; members
// with one signature form a petal class, certified when they share a core
// that treats them alike and own disjoint petals with one encoding.
//
// Guarantees: groups are taken in order; a class formed here is keyed by its
// first member in group order and its other members follow in that order.
// A group or class that fails is passed on whole, in order: a direct batch
// that fails keeps its group; a petal class that fails becomes a group of
// its own, and petal classes of one member leave the round's candidates.
// The support quotient is built only when some group reaches the direct
// minimum or the petal phase runs. Petal records may be computed on a pool;
// they are collected in member order, so merges, keys and witnesses do not
// depend on the pool or its thread count.
//
// Settings (read at each call of their readers):
// QUARVEL_TI_DIRECT_BATCH_MIN_TERMINALS and
// QUARVEL_TI_PARALLEL_PETAL_MIN_TERMINALS (unsigned decimals with an
// optional leading "+", default 64 on anything unparsable; 0 is a value).
//
// Callers: discovery, and the cone diagnostics (for the group summaries).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_signature.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

inline constexpr std::uint64_t DEFAULT_TI_DIRECT_BATCH_MIN_TERMINALS = 64;
inline constexpr std::uint64_t DEFAULT_TI_PARALLEL_PETAL_MIN_TERMINALS = 64;
// Groups of at least this many members get output pair summaries.
inline constexpr std::size_t TI_PETAL_SUMMARY_MIN_MEMBERS = 64;

std::uint64_t ti_direct_batch_min_terminals();
std::uint64_t ti_parallel_petal_min_terminals();

// One per member of `group`, in member order; on `pool` (when given) once the
// group has at least `parallel_min` members.
std::vector<ConeRecord> petal_records(const TiCharacterization& ch, const SupportQuotient& q,
                                      std::span<const std::uint32_t> group, std::uint64_t parallel_min,
                                      pipeline::WorkerPool* pool);

// Both phases take the groups that passed the support-quotient gate and
// return what they leave, in order.
std::vector<TerminalGroup> run_direct_batches(TiCharacterization& ch, std::vector<TerminalGroup> groups,
                                              std::uint64_t min_terminals,
                                              TerminalInterchangeabilityPartition& partition,
                                              TransportWitnessMap& witnesses, TiRoundStatistics& stats, bool timing);
// Passes the groups on unchanged when the topology keeps representative raw
// states of its configurations.
std::vector<TerminalGroup> run_petal_batches(TiCharacterization& ch, std::vector<TerminalGroup> groups,
                                             std::uint64_t parallel_min, pipeline::WorkerPool* pool,
                                             TerminalInterchangeabilityPartition& partition,
                                             TransportWitnessMap& witnesses, TiRoundStatistics& stats, bool timing);

// Direct then petal batches with the limits read from the environment and
// the petal records on the TI pool.
std::vector<TerminalGroup> run_direct_and_petal_batches(TiCharacterization& ch, std::vector<TerminalGroup> groups,
                                                        TerminalInterchangeabilityPartition& partition,
                                                        TransportWitnessMap& witnesses, TiRoundStatistics& stats,
                                                        bool timing);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
