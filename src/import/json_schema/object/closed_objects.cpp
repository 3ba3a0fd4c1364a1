/*
 * Lowers an ordered member list to an object expression in braces, either as a chain of ordinary
 * rules or as one automaton. Members keep their list order and optional ones are skipped by
 * epsilon moves or by leaving out a prefix rule. What has to be remembered between members, such
 * as whether a separator is due or a group was already used, is held in the choice of state. The
 * two automata built here end in emit_object_automaton, which minimizes them and so removes states
 * that the regular numbering created but no path reaches. The member path limit is checked before
 * anything is built.
 */
#include "import/json_schema/object/closed_objects.hpp"

#include <array>

#include "import/json_schema/object/automaton_helpers.hpp"
#include "import/json_schema/object/fixed_object.hpp"
#include "import/json_schema/object/member_exprs.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::grammar_expr_clone;

// One transition with the whole expression as its symbol; unlike add_symbol_path it neither splits
// keys nor opens alternations.
void add_label(ExprNFABuilder& builder, StateId from, const GrammarExpr& symbol, StateId to) {
  automata::nfa_add_transition(builder.nfa, from, grammar::intern_expr_nfa_symbol(builder, symbol), to);
}

GrammarExpr separated_item(const GrammarExpr& expr) {
  return grammar::seq_expr({item_separator_expr(), grammar_expr_clone(expr)});
}

// State (p, after_first, at_least_one_seen, exclusive_seen) at index p*8 + bits.
struct CounterStates {
  // For p = 2 with a member read, no at-least-one member and an exclusive one, the index is 16 + 4
  // + 1 = 21. The table must hold 8 * (n + 1) ids, because the layer after the last member is used
  // too.
  std::vector<StateId> ids;
  StateId at(std::size_t p, bool a, bool b, bool c) const {
    return ids[p * 8 + (a ? 4 : 0) + (b ? 2 : 0) + (c ? 1 : 0)];
  }
};

// Runs through one layer of eight states per member position, the three flags being part of the
// state. With x and y optional and both exclusive, reading x leads to index 13; y can then only be
// skipped, to 21, which accepts if no at-least-one member is demanded.
GrammarExpr counter_automaton(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                              const std::optional<GrammarExpr>& extra_entry, bool require_at_least_one,
                              bool exactly_one) {
  const std::size_t n = members.size();
  ExprNFABuilder builder;
  builder.nfa = automata::nfa_with_start_state();
  CounterStates states;
  for (std::size_t i = 0; i < 8 * (n + 1); ++i) {
    // Index 0, nothing read and no flag set, has to be the automaton's start state; the others are
    // fresh.
    states.ids.push_back(i == 0 ? builder.nfa.starts.front() : add_expr_nfa_state(builder));
  }
  for (std::size_t p = 0; p < n; ++p) {
    const ObjectMember& m = members[p];
    const GrammarExpr first = grammar_expr_clone(m.first_form);
    const GrammarExpr rest = separated_item(m.first_form);
    for (int bits = 0; bits < 8; ++bits) {
      const bool a = bits & 4, b = bits & 2, c = bits & 1;
      const StateId from = states.at(p, a, b, c);
      // Skipping moves one layer on with the flags unchanged.
      if (!m.required) automata::nfa_add_epsilon(builder.nfa, from, states.at(p + 1, a, b, c));
      // A second exclusive member is never readable, whatever the value of exactly_one. If that
      // member is also required there is no skip either, and this state is a dead end.
      if (c && m.in_exclusive_set) continue;
      add_label(builder, from, a ? rest : first, states.at(p + 1, true, b || m.in_at_least_one_set, c || m.in_exclusive_set));
    }
  }
  // Since the transitions already allow at most one exclusive member, exactly_one only has to add
  // that one was seen.
  auto accepting = [&](bool b, bool c) { return (b || !require_at_least_one) && (c || !exactly_one); };
  for (int bits = 0; bits < 8; ++bits) {
    if (accepting(bits & 2, bits & 1)) automata::nfa_set_final(builder.nfa, states.at(n, bits & 4, bits & 2, bits & 1));
  }
  if (extra_entry) {
    const GrammarExpr entry_rest = separated_item(*extra_entry);
    // One tail per combination of the two group flags, because extra entries do not change them: a
    // body that lacks a demanded member stays unaccepted however many entries follow. Entries
    // start from the last layer, so they come after all declared members.
    for (int pair = 0; pair < 4; ++pair) {
      const bool b = pair & 2, c = pair & 1;
      const StateId tail = add_expr_nfa_state(builder);
      if (accepting(b, c)) automata::nfa_set_final(builder.nfa, tail);
      add_label(builder, states.at(n, false, b, c), *extra_entry, tail);
      add_label(builder, states.at(n, true, b, c), entry_rest, tail);
      add_label(builder, tail, entry_rest, tail);
    }
  }
  return emit_object_automaton(lowerer, std::move(builder));
}

