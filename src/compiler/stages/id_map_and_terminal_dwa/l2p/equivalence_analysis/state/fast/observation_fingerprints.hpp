// What the fast lexer-state equivalence compares: the observation a lexer
// state makes on a token, its 128-bit fingerprint, and the weighted sum of
// those fingerprints over the tokens of a stratum.
//
// The observation of state s on token t: every (terminal, offset) at which
// a terminal becomes final while t's bytes are walked from s, in walk order;
// for each, how the rest of the token would be lexed afresh from the start
// state under that terminal's follow restrictions (its suffix fingerprint);
// and, when the walk survives to the token's end, which terminals the end
// state could still produce. Every offset counts, not only a terminal's
// last: a lexeme that may end after one byte or after two ends two lexings
// with different lexeme counts, which the grammar tells apart.
//
// Guarantees: fingerprints depend only on the items written, in the order
// written (the writer tells item kinds apart), never on a thread or a seed;
// a stratum signature is a wrapping sum, so it does not depend on the order
// in which tokens or first-byte ranges are visited.
//
// Callers: `fast_state_equiv` and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "ds/bit_set.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

using Fingerprint = unsigned __int128;

// The three xor-shift / multiply rounds on the full 128-bit value.
Fingerprint fmix128(Fingerprint v);

class FingerprintWriter {
 public:
  void value(Fingerprint v);
  void terminal(std::uint64_t m);
  void offset(std::uint32_t o);
  void count(std::uint64_t k);
  // A terminal completed at an offset and the fingerprint of what follows.
  void completion(std::uint32_t m, std::uint32_t o, Fingerprint rest);
  Fingerprint finish() const { return state_; }

 private:
  void absorb(std::uint64_t kind, std::uint64_t word);
  Fingerprint state_ = (Fingerprint{0x243f6a8885a308d3ull} << 64) | 0x13198a2e03707344ull;
};

// Written in place of a suffix when a terminal completes at the token's end.
inline constexpr Fingerprint NO_SUFFIX = (Fingerprint{0xa4093822299f31d0ull} << 64) | 0x082efa98ec4e6c89ull;

// The walk view shared by every task of one call: a compact table read as
// compact[state * class_count + class_of_byte[byte]], per-state outputs, the
// follow class of every terminal below the label count and the distinct
// follow rows (index 0: unrestricted).
struct ObservationTables {
  const std::uint32_t* compact = nullptr;
  std::uint32_t class_count = 256;
  ByteClassMap class_of_byte{};
  std::uint32_t start = 0;
  std::uint64_t state_count = 0;
  std::vector<std::vector<std::uint32_t>> finals;  // only terminals below the label count
  std::vector<std::vector<std::uint32_t>> futures;
  std::vector<std::uint8_t> has_futures;
  std::uint64_t label_count = 0;
  std::vector<std::uint64_t> follow_class;     // per terminal below the label count
  std::vector<const ds::BitSet*> follow_rows;  // per follow class; [0] is null
  // Filled by `compute_future_fingerprints` and `compute_state_seeds`.
  std::vector<Fingerprint> futures_fp;  // class c, state s at c * state_count + s
  std::vector<Fingerprint> seeds;
  Fingerprint dead = 0;

  std::uint64_t follow_class_count() const { return follow_rows.size(); }
  std::uint32_t step(std::uint32_t s, std::uint8_t byte) const {
    return compact[std::size_t{s} * class_count + class_of_byte[byte]];
  }
  bool allows(std::uint64_t c, std::uint64_t m) const {
    const ds::BitSet* row = follow_rows[c];
    return row == nullptr || m >= row->len || !row->contains(m);
  }
  std::uint64_t follow_class_of(std::uint64_t m) const { return m < label_count ? follow_class[m] : 0; }
  Fingerprint future(std::uint64_t c, std::uint32_t s) const { return futures_fp[c * state_count + s]; }
};

void compute_future_fingerprints(ObservationTables& tables);
void compute_state_seeds(ObservationTables& tables);

// Suffix fingerprints of one token, entry c * length + j: how the bytes from
// offset j on are lexed afresh from the start state under follow class c.
struct TokenSuffixTable {
  std::vector<Fingerprint> entries;
  std::uint64_t length = 0;
  std::uint64_t classes = 0;
  Fingerprint at(std::uint64_t c, std::uint64_t j) const { return entries[c * length + j]; }
};
// Suffix walks that meet in one state at one offset share their rest; at
// most `remembered_steps` such meeting points are kept (none: two per byte
// and 16 more), and the table does not depend on how many.
TokenSuffixTable build_token_suffix_table(const ObservationTables& tables, std::string_view token,
                                          std::optional<std::uint64_t> remembered_steps = std::nullopt);

// A stratum as the signature walks read it (tokens in increasing sorted
// position, so consecutive tokens resume at their common prefix).
struct PreparedStratum {
  std::vector<std::string_view> tokens;
  std::vector<const TokenSuffixTable*> suffixes;  // null for a token without one
  std::vector<Fingerprint> weights;
  std::vector<std::uint32_t> common_prefix;
  std::vector<Fingerprint> weight_sums;  // one more entry than tokens; [0] = 0
  std::uint64_t leading_empty = 0;
  std::array<std::pair<std::uint64_t, std::uint64_t>, 256> first_byte_range{};
  std::vector<std::uint8_t> first_bytes;  // ascending
};
PreparedStratum prepare_stratum(std::vector<std::string_view> tokens, std::vector<const TokenSuffixTable*> suffixes,
                                std::vector<Fingerprint> weights);

struct WalkFrame {
  std::uint64_t dead = 0;
  std::uint64_t completions = 0;  // length of the completion stack when pushed
  std::uint32_t state = NO_TARGET;
};

// The walk of one token from a state: its frames, one per byte walked, and
// the (terminal, offset) completions met on the way, as a stack that the
// next token of the range cuts back to their common prefix.
struct StateScratch {
  std::vector<WalkFrame> frames;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> completions;
};

class ScratchPool {
 public:
  std::unique_ptr<StateScratch> lease();
  void give_back(std::unique_ptr<StateScratch> scratch);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<StateScratch>> idle_;
};

Fingerprint stratum_signature(const ObservationTables& tables, const PreparedStratum& stratum, std::uint32_t state,
                              bool count_own_finals, StateScratch* scratch);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
