#include "runtime/dynamic_mask/mask_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::runtime {

bool dynamic_mask_key_eq(const DynamicMaskKey& a, const DynamicMaskKey& b) {
  if (a.words != b.words || a.side_maps.size() != b.side_maps.size()) return false;
  for (std::size_t i = 0; i < a.side_maps.size(); ++i)
    if (!ds::gss::side_map_eq(a.side_maps[i], b.side_maps[i])) return false;
  return true;
}

std::uint64_t dynamic_mask_key_hash(const DynamicMaskKey& key) {
  platform::MultiplicativeHasher h;
  const std::vector<std::uint32_t>& w = key.words;
  h.add_word(w.size());
  std::size_t i = 0;
  for (; i + 2 <= w.size(); i += 2) h.add_word((std::uint64_t{w[i]} << 32) | w[i + 1]);
  if (i < w.size()) h.add_word(w[i]);
  h.add_word(key.side_maps.size());
  return h.finish();
}

namespace {

// Assigns into a slot's buffer, growing it to the widest value the cache
// stored so far and to at least `floor`: the slots of a ring take values of
// a few sizes in turn, and a buffer that grew only to each value's own size
// grew again and again as long values came back round to slots that had
// held short ones. The floor holds a partition's usual source states.
constexpr std::size_t SOURCE_STATES_FLOOR = 8;
template <typename T>
void assign_widest(std::vector<T>& into, std::span<const T> value, std::size_t& widest, std::size_t floor) {
  widest = std::max(widest, value.size());
  if (into.capacity() < value.size()) into.reserve(std::max(widest, floor));
  into.assign(value.begin(), value.end());
}

// The slot a store fills: a new one until the ring holds `capacity`
// entries, then the oldest, whose buffers the store reuses. `side` is the
// array kept beside the entries, one value per slot.
template <typename Entry, typename Side>
std::size_t ring_slot(std::vector<Entry>& entries, std::vector<Side>& side, std::size_t& oldest, std::size_t capacity) {
  if (entries.capacity() < capacity) {
    entries.reserve(capacity);
    side.reserve(capacity);
  }
  if (entries.size() < capacity) {
    entries.emplace_back();
    side.emplace_back();
    return entries.size() - 1;
  }
  const std::size_t slot = oldest;
  oldest = (oldest + 1) % capacity;
  return slot;
}

// The slot of the first value equal to `value` in `side`, newest entry
// first (a state tends to come back to the parses it just left); `size` if
// none. Until the ring is full the oldest slot is 0, so the newest is the
// one before `oldest`, going round.
template <typename Side, typename Match>
std::size_t newest_first_find(const std::vector<Side>& side, std::size_t oldest, const Side& value, Match&& match) {
  const std::size_t size = side.size();
  std::size_t i = oldest;
  for (std::size_t k = 0; k < size; ++k) {
    i = i == 0 ? size - 1 : i - 1;
    if (side[i] == value && match(i)) return i;
  }
  return size;
}

std::size_t bucket_of(const DynamicMaskCache& cache, std::uint64_t hash) {
  return static_cast<std::size_t>(hash) & (cache.bucket_first.size() - 1);
}

// The slot holding the key, or the entry count.
std::size_t whole_mask_slot(const DynamicMaskCache& cache, const DynamicMaskKey& key, std::uint64_t hash) {
  if (cache.bucket_first.empty()) return cache.entries.size();
  for (std::uint32_t i = cache.bucket_first[bucket_of(cache, hash)]; i != DynamicMaskCache::NO_SLOT;
       i = cache.next_in_bucket[i])
    if (cache.hashes[i] == hash && dynamic_mask_key_eq(cache.entries[i].key, key)) return i;
  return cache.entries.size();
}

// Takes the slot out of the bucket of its hash.
void unlink_slot(DynamicMaskCache& cache, std::uint32_t slot) {
  std::uint32_t* link = &cache.bucket_first[bucket_of(cache, cache.hashes[slot])];
  while (*link != slot) {
    if (*link == DynamicMaskCache::NO_SLOT) internal_stop("whole-mask cache: a slot missing from its bucket");
    link = &cache.next_in_bucket[*link];
  }
  *link = cache.next_in_bucket[slot];
}

// Into a slot's buffer, grown to a power of two: a slot's values range from
// a few words to many (a key a few hundred stack entries deep, a mask's
// runs), and growing to the widest value stored so far, as a small ring
// does, would give every slot of this one the room of the widest.
template <typename T>
void assign_grown(std::vector<T>& into, std::span<const T> value) {
  if (into.capacity() < value.size()) into.reserve(std::bit_ceil(std::max<std::size_t>(value.size(), 16)));
  into.assign(value.begin(), value.end());
}

// The room an entry's buffers hold, in 32-bit words.
std::size_t held_words(const DynamicMaskCache::Entry& e) {
  return e.runs.capacity() + e.key.words.capacity() +
         (e.key.side_maps.capacity() * sizeof(ds::gss::TerminalsDisallowed) + 3) / 4;
}

// Empties a slot and gives its buffers back; a later store fills it again.
void release_slot(DynamicMaskCache& cache, std::uint32_t slot) {
  DynamicMaskCache::Entry& e = cache.entries[slot];
  if (e.linked) unlink_slot(cache, slot);
  e.linked = false;
  cache.held_words -= held_words(e);
  e = DynamicMaskCache::Entry{};
}

// Twice the buckets, the linked slots linked again.
void double_buckets(DynamicMaskCache& cache) {
  cache.bucket_first.assign(2 * cache.bucket_first.size(), DynamicMaskCache::NO_SLOT);
  for (std::size_t k = 0; k < cache.entries.size(); ++k) {
    if (!cache.entries[k].linked) continue;
    std::uint32_t& first = cache.bucket_first[bucket_of(cache, cache.hashes[k])];
    cache.next_in_bucket[k] = first;
    first = static_cast<std::uint32_t>(k);
  }
}

constexpr std::uint32_t RUN_ZEROS = 0, RUN_ONES = 1, RUN_LITERAL = 2;

std::uint32_t run_head(std::size_t length, std::uint32_t kind) { return static_cast<std::uint32_t>(length << 2) | kind; }

}  // namespace

