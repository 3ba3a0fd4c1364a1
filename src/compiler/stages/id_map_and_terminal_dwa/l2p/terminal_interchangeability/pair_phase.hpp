// The last certification phase of a discovery round: support seeding, then
// pair certification of the groups the batches left.
//
// Seeding fills, in one sweep over the support quotient's classes, the
// quotient supports of every group terminal that has none yet. The pairs
// then run per group: its first terminal is the representative, every other
// one is tested against it, cheapest test first (the output-pair check,
// equal supports, the first round while the exact pair fallback is on, the
// support transposition, the exact pair map), accepted members join the
// representative and the rest form the next group, with its own first
// terminal as representative, until the group is used up.
//
// Without the TI pool the tests run here, one member at a time, timed when
// profiling; with the pool they run there as candidate-group certification
// (another algorithm, so the two may merge differently; both only merge
// certified pairs). Either way a class's key is its smallest member, and
// the result does not depend on the pool's size.
//
// The context's two pair caches carry results across rounds: the output-pair
// pass cache (which discovery clears when the active set grows) and the
// first-round verdict cache (kept for the context's lifetime). With the pool
// they are handed over as copies and extended afterwards on this thread.
//
// Settings, read at each use: QUARVEL_TI_EXACT_PAIR_FALLBACK,
// QUARVEL_TI_PARALLEL_MIN_MEMBERS (unsigned decimal, default 256), and
// those of candidate-group certification.
//
// Callers: the discovery driver.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/context.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// The working records of one round that every certification phase extends.
struct TiRoundWork {
  TerminalInterchangeabilityPartition& partition;
  TransportWitnessMap& witnesses;
  TiRoundStatistics& statistics;
  bool profiling = false;
};

// The quotient supports of the group terminals that have none, from one
// sweep over the support quotient (built here when missing).
void seed_terminal_supports(TiCharacterization& ch, std::span<const TerminalGroup> groups, TiRoundWork& work);

// The pair tests on this thread.
void certify_pairs_sequentially(std::vector<TerminalGroup> groups, TiCharacterization& ch, TiContext& context,
                                TiRoundWork& work);
// The pair tests as candidate-group certification inside `pool`.
void certify_pairs_on_pool(pipeline::WorkerPool& pool, std::vector<TerminalGroup> groups, TiCharacterization& ch,
                           TiContext& context, TiRoundWork& work);

// Seeding, then the pairs: on the TI pool when it exists, else here.
void run_ti_pair_phase(std::vector<TerminalGroup> groups, TiCharacterization& ch, TiContext& context,
                       TiRoundWork& work);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
