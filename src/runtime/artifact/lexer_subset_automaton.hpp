// A subset automaton over a lexer DFA with epsilon edges, built lazily one
// byte at a time. Its states ("rows") are interned sorted sets of lexer
// states; a row's 256-entry transition table is allocated on its first step
// and each entry is computed once.
//
// Row ids are local to one automaton (creation order from 0) and are never
// stored anywhere else. One automaton belongs to one thread.
//
// A reset keeps the room of everything it empties: a row's member list, its
// transition table and its terminals stay allocated for the row of the same
// id after the reset, and the index is an open-addressed table of row ids.
// A thread that switches between records, each reset rebuilding the rows it
// asks about, then allocates only when one record needs more rows than any
// before it.
//
// The work hook sees every potential growth before it happens: interning a
// list (0, its length), a new row (row count, 1), and each closure appended
// to a successor set (states so far, closure length). It may throw to stop
// the computation; `NoWorkLimit` never does.
//
// Users: the token-program builder, dynamic mask generation (under its
// budget), the continuation partitions.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/hash.hpp"
#include "platform/zeroed_slots.hpp"

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "platform/errors.hpp"

namespace quarvel::runtime {

inline constexpr std::uint32_t SUBSET_NOT_COMPUTED = 0xFFFFFFFFu;
inline constexpr std::uint32_t SUBSET_DEAD = 0xFFFFFFFEu;

struct NoWorkLimit {
  void operator()(std::uint64_t, std::uint64_t) const {}
};

class LexerSubsetAutomaton {
 public:
  LexerSubsetAutomaton() = default;
  LexerSubsetAutomaton(const automata::lexer::DFA& dfa, const automata::lexer::EpsilonClosureTable& closures) {
    reset(dfa, closures);
  }

  void reset(const automata::lexer::DFA& dfa, const automata::lexer::EpsilonClosureTable& closures) {
    dfa_ = &dfa;
    closures_ = &closures;
    row_count_ = 0;
    std::fill(slots_.begin(), slots_.end(), NO_ROW);
    // Only the closures asked about are cleared: a lexer of many thousands
    // of states asks about few of them, and a new table comes cleared.
    for (std::uint32_t state : closure_states_) closure_rows_[state] = 0;
    closure_states_.clear();
    state_count_ = dfa.state_count();
    closure_rows_.fit(state_count_);
    counted_from_ = 0;
  }

  // The work hook counts the rows made from here on: a user that keeps the
  // automaton over several bounded computations charges each only its own.
  void count_rows_from_here() { counted_from_ = row_count_; }
  bool built_on(const automata::lexer::DFA& dfa, const automata::lexer::EpsilonClosureTable& closures) const {
    return dfa_ == &dfa && closures_ == &closures;
  }

  // The known answers of closure_row and subset_step are read inline; the
  // work of a first answer sits in a call of its own, so that a caller's
  // loop over known steps saves no registers for it.
  template <typename Limit = NoWorkLimit>
  std::uint32_t closure_row(std::uint32_t state, const Limit& limit = Limit{}) {
    if (state >= state_count_) internal_stop("index out of bounds: lexer state beyond the lexer DFA");
    const std::uint32_t known = closure_rows_[state] - 1u;
    return known != SUBSET_NOT_COMPUTED ? known : first_closure_row(state, limit);
  }

  // Sorts and de-duplicates `list` in place, then returns its row.
  template <typename Limit = NoWorkLimit>
  std::uint32_t intern_subset(std::vector<std::uint32_t>& list, const Limit& limit = Limit{}) {
    limit(0, list.size());
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    const std::uint64_t hash = list_hash(list);
    std::size_t slot = find_slot(list, hash);
    if (!slots_.empty() && slots_[slot] != NO_ROW) return slots_[slot];
    limit(row_count_ - counted_from_, 1);
    const auto row = static_cast<std::uint32_t>(row_count_);
    if (row == rows_.size()) {
      rows_.emplace_back();
      tables_.emplace_back();
      terminals_.emplace_back();
      row_hashes_.push_back(0);
    }
    rows_[row].assign(list.begin(), list.end());
    if (tables_[row]) tables_[row]->fill(SUBSET_NOT_COMPUTED);
    terminals_[row].computed = false;
    terminals_[row].ids.clear();
    row_hashes_[row] = hash;
    ++row_count_;
    if (2 * row_count_ > slots_.size()) {
      grow_slots();
      slot = find_slot(list, hash);
    }
    slots_[slot] = row;
    return row;
  }

