/*
 * Builds one automaton that reads the members of any one of several closed variants and wraps it,
 * minimized, as a rule between braces. Both constructions run the same worklist loop over a
 * Construction: take a key, look up its state, link it to the accepting state if nothing required
 * is left, then add one path per readable member to the state of the key that follows. Asking for
 * that state is what queues new keys, so the loop ends once no unseen key turns up.
 * lower_anyof_object_body picks the construction and hands the finished builder to
 * emit_anyof_object_body.
 */
#include "import/json_schema/object/anyof_object_body.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/object/members.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::grammar_expr_clone;

// The Construction constructor creates these two states in this order, before any key gets one, so
// key states are numbered from 2.
constexpr StateId START_STATE = 0;
constexpr StateId ACCEPT_STATE = 1;

// The automaton being built, with its key table and queue. Each attempt makes its own, so giving
// up on one leaves no states behind for the next.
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
  // Every key taken from the worklist was entered in the map by state_of when it was queued, so a
  // miss means that invariant is broken.
  StateId known_state(const ConstructionKey& key) const {
    auto found = keys.find(key);
    if (found == keys.end()) throw InternalStop("no entry found for key");
    return found->second;
  }
  // Checked before each key: one key adds at most one path per member of
  // the variants it stands for.
  bool over_limit() const { return keys.size() > ANYOF_OBJECT_BODY_MAX_KEYS || paths > MAX_OBJECT_MEMBER_PATHS; }

  // Counted apart from the keys because several paths can lead to a state that already exists,
  // which grows the automaton without adding a key.
  std::uint64_t paths = 0;
};

// Narrows without a check. fits_construction_keys has to pass first: with 65535 members the
// position after the last one is 65535, the largest value that still fits.
std::uint16_t u16(std::size_t value) { return static_cast<std::uint16_t>(value); }

// The separator is lowered as part of the key literal, so no separate separator state is needed;
// the first member of an object gets an empty prefix. The value is cloned because the same member
// can be read from several states.
void add_member_path(SchemaLowerer& lowerer, Construction& c, StateId from, const VariantMember& member,
                     bool after_first, StateId to) {
  ++c.paths;
  std::vector<GrammarExpr> symbols;
  symbols.push_back(lower_literal_key(lowerer, after_first ? ", " : "", member.name));
  symbols.push_back(grammar_expr_clone(member.value));
  add_symbol_path(c.builder, from, std::move(symbols), to);
}

// One pass over every member: a first-variant member stays a candidate
// while each further variant has an equal member of its name.
bool first_variant_shares_a_member(const std::vector<ClosedVariant>& variants) {
  // Needs a non-empty list. The index holds views into the names of the first variant, which
  // outlive it, and emplace keeps the first position if a name occurs twice.
  const auto& first = variants.front().members;
  std::map<std::string_view, std::size_t> index;
  for (std::size_t q = 0; q < first.size(); ++q) index.emplace(first[q].name, q);
  std::vector<bool> shared(first.size(), true);
  std::vector<bool> seen(first.size());
  for (std::size_t v = 1; v < variants.size(); ++v) {
    std::fill(seen.begin(), seen.end(), false);
    for (const VariantMember& m : variants[v].members) {
      auto found = index.find(m.name);
      if (found != index.end() && variant_values_equal(first[found->second], m)) seen[found->second] = true;
    }
    // A member must survive every round. With a and b in the first variant, a second variant
    // sharing only b clears a, a third sharing only a then clears b, and the answer is false.
    for (std::size_t q = 0; q < first.size(); ++q) shared[q] = shared[q] && seen[q];
  }
  return std::find(shared.begin(), shared.end(), true) != shared.end();
}

// A key is one pair (variant, next position) plus whether a member was already read. For an
// optional a followed by a required b, (0,0) reads a to (0,1) or b to (0,2); (0,1) reads only b,
// and (0,2) accepts.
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
    // The keys of this construction hold exactly one pair, so the front is the whole of it.
    const auto [i, p] = key.pairs.front();
    const auto& members = variants[i].members;
    if (!required_at_or_after(members, p)) automata::nfa_add_epsilon(c.builder.nfa, s, ACCEPT_STATE);
    for (std::size_t q : reachable_members(members, p)) {
      const StateId target = c.state_of(ConstructionKey{{{i, u16(q + 1)}}, true});
      add_member_path(lowerer, c, s, members[q], key.flag, target);
    }
  }
  // A member of a local object is not moved implicitly on return; without the move the builder
  // would be copied.
  return std::move(c.builder);
}

struct Reading {
  std::uint16_t variant;
  std::size_t member;
};

// The members every pair of a key can read next, by name (byte order), each
// name's readings in pair order.
std::map<std::string, std::vector<Reading>> readings_by_name(const std::vector<ClosedVariant>& variants,
                                                             const ConstructionKey& key) {
  std::map<std::string, std::vector<Reading>> names;
  // A pair contributes the members up to its next required one, so a name missing here for some
  // pair cannot be read next by that variant.
  for (const auto& [v, p] : key.pairs) {
    const auto& members = variants[v].members;
    for (std::size_t q : reachable_members(members, p)) names[members[q].name].push_back({v, q});
  }
  return names;
}

