#include "import/json_schema/object/anyof_object_body.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/object/schema_helpers.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::grammar_expr_clone;

constexpr StateId START_STATE = 0;
constexpr StateId ACCEPT_STATE = 1;

struct Construction {
  ExprNFABuilder builder;
  std::map<ConstructionKey, StateId> keys;
  std::deque<ConstructionKey> worklist;

  Construction() {
    builder.nfa = automata::nfa_with_start_state();
    automata::nfa_set_final(builder.nfa, add_expr_nfa_state(builder));
  }
  StateId state_of(ConstructionKey key) {
    return state_for_key(builder.nfa.states, keys, worklist, std::move(key));
  }
  StateId known_state(const ConstructionKey& key) const {
    auto found = keys.find(key);
    if (found == keys.end()) throw InternalStop("no entry found for key");
    return found->second;
  }
  bool over_limit() const { return keys.size() > ANYOF_OBJECT_BODY_MAX_KEYS; }
};

std::uint16_t u16(std::size_t value) { return static_cast<std::uint16_t>(value); }

void add_member_path(SchemaLowerer& lowerer, ExprNFABuilder& builder, StateId from, const VariantMember& member,
                     bool after_first, StateId to) {
  std::vector<GrammarExpr> symbols;
  symbols.push_back(lower_literal_key(lowerer, after_first ? ", " : "", member.name));
  symbols.push_back(grammar_expr_clone(member.value));
  add_symbol_path(builder, from, std::move(symbols), to);
}

const VariantMember* reachable_named(const std::vector<VariantMember>& members, std::size_t position,
                                     const std::string& name, std::size_t* index) {
  for (std::size_t q : reachable_members(members, position)) {
    if (members[q].name == name) {
      *index = q;
      return &members[q];
    }
  }
  return nullptr;
}

bool first_variant_shares_a_member(const std::vector<ClosedVariant>& variants) {
  for (const VariantMember& member : variants.front().members) {
    const bool shared = std::all_of(variants.begin() + 1, variants.end(), [&](const ClosedVariant& other) {
      return std::any_of(other.members.begin(), other.members.end(), [&](const VariantMember& m) {
        return m.name == member.name && variant_values_equal(member, m);
      });
    });
    if (shared) return true;
  }
  return false;
}

std::optional<ExprNFABuilder> per_variant_construction(SchemaLowerer& lowerer, const std::vector<ClosedVariant>& variants) {
  Construction c;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const StateId state = c.state_of(ConstructionKey{{{u16(i), 0}}, false});
    automata::nfa_add_epsilon(c.builder.nfa, START_STATE, state);
  }
  while (!c.worklist.empty()) {
    if (c.over_limit()) return std::nullopt;
    const ConstructionKey key = std::move(c.worklist.front());
    c.worklist.pop_front();
    const StateId s = c.known_state(key);
    const auto [i, p] = key.pairs.front();
    const auto& members = variants[i].members;
    if (!required_at_or_after(members, p)) automata::nfa_add_epsilon(c.builder.nfa, s, ACCEPT_STATE);
    for (std::size_t q : reachable_members(members, p)) {
      const StateId target = c.state_of(ConstructionKey{{{i, u16(q + 1)}}, true});
      add_member_path(lowerer, c.builder, s, members[q], key.flag, target);
    }
  }
  return std::move(c.builder);
}

std::set<std::string> candidate_names(const std::vector<ClosedVariant>& variants, const ConstructionKey& key) {
  std::set<std::string> names;
  for (const auto& [v, p] : key.pairs) {
    const auto& members = variants[v].members;
    for (std::size_t q : reachable_members(members, p)) names.insert(members[q].name);
  }
  return names;
}

// Every pair reads `name` with a value equal to the first pair's: one step
// for all of them. Fills the target pairs.
bool merged_step(const std::vector<ClosedVariant>& variants, const ConstructionKey& key, const std::string& name,
                 ConstructionKey& target, const VariantMember** first) {
  if (key.pairs.size() < 2) return false;
  target.pairs.clear();
  target.flag = true;
  for (const auto& [v, p] : key.pairs) {
    std::size_t q = 0;
    const VariantMember* member = reachable_named(variants[v].members, p, name, &q);
    if (!member) return false;
    if (*first == nullptr) {
      *first = member;
    } else if (!variant_values_equal(**first, *member)) {
      return false;
    }
    target.pairs.emplace_back(v, u16(q + 1));
  }
  return true;
}

