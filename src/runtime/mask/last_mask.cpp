/*
 * Keeps a state's last mask for reuse and lends out its scratch vectors, with each access made
 * under a MarkedLock. A store replaces words, internal-token set and key together and drops the
 * link to the direct paths, so remember_direct_paths has to follow the store, not precede it. The
 * words come back either by commit counter, through last_mask_cache_lookup, or by equal paths,
 * through reuse_direct_mask, which also re-keys them. Scratch vectors go out and come back by
 * move, and a reset empties both cache and scratch.
 */
#include "runtime/mask/last_mask.hpp"

#include <algorithm>

#include "platform/errors.hpp"

namespace quarvel::runtime::mask {

// Notes how many exceptions are already in flight, because a lock may be taken during unwinding:
// entering at 1 and leaving at 1 is a normal exit, while entering at 1 and leaving at 2 marks the
// mutex failed.
MarkedLock::MarkedLock(FailureMarkingMutex& m) : m_(m), exceptions_at_entry_(std::uncaught_exceptions()) {
  m_.mutex.lock();
  if (m_.failed) {
    // Unlocked by hand, since the destructor does not run for an object whose constructor does not
    // finish.
    m_.mutex.unlock();
    internal_stop("mask lock poisoned by an earlier internal error");
  }
}

MarkedLock::~MarkedLock() {
  // The mark is set while the mutex is still held, so the next holder is sure to see it.
  if (std::uncaught_exceptions() > exceptions_at_entry_) m_.failed = true;
  m_.mutex.unlock();
}

namespace {

void store_entry(const RuntimeState& state, std::span<const std::uint32_t> words,
                 std::span<const std::uint64_t> dense) {
  MarkedLock lock(state.last_mask_mutex);
  LastMaskCache& cache = state.last_mask;
  if (!cache.present) {
    cache.words.reserve(words.size());
    cache.dense.reserve(dense.size());
  }
  cache.words.assign(words.begin(), words.end());
  cache.dense.assign(dense.begin(), dense.end());
  cache.key = state.commit_counter;
  cache.present = true;
  // If this stayed true, reuse_direct_mask could hand out the new words for paths they were not
  // computed from.
  cache.direct_paths_valid = false;
}

// Compares record by record in order, so equal records in another order count as different. The
// deep side_map_eq runs only when same() has not already settled the question.
bool same_paths(const ds::gss::StackPathOutput& a, const ds::gss::StackPathOutput& b) {
  if (a.records.size() != b.records.size()) return false;
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const ds::gss::StackPathRecord& x = a.records[i];
    const ds::gss::StackPathRecord& y = b.records[i];
    if (x.tokenizer_state != y.tokenizer_state || x.values != y.values) return false;
    if (!x.side_map.same(y.side_map) && !ds::gss::side_map_eq(x.side_map, y.side_map)) return false;
  }
  return true;
}

}  // namespace

bool last_mask_cache_lookup(const RuntimeState& state, std::span<std::uint32_t> buffer) {
  MarkedLock lock(state.last_mask_mutex);
  const LastMaskCache& cache = state.last_mask;
  if (!cache.present || cache.key != state.commit_counter) return false;
  if (cache.words.size() != buffer.size()) internal_stop("cached mask has another word count than the constraint");
  std::copy(cache.words.begin(), cache.words.end(), buffer.begin());
  return true;
}

bool last_mask_is_current(const RuntimeState& state) {
  MarkedLock lock(state.last_mask_mutex);
  return state.last_mask.present && state.last_mask.key == state.commit_counter;
}

// The empty set overwrites an earlier one, so the cached words are never paired with the set of
// another fill.
void store_last_mask(const RuntimeState& state, std::span<const std::uint32_t> words) { store_entry(state, words, {}); }

void store_last_mask_and_dense(const RuntimeState& state, std::span<const std::uint32_t> words,
                               std::span<const std::uint64_t> dense) {
  store_entry(state, words, dense);
}

bool reuse_direct_mask(const RuntimeState& state, const ds::gss::StackPathOutput& paths,
                       std::span<std::uint32_t> words) {
  MarkedLock lock(state.last_mask_mutex);
  LastMaskCache& cache = state.last_mask;
  // The key is deliberately not tested: equal paths are enough, even if the counter has moved
  // since the store.
  if (!cache.present || !cache.direct_paths_valid || !same_paths(cache.direct_paths, paths)) return false;
  if (cache.words.size() != words.size()) internal_stop("cached mask has another word count than the constraint");
  std::copy(cache.words.begin(), cache.words.end(), words.begin());
  cache.key = state.commit_counter;
  return true;
}

void remember_direct_paths(const RuntimeState& state, const ds::gss::StackPathOutput& paths) {
  MarkedLock lock(state.last_mask_mutex);
  LastMaskCache& cache = state.last_mask;
  cache.direct_paths.records.assign(paths.records.begin(), paths.records.end());
  cache.direct_paths.tokenizer_state = paths.tokenizer_state;
  cache.direct_paths_valid = true;
}

// A second caller that comes before the vector is returned gets an empty one, so callers must not
// rely on its size.
std::vector<std::uint64_t> take_scratch_dense(const RuntimeState& state) {
  MarkedLock lock(state.mask_scratch_mutex);
  return std::exchange(state.mask_scratch.dense_words, {});
}

void return_scratch_dense(const RuntimeState& state, std::vector<std::uint64_t> dense) {
  MarkedLock lock(state.mask_scratch_mutex);
  state.mask_scratch.dense_words = std::move(dense);
}

std::vector<std::uint32_t> take_scratch_conversion(const RuntimeState& state) {
  MarkedLock lock(state.mask_scratch_mutex);
  return std::exchange(state.mask_scratch.conversion, {});
}

void release_mask_scratch(const RuntimeState& state, std::vector<std::uint64_t> dense,
                          std::vector<std::uint32_t> conversion) {
  MarkedLock lock(state.mask_scratch_mutex);
  state.mask_scratch.dense_words = std::move(dense);
  state.mask_scratch.conversion = std::move(conversion);
}

MaskScratch take_mask_scratch(const RuntimeState& state) {
  MarkedLock lock(state.mask_scratch_mutex);
  return std::exchange(state.mask_scratch, {});
}

void return_mask_scratch(const RuntimeState& state, MaskScratch scratch) {
  MarkedLock lock(state.mask_scratch_mutex);
  state.mask_scratch = std::move(scratch);
}

void reset_last_mask_and_scratch(RuntimeState& state) {
  {
    // The inner block ends this lock before the next one is taken.
    MarkedLock lock(state.last_mask_mutex);
    state.last_mask = LastMaskCache{};
  }
  MarkedLock lock(state.mask_scratch_mutex);
  state.mask_scratch = MaskScratch{};
}

}  // namespace quarvel::runtime::mask