  // The next row, or SUBSET_DEAD when no lexer state follows on the byte.
  // Inlined always: left to the batch's inlining budget, the edge scans'
  // steps went out of line when unrelated code joined the batch.
  template <typename Limit = NoWorkLimit>
  [[gnu::always_inline]] std::uint32_t subset_step(std::uint32_t row, std::uint8_t byte, const Limit& limit = Limit{}) {
    if (row >= row_count_) internal_stop("index out of bounds: lexer subset row beyond the automaton");
    if (const std::array<std::uint32_t, 256>* table = tables_[row].get()) {
      const std::uint32_t known = (*table)[byte];
      if (known != SUBSET_NOT_COMPUTED) return known;
    }
    return first_subset_step(row, byte, limit);
  }

  // The same step for a caller that keeps its own table of steps: a row of
  // one lexer state steps to its target's closure row, which is the row the
  // subset step interns for that closure alone, without forming, sorting
  // and hashing that subset or giving the row a table of its own.
  std::uint32_t subset_step_untabled(std::uint32_t row, std::uint8_t byte) {
    if (row < row_count_ && rows_[row].size() == 1 && rows_[row][0] < dfa_->state_count()) {
      const std::uint32_t target = dfa_->states[rows_[row][0]].target_on(byte);
      return target == automata::lexer::DEAD_TARGET ? SUBSET_DEAD : closure_row(target);
    }
    return subset_step(row, byte);
  }

  // The row's step on every byte whose step is not known yet, in byte
  // order, so that rows are made in the order 256 single steps would make
  // them. The targets of every byte come from one pass over the members'
  // transitions: a row asked about on each byte in turn otherwise searched
  // every member's transitions once per byte, mostly for bytes it has none on.
  // Returns the bytes whose step is a row (every other step is dead), as bits
  // by byte: a caller that wants the live steps reads those alone.
  template <typename Limit = NoWorkLimit>
  std::array<std::uint64_t, 4> step_every_byte(std::uint32_t row, const Limit& limit = Limit{}) {
    if (row >= row_count_) internal_stop("index out of bounds: lexer subset row beyond the automaton");
    // A state's transitions ascend by byte; the first of a byte is its target.
    auto for_each_target = [&](auto&& f) {
      for (std::uint32_t q : rows_[row]) {
        if (q >= dfa_->state_count()) continue;
        int previous = -1;
        for (const automata::lexer::DfaTransition& t : dfa_->states[q].transitions) {
          if (t.byte == previous) continue;
          previous = t.byte;
          if (t.target != automata::lexer::DEAD_TARGET) f(t.byte, t.target);
        }
      }
    };
    // A row steps on a few tens of bytes: only those are bucketed and
    // settled, found by the bits of the bytes met, and the rest are dead.
    std::array<std::uint32_t, 256> count{};
    std::array<std::uint64_t, 4> met{};
    for_each_target([&](std::uint8_t byte, std::uint32_t) {
      ++count[byte];
      met[byte / 64] |= std::uint64_t{1} << (byte % 64);
    });
    auto for_each_met = [&met](auto&& f) {
      for (std::uint32_t w = 0; w < 4; ++w)
        for (std::uint64_t bits = met[w]; bits != 0; bits &= bits - 1)
          f(64 * w + static_cast<std::uint32_t>(std::countr_zero(bits)));
    };
    std::array<std::uint32_t, 256> start;  // of the bytes met
    std::uint32_t total = 0;
    for_each_met([&](std::uint32_t b) {
      start[b] = total;
      total += count[b];
    });
    by_byte_.resize(total);
    std::array<std::uint32_t, 256> at;
    for_each_met([&](std::uint32_t b) { at[b] = start[b]; });
    for_each_target([&](std::uint8_t byte, std::uint32_t target) { by_byte_[at[byte]++] = target; });
    // A table made here starts dead on every byte but those met, which
    // alone make rows: a pass turning the rest dead afterwards was most of
    // the call on a lexer's literal states (one byte of 256). A budget stop
    // on the way leaves the bytes not settled yet to be computed later, as
    // in a table that was there before.
    const bool fresh = !tables_[row];
    if (fresh) {
      tables_[row] = std::make_unique<std::array<std::uint32_t, 256>>();
      tables_[row]->fill(SUBSET_DEAD);
      for_each_met([&](std::uint32_t b) { (*tables_[row])[b] = SUBSET_NOT_COMPUTED; });
    }
    // The table stays where it is while rows are made (only the list of
    // tables grows), and a byte without targets makes no row. Bytes whose
    // members step to the same targets in the same order (the characters
    // of a string, mostly) step to the same row: the byte settled last is
    // compared first, and its row taken without another closure, sort and
    // lookup.
    std::array<std::uint32_t, 256>& table = *tables_[row];
    std::uint32_t settled = 256, settled_row = SUBSET_DEAD;
    for_each_met([&](std::uint32_t b) {
      if (table[b] != SUBSET_NOT_COMPUTED) return;
      const auto from = by_byte_.begin() + start[b], to = from + count[b];
      if (settled < 256 && std::equal(from, to, by_byte_.begin() + start[settled],
                                      by_byte_.begin() + start[settled] + count[settled])) {
        table[b] = settled_row;
        return;
      }
      targets_.assign(from, to);
      std::sort(targets_.begin(), targets_.end());
      targets_.erase(std::unique(targets_.begin(), targets_.end()), targets_.end());
      settled_row = settle_step(row, static_cast<std::uint8_t>(b), limit);
      settled = b;
    });
    if (!fresh)
      for (std::uint32_t& step : table) step = step == SUBSET_NOT_COMPUTED ? SUBSET_DEAD : step;
    return met;
  }