namespace {

bool fill_word(std::uint32_t w) { return w == 0 || w == ~0u; }

// The end of the run of words equal to `w` from `i` on. Eight words a
// round: most of a computed mask is runs of hundreds of equal words (the
// tokens of other values), and a word at a time was most of a store.
std::size_t equal_run_end(std::span<const std::uint32_t> words, std::size_t i, std::uint32_t w) {
  const std::size_t n = words.size();
  const std::uint32_t* p = words.data();
  const std::uint64_t pair = (std::uint64_t{w} << 32) | w;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t q[4];
    std::memcpy(q, p + i, sizeof q);
    if (((q[0] ^ pair) | (q[1] ^ pair) | (q[2] ^ pair) | (q[3] ^ pair)) != 0) break;
  }
  while (i < n && p[i] == w) ++i;
  return i;
}

// The first place from `k` on where MASK_FILL_RUN_FEWEST equal words all 0
// or all 1 begin, or the mask's end. A run there holds its last word, so a
// last word that is no fill word (or a word before it that differs) rules
// out every start up to it at once.
static_assert(MASK_FILL_RUN_FEWEST == 4);
std::size_t next_fill_run(std::span<const std::uint32_t> words, std::size_t k) {
  const std::size_t n = words.size();
  const std::uint32_t* p = words.data();
  while (k + 4 <= n) {
    const std::uint32_t v = p[k + 3];
    if (!fill_word(v)) k += 4;
    else if (p[k + 2] != v) k += 3;
    else if (p[k + 1] != v) k += 2;
    else if (p[k] != v) k += 1;
    else return k;
  }
  return n;
}

}  // namespace

