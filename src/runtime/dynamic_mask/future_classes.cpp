#include "runtime/dynamic_mask/future_classes.hpp"

#include <algorithm>

#include "automata/lexer/group_set.hpp"
#include "platform/errors.hpp"

namespace quarvel::runtime::mask_generation {

namespace {

// Equal sets, with the counts compared first: most states asked differ from
// the one they are compared with, and then nothing else is read.
bool same_future(const automata::lexer::GroupSet& a, const automata::lexer::GroupSet& b) {
  if (a.popcount() != b.popcount() || a.len() != b.len()) return false;
  const ds::BitSet* x = a.dense();
  const ds::BitSet* y = b.dense();
  if (x == nullptr || y == nullptr) return a == b;
  // A few words each: a plain loop costs less than the call of a memcmp.
  const std::size_t n = x->words.size();
  if (n != y->words.size()) return false;
  const std::uint64_t* u = x->words.data();
  const std::uint64_t* v = y->words.data();
  for (std::size_t w = 0; w < n; ++w)
    if (u[w] != v[w]) return false;
  return true;
}

}  // namespace

FutureClasses::FutureClasses(std::size_t state_count)
    : size_(state_count), pages_(std::make_unique<std::atomic<std::uint32_t*>[]>((state_count + PAGE - 1) / PAGE)) {
  // A record's first mask numbers the end states of its root programs,
  // some hundreds of sets at once: room for them up front spares the
  // table its regrowths on the way.
  const std::size_t expected = std::min<std::size_t>(state_count, EXPECTED_CLASSES);
  by_hash_.reserve(expected);
  next_of_hash_.reserve(expected);
  first_state_.reserve(expected);
}

void FutureClasses::stop_beyond_table() { internal_stop("dynamic mask: lexer state beyond its future classes"); }

std::uint32_t FutureClasses::class_of_set(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const {
  constexpr std::uint32_t NONE = UINT32_MAX;
  const automata::lexer::GroupSet& future = states[q].possible_future;
  const auto fresh = static_cast<std::uint32_t>(first_state_.size());
  auto [it, inserted] = by_hash_.try_emplace(automata::lexer::GroupSetHash{}(future), fresh);
  if (!inserted) {
    for (std::uint32_t k = it->second; k != NONE; k = next_of_hash_[k])
      if (same_future(future, states[first_state_[k]].possible_future)) return k;
    // Chained at the head: the chain's order does not matter, only that
    // every class of the hash is on it.
    next_of_hash_.push_back(it->second);
    it->second = fresh;
  } else {
    next_of_hash_.push_back(NONE);
  }
  first_state_.push_back(q);
  return fresh;
}

std::uint32_t FutureClasses::settle(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const {
  if (states.size() != size_) internal_stop("dynamic mask: future classes of another lexer");
  std::lock_guard<std::mutex> hold(mutex_);
  std::atomic<std::uint32_t*>& page = pages_[q >> PAGE_BITS];
  if (page.load(std::memory_order_relaxed) == nullptr) {
    owned_pages_.push_back(std::make_unique<std::uint32_t[]>(PAGE));
    page.store(owned_pages_.back().get(), std::memory_order_release);
  }
  std::atomic_ref<std::uint32_t> slot(page.load(std::memory_order_relaxed)[q & (PAGE - 1)]);
  // Another thread may have numbered it while this one waited.
  if (const std::uint32_t known = slot.load(std::memory_order_relaxed); known != UNKNOWN) return known - 1;
  const std::uint32_t found = class_of_set(q, states);
  slot.store(found + 1, std::memory_order_release);
  return found;
}

}  // namespace quarvel::runtime::mask_generation
