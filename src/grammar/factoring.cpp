/*
 * Moves shared parts of rule bodies into helper rules. Unless the fast path returns the grammar
 * untouched, the bodies go into a `FactoringContext`, where same-named rules are merged and
 * recursive rules found; each eligible body is then walked down to its choices, which are split
 * and regrouped. The merged bodies and the recursive names stay fixed during that walk, while the
 * output rules, their names and the helper memo grow. The recursive names must therefore be
 * complete before the first choice is factored.
 */
#include "grammar/factoring.hpp"

#include <chrono>

#include "grammar/internal/expr_children.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::grammar {

namespace {

// Looks at the expression alone: a reference to a rule that holds such a construct does not count,
// since no rule bodies are at hand.
bool contains_byte_level_construct(const GrammarExpr& expr) {
  switch (expr.kind()) {
    case GrammarExprKind::CharClass:
    case GrammarExprKind::Regex:
    case GrammarExprKind::LexerDfa:
    case GrammarExprKind::Any:
      return true;
    default:
      break;
  }
  bool found = false;
  for_each_child_expr(expr, [&](const GrammarExpr& child) { found = found || contains_byte_level_construct(child); });
  return found;
}

bool factorable_name(const std::string& name) { return !name.empty() && name.front() == '_'; }

// Tarjan's strongly connected components, iterative so that long reference
// chains cannot exhaust the stack. A rule is recursive when its component has
// more than one rule or it references itself.
NameSet find_recursive_rules(const std::vector<std::string>& names,
                             const platform::FlatHashMap<std::string, GrammarExpr>& bodies) {
  platform::FlatHashMap<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < names.size(); ++i) index_of.emplace(names[i], i);
  std::vector<std::vector<std::size_t>> edges(names.size());
  std::vector<bool> self_loop(names.size(), false);
  for (std::size_t i = 0; i < names.size(); ++i) {
    NameSet referenced;
    collect_referenced_names(bodies.at(names[i]), referenced);
    for (const auto& name : referenced) {
      auto found = index_of.find(name);
      // A name without a rule in the list gets no edge, so it can never make a rule recursive.
      if (found == index_of.end()) continue;
      edges[i].push_back(found->second);
      // Noted apart because a component of one rule looks the same with or without a reference to
      // itself.
      if (found->second == i) self_loop[i] = true;
    }
  }
  constexpr std::size_t UNSEEN = SIZE_MAX;
  std::vector<std::size_t> order(names.size(), UNSEEN), low(names.size(), 0);
  std::vector<bool> on_stack(names.size(), false);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // (node, next edge)
  std::size_t counter = 0;
  NameSet recursive;
  for (std::size_t root = 0; root < names.size(); ++root) {
    if (order[root] != UNSEEN) continue;
    frames.push_back({root, 0});
    order[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!frames.empty()) {
      // Both are references into `frames`, which the push_back below may reallocate. The edge
      // counter is advanced before that push, and neither is read after it.
      auto& [node, next] = frames.back();
      if (next < edges[node].size()) {
        std::size_t target = edges[node][next++];
        if (order[target] == UNSEEN) {
          order[target] = low[target] = counter++;
          stack.push_back(target);
          on_stack[target] = true;
          frames.push_back({target, 0});
        } else if (on_stack[target]) {
          // Only targets still on the stack count; one already popped belongs to a finished
          // component and must not lower this node.
          low[node] = std::min(low[node], order[target]);
        }
        continue;
      }
      // Copied, because pop_back ends the life of the frame that `node` refers to.
      std::size_t finished = node;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[finished]);
      // Equality marks the first-visited rule of a component, with the other members above it on
      // the stack. For A -> B and B -> A the orders are 0 and 1; the edge back to A lowers low[B]
      // to 0, so B stays on the stack, and A, with low 0 and order 0, pops both.
      if (low[finished] != order[finished]) continue;
      std::vector<std::size_t> component;
      std::size_t member;
      do {
        member = stack.back();
        stack.pop_back();
        on_stack[member] = false;
        component.push_back(member);
      } while (member != finished);
      for (std::size_t m : component) {
        if (component.size() > 1 || self_loop[m]) recursive.insert(names[m]);
      }
    }
  }
  return recursive;
}

