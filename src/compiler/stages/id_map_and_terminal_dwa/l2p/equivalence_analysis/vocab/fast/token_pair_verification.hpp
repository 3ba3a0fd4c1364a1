// Diagnostics of the vocabulary-token equivalence: a direct check of two
// tokens over every start state, and the modes that run it (or measure the
// final classes) once the classes are formed. None of them changes a result;
// each prints one line per check.
//
// - `verify_token_pair` walks both tokens on their own (no trie walk), batch
//   by batch, and prints "vocab_pair_verify" with equivalent, different (the
//   first start state, in the caller's view ids, that tells them apart) or
//   invalid (an index beyond the tokens).
// - `run_vocab_verification_modes`: QUARVEL_VOCAB_VERIFY_TOKEN_PAIR ("left,
//   right", read at every call; anything else checks nothing),
//   QUARVEL_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES (at every call: the
//   first two members of the first class of two or more, and the first
//   members of the first two classes) and QUARVEL_VOCAB_EQUIV_ROW_CERT_DIAG
//   (read once: how many start states the class representatives still tell
//   apart, "vocab_row_cert_diag", printed without profiling too).
//
// Callers: `vocab_equiv`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_walk_dfa.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct VocabVerificationInputs {
  const VocabWalkDfa& dfa;
  std::span<const std::string_view> tokens;
  std::span<const std::uint64_t> start_states;  // in walk order
  std::span<const std::uint64_t> view_states;   // the same, in the caller's view ids
  std::uint64_t batch_size = 0;
  bool ungrouped = false;
};

void verify_token_pair(const VocabVerificationInputs& in, std::uint64_t left, std::uint64_t right);

// "3,7" and "+3, 7" name a pair; a piece count other than two or any piece
// that is not an unsigned decimal names none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_token_pair(std::string_view value);

void run_vocab_verification_modes(const VocabVerificationInputs& in,
                                  const std::vector<std::vector<std::uint64_t>>& classes);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