// Keys of the entry automaton: split literal keys and multi-byte literals
// into their pieces; a key alternation stays one symbol, which the path
// opens into parallel transitions.
std::vector<GrammarExpr> path_symbols(const GrammarExpr& key, const GrammarExpr& value, bool separated_first) {
  std::vector<GrammarExpr> symbols;
  if (separated_first) symbols.push_back(item_separator_expr());
  // key_symbols returns successive steps, and an alternation opened there would be read as one
  // alternative after another.
  if (key.as<GrammarExpr::Choice>()) {
    symbols.push_back(grammar_expr_clone(key));
  } else {
    for (auto& piece : key_symbols(grammar_expr_clone(key))) symbols.push_back(std::move(piece));
  }
  symbols.push_back(grammar_expr_clone(value));
  return symbols;
}

}  // namespace

// Consumes the builder; whatever states it marked final decide where the body may end, and the
// braces are added outside the rule.
GrammarExpr emit_object_automaton(SchemaLowerer& lowerer, ExprNFABuilder builder) {
  std::string name = fresh_name(lowerer, "json_closed_object_body");
  ExprNFA nfa = minimize_expr_nfa(grammar::finish_expr_nfa(std::move(builder)));
  add_rule(lowerer, name, grammar::expr_nfa_expr(std::move(nfa)));
  return grammar::seq_expr({literal_expr("{"), ref_expr(name), literal_expr("}")});
}

// Rule k reads every valid run of members that ends with member k. For a required, b and c
// optional, the rules are a; rule 1 then b; and rule 1 then c or rule 2 then c. References point
// only to lower-numbered rules, so the rules have to be made in ascending order.
std::vector<std::string> add_member_prefix_rules(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                                 const std::string& prefix) {
  check_member_path_limit(member_path_count(members));
  std::vector<std::string> names;
  for (std::size_t k = 1; k <= members.size(); ++k) {
    const ObjectMember& last = members[k - 1];
    std::vector<GrammarExpr> alternatives;
    // Walking i down from k-1, a required member between stops every
    // earlier start; the alternatives are then put back in ascending order.
    for (std::size_t i = k; i-- > 0;) {
      // Nothing stands before the member, so it is the first one read and takes the form without a
      // separator.
      if (i == 0) {
        alternatives.push_back(grammar_expr_clone(last.first_form));
      } else {
        alternatives.push_back(grammar::seq_expr({ref_expr(names[i - 1]), grammar_expr_clone(last.rest_form)}));
      }
      if (i > 0 && members[i - 1].required) break;
    }
    std::reverse(alternatives.begin(), alternatives.end());
    std::string name = fresh_name(lowerer, prefix);
    add_rule(lowerer, name, json_schema::choice_expr(std::move(alternatives)));
    names.push_back(std::move(name));
  }
  return names;
}

// The body may end at member j only if all later members are optional. For a required, b and c
// optional, all three prefix rules qualify; were c required, only the third would. An empty member
// list leaves just the epsilon alternative.
GrammarExpr lower_closed_object_prefix(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members) {
  std::vector<std::string> prefixes = add_member_prefix_rules(lowerer, members, "json_closed_object_prefix");
  std::vector<GrammarExpr> body;
  const bool any_required = std::any_of(members.begin(), members.end(), [](const ObjectMember& m) { return m.required; });
  if (!any_required) body.push_back(grammar::epsilon_expr());
  for (std::size_t j = 1; j <= members.size(); ++j) {
    const bool rest_optional = std::none_of(members.begin() + static_cast<std::ptrdiff_t>(j), members.end(),
                                            [](const ObjectMember& m) { return m.required; });
    if (rest_optional) body.push_back(ref_expr(prefixes[j - 1]));
  }
  return grammar::seq_expr({literal_expr("{"), json_schema::choice_expr(std::move(body)), literal_expr("}")});
}

