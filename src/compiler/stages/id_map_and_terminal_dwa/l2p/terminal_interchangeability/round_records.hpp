// The records of terminal-interchangeability merge rounds and the small
// operations that carry one round's classes into the next.
//
// Discovery runs in rounds over an active-terminal mask (one byte per
// terminal, nonzero = active). A round's partition groups the terminals of
// its mask under their smallest member; each merged member carries a
// round-local transport witness, a shared immutable coordinate map of raw
// lexer states that realises the exchange of member and representative.
// The cumulative partition groups raw terminals under their final
// representative; `apply_ti_merge_round` folds a round into it.
//
// Rounds are immutable once discovery returns them; witnesses share their
// maps by reference count. Every failure here is a broken invariant (a
// well-formed round cannot cause it) and stops the compile.
//
// Callers: discovery (which records members through `accept_ti_member`),
// the L2P driver's round loop and the witness replay.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/postprocess.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct TransportWitness {
  ScannerCoordinateMapRef map;
};

// (representative, member) -> the witness of that member's merge.
using TransportWitnessMap = absl::btree_map<std::pair<std::uint32_t, std::uint32_t>, TransportWitness>;

struct TiMergeRound {
  std::vector<std::uint8_t> active_before_round;
  TerminalInterchangeabilityPartition partition;
  TransportWitnessMap transport_witnesses;
};

// Counters and timers of one discovery round, in the order its statistics
// line prints them; times in nanoseconds.
struct TiRoundStatistics {
  std::uint64_t output_pair_rejections = 0;
  std::uint64_t output_pair_cached_closed = 0;
  std::uint64_t output_invariant_checks = 0;
  std::uint64_t first_round_rejections = 0;
  std::uint64_t support_transposition_checks = 0;
  std::uint64_t petal_batch_groups = 0;
  std::uint64_t petal_batch_members = 0;
  std::uint64_t petal_batch_grouping_ns = 0;
  std::uint64_t petal_batch_certificate_ns = 0;
  std::uint64_t petal_batch_map_ns = 0;
  std::uint64_t support_transposition_certified = 0;
  std::uint64_t support_transposition_no_template = 0;
  std::uint64_t support_transposition_outside_cone = 0;
  std::uint64_t support_transposition_root_rejected = 0;
  std::uint64_t support_transposition_incoming_rejected = 0;
  std::uint64_t support_transposition_signature_rejected = 0;
  std::uint64_t direct_exact_checks = 0;
  std::uint64_t exact_fallback_skips = 0;
  std::uint64_t support_quotient_skipped_candidates = 0;
  std::uint64_t output_pair_filter_ns = 0;
  std::uint64_t frozen_output_ns = 0;
  std::uint64_t first_round_ns = 0;
  std::uint64_t support_transposition_ns = 0;
  std::uint64_t exact_map_ns = 0;
  std::uint64_t accepted_map_storage_ns = 0;
  std::uint64_t support_setup_ns = 0;
  std::uint64_t support_quotient_build_ns = 0;
  std::uint64_t support_template_ns = 0;
  std::uint64_t support_cone_ns = 0;
  std::uint64_t support_verify_ns = 0;
  std::uint64_t quotient_certified = 0;
  std::uint64_t sparse_quotient_certified = 0;
  std::uint64_t sparse_cone_size_sum = 0;
  std::uint64_t sparse_cone_max = 0;
  std::uint64_t sparse_cone_ns = 0;
  std::uint64_t sparse_refinement_ns = 0;
  std::uint64_t sparse_map_ns = 0;
  std::uint64_t accepted_representative_members = 0;
  std::uint64_t total_ns = 0;

  std::uint64_t sparse_cone_avg() const {
    return sparse_cone_size_sum / (sparse_quotient_certified == 0 ? 1 : sparse_quotient_certified);
  }
};

// One class {t} per active terminal.
TerminalInterchangeabilityPartition identity_ti_partition(std::span<const std::uint8_t> active);

// Moves `member` into `representative`'s class and stores its witness; the
// representative missing from the partition stops with `stop_message`.
void accept_ti_member(TerminalInterchangeabilityPartition& partition, TransportWitnessMap& witnesses,
                      std::uint32_t representative, std::uint32_t member, const ScannerCoordinateMap& map,
                      std::string_view stop_message);

TerminalInterchangeabilityPartition apply_ti_merge_round(const TerminalInterchangeabilityPartition& current,
                                                         const TerminalInterchangeabilityPartition& round);
std::vector<std::uint8_t> ti_representative_mask(const TerminalInterchangeabilityPartition& partition,
                                                 std::uint32_t terminal_count);
std::vector<std::uint8_t> restrict_active_mask_to_representatives(const TerminalInterchangeabilityPartition& partition,
                                                                  std::span<const std::uint8_t> active);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
