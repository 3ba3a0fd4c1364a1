// Commit-side helpers over parser stacks: the future-lexeme side maps
// (readiness, the pair test, adding pairs after an advance that ended at the
// last committed byte, clearing them before a terminal), the advance of one
// stack over one terminal with its profiled and traced twins (the same
// stacks on every route), and the shape counts of the per-advance trace.
//
// Inputs are never modified; unchanged stacks keep their handle so that
// identity-keyed memos downstream stay valid.
//
// Callers: the commit core and the special-token advance.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "compiler/glr/parser/traced_advance.hpp"
#include "ds/gss/annotation_rewrite.hpp"
#include "ds/gss/leveled_gss.hpp"
#include "ds/gss/virtual_stack.hpp"
#include "runtime/commit/scan.hpp"
#include "runtime/constraint.hpp"

namespace quarvel::runtime::commit {

using ds::gss::LeveledGss;

// No side map anywhere in the stack holds an entry.
bool gss_ready_for_terminal(const LeveledGss& gss);
// No side map in the stack disallows the terminal under the lexer state.
bool gss_allows_future_terminal(const LeveledGss& gss, std::uint32_t lexer_state, std::uint32_t terminal);
// After an advance over `terminal` that ended at the last committed byte:
// every side map gains the terminal under those of `states` whose possible
// future holds it. The input handle when nothing qualifies.
LeveledGss disallow_future_lexemes(const Constraint& record, std::span<const std::uint32_t> states,
                                   std::uint32_t terminal, LeveledGss gss);
// The rewrite of `disallow_future_lexemes` once the qualifying states are
// known: every side map gains `terminal` under each of `states`; a side map
// shared by several roots is rewritten once (`memo`, by identity or content).
using SideMapRewriteMemo = ds::gss::AnnotationMemo<ds::gss::TerminalsDisallowed>;
LeveledGss add_future_disallow_pairs(const LeveledGss& gss, SideMapRewriteMemo& memo,
                                     std::span<const std::uint32_t> states, std::uint32_t terminal);
// The stack to advance over a terminal matched from tokenizer state `from`;
// `end_state` is the lexer state where the scan ended when the match reached
// the end of the bytes. May be empty.
LeveledGss prepare_gss_for_terminal(LeveledGss gss, std::uint32_t from, std::uint32_t terminal,
                                    std::optional<std::uint32_t> end_state);
// How one stack advances over one terminal: by the terminal's commit
// template when the record holds one and `templates` is on (optionally
// compared with the table advance), else by the table with the advance
// cross-checks. The commit paths take the route as a parameter so that both
// settings can be exercised in one process.
struct AdvanceRoute {
  bool templates = true;
  bool validate_templates = false;
};
// The route the process settings select (each read once).
AdvanceRoute process_advance_route();
// Whether an advance over the terminal goes through its commit template.
bool advance_uses_template(const Constraint& record, std::uint32_t terminal, const AdvanceRoute& route);

LeveledGss advance_on_terminal(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal,
                               const AdvanceRoute& route);
LeveledGss advance_on_terminal(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal);
// The twins of `advance_on_terminal` over the profiled and the traced
// reference advance. On the template route without validation the traced
// twin builds its own record: the template step's time, the linear top run,
// the top values and the depth of the input.
LeveledGss advance_on_terminal_profiled(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal,
                                        const AdvanceRoute& route);
LeveledGss advance_on_terminal_profiled(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal);
compiler::glr::TracedAdvance advance_on_terminal_traced(const Constraint& record, const LeveledGss& gss,
                                                        std::uint32_t terminal, const AdvanceRoute& route);
compiler::glr::TracedAdvance advance_on_terminal_traced(const Constraint& record, const LeveledGss& gss,
                                                        std::uint32_t terminal);

// The record of an advance that a fast path did without the traced advance:
// the input's linear top run, distinct top values and depth, the measured
// time as the whole advance; every other field empty.
compiler::glr::AdvanceTrace start_advance_trace(const LeveledGss& gss, std::uint64_t elapsed_ns, bool pure_shift);

// Whether the template-DFA advance is disabled (presence flag, read once).
bool template_dfa_advance_disabled();
// Whether every template-DFA advance is compared with the table advance.
bool template_dfa_advance_validated();

// Comparison by the stacks held: 1 equal, 0 different, 2 undecided (more
// than 4096 stacks on a side and no structural equality).
inline constexpr std::uint64_t SAME_STACKS_LIMIT = 4096;
std::uint8_t gss_same_stacks(const LeveledGss& a, const LeveledGss& b);

// The shape of a stack for the per-advance trace. Upper counts are roots
// (a Branch root is a branch node, an Interface root an interface node),
// lower counts are nodes; each is counted once by identity, except a General
// node met directly below a Segment, which the walk counts where it meets it.
struct GssShapeSummary {
  std::uint64_t top_values_count = 0;
  std::uint64_t upper_branch_nodes = 0;
  std::uint64_t upper_interface_nodes = 0;
  std::uint64_t lower_nodes = 0;
  std::uint64_t lower_general_nodes = 0;
  std::uint64_t lower_segment_nodes = 0;
  std::uint64_t total_unique_nodes = 0;
  std::uint64_t total_edges = 0;
  std::uint64_t accumulator_instances = 0;
  std::uint32_t max_depth = 0;
  friend bool operator==(const GssShapeSummary&, const GssShapeSummary&) = default;
};
GssShapeSummary gss_shape_summary(const LeveledGss& gss);

// The height the fast paths see of a working stack; none is 0.
std::uint32_t vstack_visible_len(std::optional<ds::gss::VirtualStack> vs);

}  // namespace quarvel::runtime::commit
