// The max-length pass of the state-equivalence pipeline: merges classes of
// lexer states whose representatives no byte string a vocabulary token could
// spell tells apart.
//
// - L2P runs (`l2p` set) bound the strings by the longest token:
//   `max_length_equiv` with k = that length, over the shared table or one
//   built here (pruned to the active terminals when they are given).
// - Global runs compute the full equivalence of the lexer DFA over the
//   active bytes, refined until nothing changes, on the DFA's own
//   transition lists (no dense table is built).
// - Lexers with epsilon moves: the direct NFA worklist, bounded by the
//   longest token in L2P runs and to its fixpoint in global ones, over the
//   given epsilon closures (built here when none are given).
//
// With a current partition only its representatives are compared, and every
// state moves with its whole class into the class of its representative;
// classes are numbered by first appearance of their new representatives in
// the order of the current classes (without one, along the states).
//
// Callers: the state-equivalence pass pipeline, which computes the active
// bytes once per run with `collect_vocab_active_bytes`.
#pragma once

#include <array>
#include <cstdint>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct VocabActiveBytes {
  std::array<bool, 256> active{};  // byte b occurs in some token
  std::uint64_t max_token_len = 0;
};

VocabActiveBytes collect_vocab_active_bytes(const ds::Vocab& vocab);

StatePartition max_length_pass(const automata::lexer::DFA& dfa, const VocabActiveBytes& vocab_bytes,
                               const StatePartition* current, const ActiveTerminals* active_terminals, bool l2p,
                               const RawLexerTable* shared_table, const ByteClassMap* byte_classes,
                               const automata::lexer::EpsilonClosureTable* closures = nullptr);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
