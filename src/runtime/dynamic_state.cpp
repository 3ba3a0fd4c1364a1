#include "runtime/dynamic_state.hpp"

#include <vector>

#include "platform/errors.hpp"

namespace quarvel::runtime {
namespace {

constexpr const char* UNBOUNDED_TIMEOUT = "unbounded dynamic mask generation cannot time out";

std::optional<std::string_view> message_bytes(const Constraint& record, std::uint32_t token_id) {
  if (token_id < record.dense_token_bytes.size() && record.dense_token_bytes[token_id] != nullptr)
    return std::string_view(*record.dense_token_bytes[token_id]);
  return commit::lookup_token_bytes(record, token_id);
}

}  // namespace

commit::CommitResult dynamic_commit_token(RuntimeState& state, std::uint32_t token_id) {
  const Constraint& record = *state.constraint;
  std::optional<bool> token_in_mask;
  if (commit::commit_check_flags() & 1) {
    std::vector<std::uint32_t> mask(record_max_token_id(record).value_or(0) / 32 + 1, 0u);
    if (MaskOutcome failed = generate_dynamic_mask(state, mask, std::nullopt))
      internal_stop(std::string(UNBOUNDED_TIMEOUT) + ": " + *failed);
    token_in_mask = token_id / 32 < mask.size() && ((mask[token_id / 32] >> (token_id % 32)) & 1u);
  }
  commit::CommitResult result = commit::commit_token_core(record, state.stacks, state, token_id);
  state.commit_counter += 1;
  if (token_in_mask && *token_in_mask != commit::commit_ok(result)) {
    internal_stop("commit/mask mismatch for token_id " + std::to_string(token_id) + " bytes " +
                  commit::describe_token_bytes(message_bytes(record, token_id)) +
                  ": token_in_mask=" + (*token_in_mask ? "true" : "false") +
                  " commit_succeeded=" + (commit::commit_ok(result) ? "true" : "false"));
  }
  return result;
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
  return generate_dynamic_mask(state, words, mask_deadline_after(timeout_ms));
}

}  // namespace quarvel::runtime
