#include "runtime/dynamic_mask/mask_cache.hpp"

#include <algorithm>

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

}  // namespace

bool lookup_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::span<std::uint32_t> out) {
  const std::uint64_t hash = key_hash(key);
  std::lock_guard<std::mutex> lock(cache.mutex);
  const std::size_t size = cache.entries.size();
  // Newest first: a state tends to come back to the parses it just left.
  for (std::size_t k = 0; k < size; ++k) {
    const DynamicMaskCache::Entry& entry = cache.entries[(cache.oldest + size - 1 - k) % size];
    if (entry.hash != hash || !dynamic_mask_key_eq(entry.key, key)) continue;
    if (entry.words.size() != out.size()) return false;
    std::copy(entry.words.begin(), entry.words.end(), out.begin());
    return true;
  }
  return false;
}

void store_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::span<const std::uint32_t> words) {
  const std::uint64_t hash = key_hash(key);
  std::lock_guard<std::mutex> lock(cache.mutex);
  for (const auto& entry : cache.entries)
    if (entry.hash == hash && dynamic_mask_key_eq(entry.key, key)) return;
  if (cache.entries.size() < DynamicMaskCache::CAPACITY) {
    cache.entries.push_back(DynamicMaskCache::Entry{key, {words.begin(), words.end()}, hash});
    return;
  }
  DynamicMaskCache::Entry& slot = cache.entries[cache.oldest];
  cache.oldest = (cache.oldest + 1) % DynamicMaskCache::CAPACITY;
  // Assigning into the slot reuses its buffers.
  slot.key = key;
  slot.words.assign(words.begin(), words.end());
  slot.hash = hash;
}

namespace {

bool program_key_eq(const ProgramResultEntry& e, std::span<const std::uint32_t> states, const ds::gss::LeveledGss& g) {
  return e.graph.get() == g.get() && std::equal(e.source_states.begin(), e.source_states.end(), states.begin(), states.end());
}

}  // namespace

bool lookup_program_result(ProgramResultCache& cache, std::span<const std::uint32_t> source_states,
                           const ds::gss::LeveledGss& graph, std::span<std::uint8_t> out) {
  if (!graph->is_interface()) return false;
  std::lock_guard<std::mutex> lock(cache.mutex);
  for (auto it = cache.entries.rbegin(); it != cache.entries.rend(); ++it) {
    if (!program_key_eq(*it, source_states, graph)) continue;
    if (it->admitted->size() != out.size()) return false;
    std::copy(it->admitted->begin(), it->admitted->end(), out.begin());
    return true;
  }
  return false;
}

void store_program_result(ProgramResultCache& cache, std::span<const std::uint32_t> source_states,
                          const ds::gss::LeveledGss& graph, std::span<const std::uint8_t> admitted) {
  if (!graph->is_interface()) return;
  ProgramResultEntry entry{std::vector<std::uint32_t>(source_states.begin(), source_states.end()), graph,
                           std::make_shared<const std::vector<std::uint8_t>>(admitted.begin(), admitted.end())};
  std::lock_guard<std::mutex> lock(cache.mutex);
  for (const auto& e : cache.entries)
    if (program_key_eq(e, source_states, graph)) return;
  if (cache.entries.size() >= ProgramResultCache::CAPACITY) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back(std::move(entry));
}

}  // namespace quarvel::runtime