const VariantMember& member_of(const std::vector<ClosedVariant>& variants, const Reading& r) {
  return variants[r.variant].members[r.member];
}

// Every pair reads the name, all with a value equal to the first pair's:
// one step for all of them.
bool is_merged_step(const std::vector<ClosedVariant>& variants, const ConstructionKey& key,
                    const std::vector<Reading>& readings) {
  // With names unique within a variant, as many readings as pairs means that each pair reads the
  // name. A lone pair needs no merging, since the separate step leads it to the same key.
  if (key.pairs.size() < 2 || readings.size() != key.pairs.size()) return false;
  const VariantMember& first = member_of(variants, readings.front());
  return std::all_of(readings.begin() + 1, readings.end(),
                     [&](const Reading& r) { return variant_values_equal(first, member_of(variants, r)); });
}

// A key holds the pairs of all variants still possible. For {a, b} and {a, c}, all required and
// with equal a, the key (0,0),(1,0) reads a once to (0,1),(1,1); there b leads to (0,2) alone and
// c to (1,2) alone.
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
    // One variant with nothing required left is enough, because the text read so far is then a
    // whole body of that variant.
    const bool accepts = std::any_of(key.pairs.begin(), key.pairs.end(), [&](const auto& pair) {
      return !required_at_or_after(variants[pair.first].members, pair.second);
    });
    if (accepts) automata::nfa_add_epsilon(c.builder.nfa, s, ACCEPT_STATE);
    for (const auto& [name, readings] : readings_by_name(variants, key)) {
      if (is_merged_step(variants, key, readings)) {
        ConstructionKey target{{}, true};
        for (const Reading& r : readings) target.pairs.emplace_back(r.variant, u16(r.member + 1));
        // The values are equal, so the first reading can stand for all of them, and the key moves
        // every pair past its own member, whose position may differ between variants.
        add_member_path(lowerer, c, s, member_of(variants, readings.front()), key.flag, c.state_of(std::move(target)));
        continue;
      }
      // Each reading goes on alone and the other variants are dropped from its key. Unequal values
      // under one name thus fork into separate states, which keeps the later members tied to the
      // value actually read.
      for (const Reading& r : readings) {
        const StateId to = c.state_of(ConstructionKey{{{r.variant, u16(r.member + 1)}}, true});
        add_member_path(lowerer, c, s, member_of(variants, r), key.flag, to);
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

// When both sides have a key, the keys alone decide, for unequal as well as equal; the schemas are
// compared only if one is missing. Names are not compared, so callers match those themselves.
bool variant_values_equal(const VariantMember& a, const VariantMember& b) {
  if (a.value_key && b.value_key) return *a.value_key == *b.value_key;
  return schema_kinds_equal(a.schema, b.schema);
}

// With a and b optional, c required and d after it, position 0 gives 0, 1, 2 and not 3, since c
// cannot be skipped. A position at the end gives an empty list.
std::vector<std::size_t> reachable_members(const std::vector<VariantMember>& members, std::size_t position) {
  std::vector<std::size_t> out;
  for (std::size_t q = position; q < members.size(); ++q) {
    out.push_back(q);
    if (members[q].required) break;
  }
  return out;
}

bool required_at_or_after(const std::vector<VariantMember>& members, std::size_t position) {
  // Clamping keeps the iterator within the vector when the position lies past the end; the answer
  // is then false.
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
  // These references cover the JSON types other than object, so together with the object every
  // kind of value is accepted.
  for (const char* other : {"json_array", "JSON_STRING", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"}) {
    alternatives.push_back(ref_expr(other));
  }
  return json_schema::choice_expr(std::move(alternatives));
}

std::optional<GrammarExpr> lower_anyof_object_body(SchemaLowerer& lowerer, const std::vector<ClosedVariant>& variants,
                                                   bool accept_non_objects) {
  if (variants.empty() || !fits_construction_keys(variants)) return std::nullopt;
  std::optional<ExprNFABuilder> built;
  // The size test matters: with a single variant no round of the comparison would run and each of
  // its members would count as shared.
  if (variants.size() >= 2 && !variants.front().members.empty() && first_variant_shares_a_member(variants)) {
    built = merged_construction(lowerer, variants);
  }
  // Reached when merging does not apply or grew too large. Keys here are bounded by the sum of
  // member count plus one over the variants, so three variants of ten members need at most 33,
  // whereas merged keys combine positions of several variants.
  if (!built) built = per_variant_construction(lowerer, variants);
  if (!built) return std::nullopt;
  return emit_anyof_object_body(lowerer, std::move(*built), accept_non_objects);
}

}  // namespace quarvel::import::json_schema
