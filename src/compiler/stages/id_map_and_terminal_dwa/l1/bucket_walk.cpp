/*
 * Computes, for states just reached by one first byte, under which signature each rank of that
 * byte's bucket ends. A state takes one of three ways: it keeps an empty result if it is not live,
 * gets at most one run if it loops on all suffix bytes, or joins a shared walk over the sorted
 * suffixes. Positions into `states`, not state numbers, travel through the grouping and the walk,
 * so results land in the caller's order even when a state is repeated.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/bucket_walk.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

// An empty `a` passes for every `b`, so a bucket with no bytes after the first makes each live
// state an identity state.
bool byte_set_subset(const ByteSet256& a, const ByteSet256& b) {
  for (int w = 0; w < 4; ++w)
    if ((a[w] & ~b[w]) != 0) return false;
  return true;
}

// An empty `live` span switches the liveness filter off. Starting states must have passed `check`
// already, since `operator()` indexes with them unchecked.
struct Stepper {
  const BucketWalkInputs& in;
  std::uint32_t state_count;

  void check(std::uint32_t state) const {
    if (state >= state_count) internal_stop("L1 walk state beyond the transition table");
  }
  std::uint32_t operator()(std::uint32_t state, std::uint8_t byte) const {
    if (!in.live.empty() && !in.live[state]) return NO_STATE;
    const std::uint32_t t = in.dense[std::size_t{state} * 256 + byte];
    if (t == NO_STATE) return NO_STATE;
    // The bound is checked before `live[t]` is read, and after the `NO_STATE` test, which would
    // otherwise trip it.
    check(t);
    if (!in.live.empty() && !in.live[t]) return NO_STATE;
    return t;
  }
  std::uint32_t signature(std::uint32_t state) const {
    if (state >= in.signature_of_state.size()) internal_stop("L1 walk state beyond the signature ids");
    return in.signature_of_state[state];
  }
};

}  // namespace

ByteSet256 self_loop_bytes(std::span<const std::uint32_t> dense, std::uint32_t state) {
  if ((std::size_t{state} + 1) * 256 > dense.size()) internal_stop("L1 self-loop state beyond the transition table");
  ByteSet256 set{};
  for (int c = 0; c < 256; ++c)
    if (dense[std::size_t{state} * 256 + c] == state) byte_set_insert(set, static_cast<std::uint8_t>(c));
  return set;
}

std::vector<SignatureRuns> walk_bucket_runs(const BucketWalkInputs& in, std::uint8_t first_byte,
                                            std::span<const std::uint32_t> states) {
  const OrderedVocab& vocab = *in.vocab;
  const Stepper stepper{in, static_cast<std::uint32_t>(in.dense.size() / 256)};
  std::vector<SignatureRuns> results(states.size());
  const std::vector<std::uint32_t>& ranks = vocab.bucket_ranks[first_byte];
  if (ranks.empty()) return results;
  // The single run below and the walk both cover everything from first to last rank, which relies
  // on a bucket's ranks being consecutive.
  const std::uint32_t first_rank = ranks.front(), last_rank = ranks.back();

  // Identity states end every token in themselves.
  std::vector<std::uint32_t> walked;  // positions into `states`
  for (std::size_t i = 0; i < states.size(); ++i) {
    const std::uint32_t s = states[i];
    stepper.check(s);
    if (!in.live.empty() && !in.live[s]) continue;
    if (byte_set_subset(vocab.bucket_suffix_bytes[first_byte], self_loop_bytes(in.dense, s))) {
      const std::uint32_t sig = stepper.signature(s);
      if (sig != NO_SIGNATURE) results[i].push_back({sig, first_rank, last_rank});
    } else {
      walked.push_back(static_cast<std::uint32_t>(i));
    }
  }
  if (walked.empty()) return results;

  // Without a one-byte token every token reads a second byte, after which
  // states with equal second-byte moves are one state.
  std::vector<std::vector<std::uint32_t>> members;  // per walked root: other positions sharing it
  std::vector<std::uint32_t> roots;
  const ByteSet256& second = vocab.bucket_second_bytes[first_byte];
  // A one-byte token forbids the grouping: with tokens "a" and "ab", two states that move alike on
  // "b" may still differ in their own signature, which "a" reads.
  if (!vocab.bucket_has_single_byte[first_byte] && second != ByteSet256{}) {
    SecondByteGroups groups = group_by_second_byte(
        second, walked, [&](std::uint32_t pos, std::uint8_t c) { return stepper(states[pos], c); });
    // Positions dropped by the grouping die on every second byte, so their results rightly stay
    // empty.
    walked = std::move(groups.roots);
    members = std::move(groups.members);
  } else {
    members.resize(walked.size());
  }
  roots.reserve(walked.size());
  for (std::uint32_t pos : walked) roots.push_back(states[pos]);

  std::vector<SignatureRuns> walked_runs(walked.size());
  // One byte is skipped because `states` were already reached by the first byte.
  walk_sorted_suffixes(*vocab.entries, first_rank, last_rank, 1, roots, stepper,
                       [&](std::uint32_t rank, std::size_t m, std::uint32_t end) {
                         if (end == NO_STATE) return;
                         const std::uint32_t sig = stepper.signature(end);
                         if (sig != NO_SIGNATURE) append_signature_run(walked_runs[m], sig, rank);
                       });
  for (std::size_t m = 0; m < walked.size(); ++m) {
    // Members copy the runs before the root takes them by move.
    for (std::uint32_t pos : members[m]) results[pos] = walked_runs[m];
    results[walked[m]] = std::move(walked_runs[m]);
  }
  return results;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
