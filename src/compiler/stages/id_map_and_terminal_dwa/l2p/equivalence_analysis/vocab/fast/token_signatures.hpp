// The 64-bit signature of a token for a batch of start states.
//
// Walking a token from a start state ends in a state (none when the walk
// dies or reaches a finished state) and may emit outputs on the way. A start
// that emitted nothing is described by the value of its last state. One that
// emitted is described by its last state and, per output, the output id and
// the signature of the position after which it was last emitted: what the
// rest of the token does when walked afresh from the DFA's initial state,
// with the outputs that may not follow those ending there masked out. The
// batch signature hashes the per-start values in batch order.
//
// An output emitted at several positions of one walk ends a lexeme at each
// of them: after /a+/, "aab" ends one at 1 and at 2, "ab" only at 1, and
// the two lex differently. So the earlier emissions follow the last ones,
// each with its own position signature, in the start values and in the
// pairs of every suffix walk. A walk without repeated outputs has none, and
// its signature is the one of the last emissions alone.
//
// The position signatures come from `suffix_position_signatures`, in time
// linear in the token's length (position_signatures.hpp).
//
// The scratch holds every per-walk buffer; between uses its emission entries
// are none and its flags clear, and a call leaves it so.
//
// Callers: `vocab_equiv` and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/position_signatures.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_walk_dfa.hpp"
#include "ds/bit_set.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

inline constexpr std::uint32_t NO_POSITION = 0xFFFFFFFFu;
inline constexpr std::uint64_t BATCH_HASH_START = 0x165667B19E379F9Bull;
inline constexpr std::uint64_t BATCH_HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;

using OutputIds = absl::InlinedVector<std::uint32_t, 16>;

struct TrieWalkScratch {
  TrieWalkScratch(std::uint64_t batch, std::uint64_t outputs);

  std::uint64_t batch = 0, outputs = 0, words = 0;
  OutputIds single_target_ids;
  std::vector<std::uint64_t> cur_state;
  std::vector<std::uint32_t> live;
  std::vector<std::uint32_t> last_emission;  // batch x outputs
  // Per start, (output, position) of every emission that a later one of the
  // same output followed, in walk order; empty between uses.
  std::vector<absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 2>> earlier_emissions;
  std::vector<std::uint8_t> dirty;
  std::vector<std::uint64_t> dirty_bits;  // bit k mirrors dirty[k]
  std::vector<std::uint64_t> weights;     // weights[i] = K^(B-1-i), filled by the trie walk
  std::vector<std::uint64_t> emitted;  // batch x max(words, 1)
  // Per position p, row p of `outputs` counts: the (start, output) pairs
  // emitted at p; and per position the nonzero entries.
  std::vector<std::uint32_t> position_counts;
  std::vector<std::uint32_t> position_distinct;
  std::vector<std::uint64_t> targets;
  std::vector<std::uint32_t> dedup_marks;
  std::vector<std::uint32_t> emission_steps;  // none between uses
  platform::FlatHashMap<std::uint64_t, OutputIds> target_map;
  std::uint64_t single_target_position = NO_STATE64;
  std::uint32_t generation = 1;
  // Per position up to the token's length, its signature (0: none).
  std::vector<std::uint64_t> position_signatures;
  PositionWalk position_walk;

  std::uint64_t stride() const { return std::max<std::uint64_t>(words, 1); }
  std::uint64_t* emitted_of(std::uint64_t k) { return emitted.data() + k * stride(); }
  // Grows the per-start tables to `batch` starts; tables never shrink.
  void reserve_batch(std::uint64_t batch);
};

// The on/off form of the equivalence's settings: unset or not UTF-8 is off;
// trimmed, empty, "0" and "false" in any case are off; anything else is on.
bool vocab_flag_on(const std::optional<std::string>& value);

std::uint64_t state_class_signature(const VocabWalkDfa& dfa, std::uint64_t state, const ds::BitSet* mask);
std::uint64_t batch_state_hash(const VocabWalkDfa& dfa, std::uint64_t count, std::span<const std::uint64_t> states);
// The signatures of every position that the targets reach, from the
// targets of the token's walk: the single target position and ids when the
// target map is empty, else the map. Fills `position_signatures`.
void suffix_position_signatures(const VocabWalkDfa& dfa, std::string_view token, TrieWalkScratch& scratch);
// The value of dirty start k once the position signatures are known.
// `reset` clears its emission entries and flag on the way (the direct walk);
// the trie walk keeps them for its undo logs.
std::uint64_t dirty_start_value(const VocabWalkDfa& dfa, TrieWalkScratch& scratch, std::uint64_t k, bool reset);

// `group` (at least 1) start indices are walked together to the token end.
std::uint64_t token_signature_direct(const VocabWalkDfa& dfa, std::string_view token,
                                     std::span<const std::uint64_t> batch, std::uint64_t group,
                                     TrieWalkScratch& scratch);
void token_state_row(const VocabWalkDfa& dfa, std::string_view token, std::span<const std::uint64_t> batch,
                     std::uint64_t group, TrieWalkScratch& scratch, std::span<std::uint64_t> row);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
