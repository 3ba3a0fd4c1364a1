#include "runtime/state.hpp"

#include "ds/gss/explicit_stacks.hpp"
#include "platform/errors.hpp"
#include "runtime/mask/entry.hpp"

namespace quarvel::runtime {
namespace {

// The commit's buffers, sized once here so that the first tokens of a
// sequence find them as later tokens do: a scan records a few acceptances per
// byte, and a parse rarely lives in more than a few tokenizer states.
constexpr std::size_t SCAN_MATCHES_RESERVED = 64;
constexpr std::size_t SPARE_STACK_NODES = 8;
constexpr std::size_t SPARE_STACK_NODES_MADE = 4;

void reserve_commit_scratch(RuntimeState& state) {
  state.match_scratch.reserve(SCAN_MATCHES_RESERVED);
  state.spare_stack_nodes.reserve(SPARE_STACK_NODES);
  ParserStacks made;
  for (std::uint32_t k = 0; k < SPARE_STACK_NODES_MADE; ++k) made.try_emplace(k);
  while (!made.empty()) state.spare_stack_nodes.push_back(made.extract(made.begin()));
}

std::unique_ptr<RuntimeState> blank_state(const Constraint& record, std::uint64_t max_rollback_tokens) {
  auto state = std::make_unique<RuntimeState>();
  state->constraint = &record;
  state->stacks = initial_parser_stacks();
  state->max_rollback_tokens = max_rollback_tokens;
  reserve_commit_scratch(*state);
  return state;
}

}  // namespace

ParserStacks initial_parser_stacks() {
  ParserStacks stacks;
  stacks.emplace(0, ds::gss::initial_parser_gss());
  return stacks;
}

std::unique_ptr<RuntimeState> new_runtime_state(const Constraint& record, std::uint64_t max_rollback_tokens) {
  auto state = blank_state(record, max_rollback_tokens);
  mask::prime_last_mask(*state);
  return state;
}

std::unique_ptr<RuntimeState> new_dynamic_runtime_state(const Constraint& record) { return blank_state(record, 0); }

std::unique_ptr<RuntimeState> clone_state_for_query(const RuntimeState& source) {
  auto state = blank_state(*source.constraint, source.max_rollback_tokens);
  state->stacks = source.stacks;
  state->history = source.history;
  state->commit_counter = source.commit_counter;
  return state;
}

void clear_step_caches(RuntimeState& state) {
  state.match_scratch.clear();
  // Erased rather than cleared: an inlined vector's clear gives its heap
  // buffer back.
  state.scratch_tsids.erase(state.scratch_tsids.begin(), state.scratch_tsids.end());
  for (auto& m : state.position_stacks) m.clear();
  empty_keeping_room(state.advance_memo);
  empty_keeping_room(state.next_stacks);
  empty_keeping_room(state.pair_scratch);
  empty_keeping_room(state.terminal_results);
  empty_keeping_room(state.group_scan_index);
  state.group_scans_used = 0;
}

void take_history_snapshot(RuntimeState& state) {
  if (state.max_rollback_tokens == 0) return;
  if (state.history.size() >= state.max_rollback_tokens) state.history.pop_front();
  state.history.push_back(HistorySnapshot{state.stacks, state.commit_counter});
}

}  // namespace quarvel::runtime
