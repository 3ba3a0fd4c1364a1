#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/reuse.hpp"

#include "absl/container/flat_hash_map.h"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

ReusedTiStateClasses classes_by_first_appearance(std::span<const std::uint32_t> ids, std::uint64_t count) {
  ReusedTiStateClasses classes;
  classes.class_of_state.reserve(count);
  absl::flat_hash_map<std::uint32_t, std::uint32_t> class_of_id;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto [it, inserted] = class_of_id.try_emplace(ids[i], static_cast<std::uint32_t>(classes.representatives.size()));
    if (inserted) classes.representatives.push_back(i);
    classes.class_of_state.push_back(it->second);
  }
  return classes;
}

std::optional<ReusedTiStateClasses> reuse_ti_state_classes(const TiContext& context, std::uint64_t state_count) {
  if (context.topology->config_representatives) return std::nullopt;
  const auto cache = context.restricted_outputs_cache.borrow();
  if (!cache->has_value() || (*cache)->pair_by_config->size() < state_count) return std::nullopt;
  return classes_by_first_appearance(*(*cache)->pair_by_config, state_count);
}

std::optional<StatePartition> seed_restricted_observation(const TiContext& context,
                                                          const automata::lexer::DFA& lexer,
                                                          const StatePartition*) {
  if (!lexer.has_epsilon_targets() || !context.topology->raw_powerset) return std::nullopt;
  const auto cache = context.restricted_outputs_cache.borrow();
  if (!cache->has_value() || !context.topology->config_closures) return std::nullopt;
  // The restricted-observation worklist over a powerset topology is not
  // part of this build; the L2P equivalence refines from its own start.
  return std::nullopt;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
