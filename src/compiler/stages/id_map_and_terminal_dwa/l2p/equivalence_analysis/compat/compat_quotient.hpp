// Quotient tables: a `RawLexerTable` with one state per class of a
// `StatePartition`, whose rows are those of the class representatives with
// every target replaced by its class.
//
// - `build_compat_quotient`: after the raw restricted observation; the class
//   outputs are those of the observation classes (active terminals only), and
//   a target outside every class becomes no transition;
// - `build_compat_quotient_with_analysis_dfa`: the same outputs and start
//   with a vocabulary analysis DFA over the classes (one byte class per
//   active byte) in place of dense rows, so its table is empty; none instead
//   of a stop when the inputs do not fit, or when the DFA cannot be built;
// - `certify_partition_congruence`: whether every member agrees with its
//   class representative on both output lists and, on every active byte, on
//   the class of its target (missing moves and unmapped states as u32::MAX);
// - `remap_quotient_targets`: the quotient by a certified partition, outputs
//   from the table itself; a target outside every class stops.
//
// None changes its inputs. Times are measured only under the presence flag
// QUARVEL_PROFILE_L2P_TIMING (read at each call), 0 otherwise.
//
// Callers: the combined equivalence driver and the state-equivalence passes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_analysis_dfa.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

using ActiveBytes = std::array<bool, 256>;

struct CompatQuotient {
  RawLexerTable table;
  double elapsed_ms = 0;
};

CompatQuotient build_compat_quotient(std::span<const std::uint32_t> raw_table, const automata::lexer::DFA& dfa,
                                     ActiveTerminals active, const StatePartition& partition,
                                     std::span<const std::uint32_t> observation_ids,
                                     std::span<const std::uint32_t> observation_representatives);

struct CompatQuotientWithAnalysisDfa {
  RawLexerTable table;  // outputs and start; no rows
  VocabAnalysisDfa dfa;
  double elapsed_ms = 0;
};

std::optional<CompatQuotientWithAnalysisDfa> build_compat_quotient_with_analysis_dfa(
    std::span<const std::uint32_t> raw_table, const automata::lexer::DFA& dfa, ActiveTerminals active,
    const StatePartition& partition, std::span<const std::uint32_t> observation_ids,
    std::span<const std::uint32_t> observation_representatives, const ActiveBytes& active_bytes);

bool certify_partition_congruence(const RawLexerTable& table, const StatePartition& partition,
                                  const ActiveBytes& active_bytes);

RawLexerTable remap_quotient_targets(const RawLexerTable& table, const StatePartition& partition);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
