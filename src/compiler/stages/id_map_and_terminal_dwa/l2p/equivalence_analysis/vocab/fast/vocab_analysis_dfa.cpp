/*
 * Builds a compact DFA description in which the 256 byte values are grouped into classes, each
 * with a representative byte. The dense builders choose a class map and pass it to dense_form,
 * which shares the view's table, finds self-loops and calls finish_classes; compact tables are
 * then derived on demand. The quotient builder instead writes both compact tables at once and
 * marks their cells as built. VocabAnalysisDfaSlot holds one such DFA, filled once by whichever
 * caller comes first.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_analysis_dfa.hpp"

#include <algorithm>
#include <numeric>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_walk_dfa.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

std::uint64_t active_count(const ActiveBytes& active) {
  return static_cast<std::uint64_t>(std::count(active.begin(), active.end(), true));
}

// Class 0 for the inactive bytes, then one class per active byte.
ByteClassMap one_class_per_active_byte(const ActiveBytes& active) {
  // Callers ensure at most 254 active bytes, so the numbers run up to 254 at most, fit in 8 bits,
  // and at least two bytes remain in class 0.
  ByteClassMap classes{};
  std::uint8_t next = 1;
  for (int b = 0; b < 256; ++b)
    if (active[b]) classes[b] = next++;
  return classes;
}

// Fills the class count, the representatives and the dead value.
void finish_classes(VocabAnalysisDfa& dfa) {
  // Needs byte_class filled in first. The highest class number sets the count, and the lowest byte
  // of a class represents it: with just 'a' and 'b' active there are 3 classes, represented by 0,
  // 'a' and 'b'. A class without bytes keeps representative 0.
  dfa.class_count = std::uint64_t{*std::max_element(dfa.byte_class.begin(), dfa.byte_class.end())} + 1;
  std::vector<std::uint8_t> reps(dfa.class_count, 0);
  std::vector<bool> seen(dfa.class_count, false);
  for (int b = 0; b < 256; ++b) {
    if (seen[dfa.byte_class[b]]) continue;
    seen[dfa.byte_class[b]] = true;
    reps[dfa.byte_class[b]] = static_cast<std::uint8_t>(b);
  }
  dfa.class_representatives = std::make_shared<const std::vector<std::uint8_t>>(std::move(reps));
  dfa.dead_value = SignatureMixer::mix({0});
}

// A null `considered` means all bytes count; otherwise a loop on an inactive byte is not recorded.
// The result has one entry per state, from which state_count() is taken.
std::shared_ptr<const std::vector<ByteSet>> dense_self_loops(std::span<const std::uint32_t> cells, std::uint64_t n,
                                                             const ActiveBytes* considered) {
  std::vector<ByteSet> loops(n);
  for (std::uint64_t s = 0; s < n; ++s)
    for (int b = 0; b < 256; ++b)
      if ((considered == nullptr || (*considered)[b]) && cells[s * 256 + b] == s)
        loops[s].insert(static_cast<std::uint8_t>(b));
  return std::make_shared<const std::vector<ByteSet>>(std::move(loops));
}

// Per byte: h = h * K + (target + offset) down its column, wrapping.
std::array<std::uint64_t, 256> column_hashes(std::span<const std::uint32_t> cells, std::uint64_t n,
                                             std::uint64_t offset) {
  // One pass in row order advances all 256 hashes together. Equal columns give equal hashes; equal
  // hashes alone do not prove equal columns.
  std::array<std::uint64_t, 256> hash{};
  for (std::uint64_t s = 0; s < n; ++s)
    for (int b = 0; b < 256; ++b) hash[b] = hash[b] * COLUMN_KEY_MULTIPLIER + (std::uint64_t{cells[s * 256 + b]} + offset);
  return hash;
}

// The last step for builders that have a full table; `considered` limits the self-loops, not the
// transitions. The length check comes first because dense_self_loops indexes the table without
// bounds checks.
VocabAnalysisDfa dense_form(const AnalysisView& view, ByteClassMap classes, const ActiveBytes* considered) {
  VocabAnalysisDfa dfa;
  const std::uint64_t n = view.state_count();
  if (view.transitions->size() != n * 256) internal_stop("index out of bounds: view table shorter than its states");
  dfa.byte_class = classes;
  dfa.dense_transitions = view.transitions;
  dfa.self_loop_bytes = dense_self_loops(*view.transitions, n, considered);
  finish_classes(dfa);
  return dfa;
}

// Copies the column of each class's representative. With 3 states and 2 classes, state 1 of class
// 1 lands at 1 * 3 + 1 = 4 in class-major order and at 1 * 2 + 1 = 3 in state-major order. Class 0
// of an active-byte map follows its lowest inactive byte, whose column other inactive bytes need
// not share.
SharedTable compact_table(const VocabAnalysisDfa& dfa, bool class_major) {
  const std::uint64_t n = dfa.state_count(), c = dfa.class_count;
  std::vector<std::uint32_t> table(n * c, NO_TARGET);
  if (dfa.dense_transitions && !dfa.dense_transitions->empty()) {
    const std::vector<std::uint32_t>& cells = *dfa.dense_transitions;
    for (std::uint64_t k = 0; k < c; ++k) {
      const std::uint8_t byte = (*dfa.class_representatives)[k];
      for (std::uint64_t s = 0; s < n; ++s)
        table[class_major ? k * n + s : s * c + k] = cells.at(s * 256 + byte);
    }
  }
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
}

}  // namespace

// The cell sits behind a shared pointer, so copies of the record use one table, built from
// whichever copy asks first. Classes and dense table must therefore not change on a copy.
SharedTable VocabAnalysisDfa::class_major_transitions() const {
  std::call_once(class_major->once, [&] { class_major->table = compact_table(*this, true); });
  return class_major->table;
}

SharedTable VocabAnalysisDfa::state_major_transitions() const {
  std::call_once(state_major->once, [&] { state_major->table = compact_table(*this, false); });
  return state_major->table;
}

// A dense form matches if it shares the view's table or equals it cell by cell; the pointer test
// spares the long comparison. A quotient form is compared by its dimensions.
bool VocabAnalysisDfa::serves_dense_table(const AnalysisView& view) const {
  if (dense_transitions && !dense_transitions->empty()) {
    return state_count() == view.state_count() && dense_transitions->size() == view.transitions->size() &&
           (dense_transitions == view.transitions || *dense_transitions == *view.transitions);
  }
  // The quotient form has both compact tables from the start.
  return state_count() == view.state_count() && state_major->table &&
         state_major->table->size() == std::uint64_t{view.state_count()} * class_count;
}

// The limit keeps class numbers within 8 bits: 254 active bytes plus class 0 make 255 classes.
std::optional<VocabAnalysisDfa> build_vocab_analysis_dfa(const AnalysisView& view, const ActiveBytes& active) {
  if (active_count(active) >= 255) return std::nullopt;
  return dense_form(view, one_class_per_active_byte(active), &active);
}

// Each quotient state takes its transitions from the raw row of its representative, with targets
// mapped back to quotient states. Rows flagged dead stay empty, and transitions into them become
// NO_TARGET.
std::optional<VocabAnalysisDfa> build_quotient_vocab_analysis_dfa(std::span<const std::uint32_t> raw_table,
                                                                  std::uint64_t raw_state_count,
                                                                  const StatePartition& quotient,
                                                                  const ActiveBytes& active,
                                                                  const std::vector<std::uint8_t>* dead) {
  const std::uint64_t q = quotient.members.size();
  if (active_count(active) >= 255 || raw_table.size() != raw_state_count * 256 ||
      (dead != nullptr && dead->size() != q) || quotient.representatives.size() < q)
    return std::nullopt;
  // The raw table is read below at representative * 256 without a bounds check, so the range is
  // verified here.
  for (std::uint64_t i = 0; i < q; ++i)
    if (quotient.representatives[i] >= raw_state_count) return std::nullopt;
  VocabAnalysisDfa dfa;
  dfa.byte_class = one_class_per_active_byte(active);
  finish_classes(dfa);
  const std::uint64_t c = dfa.class_count;
  auto flagged = [&](std::uint32_t u) { return dead != nullptr && u < q && (*dead)[u] != 0; };
  // A missing target, a raw state without a class and a dead class all end up as NO_TARGET; a raw
  // target beyond class_by_state throws from at().
  auto class_of = [&](std::uint32_t t) {
    if (t == NO_TARGET) return NO_TARGET;
    const std::uint32_t u = quotient.class_by_state.at(t);
    return u == NO_CLASS || flagged(u) ? NO_TARGET : u;
  };
  std::vector<std::uint32_t> rows(q * c, NO_TARGET), columns(q * c, NO_TARGET);
  std::vector<ByteSet> loops(q);
  for (std::uint64_t i = 0; i < q; ++i) {
    // Skipping leaves NO_TARGET in both tables and an empty loop set, while the state keeps its
    // index.
    if (flagged(static_cast<std::uint32_t>(i))) continue;
    const std::uint64_t r = quotient.representatives[i];
    for (std::uint64_t k = 0; k < c; ++k) {
      const std::uint32_t u = class_of(raw_table[r * 256 + (*dfa.class_representatives)[k]]);
      rows[i * c + k] = u;
      columns[k * q + i] = u;
    }
    // Loops are found per byte on the quotient: if raw states 4 and 7 share a class represented by
    // 4, a byte leading from 4 to 7 is a self-loop of that class.
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t t = raw_table[r * 256 + b];
      if (active[b] && t != NO_TARGET && quotient.class_by_state.at(t) == i) loops[i].insert(static_cast<std::uint8_t>(b));
    }
  }
  // Empty rather than null; this is how compact_table and serves_dense_table recognise that there
  // is no dense table to read.
  dfa.dense_transitions = std::make_shared<const std::vector<std::uint32_t>>();
  dfa.self_loop_bytes = std::make_shared<const std::vector<ByteSet>>(std::move(loops));
  auto state_major = std::make_shared<const std::vector<std::uint32_t>>(std::move(rows));
  auto class_major = std::make_shared<const std::vector<std::uint32_t>>(std::move(columns));
  // Using up the once flags makes the accessors return these tables; otherwise the first call
  // would build one filled with NO_TARGET from the empty dense table.
  std::call_once(dfa.state_major->once, [&] { dfa.state_major->table = state_major; });
  std::call_once(dfa.class_major->once, [&] { dfa.class_major->table = class_major; });
  return dfa;
}

// Sorting by hash brings candidates for equal columns together, and a full comparison then
// decides. Class numbers follow hash order, not byte order.
VocabAnalysisDfa build_merged_vocab_analysis_dfa(const AnalysisView& view) {
  const std::uint64_t n = view.state_count();
  const std::vector<std::uint32_t>& cells = *view.transitions;
  if (cells.size() != n * 256) internal_stop("index out of bounds: view table shorter than its states");
  const std::array<std::uint64_t, 256> hash = column_hashes(cells, n, 0);
  std::array<int, 256> order{};
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return hash[a] < hash[b]; });
  auto same_column = [&](int a, int b) {
    for (std::uint64_t s = 0; s < n; ++s)
      if (cells[s * 256 + a] != cells[s * 256 + b]) return false;
    return true;
  };
  ByteClassMap classes{};
  int highest = 0;
  for (std::size_t i = 1; i < 256; ++i) {
    const int b = order[i];
    int found = -1;
    // Looks back over the whole run of equal hashes, not just the neighbour, since columns that
    // merely collide may lie between two equal ones. The first byte in order keeps class 0, so 256
    // distinct columns use 0 to 255.
    for (std::size_t j = i; j-- > 0 && hash[order[j]] == hash[b];) {
      if (same_column(order[j], b)) {
        found = classes[order[j]];
        break;
      }
    }
    classes[b] = static_cast<std::uint8_t>(found >= 0 ? found : ++highest);
  }
  return dense_form(view, classes, nullptr);
}

VocabAnalysisDfa build_active_merged_vocab_analysis_dfa(const AnalysisView& view, const ActiveBytes& active) {
  const std::uint64_t n = view.state_count();
  const std::vector<std::uint32_t>& cells = *view.transitions;
  if (cells.size() != n * 256) internal_stop("index out of bounds: view table shorter than its states");
  const std::array<std::uint64_t, 256> hash = column_hashes(cells, n, 1);
  std::vector<int> order;
  for (int b = 0; b < 256; ++b)
    if (active[b]) order.push_back(b);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return hash[a] < hash[b]; });
  ByteClassMap classes{};
  std::uint8_t current = 1;  // 8-bit: a 256th class wraps to 0, unused by inactive bytes then
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Sorting puts equal hashes side by side, so the class number rises where the hash changes.
    // Hashes 10, 10, 25 give classes 1, 1, 2, and inactive bytes keep 0.
    if (i > 0 && hash[order[i]] != hash[order[i - 1]]) ++current;
    classes[order[i]] = current;
  }
  return dense_form(view, classes, &active);
}

// The view matters on the filling call only; later calls return the stored DFA whatever view they
// pass, so a slot belongs to one view. The reference lasts as long as the slot.
const VocabAnalysisDfa& VocabAnalysisDfaSlot::get_or_build(const AnalysisView& view) {
  std::call_once(once_, [&] { dfa_.emplace(build_merged_vocab_analysis_dfa(view)); });
  return *dfa_;
}

// Shares the once flag with get_or_build, so a concurrent build is waited for and then wins; the
// DFA passed in is dropped in that case.
bool VocabAnalysisDfaSlot::place(VocabAnalysisDfa dfa) {
  bool placed = false;
  std::call_once(once_, [&] {
    dfa_.emplace(std::move(dfa));
    placed = true;
  });
  return placed;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
