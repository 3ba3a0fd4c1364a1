// The partition behind the support quotient: the coarsest partition of the
// configurations in which members of one class step, on every byte, into
// one class and see one restricted pair there (a missing edge goes to the
// dead configuration). Seeded by an earlier round's support quotient it is
// a colour refinement over that quotient's classes; otherwise a worklist
// refinement over all configurations starting from canonical round 1, with
// a plain reference implementation run beside it under the verification
// switch.
//
// Guarantees: class ids follow each class's lowest configuration (the
// in-place path) or first fine class (the seeded path), and so do the
// representatives. The reversed edges are built once per characterization,
// or taken from an earlier round over the same context (its topology is
// the same). `build_support_quotient` builds the record at most once
// per characterization; `ensure_terminal_quotient_support` caches each
// terminal's support classes with their role bits.
//
// Settings, read at each call: QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY
// (presence) and QUARVEL_PROFILE_L2P_TIMING (presence).
//
// Callers: discovery and pair certification.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct SupportPartition {
  std::vector<std::uint32_t> class_of_configuration;
  std::vector<std::uint32_t> representatives;
};

SupportPartition refine_support_partition(TiCharacterization& ch);
// The worklist refinement whether or not an earlier round's quotient is at
// hand: the seeded colour refinement pays whole rounds over every fine
// class, more than the worklist costs where the partition is wanted once.
SupportPartition refine_support_partition_in_place(TiCharacterization& ch);
// The straightforward worklist refinement, for the verification switch.
SupportPartition refine_support_partition_full(TiCharacterization& ch);

void build_support_quotient(TiCharacterization& ch);
// The support quotient and the cell table, sized once for every terminal;
// a no-op once both exist.
void prepare_support_cells(TiCharacterization& ch);
void ensure_terminal_quotient_support(TiCharacterization& ch, std::uint32_t terminal);
std::vector<std::uint32_t> terminals_without_support(std::span<const std::uint32_t> terminals,
                                                     std::span<const SupportCell> supports);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
