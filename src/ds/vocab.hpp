// The vocabulary record that every compile reads.
//
// `tokens` is an immutable map from token id to token bytes in ascending id
// order (ids unique, byte strings may repeat), shared by reference count.
// Beside it sits a mutex-guarded cache with one slot per derived artifact
// type; a slot, once filled, is never replaced or emptied while the record
// lives, so every compile against the same vocabulary reuses the artifact.
//
// Slots: `OrderedVocab` (the byte-ordered view of the L1 builders),
// `CharTypePartition` (the nine character-type partitions), `VocabByteProfile`
// (the byte adjacency of the tokens, which the id map stage calls
// `VocabByteAdjacency`).
//
// Artifact types opt in by declaring
//   static constexpr VocabArtifactKind vocab_artifact_kind = ...;
// and are built with the get-or-build protocol: look up; on a miss build
// without the lock, store (the first store wins) and use what this call built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace quarvel::ds {

enum class VocabArtifactKind : std::uint8_t {
  OrderedVocab = 0,
  OrderedVocabArtifacts = 1,
  CharTypePartition = 2,
  VocabByteProfile = 3,
};
inline constexpr std::size_t VOCAB_ARTIFACT_KIND_COUNT = 4;

struct VocabEntry {
  std::uint32_t token_id;
  std::string bytes;
};

using VocabPairs = std::vector<std::pair<std::uint32_t, std::string>>;

// A token string's place in byte order (bytes compare unsigned, a proper
// prefix first), ties by id. The first eight bytes, zero-padded and
// big-endian, order two strings whenever they differ there, which in a real
// vocabulary is nearly always: the sort compares integers and reads the
// bytes only on a tie of keys.
struct TokenByteKey {
  std::uint64_t prefix;
  std::uint32_t id;
  std::string_view bytes;
};
TokenByteKey token_byte_key(std::uint32_t id, std::string_view bytes);
// A total order, so the parallel sort (on a pool of more than one thread)
// gives the sequential result.
void sort_token_byte_keys(std::vector<TokenByteKey>& keys);

class Vocab {
 public:
  // Ascending by id; of several pairs with one id the later one in the input
  // wins. Equal byte strings under different ids are all kept.
  static std::shared_ptr<const Vocab> from_pairs(VocabPairs pairs);

  // Entries in ascending token-id order.
  const std::vector<VocabEntry>& entries() const { return *tokens_; }
  std::size_t size() const { return tokens_->size(); }
  bool empty() const { return tokens_->empty(); }
  std::optional<std::uint32_t> max_token_id() const {
    if (tokens_->empty()) return std::nullopt;
    return tokens_->back().token_id;
  }
  // The bytes of one token id; none when the id has no entry.
  const std::string* token_bytes(std::uint32_t token_id) const;

  // The vocabulary without the entries of `ids` (any order; an id without an
  // entry is ignored): `vocab` itself when none of them has one. A grammar's
  // special tokens stand for their terminals alone, so every compile reads
  // the vocabulary through this view and no stage can lex their bytes. The
  // last few views are kept with the vocabulary, so compiles with the same
  // special tokens share one view and the artifacts derived from it.
  static std::shared_ptr<const Vocab> without_ids(std::shared_ptr<const Vocab> vocab,
                                                  std::span<const std::uint32_t> ids);

  template <typename T>
  std::shared_ptr<const T> get_artifact() const {
    auto stored = get_artifact_erased(T::vocab_artifact_kind, typeid(T));
    return std::static_pointer_cast<const T>(stored);
  }
  template <typename T>
  void store_artifact(std::shared_ptr<const T> artifact) const {
    store_artifact_erased(T::vocab_artifact_kind, typeid(T), std::move(artifact));
  }
  std::uint64_t artifact_count() const;

  explicit Vocab(std::shared_ptr<const std::vector<VocabEntry>> tokens) : tokens_(std::move(tokens)) {}

 private:
  struct ArtifactSlot {
    std::shared_ptr<const void> artifact;
    std::type_index type = typeid(void);
  };

  std::shared_ptr<const void> get_artifact_erased(VocabArtifactKind kind, std::type_index type) const;
  void store_artifact_erased(VocabArtifactKind kind, std::type_index type,
                             std::shared_ptr<const void> artifact) const;

  std::shared_ptr<const std::vector<VocabEntry>> tokens_;
  mutable std::mutex artifacts_mutex_;
  mutable std::array<ArtifactSlot, VOCAB_ARTIFACT_KIND_COUNT> artifacts_;
  // `without_ids` views by the ascending ids left out, oldest first; under
  // `artifacts_mutex_`.
  mutable std::vector<std::pair<std::vector<std::uint32_t>, std::shared_ptr<const Vocab>>> views_without_ids_;
};

inline std::shared_ptr<const Vocab> vocab_from_pairs(VocabPairs pairs) {
  return Vocab::from_pairs(std::move(pairs));
}

template <typename T>
std::shared_ptr<const T> get_vocab_artifact(const Vocab& vocab) {
  return vocab.get_artifact<T>();
}
template <typename T>
void store_vocab_artifact(const Vocab& vocab, std::shared_ptr<const T> artifact) {
  vocab.store_artifact<T>(std::move(artifact));
}
inline std::uint64_t vocab_artifact_count(const Vocab& vocab) { return vocab.artifact_count(); }

// The get-or-build protocol in one place.
template <typename T, typename Build>
std::shared_ptr<const T> get_or_build_vocab_artifact(const Vocab& vocab, Build&& build) {
  if (auto hit = vocab.get_artifact<T>()) return hit;
  std::shared_ptr<const T> built = build();
  vocab.store_artifact<T>(built);
  return built;
}

}  // namespace quarvel::ds
