/*
 * Turns a lexer DFA into a flat table of 256 cells per state plus two terminal lists per state,
 * and derives facts from that table. Builders first compute the outputs, optionally filtered by
 * active terminals, and pruning then uses them to remove moves that lead nowhere useful. Byte
 * classes group bytes with equal columns: a wrapping key per column finds candidates and a cell
 * comparison decides. The keys can be computed from full rows or from the transitions alone, and
 * both ways must give equal columns equal keys.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include <absl/container/inlined_vector.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// A terminal beyond the end of the mask counts as inactive. For members 1, 4 and 9 and a mask of
// five entries with only entry 1 set, the result is just 1.
std::vector<std::uint32_t> terminal_ids(const automata::lexer::GroupSet& groups, ActiveTerminals active,
                                        bool filtered) {
  std::vector<std::uint32_t> ids;
  // Unfiltered, every member is kept: one allocation instead of one per
  // doubling. A filter may keep few of many, and the lists are kept.
  if (!filtered) ids.reserve(groups.popcount());
  groups.for_each([&](std::uint64_t t) {
    if (!filtered || (t < active.size() && active[t] != 0)) ids.push_back(static_cast<std::uint32_t>(t));
  });
  return ids;
}

// The order matters: the terminals that end in this state go first, those still possible later
// second.
StateOutputs state_outputs(const automata::lexer::DfaState& state, ActiveTerminals active, bool filtered) {
  return {terminal_ids(state.finalizers, active, filtered), terminal_ids(state.possible_future, active, filtered)};
}

std::vector<StateOutputs> dfa_outputs(const automata::lexer::DFA& dfa, ActiveTerminals active, bool filtered) {
  std::vector<StateOutputs> outputs(dfa.state_count());
  for (std::uint32_t s = 0; s < dfa.state_count(); ++s) outputs[s] = state_outputs(dfa.states[s], active, filtered);
  return outputs;
}

// K^e by squaring, wrapping.
std::uint64_t key_power(std::uint64_t e) {
  // Takes the factor for each set bit of e. For e = 5, binary 101, it multiplies in K, skips K^2
  // and multiplies in K^4, giving K^5; e = 0 gives 1.
  std::uint64_t result = 1, base = COLUMN_KEY_MULTIPLIER;
  for (; e != 0; e >>= 1, base *= base)
    if (e & 1u) result *= base;
  return result;
}

}  // namespace

// A null pointer means no filter and keeps every terminal. A pointer to an empty mask is
// different: it filters, and removes them all.
std::vector<StateOutputs> lexer_state_outputs(const automata::lexer::DFA& dfa, const ActiveTerminals* active) {
  return active ? dfa_outputs(dfa, *active, true) : dfa_outputs(dfa, {}, false);
}

// Entry i describes `states[i]`, so the order is kept and a repeated state gets a repeated entry.
// A state beyond the lexer stops.
std::vector<StateOutputs> lexer_state_outputs_at(const automata::lexer::DFA& dfa, const ActiveTerminals* active,
                                                 std::span<const std::uint32_t> states) {
  std::vector<StateOutputs> outputs;
  outputs.reserve(states.size());
  for (const std::uint32_t s : states) {
    if (s >= dfa.state_count()) internal_stop("lexer state " + std::to_string(s) + " is out of range");
    outputs.push_back(state_outputs(dfa.states[s], active ? *active : ActiveTerminals{}, active != nullptr));
  }
  return outputs;
}

StateOutputs active_state_outputs(const automata::lexer::DfaState& state, ActiveTerminals active) {
  return state_outputs(state, active, true);
}

// Cells without a transition keep NO_TARGET. The state count is widened before the multiplication
// so the size does not wrap in 32 bits.
std::vector<std::uint32_t> dense_transition_table(const automata::lexer::DFA& dfa) {
  std::vector<std::uint32_t> table(std::size_t{dfa.state_count()} * 256, NO_TARGET);
  for (std::size_t s = 0; s < dfa.states.size(); ++s)
    for (const automata::lexer::DfaTransition& t : dfa.states[s].transitions) table[s * 256 + t.byte] = t.target;
  return table;
}

// Neither filters nor prunes, so moves into dead states stay visible. Like the two builders below,
// it leaves `start` at the struct's default.
RawLexerTable build_raw_lexer_table(const automata::lexer::DFA& dfa) {
  RawLexerTable table;
  table.outputs = dfa_outputs(dfa, {}, false);
  table.table = std::make_shared<const std::vector<std::uint32_t>>(dense_transition_table(dfa));
  return table;
}

RawLexerTable build_pruned_lexer_table(const automata::lexer::DFA& dfa, ActiveTerminals active) {
  RawLexerTable table;
  table.outputs = dfa_outputs(dfa, active, true);
  table.table = prune_dead_transitions(table.outputs, dense_transition_table(dfa));
  return table;
}

// The shared dense table is only read: pruning works on its own copy, so other holders see no
// change. Its size must match the lexer or pruning stops.
RawLexerTable build_pruned_lexer_table_from_dense(const SharedTable& dense, const automata::lexer::DFA& dfa,
                                                  ActiveTerminals active) {
  RawLexerTable table;
  table.outputs = dfa_outputs(dfa, active, true);
  table.table = prune_dead_transitions(table.outputs, *dense);
  return table;
}

// Liveness comes from the outputs, which do not change during the pass, so the order of states
// does not affect the result. Targets are range-checked only in rows of live states, since a dead
// state's row is overwritten whole.
SharedTable prune_dead_transitions(const std::vector<StateOutputs>& outputs, std::span<const std::uint32_t> table) {
  const std::uint64_t n = outputs.size();
  check_equal_lengths(table.size(), n * 256);
  std::vector<std::uint32_t> pruned(table.begin(), table.end());
  for (std::uint64_t s = 0; s < n; ++s) {
    std::uint32_t* cells = pruned.data() + s * 256;
    if (!outputs[s].live()) {
      std::fill(cells, cells + 256, NO_TARGET);
      continue;
    }
    // One pass, not a fixpoint: a live state whose moves all die keeps its
    // outputs with an empty row.
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t t = cells[b];
      if (t == NO_TARGET) continue;
      if (t >= n) index_out_of_range(t, n);
      if (!outputs[t].live()) cells[b] = NO_TARGET;
    }
  }
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(pruned));
}

// Needs keys that are equal whenever two columns are equal; otherwise equal columns would never be
// compared and would land in separate classes. Unequal columns may share a key, which costs extra
// comparisons but no wrong merge. Class numbers follow key order, not byte order.
ByteClasses compute_byte_classes(std::span<const std::uint32_t> table, std::uint64_t rows,
                                 const std::array<std::uint64_t, 256>& keys) {
  std::array<int, 256> order;
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
  auto same_column = [&](int x, int y) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t ix = r * 256 + static_cast<std::uint64_t>(x), iy = r * 256 + static_cast<std::uint64_t>(y);
      if (std::max(ix, iy) >= table.size()) index_out_of_range(std::max(ix, iy), table.size());
      if (table[ix] != table[iy]) return false;
    }
    return true;
  };
  ByteClasses classes;
  std::uint32_t counter = 0;
  classes.class_of_byte[order[0]] = 0;
  for (int i = 1; i < 256; ++i) {
    const int x = order[i];
    bool placed = false;
    // The whole run of equal keys is searched, not just the neighbour, because different columns
    // can collide. In a run of columns A, B, A the third fails against B and then matches the
    // first.
    for (int j = i - 1; j >= 0 && keys[order[j]] == keys[x]; --j) {
      if (same_column(x, order[j])) {
        classes.class_of_byte[x] = classes.class_of_byte[order[j]];
        placed = true;
        break;
      }
    }
    // At most 256 classes exist, so the highest number is 255 and fits the byte; `class_count` is
    // wider because it can be 256.
    if (!placed) classes.class_of_byte[x] = static_cast<std::uint8_t>(++counter);
  }
  classes.class_count = counter + 1;
  return classes;
}

// Evaluates each column as a polynomial in the multiplier, modulo 2^64, with the first row at the
// highest power. Two rows holding 3 and 7 give 3 * K + 7.
std::array<std::uint64_t, 256> column_keys(std::span<const std::uint32_t> table) {
  std::array<std::uint64_t, 256> keys{};
  const std::size_t rows = table.size() / 256;
  for (std::size_t r = 0; r < rows; ++r)
    for (int c = 0; c < 256; ++c) keys[c] = keys[c] * COLUMN_KEY_MULTIPLIER + table[r * 256 + c];
  return keys;
}

ByteClasses compute_table_byte_classes(const RawLexerTable& table) {
  return compute_byte_classes(table.cells(), table.state_count(), column_keys(table.cells()));
}

// `dense` must be the unpruned table of this same lexer: the keys come from the transitions but
// the columns compared come from `dense`, and equal columns need equal keys.
LexerTableByteClasses build_lexer_table_byte_classes(const automata::lexer::DFA& dfa, const SharedTable& dense) {
  const std::uint64_t n = dfa.state_count();
  check_equal_lengths(dense->size(), n * 256);
  // Keys from the transitions alone: start from the key of an empty column
  // and correct it once per transition, so no row is scanned.
  std::uint64_t empty_key = 0;
  // This is the key `column_keys` would give a column of n cells that are all NO_TARGET.
  for (std::uint64_t s = 0; s < n; ++s) empty_key = empty_key * COLUMN_KEY_MULTIPLIER + NO_TARGET;
  std::array<std::uint64_t, 256> keys;
  keys.fill(empty_key);
  std::vector<ByteSet> self_loops(n);
  // The first row has weight K^(n-1). The test for zero keeps n - 1 from wrapping around.
  std::uint64_t weight = n == 0 ? 0 : key_power(n - 1);
  const std::uint64_t inverse_step = [] {
    // The multiplier is odd, so it has an inverse modulo 2^64 (Newton steps).
    std::uint64_t inv = COLUMN_KEY_MULTIPLIER;
    // K is its own inverse in the lowest 3 bits, as an odd square is 1 modulo 8. Each step doubles
    // the correct bits, 6, 12, 24, 48, 96, so six steps cover all 64.
    for (int i = 0; i < 6; ++i) inv *= 2 - COLUMN_KEY_MULTIPLIER * inv;
    return inv;
  }();
  // Multiplying by the inverse lowers the power by one per state, so for n = 3 the weights are
  // K^2, K and 1.
  for (std::uint64_t s = 0; s < n; ++s, weight *= inverse_step) {
    for (const automata::lexer::DfaTransition& t : dfa.states[s].transitions) {
      if (s * 256 + t.byte >= dense->size()) index_out_of_range(s * 256 + t.byte, dense->size());
      // Replaces NO_TARGET by the real target in one cell's share of the key. The difference wraps
      // below zero, which is right modulo 2^64. This relies on at most one transition per state
      // and byte, since a second would be added on top.
      keys[t.byte] += (std::uint64_t{t.target} - NO_TARGET) * weight;
      if (t.target == s) self_loops[s].insert(t.byte);
    }
  }
  LexerTableByteClasses out;
  out.table = dense;
  out.self_loop_bytes = std::make_shared<const std::vector<ByteSet>>(std::move(self_loops));
  out.byte_class = compute_byte_classes(*dense, n, keys);
  return out;
}

// Only the first completed call builds; later calls get that value whatever arguments they pass,
// so one slot must serve one lexer and its table. The reference is valid as long as the slot.
const LexerTableByteClasses& LexerTableByteClassesSlot::get_or_init(const automata::lexer::DFA& dfa,
                                                                   const SharedTable& dense) {
  std::call_once(once_, [&] { value_ = build_lexer_table_byte_classes(dfa, dense); });
  return value_;
}

// State 2 on byte 5 reads cell 2 * 256 + 5 = 517. The result may be NO_TARGET, which callers must
// test before using it as a state.
std::uint32_t target(const RawLexerTable& table, std::uint32_t state, std::uint8_t byte) {
  const std::uint64_t index = std::uint64_t{state} * 256 + byte;
  if (index >= table.table->size()) index_out_of_range(index, table.table->size());
  return (*table.table)[index];
}

// The end of the row is checked, so a partly present row is refused. The span points into the
// shared table and is valid only while that table is held.
std::span<const std::uint32_t> row(const RawLexerTable& table, std::uint32_t state) {
  const std::uint64_t end = (std::uint64_t{state} + 1) * 256;
  if (end > table.table->size()) index_out_of_range(end - 1, table.table->size());
  return table.cells().subspan(std::size_t{state} * 256, 256);
}

// Counts the distinct cell values of each state over the given bytes, and a missing move counts as
// a value too. Cells 4, 4 and NO_TARGET on three bytes give 2.
std::vector<std::pair<std::uint32_t, std::uint32_t>> successor_diversity(const RawLexerTable& table,
                                                                         std::span<const std::uint32_t> states,
                                                                         const ByteSet& bytes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(states.size());
  absl::InlinedVector<std::uint32_t, 64> seen;
  for (std::uint32_t s : states) {
    seen.clear();
    const std::span<const std::uint32_t> cells = row(table, s);
    for (int b = 0; b < 256; ++b) {
      if (!bytes.contains(static_cast<std::uint8_t>(b))) continue;
      if (std::find(seen.begin(), seen.end(), cells[b]) == seen.end()) seen.push_back(cells[b]);
    }
    out.emplace_back(s, static_cast<std::uint32_t>(seen.size()));
  }
  return out;
}

// The result uses whole bytes so that chunks running in parallel write separate objects; packed
// bits would share storage between neighbouring states.
std::vector<std::uint8_t> states_with_outgoing_edges(const RawLexerTable& table) {
  const std::uint32_t n = table.state_count();
  std::vector<std::uint8_t> out(n, 0);
  // Checked once for the full table, because the workers below read through a bare pointer.
  if (std::uint64_t{n} * 256 > table.table->size()) index_out_of_range(std::uint64_t{n} * 256 - 1, table.table->size());
  const std::uint32_t* cells = table.table->data();
  // The chunk count rounds up: 2500 states give 3523 / 1024 = 3 chunks, and the last covers states
  // 2048 to 2499 thanks to the minimum below.
  platform::parallel_for(std::uint32_t{0}, (n + 1023) / 1024, [&](std::uint32_t chunk) {
    const std::uint32_t end = std::min(n, (chunk + 1) * 1024);
    for (std::uint32_t s = chunk * 1024; s < end; ++s)
      out[s] = std::any_of(cells + std::size_t{s} * 256, cells + std::size_t{s} * 256 + 256,
                           [](std::uint32_t t) { return t != NO_TARGET; })
                   ? 1
                   : 0;
  });
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
