// The lexer state sets of one mask generation (LexerSets) with the chain
// rule they share with the record's lexer chains.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/zeroed_slots.hpp"
#include "runtime/artifact/lexer_subset_automaton.hpp"
#include "runtime/constraint.hpp"
#include "runtime/dynamic_mask/future_classes.hpp"
#include "runtime/dynamic_mask/lexer_chains.hpp"
#include "runtime/dynamic_mask/generation_budget.hpp"
#include "runtime/dynamic_mask/mask_cache.hpp"

namespace quarvel::runtime::mask_generation {

constexpr std::uint32_t DEAD_ROW = SUBSET_DEAD;

// Counted by halves, quarters and bytes: the build targets no popcount
// instruction, and the library's call cost more than the count on the
// walk's per-item questions.
inline std::uint32_t byte_count(const ds::ByteSet256& bytes) {
  std::uint32_t n = 0;
  for (std::uint64_t x : bytes) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    n += static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
  }
  return n;
}

// Per-state values of a lexer with epsilon states that the state's scan
// writes before any read: grown without a fill, so that a thread's first
// call on a record of many thousands of states neither writes nor touches
// the pages of rows its masks never ask about (most of that call's cost on
// the largest lexers). A grown table keeps nothing of the smaller one.
template <typename T>
class ScannedRows {
 public:
  void fit(std::size_t n) {
    if (n <= size_) return;
    data_ = std::make_unique_for_overwrite<T[]>(n);
    size_ = n;
  }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
};

// Lexer state sets of one call. A deterministic lexer needs no sets: a row
// is the lexer state itself and a step is one load from the dense rows.
// With epsilon states, rows are those of a subset automaton that checks
// every set new to the call against the budget. The automaton depends on
// the lexer alone, so a thread keeps it for the next call on the same
// record (known by its cache owner and its lexer's address) up to
// a bound on its rows; computing its sets again on every call was most of
// a call's work inside long strings.
class LexerSets {
 public:
  void reset(const Constraint& record) {
    const automata::lexer::DFA& dfa = record.tokenizer->dfa();
    state_count_ = dfa.state_count();
    rows_ = &record.tokenizer_fast_transitions;
    dfa_states_ = &dfa.states;
    epsilon_ = record.tokenizer->has_epsilon_states();
    if (epsilon_) {
      const automata::lexer::EpsilonClosureTable& closures = record_epsilon_closures(record);
      const bool same = owner_.names(record.caches.mask_cache_owner) && automaton_.built_on(dfa, closures);
      if (!same || automaton_.row_count() > KEPT_ROWS) {
        automaton_.reset(dfa, closures);
        ++rows_generation_;
        owner_.note(record.caches.mask_cache_owner);
        forget_scanned_states();
        loops_known_.fit(state_count_);
        loops_.fit(state_count_);
        chain_next_.fit(state_count_);
        chain_bytes_.fit(state_count_);
        chain_steps_.fit(state_count_);  // zero reads as CHAIN_UNSET through ChainSteps
        clean_link_.fit(state_count_);
        on_path_.fit(state_count_);  // clear between settlings
        row_bytes_known_.clear();
      }
      automaton_.count_rows_from_here();
    }
    // Each id is its own row at every size, so the list only grows, and
    // only its new ids are written: a thread's records come in every size,
    // and writing all of a large lexer's ids anew was a tenth of its
    // record's first mask.
    if (!epsilon_ && ids_.size() < state_count_) {
      std::size_t i = ids_.size();
      ids_.resize(state_count_);
      for (; i < ids_.size(); ++i) ids_[i] = static_cast<std::uint32_t>(i);
    }
  }

  bool epsilon() const { return epsilon_; }
  // Counts the subset automaton's rebuilds: each numbers its rows anew, so
  // what was kept by row holds only while this stays the same.
  std::uint64_t rows_generation() const { return rows_generation_; }

  std::uint32_t closure_row(std::uint32_t p, const Budget& budget) {
    if (p >= state_count_) internal_stop("dynamic mask: lexer state beyond the lexer DFA");
    return epsilon_ ? automaton_.closure_row(p, BudgetLimit{&budget}) : p;
  }

