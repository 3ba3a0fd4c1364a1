// The token side around the two equivalence analyses of an L2P vocabulary
// partition: the partition's tokens, their grouping by equal bytes after a
// byte map (each analysis sees every distinct string once), the expansion of
// classes found on distinct strings back to all tokens, and the composition
// of a raw quotient of the lexer states with the exact representatives.
//
// Guarantees:
// - byte strings are references into the vocabulary, never copies;
// - token groups are numbered by first appearance in input order and hold
//   exactly the tokens whose mapped bytes are equal (a fingerprint picks the
//   candidate group, the bytes decide);
// - class lists are ascending and ordered by their smallest member.
//
// Callers: the combined equivalence driver and its first-byte shortcut.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/btree_map.h>

#include "platform/flat_hash.hpp"

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct VocabTokenList {
  std::vector<std::uint32_t> token_ids;
  std::vector<std::string_view> token_bytes;
  std::vector<std::uint64_t> query_states;
  std::uint32_t max_token_id = 0;
};

VocabTokenList collect_vocab_tokens(const automata::lexer::DFA& lexer, const ds::Vocab& vocab,
                                    const StatePartition* partition);

struct TokenDedup {
  std::vector<std::string_view> unique_tokens;
  std::vector<std::uint64_t> unique_index;
};

// The 128-bit polynomial fingerprint of a token's length and mapped bytes.
unsigned __int128 token_fingerprint(std::string_view token, const ByteClassMap& map);
TokenDedup dedup_tokens_by_byte_map(std::span<const std::string_view> tokens, const ByteClassMap& map);
ByteClassMap identity_byte_map();

using TokenClasses = std::vector<std::vector<std::uint64_t>>;  // ascending lists, by smallest member

TokenClasses expand_classes_to_tokens(const TokenClasses& unique_classes, std::span<const std::uint64_t> unique_index,
                                      std::uint64_t unique_count);
std::vector<std::string_view> representative_token_bytes(const TokenClasses& classes,
                                                         std::span<const std::string_view> strings);

StatePartition check_raw_quotient_against_exact(const StatePartition& raw_quotient,
                                                std::span<const std::uint64_t> exact_representative,
                                                const std::vector<std::uint32_t>* representatives);

// Element lookups of the index maps that connect the results; every index
// and key is checked.
std::string_view token_suffixes(std::string_view token);
std::optional<std::uint64_t> optional_class_of_targets(std::uint32_t target,
                                                       const absl::btree_map<std::uint64_t, std::uint64_t>& map);
std::uint64_t lookup_optional_keys(std::optional<std::uint64_t> key,
                                   const absl::btree_map<std::optional<std::uint64_t>, std::uint64_t>& map);
std::uint64_t gather_u64_by_index(std::uint64_t i, std::span<const std::uint64_t> table);
std::uint64_t compose_ordered_maps(std::uint64_t x, const absl::btree_map<std::uint64_t, std::uint64_t>& first,
                                   const absl::btree_map<std::uint64_t, std::uint64_t>& second);
std::uint64_t compose_index_tables(std::uint64_t x, std::span<const std::uint32_t> t1,
                                   std::span<const std::uint64_t> t2, std::span<const std::uint32_t> t3);
std::uint64_t compose_tables_then_map(std::uint64_t x, std::span<const std::uint64_t> t1,
                                      std::span<const std::uint32_t> t2,
                                      const absl::btree_map<std::uint64_t, std::uint64_t>& map);
std::pair<std::uint32_t, std::vector<std::uint32_t>> map_members_with_minimum(std::span<const std::uint64_t> members,
                                                                              std::span<const std::uint32_t> ids);
std::uint64_t hash_lookup_of_indexed_value(std::uint64_t i, std::span<const std::uint64_t> table,
                                           const platform::FlatHashMap<std::uint64_t, std::uint64_t>& map);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
