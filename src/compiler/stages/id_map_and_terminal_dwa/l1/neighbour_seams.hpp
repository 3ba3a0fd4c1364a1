// Entry points of the mapped-artifact compaction that the L1 builders call,
// each under the name of its contract. The lexer tables, byte classes and
// the max-length equivalence come from the equivalence analysis and are
// named here for the L1 code.
//
// - `plan_mapped_compaction` / `apply_mapped_compaction`: not stand-ins; they
//   run the mapped-artifact compaction and give its counts and interned
//   token ranges as statistics.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "automata/automaton_model.hpp"
#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/max_length.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "compiler/stages/mapped_artifact/compaction/compaction.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

namespace equivalence = l2p::equivalence_analysis;
using equivalence::RawLexerTable;
using equivalence::StateOutputs;

struct MappedCompactionPlan {
  mapped_artifact::compaction::MappedCompactionPlan plan;
};
struct MappedCompactionStats {
  std::uint64_t tsids_before = 0, tsids_after = 0;
  std::uint64_t tokens_before = 0, tokens_after = 0;
  std::uint64_t token_ranges_before = 0, token_ranges_after = 0;
};
MappedCompactionPlan plan_mapped_compaction(std::span<automata::Weight* const> weights, const IdMap& id_map, bool a,
                                            bool b, bool c, bool d);
std::optional<MappedCompactionStats> apply_mapped_compaction(std::span<automata::Weight* const> weights, IdMap& id_map,
                                                             bool with_stats, const MappedCompactionPlan& plan);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
