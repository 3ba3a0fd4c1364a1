// Vocabulary-token equivalence: the tokens that behave alike from every
// given start state of a dense table (a lexer table or an analysis view of
// the same form) share a class.
//
// Start states are taken in batches (most diverse first); per batch every
// token still in play gets a 64-bit signature of its walks from the batch,
// and the classes split by signature. A token leaves play once it is alone
// in its class. Two tokens end in one class exactly when their signatures
// were equal in every batch they took part in; 64-bit signatures are taken
// as equal data.
//
// Guarantees: the classes are disjoint, cover every token, hold ascending
// token indexes and are ordered by their smallest member; they depend on
// neither the thread count nor any hash seed. Equal byte strings always
// share a class.
//
// Before the batches, a probe on a few start states may settle a few tokens
// as all distinct; the view (few tokens) or the DFA (large workloads) may be
// restricted to the states the walks can reach. From 256 tokens in play on,
// a batch walks the tokens as a prefix tree in lexical order.
//
// Callers: the possible-match vocabulary equivalence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_walk_dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/walk_dfa_cache.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct VocabEquivResult {
  std::vector<std::vector<std::uint64_t>> classes;
  double build_dfa_ms = 0.0;
};

// Settings of the driver, read by `vocab_equiv_settings_from_env`; tests
// set them directly.
struct VocabEquivSettings {
  std::uint64_t batch_size = 0;  // 0: the default for the DFA's output count
  bool diversity_order = true;
  bool ungrouped_batch = false;
  bool trie_walk = true;
  // The DFA compaction pays off from these workloads on.
  std::uint64_t compact_dfa_min_starts = 500;
  std::uint64_t compact_dfa_min_work = 10'000'000;
};
VocabEquivSettings vocab_equiv_settings_from_env();
// QUARVEL_VOCAB_EQUIV_BATCH_SIZE: trimmed, one leading '+', digits that fit
// 64 bits; anything else (and 0) is none.
std::optional<std::uint64_t> parse_vocab_batch_size(std::string_view value);
std::uint64_t default_vocab_batch_size(std::uint64_t start_states, std::uint64_t outputs);
std::uint64_t vocab_group_size(std::uint64_t batch_length, std::uint64_t outputs, bool ungrouped);

// The trie walk serves a batch from this many tokens in play on.
inline constexpr std::size_t TRIE_WALK_MIN_TOKENS = 256;

// `byte_class_dfa`, the view's lazily filled byte-class DFA, is handed to
// the DFA build; `dfa_cache`, when given, shares the analysis DFAs of this
// view between calls.
VocabEquivResult vocab_equiv(const AnalysisView& view, std::span<const std::string_view> tokens,
                             std::span<const std::uint64_t> start_states, const DisallowedFollows& follows,
                             const ByteClassMap* byte_classes, const ActiveTerminals* active_outputs,
                             VocabAnalysisDfaSlot* byte_class_dfa = nullptr, VocabWalkDfaCache* dfa_cache = nullptr,
                             const VocabEquivSettings& settings = vocab_equiv_settings_from_env());

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
