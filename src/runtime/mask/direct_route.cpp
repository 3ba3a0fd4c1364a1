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
    paths.tokenizer_state = s;
    if (!ds::gss::collect_paths_bounded(g, buffer, DIRECT_MAX_PATHS - paths.records.size(), counter, paths))
      return std::nullopt;
  }
  if (paths.records.size() > DIRECT_MAX_PATHS) return std::nullopt;
  std::size_t total = 0;
  for (const auto& p : paths.records) total += p.values.size();
  if (total > DIRECT_MAX_TOTAL_LENGTH) return std::nullopt;
  return paths;
}

struct DirectOutput {
  std::span<std::uint64_t> dense;
  std::span<std::uint32_t> words;
  bool met = false;
  bool direct = false;
};

void add_weight(const Constraint& record, const ds::Weight& weight, const AccumulatorList& acc, DirectOutput& out) {
  or_weight_token_sets_into_mask(record, weight, acc, &record.token_set_dense_words, out.dense, out.words, out.direct);
  out.met = true;
}

void walk_direct_path(const RuntimeState& state, const ds::gss::StackPathRecord& path, DirectOutput& out) {
  const Constraint& record = *state.constraint;
  const SeedContext context{state, path.tokenizer_state, internal_tsid_of(record, path.tokenizer_state)};
  const std::size_t n = path.values.size();
  std::optional<AccumulatorList> acc =
      seed_accumulator_list(context, path.side_map, std::span(path.values.data(), n == 0 ? 0 : 1));
  if (!acc) return;
  std::uint32_t q = record.parser_dwa.start_state;
  for (std::size_t k = 0;; ++k) {
    if (q >= record.parser_dwa.states.size() || q >= record.dwa_fast_transitions.size())
      internal_stop("parser DWA state outside the record's tables");
    if (const auto& f = record.parser_dwa.states[q].final_weight) add_weight(record, *f, *acc, out);
    if (k == n) return;
    const std::uint32_t x = path.values[k];
    if (k == 0) {
      auto top = record.parser_top_accept.find(x);
      if (top == record.parser_top_accept.end()) top = record.parser_top_accept.find(DEFAULT_LABEL);
      if (top != record.parser_top_accept.end()) add_weight(record, top->second, *acc, out);
    }
    const DwaFastTarget* t = find_parser_dwa_transition(record.dwa_fast_transitions[q], x);
    if (!t || !accumulators_intersect_weight(*acc, t->weight, &record.token_set_dense_words)) return;
    q = t->target;
  }
}

}  // namespace

bool accumulators_intersect_weight(AccumulatorList& list, const ds::Weight& weight,
                                   const ds::gss::TokenSetWordCache* cache) {
  if (list.empty()) return false;
  if (ds::weight_is_full(weight)) return true;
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
  std::fill(words.begin(), words.end(), 0u);
  std::vector<std::uint64_t> dense = take_scratch_dense(state);
  std::vector<std::uint32_t> conversion = take_scratch_conversion(state);
  dense.assign(record.internal_mask_words, 0);
  DirectOutput out{dense, words};
  for (const auto& path : paths->records) walk_direct_path(state, path, out);
  if (!out.met && !state_is_complete(state)) {
    release_mask_scratch(state, std::move(dense), std::move(conversion));
    return DirectOutcome::HandOver;
  }
  if (std::any_of(dense.begin(), dense.end(), [](std::uint64_t w) { return w != 0; }))
    or_internal_mask_into_vocab_mask(record.mask_tables, dense, words, !out.direct, &conversion);
  if (out.direct) store_last_mask(state, words);
  else store_last_mask_and_dense(state, words, dense);
  release_mask_scratch(state, std::move(dense), std::move(conversion));
  return DirectOutcome::Decided;
}

}  // namespace quarvel::runtime::mask
