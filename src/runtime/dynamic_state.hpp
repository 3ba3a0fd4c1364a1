// The run-time bodies of the DynamicConstraintState methods: token commits
// (with the optional commit/mask cross-check), masks without and with a
// deadline. A dynamic state keeps no rollback history.
//
// Every token commit raises the commit counter, accepted or not; an unknown
// id is refused with the commit core's message. Under
// `QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE` each token commit is
// compared with the mask bit of that token before the commit, and a
// disagreement is an internal stop naming both answers.
//
// Callers: the Python layer, the state queries.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/commit/commit.hpp"
#include "runtime/dynamic_mask/generate.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime {

commit::CommitResult dynamic_commit_token(RuntimeState& state, std::uint32_t token_id);
inline commit::CommitResult dynamic_state_commit_token(RuntimeState& state, std::uint32_t token_id) {
  return dynamic_commit_token(state, token_id);
}
commit::CommitResult dynamic_state_commit_tokens(RuntimeState& state, std::span<const std::uint32_t> token_ids);

// Without deadline: cannot fail (an internal stop if the generator says
// otherwise).
void dynamic_state_fill_mask(const RuntimeState& state, std::span<std::uint32_t> words);
MaskOutcome dynamic_state_fill_mask_bounded(const RuntimeState& state, std::span<std::uint32_t> words,
                                            std::uint64_t timeout_ms);

}  // namespace quarvel::runtime
