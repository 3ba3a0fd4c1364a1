/*
 * Builds a flat table from token id to bytes and hands it out through a set-once cell. The builder
 * gives an index without spans when a table does not pay, and the lookup turns that into null so
 * that the caller reads the map.
 */
#include "runtime/token_bytes_index.hpp"

#include <limits>
#include <utility>

namespace quarvel::runtime {

TokenBytesIndex build_token_bytes_index(std::shared_ptr<const TokenBytes> bytes) {
  TokenBytesIndex index;
  index.source = std::move(bytes);
  const TokenBytes& map = *index.source;
  // Also guards the rbegin() below, which needs at least one entry.
  if (map.empty()) return index;
  const std::uint64_t count = map.size();
  const std::uint64_t largest = map.rbegin()->first;
  // Ids 0, 1 and 5 give 5 < 6 and pass, with three absent slots; with 6 as the largest id the map
  // stays.
  if (largest >= 2 * count) return index;
  std::uint64_t total = 0;
  for (const auto& [id, text] : map) total += text.size();
  // Offsets and lengths are 32-bit, one length value marking an absent id.
  if (total >= TokenBytesIndex::ABSENT) return index;
  index.text.reserve(total);
  index.spans.resize(largest + 1);
  for (const auto& [id, text] : map) {
    index.spans[id] = TokenBytesIndex::Span{static_cast<std::uint32_t>(index.text.size()),
                                            static_cast<std::uint32_t>(text.size())};
    index.text += text;
  }
  // Cannot wrap: the ids are distinct and none exceeds the largest, so there are at least as many
  // slots as tokens.
  index.absent.reserve(index.spans.size() - count);
  for (std::size_t id = 0; id < index.spans.size(); ++id)
    if (index.spans[id].length == TokenBytesIndex::ABSENT) index.absent.push_back(static_cast<std::uint32_t>(id));
  return index;
}

std::shared_ptr<SetOnceCell<TokenBytesIndex>> token_bytes_index_cell(std::shared_ptr<const TokenBytes> bytes) {
  auto cell = std::make_shared<SetOnceCell<TokenBytesIndex>>();
  set_once(*cell, [&] { return std::make_shared<const TokenBytesIndex>(build_token_bytes_index(std::move(bytes))); });
  return cell;
}

const TokenBytesIndex* token_bytes_index_of(const Constraint& record) {
  SetOnceCell<TokenBytesIndex>* cell = record.caches.token_bytes_index.get();
  if (cell == nullptr || !record.token_bytes) return nullptr;
  const TokenBytesIndex* index = set_once(
      *cell, [&] { return std::make_shared<const TokenBytesIndex>(build_token_bytes_index(record.token_bytes)); });
  // A sparse result stays in the cell too, so the map is not scanned again on later calls.
  if (index == nullptr || !index->dense() || index->source != record.token_bytes) return nullptr;
  return index;
}

}  // namespace quarvel::runtime
