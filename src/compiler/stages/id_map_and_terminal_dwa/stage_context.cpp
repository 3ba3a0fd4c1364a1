/*
 * Derives the follow tables from the inputs, then fills the shared slots with the caller's objects
 * or fresh ones, so that partition builds start from one finished context.
 */
#include "compiler/stages/id_map_and_terminal_dwa/stage_context.hpp"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/disallowed_follows.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/output_index.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

IdMapStageContext make_id_map_stage_context(IdMapStageInputs inputs) {
  // Both pointers are dereferenced below; the optional inputs tested further down get replacements
  // instead.
  if (!inputs.grammar || !inputs.disallowed_follows) {
    internal_stop("id map stage context needs the grammar analysis and the disallowed follows");
  }
  IdMapStageContext ctx;
  ctx.terminal_follows = compute_terminal_follows(*inputs.grammar);
  ctx.follows_without_ignore = std::make_shared<const DisallowedFollows>(
      follow_sets_without_terminal(*inputs.disallowed_follows, inputs.ignore_terminal));
  // Built from the filtered sets, so the step above must come first.
  ctx.disallowed_follow_table = std::make_shared<const std::vector<ds::BitSet>>(
      l2p::equivalence_analysis::build_disallowed_follows(inputs.grammar->num_terminals, *ctx.follows_without_ignore));
  ctx.l2p_cache = inputs.l2p_cache ? inputs.l2p_cache : std::make_shared<LazySlot>();
  ctx.classification = inputs.classification ? inputs.classification : std::make_shared<ClassificationByteSetsCell>();
  // With no byte sets in the cell, or a null result from the call, the fallback below applies.
  if (const ClassificationByteSets* sets = ctx.classification->get()) ctx.ti_output_cache = new_ti_output_cache(*sets);
  // An empty cache, not none: the first L2P partition fills it for all.
  if (!ctx.ti_output_cache) ctx.ti_output_cache = std::make_shared<TiOutputCache>();
  // The move comes last because the steps above still read the inputs.
  ctx.inputs = std::move(inputs);
  return ctx;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
