// `StatePartition`: a partition of lexer states into classes, the one form in
// which the compile stages hand each other a quotient of tokenizer states.
//
// Fields: `class_by_state` (class id per state, NO_CLASS for none),
// `members` (per class its states) and `representatives` (per class the
// state that stands for it, NO_CLASS for an empty class). The class count is
// the length of `members`.
//
// Invariants the constructors establish: a state whose class is below the
// class count is listed exactly once, in its class's list, in ascending
// order; any other class entry (NO_CLASS or out of range) is kept as given
// and the state is in no list. `state_partition_from_classes` and
// `compose_state_partition` choose the lowest member as representative;
// `build_state_partition` takes the caller's. `split_off_state` is the one
// operation that leaves a member list out of order.
//
// Nothing here reads the environment or prints. Callers: the id-map stages,
// possible matches, terminal-interchangeability transport and the
// global token-position quotient.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quarvel::compiler::stages {

inline constexpr std::uint32_t NO_CLASS = 0xFFFFFFFFu;

struct StatePartition {
  std::vector<std::uint32_t> class_by_state;
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::uint32_t> representatives;

  std::uint32_t class_count() const { return static_cast<std::uint32_t>(members.size()); }
  friend bool operator==(const StatePartition&, const StatePartition&) = default;
};

StatePartition state_partition_from_classes(std::vector<std::uint32_t> class_by_state, std::uint32_t class_count);
StatePartition build_state_partition(std::vector<std::uint32_t> class_by_state, std::uint32_t class_count,
                                     std::vector<std::uint32_t> representatives);
// `second` partitions the class ids of `first_classes`: state s gets
// second's class of its first class (none when that lies outside second).
StatePartition compose_state_partition(std::span<const std::uint32_t> first_classes, const StatePartition& second);
inline StatePartition compose_state_partition(const StatePartition& first, const StatePartition& second) {
  return compose_state_partition(first.class_by_state, second);
}
// Renumbers the classes stably by the key of their representatives (a
// representative without a key sorts as 0xFFFFFFFF).
void canonicalize_state_partition(StatePartition& partition, std::span<const std::uint32_t> key_by_state);
// Moves `state` into a new singleton class, when its class has another member.
void split_off_state(StatePartition& partition, std::uint32_t state);
// The quotient itself when it covers every raw lexer state, else a stop.
StatePartition validate_global_scanner_state_quotient(StatePartition quotient, std::uint64_t raw_state_count);

}  // namespace quarvel::compiler::stages
