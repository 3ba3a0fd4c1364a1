// An analysis view: the small byte automaton that the state and
// vocabulary-token equivalences walk in place of a lexer with epsilon
// edges. Each view state stands for a set of raw lexer states (a
// configuration of the lexer read as an NFA, or a class of them); the view
// keeps per view state the terminals it completes and those it can still
// reach, a dense table of 256 targets per view state, the view state of the
// lexer start, and the view state each raw lexer state starts in.
//
// Guarantees: the table has 256 entries per view state; every entry other
// than NO_TARGET, every entry of `raw_start_map` other than NO_TARGET and
// `initial_state` are below the view-state count; built with an
// active-terminal mask, only active terminals are listed. A view is
// immutable once assembled; its table is shared by reference count (a view
// of an unmasked topology shares the topology's array).
//
// Producers: the token analysis views, the mapped powerset and the L1 build.
// Readers: the vocabulary-token equivalence, the state-equivalence passes,
// the L1 build and the exact boundary filter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// The outputs of a view state, in the form of a lexer table's rows, so a
// view reads like a table to the walks.
using ViewStateOutputs = StateOutputs;

struct AnalysisView {
  std::vector<ViewStateOutputs> state_outputs;
  SharedTable transitions = std::make_shared<const std::vector<std::uint32_t>>();
  std::uint32_t initial_state = 0;
  // One entry per raw lexer state; NO_TARGET where the raw state starts no walk.
  std::vector<std::uint32_t> raw_start_map;

  std::uint32_t state_count() const { return static_cast<std::uint32_t>(state_outputs.size()); }
};

// Per member list the union of its members' outputs (a single member's
// copied, an empty list's empty). With `slot_of`, member s reads
// raw_outputs[slot_of[s]]: the outputs of only the states read, packed.
std::vector<ViewStateOutputs> configuration_outputs(std::span<const std::vector<std::uint32_t>> configurations,
                                                    std::span<const StateOutputs> raw_outputs,
                                                    std::span<const std::uint32_t> slot_of = {});
// The same, taking the outputs: a list moves into the one-member list that
// reads it last instead of being copied.
std::vector<ViewStateOutputs> take_configuration_outputs(std::span<const std::vector<std::uint32_t>> configurations,
                                                         std::vector<StateOutputs>&& raw_outputs,
                                                         std::span<const std::uint32_t> slot_of = {});

// Packs a view: outputs of every member list (restricted to the active
// terminals when given), the table and maps stored as they are. The member
// lists are only read.
AnalysisView assemble_analysis_view(const automata::lexer::DFA& dfa, const ActiveTerminals* active_terminals,
                                    std::span<const std::vector<std::uint32_t>> members, std::uint32_t initial_state,
                                    SharedTable transitions, std::vector<std::uint32_t> raw_start_map);

// The view as a dense table for the table walks (outputs copied, the array
// shared; start = the initial state).
RawLexerTable analysis_view_table(const AnalysisView& view);

// A lexer table read as a view of itself (outputs copied, the array shared;
// initial state = the table's start; no raw-start map).
AnalysisView table_analysis_view(const RawLexerTable& table);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
