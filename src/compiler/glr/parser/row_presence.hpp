// Row presence: whether the stacks of a GSS can advance on a terminal or on
// some terminal of a set, without running the advance. Columns
// 0 .. num_terminals - 1 are the grammar's terminals and column
// num_terminals the end of input; any other terminal id has no action.
//
// The plain answer reads the action rows of the top states alone (the
// per-state advance rows when the table has one per state). The exact answer
// carries out the reductions the table prescribes for the terminal until a
// state consumes it or no stack is left; each GSS is explored once per
// semantic-trie identity (and column, for sets), so cycles of reductions end.
// Tables whose cells do not prove an advance (`advance_needs_exact_check`)
// get the exact answer; others the plain one, which
// `QUARVEL_ASSERT_ROW_PRESENCE_EXACT` recomputes exactly, stopping on a
// disagreement. An accepting state counts as advancing on the end of input.
//
// No failure; nothing is changed. Users: commit (before every advance) and
// the dynamic mask (its admissible terminals).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "automata/lexer/group_set.hpp"
#include "compiler/glr/table/table.hpp"
#include "ds/gss/leveled_gss.hpp"

namespace quarvel::compiler::glr {

using ds::gss::LeveledGss;

// Plain: some action of the state's row lies in the set.
bool row_presence(const GLRTable& table, std::uint32_t state, const BitSet& terminals);
bool row_presence(const GLRTable& table, std::uint32_t state, const automata::lexer::GroupSet& terminals);

bool may_advance_on_terminal(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);
bool may_advance_on_terminal_set(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals);
// A lexer state's group set as the terminal set: taken as it is when held as
// words (always so for grammars of ordinary size), else spelled out as words
// for the call.
bool may_advance_on_terminal_set(const GLRTable& table, const LeveledGss& gss,
                                 const automata::lexer::GroupSet& terminals);
// The same answer, naming (when the single-stack walks of an exact table
// settle it true) a grammar terminal of the set on which the stack
// advances: a fact of the stack alone, so the question holds for any set
// that holds that terminal. None otherwise.
bool may_advance_on_terminal_set_naming(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals,
                                        std::optional<std::uint32_t>& advancing);
bool may_advance_on_terminal_set_naming(const GLRTable& table, const LeveledGss& gss,
                                        const automata::lexer::GroupSet& terminals,
                                        std::optional<std::uint32_t>& advancing);
// The columns of `terminals` on which some stack advances (exact), with its
// bit length.
BitSet glr_advance_terminal_set(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals);
// The same answer written into `found`, whose room is kept: a caller that
// asks once per commit keeps one set and allocates nothing on the walk that
// builds no stack.
void glr_advance_terminal_set_into(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals,
                                   BitSet& found);
// The same columns as the single-stack walks settle them (exact), written
// into `found` (its room kept); false, with `found` unspecified, when the
// walk of some terminal is left to the general walk. One such walk of
// every column answers each set question about the stack by a word test:
// a set advances exactly when it meets `found`.
bool linear_advance_terminal_set_into(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals,
                                      BitSet& found);
// Plain: some state of the list has an action on the terminal.
bool states_have_action_on_terminal(const GLRTable& table, const std::vector<std::uint32_t>& states,
                                    std::uint32_t terminal);

// The two answers separately, for the self-check and tests.
bool may_advance_on_terminal_plain(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);
bool may_advance_on_terminal_exact(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);
bool may_advance_on_terminal_set_plain(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals);
bool may_advance_on_terminal_set_exact(const GLRTable& table, const LeveledGss& gss, const BitSet& terminals);

}  // namespace quarvel::compiler::glr
