// The rewrites of the determinized parser automaton and the per-state label
// sets that the fallback determinization needs.
//
// Between the support and the fallback determinization a state's
// DEFAULT_LABEL edge applies to every stack value besides that value's own
// edge (the tokens through one value are the union over both); every
// rewrite here before the fallback keeps that reading:
// - guaranteed reads: a start transition whose tokens are all one-terminal
//   tokens of terminals that the row of its label accepts ends reading at
//   once (a new final state);
// - possible outgoing labels: per DWA state, the labels its NWA states can
//   read (none, all, or a bit set below the parser label count);
// - default-label sweeps, repeated until one changes nothing: a common
//   default over a state's full label set, default weight moved into the
//   final weight, explicit edges losing what the default to the same
//   target already gives;
// - after the fallback: the run-out rewrite folds every leaf into one
//   FULL-final state and prunes what nothing reaches.
// All run on the calling thread. Caller: the parser-DWA build driver.
#pragma once

#include <cstdint>
#include <vector>

#include "compiler/glr/table/table.hpp"
#include "compiler/stages/parser_dwa/terminal_prep.hpp"

namespace quarvel::compiler::stages::parser_dwa {

struct FallbackExpansion {
  enum class Kind : std::uint8_t { None, All, Labels };
  Kind kind = Kind::None;
  std::vector<std::uint64_t> bits;  // Labels: bit i of word j is label 64j + i

  bool has(std::uint32_t label) const {
    return kind == Kind::All || (kind == Kind::Labels && label / 64 < bits.size() && (bits[label / 64] >> (label % 64)) & 1);
  }
};

// One weight per parser state: the tokens that a stack with that top is
// guaranteed to accept. EMPTY everywhere when a row cell does not prove that
// the stack advances over its terminal.
std::vector<Weight> guaranteed_read_table(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                          const glr::GLRTable& table);
std::uint64_t apply_guaranteed_reads(Dwa& dwa, const std::vector<Weight>& guaranteed, std::uint32_t label_count);

std::vector<FallbackExpansion> possible_outgoing_labels(const Nwa& nwa,
                                                        const std::vector<std::vector<StateId>>& state_supports,
                                                        std::uint32_t label_count);

void optimize_default_labels(Dwa& dwa, const std::vector<FallbackExpansion>& expansions, std::uint32_t label_count);

void run_out_rewrite(Dwa& dwa);

// Appends a state without moves or final weight; returns its id.
StateId dwa_push_empty_state(Dwa& dwa);

}  // namespace quarvel::compiler::stages::parser_dwa
