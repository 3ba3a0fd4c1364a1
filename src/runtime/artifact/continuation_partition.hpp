// Continuation partitions: for a source lexer state, the vocabulary grouped
// by how each token leaves the lexer when its bytes are fed from there (the
// live states it can end in, the terminals it completes at its last byte).
// A mask admits a whole group with one parser check and ORs its token words
// in; the groups it cannot admit are walked.
//
// Built ahead of use (only when switched on) for at most four discovered
// sources: the lexer states with the most self-loop bytes (at least 32), the
// first state that feeds them on 24 or more bytes, and state 0. A source
// whose tokens fall into more than 256 groups is declined; node group sets
// exist only up to 128 groups.
//
// Callers: the dynamic finalize; dynamic mask generation reads the record's
// map through `lookup_continuation_partition`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "automata/lexer/tokenizer.hpp"
#include "runtime/dynamic_mask_vocab.hpp"
#include "runtime/runtime_caches.hpp"

namespace quarvel::runtime {

inline constexpr std::uint16_t NO_CONTINUATION_GROUP = 0xFFFF;

struct ContinuationGroup {
  std::vector<std::uint32_t> end_states;  // live lexer states, ascending
  std::vector<std::uint32_t> accepted;    // terminals accepted at the last byte, ascending
  std::vector<std::uint32_t> token_words;
  std::uint64_t token_count = 0;
};

struct ContinuationPartition {
  std::vector<ContinuationGroup> groups;
  // By representative token id (the trie's string index).
  std::vector<std::uint16_t> token_group;
  // Per trie node, the groups of its subtree; empty above 128 groups.
  std::vector<std::array<std::uint64_t, 2>> node_groups;
};

// The discovered sources, ascending (at most 4); empty when no lexer state
// has 32 self-loop bytes.
std::vector<std::uint32_t> continuation_sources(const automata::lexer::Tokenizer& tokenizer);

// None when the source has more than 256 groups.
std::shared_ptr<const ContinuationPartition> build_continuation_partition(std::uint32_t source,
                                                                          const DynamicMaskVocab& vocab,
                                                                          const TokenAliases& aliases,
                                                                          const automata::lexer::Tokenizer& tokenizer,
                                                                          std::uint64_t word_count);

void prebuild_continuation_partitions(RuntimeCaches& caches, const TokenAliases& aliases,
                                      const automata::lexer::Tokenizer& tokenizer, std::uint64_t word_count);

// The record's partition of `source`, or null; valid while the record lives.
const ContinuationPartition* lookup_continuation_partition(const RuntimeCaches& caches, std::uint32_t source);

}  // namespace quarvel::runtime
