/*
 * Turns an analysis view into a walkable automaton with the same state numbers. The outputs are
 * filtered first, and each state's finished flag and value are derived from the filtered futures.
 * The transition table then comes either from the shared byte-class DFA or from a transposition of
 * the view's 256-wide rows.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_walk_dfa.hpp"

#include <algorithm>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// An id past the end of the active list counts as inactive. The input order survives, and
// future_value depends on it.
OutputList restricted(const std::vector<std::uint32_t>& ids, const ActiveTerminals* active) {
  OutputList out;
  for (std::uint32_t t : ids)
    if (active == nullptr || (t < active->size() && (*active)[t] != 0)) out.push_back(t);
  return out;
}

// Futures {3, 7} feed the words 1, 2, 3, 7. The leading 1 keeps an empty list (1, 0) apart from
// the input of dead_value (0).
std::uint64_t future_value(const OutputList& futures) {
  std::uint64_t h = SignatureMixer::update(SignatureMixer::INITIAL, 1);
  h = SignatureMixer::update(h, futures.size());
  for (std::uint32_t t : futures) h = SignatureMixer::update(h, t);
  return SignatureMixer::finish(h);
}

}  // namespace

std::uint64_t nfa_output_id_bound(std::span<const StateOutputs> outputs) { return view_terminal_count(outputs); }

VocabWalkDfa determinize_vocab_analysis_nfa(const AnalysisView& view, const DisallowedFollows& follows,
                                            const ByteClassMap* byte_classes, const ActiveTerminals* active,
                                            VocabAnalysisDfaSlot* byte_class_dfa) {
  const std::uint64_t n = view.state_outputs.size();
  if (n > 0xFFFFFFFFull) internal_stop("DFA too large");
  const std::span<const std::uint32_t> cells = *view.transitions;
  // Three states need 768 cells; the reads below rely on this bound.
  if (cells.size() < n * 256) internal_stop("index out of bounds: table shorter than its states");
  VocabWalkDfa dfa;
  dfa.state_count = n;
  dfa.initial_state = view.initial_state;
  // The bound comes from the unfiltered lists, so it does not change with the active set.
  dfa.output_count = nfa_output_id_bound(view.state_outputs);
  dfa.final_outputs.reserve(n);
  dfa.future_outputs.reserve(n);
  for (const StateOutputs& o : view.state_outputs) {
    dfa.final_outputs.push_back(restricted(o.finals, active));
    dfa.future_outputs.push_back(restricted(o.futures, active));
    // A state whose futures are all inactive is finished too.
    dfa.finished.push_back(dfa.future_outputs.back().empty() ? 1 : 0);
    dfa.state_values.push_back(future_value(dfa.future_outputs.back()));
  }
  dfa.disallowed_follows = build_disallowed_follows(dfa.output_count, follows);
  // The view's byte-class DFA, when it serves this table, already holds the
  // classes, the class-major table and the self loops.
  if (byte_class_dfa != nullptr) {
    const VocabAnalysisDfa& shared = byte_class_dfa->get_or_build(view);
    // An override with other class numbers cannot use the shared table, whose layout follows its
    // own classes.
    if (shared.serves_dense_table(view) && (byte_classes == nullptr || *byte_classes == shared.byte_class)) {
      dfa.byte_class = shared.byte_class;
      dfa.class_count = static_cast<std::uint32_t>(shared.class_count);
      dfa.transitions = shared.class_major_transitions();
      dfa.self_loop_bytes = shared.self_loop_bytes;
      dfa.dead_value = shared.dead_value;
      return dfa;
    }
  }
  dfa.dead_value = SignatureMixer::mix({0});
  dfa.byte_class =
      byte_classes != nullptr ? *byte_classes : compute_byte_classes(cells, n, column_keys(cells)).class_of_byte;
  dfa.class_count = *std::max_element(dfa.byte_class.begin(), dfa.byte_class.end()) + 1u;
  // A class no byte carries (an override can leave one out) reads byte 0.
  std::vector<int> representative(dfa.class_count, -1);
  // The lowest byte stands for its class, so an override may only join bytes with equal columns.
  for (int b = 0; b < 256; ++b)
    if (representative[dfa.byte_class[b]] < 0) representative[dfa.byte_class[b]] = b;
  std::vector<std::uint32_t> class_major(std::size_t{dfa.class_count} * n);
  for (std::uint32_t c = 0; c < dfa.class_count; ++c) {
    const std::size_t byte = static_cast<std::size_t>(std::max(representative[c], 0));
    // With n = 10, class 2 and state 3 land in entry 23.
    for (std::uint64_t s = 0; s < n; ++s) class_major[c * n + s] = cells[s * 256 + byte];
  }
  dfa.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(class_major));
  std::vector<ByteSet> loops(n);
  // Self loops are tested on raw bytes, independent of the classes.
  for (std::uint64_t s = 0; s < n; ++s)
    for (int b = 0; b < 256; ++b)
      if (cells[s * 256 + b] == s) loops[s].insert(static_cast<std::uint8_t>(b));
  dfa.self_loop_bytes = std::make_shared<const std::vector<ByteSet>>(std::move(loops));
  return dfa;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