// A literal run goes on to the first later place where a fill run long
// enough for a head of its own begins: a shorter fill run inside it can
// hold no such place but its own start.
void encode_mask_runs(std::span<const std::uint32_t> words, std::vector<std::uint32_t>& runs) {
  runs.clear();
  const std::size_t n = words.size();
  // Mask word counts stay far below 2^30 (a vocabulary of 2^32 ids has
  // 2^27 of them), so a run's length always fits its head.
  if (n >= (std::size_t{1} << 30)) internal_stop("mask runs: the mask is too long to encode");
  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t w = words[i];
    if (fill_word(w)) {
      const std::size_t end = equal_run_end(words, i + 1, w);
      if (end - i >= MASK_FILL_RUN_FEWEST) {
        runs.push_back(run_head(end - i, w == 0 ? RUN_ZEROS : RUN_ONES));
        i = end;
        continue;
      }
    }
    const std::size_t start = i;
    i = next_fill_run(words, start + 1);
    runs.push_back(run_head(i - start, RUN_LITERAL));
    runs.insert(runs.end(), words.begin() + static_cast<std::ptrdiff_t>(start),
                words.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void fill_mask_words(std::span<std::uint32_t> out, std::uint32_t w) {
  const std::array<std::uint32_t, 8> eight{w, w, w, w, w, w, w, w};
  std::uint32_t* to = out.data();
  const std::size_t length = out.size();
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) std::memcpy(to + i, eight.data(), sizeof eight);
  for (; i < length; ++i) to[i] = w;
}

void decode_mask_runs(std::span<const std::uint32_t> runs, std::span<std::uint32_t> out) {
  std::size_t at = 0, k = 0;
  while (k < runs.size()) {
    const std::uint32_t head = runs[k++];
    const std::size_t length = head >> 2;
    const std::uint32_t kind = head & 3u;
    if (length > out.size() - at || (kind == RUN_LITERAL && length > runs.size() - k) || kind > RUN_LITERAL)
      internal_stop("mask runs: a run beyond the mask");
    std::uint32_t* to = out.data() + at;
    if (kind == RUN_LITERAL) {
      std::memcpy(to, runs.data() + k, length * sizeof(std::uint32_t));
      k += length;
    } else {
      fill_mask_words(std::span<std::uint32_t>(to, length), kind == RUN_ONES ? ~0u : 0u);
    }
    at += length;
  }
  if (at != out.size()) internal_stop("mask runs: the runs do not cover the mask");
}

bool lookup_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::span<std::uint32_t> out) {
  return lookup_dynamic_mask_cache(cache, key, dynamic_mask_key_hash(key), out);
}

void store_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::span<const std::uint32_t> words) {
  store_dynamic_mask_cache(cache, key, dynamic_mask_key_hash(key), words);
}

bool lookup_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::uint64_t hash,
                               std::span<std::uint32_t> out) {
  const std::size_t i = whole_mask_slot(cache, key, hash);
  if (i == cache.entries.size()) return false;
  const DynamicMaskCache::Entry& entry = cache.entries[i];
  if (entry.word_count != out.size()) return false;
  decode_mask_runs(entry.runs, out);
  return true;
}

void store_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::uint64_t hash,
                              std::span<const std::uint32_t> words) {
  if (whole_mask_slot(cache, key, hash) != cache.entries.size()) return;
  if (cache.bucket_first.empty()) {
    cache.bucket_first.assign(DynamicMaskCache::FIRST_BUCKETS, DynamicMaskCache::NO_SLOT);
    cache.next_in_bucket.reserve(DynamicMaskCache::CAPACITY);
  }
  const auto i = static_cast<std::uint32_t>(ring_slot(cache.entries, cache.hashes, cache.oldest, cache.ring_capacity));
  // The links grow with the slots (each is written below before its slot is
  // linked): every record's first mask on a thread makes two of these
  // caches, and filling the links of all the slots a ring may ever hold was
  // a visible part of a small schema's first mask.
  if (i >= cache.next_in_bucket.size()) cache.next_in_bucket.resize(i + 1);
  DynamicMaskCache::Entry& slot = cache.entries[i];
  if (slot.linked) unlink_slot(cache, i);
  cache.held_words -= held_words(slot);
  // Assigning into the slot reuses its buffers.
  assign_grown(slot.key.words, std::span<const std::uint32_t>(key.words));
  assign_grown(slot.key.side_maps, std::span<const ds::gss::TerminalsDisallowed>(key.side_maps));
  // The store's buffer holds the longest runs a mask of this size can
  // have (a head per literal word at most, and one more) from its first
  // use on, so that encoding never grows it.
  if (cache.encoded.capacity() < 2 * words.size() + 1) cache.encoded.reserve(2 * words.size() + 1);
  encode_mask_runs(words, cache.encoded);
  assign_grown(slot.runs, std::span<const std::uint32_t>(cache.encoded));
  slot.word_count = words.size();
  cache.held_words += held_words(slot);
  cache.hashes[i] = hash;
  std::uint32_t& first = cache.bucket_first[bucket_of(cache, hash)];
  cache.next_in_bucket[i] = first;
  first = i;
  slot.linked = true;
  if (cache.entries.size() > cache.bucket_first.size() && cache.bucket_first.size() < DynamicMaskCache::BUCKETS)
    double_buckets(cache);
  if (cache.held_words <= DynamicMaskCache::WORD_BUDGET) return;
  // Past the budget: the ring stops growing, and the oldest entries (the
  // next slots a store fills, from `oldest` on) give their room back.
  cache.ring_capacity = cache.entries.size();
  if (cache.oldest >= cache.ring_capacity) cache.oldest = 0;
  for (std::size_t k = cache.oldest; cache.held_words > DynamicMaskCache::WORD_BUDGET;
       k = (k + 1) % cache.ring_capacity) {
    if (k == i) break;  // the entry just stored stays, whatever its size
    release_slot(cache, static_cast<std::uint32_t>(k));
  }
}

