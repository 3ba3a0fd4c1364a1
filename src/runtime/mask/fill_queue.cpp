/*
 * Computes the mask by moving weighted stacks through the parser DWA with a work queue, all inside
 * one `QueueFill` object per fill. Every tokenizer state is seeded first, then the loop runs until
 * the queue is empty, then the collected tokens are finalized and the profile, if there is one, is
 * completed; each stage reads what the one before it left. The weights met on the way OR tokens
 * into a dense set borrowed from the state's scratch, and two flags about those accumulations
 * travel with it to finalization.
 */
#include "runtime/mask/fill_queue.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ds/gss/gss_ops.hpp"
#include "platform/errors.hpp"
#include "runtime/mask/finalize_mask.hpp"
#include "runtime/mask/last_mask.hpp"
#include "runtime/mask/queue.hpp"
#include "runtime/mask/seed.hpp"
#include "runtime/mask/switches.hpp"
#include "runtime/weight_masks.hpp"

namespace quarvel::runtime::mask {
namespace {

using F = ProfileField;

// Seeds are kept in a list because each is used twice: first for the start state's final weight,
// then for its top value's accept weight and transition.
struct SeedItem {
  std::uint32_t top;
  WeightedGss stacks;
};

// An entry for the value itself wins over the one under `DEFAULT_LABEL`; null means that neither
// exists. The direct route looks up its top value in the same way.
const ds::Weight* top_accept_weight(const Constraint& record, std::uint32_t top) {
  auto it = record.parser_top_accept.find(top);
  if (it == record.parser_top_accept.end()) it = record.parser_top_accept.find(DEFAULT_LABEL);
  return it == record.parser_top_accept.end() ? nullptr : &it->second;
}

class QueueFill {
 public:
  // `tables_` keeps the address of this object's `memo_`, so a copied or moved `QueueFill` would
  // still point into the old one; it has to stay where it was built.
  QueueFill(const RuntimeState& state, std::span<std::uint64_t> dense, MaskProfile* profile, MaskQueueMode mode)
      : state_(state),
        record_(*state.constraint),
        dense_(dense),
        profile_(profile),
        queue_(mode),
        tables_{&record_.token_set_dense_words, &memo_, profile} {}

  void seed_tokenizer_state(std::uint32_t z, const LeveledGss& g);
  void run_loop();
  void complete_profile(std::optional<MaskClock::time_point> start);
  void write_queue_debug_line() const;
  const MaskQueue& queue() const { return queue_; }
  // The result views `dense_` without owning it and is complete only after the loop has run.
  CollectedTokens collected() const { return {dense_, used_, possible_}; }

 private:
  // Checks `q` against both tables, so callers that come here first may index
  // `parser_dwa.states[q]` without a check of their own.
  const DwaFastTransitions& transitions_of(std::uint32_t q) const {
    if (q >= record_.parser_dwa.states.size() || q >= record_.dwa_fast_transitions.size())
      internal_stop("parser DWA state index out of range");
    return record_.dwa_fast_transitions[q];
  }
  void accumulate(const WeightedGss& g, const ds::Weight& weight) {
    ProfileTimer timer(profile_, F::token_accumulation_ns);
    used_ = true;
    // The call stands left of `&&` on purpose: with the operands swapped, one false result would
    // stop all later weights from adding their tokens.
    possible_ = accumulate_final_weight_tokens(record_, g, weight, dense_) && possible_;
  }

