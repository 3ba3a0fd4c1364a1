// The automaton that vocabulary-token equivalence walks tokens through: an
// analysis view (or a lexer table in its form) prepared for the walk, one
// state per view state, so view state s is walked as DFA state s.
//
// - outputs are restricted to the active terminals; a state with no future
//   output is `finished` and a walk treats it as dead;
// - transitions are indexed by byte class and laid out class by class
//   (entry class * state_count + state), so one class's targets are
//   contiguous;
// - every state has a 64-bit value (the mix of 1, the number of its future
//   outputs and those ids), so states with equal futures are alike to the
//   signatures; a missing state has `dead_value`, the mix of the single
//   word 0;
// - the mixer's constants are fixed, so values repeat from run to run.
//
// Callers: `vocab_equiv` and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/disallowed_follows.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_analysis_dfa.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

inline constexpr std::uint64_t NO_STATE64 = 0xFFFFFFFFFFFFFFFFull;

// The signature mixer: state k1, update folds (h ^ x) * M, finish folds by
// the pad k0 and rotates by the low six bits.
struct SignatureMixer {
  static constexpr std::uint64_t PAD = 0xDB1F585F479A6F62ull;
  static constexpr std::uint64_t INITIAL = 0x7CE6C8F2133DE723ull;
  static constexpr std::uint64_t MULTIPLIER = 0x5851F42D4C957F2Dull;
  static std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
  }
  static std::uint64_t update(std::uint64_t h, std::uint64_t x) { return fold(h ^ x, MULTIPLIER); }
  static std::uint64_t finish(std::uint64_t h) {
    const std::uint64_t f = fold(h, PAD);
    const unsigned r = static_cast<unsigned>(h % 64);
    return r == 0 ? f : (f << r) | (f >> (64 - r));
  }
  static std::uint64_t mix(std::initializer_list<std::uint64_t> words) {
    std::uint64_t h = INITIAL;
    for (std::uint64_t w : words) h = update(h, w);
    return finish(h);
  }
};

using OutputList = absl::InlinedVector<std::uint32_t, 4>;

struct VocabWalkDfa {
  std::vector<OutputList> final_outputs;
  std::vector<std::uint8_t> finished;
  std::vector<OutputList> future_outputs;
  std::vector<std::uint64_t> state_values;
  DisallowedFollowRows disallowed_follows;
  SharedTable transitions;  // class-major
  std::shared_ptr<const std::vector<ByteSet>> self_loop_bytes;
  std::uint64_t initial_state = 0;
  std::uint64_t state_count = 0;
  ByteClassMap byte_class{};
  std::uint32_t class_count = 0;
  std::uint64_t output_count = 0;
  std::uint64_t dead_value = 0;

  std::uint64_t value_of(std::uint64_t s) const { return s < state_values.size() ? state_values[s] : dead_value; }
  std::uint32_t step(std::uint64_t s, std::uint8_t byte) const {
    return (*transitions)[std::size_t{byte_class[byte]} * state_count + s];
  }
};

// One more than the largest terminal id of any list; 0 when all are empty.
std::uint64_t nfa_output_id_bound(std::span<const StateOutputs> outputs);

// `byte_classes` overrides the view's own classes; `active` absent: every
// terminal active; `byte_class_dfa`, the view's lazily filled byte-class
// DFA, lends its tables when it serves the view's table. Changes none of its
// inputs.
VocabWalkDfa determinize_vocab_analysis_nfa(const AnalysisView& view, const DisallowedFollows& follows,
                                            const ByteClassMap* byte_classes, const ActiveTerminals* active,
                                            VocabAnalysisDfaSlot* byte_class_dfa = nullptr);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
