/*
 * Decides one terminal pair by joint refinement and turns a positive answer into a coordinate map.
 * exact_pair_check takes the round-1 labels, appends the colours that transposed_colours gives the
 * exchanged copies, and passes the doubled list to joint_partition. If both roots end in one
 * class, witness_states reads an image off the classes and translate_to_raw_coordinates lifts it.
 * One numbering is shared throughout: node s below half is an original, half + s its copy, and the
 * last node of each half is the dead configuration.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/exact_pair_check.hpp"

#include <map>
#include <set>

#include "absl/container/flat_hash_map.h"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transposition.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// Round-1 colours of the exchanged copies; rows round 1 does not hold get
// fresh ids after its classes, one per distinct row.
std::vector<std::uint32_t> transposed_colours(const TiCharacterization& ch, std::uint32_t a, std::uint32_t b) {
  // Round 1 must already exist here; exact_pair_check requests it before the call.
  const CanonicalRound& round1 = ch.rounds[1];
  const std::vector<std::uint32_t>& round0 = ch.rounds[0].labels;
  SupportTransposition transposition = support_transposition_of(ch, a, b);
  std::map<SignatureRow, std::uint32_t> fresh;
  std::vector<std::uint32_t> colours;
  const std::uint32_t domain = ch.topology->discovery_states + 1;
  colours.reserve(domain);
  for (std::uint32_t s = 0; s < domain; ++s) {
    const SignatureRow row = transpose_output_row(ch, s, round0, transposition);
    // A copy whose exchanged row equals a row of round 1 takes that row's class, so it starts out
    // level with the originals of that class. Any other row gets an id no original carries.
    if (const std::optional<std::uint32_t> k = lookup_output_row_class(ch, round1, round0, row)) {
      colours.push_back(*k);
      continue;
    }
    // The id is computed before the insertion: with 5 classes in round 1, the first unknown row
    // gets 5 and the next distinct one 6. For a repeated row the computed id is dropped and the
    // stored one used.
    const auto [it, inserted] =
        fresh.try_emplace(row, round1.class_count() + static_cast<std::uint32_t>(fresh.size()));
    colours.push_back(it->second);
  }
  return colours;
}

// The coarsest partition of the joint graph (copies after the originals)
// that refines `labels` and is stable under every selected byte; classes
// numbered by first appearance.
std::vector<std::uint32_t> joint_partition(const TiTopology& t, std::vector<std::uint32_t> labels) {
  const std::uint32_t half = t.discovery_states + 1;
  // Steps stay within their half: a copy follows the original's edge and shifts the target back by
  // half, so the halves meet only through equal labels.
  const auto step = [&](std::uint32_t node, std::uint8_t byte) {
    const bool copy = node >= half;
    const std::uint32_t target = topology_step(t, copy ? node - half : node, byte);
    return copy ? target + half : target;
  };
  std::size_t classes = 0;
  while (true) {
    std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
    std::vector<std::uint32_t> next(labels.size());
    for (std::uint32_t node = 0; node < labels.size(); ++node) {
      // The node's own label leads the key, so a pass can split classes but never merge them. That
      // is why an unchanged class count at the end of a pass proves the partition stable.
      std::vector<std::uint32_t> key{labels[node]};
      for (const std::uint8_t byte : t.selected_bytes) key.push_back(labels[step(node, byte)]);
      next[node] = ids.try_emplace(std::move(key), static_cast<std::uint32_t>(ids.size())).first->second;
    }
    labels = std::move(next);
    if (ids.size() == classes) return labels;
    classes = ids.size();
  }
}

// Maps each configuration to one whose copy shares its class, leaving the dead configuration out
// on both sides. Equal class counts alone would not show that the two halves have the same
// classes; the lookup of each original's class below completes that proof.
std::optional<std::vector<std::uint32_t>> witness_states(const TiTopology& t, const std::vector<std::uint32_t>& cls) {
  const std::uint32_t n = t.discovery_states, half = n + 1;
  const auto has_raw = [&](std::uint32_t v) {
    return !t.config_representatives || (*t.config_representatives)[v] != NO_RAW_STATE;
  };
  std::set<std::uint32_t> original_classes;
  std::map<std::uint32_t, std::uint32_t> state_of_copy_class;
  for (std::uint32_t v = 0; v < n; ++v) {
    original_classes.insert(cls[v]);
    const auto [it, inserted] = state_of_copy_class.try_emplace(cls[half + v], v);
    // Ascending v keeps the lowest configuration, and a later one replaces it only when the held
    // one has no raw state and the later one has.
    if (!inserted && !has_raw(it->second) && has_raw(v)) it->second = v;
  }
  if (original_classes.size() != state_of_copy_class.size()) return std::nullopt;
  std::vector<std::uint32_t> image;
  image.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto found = state_of_copy_class.find(cls[s]);
    if (found == state_of_copy_class.end()) return std::nullopt;
    image.push_back(found->second);
  }
  return image;
}

}  // namespace

// The sum is widened to 64 bits, so the largest 32-bit configuration count cannot wrap to 0 and
// pass the limit.
bool ti_exact_pair_fallback_enabled(const TiCharacterization& ch) {
  return ti_switch_setting("QUARVEL_TI_EXACT_PAIR_FALLBACK")
      .value_or(std::uint64_t{ch.topology->discovery_states} + 1 <= 1024);
}

std::optional<std::vector<std::uint32_t>> translate_to_raw_coordinates(const TiTopology& topology,
                                                                       std::span<const std::uint32_t> image) {
  if (!topology.raw_to_config) return std::vector<std::uint32_t>(image.begin(), image.end());
  if (!topology.config_representatives) internal_stop("quotient topology must retain raw representatives");
  return lift_config_map_to_raw_states(topology, image, 0, static_cast<std::uint32_t>(topology.raw_states));
}

std::optional<ScannerCoordinateMap> exact_pair_check(TiCharacterization& ch, std::uint32_t representative,
                                                     std::uint32_t member) {
  canonical_identity_round(ch, 1);
  if (ch.rounds.size() < 2) ti_index_stop(1, ch.rounds.size());
  const TiTopology& t = *ch.topology;
  const std::uint32_t half = t.discovery_states + 1;
  std::vector<std::uint32_t> labels = ch.rounds[1].labels;
  const std::vector<std::uint32_t> copies = transposed_colours(ch, representative, member);
  // Appended after exactly half originals, so that the copy of s lands at node half + s, as
  // joint_partition and witness_states expect.
  labels.insert(labels.end(), copies.begin(), copies.end());
  const std::vector<std::uint32_t> cls = joint_partition(t, std::move(labels));
  if (cls[t.start_config] != cls[half + t.start_config]) return std::nullopt;
  const std::optional<std::vector<std::uint32_t>> image = witness_states(t, cls);
  if (!image) return std::nullopt;
  ti_check_equal(image->size(), t.discovery_states, "exact TI witness must cover every configuration");
  std::optional<std::vector<std::uint32_t>> raw = translate_to_raw_coordinates(t, *image);
  if (!raw) return std::nullopt;
  return ScannerCoordinateMap{DirectCoordinates{std::make_shared<const std::vector<std::uint32_t>>(std::move(*raw))}};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