  const RuntimeState& state_;
  const Constraint& record_;
  std::span<std::uint64_t> dense_;
  MaskProfile* profile_;
  MaskQueue queue_;
  // One memo serves all transitions of the fill and is dropped with the object.
  ds::gss::IntersectionCache memo_;
  TransitionTables tables_;
  bool used_ = false;
  // Stays true only while every accumulation so far has returned true; one false result is final
  // for the fill.
  bool possible_ = true;
  // Time spent splitting stacks, with the transition calls inside it; `callback_ns_` holds those
  // calls alone, so that the two can be separated afterwards.
  std::uint64_t split_ns_ = 0;
  std::uint64_t callback_ns_ = 0;
};

void QueueFill::seed_tokenizer_state(std::uint32_t z, const LeveledGss& g) {
  if (ds::gss::gss_is_empty(g)) return;
  const SeedContext context{state_, z, internal_tsid_of(record_, z)};
  std::vector<SeedItem> items;
  std::optional<AccumulatorList> end_list;
  {
    ProfileTimer timer(profile_, F::seed_decompose_ns);
    for (std::uint32_t v : ds::gss::gss_top_values(g)) {
      LeveledGss rest = ds::gss::gss_below_top(g, v);
      if (ds::gss::gss_is_empty(rest)) continue;
      if (std::optional<WeightedGss> w = weighted_rest_for_top(context, v, rest)) items.push_back({v, std::move(*w)});
    }
    // Asking for no top value selects the stacks that hold no value at all. They have no label to
    // read, so they get a plain accumulator list instead of a seed item, and the start state's
    // final weight is the one weight that can reach them.
    LeveledGss ends = ds::gss::gss_rest_under_top(g, std::nullopt);
    if (!ds::gss::gss_is_empty(ends) && ends->is_interface())
      end_list = seed_accumulator_list(context, ends->interface().annotation, {});
  }
  if (items.empty() && !end_list) return;
  const std::uint32_t s0 = record_.parser_dwa.start_state;
  const DwaFastTransitions& m0 = transitions_of(s0);
  if (const auto& f0 = record_.parser_dwa.states[s0].final_weight) {
    ProfileTimer timer(profile_, F::token_accumulation_ns);
    used_ = true;
    bool direct = false;
    if (end_list)
      possible_ = or_weight_token_sets_into_mask(record_, *f0, *end_list, &record_.token_set_dense_words, dense_,
                                                 std::nullopt, direct) &&
                  possible_;
    for (const SeedItem& item : items)
      possible_ = accumulate_final_weight_tokens(record_, item.stacks, *f0, dense_) && possible_;
  }
  // The accept weight is applied to the accumulators as seeded, before the transition narrows them
  // by its own weight.
  for (const SeedItem& item : items) {
    if (const ds::Weight* top = top_accept_weight(record_, item.top)) accumulate(item.stacks, *top);
    ++queue_.counters.seed_decompose_callbacks;
    apply_parser_dwa_transition(queue_, m0, item.top, item.stacks, tables_);
  }
}

// Transitions add new items while the loop runs. Each one takes a value off its stacks, so the
// stacks get shorter and the queue runs dry in the end.
void QueueFill::run_loop() {
  while (std::optional<MaskQueueItem> item = queue_.pop()) {
    const DwaFastTransitions& transitions = transitions_of(item->target);
    // The final weight is applied to the item as a whole, before the split by top value, so stacks
    // that end in this state are counted too.
    if (const auto& f = record_.parser_dwa.states[item->target].final_weight) accumulate(item->stacks, *f);
    const MaskClock::time_point split_start = profile_ ? MaskClock::now() : MaskClock::time_point();
    for (std::uint32_t v : ds::gss::gss_top_values(item->stacks)) {
      WeightedGss below = ds::gss::gss_below_top(item->stacks, v);
      if (ds::gss::gss_is_empty(below)) continue;
      ++queue_.counters.loop_decompose_callbacks;
      const MaskClock::time_point call_start = profile_ ? MaskClock::now() : MaskClock::time_point();
      apply_parser_dwa_transition(queue_, transitions, v, below, tables_);
      if (profile_) callback_ns_ += elapsed_ns(call_start);
    }
    if (profile_) split_ns_ += elapsed_ns(split_start);
  }
}

void QueueFill::write_queue_debug_line() const {
  const MaskQueueCounters& c = queue_.counters;
  std::string line = std::string("[quarvel/debug][mask_queue] mode=") + mask_queue_mode_text(queue_.mode());
  auto add = [&](const char* key, std::uint64_t v) { line.append(key).append(std::to_string(v)); };
  add(" enqueue_calls=", c.enqueue_calls);
  add(" merge_hits=", c.merge_hits);
  add(" fuse_calls=", c.fuse_calls);
  add(" fuse_changed_depth=", c.fuse_changed_depth);
  add(" stale_skips=", c.stale_skips);
  add(" popped_items=", c.popped_items);
  add(" seed_decompose_callbacks=", c.seed_decompose_callbacks);
  add(" loop_decompose_callbacks=", c.loop_decompose_callbacks);
  add(" parser_dwa_transitions_enqueued=", c.parser_dwa_transitions_enqueued);
  write_mask_debug_line(line, "QUARVEL_DEBUG_MASK_QUEUE_FILE");
}

// Needs a profile, and must come after finalization because `finalize_ns` is one of the parts
// summed below.
void QueueFill::complete_profile(std::optional<MaskClock::time_point> start) {
  MaskProfile& p = *profile_;
  const MaskQueueCounters& c = queue_.counters;
  const MaskQueueTimers& t = queue_.timers;
  if (start) p[F::total_ns] = elapsed_ns(*start);
  p[F::queue_pop_ns] = t.queue_pop_ns;
  p[F::loop_decompose_callback_ns] = callback_ns_;
  // With 900 ns of splitting and 700 ns in the calls, 200 ns are reported. The subtraction stops
  // at 0, so timer noise cannot wrap to a huge value.
  p[F::loop_decompose_ns] = saturating_sub(split_ns_, callback_ns_);
  p[F::enqueue_merge_ns] = saturating_sub(t.enqueue_total_ns, t.fuse_ns);
  p[F::queue_lookup_ns] = t.queue_lookup_ns;
  p[F::queue_merge_ns] = t.queue_merge_ns;
  p[F::queue_insert_ns] = t.queue_insert_ns;
  p[F::queue_fuse_ns] = t.fuse_ns;
  p[F::enqueue_calls] = c.enqueue_calls;
  p[F::merge_hits] = c.merge_hits;
  p[F::insert_without_merge_count] = c.insert_without_merge_count;
  p[F::fuse_calls] = c.fuse_calls;
  p[F::fuse_changed_depth] = c.fuse_changed_depth;
  p[F::stale_schedule_skips] = c.stale_skips;
  p[F::popped_items] = c.popped_items;
  p[F::seed_decompose_callbacks] = c.seed_decompose_callbacks;
  p[F::loop_decompose_callbacks] = c.loop_decompose_callbacks;
  p[F::parser_dwa_transitions_enqueued] = c.parser_dwa_transitions_enqueued;
  // The parts must not overlap, or time would be subtracted twice. The callback time is therefore
  // left out, as the transition and enqueue fields cover that work, and so are the lookup, merge
  // and insert times inside the enqueue total.
  std::uint64_t parts = 0;
  for (F f : {F::seed_decompose_ns, F::queue_pop_ns, F::transition_lookup_ns, F::loop_decompose_ns, F::queue_fuse_ns,
              F::enqueue_merge_ns, F::transition_apply_ns, F::token_accumulation_ns, F::finalize_ns})
    parts += p[f];
  p[F::other_ns] = saturating_sub(p[F::total_ns], parts);
  write_inner_profile_line(record_, p, queue_.mode());
}

}  // namespace

std::optional<MaskProfile> fill_mask_queue(const RuntimeState& state, std::span<std::uint32_t> words,
                                           bool profile_requested, std::optional<MaskClock::time_point> start,
                                           MaskQueueMode mode) {
  const Constraint& record = *state.constraint;
  if (state.stacks.empty() || record.parser_dwa.states.empty()) {
    std::fill(words.begin(), words.end(), 0u);
    // The mask is stored with an empty set. A later fill with a set of another length sees the
    // mismatch and converts from scratch instead of replaying.
    store_last_mask_and_dense(state, words, {});
    if (!start) return std::nullopt;
    MaskProfile p;
    p[F::total_ns] = elapsed_ns(*start);
    return p;
  }
  std::vector<std::uint64_t> dense = take_scratch_dense(state);
  std::fill(words.begin(), words.end(), 0u);
  // Resets every word to zero but can reuse the allocation of the last fill.
  dense.assign(record.internal_mask_words, 0);
  std::optional<MaskProfile> profile;
  // The inner switch creates a profile even when the caller asked for none, and that profile is
  // returned as well.
  if (profile_requested || profile_mask_inner_switch()) profile.emplace();
  const bool delta_statistics = profile && profile_mask_delta_switch();
  {
    // `fill` views `dense`, so this block ends before the vector is moved back into the state's
    // scratch.
    QueueFill fill(state, dense, profile ? &*profile : nullptr, mode);
    // All states are seeded before the loop starts, so stacks from different tokenizer states can
    // meet and merge in the queue.
    for (const auto& [z, g] : state.stacks) fill.seed_tokenizer_state(z, g);
    fill.run_loop();
    if (debug_mask_queue_switch()) fill.write_queue_debug_line();
    finalize_queue_mask(state, fill.collected(), words, profile ? &*profile : nullptr, delta_statistics);
    if (profile) fill.complete_profile(start);
  }
  return_scratch_dense(state, std::move(dense));
  return profile;
}

}  // namespace quarvel::runtime::mask
