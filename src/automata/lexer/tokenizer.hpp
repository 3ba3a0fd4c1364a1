// The tokenizer: the lexer DFA of a compile (group ids = terminal ids), the
// terminal expressions it was built from (present after a compile, absent
// after a load), the terminal count, and lazily prepared parts: the table
// of per-state epsilon closures and the byte-class step table.
//
// Invariants: the DFA's group count equals `terminal_count`; state numbers
// are final when the tokenizer is built and never change (the lazy part only
// adds the closure table). The table is computed at most once, under
// concurrent demand too, then shared read-only; each state's list is
// non-empty, ascending and holds the state itself. The step table says the
// same as the DFA's own transitions and finalizers, in the same order.
//
// Callers: the tokenizer build of the compile, the artifact reader, the
// commit and dynamic-mask paths (through `epsilon_closure_table`).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/zeroed_slots.hpp"

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/expr.hpp"

namespace quarvel::automata::lexer {

// One closure per state in one flat array.
struct EpsilonClosureTable {
  std::vector<std::uint32_t> offsets;  // state count + 1 entries
  std::vector<std::uint32_t> states;

  std::size_t state_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const std::uint32_t> closure(std::uint32_t state) const {
    return {states.data() + offsets[state], states.data() + offsets[state + 1]};
  }
};

EpsilonClosureTable build_epsilon_closure_table(const DFA& dfa);

// Every state's byte transitions as one row over the DFA's byte classes
// (bytes that no state tells apart share a class), and every state's
// finalizers as a packed ascending list. The set-stepping scans read one row
// entry and one list per state instead of searching a state's transitions
// and walking its group set, each behind a pointer of its own; a lexer with
// epsilon states has no kilobyte rows by byte, and classes keep these rows a
// fraction of that size.
//
// The rows are laid out by class: one byte steps a whole state set through
// one row, and the set is ascending, so a step reads that row forward
// instead of one scattered row per state.
struct ByteClassSteps {
  // The targets of every state on one byte, indexed by state; DEAD_TARGET
  // where none. Null entries stand for no table.
  struct Row {
    const std::uint32_t* entries = nullptr;
    // An entry holds the target plus one, so none (0) reads as DEAD_TARGET.
    std::uint32_t operator[](std::uint32_t state) const { return entries[state] - 1u; }
  };

  std::array<std::uint8_t, 256> class_of{};
  std::uint32_t class_count = 0;
  std::uint32_t state_count = 0;
  // class * state_count + state: the target plus one, 0 where none. A
  // key-heavy lexer's table runs to tens of megabytes, nearly all of it
  // none; zero for none lets a large table be fresh pages of its own, which
  // the system hands out cleared, so that no pass fills it and pages that
  // no transition writes are never touched (a calloc of reused heap memory
  // would clear it all at full price).
  platform::ZeroedSlots<std::uint32_t> targets;
  std::vector<std::uint32_t> finalizer_begin;  // state count + 1 entries
  std::vector<std::uint32_t> finalizers;

  Row row(std::uint8_t byte) const { return {targets.data() + std::size_t{class_of[byte]} * state_count}; }
  std::uint32_t target(std::uint32_t state, std::uint8_t byte) const { return row(byte)[state]; }
  std::span<const std::uint32_t> finalizers_of(std::uint32_t state) const {
    return {finalizers.data() + finalizer_begin[state], finalizers.data() + finalizer_begin[state + 1]};
  }
};

// Rows above this many entries (states times classes) are not built: the
// table would then grow past what the DFA itself holds by far.
inline constexpr std::uint64_t BYTE_CLASS_STEPS_MAX_ENTRIES = std::uint64_t{1} << 24;

// None when the rows would exceed the bound.
std::optional<ByteClassSteps> build_byte_class_steps(const DFA& dfa);

using SharedExprList = std::shared_ptr<const std::vector<Expr>>;

class Tokenizer {
 public:
  // After a compile.
  Tokenizer(DFA dfa, SharedExprList terminal_exprs, std::uint32_t terminal_count);
  // After a load: no expressions.
  Tokenizer(DFA dfa, std::uint32_t terminal_count);

  const DFA& dfa() const { return dfa_; }
  const SharedExprList& terminal_exprs() const { return terminal_exprs_; }
  std::uint32_t terminal_count() const { return terminal_count_; }
  std::uint32_t state_count() const { return dfa_.state_count(); }
  // `dfa().has_epsilon_targets()`, read once: per-token code asks it.
  bool has_epsilon_states() const { return epsilon_; }

  // Computed on first demand, once.
  const EpsilonClosureTable& epsilon_closure_table() const;
  bool closure_table_ready() const;
  // Computed on first demand, once; null where the rows are too large.
  const ByteClassSteps* byte_class_steps() const;

 private:
  // The flags are read before the once-calls: a commit scans from hundreds
  // of lexer states, and each scan asks for both parts, where a once-call
  // costs a thread-local setup even when the work is long done.
  struct LazyPart {
    std::once_flag once;
    std::shared_ptr<const EpsilonClosureTable> table;
    std::atomic<const EpsilonClosureTable*> table_ready{nullptr};
    std::once_flag steps_once;
    std::shared_ptr<const ByteClassSteps> steps;
    std::atomic<bool> steps_known{false};
  };

  DFA dfa_;
  SharedExprList terminal_exprs_;
  std::uint32_t terminal_count_ = 0;
  bool epsilon_ = false;
  std::shared_ptr<LazyPart> lazy_ = std::make_shared<LazyPart>();
};

inline const EpsilonClosureTable& state_epsilon_closures(const Tokenizer& t) {
  return t.epsilon_closure_table();
}

// Prepares the lazy part before the tokenizer is shared and returns the
// groups of the start state's closure: its finalizers and possible futures,
// ascending. State numbers are not touched.
std::vector<std::uint32_t> init_tokenizer(const Tokenizer& tokenizer);

}  // namespace quarvel::automata::lexer
