// L2P vocabulary routing of one partition: which tokens the multi-terminal
// build must see (`boundary`), which only touch the active terminals' bytes
// (`single`, built L1-style) and how many are irrelevant.
//
// Guarantees:
// - every token lands in exactly one route; both id lists ascend;
// - a token is adjacent when two consecutive bytes form a boundary pair (one
//   active terminal can end on the first, an allowed follower begin on the
//   second); only adjacent tokens can be boundary tokens, and with the exact
//   filter disabled every adjacent token is one (a superset: only slower);
// - the exact filter is the exact boundary rule, so with it enabled a token
//   is a boundary token exactly when some split strictly inside it ends an
//   active terminal and begins an allowed follower.
//
// The route setup depends on the lexer, the active set and the disallowed
// map only; it is cached in the byte-set record under a key that holds the
// map itself (a reference), so a map freed and another allocated at its
// address can never find a stale setup.
//
// Settings: QUARVEL_EXACT_L2P_BOUNDARY_FILTER (auto / on / off words; read
// once per process, a failed reading leaves it unread),
// QUARVEL_EXACT_L2P_BOUNDARY_FILTER_WORK_LIMIT (read once, only under auto),
// and the presence flags QUARVEL_PROFILE_EXACT_L2P_BOUNDARY_FILTER and the
// compile-profiling pair, read at each routing.
//
// Callers: the per-partition build, several partitions at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

using SharedDisallowedFollows = std::shared_ptr<const DisallowedFollows>;

struct L2pRouteSetup {
  std::shared_ptr<const std::vector<std::uint32_t>> starts;
  std::array<ByteSet256, 256> boundary_pairs{};  // row a holds b: (a, b) is a boundary pair
  std::array<std::uint8_t, 256> active_bytes{};
  std::array<std::uint8_t, 256> start_bytes{};
};

struct L2pVocabSplit {
  std::vector<std::uint32_t> boundary;
  std::vector<std::uint32_t> single;
  std::uint64_t adjacent_tokens = 0;
  std::uint64_t boundary_tokens = 0;
  std::uint64_t single_tokens = 0;
  std::uint64_t irrelevant_tokens = 0;
  friend bool operator==(const L2pVocabSplit&, const L2pVocabSplit&) = default;
};

// The setup without the cache (steps of the build only).
L2pRouteSetup build_route_setup(const automata::lexer::DFA& lexer, const ClassificationByteSets& byte_sets,
                                const ds::BitSet& active, const DisallowedFollows& disallowed);

std::shared_ptr<const L2pRouteSetup> get_or_build_route_setup(const automata::lexer::DFA& lexer,
                                                              const ClassificationByteSets& byte_sets,
                                                              const ds::BitSet& active,
                                                              const SharedDisallowedFollows& disallowed);

enum class ExactFilterMode : std::uint8_t { Auto, On, Off };

// The value forms of the two filter settings, over a given text.
ExactFilterMode parse_exact_filter_mode(const std::optional<std::string>& value);
std::uint64_t parse_exact_filter_work_limit(const std::optional<std::string>& value);

struct ExactFilterChoice {
  ExactFilterMode mode = ExactFilterMode::Auto;
  std::uint64_t work_limit = 20000000;
};

L2pVocabSplit route_l2p_vocab(const automata::lexer::DFA& lexer, std::span<const std::uint32_t> dense_table,
                              const ds::Vocab& vocab, const SharedDisallowedFollows& disallowed,
                              std::uint32_t terminal_count, std::span<const std::uint8_t> l2p_flags,
                              ClassificationByteSetsCell* byte_sets);

// The same with the filter choice given instead of read from the settings.
L2pVocabSplit route_l2p_vocab_with(const automata::lexer::DFA& lexer, std::span<const std::uint32_t> dense_table,
                                   const ds::Vocab& vocab, const SharedDisallowedFollows& disallowed,
                                   std::uint32_t terminal_count, std::span<const std::uint8_t> l2p_flags,
                                   ClassificationByteSetsCell* byte_sets,
                                   std::optional<ExactFilterChoice> choice);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
