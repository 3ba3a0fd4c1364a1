// The multi-top strategies of the advance's wave loop. Each recognises one
// shape of a several-top GSS and advances the whole of it over the terminal
// in one piece, sharing the common parts of the stacks; or it declines
// (none) and leaves nothing behind. A strategy's result is exactly the
// stacks the top-by-top wave would produce from the same GSS, so the driver
// may skip any of them: `AdvanceStrategySwitch` lets tests switch each one
// off to check that.
//
// Users: the general loop of the advance driver (at the start of every
// wave, in the order of `offer_multi_top_strategies`).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "compiler/glr/table/table.hpp"
#include "ds/gss/virtual_stack.hpp"

namespace quarvel::compiler::glr {

using ds::gss::LeveledGss;
using ds::gss::VirtualStack;

std::optional<LeveledGss> advance_lone_unit_reduce(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);
std::optional<LeveledGss> advance_unit_reduce_fan_in(const GLRTable& table, const LeveledGss& gss,
                                                     std::uint32_t terminal);
std::optional<LeveledGss> advance_unit_reduce_waves(const GLRTable& table, const LeveledGss& gss,
                                                    std::uint32_t terminal);
std::optional<LeveledGss> advance_common_rest_shifts(const GLRTable& table, const LeveledGss& gss,
                                                     std::uint32_t terminal);
std::optional<LeveledGss> advance_common_rest_unit_reduce(const GLRTable& table, const LeveledGss& gss,
                                                          std::uint32_t terminal);
std::optional<LeveledGss> advance_shift_groups(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);

// The stacks of the virtual stack, each with one of the values on top
// (repeats collapse); consumes the virtual stack.
LeveledGss vstack_push_alternatives(VirtualStack vs, const std::vector<std::uint32_t>& values);

enum class MultiTopStrategy : std::uint32_t {
  LoneUnitReduce = 0,
  UnitReduceFanIn,
  UnitReduceWaves,
  CommonRestShifts,
  CommonRestUnitReduce,
  ShiftGroups,
};
inline constexpr std::uint32_t kMultiTopStrategyCount = 6;
inline constexpr std::uint32_t kAllMultiTopStrategies = (1u << kMultiTopStrategyCount) - 1;

// The strategies in the driver's order; the first that answers wins and,
// when `answered` is given, is named there.
std::optional<LeveledGss> offer_multi_top_strategies(const GLRTable& table, const LeveledGss& gss,
                                                     std::uint32_t terminal, MultiTopStrategy* answered = nullptr);

// Scoped test switch: only the strategies whose bit (1 << strategy) is set
// in `enabled` are offered. Restores the previous set.
class AdvanceStrategySwitch {
 public:
  explicit AdvanceStrategySwitch(std::uint32_t enabled);
  ~AdvanceStrategySwitch();
  AdvanceStrategySwitch(const AdvanceStrategySwitch&) = delete;
  AdvanceStrategySwitch& operator=(const AdvanceStrategySwitch&) = delete;

 private:
  std::uint32_t saved_;
};

}  // namespace quarvel::compiler::glr
