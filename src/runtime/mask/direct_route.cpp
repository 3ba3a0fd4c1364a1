/*
 * Computes the mask of a small live parse by spelling its stacks out as lists of values and
 * walking each list once through the parser DWA. Collection comes first and refuses when a limit
 * is passed; a match with remembered paths then ends the work early, otherwise the paths are
 * walked one after another. The walks share one scratch accumulator, reseeded for each path, and
 * one output, where tokens land in a dense internal-token set or straight in the vocabulary words.
 * The set is converted after the last walk, once for all paths.
 */
#include "runtime/mask/direct_route.hpp"

#include <algorithm>
#include <optional>

#include "ds/gss/path_enumeration.hpp"
#include "platform/errors.hpp"
#include "runtime/internal_masks.hpp"
#include "runtime/mask/last_mask.hpp"
#include "runtime/mask/queue.hpp"
#include "runtime/mask/seed.hpp"
#include "runtime/mask/switches.hpp"
#include "runtime/queries.hpp"
#include "runtime/weight_masks.hpp"

namespace quarvel::runtime::mask {
namespace {

using PathList = ds::gss::StackPathOutput;

std::optional<PathList> collect_direct_paths(const RuntimeState& state) {
  const std::size_t n = state.stacks.size();
  if (n == 0 || n > DIRECT_MAX_TOKENIZER_STATES) return std::nullopt;
  PathList paths;
  ds::gss::PathBuffer buffer;
  for (const auto& [s, g] : state.stacks) {
    if (ds::gss::gss_depth(g) > DIRECT_MAX_DEPTH) return std::nullopt;
    ds::gss::SinglePathBuffer values;
    if (std::optional<TerminalsDisallowed> side_map = ds::gss::collect_single_path(g, values)) {
      paths.records.push_back({std::move(*side_map), std::move(values), s});
      continue;
    }
    if (disable_single_path_fallback_switch()) return std::nullopt;
    std::uint64_t counter = 0;
    // The enumeration below gets the tokenizer state through this field, so it is set before the
    // call; single-path records carry `s` themselves.
    paths.tokenizer_state = s;
    if (!ds::gss::collect_paths_bounded(g, buffer, DIRECT_MAX_PATHS - paths.records.size(), counter, paths))
      return std::nullopt;
  }
  // Single paths are added without a look at the count: 16 enumerated paths followed by one single
  // path make 17, which is turned down here.
  if (paths.records.size() > DIRECT_MAX_PATHS) return std::nullopt;
  std::size_t total = 0;
  for (const auto& p : paths.records) total += p.values.size();
  if (total > DIRECT_MAX_TOTAL_LENGTH) return std::nullopt;
  return paths;
}

struct DirectOutput {
  std::span<std::uint64_t> dense;
  std::span<std::uint32_t> words;
  // Set by any weight that is applied, even one that adds no token, so an empty mask can be told
  // from walks that found no weight at all.
  bool met = false;
  bool direct = false;
};

// One accumulator (the path's TSID and the words in the scratch) carried
// down the path; the scratch keeps its allocations from fill to fill.
struct DirectWalk {
  const Constraint& record;
  std::uint32_t tsid;
  MaskScratch& scratch;