  // Inlined always: it is the per-byte step of the edge scans, and left to
  // the batch's inlining budget it went out of line (a call per byte, 5% of
  // the scans) when unrelated code joined the batch.
  [[gnu::always_inline]] std::uint32_t step(std::uint32_t row, std::uint8_t byte, const Budget& budget) {
    if (epsilon_) return automaton_.subset_step(row, byte, BudgetLimit{&budget});
    if (row >= rows_->size()) return DEAD_ROW;
    const std::uint32_t next = (*rows_)[row][byte];
    return next == NO_LEXER_STATE ? DEAD_ROW : next;
  }

  // The lexer's transitions out of a row when it is one lexer state (no
  // epsilon states), ascending by byte; null otherwise.
  const std::vector<automata::lexer::DfaTransition>* single_state_transitions(
      std::uint32_t row, const std::vector<automata::lexer::DfaState>& dfa_states) const {
    if (epsilon_ || row >= dfa_states.size()) return nullptr;
    return &dfa_states[row].transitions;
  }

  // The bytes on which a row of the subset automaton steps to a row that
  // is not dead: those of its members' transitions. Found on the row's
  // first question and kept with the automaton; a node's edges are matched
  // against them instead of each being scanned from the row, which on a
  // literal's state (one byte of 256) was most of a call's label scans.
  const ds::ByteSet256& row_bytes(std::uint32_t row) {
    settle_row_bytes(row);
    return row_bytes_[row];
  }
  // How many bytes those are, counted with them: the walk weighs each
  // node's edges against the count.
  std::uint32_t row_byte_count(std::uint32_t row) {
    settle_row_bytes(row);
    return row_byte_counts_[row];
  }

  // Whether a single-state row steps on the byte (-1: a label without one).
  bool first_byte_live(std::uint32_t row, int byte) const {
    if (epsilon_ || byte < 0) return true;
    return row < rows_->size() && (*rows_)[row][static_cast<std::uint8_t>(byte)] != NO_LEXER_STATE;
  }

  std::span<const std::uint32_t> states(std::uint32_t row) const {
    if (!epsilon_) return {ids_.data() + row, 1};
    return automaton_.members(row);
  }

  bool finishes_nothing(std::uint32_t row, const std::vector<automata::lexer::DfaState>& dfa_states) {
    if (!epsilon_) return dfa_states[row].finalizers.is_empty();
    return automaton_.row_terminals(row).empty();
  }

  // The terminals some state of the row finishes, each once.
  template <typename F>
  void for_each_terminal(std::uint32_t row, const std::vector<automata::lexer::DfaState>& dfa_states, F&& f) {
    if (!epsilon_) {
      if (!dfa_states[row].finalizers.is_empty()) dfa_states[row].finalizers.for_each(f);
      return;
    }
    for (std::uint32_t t : automaton_.row_terminals(row)) f(std::uint64_t{t});
  }

  // The bytes after which a lexeme open in q still has q among its states,
  // so that any string of them leaves it open there. Without epsilon states
  // these are q's own loops; with them, the steps of q's closure that come
  // back to a set holding q, found on the state's first question.
  const ds::ByteSet256& loops(std::uint32_t q, const LexerChains& chains, const Budget& budget) {
    if (q >= state_count_ || (!epsilon_ && q >= chains.size()))
      internal_stop("dynamic mask: lexer state beyond the lexer DFA");
    if (!epsilon_) return chains.loops(q, *dfa_states_);
    scan_state(q, chains, budget);
    return loops_[q];
  }

  // The chain of q: its bytes and how many of them in a row keep a lexeme
  // open in a state of q's future class (0: no chain). Without epsilon
  // states the record's chains; with them, the same rule over the steps of
  // the states' closures, worked out along one chain on its first question.
  std::pair<const ds::ByteSet256*, std::uint32_t> chain(std::uint32_t q, const LexerChains& chains,
                                                        const FutureClasses& classes, const Budget& budget) {
    if (!epsilon_) {
      if (q >= chains.size()) return {nullptr, 0};
      return {&chains.bytes(q, *dfa_states_), chains.steps(q, *dfa_states_, chain_scratch_)};
    }
    if (q >= state_count_) internal_stop("dynamic mask: lexer state beyond the lexer DFA");
    const ChainSteps steps(chain_steps_.data());
    if (steps[q] == CHAIN_UNSET) settle_chain(q, chains, classes, budget);
    return {&chain_bytes_[q], steps[q]};
  }

