// Cone signatures: a cheap structural fingerprint of a terminal's cone that
// discovery compares before it runs the exact cone certificates. Two rounds
// of hashed colouring over the cone's support classes, seen from the
// terminal (the subject) and from its candidate group: an output pair
// enters by whether it holds the subject, how many other group members it
// holds, and its non-group terminals by identity. When the colours tell
// every class apart, the classes in colour order line up the cones of
// terminals with equal signatures.
//
// A one-class cone takes a path that needs no per-class buffers; it gives
// exactly what the general path gives. The general path runs for it when
// QUARVEL_TI_DISABLE_SINGLETON_CONE_FAST is present (read at each call).
//
// Guarantees: signatures are fingerprints, so equal cones give equal
// signatures and a collision can only put terminals into one petal class,
// which certification still checks. With summaries of the group's output
// pairs the result is the same as without, provided the subject is in the
// group. Pure reads; safe from any number of threads.
//
// Callers: discovery's petal batches and the cone diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_quotient.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// Per restricted output pair, its lists seen from a group: the hash and
// count of the entries outside the group and the count inside it.
struct OutputPairSummary {
  std::uint64_t final_non_mask_hash = 0;
  std::uint32_t final_in_mask = 0;
  std::uint32_t final_non_mask = 0;
  std::uint64_t future_non_mask_hash = 0;
  std::uint32_t future_in_mask = 0;
  std::uint32_t future_non_mask = 0;
};

struct ConeSignature {
  absl::InlinedVector<std::uint64_t, 8> signature;  // k, then the k colours ascending
  // The cone's classes by ascending colour; none when two colours tie.
  std::optional<absl::InlinedVector<std::uint64_t, 8>> canonical_classes;
};

struct ConeRecord {
  TerminalCone cone;
  ConeSignature signature;
  std::uint32_t terminal = 0;
};

// One summary per restricted output pair of `ch`, for `group_mask`.
std::vector<OutputPairSummary> output_pair_summaries(const TiCharacterization& ch,
                                                     std::span<const std::uint8_t> group_mask);

ConeSignature terminal_cone_signature(const TiCharacterization& ch, const SupportQuotient& q,
                                      std::span<const std::uint64_t> cone, std::uint32_t subject,
                                      std::span<const std::uint8_t> group_mask,
                                      std::optional<std::span<const OutputPairSummary>> summaries);

ConeRecord terminal_cone_record(const TiCharacterization& ch, const SupportQuotient& q, std::uint32_t terminal,
                                std::span<const std::uint8_t> group_mask,
                                std::optional<std::span<const OutputPairSummary>> summaries);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
