#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/discovery.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

TiMergeRound identity_round(std::span<const std::uint8_t> mask) {
  return {std::vector<std::uint8_t>(mask.begin(), mask.end()), identity_ti_partition(mask), {}};
}

// The pass cache of pair checks stays valid only while the active terminals
// shrink.
void remember_active_mask(TiContext& context, std::span<const std::uint8_t> mask) {
  auto cached = context.cached_active_mask.borrow_mut();
  if (!cached->has_value() || !active_terminals_covered(mask, **cached)) context.candidate_cache.borrow_mut()->clear();
  *cached = std::vector<std::uint8_t>(mask.begin(), mask.end());
}

}  // namespace

std::vector<std::uint32_t> ti_active_list(std::span<const std::uint8_t> mask, std::optional<std::uint32_t> ignore) {
  std::vector<std::uint32_t> active;
  for (std::uint32_t t = 0; t < mask.size(); ++t) {
    if (mask[t] == 1 && t != ignore) active.push_back(t);
  }
  return active;
}

void store_round_outputs(TiContext& context, std::span<const std::uint8_t> mask, const TiCharacterization& ch) {
  const auto shared_mask = std::make_shared<const std::vector<std::uint8_t>>(mask.begin(), mask.end());
  if (ch.reusable_support_quotient) {
    *context.support_quotient_cache.borrow_mut() = CachedSupportQuotient{shared_mask, ch.reusable_support_quotient};
  }
  *context.restricted_outputs_cache.borrow_mut() =
      RestrictedOutputs{shared_mask, ch.restricted_output_pairs, ch.restricted_pair_by_config};
}

TiMergeRound discover_terminal_interchangeability(std::span<const std::uint8_t> mask,
                                                  std::optional<std::uint32_t> ignore_terminal, TiContext& context) {
  if (ti_active_list(mask, ignore_terminal).size() < 2) return identity_round(mask);
  remember_active_mask(context, mask);
  const TiCharacterization ch = characterize_terminals_ti(mask, context);
  store_round_outputs(context, mask, ch);
  return identity_round(mask);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
