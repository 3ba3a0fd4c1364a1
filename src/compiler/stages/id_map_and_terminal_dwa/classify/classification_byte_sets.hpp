// Classification byte sets: what token classification and L2P routing ask
// of the lexer DFA for thousands of tokens, computed in one walk per compile.
//
// For T terminals (ids at or above T ignored throughout) and S lexer states:
// - per terminal, 256-bit sets of the bytes that can be read while it is
//   accepted or still possible (`reach_bytes`), that can begin a match
//   (`first_bytes`), and after which it can be accepted (`last_bytes`);
//   `last_bytes` is always a subset of `reach_bytes`;
// - a byte-major dense transition table (cell byte * S + state), the
//   transitions of each byte by source state, and their reverse index;
// - per state: whether its closure accepts, its own possible-future row (W
//   words, W = ceil(T / 64)), the lowest id of that row, and (the TI output
//   index, unless QUARVEL_DISABLE_CLASSIFY_TI_OUTPUT_INDEX is present) the
//   lists of accepted and possible terminals.
// The record is immutable after the build except `route_setup_cache`, which
// only the L2P routing fills under its own mutex. It is built once per
// compile in a once-initialised cell and shared by all partitions.
//
// `FusedSubsetDfa` is the lazily built subset automaton of the fused
// direct-boundary reference and of the exact boundary filter's suffix runs
// on a lexer with epsilon edges; `intern` gives each sorted state list one
// id, with its members' accepted and possible candidates as rows.
//
// `epsilon_closures` is the closure table the scan computes, kept for the
// filter's analysis view.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "ds/bit_set.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

using l1::ByteSet256;
using SharedStateLists = std::shared_ptr<const std::vector<std::vector<std::uint32_t>>>;

struct ByteReverseIndex {
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> sources;
};

// Filled and read by the L2P routing only: per key hash, the entries whose
// keys share it (each entry holds its whole key and its setup).
struct RouteSetupCache {
  std::mutex mutex;
  platform::FlatHashMap<std::uint64_t, std::vector<std::shared_ptr<const void>>> entries;
};

struct ClassificationByteSets {
  std::vector<ByteSet256> reach_bytes;
  std::vector<ByteSet256> first_bytes;
  std::vector<ByteSet256> last_bytes;
  std::vector<std::uint32_t> dense_transitions;
  std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, 256> byte_edges;
  std::array<ByteReverseIndex, 256> byte_reverse_index;
  std::vector<std::uint8_t> accepting_states;
  std::vector<std::uint64_t> possible_future_rows;
  std::vector<std::uint32_t> first_possible_future;
  SharedStateLists state_accepted_terminals;
  SharedStateLists state_possible_futures;
  SharedStateLists terminal_accepting_states;
  SharedStateLists terminal_possible_future_states;
  std::uint64_t words_per_terminal_set = 0;
  std::shared_ptr<const automata::lexer::EpsilonClosureTable> epsilon_closures;
  std::unique_ptr<RouteSetupCache> route_setup_cache = std::make_unique<RouteSetupCache>();

  std::uint32_t state_count() const;
};

ClassificationByteSets classify_bytesets(const automata::lexer::DFA& dfa, std::uint32_t num_terminals);

// A once-initialised cell shared by the partitions of one compile.
class ClassificationByteSetsCell {
 public:
  const ClassificationByteSets& get_or_init(const automata::lexer::DFA& dfa, std::uint32_t num_terminals);
  // None until some caller has initialised it.
  const ClassificationByteSets* get() const;

 private:
  std::once_flag once_;
  std::unique_ptr<const ClassificationByteSets> value_;
  std::atomic<bool> ready_{false};
};

// The lexer states s with first <= s < end whose possible-future row meets
// `terminals` (W words), ascending.
std::vector<std::uint32_t> candidate_future_states(const ClassificationByteSets& sets,
                                                   const std::vector<std::uint64_t>& terminals, std::uint32_t first,
                                                   std::uint32_t end);

inline constexpr std::uint32_t SUBSET_DEAD = 0xFFFFFFFFu;
inline constexpr std::uint32_t SUBSET_NOT_COMPUTED = 0xFFFFFFFEu;

struct FusedSubsetDfa {
  const automata::lexer::DFA* dfa = nullptr;
  ds::BitSet candidates;
  std::size_t words_per_row = 0;
  std::vector<std::vector<std::uint32_t>> subsets;
  std::vector<std::uint64_t> accept_rows;
  std::vector<std::uint64_t> future_rows;
  std::vector<std::uint32_t> transitions;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> index;

  FusedSubsetDfa(const automata::lexer::DFA& lexer, ds::BitSet candidate_set);
  std::uint32_t intern(std::vector<std::uint32_t> states);
};

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