  void add_weight(const ds::Weight& weight, DirectOutput& out) const {
    or_weight_token_set_into_mask(record, weight, tsid, scratch.accumulator, &record.token_set_dense_words, out.dense,
                                  out.words, out.direct);
    out.met = true;
  }
  // False when the weight leaves no token.
  bool narrow(const ds::Weight& weight) const {
    if (ds::weight_is_full(weight)) return true;
    std::optional<ds::TokenSet> set = ds::weight_token_set_for_tsid(weight, tsid);
    if (!set) return false;
    // The buffer needs the accumulator's length because the swap below turns it into the
    // accumulator; the old accumulator then serves as the next buffer.
    scratch.narrowed.resize(scratch.accumulator.size());
    if (!ds::gss::intersect_words_with_token_set_into(scratch.accumulator, *set, &record.token_set_dense_words,
                                                      scratch.narrowed))
      return false;
    scratch.accumulator.swap(scratch.narrowed);
    return true;
  }
};

void walk_direct_path(const RuntimeState& state, const ds::gss::StackPathRecord& path, MaskScratch& scratch,
                      DirectOutput& out) {
  const Constraint& record = *state.constraint;
  const SeedContext context{state, path.tokenizer_state, internal_tsid_of(record, path.tokenizer_state)};
  const std::size_t n = path.values.size();
  if (!seed_words_into(context, path.side_map, std::span(path.values.data(), n == 0 ? 0 : 1), scratch.removed,
                       scratch.accumulator))
    return;
  const DirectWalk walk{record, context.tsid, scratch};
  std::uint32_t q = record.parser_dwa.start_state;
  // A path of n values visits at most n + 1 states: with n = 2, rounds 0 and 1 read a value, and
  // round 2 applies the last final weight and returns.
  for (std::size_t k = 0;; ++k) {
    if (q >= record.parser_dwa.states.size() || q >= record.dwa_fast_transitions.size())
      internal_stop("parser DWA state outside the record's tables");
    if (const auto& f = record.parser_dwa.states[q].final_weight) walk.add_weight(*f, out);
    if (k == n) return;
    const std::uint32_t x = path.values[k];
    // The accept weight belongs to the top value alone and is applied before the transition
    // narrows the accumulator.
    if (k == 0) {
      auto top = record.parser_top_accept.find(x);
      if (top == record.parser_top_accept.end()) top = record.parser_top_accept.find(DEFAULT_LABEL);
      if (top != record.parser_top_accept.end()) walk.add_weight(top->second, out);
    }
    const DwaFastTarget* t = find_parser_dwa_transition(record.dwa_fast_transitions[q], x);
    if (!t || !walk.narrow(t->weight)) return;
    q = t->target;
  }
}

}  // namespace

bool accumulators_intersect_weight(AccumulatorList& list, const ds::Weight& weight,
                                   const ds::gss::TokenSetWordCache* cache) {
  if (list.empty()) return false;
  if (ds::weight_is_full(weight)) return true;
  // `j` advances only past an entry that is kept, since erasing shifts the next one into its
  // place.
  for (std::size_t j = 0; j < list.size();) {
    std::optional<ds::TokenSet> set = ds::weight_token_set_for_tsid(weight, list[j].tsid);
    std::optional<ds::gss::Words> narrowed;
    if (set) narrowed = ds::gss::intersect_words_with_token_set(list[j].words->words, *set, cache);
    if (!narrowed) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
      continue;
    }
    list[j].words = std::move(*narrowed);
    ++j;
  }
  return !list.empty();
}

DirectOutcome direct_route_mask(const RuntimeState& state, std::span<std::uint32_t> words) {
  const Constraint& record = *state.constraint;
  std::optional<PathList> paths = collect_direct_paths(state);
  if (!paths || record.parser_dwa.states.empty()) return DirectOutcome::HandOver;
  if (reuse_direct_mask(state, *paths, words)) return DirectOutcome::Decided;
  // The walks only OR bits in, so anything left in the buffer would survive into the mask.
  std::fill(words.begin(), words.end(), 0u);
  MaskScratch scratch = take_mask_scratch(state);
  scratch.dense_words.assign(record.internal_mask_words, 0);
  DirectOutput out{scratch.dense_words, words};
  for (const auto& path : paths->records) walk_direct_path(state, path, scratch, out);
  if (!out.met && !state_is_complete(state)) {
    return_mask_scratch(state, std::move(scratch));
    return DirectOutcome::HandOver;
  }
  const std::vector<std::uint64_t>& dense = scratch.dense_words;
  if (std::any_of(dense.begin(), dense.end(), [](std::uint64_t w) { return w != 0; }))
    or_internal_mask_into_vocab_mask(record.mask_tables, dense, words, !out.direct, &scratch.conversion);
  // The queue route may later copy or replay from the stored set and words, which works only if
  // both describe the same tokens; with direct tokens the set lacks some, so the words are stored
  // alone.
  if (out.direct) store_last_mask(state, words);
  else store_last_mask_and_dense(state, words, dense);
  if (out.met) remember_direct_paths(state, *paths);
  return_mask_scratch(state, std::move(scratch));
  return DirectOutcome::Decided;
}

}  // namespace quarvel::runtime::mask
