// The L1 terminal DWA of an epsilon lexer without exact profiles: the
// vocabulary is read, in byte order with shared prefixes, from the epsilon
// closure of every TSID's representative through lazily built powerset
// configurations (sets of lexer states). A token is admitted under terminal
// t from a TSID when it reaches a configuration one of whose states can
// still finish t. TSIDs with the same closure are read once; TSIDs with
// equal rows are merged; the rows become a two-state DWA like the direct
// assembly's. Exact for every epsilon lexer, generic or structured.
//
// Configurations are made only when a token reaches them and each
// (configuration, byte) cell is computed once.
//
// Caller: `build_l1` (path N, and the fallback of path G).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_dwa_assembly.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

// Above this many configurations the build stops with a ValueError naming
// the limit rather than growing without bound.
inline constexpr std::uint32_t L1_POWERSET_MAX_CONFIGURATIONS = 1u << 20;

std::optional<L1TerminalAssembly> build_powerset_trie_terminal_dwa(const automata::lexer::DFA& lexer,
                                                                   const OrderedVocab& vocab, ClassMap& state_classes,
                                                                   std::uint32_t terminal_count,
                                                                   std::span<const std::uint8_t> relevant);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
