// One iteration's work on the reduction cells of unit reduction inlining:
// the stack phase proposes a replacement for every eligible cell of every
// candidate state (one task per state on the compile pool, reading the
// table and charging private budget records), the resolution phase walks
// the proposals in candidate order on the calling thread, charges the shared
// budget, counts what it sees and decides each cell's new content (resolving
// unit reductions where no stack shift was proposed), and the apply step
// writes the decisions through the undo journal.
//
// Every decision of an iteration is taken against the table as it was when
// the scan began (plus the synthetic states appended meanwhile): no cell of
// a base state changes before the apply step. Results, synthetic states and
// journal entries come in an order fixed by the table alone, whatever the
// pool's size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <tbb/task_arena.h>

#include "compiler/glr/table/optimize/reduce_cell_inlining.hpp"
#include "compiler/glr/table/optimize/synthetic_states.hpp"

namespace quarvel::compiler::glr {

// The undo record of one run of the pass: the first content of every base
// cell it changed, the advance row of every state it touched, and the row
// list lengths and state count to cut back to.
struct TableJournal {
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::optional<Action>> cells;
  absl::flat_hash_map<std::uint64_t, BitSet> advance_rows;
  bool advance_rows_active = false;
  std::size_t action_rows = 0;
  std::size_t goto_rows = 0;
  std::size_t advance_row_count = 0;
  std::uint32_t num_states = 0;
};

TableJournal open_table_journal(const GLRTable& table);
// Restores the cells, advance rows, row lists and state count of the journal.
void roll_back_table(GLRTable& table, const TableJournal& journal);

struct InliningPendingUpdate {
  std::uint64_t state = 0;
  std::uint32_t terminal = 0;
  std::optional<Action> content;  // none: the cell loses its action
};

struct ScanCounters {
  std::uint64_t candidates = 0;
  std::uint64_t unit_candidates = 0;
  std::array<std::uint64_t, 4> kinds{};
  std::array<std::uint64_t, 4> resolved_kinds{};
  std::uint64_t stack_resolved = 0;
  std::uint64_t stack_updates = 0;
  std::uint64_t unit_updates = 0;
  std::uint64_t direct_unit_candidates = 0;
  std::uint64_t direct_unit_resolved = 0;
  std::array<std::uint64_t, 7> outcomes{};
};

struct ScanInput {
  GLRTable& table;
  InliningBudget& budget;
  const std::vector<std::uint32_t>& candidates;  // ascending
  const CellSet* dirty = nullptr;                 // none: every eligible cell
  const std::vector<StateList>& predecessors;
  SyntheticStates& synthetic;
  CellDependencyMap& dependencies;
  bool profiling = false;
  tbb::task_arena* pool = nullptr;
};

struct ScanOutput {
  std::vector<InliningPendingUpdate> updates;
  ScanCounters counters;
  double stack_phase_ms = 0;
  double unit_phase_ms = 0;
};

ScanOutput scan_and_resolve(ScanInput input);

struct ApplyOutput {
  std::vector<Cell> changed_cells;  // in apply order
  std::uint64_t shift_part_changes = 0;
};

ApplyOutput apply_pending_updates(GLRTable& table, TableJournal& journal,
                                  const std::vector<InliningPendingUpdate>& updates,
                                  std::set<std::uint32_t>& changed_states);

}  // namespace quarvel::compiler::glr