  // Whether the first `links` steps of q's chain (at most its steps) each
  // lead a lexeme to one row whichever of q's chain bytes it steps on, so
  // that stepping on any one of them gives the rows of every string over
  // them. Without epsilon states a chain state steps on all its bytes to
  // one state. With them each link must be clean: every chain byte of the
  // state reaches one row, the closure of the chain's next state, with no
  // other lexeme beside it.
  bool chain_rows_uniform(std::uint32_t q, std::uint32_t links, const LexerChains& chains,
                          const FutureClasses& classes, const Budget& budget) {
    if (!epsilon_) return true;
    if (q >= state_count_) internal_stop("dynamic mask: lexer state beyond the lexer DFA");
    std::uint32_t s = q;
    for (std::uint32_t i = 0; i < links; ++i) {
      scan_state(s, chains, budget, &classes);
      if (!clean_link_[s]) return false;
      if (chain_next_[s] == s) return true;  // a loop: every later link is this one
      s = chain_next_[s];
    }
    return true;
  }

 private:
  static constexpr std::size_t KEPT_ROWS = std::size_t{1} << 16;

  // One pass over the bytes from q's closure: its loops, and the state of
  // its own future class that most bytes lead to (the lowest on a tie).
  // Asked again and again of states already scanned (every step along a
  // chain): the known answer returns inline, without the scan's frame.
  void scan_state(std::uint32_t q, const LexerChains& chains, const Budget& budget,
                  const FutureClasses* classes = nullptr) {
    if (loops_known_[q] == 2 || (loops_known_[q] == 1 && classes == nullptr)) return;
    first_scan_state(q, chains, budget, classes);
  }
  [[gnu::noinline]] void first_scan_state(std::uint32_t q, const LexerChains& chains, const Budget& budget,
                                          const FutureClasses* classes) {
    // q's own loops, read here rather than kept for every state of the
    // record: such lexers run to many thousands of states, few of which a
    // thread's masks ever ask about.
    ds::ByteSet256 set{};
    for (const auto& t : (*dfa_states_)[q].transitions)
      if (t.target == q) ds::byte_set_insert(set, t.byte);
    const std::uint32_t from = automaton_.closure_row(q, BudgetLimit{&budget});
    // Only the live steps are read (those of most states are one or two
    // bytes); `rows_by_byte_` is read below for those bytes alone.
    const ds::ByteSet256 live = automaton_.step_every_byte(from, BudgetLimit{&budget});
    counts_.clear();
    const std::uint32_t own_class = classes != nullptr ? classes->of(q, *dfa_states_) : 0;
    for (std::uint32_t w = 0; w < 4; ++w)
      for (std::uint64_t bits = live[w]; bits != 0; bits &= bits - 1) {
        const auto b = static_cast<std::uint8_t>(64 * w + static_cast<std::uint32_t>(std::countr_zero(bits)));
        const std::uint32_t row = automaton_.subset_step(from, b, BudgetLimit{&budget});
        rows_by_byte_[b] = row;
        if (row == DEAD_ROW) continue;
        const std::span<const std::uint32_t> members = automaton_.members(row);
        if (std::binary_search(members.begin(), members.end(), q)) ds::byte_set_insert(set, b);
        if (classes == nullptr) continue;
        for (std::uint32_t t : members)
          if (t < classes->size() && classes->of(t, *dfa_states_) == own_class) counts_.emplace_back(t, b);
      }
    loops_[q] = set;
    if (loops_known_[q] == 0) scanned_.push_back(q);
    loops_known_[q] = 1;
    if (classes == nullptr) return;
    std::sort(counts_.begin(), counts_.end());
    std::uint32_t best = CHAIN_NONE, best_count = 0;
    for (std::size_t i = 0; i < counts_.size();) {
      std::size_t j = i;
      while (j < counts_.size() && counts_[j].first == counts_[i].first) ++j;
      if (j - i > best_count) {
        best = counts_[i].first;
        best_count = static_cast<std::uint32_t>(j - i);
      }
      i = j;
    }
    chain_next_[q] = best;
    chain_bytes_[q] = ds::ByteSet256{};
    std::uint32_t common = DEAD_ROW;
    bool one_row = true;
    for (const auto& [t, b] : counts_) {
      if (t != best) continue;
      ds::byte_set_insert(chain_bytes_[q], b);
      if (common == DEAD_ROW) common = rows_by_byte_[b];
      else if (rows_by_byte_[b] != common) one_row = false;
    }
    clean_link_[q] = one_row && best != CHAIN_NONE && common == automaton_.closure_row(best, BudgetLimit{&budget});
    loops_known_[q] = 2;
  }