std::optional<ExprNFABuilder> merged_construction(SchemaLowerer& lowerer, const std::vector<ClosedVariant>& variants) {
  Construction c;
  ConstructionKey initial{{}, false};
  for (std::size_t i = 0; i < variants.size(); ++i) initial.pairs.emplace_back(u16(i), 0);
  automata::nfa_add_epsilon(c.builder.nfa, START_STATE, c.state_of(std::move(initial)));
  while (!c.worklist.empty()) {
    if (c.over_limit()) return std::nullopt;
    const ConstructionKey key = std::move(c.worklist.front());
    c.worklist.pop_front();
    const StateId s = c.known_state(key);
    const bool accepts = std::any_of(key.pairs.begin(), key.pairs.end(), [&](const auto& pair) {
      return !required_at_or_after(variants[pair.first].members, pair.second);
    });
    if (accepts) automata::nfa_add_epsilon(c.builder.nfa, s, ACCEPT_STATE);
    for (const std::string& name : candidate_names(variants, key)) {
      ConstructionKey target;
      const VariantMember* first = nullptr;
      if (merged_step(variants, key, name, target, &first)) {
        add_member_path(lowerer, c.builder, s, *first, key.flag, c.state_of(std::move(target)));
        continue;
      }
      for (const auto& [v, p] : key.pairs) {
        std::size_t q = 0;
        const VariantMember* member = reachable_named(variants[v].members, p, name, &q);
        if (!member) continue;
        const StateId to = c.state_of(ConstructionKey{{{v, u16(q + 1)}}, true});
        add_member_path(lowerer, c.builder, s, *member, key.flag, to);
      }
    }
  }
  return std::move(c.builder);
}

bool fits_construction_keys(const std::vector<ClosedVariant>& variants) {
  if (variants.size() > ANYOF_OBJECT_BODY_MAX_VARIANTS) return false;
  return std::all_of(variants.begin(), variants.end(), [](const ClosedVariant& variant) {
    return variant.members.size() <= ANYOF_OBJECT_BODY_MAX_MEMBERS;
  });
}

}  // namespace

bool variant_values_equal(const VariantMember& a, const VariantMember& b) {
  if (a.value_key && b.value_key) return *a.value_key == *b.value_key;
  return schema_kinds_equal(a.schema, b.schema);
}

std::vector<std::size_t> reachable_members(const std::vector<VariantMember>& members, std::size_t position) {
  std::vector<std::size_t> out;
  for (std::size_t q = position; q < members.size(); ++q) {
    out.push_back(q);
    if (members[q].required) break;
  }
  return out;
}

bool required_at_or_after(const std::vector<VariantMember>& members, std::size_t position) {
  return std::any_of(members.begin() + static_cast<std::ptrdiff_t>(std::min(position, members.size())), members.end(),
                     [](const VariantMember& m) { return m.required; });
}

GrammarExpr emit_anyof_object_body(SchemaLowerer& lowerer, ExprNFABuilder builder, bool accept_non_objects) {
  std::string name = fresh_name(lowerer, "json_anyof_object_body");
  ExprNFA nfa = minimize_expr_nfa(grammar::finish_expr_nfa(std::move(builder)));
  add_rule(lowerer, name, grammar::expr_nfa_expr(std::move(nfa)));
  GrammarExpr object = grammar::seq_expr({literal_expr("{"), ref_expr(name), literal_expr("}")});
  if (!accept_non_objects) return object;
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(std::move(object));
  for (const char* other : {"json_array", "JSON_STRING", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"}) {
    alternatives.push_back(ref_expr(other));
  }
  return json_schema::choice_expr(std::move(alternatives));
}

std::optional<GrammarExpr> lower_anyof_object_body(SchemaLowerer& lowerer, const std::vector<ClosedVariant>& variants,
                                                   bool accept_non_objects) {
  if (variants.empty() || !fits_construction_keys(variants)) return std::nullopt;
  std::optional<ExprNFABuilder> built;
  if (variants.size() >= 2 && !variants.front().members.empty() && first_variant_shares_a_member(variants)) {
    built = merged_construction(lowerer, variants);
  }
  if (!built) built = per_variant_construction(lowerer, variants);
  if (!built) return std::nullopt;
  return emit_anyof_object_body(lowerer, std::move(*built), accept_non_objects);
}

}  // namespace quarvel::import::json_schema
