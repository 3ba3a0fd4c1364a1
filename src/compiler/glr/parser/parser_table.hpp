// The few table reads of the GLR advance, with its out-of-range rules: a
// state at or above the number of action rows has no action, one at or
// above the number of goto rows has no goto, and a missing guarded-shift
// index entry is none. Missing entries are never errors at run time.
#pragma once

#include <cstdint>

#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

inline const Action* state_action(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  if (state >= table.action_rows.size()) return nullptr;
  return row_action(table.action_rows[state], terminal);
}

inline const GuardedShiftEntry* guarded_shift_entry(const GLRTable& table, std::uint32_t state,
                                                    std::uint32_t terminal) {
  if (state >= table.guarded_shift_index.size()) return nullptr;
  const auto& per_state = table.guarded_shift_index[state];
  auto it = per_state.find(terminal);
  return it == per_state.end() ? nullptr : &it->second;
}

}  // namespace quarvel::compiler::glr