  std::span<const std::uint32_t> members(std::uint32_t row) const { return rows_[row]; }
  // Whether the state's closure row would have one member, without making
  // the row: a search over a large part of the lexer asks it of states no
  // walk enters, whose rows would only widen every table sized by rows.
  bool closure_alone(std::uint32_t state) const {
    if (state >= state_count_) internal_stop("index out of bounds: lexer state beyond the lexer DFA");
    const std::uint32_t known = closure_rows_[state] - 1u;
    if (known != SUBSET_NOT_COMPUTED) return rows_[known].size() == 1;
    const std::span<const std::uint32_t> c = closures_->closure(state);
    return !c.empty() && std::all_of(c.begin(), c.end(), [&](std::uint32_t q) { return q == c.front(); });
  }
  // The terminals some member of the row finishes, ascending, computed on
  // the row's first query.
  std::span<const std::uint32_t> row_terminals(std::uint32_t row) {
    if (row >= row_count_) internal_stop("index out of bounds: lexer subset row beyond the automaton");
    const auto& t = terminals_[row];
    return t.computed ? std::span<const std::uint32_t>(t.ids) : first_row_terminals(row);
  }
  std::size_t row_count() const { return row_count_; }
  const automata::lexer::DFA& dfa() const { return *dfa_; }

 private:
  [[gnu::noinline]] std::span<const std::uint32_t> first_row_terminals(std::uint32_t row) {
    auto& t = terminals_[row];
    for (std::uint32_t q : rows_[row])
      if (q < dfa_->state_count())
        dfa_->states[q].finalizers.for_each([&](std::uint64_t x) { t.ids.push_back(static_cast<std::uint32_t>(x)); });
    std::sort(t.ids.begin(), t.ids.end());
    t.ids.erase(std::unique(t.ids.begin(), t.ids.end()), t.ids.end());
    t.computed = true;
    return t.ids;
  }

  template <typename Limit>
  [[gnu::noinline]] std::uint32_t first_closure_row(std::uint32_t state, const Limit& limit) {
    auto c = closures_->closure(state);
    scratch_.assign(c.begin(), c.end());
    const std::uint32_t row = intern_subset(scratch_, limit);
    closure_rows_[state] = row + 1u;
    closure_states_.push_back(state);
    return row;
  }

