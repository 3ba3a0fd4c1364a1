// Two preparations of the combined equivalence for lexers analysed through
// views: the byte classes of a lexer built from the partition's active
// terminals alone (tokens equal under them are merged before the analyses),
// and the common-atom preclasses (the vocabulary-token equivalence then runs
// on one token per preclass).
//
// Both answer none for unsuitable input (no expression list, as after a
// load; an active terminal beyond it; too few tokens or a preclassing that
// does not shrink the vocabulary below a quarter). Settings:
// QUARVEL_DISABLE_L2P_COMMON_ATOM_PRECLASS (presence, at each call).
//
// Callers: the combined equivalence on lexers with epsilon moves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/atom_run_preclasses.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

std::optional<ByteClassMap> active_language_byte_dedup(const automata::lexer::Tokenizer& tokenizer,
                                                       std::span<const std::uint8_t> active_terminals);

struct CommonAtomPreclasses {
  Preclasses preclasses;
  std::uint64_t active_terminals = 0;
  std::uint32_t atom_states = 0;
  double build_ms = 0;
  double classify_ms = 0;
};

std::optional<CommonAtomPreclasses> build_common_atom_preclasses(
    const automata::lexer::Tokenizer& tokenizer, std::optional<std::span<const std::uint8_t>> active_terminals,
    std::span<const std::string_view> tokens);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
