#include "runtime/dynamic_mask/lexer_chains.hpp"

#include <algorithm>
#include <thread>

#include "platform/errors.hpp"

namespace quarvel::runtime::mask_generation {

namespace {

// Bytes lo..hi (inclusive) into the set.
inline void insert_byte_range(ds::ByteSet256& set, unsigned lo, unsigned hi) {
  const unsigned first = lo / 64, last = hi / 64;
  const std::uint64_t from_lo = ~std::uint64_t{0} << (lo % 64);
  const std::uint64_t to_hi = ~std::uint64_t{0} >> (63 - hi % 64);
  if (first == last) {
    set[first] |= from_lo & to_hi;
    return;
  }
  set[first] |= from_lo;
  for (unsigned w = first + 1; w < last; ++w) set[w] = ~std::uint64_t{0};
  set[last] |= to_hi;
}

// Consecutive transitions of a state that step to one target:
// transitions [begin, end) of its list.
struct Stretch {
  std::uint32_t target;
  std::uint16_t begin, end;
};

// The state's transitions as stretches of one target below `n`, into
// `out`; their count.
std::size_t read_stretches(const std::vector<automata::lexer::DfaTransition>& transitions, std::size_t n,
                           Stretch* out) {
  std::size_t count = 0;
  const std::size_t m = transitions.size();
  for (std::size_t i = 0; i < m;) {
    const std::uint32_t target = transitions[i].target;
    std::size_t j = i + 1;
    // Two a step: a string's stretch runs to tens of transitions.
    while (j + 1 < m && transitions[j].target == target && transitions[j + 1].target == target) j += 2;
    if (j < m && transitions[j].target == target) ++j;
    if (target < n) out[count++] = {target, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j)};
    i = j;
  }
  return count;
}

// The bytes of a stretch into the set. Bytes ascend strictly, so a stretch
// whose end bytes lie as far apart as its length is one range of bytes
// (the characters of a string, mostly); any other is put in byte by byte.
void insert_stretch(ds::ByteSet256& set, const std::vector<automata::lexer::DfaTransition>& transitions,
                    const Stretch& stretch) {
  const unsigned lo = transitions[stretch.begin].byte, hi = transitions[stretch.end - 1].byte;
  if (hi >= lo && hi - lo == unsigned{stretch.end} - stretch.begin - 1u) {
    insert_byte_range(set, lo, hi);
    return;
  }
  for (std::size_t k = stretch.begin; k < stretch.end; ++k) ds::byte_set_insert(set, transitions[k].byte);
}

}  // namespace

LexerChains::LexerChains(std::size_t state_count, std::shared_ptr<const FutureClasses> classes)
    : size_(state_count), classes_(std::move(classes)) {
  if (state_count == 0) return;
  if (!classes_ || classes_->size() != state_count) internal_stop("lexer chains: future classes of another lexer");
  entries_ = std::make_unique_for_overwrite<Entry[]>(state_count);
  flags_.fit(state_count);
  steps_.fit(state_count);
}

void LexerChains::stop_beyond_table() { internal_stop("dynamic mask: lexer state beyond the lexer DFA"); }

// Per state, the target that most bytes lead to (the lowest on a tie) among
// those of its own future class and among all, and those bytes. The
// transitions are read once into stretches to one target (a string's
// characters are mostly a few), the stretches ordered by target to count
// the bytes per target, and only the stretches of the chosen targets are
// read again for their bytes. A state steps on each byte once, so its
// stretches fit in fixed rows.
void LexerChains::read_state(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states) const {
  if (states.size() != size_) internal_stop("lexer chains: chains of another lexer");
  std::atomic_ref<std::uint8_t> flag(flags_[q]);
  for (;;) {
    std::uint8_t seen = UNREAD;
    if (flag.compare_exchange_strong(seen, READING, std::memory_order_acquire)) break;
    if (seen == READ) return;
    // Another thread is reading the state: its entry is a few hundred
    // instructions away.
    std::this_thread::yield();
  }
  struct Unclaim {  // a stop on the way leaves the state unread
    std::atomic_ref<std::uint8_t>& flag;
    bool done = false;
    ~Unclaim() {
      if (!done) flag.store(UNREAD, std::memory_order_release);
    }
  } unclaim{flag};
  const auto& transitions = states[q].transitions;
  std::array<Stretch, 256> stretches;
  if (transitions.size() > stretches.size()) internal_stop("lexer chains: a lexer state steps on a byte twice");
  const std::size_t stretch_count = read_stretches(transitions, size_, stretches.data());
  std::array<Stretch, 256> by_target;
  std::copy_n(stretches.begin(), stretch_count, by_target.begin());
  std::sort(by_target.begin(), by_target.begin() + static_cast<std::ptrdiff_t>(stretch_count),
            [](const Stretch& a, const Stretch& b) { return a.target < b.target; });
  const std::uint32_t own_class = classes_->of(q, states);
  std::uint32_t best = CHAIN_NONE, best_count = 0, own_best = CHAIN_NONE, own_best_count = 0;
  // Targets ascend: a later one wins only with more bytes, so the lowest
  // wins a tie.
  for (std::size_t r = 0; r < stretch_count;) {
    const std::uint32_t target = by_target[r].target;
    std::uint32_t count = 0;
    for (; r < stretch_count && by_target[r].target == target; ++r) count += by_target[r].end - by_target[r].begin;
    if (count > best_count) {
      best = target;
      best_count = count;
    }
    if (count > own_best_count && classes_->of(target, states) == own_class) {
      own_best = target;
      own_best_count = count;
    }
  }
  Entry& e = entries_[q];
  e = Entry{{}, {}, {}, own_best, best};
  // Mostly the state's own class holds its best target too, and the two
  // byte sets are one.
  const bool one_best = own_best == best;
  for (std::size_t r = 0; r < stretch_count; ++r) {
    const Stretch& stretch = stretches[r];
    if (stretch.target == q) insert_stretch(e.loops, transitions, stretch);
    if (stretch.target == own_best) insert_stretch(e.bytes, transitions, stretch);
    if (!one_best && stretch.target == best) insert_stretch(e.stride_bytes, transitions, stretch);
  }
  if (one_best) e.stride_bytes = e.bytes;
  unclaim.done = true;
  flag.store(READ, std::memory_order_release);
}

std::uint32_t LexerChains::steps(std::uint32_t q, const std::vector<automata::lexer::DfaState>& states,
                                 Scratch& scratch) const {
  if (q >= size_) stop_beyond_table();
  ChainSteps shared(steps_.data());
  if (const std::uint32_t known = shared[q]; known != CHAIN_UNSET) return known;
  scratch.on_path.fit(size_);
  auto next_of = [&](std::uint32_t s) { return entry(s, states).next; };
  auto within = [&](std::uint32_t a, std::uint32_t b) { return bytes_within(entry(a, states).bytes, entry(b, states).bytes); };
  settle_chain_steps(q, shared, scratch.on_path, scratch.path, next_of, within);
  return shared[q];
}

}  // namespace quarvel::runtime::mask_generation
