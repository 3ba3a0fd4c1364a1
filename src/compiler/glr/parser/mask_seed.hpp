// The seed of a dynamic mask walk: for one tokenizer state, the terminals
// the side map lists under it and the GSS's distinct top states, given only
// when some top state has an action on some listed terminal.
//
// Users: the dynamic mask (its seeded walk).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "compiler/glr/table/table.hpp"
#include "ds/gss/leveled_gss.hpp"

namespace quarvel::compiler::glr {

struct MaskSeed {
  std::uint32_t tokenizer_state = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> terminals;  // ascending
  std::shared_ptr<const std::vector<std::uint32_t>> top_states;
};

std::optional<MaskSeed> collect_seed_paths(const GLRTable& table, std::uint32_t tokenizer_state,
                                           const ds::gss::LeveledGss& root, const ds::gss::TerminalsDisallowed& side_map);

}  // namespace quarvel::compiler::glr
