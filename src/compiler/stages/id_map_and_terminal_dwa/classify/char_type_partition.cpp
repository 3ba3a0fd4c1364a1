/*
 * Sorts vocabulary tokens into buckets by the kind of characters in their bytes and builds one
 * sub-vocabulary per bucket. Classification is a chain of tests in which the first match wins, so
 * the order of the tests is part of the result. While partitioning, the code also records which
 * bytes occur and which byte follows which, and stores these tables with each part. Finished
 * partitions are stored as an artifact of the source vocabulary, so later calls reuse them, and
 * the warm-up function prepares them ahead of use.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"

#include <utf8proc.h>

#include "compiler/constraint_possible_matches/ordered_vocab_cache.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using l1::byte_set_insert;

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(unsigned char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// Decides by Unicode general category. Nonspacing marks are not included, so a combining accent
// such as U+0301 is not a word character here.
bool is_alphabetic(std::int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    // Spacing marks are nearly all vowel signs of alphabetic scripts.
    case UTF8PROC_CATEGORY_MC: return true;
    default: return false;
  }
}

// Letter numbers (NL) count here and as alphabetic. A Roman numeral such as U+2167 therefore does
// not make a token Numeric in classify_word.
bool is_numeric(std::int32_t cp) {
  const utf8proc_category_t c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

bool is_word_char(std::int32_t cp) { return cp == '_' || is_alphabetic(cp) || is_numeric(cp); }

// Code points of valid UTF-8 text (checked by the caller).
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An undecodable sequence ends the walk; without this the loop would not advance.
    if (n <= 0) return;
    f(cp);
    p += n;
    left -= n;
  }
}

bool any_word_char(std::string_view text) {
  bool any = false;
  for_each_code_point(text, [&](std::int32_t cp) { any = any || is_word_char(cp); });
  return any;
}

// Works on bytes, so it can be used where the text is not valid UTF-8.
bool has_ascii_word_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '_' || is_ascii_alnum(c)) return true;
  }
  return false;
}

bool is_structural_byte(unsigned char c) {
  return c == '"' || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Eight bytes are still short; nine are long.
CharTypeBucket by_length(std::string_view bytes) {
  return bytes.size() < 9 ? CharTypeBucket::ShortOther : CharTypeBucket::LongOther;
}

// Expects text made up of word characters only. "123" is Numeric, "é1" is UnicodeWord, and "éa" is
// AsciiWord because one ASCII letter or underscore is enough.
CharTypeBucket classify_word(std::string_view r) {
  bool alphabetic_or_underscore = false;
  for_each_code_point(r, [&](std::int32_t cp) { alphabetic_or_underscore |= cp == '_' || is_alphabetic(cp); });
  if (!alphabetic_or_underscore) return CharTypeBucket::Numeric;
  for (unsigned char c : r) {
    if (c == '_' || is_ascii_letter(c)) return CharTypeBucket::AsciiWord;
  }
  return CharTypeBucket::UnicodeWord;
}

// Matches " -", " tr" or "[null", for example. The text must not be empty, since its first byte is
// read directly.
bool is_value_start(std::string_view t) {
  if (t == " -") return true;
  if (t[0] == ' ' && is_json_keyword_fragment(t.substr(1))) return true;
  return t[0] == '[' && is_json_keyword_fragment(t.substr(1));
}

using AdjacencyTable = std::array<ByteSet256, 256>;

// For "abc" this marks a, b and c as present, b as a follower of a, and c as a follower of b. The
// last byte gains no follower, so pairs across tokens are not recorded.
void add_token_bytes(std::string_view bytes, ByteSet256& present, AdjacencyTable& follows) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(bytes[i]);
    byte_set_insert(present, x);
    if (i + 1 < bytes.size()) byte_set_insert(follows[x], static_cast<std::uint8_t>(bytes[i + 1]));
  }
}

}  // namespace

// Matches in both directions: "tr" is the start of a keyword and "nullable" starts with one. The
// case must match, so "True" is rejected.
bool is_json_keyword_fragment(std::string_view s) {
  // Every keyword starts with the empty string, so it has to be rejected here.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_ascii_alnum(c)) return false;
  }
  for (std::string_view keyword : {"true", "false", "null"}) {
    if (keyword.starts_with(s) || s.starts_with(keyword)) return true;
  }
  return false;
}

CharTypeBucket classify_other_token(std::string_view t) {
  if (t.size() < 2) return CharTypeBucket::ShortOther;
  const unsigned char first = static_cast<unsigned char>(t[0]);
  const bool one_repeated = t.find_first_not_of(t[0]) == std::string_view::npos;
  // Runs of these bytes are sorted by length before the structural test: "{{{{" is ShortOther,
  // while "[[" goes on and becomes Structural.
  if (one_repeated && (first == '\n' || first == ' ' || first == ',' || first == ':' || first == '{')) {
    return by_length(t);
  }
  for (unsigned char c : t) {
    if (is_structural_byte(c)) return CharTypeBucket::Structural;
  }
  return by_length(t);
}

CharTypeBucket classify_token_char_type(std::string_view t, bool structural_boundary) {
  if (t.empty()) return CharTypeBucket::ShortOther;
  // Comes before the word tests, so a keyword fragment gets the same bucket whether or not the
  // structural boundary switch is on.
  if (t[0] != ' ' && is_json_keyword_fragment(t)) return CharTypeBucket::AsciiWord;
  if (structural_boundary && t.size() >= 2 && t[0] == '"' &&
      (t[1] == '_' || is_ascii_letter(static_cast<unsigned char>(t[1])))) {
    return CharTypeBucket::QuotedKey;
  }
  // Must precede the removal of the leading space: " true" is ValueStart here, but would be
  // AsciiWord below.
  if (structural_boundary && is_value_start(t)) return CharTypeBucket::ValueStart;
  // Drops a single space only. "  a" keeps one, so it is not all word characters and ends up as
  // MixedWord.
  const std::string_view r = t[0] == ' ' ? t.substr(1) : t;
  if (r.empty()) return CharTypeBucket::ShortOther;
  if (r == "+" || r == "-") return CharTypeBucket::MixedWord;
  // A token may hold only part of a multi-byte character. Code points cannot be read then, so the
  // choice falls back to ASCII bytes.
  if (!platform::is_valid_utf8(r)) {
    return has_ascii_word_byte(t) ? CharTypeBucket::MixedWord : classify_other_token(t);
  }
  bool all_word = true;
  for_each_code_point(r, [&](std::int32_t cp) { all_word = all_word && is_word_char(cp); });
  if (all_word) return classify_word(r);
  return any_word_char(t) ? CharTypeBucket::MixedWord : classify_other_token(t);
}

// Reads the switch on each call. The loops over a whole vocabulary read it once and pass it to the
// other overload.
CharTypeBucket classify_token_char_type(std::string_view bytes) {
  return classify_token_char_type(bytes, structural_boundary_partition_enabled());
}

VocabPartitionList partition_vocab_char_type(const ds::Vocab& vocab) {
  if (auto hit = ds::get_vocab_artifact<VocabPartitionArray>(vocab)) return hit;
  const bool structural_boundary = structural_boundary_partition_enabled();
  std::array<ds::VocabPairs, CHAR_TYPE_BUCKET_COUNT> buckets;
  // Built in place so the 8 KiB tables are never copied.
  std::array<std::shared_ptr<VocabByteAdjacency>, CHAR_TYPE_BUCKET_COUNT> adjacency;
  for (auto& a : adjacency) a = std::make_shared<VocabByteAdjacency>();
  for (const ds::VocabEntry& e : vocab.entries()) {
    const auto c = static_cast<std::size_t>(classify_token_char_type(e.bytes, structural_boundary));
    add_token_bytes(e.bytes, adjacency[c]->present, adjacency[c]->follows);
    buckets[c].emplace_back(e.token_id, e.bytes);
  }
  auto list = std::make_shared<VocabPartitionArray>();
  list->partitions.reserve(CHAR_TYPE_BUCKET_COUNT);
  // Empty buckets also yield a partition, so the position in the list equals the bucket's numeric
  // value.
  for (std::size_t c = 0; c < CHAR_TYPE_BUCKET_COUNT; ++c) {
    VocabPartition part = ds::vocab_from_pairs(std::move(buckets[c]));
    // Attached to the part here, so a later adjacency lookup for it can find the tables without
    // scanning the tokens again.
    ds::store_vocab_artifact<VocabByteAdjacency>(*part, std::move(adjacency[c]));
    list->partitions.push_back(std::move(part));
  }
  VocabPartitionList shared = std::move(list);
  // Stored only once the list is complete, so a cache hit does not see a half-filled one.
  ds::store_vocab_artifact(vocab, shared);
  return shared;
}

// Uses the same classification as the partition above, but returns token ids only and stores
// nothing.
std::array<std::vector<std::uint32_t>, CHAR_TYPE_BUCKET_COUNT> partition_vocab_char_type_ids(const ds::Vocab& vocab) {
  std::array<std::vector<std::uint32_t>, CHAR_TYPE_BUCKET_COUNT> ids;
  const bool structural_boundary = structural_boundary_partition_enabled();
  for (const ds::VocabEntry& e : vocab.entries()) {
    ids[static_cast<std::size_t>(classify_token_char_type(e.bytes, structural_boundary))].push_back(e.token_id);
  }
  return ids;
}

std::shared_ptr<const VocabByteAdjacency> get_or_build_vocab_byte_adjacency(const ds::Vocab& vocab) {
  return ds::get_or_build_vocab_artifact<VocabByteAdjacency>(vocab, [&] {
    auto built = std::make_shared<VocabByteAdjacency>();
    for (const ds::VocabEntry& e : vocab.entries()) add_token_bytes(e.bytes, built->present, built->follows);
    return std::shared_ptr<const VocabByteAdjacency>(std::move(built));
  });
}

void warm_vocab_partition_artifacts(const ds::Vocab& vocab) {
  get_or_build_vocab_byte_adjacency(vocab);
  l1::get_or_build_ordered_vocab(vocab);
  // Read directly and compared exactly: only the default scheme has a
  // vocabulary-only split worth preparing, and values are validated where
  // the scheme is used.
  const std::optional<std::string> scheme = platform::read_setting_fresh("QUARVEL_PARTITION_SCHEME");
  // An unset or invalid UTF-8 value is handled like the default scheme; any other name skips the
  // split.
  if (!scheme || !platform::is_valid_utf8(*scheme) || *scheme == "char_type") {
    VocabPartitionList parts = partition_vocab_char_type(vocab);
    for (const VocabPartition& part : parts->partitions) {
      get_or_build_vocab_byte_adjacency(*part);
      l1::get_or_build_ordered_vocab(*part);
    }
  }
  // Runs for every scheme, as it works on the whole vocabulary.
  constraint_possible_matches::prepare_pm_vocab_artifacts(vocab);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