// The two group flags have an effect only if some member belongs to a set; otherwise the fixed
// automaton is used and they are not consulted.
GrammarExpr lower_closed_object_body(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                     const std::optional<GrammarExpr>& extra_entry, bool require_at_least_one,
                                     bool exactly_one) {
  // Every form below reads the members in order, any optional one skipped.
  check_member_path_limit(member_path_count(members));
  const bool grouped = std::any_of(members.begin(), members.end(), [](const ObjectMember& m) {
    return m.in_at_least_one_set || m.in_exclusive_set;
  });
  if (!grouped) return lower_fixed_object_automaton(lowerer, members, extra_entry);
  return counter_automaton(lowerer, members, extra_entry, require_at_least_one, exactly_one);
}

// Keeps up to three lanes over the positions: nothing read, something read, and separator just
// read. The third exists only when a member can be skipped, because the separator is then read
// before it is known which member or entry follows. With all members required, the separator is
// simply the first symbol of the next path.
GrammarExpr lower_closed_object_with_entries(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                             const std::vector<GrammarExpr>& entries) {
  check_member_path_limit(member_path_count(members));
  const std::size_t n = members.size();
  const bool some_optional = std::any_of(members.begin(), members.end(), [](const ObjectMember& m) { return !m.required; });
  ExprNFABuilder builder;
  builder.nfa = automata::nfa_with_start_state();
  std::vector<StateId> none_read(n + 1), some_read(n + 1), separated_at;
  for (std::size_t p = 0; p <= n; ++p) {
    none_read[p] = p == 0 ? builder.nfa.starts.front() : add_expr_nfa_state(builder);
    some_read[p] = add_expr_nfa_state(builder);
    if (some_optional) separated_at.push_back(add_expr_nfa_state(builder));
  }
  const GrammarExpr separator = item_separator_expr();
  for (std::size_t p = 0; p < n; ++p) {
    auto [key, value] = split_first(members[p].first_form);
    if (!members[p].required) {
      automata::nfa_add_epsilon(builder.nfa, none_read[p], none_read[p + 1]);
      automata::nfa_add_epsilon(builder.nfa, some_read[p], some_read[p + 1]);
      // Skipping after a separator stays in the separated lane, which is never final, so a
      // trailing separator is not accepted.
      if (some_optional) automata::nfa_add_epsilon(builder.nfa, separated_at[p], separated_at[p + 1]);
    }
    add_symbol_path(builder, none_read[p], path_symbols(key, value, false), some_read[p + 1]);
    if (some_optional) {
      add_label(builder, some_read[p], separator, separated_at[p]);
      add_symbol_path(builder, separated_at[p], path_symbols(key, value, false), some_read[p + 1]);
    } else {
      add_symbol_path(builder, some_read[p], path_symbols(key, value, true), some_read[p + 1]);
    }
  }
  // This state is reached only by skipping every member, or at once when there are none, so the
  // empty object is accepted exactly when nothing is required.
  automata::nfa_set_final(builder.nfa, none_read[n]);
  automata::nfa_set_final(builder.nfa, some_read[n]);
  const StateId tail = add_expr_nfa_state(builder);
  automata::nfa_set_final(builder.nfa, tail);
  // Flattened once because the same pairs leave from several states below; path_symbols clones
  // them for each use.
  std::vector<std::pair<GrammarExpr, GrammarExpr>> pairs;
  for (const auto& entry : entries) {
    for (auto& pair : member_variant_pairs(entry)) pairs.push_back(std::move(pair));
  }
  for (const auto& [k, v] : pairs) add_symbol_path(builder, none_read[n], path_symbols(k, v, false), tail);
  if (!some_optional) {
    for (const auto& [k, v] : pairs) add_symbol_path(builder, some_read[n], path_symbols(k, v, true), tail);
    for (const auto& [k, v] : pairs) add_symbol_path(builder, tail, path_symbols(k, v, true), tail);
  } else {
    add_label(builder, some_read[n], separator, separated_at[n]);
    for (const auto& [k, v] : pairs) add_symbol_path(builder, separated_at[n], path_symbols(k, v, false), tail);
    // Not final, so after an entry a separator must be followed by another entry, which leads back
    // to the tail.
    const StateId again = add_expr_nfa_state(builder);
    add_label(builder, tail, separator, again);
    for (const auto& [k, v] : pairs) add_symbol_path(builder, again, path_symbols(k, v, false), tail);
  }
  return emit_object_automaton(lowerer, std::move(builder));
}

}  // namespace quarvel::import::json_schema