  template <typename Limit>
  [[gnu::noinline]] std::uint32_t first_subset_step(std::uint32_t row, std::uint8_t byte, const Limit& limit) {
    targets_.clear();
    for (std::uint32_t q : rows_[row]) {
      if (q >= dfa_->state_count()) continue;
      const std::uint32_t t = dfa_->states[q].target_on(byte);
      if (t != automata::lexer::DEAD_TARGET) targets_.push_back(t);
    }
    std::sort(targets_.begin(), targets_.end());
    targets_.erase(std::unique(targets_.begin(), targets_.end()), targets_.end());
    return settle_step(row, byte, limit);
  }

  // The step on the byte to the row of the closures of `targets_` (sorted,
  // without repeats; none: SUBSET_DEAD), kept in the row's table.
  template <typename Limit>
  std::uint32_t settle_step(std::uint32_t row, std::uint8_t byte, const Limit& limit) {
    std::uint32_t result = SUBSET_DEAD;
    if (!targets_.empty()) {
      successor_.clear();
      for (std::uint32_t t : targets_) {
        const std::uint32_t c = closure_row(t, limit);
        limit(successor_.size(), rows_[c].size());
        successor_.insert(successor_.end(), rows_[c].begin(), rows_[c].end());
      }
      result = intern_subset(successor_, limit);
    }
    if (!tables_[row]) {
      tables_[row] = std::make_unique<std::array<std::uint32_t, 256>>();
      tables_[row]->fill(SUBSET_NOT_COMPUTED);
    }
    (*tables_[row])[byte] = result;
    return result;
  }

  static constexpr std::uint32_t NO_ROW = 0xFFFFFFFFu;

  static std::uint64_t list_hash(std::span<const std::uint32_t> list) {
    platform::MultiplicativeHasher h;
    for (std::uint32_t q : list) h.add_word(q);
    h.add_word(list.size());
    return h.finish();
  }

  // The slot holding the row of `list`, or the empty slot where it goes
  // (any slot when there are none yet).
  std::size_t find_slot(std::span<const std::uint32_t> list, std::uint64_t hash) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = (hash ^ (hash >> 32)) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t row = slots_[slot];
      if (row == NO_ROW) return slot;
      if (row_hashes_[row] == hash && std::equal(rows_[row].begin(), rows_[row].end(), list.begin(), list.end()))
        return slot;
    }
  }

  // Doubles the index (at most half full, so probes stay short) and puts
  // every row back; the rows themselves stay where they are.
  void grow_slots() {
    slots_.assign(std::max<std::size_t>(64, 2 * slots_.size()), NO_ROW);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t row = 0; row + 1 < row_count_; ++row) {
      std::size_t slot = (row_hashes_[row] ^ (row_hashes_[row] >> 32)) & mask;
      while (slots_[slot] != NO_ROW) slot = (slot + 1) & mask;
      slots_[slot] = row;
    }
  }

  const automata::lexer::DFA* dfa_ = nullptr;
  const automata::lexer::EpsilonClosureTable* closures_ = nullptr;
  // Rows from `row_count_` on are spare: emptied by a reset, kept for their room.
  std::size_t row_count_ = 0;
  std::vector<std::vector<std::uint32_t>> rows_;
  std::vector<std::unique_ptr<std::array<std::uint32_t, 256>>> tables_;
  std::vector<std::uint64_t> row_hashes_;
  std::vector<std::uint32_t> slots_;  // open-addressed index: row ids, NO_ROW where empty
  // Per lexer state its closure's row plus one (zero: not computed yet),
  // and the states whose row is set.
  std::size_t state_count_ = 0;
  platform::ZeroedSlots<std::uint32_t> closure_rows_;
  std::vector<std::uint32_t> closure_states_;
  std::size_t counted_from_ = 0;
  struct RowTerminals {
    bool computed = false;
    std::vector<std::uint32_t> ids;
  };
  std::vector<RowTerminals> terminals_;
  std::vector<std::uint32_t> scratch_, targets_, successor_, by_byte_;
};

}  // namespace quarvel::runtime