bool SharedInitialMask::lookup(const DynamicMaskKey& key, std::span<std::uint32_t> out) const {
  const InitialMask* mask = ready_.load(std::memory_order_acquire);
  if (mask == nullptr || mask->word_count != out.size() || !dynamic_mask_key_eq(mask->key, key)) return false;
  decode_mask_runs(mask->runs, out);
  return true;
}

void SharedInitialMask::set(const DynamicMaskKey& key, std::span<const std::uint32_t> words) {
  if (held()) return;
  auto mask = std::make_unique<InitialMask>();
  mask->key = key;
  encode_mask_runs(words, mask->runs);
  mask->word_count = words.size();
  const InitialMask* none = nullptr;
  if (ready_.compare_exchange_strong(none, mask.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    mask.release();
}

namespace {

// The slot holding the key, or the entry count.
std::size_t program_result_slot(const ProgramResultCache& cache, std::span<const std::uint32_t> states,
                                const ds::gss::LeveledGss& g) {
  const void* identity = g.get();
  return newest_first_find(cache.graphs, cache.oldest, identity, [&](std::size_t i) {
    const std::vector<std::uint32_t>& kept = cache.entries[i].source_states;
    return std::equal(kept.begin(), kept.end(), states.begin(), states.end());
  });
}

}  // namespace

bool lookup_program_result(ProgramResultCache& cache, std::span<const std::uint32_t> source_states,
                           const ds::gss::LeveledGss& graph, std::span<std::uint8_t> out) {
  if (!graph->is_interface()) return false;
  const std::size_t i = program_result_slot(cache, source_states, graph);
  if (i == cache.entries.size()) return false;
  const ProgramResultEntry& entry = cache.entries[i];
  if (entry.admitted.size() != out.size()) return false;
  std::copy(entry.admitted.begin(), entry.admitted.end(), out.begin());
  return true;
}

void store_program_result(ProgramResultCache& cache, std::span<const std::uint32_t> source_states,
                          const ds::gss::LeveledGss& graph, std::span<const std::uint8_t> admitted) {
  if (!graph->is_interface()) return;
  if (program_result_slot(cache, source_states, graph) != cache.entries.size()) return;
  const std::size_t i = ring_slot(cache.entries, cache.graphs, cache.oldest, ProgramResultCache::CAPACITY);
  ProgramResultEntry& slot = cache.entries[i];
  assign_widest(slot.source_states, source_states, cache.widest_source_states, SOURCE_STATES_FLOOR);
  slot.graph = graph;
  cache.graphs[i] = graph.get();
  assign_widest(slot.admitted, admitted, cache.widest_admitted, 0);
}

namespace {

constexpr std::uint32_t CONTENT_KEY_MAX_DEPTH = 256;
constexpr std::size_t CONTENT_KEY_MAX_VALUES = 4096;

}  // namespace

bool program_result_content_key(ContentProgramResults& results, std::span<const std::uint32_t> source_states,
                                const ds::gss::LeveledGss& graph, std::size_t flag_count) {
  results.keyed_graph = nullptr;
  // The depth bounds the walk's recursion as well as the key.
  if (ds::gss::gss_depth(graph) > CONTENT_KEY_MAX_DEPTH) return false;
  std::vector<std::uint32_t>& values = results.values;
  auto& stacks = results.stacks;
  values.clear();
  stacks.clear();
  // Not clear(): on an inlined vector that gives its heap room back.
  results.path.resize(0);
  auto emit = [&](const ds::gss::PathBuffer& path, const ds::gss::TerminalsDisallowed&) {
    if (values.size() + path.size() > CONTENT_KEY_MAX_VALUES) return false;
    stacks.emplace_back(static_cast<std::uint32_t>(values.size()), static_cast<std::uint32_t>(path.size()));
    values.insert(values.end(), path.rbegin(), path.rend());
    return true;
  };
  if (!ds::gss::detail::root_paths_walk<ds::gss::TerminalsDisallowed>(graph, results.path, emit)) return false;
  auto span_of = [&values](const std::pair<std::uint32_t, std::uint32_t>& x) {
    return std::span<const std::uint32_t>(values.data() + x.first, x.second);
  };
  std::sort(stacks.begin(), stacks.end(), [&span_of](const auto& a, const auto& b) {
    const auto x = span_of(a), y = span_of(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
  std::vector<std::uint32_t>& words = results.key.words;
  results.key.clear();
  words.push_back(static_cast<std::uint32_t>(source_states.size()));
  words.insert(words.end(), source_states.begin(), source_states.end());
  words.push_back(static_cast<std::uint32_t>(flag_count));
  words.push_back(static_cast<std::uint32_t>(stacks.size()));
  for (const auto& stack : stacks) {
    const auto v = span_of(stack);
    words.push_back(stack.second);
    words.insert(words.end(), v.begin(), v.end());
  }
  results.key_hash = dynamic_mask_key_hash(results.key);
  results.keyed_graph = graph.get();
  return true;
}

namespace {

// out[i] = bit i of `bits`, eight flags a step on a little-endian machine
// (the bytes of a table row are the flags of one byte of bits): every mask
// of a string or of a value's start reads a few hundred flags from a kept
// entry, and a shift and a mask apiece were most of that read.
void flag_bytes_of_bits(std::span<const std::uint32_t> bits, std::span<std::uint8_t> out) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    static constexpr std::array<std::uint64_t, 256> ROWS = [] {
      std::array<std::uint64_t, 256> rows{};
      for (std::size_t b = 0; b < rows.size(); ++b)
        for (std::size_t k = 0; k < 8; ++k)
          if ((b >> k) & 1u) rows[b] |= std::uint64_t{1} << (8 * k);
      return rows;
    }();
    for (; i + 8 <= out.size(); i += 8) {
      const std::uint64_t row = ROWS[(bits[i / 32] >> (i % 32)) & 0xFFu];
      std::memcpy(out.data() + i, &row, sizeof row);
    }
  }
  for (; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((bits[i / 32] >> (i % 32)) & 1u);
}

// Whether `results.key` is the key of these arguments already: built for the
// same live graph (the stacks part), with the same states and flag count at
// its head.
bool content_key_holds(const ContentProgramResults& results, std::span<const std::uint32_t> source_states,
                       const ds::gss::LeveledGss& graph, std::size_t flag_count) {
  const std::vector<std::uint32_t>& words = results.key.words;
  if (results.keyed_graph != graph.get() || words.size() < source_states.size() + 2) return false;
  return words[0] == source_states.size() && std::equal(source_states.begin(), source_states.end(), words.begin() + 1) &&
         words[source_states.size() + 1] == flag_count;
}

}  // namespace

bool lookup_program_result(ContentProgramResults& by_content, ProgramResultCache& by_identity,
                           std::span<const std::uint32_t> source_states, const ds::gss::LeveledGss& graph,
                           std::span<std::uint8_t> out) {
  if (!program_result_content_key(by_content, source_states, graph, out.size()))
    return lookup_program_result(by_identity, source_states, graph, out);
  std::vector<std::uint32_t>& bits = by_content.bits;
  bits.resize((out.size() + 31) / 32);
  if (!lookup_dynamic_mask_cache(by_content.entries, by_content.key, by_content.key_hash, bits)) return false;
  flag_bytes_of_bits(bits, out);
  return true;
}

void store_program_result(ContentProgramResults& by_content, ProgramResultCache& by_identity,
                          std::span<const std::uint32_t> source_states, const ds::gss::LeveledGss& graph,
                          std::span<const std::uint8_t> admitted) {
  if (!content_key_holds(by_content, source_states, graph, admitted.size()) &&
      !program_result_content_key(by_content, source_states, graph, admitted.size())) {
    store_program_result(by_identity, source_states, graph, admitted);
    return;
  }
  std::vector<std::uint32_t>& bits = by_content.bits;
  bits.assign((admitted.size() + 31) / 32, 0u);
  for (std::size_t i = 0; i < admitted.size(); ++i)
    if (admitted[i] != 0) bits[i / 32] |= 1u << (i % 32);
  store_dynamic_mask_cache(by_content.entries, by_content.key, by_content.key_hash, bits);
}

namespace {

// Records per thread: a batch decoder on one thread advances the states of
// as many requests in turn, each of its own schema. A slot's caches grow
// only as its record fills them, and those of a record that is gone are let
// go at the thread's next miss.
constexpr std::size_t THREAD_RECORDS = 32;

struct ThreadMaskCacheSlot {
  RecordNote record;
  std::uint64_t last_use = 0;
  std::unique_ptr<RecordMaskCaches> caches;
};

struct ThreadMaskCacheSlots;
// The thread's slots once made, and null again from their end on: an
// owner's end reads this (trivial, so readable at any time) rather than the
// slots, so that it makes no slots on a thread that never masked and reads
// none that the thread's exit destroyed.
thread_local ThreadMaskCacheSlots* t_made_slots = nullptr;

struct ThreadMaskCacheSlots {
  std::array<ThreadMaskCacheSlot, THREAD_RECORDS> slots;
  std::uint64_t uses = 0;
  ThreadMaskCacheSlot* last = nullptr;  // the slot of the latest call
  ThreadMaskCacheSlots() { t_made_slots = this; }
  ~ThreadMaskCacheSlots() { t_made_slots = nullptr; }
  ThreadMaskCacheSlots(const ThreadMaskCacheSlots&) = delete;
  ThreadMaskCacheSlots& operator=(const ThreadMaskCacheSlots&) = delete;
};

thread_local ThreadMaskCacheSlots t_mask_caches;

void empty_slot(ThreadMaskCacheSlots& t, ThreadMaskCacheSlot& slot) {
  slot.record.clear();
  slot.caches.reset();
  slot.last_use = 0;
  if (t.last == &slot) t.last = nullptr;
}

// A slot for a record met for the first time: an empty one, else the one
// of the record met longest ago, after the slots of records that are gone
// were emptied.
ThreadMaskCacheSlot& free_slot(ThreadMaskCacheSlots& t) {
  ThreadMaskCacheSlot* chosen = nullptr;
  for (ThreadMaskCacheSlot& slot : t.slots) {
    if (slot.record.gone()) empty_slot(t, slot);
    if (chosen == nullptr || slot.last_use < chosen->last_use) chosen = &slot;
  }
  return *chosen;
}

}  // namespace

RecordMaskCaches& thread_mask_caches(const MaskCacheOwnerHandle& owner) {
  ThreadMaskCacheSlots& t = t_mask_caches;
  ++t.uses;
  if (t.last != nullptr && t.last->record.names(owner)) {
    t.last->last_use = t.uses;
    return *t.last->caches;
  }
  for (ThreadMaskCacheSlot& slot : t.slots)
    if (slot.record.names(owner)) {
      slot.last_use = t.uses;
      t.last = &slot;
      return *slot.caches;
    }
  ThreadMaskCacheSlot& slot = free_slot(t);
  slot.record.note(owner);
  slot.last_use = t.uses;
  slot.caches = std::make_unique<RecordMaskCaches>();
  t.last = &slot;
  return *slot.caches;
}

void release_thread_mask_caches(const MaskCacheOwner* owner) {
  ThreadMaskCacheSlots* t = t_made_slots;
  if (t == nullptr) return;
  for (ThreadMaskCacheSlot& slot : t->slots)
    if (slot.record.taken_of(owner)) empty_slot(*t, slot);
}

std::size_t thread_mask_cache_records() {
  std::size_t n = 0;
  for (const ThreadMaskCacheSlot& slot : t_mask_caches.slots) n += slot.caches != nullptr;
  return n;
}

}  // namespace quarvel::runtime
