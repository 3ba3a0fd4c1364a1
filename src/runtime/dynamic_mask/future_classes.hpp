// FutureClasses: per lexer state of a record, the number of its class of
// equal possible-future sets. Two states share a number exactly when their
// sets are equal, which is all a reader may rely on: a lexeme left open in
// any state of a class has the same viability, so the masks key the
// parser's answers by class.
//
// A state is numbered on its first question, so a record's first mask pays
// for the few states it asks about rather than for a lexer of tens of
// thousands of states. Asking is safe from many threads at once: a known
// number is two loads (its page, its slot); a new one is settled under the
// table's lock, which a steady decoding loop never takes again. Numbers
// are handed out in the order sets are first met, so they depend on the
// order of the questions, never their equalities.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"

namespace quarvel::runtime::mask_generation {

class FutureClasses {
 public:
  // A table for a lexer of `state_count` states, none numbered yet. The
  // states themselves are handed to every question (the record that holds
  // them may move; its content does not change).
  explicit FutureClasses(std::size_t state_count);

  std::size_t size() const { return size_; }

  // The class of state q of `states` (the lexer the table was made for).
  std::uint32_t of(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const {
    if (q >= size_) stop_beyond_table();
    if (std::uint32_t* page = pages_[q >> PAGE_BITS].load(std::memory_order_acquire)) {
      const std::uint32_t known =
          std::atomic_ref<std::uint32_t>(page[q & (PAGE - 1)]).load(std::memory_order_acquire);
      if (known != UNKNOWN) return known - 1;
    }
    return settle(q, states);
  }

 private:
  static constexpr std::uint32_t UNKNOWN = 0;  // stored numbers are class + 1
  static constexpr std::uint32_t PAGE_BITS = 10;
  static constexpr std::uint32_t PAGE = std::uint32_t{1} << PAGE_BITS;
  static constexpr std::size_t EXPECTED_CLASSES = 512;
  [[noreturn]] static void stop_beyond_table();
  std::uint32_t settle(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const;
  // The class of a set met for the first time in the table or again;
  // called under the lock.
  std::uint32_t class_of_set(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const;

  std::size_t size_ = 0;
  // The numbers by pages of states, each made (cleared) under the lock when
  // one of its states is first asked about: a large lexer's table is
  // written only where its states are.
  std::unique_ptr<std::atomic<std::uint32_t*>[]> pages_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<std::uint32_t[]>> owned_pages_;
  // The first class of each hash of a set, the classes of one hash chained
  // (per class: the next class of its hash, and the state that first had
  // it), so that no set is copied.
  mutable platform::FlatHashMap<std::uint64_t, std::uint32_t, platform::MultiplicativeHash> by_hash_;
  mutable std::vector<std::uint32_t> next_of_hash_, first_state_;
};

}  // namespace quarvel::runtime::mask_generation
