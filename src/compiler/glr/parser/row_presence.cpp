#include "compiler/glr/parser/row_presence.hpp"

#include <algorithm>

namespace quarvel::compiler::glr {

bool row_presence(const GLRTable& table, std::uint32_t state, const BitSet& terminals) {
  if (table.advance_rows.size() == table.num_states && state < table.advance_rows.size()) {
    const BitSet& row = table.advance_rows[state];
    std::size_t n = std::min(row.words.size(), terminals.words.size());
    for (std::size_t i = 0; i < n; ++i)
      if (row.words[i] & terminals.words[i]) return true;
    return false;
  }
  if (state >= table.action_rows.size()) return false;
  bool found = false;
  for_each_row_action(table.action_rows[state], [&](std::uint32_t t, const Action&) {
    if (found) return;
    std::uint64_t column = t == END_OF_INPUT ? table.num_terminals : t;
    if (t != END_OF_INPUT && t >= table.num_terminals) return;
    if (column < terminals.len && terminals.contains(column)) found = true;
  });
  return found;
}

}  // namespace quarvel::compiler::glr
