// LexerChains: per state of a lexer without epsilon states, the bytes that
// keep a lexeme on a run of states (a bounded string's positions), read
// from the state's transitions when a mask first asks about the state.
//
// A state s with `bytes(s)` non-empty steps on every one of those bytes to
// one state of s's future class; `steps(s)` is how many such steps any
// string over `bytes(s)` may take from s and stay in the class (UINT32_MAX:
// unbounded). `loops(s)` are the bytes on which s steps to itself.
// `stride_next(s)` is the target most of s's bytes lead to whatever its
// class (UINT32_MAX: none) and `stride_bytes(s)` those bytes: inside a
// bounded string the class changes wherever one of the lexer's terminals
// ends, and the walk follows the positions on to where the parse cares.
// A lexer with epsilon states has no chains (`size()` is 0): its walk works
// on state sets.
//
// A record's first mask used to read every transition of a lexer of
// thousands of states; now a state is read on its first question, from any
// thread: the first to ask writes its entry while a thread asking the same
// state at that moment waits for it (a few hundred instructions), and a
// read entry is one load of its flag. What a question returns stays in
// place as long as the table.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "ds/vocab_prefix_tree.hpp"
#include "platform/zeroed_slots.hpp"
#include "runtime/dynamic_mask/future_classes.hpp"

namespace quarvel::runtime::mask_generation {

constexpr std::uint32_t CHAIN_NONE = UINT32_MAX;
constexpr std::uint32_t CHAIN_UNSET = UINT32_MAX - 1;

inline bool bytes_within(const ds::ByteSet256& a, const ds::ByteSet256& b) {
  for (int i = 0; i < 4; ++i)
    if (a[i] & ~b[i]) return false;
  return true;
}

// steps(s) = 1 + steps(next) when next's bytes include s's, else 1; 0
// without a next; a cycle whose every link holds is unbounded. Settles the
// states on the path from `start`, without recursion (chains are as long as
// a bound). `next(s)` is asked of a state once the path reaches it;
// `within(a, b)`: a's bytes are among b's; `on_path` holds a mark per
// state, all clear between calls. `steps[s]` reads a state's
// steps (CHAIN_UNSET until settled) and takes its settled value; every value
// written is final, so paths settled at once from several threads over
// shared steps agree.
template <typename Steps, typename Marks, typename Next, typename Within>
void settle_chain_steps(std::uint32_t start, Steps& steps, Marks& on_path,
                        std::vector<std::uint32_t>& path, Next&& next, Within&& within) {
  auto link = [&](std::uint32_t s, std::uint32_t after) -> std::uint32_t {
    if (!within(s, next(s))) return 1;
    return after >= UINT32_MAX - 2 ? UINT32_MAX : after + 1;
  };
  path.clear();
  // A stop thrown on the way (a budget) leaves no state marked.
  struct Unmark {
    std::vector<std::uint32_t>& path;
    Marks& on_path;
    ~Unmark() {
      for (std::uint32_t q : path) on_path[q] = 0;
    }
  } unmark{path, on_path};
  std::uint32_t s = start;
  while (steps[s] == CHAIN_UNSET && next(s) != CHAIN_NONE && !on_path[s]) {
    on_path[s] = 1;
    path.push_back(s);
    s = next(s);
  }
  if (steps[s] == CHAIN_UNSET && next(s) == CHAIN_NONE) steps[s] = 0;
  std::size_t end = path.size();
  if (steps[s] == CHAIN_UNSET) {
    // s is on the path: the cycle is path[c..].
    std::size_t c = 0;
    while (path[c] != s) ++c;
    std::size_t broken = end;
    for (std::size_t i = c; i < end; ++i)
      if (!within(path[i], next(path[i]))) broken = i;
    if (broken == end) {
      for (std::size_t i = c; i < end; ++i) steps[path[i]] = UINT32_MAX;
    } else {
      steps[path[broken]] = 1;
      const std::size_t len = end - c;
      for (std::size_t k = 1; k < len; ++k) {
        const std::uint32_t q = path[c + (broken - c + len - k) % len];
        steps[q] = link(q, steps[next(q)]);
      }
    }
    end = c;
  }
  for (std::size_t i = end; i-- > 0;) steps[path[i]] = link(path[i], steps[next(path[i])]);
}

// Chain steps over zeroed slots: a value is kept shifted by two, so that a
// slot of zero reads as CHAIN_UNSET and a fresh table of zeroed slots
// reads unset (or its owner clears the slots it set). Reads and writes are relaxed atomics, which
// cost a plain load or store: shared slots may be settled by several
// threads at once, each writing the same final values.
class ChainSteps {
 public:
  explicit ChainSteps(std::uint32_t* slots) : slots_(slots) {}
  class Slot {
   public:
    explicit Slot(std::uint32_t& slot) : slot_(slot) {}
    operator std::uint32_t() const {  // NOLINT(google-explicit-constructor)
      return std::atomic_ref<std::uint32_t>(slot_).load(std::memory_order_relaxed) - 2u;
    }
    Slot& operator=(std::uint32_t value) {
      std::atomic_ref<std::uint32_t>(slot_).store(value + 2u, std::memory_order_relaxed);
      return *this;
    }

   private:
    std::uint32_t& slot_;
  };
  Slot operator[](std::uint32_t q) const { return Slot(slots_[q]); }

 private:
  std::uint32_t* slots_;
};

class LexerChains {
 public:
  // What a thread lends the chain settling: a mark per state, all clear
  // between questions, and the path.
  struct Scratch {
    platform::ZeroedSlots<std::uint8_t> on_path;
    std::vector<std::uint32_t> path;
  };

  // No chains (a lexer with epsilon states, or none).
  LexerChains() = default;
  // Chains for a lexer of `state_count` states whose classes are `classes`.
  LexerChains(std::size_t state_count, std::shared_ptr<const FutureClasses> classes);

  std::size_t size() const { return size_; }

  // Each for state q < size() of `states` (the lexer the table was made for).
  const ds::ByteSet256& loops(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const {
    return entry(q, states).loops;
  }
  const ds::ByteSet256& bytes(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const {
    return entry(q, states).bytes;
  }
  const ds::ByteSet256& stride_bytes(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const {
    return entry(q, states).stride_bytes;
  }
  std::uint32_t stride_next(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const {
    return entry(q, states).stride_next;
  }
  std::uint32_t steps(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states, Scratch& scratch) const;

 private:
  struct Entry {
    ds::ByteSet256 loops, bytes, stride_bytes;
    std::uint32_t next, stride_next;
  };
  enum : std::uint8_t { UNREAD = 0, READING = 1, READ = 2 };
  const Entry& entry(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const {
    if (q >= size_) stop_beyond_table();
    if (std::atomic_ref<std::uint8_t>(flags_[q]).load(std::memory_order_acquire) != READ) read_state(q, states);
    return entries_[q];
  }
  [[noreturn]] static void stop_beyond_table();
  void read_state(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const;

  std::size_t size_ = 0;
  std::shared_ptr<const FutureClasses> classes_;
  std::unique_ptr<Entry[]> entries_;  // written by a state's read, before its flag says so
  // Written under the atomics of their readers, the table itself const.
  mutable platform::ZeroedSlots<std::uint8_t> flags_;
  mutable platform::ZeroedSlots<std::uint32_t> steps_;
};

}  // namespace quarvel::runtime::mask_generation
