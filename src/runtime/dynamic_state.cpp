#include "runtime/dynamic_state.hpp"

#include <string>
#include <vector>

#include "ds/gss/work_deadline.hpp"
#include "platform/errors.hpp"

namespace quarvel::runtime {
namespace {

constexpr const char* UNBOUNDED_TIMEOUT = "unbounded dynamic mask generation cannot time out";

}  // namespace

// A dynamic state keeps no history, so the token commit of the shared
// entry takes no snapshot; it brings the counter, the cross-checks and the
// messages. Unlike a static state, a dynamic one counts a refused unknown
// id too. The entry looks the token up once, for both questions.
commit::CommitResult dynamic_commit_token(RuntimeState& state, std::uint32_t token_id) {
  return commit::state_commit_token(state, token_id, true);
}

commit::CommitResult dynamic_state_commit_tokens(RuntimeState& state, std::span<const std::uint32_t> token_ids) {
  for (std::uint32_t t : token_ids) {
    commit::CommitResult r = dynamic_commit_token(state, t);
    if (!commit::commit_ok(r)) return r;
  }
  return std::nullopt;
}

void dynamic_state_fill_mask(const RuntimeState& state, std::span<std::uint32_t> words) {
  if (MaskOutcome failed = generate_dynamic_mask(state, words, std::nullopt))
    internal_stop(std::string(UNBOUNDED_TIMEOUT) + ": " + *failed);
}

MaskOutcome dynamic_state_fill_mask_bounded(const RuntimeState& state, std::span<std::uint32_t> words,
                                            std::uint64_t timeout_ms) {
  const MaskClock::time_point deadline = mask_deadline_after(timeout_ms);
  // The stack advances inside the generation poll the same deadline, so one
  // long advance cannot outlast the call's timeout.
  try {
    ds::gss::AdvanceDeadlineScope scope(deadline);
    return generate_dynamic_mask(state, words, deadline);
  } catch (const ds::gss::AdvanceDeadlinePassed&) {
    return std::string(MASK_TIMED_OUT);
  }
}

}  // namespace quarvel::runtime
