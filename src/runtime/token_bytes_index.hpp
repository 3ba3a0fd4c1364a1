// The vocabulary bytes of every token, by id, for the commit: one read of a
// span and one of the bytes, where the ordered map costs a descent through
// several nodes that a mask computed just before has pushed out of the
// caches.
//
// Held only where the ids are dense (the largest below twice the token
// count); a vocabulary of a few huge, sparse ids keeps its map, so the table
// never grows with the largest id alone. Built once per vocabulary where the
// vocabulary's prepared artifacts are shared, else once per record on first
// use (`token_bytes_index_of`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/constraint.hpp"

namespace quarvel::runtime {

struct TokenBytesIndex {
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t length = ABSENT;
  };
  static constexpr std::uint32_t ABSENT = 0xFFFFFFFFu;

  // The map the table was made from; a record whose map is another one
  // reads its own.
  std::shared_ptr<const TokenBytes> source;
  // Empty when the ids are too sparse (or the bytes too long) for a table.
  std::vector<Span> spans;
  std::string text;
  // The ids below `spans.size()` without bytes, ascending.
  std::vector<std::uint32_t> absent;

  bool dense() const { return !spans.empty(); }
  std::optional<std::string_view> find(std::uint32_t token_id) const {
    if (token_id >= spans.size()) return std::nullopt;
    const Span s = spans[token_id];
    if (s.length == ABSENT) return std::nullopt;
    return std::string_view(text.data() + s.offset, s.length);
  }
};

TokenBytesIndex build_token_bytes_index(std::shared_ptr<const TokenBytes> bytes);
// A cell that already holds the table of `bytes`.
std::shared_ptr<SetOnceCell<TokenBytesIndex>> token_bytes_index_cell(std::shared_ptr<const TokenBytes> bytes);
// The record's dense table, built on first use; null where its map serves.
const TokenBytesIndex* token_bytes_index_of(const Constraint& record);

}  // namespace quarvel::runtime
