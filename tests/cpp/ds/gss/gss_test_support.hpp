// Shared helpers of the GSS tests: explicit-stack models and comparisons.
#pragma once

#include <map>
#include <random>
#include <string>
#include <vector>

#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/gss_node.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "ds/stack_vecs/dyn_stack_vec.hpp"

namespace quarvel::ds::gss::testing {

using Values = std::vector<std::uint32_t>;

// A run of states pushed on `rest` (the empty stack by default).
inline GssNode seg(std::vector<std::uint32_t> values, GssNode rest = bottom_node()) {
  return push_run(stack_vecs::stack_vec_from_vec(std::move(values)), std::move(rest));
}

// value list -> side map text; side maps of equal lists joined.
using StackModel = std::map<Values, std::string>;

inline StackModel model_of(const LeveledGss& g) {
  auto stacks = enumerate_stacks<TerminalsDisallowed>(g, 1u << 20);
  std::map<Values, TerminalsDisallowed> joined;
  for (auto& s : *stacks) {
    auto [it, fresh] = joined.emplace(s.values, s.annotation);
    if (!fresh) it->second = side_map_join(it->second, s.annotation);
  }
  StackModel out;
  for (auto& [v, m] : joined) out.emplace(v, side_map_text(m));
  return out;
}

inline std::set<Values> value_set(const LeveledGss& g) {
  std::set<Values> out;
  for (auto& [v, m] : model_of(g)) out.insert(v);
  return out;
}

inline LeveledGss stacks_gss(const std::vector<Values>& stacks, const TerminalsDisallowed& m = TerminalsDisallowed::empty()) {
  std::vector<ExplicitStack> in;
  for (const auto& s : stacks) in.push_back({s, m});
  return gss_from_stacks(in);
}

// Random stacks over a small alphabet so that tops and tails collide often.
inline std::vector<ExplicitStack> random_stacks(std::mt19937& rng, int count, int max_len, int alphabet,
                                                const std::vector<TerminalsDisallowed>& maps) {
  std::vector<ExplicitStack> out;
  for (int i = 0; i < count; ++i) {
    ExplicitStack s;
    int len = static_cast<int>(rng() % (max_len + 1));
    for (int k = 0; k < len; ++k) s.values.push_back(rng() % alphabet);
    s.side_map = maps[rng() % maps.size()];
    out.push_back(std::move(s));
  }
  return out;
}

inline StackModel model_of_stacks(const std::vector<ExplicitStack>& stacks) {
  std::map<Values, TerminalsDisallowed> joined;
  for (const auto& s : stacks) {
    auto [it, fresh] = joined.emplace(s.values, s.side_map);
    if (!fresh) it->second = side_map_join(it->second, s.side_map);
  }
  StackModel out;
  for (auto& [v, m] : joined) out.emplace(v, side_map_text(m));
  return out;
}

}  // namespace quarvel::ds::gss::testing
