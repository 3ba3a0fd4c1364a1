// The dense form of a lexer that the state and token equivalences walk: one
// row of 256 targets per lexer state (u32::MAX for no move), and per state
// the terminals it completes and those it can still complete.
//
// Guarantees:
// - a table is immutable once built and its array is shared, never copied
//   again (a pruned table costs one copy);
// - in a pruned table no transition leads into a dead state (one whose
//   outputs hold no active terminal) and dead states keep their numbers with
//   empty rows, so state ids mean the same in the raw and the pruned table;
// - byte classes group bytes whose columns are equal on every compared row;
//   class ids follow ascending column keys, so the numbering depends on the
//   table alone, never on the order bytes were visited.
//
// Callers: the L1 build (pruned tables, pruning, byte classes), the
// possible-matches task (the compile-wide byte classes), the max-length
// equivalence and the vocabulary-token equivalence.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "automata/lexer/dfa.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

inline constexpr std::uint32_t NO_TARGET = 0xFFFFFFFFu;
inline constexpr std::uint64_t COLUMN_KEY_MULTIPLIER = 0x517cc1b727220a95ull;

// Terminal ids ascending and without duplicates.
struct StateOutputs {
  std::vector<std::uint32_t> finals;
  std::vector<std::uint32_t> futures;
  bool live() const { return !finals.empty() || !futures.empty(); }
  bool operator==(const StateOutputs&) const = default;
};

using SharedTable = std::shared_ptr<const std::vector<std::uint32_t>>;

struct RawLexerTable {
  std::vector<StateOutputs> outputs;
  SharedTable table = std::make_shared<const std::vector<std::uint32_t>>();
  std::uint32_t start = 0;

  std::uint32_t state_count() const { return static_cast<std::uint32_t>(outputs.size()); }
  std::span<const std::uint32_t> cells() const { return *table; }
};

// Terminal t is active when t is below the length and its flag is set.
using ActiveTerminals = std::span<const std::uint8_t>;

using ByteClassMap = std::array<std::uint8_t, 256>;
struct ByteClasses {
  ByteClassMap class_of_byte{};
  std::uint32_t class_count = 0;
};

// Bit b % 64 of word b / 64.
struct ByteSet {
  std::array<std::uint64_t, 4> words{};
  bool contains(std::uint8_t b) const { return (words[b / 64] >> (b % 64)) & 1u; }
  void insert(std::uint8_t b) { words[b / 64] |= std::uint64_t{1} << (b % 64); }
};

struct LexerTableByteClasses {
  SharedTable table;
  std::shared_ptr<const std::vector<ByteSet>> self_loop_bytes;
  ByteClasses byte_class;
};

// Per lexer state its terminals, restricted to the active ones when given.
std::vector<StateOutputs> lexer_state_outputs(const automata::lexer::DFA& dfa, const ActiveTerminals* active);
// The same for `states` only, in their order, for a caller that reads a few
// states of a large lexer.
std::vector<StateOutputs> lexer_state_outputs_at(const automata::lexer::DFA& dfa, const ActiveTerminals* active,
                                                 std::span<const std::uint32_t> states);

// The state's completed and possible terminals, restricted to the active ones.
StateOutputs active_state_outputs(const automata::lexer::DfaState& state, ActiveTerminals active);

// Every DFA transition in rows of 256 (should a byte occur twice, the later
// pair wins).
std::vector<std::uint32_t> dense_transition_table(const automata::lexer::DFA& dfa);
RawLexerTable build_raw_lexer_table(const automata::lexer::DFA& dfa);
RawLexerTable build_pruned_lexer_table(const automata::lexer::DFA& dfa, ActiveTerminals active);
RawLexerTable build_pruned_lexer_table_from_dense(const SharedTable& dense, const automata::lexer::DFA& dfa,
                                                  ActiveTerminals active);
SharedTable prune_dead_transitions(const std::vector<StateOutputs>& outputs, std::span<const std::uint32_t> table);

// Bytes with different keys never share a class; the first `rows` rows of
// `table` split the bytes whose keys are equal.
ByteClasses compute_byte_classes(std::span<const std::uint32_t> table, std::uint64_t rows,
                                 const std::array<std::uint64_t, 256>& keys);
// h = h * K + target down each column, wrapping.
std::array<std::uint64_t, 256> column_keys(std::span<const std::uint32_t> table);
ByteClasses compute_table_byte_classes(const RawLexerTable& table);
LexerTableByteClasses build_lexer_table_byte_classes(const automata::lexer::DFA& dfa, const SharedTable& dense);

// The compile-wide byte classes of the lexer table, built by the first
// partition that asks and then only read.
class LexerTableByteClassesSlot {
 public:
  const LexerTableByteClasses& get_or_init(const automata::lexer::DFA& dfa, const SharedTable& dense);

 private:
  std::once_flag once_;
  LexerTableByteClasses value_;
};

std::uint32_t target(const RawLexerTable& table, std::uint32_t state, std::uint8_t byte);
std::span<const std::uint32_t> row(const RawLexerTable& table, std::uint32_t state);

// Per listed state, the number of distinct targets (no-move counting as one
// value) over the bytes of the set, in list order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> successor_diversity(const RawLexerTable& table,
                                                                         std::span<const std::uint32_t> states,
                                                                         const ByteSet& bytes);
std::vector<std::uint8_t> states_with_outgoing_edges(const RawLexerTable& table);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
