// The LR(1) action table: turns item sets and transitions into a GLRTable
// whose cells keep every alternative. A cell under construction is a
// `PendingAction`; `finish` decides the Action: one shift, one reduce or an
// accept stay themselves, anything more becomes a `Split` for the GLR parser
// (no conflict is resolved). A reduction is named by its left-hand side and
// pop count, so two identical rules give one Reduce.
//
// The same cells, finishing rule and table constructor serve the LALR(1)
// and core-merged builds. Also here: the small table helpers and the two
// environment readers of the table passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/lr1_item_sets.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

struct PendingAction {
  std::vector<ReducePair> reduces;
  std::optional<StateTarget> shift;
  bool accept = false;

  // Stops on an empty cell, which seeding and reductions never create.
  Action finish() &&;
};

// The finishing rule: reduces sorted without repeats; one shift, one reduce
// or an accept alone stay themselves, anything more is a Split; none for an
// empty pending action (the merges of unit reduction inlining drop such
// cells, where the table construction stops in `finish`).
std::optional<Action> pending_action_into_action(PendingAction pending);
// The same rule on a cell given by its parts, `reduces` already ascending
// without repeats: a builder that assembles cells in a scratch list reuses it
// from cell to cell (a Split copies the list).
std::optional<Action> sorted_cell_action(const std::optional<StateTarget>& shift, const std::vector<ReducePair>& reduces,
                                         bool accept);

using PendingRow = platform::FlatHashMap<std::uint32_t, PendingAction, platform::MultiplicativeHash>;
// Ordered so that goto rows are built in one reproducible insertion order.
using GotoMap = absl::btree_map<std::uint32_t, StateTarget>;

struct PendingTable {
  std::vector<PendingRow> rows;
  std::vector<GotoMap> gotos;
  absl::btree_set<std::pair<std::uint32_t, std::uint32_t>> forwarded_shifts;
};

PendingTable seed_pending_rows(const std::vector<StateTransitions>& transitions);
void add_reductions(PendingTable& pending, const std::vector<LR1ItemSet>& item_sets, const AnalyzedGrammar& grammar,
                    tbb::task_arena* pool = nullptr);
// Adds the reduce or accept mark of one complete item for one lookahead bit.
void add_reduction_cell(PendingRow& row, std::uint32_t rule, std::uint32_t stack_depth, std::uint64_t bit,
                        const AnalyzedGrammar& grammar);
// Cells sorted by terminal (end of input last), each finished.
ActionRow finish_pending_row(PendingRow row);
GLRTable new_glr_table(const AnalyzedGrammar& grammar, PendingTable pending, TableConstruction construction,
                       RowPresence row_presence);
// The table of finished rows, with the grammar's rules and names.
GLRTable glr_table_of_rows(const AnalyzedGrammar& grammar, std::vector<ActionRow> action_rows,
                           std::vector<GotoRow> goto_rows, TableConstruction construction, RowPresence row_presence);
GLRTable lr1_table(const AnalyzedGrammar& grammar, const LR1Automaton& automaton, tbb::task_arena* pool = nullptr);

GotoRow goto_row_from_map(const GotoMap& map);
std::vector<GotoRow> goto_rows_from_maps(const std::vector<GotoMap>& maps);
struct GotoEntry {
  std::uint32_t nonterminal = 0;
  std::uint32_t target = 0;
  bool replace = false;
  friend auto operator<=>(const GotoEntry&, const GotoEntry&) = default;
};
std::vector<GotoEntry> remap_goto_entries(const GotoRow& row, const std::vector<std::uint32_t>& state_map);

// False when QUARVEL_DISABLE_DEFAULT_ACTION_ROWS holds a strict-true word.
bool default_action_rows_enabled();
// False when the variable is unset, empty or a false word; true otherwise.
bool glr_env_flag(std::string_view name);

// Environment text as the table driver reads it: read afresh, none when
// unset or not valid UTF-8, trimmed of white space.
std::optional<std::string> glr_env_text(std::string_view name);
bool is_strict_true_word(const std::optional<std::string>& text);
bool is_false_word(const std::optional<std::string>& text);
// Unsigned 32-bit decimal with an optional leading "+"; none on any parse error.
std::optional<std::uint32_t> parse_state_cap(const std::optional<std::string>& text);

}  // namespace quarvel::compiler::glr
