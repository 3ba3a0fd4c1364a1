/*
 * Turns the members and their dependencies into bit masks, where bit k stands for member k, then
 * lays out an automaton whose states stand for the set of members read so far. Reading or skipping
 * a member moves one layer on. The masks are consulted only at the last layer, where they pick the
 * final states, so a dependency may point to an earlier or a later member alike.
 */
#include "import/json_schema/object/dependencies.hpp"

#include "import/json_schema/object/automaton_helpers.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/object/closed_objects.hpp"
#include "import/json_schema/object/member_exprs.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

struct Masks {
  std::uint64_t required = 0;
  // Triggers that depend on a name outside the members; a subset holding one is rejected.
  std::uint64_t impossible = 0;
  std::vector<std::uint64_t> deps;
};

Masks dependency_masks(const std::vector<ObjectMember>& members,
                       const std::map<std::string, std::set<std::string>>& dependent_required) {
  Masks masks;
  masks.deps.assign(members.size(), 0);
  std::map<std::string, std::size_t> index;
  for (std::size_t k = 0; k < members.size(); ++k) {
    index.emplace(members[k].name, k);
    if (members[k].required) masks.required |= std::uint64_t{1} << k;
  }
  for (const auto& [trigger, dependents] : dependent_required) {
    auto t = index.find(trigger);
    if (t == index.end()) continue;
    for (const std::string& dependent : dependents) {
      auto d = index.find(dependent);
      if (d == index.end()) {
        masks.impossible |= std::uint64_t{1} << t->second;
      } else {
        masks.deps[t->second] |= std::uint64_t{1} << d->second;
      }
    }
  }
  return masks;
}

// With a at bit 0, b at bit 1, b required and a depending on b, required and deps[0] are both
// 0b10: subsets 0b10 and 0b11 pass, 0b00 and 0b01 fail.
bool subset_accepted(const Masks& masks, std::uint64_t subset) {
  if ((subset & masks.required) != masks.required || (subset & masks.impossible) != 0) return false;
  for (std::size_t t = 0; t < masks.deps.size(); ++t) {
    if ((subset >> t & 1) && (subset & masks.deps[t]) != masks.deps[t]) return false;
  }
  return true;
}

}  // namespace

GrammarExpr lower_property_dependencies(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                        const std::map<std::string, std::set<std::string>>& dependent_required) {
  const std::size_t n = members.size();
  // Must come before the masks are built: member indexes serve as shift counts, and the last layer
  // alone holds 2^n subsets.
  if (n > MAX_DEPENDENT_PROPERTIES) {
    throw ConstraintError::grammar_parse("property dependencies support at most " +
                                         std::to_string(MAX_DEPENDENT_PROPERTIES) + " fixed properties");
  }
  const Masks masks = dependency_masks(members, dependent_required);
  std::vector<std::pair<GrammarExpr, GrammarExpr>> parts;
  for (const auto& member : members) parts.push_back(split_first(member.first_form));
  ExprNFABuilder builder;
  builder.nfa = automata::nfa_with_start_state();
  // layers[h][2 * subset + kind]: kind 0 before any member, 1 after one.
  std::vector<std::vector<StateId>> layers(n + 1);
  for (std::size_t h = 0; h <= n; ++h) {
    for (std::uint64_t slot = 0; slot < (std::uint64_t{1} << h); ++slot) {
      layers[h].push_back(add_expr_nfa_state(builder));
      layers[h].push_back(add_expr_nfa_state(builder));
    }
  }
  // The automaton's own start state takes the slot for nothing read. With no members this is also
  // the last layer, so the empty body is accepted.
  layers[0][0] = builder.nfa.starts.front();
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t bit = std::uint64_t{1} << k;
    for (std::uint64_t u = 0; u < (std::uint64_t{1} << k); ++u) {
      for (int kind = 0; kind < 2; ++kind) {
        const StateId from = layers[k][2 * u + kind];
        // Skipping keeps both subset and kind. A required member gets no such edge, so a path can
        // only go on by reading it.
        if (!members[k].required) automata::nfa_add_epsilon(builder.nfa, from, layers[k + 1][2 * u + kind]);
        std::vector<GrammarExpr> symbols;
        if (kind == 1) symbols.push_back(item_separator_expr());
        symbols.push_back(grammar::grammar_expr_clone(parts[k].first));
        symbols.push_back(grammar::grammar_expr_clone(parts[k].second));
        // For k = 1, u = 1 and kind 1 the path runs from layers[1][3] to layers[2][7]: bit 1 joins
        // the subset.
        add_sequence_path(builder, from, symbols, layers[k + 1][2 * (u | bit) + 1]);
      }
    }
  }
  for (std::uint64_t l = 0; l < (std::uint64_t{1} << n); ++l) {
    if (!subset_accepted(masks, l)) continue;
    automata::nfa_set_final(builder.nfa, layers[n][2 * l]);
    automata::nfa_set_final(builder.nfa, layers[n][2 * l + 1]);
  }
  return emit_object_automaton(lowerer, std::move(builder));
}

}  // namespace quarvel::import::json_schema
