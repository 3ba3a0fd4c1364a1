/*
 * Derives lexer state classes and a seeded partition from data the TI context already holds. One
 * path renumbers the cached output pairs densely; the other packs topology, output pairs and an
 * active-state mask into a powerset view and runs the restricted worklist over it. That view
 * consists of spans and a pointer, so it travels with an owner that keeps their targets alive.
 * Missing inputs give nullopt, while an edge offset table that is too short stops the compile.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/reuse.hpp"

#include "absl/container/flat_hash_map.h"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/nfa_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/restricted_worklist.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// What the settled topology's spans point into, once the context is gone.
struct SeedTopologyOwner {
  // Keeps alive the arrays behind the start configurations, closures, edge offsets and edges.
  std::shared_ptr<const TiTopology> topology;
  SharedArray<std::uint32_t> pair_by_config;
  std::vector<std::uint8_t> active_states;
};

}  // namespace

// Ids {7, 3, 7, 9} with count 4 give class_of_state {0, 1, 0, 2} and representatives {0, 1, 3}.
// The caller must ensure that `ids` holds at least `count` entries, as the loop does not check.
ReusedTiStateClasses classes_by_first_appearance(std::span<const std::uint32_t> ids, std::uint64_t count) {
  ReusedTiStateClasses classes;
  classes.class_of_state.reserve(count);
  absl::flat_hash_map<std::uint32_t, std::uint32_t> class_of_id;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The next class number is the number of representatives so far, so it must be read before the
    // push below.
    const auto [it, inserted] = class_of_id.try_emplace(ids[i], static_cast<std::uint32_t>(classes.representatives.size()));
    if (inserted) classes.representatives.push_back(i);
    classes.class_of_state.push_back(it->second);
  }
  return classes;
}

std::optional<ReusedTiStateClasses> reuse_ti_state_classes(const TiContext& context, std::uint64_t state_count) {
  if (context.topology->config_representatives) return std::nullopt;
  const auto cache = context.restricted_outputs_cache.borrow();
  // A longer array is fine, since just its first state_count entries are read; a shorter one would
  // be read past its end.
  if (!cache->has_value() || (*cache)->pair_by_config->size() < state_count) return std::nullopt;
  return classes_by_first_appearance(*(*cache)->pair_by_config, state_count);
}

std::optional<SeededRestrictedObservation> seed_settled_restricted_observation(const TiContext& context,
                                                                               const automata::lexer::DFA& lexer,
                                                                               const StatePartition* start_partition) {
  const TiTopology& topology = *context.topology;
  if (!lexer.has_epsilon_targets() || !topology.raw_powerset) return std::nullopt;
  // `outputs` below refers into this borrowed cache, so the borrow is held until the function
  // returns.
  const auto cache = context.restricted_outputs_cache.borrow();
  if (!cache->has_value() || !topology.config_closures) return std::nullopt;
  const RestrictedOutputs& outputs = **cache;
  std::vector<std::uint8_t> active =
      equivalence_analysis::mark_states_with_active_outputs(lexer, *outputs.mask, 0, lexer.state_count());
  // Both optionals dereferenced for the view, config_closures above and raw_to_config here, are
  // tested before anything is built.
  if (active.empty() || !topology.raw_to_config) return std::nullopt;
  // Taking first(n + 1) of a shorter span is undefined, so the length is checked here. With 5
  // discovery states, 6 offsets are needed. The count is widened before the addition so that it
  // cannot wrap.
  if (topology.edge_offsets.size() < std::size_t{topology.discovery_states} + 1)
    ti_index_stop(std::size_t{topology.discovery_states} + 1, topology.edge_offsets.size());
  // The mask is moved into its final heap location before the view takes its address; a pointer to
  // the local `active` would dangle after return.
  const auto owner = std::make_shared<const SeedTopologyOwner>(
      SeedTopologyOwner{context.topology, outputs.pair_by_config, std::move(active)});
  // The dead configuration is no powerset member: the worklist sees the
  // configurations the powerset interned and nothing after them.
  const equivalence_analysis::PowersetTopology powerset{
      .start_config_by_state = *topology.raw_to_config,
      .configurations = *topology.config_closures,
      .output_class_by_config = *owner->pair_by_config,
      .active_state_mask = &owner->active_states,
      .edge_offsets = std::span(topology.edge_offsets).first(std::size_t{topology.discovery_states} + 1),
      .edges = topology.edges};
  return SeededRestrictedObservation{
      equivalence_analysis::nfa_restricted_worklist(lexer.state_count(), start_partition, false, 0, powerset),
      {powerset, owner}};
}

std::optional<StatePartition> seed_restricted_observation(const TiContext& context,
                                                          const automata::lexer::DFA& lexer,
                                                          const StatePartition* start_partition) {
  // Callers that need just the partition use this; the view and its owner are released on return.
  std::optional<SeededRestrictedObservation> seeded =
      seed_settled_restricted_observation(context, lexer, start_partition);
  if (!seeded) return std::nullopt;
  return std::move(seeded->partition);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
