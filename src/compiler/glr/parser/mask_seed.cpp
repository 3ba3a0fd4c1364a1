/*
 * Looks up the terminals listed for one tokenizer state, reads the distinct top states straight
 * from the root's node, and tests the terminals in turn until some top acts on one. That first hit
 * settles the question, and the seed then carries the full list and all tops, not just the
 * matching ones.
 */
#include "compiler/glr/parser/mask_seed.hpp"

#include "compiler/glr/parser/row_presence.hpp"

namespace quarvel::compiler::glr {

namespace {

using namespace ds::gss;

template <typename R>
void push_entry_tops(const GssChildren<R>& children, std::vector<std::uint32_t>& out) {
  children.for_each([&](std::uint32_t top, const LevelList<R>&) { out.push_back(top); });
}

// The distinct top states; the empty stack contributes none.
std::vector<std::uint32_t> root_top_states(const LeveledGss& root) {
  std::vector<std::uint32_t> tops;
  if (!root->is_interface()) {
    push_entry_tops(root->branch().children, tops);
    return tops;
  }
  const GssNode& lower = root->interface().lower;
  if (lower->is_segment()) {
    // A segment is a single run of values, so it has one top.
    tops.push_back(*lower->segment().values.top());
    return tops;
  }
  push_entry_tops(lower->general().children, tops);
  return tops;
}

}  // namespace

std::optional<MaskSeed> collect_seed_paths(const GLRTable& table, std::uint32_t tokenizer_state, const LeveledGss& root,
                                           const TerminalsDisallowed& side_map) {
  const TerminalSet* listed = side_map.find(tokenizer_state);
  if (!listed) return std::nullopt;
  std::vector<std::uint32_t> tops = root_top_states(root);
  for (std::uint32_t t : *listed) {
    // With no tops this test fails for each terminal, so an empty stack gives no seed.
    if (!states_have_action_on_terminal(table, tops, t)) continue;
    return MaskSeed{tokenizer_state, std::make_shared<const std::vector<std::uint32_t>>(*listed),
                    std::make_shared<const std::vector<std::uint32_t>>(std::move(tops))};
  }
  return std::nullopt;
}

}  // namespace quarvel::compiler::glr
