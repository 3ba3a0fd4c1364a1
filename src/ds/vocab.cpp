/*
 * Builds token tables sorted by id, finds tokens in them by binary search, and caches what is
 * derived from them. The table itself is not changed after construction, so lookups take no lock.
 * The artifact slots and the list of reduced views are mutable state behind one mutex, which is
 * released while a view is being built. The byte keys are separate from this and serve to sort
 * tokens by their bytes instead of by id.
 */
#include "ds/vocab.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <tbb/task_arena.h>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace quarvel::ds {

TokenByteKey token_byte_key(std::uint32_t id, std::string_view bytes) {
  std::uint64_t key = 0;
  if (bytes.size() >= 8) {
    std::memcpy(&key, bytes.data(), 8);
    // A little-endian load puts the first byte lowest; the swap makes it the most significant, so
    // comparing integers compares the bytes from the front.
    if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
  } else {
    // Missing bytes stay zero: "ab" gives 0x6162000000000000.
    for (std::size_t i = 0; i < bytes.size(); ++i) key |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (56 - 8 * i);
  }
  return TokenByteKey{key, id, bytes};
}

void sort_token_byte_keys(std::vector<TokenByteKey>& keys) {
  auto before = [](const TokenByteKey& a, const TokenByteKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // Equal keys do not mean equal strings: "a" and "a" followed by a zero byte share one key, and
    // so do longer strings with the same first eight bytes.
    if (a.bytes != b.bytes) return a.bytes < b.bytes;
    return a.id < b.id;
  };
  if (tbb::this_task_arena::max_concurrency() > 1) platform::parallel_sort(keys.begin(), keys.end(), before);
  else std::sort(keys.begin(), keys.end(), before);
}

std::shared_ptr<const Vocab> Vocab::from_pairs(VocabPairs pairs) {
  // Stability matters here: it keeps equal ids in input order, which the loop below relies on.
  // (5,"a"), (3,"b"), (5,"c") becomes (3,"b"), (5,"c").
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto tokens = std::make_shared<std::vector<VocabEntry>>();
  tokens->reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Of a run of equal ids only the last pair (the latest in the input) stays.
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    tokens->push_back(VocabEntry{pairs[i].first, std::move(pairs[i].second)});
  }
  return std::make_shared<const Vocab>(std::move(tokens));
}

const std::string* Vocab::token_bytes(std::uint32_t token_id) const {
  auto it = std::lower_bound(tokens_->begin(), tokens_->end(), token_id,
                             [](const VocabEntry& e, std::uint32_t id) { return e.token_id < id; });
  if (it == tokens_->end() || it->token_id != token_id) return nullptr;
  // Points into the shared token table, so it is valid only as long as that table lives.
  return &it->bytes;
}

namespace {

// Enough for the end-token sets a process compiles with; an older view is
// only dropped from the reuse list, records built on it keep it.
constexpr std::size_t KEPT_VIEWS_WITHOUT_IDS = 4;

}  // namespace

std::shared_ptr<const Vocab> Vocab::without_ids(std::shared_ptr<const Vocab> vocab,
                                                std::span<const std::uint32_t> ids) {
  if (!vocab) return vocab;
  std::vector<std::uint32_t> present;
  for (std::uint32_t id : ids)
    if (vocab->token_bytes(id) != nullptr) present.push_back(id);
  if (present.empty()) return vocab;
  // Sorted and without repeats, {7, 3, 7} and {3, 7} give the same cache key, and the binary
  // search below works.
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  {
    std::lock_guard<std::mutex> lock(vocab->artifacts_mutex_);
    for (const auto& [key, view] : vocab->views_without_ids_)
      if (key == present) return view;
  }
  auto tokens = std::make_shared<std::vector<VocabEntry>>();
  tokens->reserve(vocab->size() - present.size());
  for (const VocabEntry& e : vocab->entries())
    if (!std::binary_search(present.begin(), present.end(), e.token_id)) tokens->push_back(e);
  auto built = std::make_shared<const Vocab>(std::move(tokens));
  // Another thread may have stored the same view while the lock was free, so the list is searched
  // again before adding to it.
  std::lock_guard<std::mutex> lock(vocab->artifacts_mutex_);
  // The first store wins, as for the artifact slots.
  for (const auto& [key, view] : vocab->views_without_ids_)
    if (key == present) return view;
  auto& views = vocab->views_without_ids_;
  // Drops the view stored first; a cache hit does not move a view back in this order.
  if (views.size() >= KEPT_VIEWS_WITHOUT_IDS) views.erase(views.begin());
  views.emplace_back(std::move(present), built);
  return built;
}

std::shared_ptr<const void> Vocab::get_artifact_erased(VocabArtifactKind kind, std::type_index type) const {
  std::lock_guard<std::mutex> lock(artifacts_mutex_);
  const ArtifactSlot& slot = artifacts_[static_cast<std::size_t>(kind)];
  if (!slot.artifact) return nullptr;
  // `get_artifact` casts the untyped pointer without a check of its own, so a mismatch has to stop
  // here.
  if (slot.type != type) internal_stop("vocabulary artifact slot holds an artifact of another type");
  return slot.artifact;
}

void Vocab::store_artifact_erased(VocabArtifactKind kind, std::type_index type,
                                  std::shared_ptr<const void> artifact) const {
  if (!artifact) return;
  std::lock_guard<std::mutex> lock(artifacts_mutex_);
  ArtifactSlot& slot = artifacts_[static_cast<std::size_t>(kind)];
  if (slot.artifact) return;
  slot.artifact = std::move(artifact);
  slot.type = type;
}

std::uint64_t Vocab::artifact_count() const {
  std::lock_guard<std::mutex> lock(artifacts_mutex_);
  std::uint64_t count = 0;
  for (const auto& slot : artifacts_) count += slot.artifact ? 1 : 0;
  return count;
}

}  // namespace quarvel::ds
