/*
 * Builds the brace-wrapped bodies for objects whose declared members may be followed by free
 * entries. Both entry points name one prefix rule per possible last member, add a rule for a
 * non-empty run of free entries, and list the ways a body may end as alternatives of one choice.
 * Because that run is never empty, the separator in front of it always has an entry behind it.
 */
#include "import/json_schema/object/open_objects.hpp"

#include "import/json_schema/object/closed_objects.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::grammar_expr_clone;

// One free entry, then any number of (separator, entry).
std::string add_free_entries_rule(SchemaLowerer& lowerer, const GrammarExpr& entry) {
  std::string name = fresh_name(lowerer, "json_open_object_free_nonempty");
  GrammarExpr more = grammar::repeat_expr(grammar::RepeatQuantifier::zero_or_more(),
                                          grammar::seq_expr({item_separator_expr(), grammar_expr_clone(entry)}));
  add_rule(lowerer, name, grammar::seq_expr({grammar_expr_clone(entry), std::move(more)}));
  return name;
}

GrammarExpr then_free(const std::string& rule, const std::string& free) {
  return grammar::seq_expr({ref_expr(rule), item_separator_expr(), ref_expr(free)});
}

}  // namespace

// The empty body and the body of free entries alone are offered unconditionally, so a list holding
// a required member would admit objects without it; callers must pass optional members only. With
// members a and b the choice holds: nothing, free, a, a then free, the prefix ending in b, and
// that prefix then free.
GrammarExpr lower_open_object_prefix(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                     const GrammarExpr& free_entry) {
  std::vector<std::string> prefixes = add_member_prefix_rules(lowerer, members, "json_open_object_prefix");
  std::string free = add_free_entries_rule(lowerer, free_entry);
  std::vector<GrammarExpr> body;
  body.push_back(grammar::epsilon_expr());
  body.push_back(ref_expr(free));
  for (std::size_t j = 1; j <= members.size(); ++j) {
    const bool rest_optional = std::none_of(members.begin() + static_cast<std::ptrdiff_t>(j), members.end(),
                                            [](const ObjectMember& m) { return m.required; });
    if (!rest_optional) continue;
    body.push_back(ref_expr(prefixes[j - 1]));
    body.push_back(then_free(prefixes[j - 1], free));
  }
  return braced(json_schema::choice_expr(std::move(body)));
}

GrammarExpr lower_open_object_with_required_prefix(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                                   std::size_t leading, const GrammarExpr& free_entry) {
  // With no leading member the head would be empty and the separated tail would open with a
  // separator.
  if (leading == 0 || leading > members.size()) internal_stop("required prefix count out of range");
  const std::uint64_t optional = members.size() - leading;
  // The optional member at position k gets k alternatives, so 3 optional members cost 1 + 2 + 3 =
  // 6; the limit is checked before any rule is added.
  check_member_path_limit(optional * (optional + 1) / 2);
  std::vector<GrammarExpr> required;
  for (std::size_t i = 0; i < leading; ++i) {
    required.push_back(grammar_expr_clone(i == 0 ? members[i].first_form : members[i].rest_form));
  }
  GrammarExpr head = json_schema::seq_expr(std::move(required));
  std::vector<std::string> prefixes;
  for (std::size_t j = leading; j < members.size(); ++j) {
    std::vector<GrammarExpr> alternatives;
    // An optional member that opens the tail takes its first form, since the separator after the
    // head is written once in `separated_tail`.
    alternatives.push_back(grammar_expr_clone(members[j].first_form));
    for (const std::string& earlier : prefixes) {
      alternatives.push_back(grammar::seq_expr({ref_expr(earlier), grammar_expr_clone(members[j].rest_form)}));
    }
    std::string name = fresh_name(lowerer, "json_open_object_prefix");
    add_rule(lowerer, name, json_schema::choice_expr(std::move(alternatives)));
    prefixes.push_back(std::move(name));
  }
  std::string free = add_free_entries_rule(lowerer, free_entry);
  std::vector<GrammarExpr> tail;
  tail.push_back(ref_expr(free));
  for (const std::string& prefix : prefixes) {
    tail.push_back(ref_expr(prefix));
    tail.push_back(then_free(prefix, free));
  }
  GrammarExpr separated_tail = grammar::seq_expr({grammar_expr_clone(head), item_separator_expr(), json_schema::choice_expr(std::move(tail))});
  return braced(json_schema::choice_expr({std::move(head), std::move(separated_tail)}));
}

}  // namespace quarvel::import::json_schema
