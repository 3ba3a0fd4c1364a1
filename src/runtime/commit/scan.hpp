// The commit's lexer scan and the lexer-state filters it applies.
//
// `fast_path_scan_matches` runs the dense byte rows of a deterministic lexer
// and records every acceptance (end, terminal): each lexing of the bytes is
// one the parse may take, a shorter lexeme of a terminal included. With
// epsilon states it defers to the all-matches scan of the lexer, which may
// end in several final states. A match always consumes a byte.
// Invariant: a scan that dies (no transition) has no final lexer state.
//
// Callers: the commit core and the special-token advance.
#pragma once

#include "compiler/glr/parser/row_presence.hpp"

#include <cstdint>
#include <string_view>

#include <absl/container/inlined_vector.h>

#include "ds/gss/leveled_gss.hpp"
#include "runtime/constraint.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::commit {

using LexerStates = absl::InlinedVector<std::uint32_t, 1>;

inline std::span<const std::uint32_t> final_states_of(const ScanResult& scan) {
  return std::span<const std::uint32_t>(scan.final_states.data(), scan.final_states.size());
}

// `epsilon_scratch`, when given, serves the set-stepping scan of a lexer
// with epsilon states.
void fast_path_scan_matches(const Constraint& record, std::string_view bytes, std::uint32_t start, ScanResult& out,
                            EpsilonScanScratch* epsilon_scratch = nullptr);
ScanResult scan_bytes(const Constraint& record, std::string_view bytes, std::uint32_t start);

// Whether any lexer DFA state of the record has epsilon targets.
bool record_has_epsilon_states(const Constraint& record);

// Whether some stack can advance on a terminal (of the set): the parse
// table's row-presence tests.
using compiler::glr::may_advance_on_terminal;
using compiler::glr::may_advance_on_terminal_set;

// Appends the candidates whose possible future holds the terminal.
void group_future_states_into(LexerStates& out, std::span<const std::uint32_t> candidates, const Constraint& record,
                              std::uint32_t terminal);
// Appends lexer state 0, and each other candidate whose possible future the
// stack can still take.
void parser_live_states_into(LexerStates& out, std::span<const std::uint32_t> candidates, const Constraint& record,
                             const ds::gss::LeveledGss& gss);

}  // namespace quarvel::runtime::commit
