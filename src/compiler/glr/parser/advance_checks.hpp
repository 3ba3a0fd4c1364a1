// The two cross-checks of the GLR advance and the entry points that run them.
//
// Fast-path equivalence: a plain breadth-first GLR step over the explicit
// input stacks (the reference advance) must give the same stacks as
// `advance_gss`. Distributivity: the advance of the whole GSS must equal the
// union of the advances of its stacks one at a time. Both compare canonical
// stack lists (equal value lists merged, side maps joined, sorted), so graph
// shapes never matter, and stop with an internal error naming both lists on a
// mismatch. `QUARVEL_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE` and
// `QUARVEL_ASSERT_ADVANCE_DISTRIBUTIVITY` (truthy switches, read once)
// select them; both off costs one read of a flags byte.
//
// Users: commit (every advance goes through `advance_gss_checked` or its
// profiled and traced twins), tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "compiler/glr/parser/traced_advance.hpp"
#include "compiler/glr/table/table.hpp"
#include "ds/gss/path_enumeration.hpp"

namespace quarvel::compiler::glr {

using ds::gss::EnumeratedStacks;
using ds::gss::LeveledGss;
using ds::gss::TerminalsDisallowed;

inline constexpr std::uint64_t ADVANCE_CHECK_STACK_LIMIT = 4096;

// Bit 0: distributivity; bit 1: fast-path equivalence.
std::uint8_t advance_check_flags();

using CanonicalStackList = std::vector<ds::gss::EnumeratedStack>;
CanonicalStackList canonical_stack_list(const LeveledGss& gss);
bool canonical_lists_equal(const CanonicalStackList& a, const CanonicalStackList& b);
std::string canonical_list_text(const CanonicalStackList& list);

using StackMap = std::map<std::vector<std::uint32_t>, TerminalsDisallowed>;
bool stack_map_insert(StackMap& map, std::vector<std::uint32_t> values, const TerminalsDisallowed& side_map);

// The reference advance over explicit stacks.
LeveledGss reference_advance(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);

void assert_advance_fast_path_equivalence(const GLRTable& table, const LeveledGss& input, std::uint32_t terminal,
                                          const LeveledGss& result);
void assert_advance_distributivity(const GLRTable& table, const LeveledGss& input, std::uint32_t terminal,
                                   const LeveledGss& result);

// advance_gss followed by the checks the flags select; the input is borrowed.
LeveledGss advance_gss_checked(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);
// The same with the GSS handed over: without checks it goes to advance_gss
// untouched (so a one-stack GSS can grow in place).
LeveledGss advance_gss_checked_profiled(const GLRTable& table, LeveledGss gss, std::uint32_t terminal);
// The traced advance followed by the same checks; the input is borrowed and
// the trace is handed back next to the result.
TracedAdvance advance_gss_checked_traced(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);
// Runs the checks of `flags` (the process flags by default).
void run_advance_checks(std::uint8_t flags, const GLRTable& table, const LeveledGss& input, std::uint32_t terminal,
                        const LeveledGss& result);

}  // namespace quarvel::compiler::glr
