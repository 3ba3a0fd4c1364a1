// The set of stacks (their state values) of a GSS, for tests that compare
// results regardless of how the nodes are shared.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "compiler/glr/parser/advance_checks.hpp"

namespace quarvel::test_support {

inline std::set<std::vector<std::uint32_t>> values_of(const ds::gss::LeveledGss& g) {
  std::set<std::vector<std::uint32_t>> out;
  for (auto& s : compiler::glr::canonical_stack_list(g)) out.insert(s.values);
  return out;
}

}  // namespace quarvel::test_support
