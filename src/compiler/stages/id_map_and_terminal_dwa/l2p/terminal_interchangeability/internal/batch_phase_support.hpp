// Small pieces that the batch phases of discovery and their diagnostics
// share: the support quotient they certify on, and the
// classes common to a list of cones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// The characterization's support quotient, built on first use; its absence
// afterwards is the caller's stop.
inline const SupportQuotient& ti_support_quotient_or_stop(TiCharacterization& ch, const char* stop_message) {
  build_support_quotient(ch);
  if (!ch.reusable_support_quotient) internal_stop(stop_message);
  return *ch.reusable_support_quotient;
}

// The classes in every cone, ascending; `cones` is not empty.
inline std::vector<std::uint64_t> classes_in_every_cone(std::span<const std::vector<std::uint64_t>> cones) {
  std::vector<std::uint64_t> common = cones[0];
  for (std::size_t i = 1; i < cones.size(); ++i) {
    std::vector<std::uint64_t> kept;
    std::set_intersection(common.begin(), common.end(), cones[i].begin(), cones[i].end(), std::back_inserter(kept));
    common = std::move(kept);
  }
  return common;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
