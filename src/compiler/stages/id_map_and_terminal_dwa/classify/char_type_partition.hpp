// The character-type partition of a vocabulary, the byte adjacency of its
// tokens, and the vocabulary warm-up.
//
// Every token goes into one of nine buckets by the character types of its
// bytes (`CharTypeBucket`, codes 0..8 = positions in the partition list);
// ValueStart and QuotedKey receive tokens only while the structural-boundary
// switch is on. The list always has nine entries, empty buckets included,
// each a sub-vocabulary with global ids whose cache already holds its
// `VocabByteAdjacency`. The list is built once per vocabulary and cached
// (slot `CharTypePartition`), so later compiles reuse it.
//
// `VocabByteAdjacency` (cached in the slot `VocabByteProfile`, the name the
// vocabulary record gives it): which bytes occur in tokens and which byte
// follows which at adjacent positions inside some token. It depends only on
// the set of tokens, never on their order.
//
// `warm_vocab_partition_artifacts` (the body of `prepare_vocab_for_compile`,
// also known as `warm_vocab_compile_caches`) builds these and the ordered
// vocabularies ahead of the first compile.
//
// Callers: the stage driver, the terminal-path classification, the Python
// `_internal` module.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/vocab_partitions.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

using l1::ByteSet256;

enum class CharTypeBucket : std::uint8_t {
  Structural = 0,
  MixedWord = 1,
  AsciiWord = 2,
  Numeric = 3,
  UnicodeWord = 4,
  ShortOther = 5,
  LongOther = 6,
  ValueStart = 7,
  QuotedKey = 8,
};
inline constexpr std::size_t CHAR_TYPE_BUCKET_COUNT = 9;

struct VocabByteAdjacency {
  static constexpr ds::VocabArtifactKind vocab_artifact_kind = ds::VocabArtifactKind::VocabByteProfile;
  std::array<ByteSet256, 256> follows{};
  ByteSet256 present{};
};

bool is_json_keyword_fragment(std::string_view bytes);
CharTypeBucket classify_other_token(std::string_view bytes);
// With the structural-boundary switch as given (the process-wide switch in
// the one-argument form).
CharTypeBucket classify_token_char_type(std::string_view bytes, bool structural_boundary);
CharTypeBucket classify_token_char_type(std::string_view bytes);

VocabPartitionList partition_vocab_char_type(const ds::Vocab& vocab);
std::array<std::vector<std::uint32_t>, CHAR_TYPE_BUCKET_COUNT> partition_vocab_char_type_ids(const ds::Vocab& vocab);

std::shared_ptr<const VocabByteAdjacency> get_or_build_vocab_byte_adjacency(const ds::Vocab& vocab);

void warm_vocab_partition_artifacts(const ds::Vocab& vocab);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
