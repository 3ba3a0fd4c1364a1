// The characterization of one TI discovery round: the context's output
// pairs restricted to the round's active terminals and numbered, the
// restricted pairs observed at configurations with a predecessor, per
// terminal the observed pairs that hold it and their three-count shape,
// round 0 of the canonical refinement, and the support quotient taken over
// from an earlier round whose active terminals covered this round's.
//
// Guarantees: restricted pair 0 is the empty pair and ids follow first
// appearance in source order, whether the source is the output view or an
// earlier round's restricted pairs (restriction to a subset commutes), and
// whether the maps ran in parallel or not. The dead configuration's pair
// is 0. The record belongs to one round on one thread; its shared arrays
// may outlive it in the context's caches.
//
// Settings, read at each call: QUARVEL_TI_PARALLEL_DFA_MIN_STATES
// (unsigned decimal, default 4096; 0 is a value) and
// QUARVEL_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE (presence).
//
// Callers: discovery, refinement, the support quotient and certification.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/context.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct CanonicalRound {
  std::vector<std::uint32_t> labels;  // one per configuration, the dead one last
  std::vector<std::uint32_t> representatives;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint32_t, 1>> signature_table;

  std::uint32_t class_count() const { return static_cast<std::uint32_t>(representatives.size()); }
};

struct OutputPairHash {
  std::size_t operator()(const OutputPair& pair) const;
};

// Shape positions: only final, only future, both.
using OutputShape = std::array<std::uint32_t, 3>;

// Counters and nanosecond timers the support and certification steps keep
// for the round's statistics line.
struct TiCharacterizationCounters {
  std::uint64_t support_transposition_certified = 0, support_transposition_no_template = 0,
                support_transposition_root_rejected = 0, support_transposition_incoming_rejected = 0,
                support_transposition_signature_rejected = 0;
  std::uint64_t support_setup_ns = 0, support_quotient_build_ns = 0, support_template_ns = 0, support_cone_ns = 0,
                support_verify_ns = 0;
  std::uint64_t quotient_certified = 0, sparse_quotient_certified = 0, sparse_cone_size_sum = 0, sparse_cone_max = 0,
                sparse_cone_ns = 0, sparse_refinement_ns = 0, sparse_map_ns = 0;
};

struct SupportPartition;

struct CanonicalQuotient {
  SharedArray<std::uint32_t> stable_labels;
  SharedArray<std::uint32_t> stable_representatives;
};

struct TiCharacterization {
  std::optional<std::uint64_t> stable_round;
  std::optional<ScannerCoordinateMap> canonical_identity;
  std::vector<OutputPair> observed_pairs;
  std::vector<std::uint32_t> observed_pair_ids;
  std::vector<std::uint8_t> observed_pair_seen;
  std::vector<std::vector<std::uint32_t>> terminal_observed_pairs;
  std::vector<OutputShape> observed_output_shapes;
  std::vector<std::uint32_t> observed_pair_marks;
  std::vector<CanonicalRound> rounds;
  std::vector<std::uint32_t> configuration_marks;
  std::vector<std::uint32_t> support_class_marks;
  std::vector<std::uint64_t> last_signatures;
  std::optional<std::vector<std::uint32_t>> first_round_class_sizes;
  std::optional<CanonicalQuotient> canonical_quotient;
  std::optional<SupportCells> terminal_quotient_supports;
  std::shared_ptr<const TiTopology> topology;
  SharedU32Lists final_index;
  SharedU32Lists future_index;
  SharedArray<OutputPair> restricted_output_pairs;
  absl::flat_hash_map<OutputPair, std::uint32_t, OutputPairHash> restricted_pair_ids;
  SharedArray<std::uint32_t> restricted_pair_by_config;  // discovery_states + 1 entries
  SharedPredecessors predecessors;
  std::optional<CachedSupportQuotient> fine_support_quotient;
  // The worklist support partition when some phase refined it before the
  // support quotient was built.
  std::shared_ptr<const SupportPartition> in_place_support_partition;
  SharedSupportQuotient reusable_support_quotient;
  std::uint32_t observed_pair_epoch = 0, configuration_epoch = 0, support_class_epoch = 0;
  TiCharacterizationCounters counters;

  std::uint32_t terminal_count() const { return static_cast<std::uint32_t>(observed_output_shapes.size()); }
};

// Both terminal lists of `pair` kept to the terminals whose mask byte is 1.
OutputPair restrict_output_pair(const OutputPair& pair, std::span<const std::uint8_t> mask);

// Every terminal whose byte is 1 in `mask` has a nonzero byte in `cached`
// (which has the same length).
bool active_terminals_covered(std::span<const std::uint8_t> mask, std::span<const std::uint8_t> cached);

std::uint64_t ti_parallel_dfa_min_states();

TiCharacterization characterize_terminals_ti(std::span<const std::uint8_t> mask, const TiContext& context);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