// True when no name repeats, so there is nothing to merge, and no rule is eligible for factoring.
// One eligible rule is enough to refuse, even if its body holds no choice.
bool takes_fast_path(const NamedGrammar& grammar) {
  NameSet seen;
  for (const auto& rule : grammar.rules) {
    if (!seen.insert(rule.name).second) return false;
    if (factorable_name(rule.name) && !rule.terminal && !contains_byte_level_construct(rule.body)) return false;
  }
  return true;
}

// A first body that is already a Choice is extended in place: x | y followed by z becomes x | y |
// z. In that case a later body that is itself a Choice is added as one nested alternative, not
// spliced in.
void merge_into(GrammarExpr& merged, GrammarExpr later) {
  if (auto* choice = merged.as<GrammarExpr::Choice>()) {
    choice->alternatives.push_back(std::move(later));
    return;
  }
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(std::move(merged));
  alternatives.push_back(std::move(later));
  merged = choice_expr(std::move(alternatives));
}

// Moves the bodies out of `grammar`, so its rules are unusable until the caller replaces them.
FactoringContext build_context(NamedGrammar& grammar) {
  FactoringContext context;
  for (auto& rule : grammar.rules) {
    // One terminal rule among several of the same name is enough to bar the merged rule from
    // factoring, although its output flag comes from the first.
    if (rule.terminal) context.terminal_rule_names.insert(rule.name);
    auto found = context.rule_bodies.find(rule.name);
    if (found == context.rule_bodies.end()) {
      context.rule_order.emplace_back(rule.name, rule.terminal, rule.internal);
      context.rule_bodies.emplace(rule.name, std::move(rule.body));
    } else {
      merge_into(found->second, std::move(rule.body));
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : context.rule_order) names.push_back(std::get<0>(entry));
  // Runs after the merge, since a later body of the same name may hold the reference that closes a
  // cycle.
  context.recursive_rule_names = find_recursive_rules(names, context.rule_bodies);
  return context;
}

// Rules enter the output through here so that the name set used by the clash test stays in step
// with the list.
void append_output_rule(FactoringContext& context, NamedRule rule) {
  context.output_rule_names.insert(rule.name);
  context.output_rules.push_back(std::move(rule));
}

NamedGrammar factor_all_rules(NamedGrammar grammar) {
  FactoringContext context = build_context(grammar);
  for (const auto& [name, terminal, internal] : context.rule_order) {
    auto found = context.rule_bodies.find(name);
    if (found == context.rule_bodies.end()) internal_stop("rule order and rule map should stay aligned");
    const GrammarExpr& body = found->second;
    bool eligible = factorable_name(name) && !context.terminal_rule_names.contains(name) &&
                    !contains_byte_level_construct(body);
    // Works on a copy, so `rule_bodies` keeps its entry and the name stays reserved. Helpers are
    // appended during this call, ahead of the rule itself.
    GrammarExpr output = eligible ? factor_rule_body(context, body, name) : body;
    append_output_rule(context, NamedRule{name, std::move(output), terminal, internal});
  }
  grammar.rules = std::move(context.output_rules);
  return grammar;
}

// A single key needs a rule of its own only when it is not a plain operand.
bool key_needs_rule(const GrammarExpr& key) {
  const GrammarExpr& inner = strip_groups(key);
  switch (inner.kind()) {
    case GrammarExprKind::Seq:
      // A key of two items stays inline; from three on it is moved to a helper.
      return inner.as<GrammarExpr::Seq>()->items.size() >= 3;
    case GrammarExprKind::Choice:
    case GrammarExprKind::Subtract:
    case GrammarExprKind::Repeat:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The hash depends on order, as does vector equality, so the same alternatives in another order
// get a helper of their own.
std::size_t AlternativeListHash::operator()(const std::vector<GrammarExpr>& list) const {
  platform::MultiplicativeHasher h;
  h.add_word(list.size());
  for (const auto& expr : list) h.add_word(grammar_expr_hash(expr));
  return static_cast<std::size_t>(h.finish());
}

void collect_referenced_names(const GrammarExpr& expr, NameSet& names) {
  if (const auto* ref = expr.as<GrammarExpr::Ref>()) {
    names.insert(ref->name);
    return;
  }
  for_each_child_expr(expr, [&](const GrammarExpr& child) { collect_referenced_names(child, names); });
}

// Checks just the names written in `expr`. A rule that lies on no cycle passes, even when its own
// body refers to a recursive rule.
bool avoids_recursive_rules(const FactoringContext& context, const GrammarExpr& expr) {
  NameSet names;
  collect_referenced_names(expr, names);
  for (const auto& name : names) {
    if (context.recursive_rule_names.contains(name)) return false;
  }
  return true;
}

// Parts are copied and the alternative is left whole, because the caller may still keep it
// ungrouped. With three items, as in k ":" V, the key is k itself; with more, as in a b ":" V, it
// is a Seq of a and b. The literal must be exactly ":".
std::optional<std::pair<GrammarExpr, GrammarExpr>> split_key_value_alternative(const GrammarExpr& alternative) {
  const auto* seq = alternative.as<GrammarExpr::Seq>();
  if (!seq || seq->items.size() < 3) return std::nullopt;
  const auto& items = seq->items;
  const auto* colon = items[items.size() - 2].as<GrammarExpr::Literal>();
  if (!colon || colon->bytes != ":" || items.back().kind() != GrammarExprKind::Ref) return std::nullopt;
  GrammarExpr key = items.size() == 3 ? items.front()
                                      : seq_expr(std::vector<GrammarExpr>(items.begin(), items.end() - 2));
  return std::make_pair(std::move(key), items.back());
}

std::string create_factored_rule(FactoringContext& context, std::vector<GrammarExpr> alternatives,
                                 const std::string& base_name) {
  // A hit returns the name made for the first caller, whatever `base_name` says now.
  if (auto memo = context.helper_memo.find(alternatives); memo != context.helper_memo.end()) return memo->second;
  const std::string first_candidate = "__" + base_name;
  std::string candidate = first_candidate;
  std::uint32_t counter = 1;
  // Input rules are tested as well as output ones, since a clashing rule may not have been emitted
  // yet. For the base "_obj_safe" the candidates are "___obj_safe", "___obj_safe_1",
  // "___obj_safe_2" and so on.
  while (context.rule_bodies.contains(candidate) || context.output_rule_names.contains(candidate)) {
    candidate = first_candidate + "_" + std::to_string(counter++);
  }
  // The list is copied into the body because it is still needed as the memo key. The helper's body
  // is emitted as given and is not factored again.
  GrammarExpr body = alternatives.size() == 1 ? alternatives.front() : choice_expr(alternatives);
  append_output_rule(context, NamedRule{candidate, std::move(body), false, false});
  context.helper_memo.emplace(std::move(alternatives), candidate);
  return candidate;
}

GrammarExpr factor_choice(FactoringContext& context, std::vector<GrammarExpr> alternatives,
                          const std::string& rule_name) {
  std::vector<GrammarExpr> safe, other;
  // Each alternative lands in exactly one list, and both keep the input order.
  for (auto& alt : alternatives) (avoids_recursive_rules(context, alt) ? safe : other).push_back(std::move(alt));

  std::vector<GrammarExpr> output;
  if (safe.size() >= 2) {
    output.push_back(ref_expr(create_factored_rule(context, std::move(safe), rule_name + "_safe")));
  } else if (safe.size() == 1) {
    // A lone safe alternative stays inline; a helper for it would only add a reference.
    output.push_back(std::move(safe.front()));
  }

  // Groups of keys by value, in order of the value's first appearance.
  std::vector<std::pair<GrammarExpr, std::vector<GrammarExpr>>> groups;
  // Holds positions in `groups`, not pointers, because that vector grows while it is being filled.
  platform::FlatHashMap<GrammarExpr, std::size_t, GrammarExprHash> group_of_value;
  std::vector<GrammarExpr> ungrouped;
  for (auto& alt : other) {
    auto key_value = split_key_value_alternative(alt);
    // What passes this test has a recursive value: the alternative names a recursive rule, and its
    // key does not. An alternative whose key does so stays whole.
    if (!key_value || !avoids_recursive_rules(context, key_value->first)) {
      ungrouped.push_back(std::move(alt));
      continue;
    }
    // The value is copied as the map key here, so it can still be moved into a new group below.
    auto [entry, inserted] = group_of_value.try_emplace(key_value->second, groups.size());
    if (inserted) groups.emplace_back(std::move(key_value->second), std::vector<GrammarExpr>{});
    groups[entry->second].second.push_back(std::move(key_value->first));
  }
  for (auto& [value, keys] : groups) {
    // With V recursive, a ":" V | b ":" V becomes one sequence whose key is a reference to a
    // helper for a | b. A single key is wrapped only if `key_needs_rule` asks for it.
    GrammarExpr key_part = keys.size() >= 2 ? ref_expr(create_factored_rule(context, keys, rule_name + "_keys"))
                           : key_needs_rule(keys.front())
                               ? ref_expr(create_factored_rule(context, {keys.front()}, rule_name + "_key"))
                               : std::move(keys.front());
    std::vector<GrammarExpr> items;
    items.push_back(std::move(key_part));
    items.push_back(literal_expr(":"));
    items.push_back(std::move(value));
    output.push_back(seq_expr(std::move(items)));
  }
  for (auto& alt : ungrouped) output.push_back(std::move(alt));

  if (output.empty()) internal_stop("single factored choice should exist");
  // When all alternatives are safe, or all fall into one group, the choice disappears and its sole
  // replacement is returned.
  if (output.size() == 1) return std::move(output.front());
  return choice_expr(std::move(output));
}

GrammarExpr factor_rule_body(FactoringContext& context, GrammarExpr expr, const std::string& rule_name) {
  if (auto* seq = expr.as<GrammarExpr::Seq>()) {
    for (auto& item : seq->items) item = factor_rule_body(context, std::move(item), rule_name);
  } else if (auto* choice = expr.as<GrammarExpr::Choice>()) {
    // The walk ends here: choices nested inside these alternatives are not factored. A Choice with
    // a single alternative is returned unchanged, without looking inside it.
    if (choice->alternatives.size() >= 2) return factor_choice(context, std::move(choice->alternatives), rule_name);
  } else if (auto* sub = expr.as<GrammarExpr::Subtract>()) {
    *sub->left = factor_rule_body(context, std::move(*sub->left), rule_name);
    *sub->right = factor_rule_body(context, std::move(*sub->right), rule_name);
  } else if (auto* repeat = expr.as<GrammarExpr::Repeat>()) {
    *repeat->inner = factor_rule_body(context, std::move(*repeat->inner), rule_name);
  }
  return expr;
}

NamedGrammar factor_named_grammar(NamedGrammar grammar) {
  // Read once, on the first call; later changes to the setting have no effect in this process.
  static const bool profile = platform::presence_flag_setting("QUARVEL_PROFILE_NAMED_FACTORING");
  auto started = std::chrono::steady_clock::now();
  // Counted now, because factoring replaces the rule list.
  std::size_t input_rules = grammar.rules.size();
  bool fast_path = takes_fast_path(grammar);
  if (!fast_path) grammar = factor_all_rules(std::move(grammar));
  if (profile) {
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    platform::profile_line("named_factoring", "input_rules=" + std::to_string(input_rules) +
                                                  " output_rules=" + std::to_string(grammar.rules.size()) +
                                                  " fast_path=" + platform::format_bool(fast_path) +
                                                  " elapsed_ms=" + platform::format_ms(elapsed.count()));
  }
  return grammar;
}

}  // namespace quarvel::grammar
