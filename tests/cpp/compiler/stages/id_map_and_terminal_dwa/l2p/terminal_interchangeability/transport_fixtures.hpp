// Transport settings for the expansion tests: the ordinary classes of the
// raw states, the modes, and the transport coordinate quotient found the
// plain way (a raw state's class is the ordinary class of the state and of
// its image under every mode), ordered by ordinary class as the driver
// orders it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_mode.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test {

inline CoordinateTable table_of(std::vector<std::uint32_t> values) {
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(values));
}

struct TransportSetup {
  std::vector<std::uint32_t> classes;  // ordinary class per raw state, NO_CLASS for none
  std::vector<TransportMode> modes;
  StatePartition quotient;

  IdMap ordinary_id_map() const {
    std::uint32_t count = 0;
    for (const std::uint32_t c : classes)
      if (c != NO_CLASS) count = std::max(count, c + 1);
    return {class_map_from_classes(classes, count), {}};
  }
};

inline StatePartition plain_transport_quotient(const std::vector<std::uint32_t>& classes,
                                               const std::vector<TransportMode>& modes) {
  const auto ordinary = [&](std::uint32_t s) -> std::uint64_t {
    return s < classes.size() && classes[s] != NO_CLASS ? classes[s] : (std::uint64_t{1} << 32) + s;
  };
  std::map<std::vector<std::uint64_t>, std::uint32_t> ids;
  std::vector<std::uint32_t> class_by_state, representatives;
  for (std::uint32_t s = 0; s < classes.size(); ++s) {
    std::vector<std::uint64_t> signature{ordinary(s)};
    for (std::size_t k = 1; k < modes.size(); ++k) signature.push_back(ordinary(map_scanner_coordinate(modes[k].map, s)));
    const auto [it, fresh] = ids.try_emplace(signature, static_cast<std::uint32_t>(representatives.size()));
    if (fresh) representatives.push_back(s);
    class_by_state.push_back(it->second);
  }
  const auto count = static_cast<std::uint32_t>(representatives.size());
  StatePartition q = build_state_partition(std::move(class_by_state), count, std::move(representatives));
  canonicalize_state_partition(q, classes);
  return q;
}

inline TransportSetup transport_setup(std::vector<std::uint32_t> classes, std::vector<TransportMode> modes) {
  StatePartition quotient = plain_transport_quotient(classes, modes);
  return {std::move(classes), std::move(modes), std::move(quotient)};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test
