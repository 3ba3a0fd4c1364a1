/*
 * Turns a mask of active terminals into the record that the later steps of a round read.
 * characterize_terminals_ti picks a source of output pairs, restricts each pair to the mask,
 * numbers the distinct results and maps each configuration through the new numbers. The observed
 * pairs are then derived from those numbers, and the per-terminal lists and shapes from the
 * observed pairs, so the collectors must run last and in that order. The context's caches are only
 * read here.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"

#include <algorithm>

#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

template <class T>
SharedArray<T> share(std::vector<T> values) {
  return std::make_shared<const std::vector<T>>(std::move(values));
}

// An order-preserving map; on the TI pool when the input reaches the
// threshold and the pool exists.
template <class In, class F>
auto ordered_map(const std::vector<In>& inputs, std::uint64_t threshold, F&& f) {
  // The output is sized up front and slot i is written only by the call for input i, so the result
  // does not depend on scheduling. The mapped type must not be bool: std::vector<bool> packs
  // neighbours into one word, and parallel writes would race.
  std::vector<decltype(f(inputs.front()))> out(inputs.size());
  // With a threshold of 4096, 4095 inputs run in the plain loop and 4096 ask for the pool; a
  // threshold of 0 asks for it even when the input is empty.
  pipeline::WorkerPool* pool = inputs.size() >= threshold ? pipeline::ti_pool() : nullptr;
  if (pool == nullptr) {
    for (std::size_t i = 0; i < inputs.size(); ++i) out[i] = f(inputs[i]);
    return out;
  }
  pool->run([&] { platform::parallel_for(std::size_t{0}, inputs.size(), [&](std::size_t i) { out[i] = f(inputs[i]); }); });
  return out;
}

// Coverage runs one way: a quotient cached for mask {1,1,0} serves a round with {1,0,0}, but not
// one with {0,0,1}, whose terminal the cached round ignored.
std::optional<CachedSupportQuotient> take_fine_support_quotient(std::span<const std::uint8_t> mask,
                                                                const TiContext& context) {
  const auto cache = context.support_quotient_cache.borrow();
  if (!cache->has_value()) return std::nullopt;
  const CachedSupportQuotient& cached = **cache;
  // The table needs one entry per configuration plus the dead one; another size cannot be indexed
  // by this topology's configurations.
  if (cached.quotient->class_of_configuration->size() != std::size_t{context.topology->discovery_states} + 1) {
    return std::nullopt;
  }
  if (cached.mask->size() != mask.size() || !active_terminals_covered(mask, *cached.mask)) return std::nullopt;
  return cached;
}

struct PairSource {
  SharedArray<OutputPair> pairs;
  SharedArray<std::uint32_t> pair_by_config;
};

// The pairs and the per-configuration ids must come from the same source, because the ids index
// that source's pair list. A cached restriction that covers the mask is preferred; restricting it
// again gives the same lists as restricting the full view.
PairSource pair_source(std::span<const std::uint8_t> mask, const TiContext& context) {
  const auto cache = context.restricted_outputs_cache.borrow();
  if (cache->has_value()) {
    const RestrictedOutputs& cached = **cache;
    if (cached.pair_by_config->size() == std::size_t{context.topology->discovery_states} + 1 &&
        cached.mask->size() == mask.size() && active_terminals_covered(mask, *cached.mask)) {
      return {cached.pairs, cached.pair_by_config};
    }
  }
  return {context.output_view->output_pairs, context.output_view->pair_by_config};
}

void collect_observed_pairs(TiCharacterization& ch, const TiOutputView& view) {
  const std::vector<std::uint32_t>& by_config = *ch.restricted_pair_by_config;
  const std::vector<bool>& has_predecessor = *view.has_predecessor;
  ch.observed_pair_seen.assign(ch.restricted_output_pairs->size(), 0);
  // The dead configuration has the last index and is left out. Configurations with predecessors
  // and ids 3, 0, 3 give observed ids {3, 0}: first appearance decides the position, and the empty
  // pair can be observed too.
  for (std::uint32_t c = 0; c < ch.topology->discovery_states; ++c) {
    if (!has_predecessor[c]) continue;
    const std::uint32_t id = by_config[c];
    if (ch.observed_pair_seen[id] != 0) continue;
    ch.observed_pair_seen[id] = 1;
    ch.observed_pair_ids.push_back(id);
  }
  ch.observed_pairs.reserve(ch.observed_pair_ids.size());
  for (const std::uint32_t id : ch.observed_pair_ids) ch.observed_pairs.push_back((*ch.restricted_output_pairs)[id]);
}

void collect_terminal_shapes(TiCharacterization& ch, std::uint32_t terminals) {
  ch.terminal_observed_pairs.assign(terminals, {});
  ch.observed_output_shapes.assign(terminals, OutputShape{0, 0, 0});
  for (std::uint32_t k = 0; k < ch.observed_pairs.size(); ++k) {
    const OutputPair& pair = ch.observed_pairs[k];
    std::size_t i = 0, j = 0;
    // Merges the two lists, which must be ascending for a shared terminal to be met on both sides
    // at once. Finals {2,5} and futures {5,7} count 2 as only final, 5 as both and 7 as only
    // future.
    while (i < pair.finals.size() || j < pair.futures.size()) {
      std::uint32_t e;
      int position;
      if (j == pair.futures.size() || (i < pair.finals.size() && pair.finals[i] < pair.futures[j])) {
        e = pair.finals[i++];
        position = 0;
      } else if (i == pair.finals.size() || pair.futures[j] < pair.finals[i]) {
        e = pair.futures[j++];
        position = 1;
      } else {
        // Reached only when both lists still have an entry and the two are equal, so both cursors
        // advance and the terminal is recorded once for this pair.
        e = pair.finals[i];
        ++i;
        ++j;
        position = 2;
      }
      if (e >= terminals) ti_index_stop(e, terminals);
      // k is a position in observed_pairs, not a restricted pair id; observed_pair_ids translates
      // between them.
      ch.terminal_observed_pairs[e].push_back(k);
      ++ch.observed_output_shapes[e][position];
    }
  }
}

}  // namespace

std::size_t OutputPairHash::operator()(const OutputPair& pair) const {
  platform::MultiplicativeHasher h;
  // Each length goes in before its list so that the boundary counts: finals {1} with futures {2}
  // feeds 1,1,1,2, while finals {1,2} with no futures feeds 2,1,2,0.
  h.add_word(pair.finals.size());
  for (const std::uint32_t t : pair.finals) h.add_word(t);
  h.add_word(pair.futures.size());
  for (const std::uint32_t t : pair.futures) h.add_word(t);
  return platform::fold_for_table(h.finish());
}

OutputPair restrict_output_pair(const OutputPair& pair, std::span<const std::uint8_t> mask) {
  OutputPair out;
  // Terminals beyond the end of the mask are dropped like inactive ones. Filtering keeps the
  // order, so ascending lists stay ascending for the merge in collect_terminal_shapes.
  const auto keep = [&](std::uint32_t t) { return t < mask.size() && mask[t] == 1; };
  for (const std::uint32_t t : pair.finals) {
    if (keep(t)) out.finals.push_back(t);
  }
  for (const std::uint32_t t : pair.futures) {
    if (keep(t)) out.futures.push_back(t);
  }
  return out;
}

bool active_terminals_covered(std::span<const std::uint8_t> mask, std::span<const std::uint8_t> cached) {
  if (mask.size() != cached.size()) return false;
  for (std::size_t t = 0; t < mask.size(); ++t) {
    if (mask[t] == 1 && cached[t] == 0) return false;
  }
  return true;
}

std::uint64_t ti_parallel_dfa_min_states() {
  return ti_limit_setting("QUARVEL_TI_PARALLEL_DFA_MIN_STATES", 4096);
}

TiCharacterization characterize_terminals_ti(std::span<const std::uint8_t> mask, const TiContext& context) {
  TiCharacterization ch;
  ch.topology = context.topology;
  const TiOutputView& view = *context.output_view;
  ch.final_index = view.final_index;
  ch.future_index = view.future_index;
  ch.predecessors = view.predecessors;
  ch.fine_support_quotient = take_fine_support_quotient(mask, context);
  const PairSource source = pair_source(mask, context);
  const std::uint64_t threshold = ti_parallel_dfa_min_states();
  std::vector<OutputPair> restricted =
      ordered_map(*source.pairs, threshold, [&](const OutputPair& p) { return restrict_output_pair(p, mask); });
  // The list and the table both start with the empty pair, so a pair that loses all its terminals
  // gets id 0. With only terminal 1 active, source finals {1}, {2}, {1,2} and no futures become
  // ids 1, 0, 1.
  std::vector<OutputPair> numbered{OutputPair{}};
  // Only looked up, never walked: sized once for every source pair.
  ch.restricted_pair_ids.reserve(restricted.size() + 1);
  ch.restricted_pair_ids.emplace(OutputPair{}, 0);
  std::vector<std::uint32_t> id_of_source(restricted.size());
  for (std::size_t i = 0; i < restricted.size(); ++i) {
    // The size is read before the list grows, so a new id equals the index its pair is about to
    // take. This loop stays serial because ids depend on the order of first appearance.
    const auto [it, inserted] =
        ch.restricted_pair_ids.try_emplace(restricted[i], static_cast<std::uint32_t>(numbered.size()));
    // The table holds its own copy of the key; the list takes the pair.
    if (inserted) numbered.push_back(std::move(restricted[i]));
    id_of_source[i] = it->second;
  }
  ch.restricted_output_pairs = share(std::move(numbered));
  // Composes configuration to source pair with source pair to new id, so id_of_source must be
  // complete before this map runs.
  ch.restricted_pair_by_config = share(ordered_map(*source.pair_by_config, threshold, [&](std::uint32_t p) {
    if (p >= id_of_source.size()) ti_index_stop(p, id_of_source.size());
    return id_of_source[p];
  }));
  ti_check_equal(ch.restricted_pair_by_config->size(), std::size_t{context.topology->discovery_states} + 1,
                 "restricted pairs must cover every configuration and the dead one");
  collect_observed_pairs(ch, view);
  collect_terminal_shapes(ch, static_cast<std::uint32_t>(mask.size()));
  ch.observed_pair_marks.assign(ch.observed_pairs.size(), 0);
  ch.configuration_marks.assign(context.topology->discovery_states, 0);
  // Round 0 puts every configuration, the dead one included, into a single class represented by
  // configuration 0.
  CanonicalRound round0;
  round0.labels.assign(std::size_t{context.topology->discovery_states} + 1, 0);
  round0.representatives = {0};
  ch.rounds.push_back(std::move(round0));
  // The setting withholds only the reusable quotient; fine_support_quotient stays set, and
  // outside_classes still tests it.
  if (ch.fine_support_quotient &&
      !platform::setting_present_fresh("QUARVEL_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE")) {
    ch.reusable_support_quotient = ch.fine_support_quotient->quotient;
  }
  return ch;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
