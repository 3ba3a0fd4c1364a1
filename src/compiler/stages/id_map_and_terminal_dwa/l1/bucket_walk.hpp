// Reading a run of byte-sorted tokens from many states at once, and the
// first-byte bucket walk built on it that both the exact profile
// equivalence and the terminal DWA assembly use.
//
// `walk_sorted_suffixes` visits consecutive ranks in order and keeps one
// state per (depth, root) on a flat stack, so a token only steps the bytes
// after its common prefix with the previous token; a dead state stays dead
// without a lookup. It is iterative: depth costs stack entries, not frames.
//
// `walk_bucket_runs` gives, per state reached by a first byte, the runs of
// the bucket's ranks that end under each non-empty terminal signature, in
// rank order, adjacent ranks of one signature merged. Two shortcuts keep it
// cheap without changing any run: a state that loops on every byte that
// follows the first in the bucket ends every token in itself (one run over
// the bucket); states with equal moves on the bucket's second bytes are
// walked once when every token has a second byte.
#pragma once

#include "platform/flat_hash.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_profiles.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

struct SignatureRun {
  std::uint32_t signature = 0;  // 0-based
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend bool operator==(const SignatureRun&, const SignatureRun&) = default;
};
using SignatureRuns = std::vector<SignatureRun>;

// Appends rank `rank` under `signature`, extending the last run when it
// touches it with the same signature.
inline void append_signature_run(SignatureRuns& runs, std::uint32_t signature, std::uint32_t rank) {
  if (!runs.empty() && runs.back().signature == signature && runs.back().last + 1 == rank) {
    runs.back().last = rank;
    return;
  }
  runs.push_back({signature, rank, rank});
}

// For every rank in [first_rank, last_rank] (ascending) and every root,
// `visit(rank, root_index, state)` with the state reached from the root by
// the token's bytes from `skip` on (NO_STATE when it died). `step(state,
// byte)` gives the next state or NO_STATE; it is never called on NO_STATE.
template <class Step, class Visit>
void walk_sorted_suffixes(const std::vector<OrderedVocabEntry>& entries, std::uint32_t first_rank,
                          std::uint32_t last_rank, std::size_t skip, std::span<const std::uint32_t> roots,
                          Step&& step, Visit&& visit) {
  const std::size_t y = roots.size();
  if (y == 0 || first_rank > last_rank) return;
  if (last_rank >= entries.size()) internal_stop("L1 walk rank beyond the ordered vocabulary");
  std::vector<std::uint32_t> stack(roots.begin(), roots.end());
  std::string_view previous;
  for (std::uint32_t rank = first_rank;; ++rank) {
    const std::string_view bytes = entries[rank].bytes;
    if (bytes.size() < skip) internal_stop("L1 walk token shorter than its bucket prefix");
    const std::string_view suffix = bytes.substr(skip);
    std::size_t common = 0;
    const std::size_t bound = std::min(previous.size(), suffix.size());
    while (common < bound && previous[common] == suffix[common]) ++common;
    stack.resize((common + 1) * y);
    for (std::size_t d = common; d < suffix.size(); ++d) {
      const auto byte = static_cast<std::uint8_t>(suffix[d]);
      const std::size_t base = d * y;
      for (std::size_t m = 0; m < y; ++m) {
        const std::uint32_t s = stack[base + m];
        stack.push_back(s == NO_STATE ? NO_STATE : step(s, byte));
      }
    }
    const std::size_t top = suffix.size() * y;
    for (std::size_t m = 0; m < y; ++m) visit(rank, m, stack[top + m]);
    previous = suffix;
    if (rank == last_rank) break;
  }
}

// Items whose states move alike on every second byte of a bucket (in a
// bucket where every token has a second byte) behave alike on every token:
// one root per group (its first item, groups in first-seen order) with the
// others as its members; items dying on every second byte are dropped.
struct SecondByteGroups {
  std::vector<std::uint32_t> roots;
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::uint32_t> dropped;
};
template <class StepOf>
SecondByteGroups group_by_second_byte(const ByteSet256& second_bytes, std::span<const std::uint32_t> items,
                                      StepOf&& step_of) {
  std::vector<std::uint8_t> bytes;
  for (int c = 0; c < 256; ++c)
    if (byte_set_contains(second_bytes, static_cast<std::uint8_t>(c))) bytes.push_back(static_cast<std::uint8_t>(c));
  SecondByteGroups groups;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::size_t> group_of_row;
  for (std::uint32_t item : items) {
    std::vector<std::uint32_t> row;
    row.reserve(bytes.size());
    bool alive = false;
    for (std::uint8_t c : bytes) {
      row.push_back(step_of(item, c));
      alive |= row.back() != NO_STATE;
    }
    if (!alive) {
      groups.dropped.push_back(item);
      continue;
    }
    auto [it, fresh] = group_of_row.try_emplace(std::move(row), groups.roots.size());
    if (fresh) {
      groups.roots.push_back(item);
      groups.members.emplace_back();
    } else {
      groups.members[it->second].push_back(item);
    }
  }
  return groups;
}

struct BucketWalkInputs {
  const OrderedVocab* vocab = nullptr;
  // Per state its 0-based signature id, NO_SIGNATURE for the empty one.
  std::span<const std::uint32_t> signature_of_state;
  // State-major, 256 cells per state, u32::MAX for no move.
  std::span<const std::uint32_t> dense;
  // Optional: a state that is not live never steps and is never reached.
  std::span<const std::uint8_t> live;
};

// One result per state of `states`, in order. A state beyond the tables is
// an internal stop.
std::vector<SignatureRuns> walk_bucket_runs(const BucketWalkInputs& inputs, std::uint8_t first_byte,
                                            std::span<const std::uint32_t> states);

// The bytes c with dense[state * 256 + c] == state.
ByteSet256 self_loop_bytes(std::span<const std::uint32_t> dense, std::uint32_t state);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
