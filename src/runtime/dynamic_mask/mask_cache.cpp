#include "runtime/dynamic_mask/mask_cache.hpp"

#include <algorithm>
#include <array>

#include "platform/hash.hpp"

namespace quarvel::runtime {

bool dynamic_mask_key_eq(const DynamicMaskKey& a, const DynamicMaskKey& b) {
  if (a.words != b.words || a.side_maps.size() != b.side_maps.size()) return false;
  for (std::size_t i = 0; i < a.side_maps.size(); ++i)
    if (!ds::gss::side_map_eq(a.side_maps[i], b.side_maps[i])) return false;
  return true;
}

namespace {

std::uint64_t key_hash(const DynamicMaskKey& key) {
  platform::MultiplicativeHasher h;
  const std::vector<std::uint32_t>& w = key.words;
  h.add_word(w.size());
  std::size_t i = 0;
  for (; i + 2 <= w.size(); i += 2) h.add_word((std::uint64_t{w[i]} << 32) | w[i + 1]);
  if (i < w.size()) h.add_word(w[i]);
  h.add_word(key.side_maps.size());
  return h.finish();
}

// Assigns into a slot's buffer, growing it to the widest value the cache
// stored so far and to at least `floor`: the slots of a ring take values of
// a few sizes in turn, and a buffer that grew only to each value's own size
// grew again and again as long values came back round to slots that had
// held short ones. The floors hold the key of a parse a few hundred stack
// entries deep, small beside the mask each entry holds.
constexpr std::size_t KEY_WORDS_FLOOR = 512, KEY_SIDE_MAPS_FLOOR = 64, SOURCE_STATES_FLOOR = 8;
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

// The slot holding the key, or the entry count.
std::size_t whole_mask_slot(const DynamicMaskCache& cache, const DynamicMaskKey& key, std::uint64_t hash) {
  return newest_first_find(cache.hashes, cache.oldest, hash,
                           [&](std::size_t i) { return dynamic_mask_key_eq(cache.entries[i].key, key); });
}

}  // namespace

bool lookup_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::span<std::uint32_t> out) {
  const std::size_t i = whole_mask_slot(cache, key, key_hash(key));
  if (i == cache.entries.size()) return false;
  const DynamicMaskCache::Entry& entry = cache.entries[i];
  if (entry.words.size() != out.size()) return false;
  std::copy(entry.words.begin(), entry.words.end(), out.begin());
  return true;
}

void store_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::span<const std::uint32_t> words) {
  const std::uint64_t hash = key_hash(key);
  if (whole_mask_slot(cache, key, hash) != cache.entries.size()) return;
  const std::size_t i = ring_slot(cache.entries, cache.hashes, cache.oldest, DynamicMaskCache::CAPACITY);
  DynamicMaskCache::Entry& slot = cache.entries[i];
  // Assigning into the slot reuses its buffers.
  assign_widest(slot.key.words, std::span<const std::uint32_t>(key.words), cache.widest_key_words, KEY_WORDS_FLOOR);
  assign_widest(slot.key.side_maps, std::span<const ds::gss::TerminalsDisallowed>(key.side_maps),
                cache.widest_key_side_maps, KEY_SIDE_MAPS_FLOOR);
  slot.words.assign(words.begin(), words.end());
  cache.hashes[i] = hash;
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

struct ThreadMaskCacheSlots {
  std::array<ThreadMaskCacheSlot, THREAD_RECORDS> slots;
  std::uint64_t uses = 0;
  ThreadMaskCacheSlot* last = nullptr;  // the slot of the latest call
};

thread_local ThreadMaskCacheSlots t_mask_caches;

// A slot for a record met for the first time: an empty one, else the one
// of the record met longest ago, after the slots of records that are gone
// were emptied.
ThreadMaskCacheSlot& free_slot(ThreadMaskCacheSlots& t) {
  ThreadMaskCacheSlot* chosen = nullptr;
  for (ThreadMaskCacheSlot& slot : t.slots) {
    if (slot.record.gone()) {
      slot.record.clear();
      slot.caches.reset();
      slot.last_use = 0;
    }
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

}  // namespace quarvel::runtime
