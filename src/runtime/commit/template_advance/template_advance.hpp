// The template-DFA advance: a parser stack advanced over one terminal by the
// terminal's commit template instead of the parse table.
//
// The result holds exactly the stacks that some path through the template
// accepts at a final state of any phase. A linear walk on a virtual stack
// handles one linear stack with one applicable move per step and builds a
// node only for the accepted result; whenever it cannot decide (several
// moves, a move at a final state, a branching floor, the step limit) the
// general worklist walk runs from the beginning over the graph.
//
// A broken template (a push label in a pop or read automaton, a non-push
// label in a push automaton, the default label in a read automaton) stops
// with an internal error. Callers: `advance_on_terminal` when the record
// holds a template for the terminal and the template route is on; tests.
#pragma once

#include "ds/gss/leveled_gss.hpp"
#include "runtime/commit/template_advance/commit_template.hpp"

namespace quarvel::runtime::commit {

ds::gss::LeveledGss template_dfa_advance(const CommitTemplate& tmpl, ds::gss::LeveledGss gss);

}  // namespace quarvel::runtime::commit
