// The byte-class form of a deterministic dense table (an analysis view, or
// the quotient of the raw lexer table): byte values grouped into classes,
// one representative byte per class, per state the bytes on which it stays
// put, the signatures' dead value, and two compact tables over classes
// built on first use (class-major and state-major).
//
// Guarantees: every byte's class is below `class_count`; bytes of one class
// have equal columns over the bytes considered; the dense table is shared
// with its source, never copied; a compact table, once built, never changes
// and concurrent first calls build it once. Copying the record copies no
// table.
//
// Builders: one class per active byte (`build_vocab_analysis_dfa`, and the
// quotient form), or bytes merged by equal columns (over all bytes, or over
// the active bytes).
//
// Callers: the vocabulary-token equivalence (through the slot handed to
// the DFA build) and the equivalence orchestration.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

using ActiveBytes = std::array<bool, 256>;

class VocabAnalysisDfa {
 public:
  ByteClassMap byte_class{};
  std::uint64_t class_count = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> class_representatives;
  SharedTable dense_transitions;  // empty in the quotient form
  std::shared_ptr<const std::vector<ByteSet>> self_loop_bytes;
  std::uint64_t dead_value = 0;

  std::uint64_t state_count() const { return self_loop_bytes ? self_loop_bytes->size() : 0; }
  // Built from the dense table on the first call; the same table afterwards.
  SharedTable class_major_transitions() const;
  SharedTable state_major_transitions() const;
  bool serves_dense_table(const AnalysisView& view) const;

  struct TableCell {
    std::once_flag once;
    SharedTable table;
  };
  std::shared_ptr<TableCell> class_major = std::make_shared<TableCell>();
  std::shared_ptr<TableCell> state_major = std::make_shared<TableCell>();
};

// None when 255 or more bytes are active.
std::optional<VocabAnalysisDfa> build_vocab_analysis_dfa(const AnalysisView& view, const ActiveBytes& active);
// None when 255 or more bytes are active, the raw table is not raw state
// count x 256 long, the dead flags do not cover every quotient state, or a
// representative lies beyond the raw states.
std::optional<VocabAnalysisDfa> build_quotient_vocab_analysis_dfa(std::span<const std::uint32_t> raw_table,
                                                                  std::uint64_t raw_state_count,
                                                                  const StatePartition& quotient,
                                                                  const ActiveBytes& active,
                                                                  const std::vector<std::uint8_t>* dead);
VocabAnalysisDfa build_merged_vocab_analysis_dfa(const AnalysisView& view);
VocabAnalysisDfa build_active_merged_vocab_analysis_dfa(const AnalysisView& view, const ActiveBytes& active);

// A view's lazily filled DFA: the first user that finds it empty fills it
// with `build_merged_vocab_analysis_dfa`; a caller may place another first.
class VocabAnalysisDfaSlot {
 public:
  const VocabAnalysisDfa& get_or_build(const AnalysisView& view);
  // False when the slot was already filled.
  bool place(VocabAnalysisDfa dfa);

 private:
  std::once_flag once_;
  std::optional<VocabAnalysisDfa> dfa_;
};

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
