// The support quotient: a partition of all configurations of a TI topology
// (the dead one included) into classes whose members step, byte for byte,
// into one class and see one restricted output pair. Certification reasons
// about its classes; witnesses read its tables in raw lexer coordinates.
//
// Guarantees: class ids are dense and numbered as given; the representative
// of class k lies in class k; both edge tables come from the
// representatives' rows, ascending and duplicate-free, each kept as one
// flat array cut by per-class offsets (a list per class would cost an
// allocation per class on quotients of many thousand classes). On a topology whose
// configurations are raw states the raw tables are the configuration
// tables themselves. On a powerset topology some classes hold no raw
// state's own configuration: `raw_reached` marks the others, and such a
// class's raw representative is only a placeholder that no witness may use
// (a correspondence that sends a raw-reached class onto an unreached one
// gives no result).
//
// The record is immutable once built and shared by reference count.
//
// Callers: characterization, support refinement and pair certification.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/topology.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct ClassEdge {
  std::uint8_t byte = 0;
  std::uint32_t source_class = 0;
  auto operator<=>(const ClassEdge&) const = default;
};

struct SupportQuotient {
  // Class k's entries are [offsets[k], offsets[k + 1]) of the flat array.
  std::vector<std::uint32_t> predecessor_offsets;
  std::vector<std::uint32_t> predecessor_list;
  std::vector<std::uint32_t> incoming_offsets;
  std::vector<ClassEdge> incoming_list;
  SharedArray<std::uint32_t> class_of_configuration;  // discovery_states + 1 entries
  SharedArray<std::uint32_t> representatives;
  SharedArray<std::uint32_t> class_of_raw_state;
  std::uint64_t raw_state_count = 0;
  SharedArray<std::uint32_t> raw_representatives;
  // Per class: some raw state's own configuration lies in it.
  SharedArray<bool> raw_reached;

  std::uint32_t class_count() const { return static_cast<std::uint32_t>(representatives->size()); }
  // The classes with an edge into class k, ascending.
  std::span<const std::uint32_t> predecessor_classes(std::uint64_t k) const;
  // The edges into class k, by byte, then source class.
  std::span<const ClassEdge> incoming_edges(std::uint64_t k) const;
};

using SharedSupportQuotient = std::shared_ptr<const SupportQuotient>;

// Role bits of a class in a terminal's support.
inline constexpr std::uint8_t SUPPORT_FINAL = 1;
inline constexpr std::uint8_t SUPPORT_FUTURE = 2;

struct SupportEntry {
  std::uint32_t support_class = 0;
  std::uint8_t roles = 0;
  bool operator==(const SupportEntry&) const = default;
};
using TerminalQuotientSupport = std::vector<SupportEntry>;

// One terminal's support, filled on first use. Certification workers race
// for cells while sharing one characterization, so the fill runs exactly
// once and every other asker waits for it; a fill that stops leaves the
// cell empty for the next asker.
class SupportCell {
 public:
  SupportCell() = default;
  SupportCell(const SupportCell& other) {
    if (other) get_or_fill([&] { return *other; });
  }
  SupportCell& operator=(const SupportCell&) = delete;

  template <class Fill>
  const TerminalQuotientSupport& get_or_fill(Fill&& fill) const {
    std::call_once(once_, [&] {
      value_ = fill();
      ready_.store(true, std::memory_order_release);
    });
    return value_;
  }
  explicit operator bool() const { return ready_.load(std::memory_order_acquire); }
  const TerminalQuotientSupport& operator*() const;
  const TerminalQuotientSupport* operator->() const { return &**this; }

 private:
  mutable std::once_flag once_;
  mutable std::atomic<bool> ready_{false};
  mutable TerminalQuotientSupport value_;
};
using SupportCells = std::vector<SupportCell>;

// The record over a finished partition of the topology's configurations.
SharedSupportQuotient make_support_quotient(const TiTopology& topology, std::vector<std::uint32_t> class_of_configuration,
                                            std::vector<std::uint32_t> representatives);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