  // The chain rule over the closures' steps, each state scanned when the
  // path reaches it.
  void settle_chain(std::uint32_t start, const LexerChains& chains, const FutureClasses& classes,
                    const Budget& budget) {
    auto next = [&](std::uint32_t q) {
      scan_state(q, chains, budget, &classes);
      return chain_next_[q];
    };
    auto within = [&](std::uint32_t a, std::uint32_t b) { return bytes_within(chain_bytes_[a], chain_bytes_[b]); };
    ChainSteps steps(chain_steps_.data());
    settle_chain_steps(start, steps, on_path_, path_, next, within);
  }

  // The per-state tables that read zero for a state not asked about yet
  // are cleared where a scan wrote them: a chain step is only settled on
  // scanned states, and a scan lists its state as it first writes it.
  // A new record's first call then costs the states the last one asked
  // about, where a fill cost every state of the lexer.
  void forget_scanned_states() {
    for (std::uint32_t q : scanned_) {
      loops_known_[q] = 0;
      chain_steps_[q] = 0;
    }
    scanned_.clear();
  }
  platform::ZeroedSlots<std::uint8_t> loops_known_;  // 1: loops; 2: loops and chain step
  platform::ZeroedSlots<std::uint32_t> chain_steps_;
  std::vector<std::uint32_t> path_, scanned_;
  // Written by a state's scan before anything reads them (`loops_known_`
  // says which scan ran).
  ScannedRows<ds::ByteSet256> loops_;
  ScannedRows<std::uint32_t> chain_next_;
  // Per state: whether all its chain bytes reach one row, the closure of
  // the chain's next state.
  ScannedRows<std::uint8_t> clean_link_;
  ScannedRows<ds::ByteSet256> chain_bytes_;
  std::array<std::uint32_t, 256> rows_by_byte_{};
  std::vector<std::uint8_t> row_bytes_known_;  // per automaton row
  std::vector<ds::ByteSet256> row_bytes_;
  std::vector<std::uint16_t> row_byte_counts_;

  void settle_row_bytes(std::uint32_t row) {
    if (row >= automaton_.row_count()) internal_stop("dynamic mask: lexer row beyond the subset automaton");
    if (row >= row_bytes_known_.size()) {
      row_bytes_known_.resize(automaton_.row_count(), 0);
      row_bytes_.resize(automaton_.row_count());
      row_byte_counts_.resize(automaton_.row_count());
    }
    if (row_bytes_known_[row]) return;
    const auto& dfa_states = automaton_.dfa().states;
    ds::ByteSet256 set{};
    for (std::uint32_t q : automaton_.members(row))
      if (q < dfa_states.size())
        for (const automata::lexer::DfaTransition& t : dfa_states[q].transitions) ds::byte_set_insert(set, t.byte);
    row_bytes_[row] = set;
    row_byte_counts_[row] = static_cast<std::uint16_t>(byte_count(set));
    row_bytes_known_[row] = 1;
  }
  platform::ZeroedSlots<std::uint8_t> on_path_;
  LexerChains::Scratch chain_scratch_;  // for the record's chains
  std::vector<std::pair<std::uint32_t, std::uint8_t>> counts_;
  RecordNote owner_;
  std::size_t state_count_ = 0;
  const std::vector<LexerByteRow>* rows_ = nullptr;
  const std::vector<automata::lexer::DfaState>* dfa_states_ = nullptr;
  bool epsilon_ = false;
  std::uint64_t rows_generation_ = 0;
  LexerSubsetAutomaton automaton_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace quarvel::runtime::mask_generation
