/*
 * Rewrites a rule list in rounds until null productions and the unwanted forms of recursion are
 * gone or a round leaves the list as it found it. A round inlines null productions, breaks right
 * recursion, then breaks left recursion through several nonterminals, and ends by dropping repeats
 * and comparing the result with a snapshot from its start. Rounds repeat because a later step can
 * change bodies that an earlier one has already dealt with. Unreachable rules go once, after the
 * last round. Growth limits and caps on rounds and passes turn a grammar that keeps growing into
 * an error.
 */
#include "compiler/grammar/normalize.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include "platform/flat_hash.hpp"

#include "compiler/grammar/grammar_graphs.hpp"
#include "compiler/grammar/null_productions.hpp"
#include "compiler/grammar/rule_helpers.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

constexpr std::string_view PASS = "normalize_grammar";

std::string counts(double ms, std::size_t before, std::size_t after) {
  return " ms=" + platform::format_ms(ms) + " rules_before=" + std::to_string(before) +
         " rules_after=" + std::to_string(after);
}

void iteration_line(bool profiling, std::string_view stage, std::uint32_t iteration, double ms, std::size_t before,
                    std::size_t after, std::string_view detail = {}) {
  // The text is put together after this test, so the formatting of the counts is skipped when
  // profiling is off. The detail is appended directly behind the counts and therefore has to start
  // with its own space.
  if (!profiling) return;
  rewrite_profile_line(PASS, stage, " iteration=" + std::to_string(iteration) + counts(ms, before, after) + std::string(detail));
}

void tail_line(bool profiling, std::string_view stage, double ms, std::size_t before, std::size_t after,
               std::string_view detail = {}) {
  if (!profiling) return;
  rewrite_profile_line(PASS, stage, counts(ms, before, after) + std::string(detail));
}

// --- hidden left recursion ---------------------------------------------------

using RhsByLhs = absl::btree_map<std::uint32_t, absl::btree_set<SymbolList>>;
using Component = absl::btree_set<std::uint32_t>;

// Strongly connected components of two or more members, in the order found
// (finish order of a forward search, then collection along reverse edges).
std::vector<Component> multi_member_components(const NonterminalGraph& graph) {
  // A nonterminal can be a successor without being a key, so both sides are collected. index_of
  // depends on this: lower_bound gives the right position only for an id that is in the sorted
  // list. Ids 2, 5 and 9 become the dense indexes 0, 1 and 2.
  absl::btree_set<std::uint32_t> node_set;
  for (const auto& [key, successors] : graph) {
    node_set.insert(key);
    node_set.insert(successors.begin(), successors.end());
  }
  std::vector<std::uint32_t> nodes(node_set.begin(), node_set.end());
  auto index_of = [&](std::uint32_t id) {
    return static_cast<std::size_t>(std::lower_bound(nodes.begin(), nodes.end(), id) - nodes.begin());
  };
  std::vector<std::vector<std::size_t>> forward(nodes.size()), reverse(nodes.size());
  for (const auto& [key, successors] : graph) {
    for (std::uint32_t successor : successors) {
      forward[index_of(key)].push_back(index_of(successor));
      reverse[index_of(successor)].push_back(index_of(key));
    }
  }
  std::vector<bool> visited(nodes.size(), false);
  std::vector<std::size_t> finish_order;
  for (std::size_t root = 0; root < nodes.size(); ++root) {
    if (visited[root]) continue;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
    visited[root] = true;
    while (!stack.empty()) {
      // Both names refer into the top stack entry. The successor has to be read and next advanced
      // before emplace_back, which may reallocate the stack and leave the references dangling; for
      // the same reason node is recorded before the pop.
      auto& [node, next] = stack.back();
      if (next == forward[node].size()) {
        finish_order.push_back(node);
        stack.pop_back();
        continue;
      }
      std::size_t successor = forward[node][next++];
      if (!visited[successor]) {
        visited[successor] = true;
        stack.emplace_back(successor, 0);
      }
    }
  }
  std::vector<bool> collected(nodes.size(), false);
  std::vector<Component> components;
  // Taken from the latest finish backwards, a walk along reverse edges meets its own component and
  // otherwise just nodes already collected. With edges 0 -> 1, 1 -> 0 and 1 -> 2 the finish order
  // is 2, 1, 0: the walk from 0 collects 0 and 1, and the walk from 2 finds 1 taken and stays
  // alone.
  for (auto it = finish_order.rbegin(); it != finish_order.rend(); ++it) {
    if (collected[*it]) continue;
    Component component;
    std::vector<std::size_t> stack{*it};
    collected[*it] = true;
    while (!stack.empty()) {
      std::size_t node = stack.back();
      stack.pop_back();
      component.insert(nodes[node]);
      for (std::size_t predecessor : reverse[node]) {
        if (!collected[predecessor]) {
          collected[predecessor] = true;
          stack.push_back(predecessor);
        }
      }
    }
    // A node with an edge to itself alone also ends up as a single member and is left out, since
    // direct left recursion is the form the rewrite aims for.
    if (component.size() >= 2) components.push_back(std::move(component));
  }
  return components;
}

// Everything X derives at its left edge inside the component, stopping at a
// terminal, a nonterminal outside the component or the target. An
// alternative whose left corner is already on the expansion path (the
// corner's own left recursion, or a cycle inside the component that avoids
// the target) is kept as it stands instead of being dropped: dropping it
// would lose the strings derived through that cycle, while keeping it
// leaves a left corner that a later pass expands again.
// The expansions multiply along the path; past `limit` of them the compile
// stops with the normalization's growth error.
void expand_left_corner(const RhsByLhs& rhs_by_lhs, const Component& component, std::uint32_t x,
                        std::uint32_t target, absl::btree_set<std::uint32_t>& path, std::vector<SymbolList>& out,
                        std::size_t limit) {
  auto entry = rhs_by_lhs.find(x);
  if (entry == rhs_by_lhs.end()) return;
  path.insert(x);
  for (const SymbolList& alpha : entry->second) {
    // With target A and B -> A b | D e, expanding B keeps A b because it starts with the target.
    // If D is in the component and D -> A f, the call for D returns A f, and the tail e is put
    // behind it to give A f e.
    const bool expands = !alpha.empty() && alpha.front().is_nonterminal() && component.contains(alpha.front().id) &&
                         alpha.front().id != target && !path.contains(alpha.front().id);
    if (!expands) {
      out.push_back(alpha);
    } else {
      std::vector<SymbolList> inner;
      expand_left_corner(rhs_by_lhs, component, alpha.front().id, target, path, inner, limit);
      for (SymbolList& s : inner) {
        s.insert(s.end(), alpha.begin() + 1, alpha.end());
        out.push_back(std::move(s));
      }
    }
    if (out.size() > limit) throw_normalize_growth(limit);
  }
  // The path guards one descent against running in a circle. Taking x off again lets a sibling
  // alternative expand the same nonterminal.
  path.erase(x);
}

}  // namespace

// A pass works from the bodies as they stood at its start, then the components are computed again.
// A -> B a with B -> A b | c becomes A -> A b a | c a and B -> B a b | c in one pass; the next
// finds no component of two members and ends the loop. The nullable set is the caller's and is not
// recomputed between passes.
bool eliminate_hidden_left_recursion(RuleList& rules, const NullableSet& nullable, std::uint32_t iteration,
                                     std::size_t rule_limit) {
  const bool profiling = rewrite_profiling_enabled();
  bool changed = false;
  for (std::uint32_t pass = 0;; ++pass) {
    if (pass == MAX_HIDDEN_LEFT_RECURSION_PASSES) {
      internal_stop("hidden left-recursion elimination did not settle within " +
                    std::to_string(MAX_HIDDEN_LEFT_RECURSION_PASSES) + " passes");
    }
    StageTimer timer(profiling);
    const NonterminalGraph graph = left_corner_graph(rules, nullable);
    const double graph_ms = timer.elapsed_ms();
    std::size_t edge_count = 0;
    for (const auto& [key, successors] : graph) edge_count += successors.size();
    const std::vector<Component> components = multi_member_components(graph);
    const std::string graph_detail = " left_reachability_node_count=" + std::to_string(graph.size()) +
                                     " left_reachability_edge_count=" + std::to_string(edge_count);
    const std::size_t rules_at_start = rules.size();
    // This is the way out once no cycle through several nonterminals is left, and on the first
    // pass it leaves changed false. The counters for the body map are written as zero because the
    // map is not built on this path.
    if (components.empty()) {
      iteration_line(profiling, "hidden_left_recursion_helper_counters", iteration, graph_ms, rules_at_start,
                     rules_at_start,
                     " rules_len=" + std::to_string(rules_at_start) +
                         " build_rhs_by_lhs_ms=0.000 rhs_lhs_bucket_count=0 rhs_total_entries=0"
                         " build_left_reachability_graph_ms=" +
                         platform::format_ms(graph_ms) + graph_detail);
      break;
    }
    timer.restart();
    RhsByLhs rhs_by_lhs;
    std::size_t total_entries = 0;
    // The inner set absorbs repeated bodies, so an alternative is expanded once however often the
    // list holds it, and the counter adds up distinct entries.
    for (const Rule& rule : rules) total_entries += rhs_by_lhs[rule.lhs].insert(rule.rhs).second ? 1 : 0;
    const double rhs_ms = timer.elapsed_ms();
    iteration_line(profiling, "hidden_left_recursion_helper_counters", iteration, rhs_ms + graph_ms, rules_at_start,
                   rules_at_start,
                   " rules_len=" + std::to_string(rules_at_start) + " build_rhs_by_lhs_ms=" +
                       platform::format_ms(rhs_ms) + " rhs_lhs_bucket_count=" + std::to_string(rhs_by_lhs.size()) +
                       " rhs_total_entries=" + std::to_string(total_entries) +
                       " build_left_reachability_graph_ms=" + platform::format_ms(graph_ms) + graph_detail);

    absl::btree_map<std::uint32_t, std::size_t> component_of;
    for (std::size_t c = 0; c < components.size(); ++c) {
      for (std::uint32_t member : components[c]) component_of[member] = c;
    }
    RuleList added;
    platform::FlatHashSet<Rule, RuleHash> removal;
    auto in_component = [](const Symbol& symbol, const Component& component) {
      return symbol.is_nonterminal() && component.contains(symbol.id);
    };
    // rule and rhs refer into the list, so additions and removals are gathered on the side and
    // applied after the loop. Changing the list here would invalidate those references.
    for (const Rule& rule : rules) {
      auto member = component_of.find(rule.lhs);
      if (member == component_of.end()) continue;
      const Component& component = components[member->second];
      const SymbolList& rhs = rule.rhs;
      const std::size_t n = rhs.size();
      // p is the length of the leading stretch of nullable nonterminals. With N nullable and B in
      // the component, A -> N B c has p = 1, and the cut at k = 1 adds A -> B c. The test k < n
      // matters when the whole body is nullable, where the last cut would leave no symbol to look
      // at.
      std::size_t p = 0;
      while (p < n && rhs[p].is_nonterminal() && nullable.contains(rhs[p].id)) ++p;
      for (std::size_t k = 1; k <= p; ++k) {
        if (k < n && in_component(rhs[k], component)) added.push_back(Rule{rule.lhs, SymbolList(rhs.begin() + k, rhs.end())});
      }
      if (p < n && in_component(rhs[p], component) && rhs[p].id != rule.lhs) {
        std::vector<SymbolList> expansions;
        absl::btree_set<std::uint32_t> path;
        expand_left_corner(rhs_by_lhs, component, rhs[p].id, rule.lhs, path, expansions, rule_limit);
        for (SymbolList& e : expansions) {
          e.insert(e.end(), rhs.begin() + static_cast<std::ptrdiff_t>(p) + 1, rhs.end());
          added.push_back(Rule{rule.lhs, std::move(e)});
        }
        if (!expansions.empty()) removal.insert(rule);
      }
      // An upper estimate: it still counts rules marked for removal and additions that may turn
      // out to be repeats. Testing after each member's rule keeps the side list from growing
      // through the whole pass first.
      if (rules.size() + added.size() > rule_limit) throw_normalize_growth(rule_limit);
    }
    // Filled before the removal below, so an addition equal to a rule that is being replaced in
    // this pass is not put back. Inserting as it goes also filters repeats among the additions
    // themselves.
    platform::FlatHashSet<Rule, RuleHash> present(rules.begin(), rules.end());
    RuleList fresh;
    for (Rule& rule : added) {
      if (present.insert(rule).second) fresh.push_back(std::move(rule));
    }
    if (!removal.empty()) {
      changed = true;
      std::erase_if(rules, [&](const Rule& rule) { return removal.contains(rule); });
    }
    // A pass without new rules ends the loop even if it removed some; changed has already recorded
    // the removal.
    if (fresh.empty()) break;
    rules.insert(rules.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    changed = true;
  }
  return changed;
}

std::size_t normalize_rule_limit(std::size_t rules) {
  // The floor decides for small grammars and the factor for large ones: 1,000 rules give 20,000,
  // while 5,000 give 40,000. The two meet at 2,500 rules.
  return std::max(NORMALIZE_RULE_FLOOR, NORMALIZE_GROWTH_LIMIT * rules);
}

void throw_normalize_growth(std::size_t limit) {
  throw ConstraintError::compilation("grammar normalization grew past its limit of " + std::to_string(limit) + " rules");
}

bool eliminate_right_recursion(RuleList& rules, std::uint32_t& next_nonterminal_id) {
  bool step_cap = false;
  const std::size_t rule_limit = normalize_rule_limit(rules.size());
  // Splicing a nonterminal's bodies in for it keeps every language, so the
  // nullable set holds for the whole loop.
  const NullableSet nullable = nullable_nonterminals(rules);
  if (has_right_recursive_cycle(rules, nullable, nonterminal_count_at_least_one(rules))) {
    // The search is built while the list is still filled, because the next line gives the list
    // away to the splicer. From there on rules must not be read until take() brings it back, which
    // happens on the capped path too.
    RightCornerCycleSearch search(rules, nullable);
    RightCornerSplicer splicer(std::move(rules));
    std::vector<const SymbolList*> bodies;
    for (std::uint32_t step = 0;; ++step) {
      // The cap is tested before the next search, so the flag says that 200 splices were made, not
      // that a cycle is certainly left. normalize_grammar answers it with another round.
      if (step == MAX_RIGHT_RECURSION_STEPS) {
        step_cap = true;
        break;
      }
      const auto cycle = search.next_cycle();
      if (!cycle) break;
      if (!splicer.splice((*cycle)[0], (*cycle)[1], nullable, rule_limit)) throw_normalize_growth(rule_limit);
      splicer.bodies_of((*cycle)[0], bodies);
      // The search is told the new bodies of the nonterminal just rewritten before it is asked for
      // the next cycle, so that its answer fits the spliced rules.
      search.rules_changed((*cycle)[0], bodies);
    }
    rules = std::move(splicer).take();
  }
  // A unit self-loop A -> A derives nothing new, yet as direct right
  // recursion it would give the helper an empty body and bring back a null
  // production after null-production inlining has run.
  std::erase_if(rules, [](const Rule& rule) { return rule.rhs.size() == 1 && rule.rhs[0] == Symbol::nonterminal(rule.lhs); });
  // Being ordered, the set hands out helper ids in ascending order of nonterminal, which makes the
  // numbering repeatable: for nonterminals 3 and 7 and a next id of 12, the helpers are 12 and 13.
  absl::btree_set<std::uint32_t> direct;
  for (const Rule& rule : rules) {
    if (!rule.rhs.empty() && rule.rhs.back() == Symbol::nonterminal(rule.lhs)) direct.insert(rule.lhs);
  }
  if (!direct.empty()) {
    FreshHelperMap helpers;
    for (std::uint32_t a : direct) {
      if (next_nonterminal_id == 0xFFFFFFFFu) internal_stop("right-recursion elimination ran out of nonterminal ids");
      helpers[a] = next_nonterminal_id++;
    }
    right_to_left_recursion(rules, helpers);
  }
  return step_cap;
}

void remove_unreachable_rules(RuleList& rules, std::uint32_t start) {
  const std::uint32_t n = nonterminal_count_at_least_one(rules);
  // start is about to be used as an index, so it has to lie below n. An empty list is accepted
  // with any start, since inlining drops every rule of a grammar whose bodies are all empty.
  if (start >= n) {
    if (rules.empty()) return;
    internal_stop("start nonterminal " + std::to_string(start) + " is not among the rules' nonterminals");
  }
  std::vector<std::vector<std::size_t>> rules_by_lhs(n);
  for (std::size_t i = 0; i < rules.size(); ++i) rules_by_lhs[rules[i].lhs].push_back(i);
  std::vector<bool> reachable(n, false);
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    std::uint32_t x = stack.back();
    stack.pop_back();
    // Nonterminals are marked when taken off the stack, not when pushed, so one can be waiting
    // there several times; the repeats end here.
    if (reachable[x]) continue;
    reachable[x] = true;
    for (std::size_t i : rules_by_lhs[x]) {
      for (const Symbol& symbol : rules[i].rhs) {
        if (symbol.is_nonterminal() && !reachable[symbol.id]) stack.push_back(symbol.id);
      }
    }
  }
  std::erase_if(rules, [&](const Rule& rule) { return !reachable[rule.lhs]; });
}

void normalize_grammar(GrammarDef& grammar, std::uint32_t start) {
  const bool profiling = rewrite_profiling_enabled();
  RuleList& rules = grammar.rules;
  std::uint32_t next_id = nonterminal_count_at_least_one(rules);
  bool pending = false;
  // Set once from the incoming list and shared by all rounds. eliminate_right_recursion derives
  // its own limit from the list it is given, which can be higher: a grammar that started with
  // 2,000 rules has 20,000 here, but at 6,000 rules the inner limit is 48,000. The check is
  // therefore repeated after that call.
  const std::size_t rule_limit = normalize_rule_limit(rules.size());
  auto check_growth = [&] {
    if (rules.size() > rule_limit) throw_normalize_growth(rule_limit);
  };
  for (std::uint32_t iteration = 1;; ++iteration) {
    check_growth();
    if (iteration > MAX_NORMALIZE_ITERATIONS) {
      internal_stop("grammar normalization did not settle within " + std::to_string(MAX_NORMALIZE_ITERATIONS) +
                    " iterations");
    }
    StageTimer iteration_timer(profiling), timer(profiling);
    const std::size_t at_start = rules.size();
    RuleList snapshot = rules;
    iteration_line(profiling, "clone_snapshot", iteration, timer.elapsed_ms(), at_start, snapshot.size());

    timer.restart();
    inline_null_productions_in_place(rules, next_id);
    const bool changed = !rules_equal(rules, snapshot);
    iteration_line(profiling, "inline_null_productions", iteration, timer.elapsed_ms(), at_start, rules.size(),
                   std::string(" phase=fixed_point changed=") + platform::format_bool(changed));
    const std::size_t nullable_count = nullable_nonterminals(rules).size();

    timer.restart();
    std::size_t before = rules.size();
    const bool step_cap = eliminate_right_recursion(rules, next_id);
    check_growth();
    next_id = nonterminal_count_at_least_one(rules);
    iteration_line(profiling, "eliminate_right_recursion", iteration, timer.elapsed_ms(), before, rules.size());

    timer.restart();
    before = rules.size();
    // Computed again because the right-recursion step has rewritten the rules since the last
    // count.
    const NullableSet nullable = nullable_nonterminals(rules);
    bool hidden_changed = false;
    if (!nullable.empty() || has_indirect_left_recursion(rules, nullable)) {
      hidden_changed = eliminate_hidden_left_recursion(rules, nullable, iteration, rule_limit);
    }
    next_id = nonterminal_count_at_least_one(rules);
    iteration_line(profiling, "compute_nullable_and_eliminate_hidden_left_recursion", iteration, timer.elapsed_ms(),
                   before, rules.size(), " nullable_count=" + std::to_string(nullable.size()));

    timer.restart();
    before = rules.size();
    dedup_rules(rules);
    iteration_line(profiling, "dedup_rules", iteration, timer.elapsed_ms(), before, rules.size(), " phase=fixed_point");

    timer.restart();
    const bool converged = rules_equal(rules, snapshot);
    const std::string converged_text = std::string(" converged=") + platform::format_bool(converged);
    iteration_line(profiling, "equality_convergence_check", iteration, timer.elapsed_ms(), rules.size(),
                   snapshot.size(), converged_text);
    iteration_line(profiling, "fixed_point_iteration_total", iteration, iteration_timer.elapsed_ms(), at_start,
                   rules.size(), converged_text);
    // Left-corner expansion can give a rule a new right end when the replaced corner is also its
    // last symbol, so a change there calls for another round, as do leftover nullable nonterminals
    // and a capped search. Other right-recursion work does not.
    pending = nullable_count > 0 || step_cap || hidden_changed;
    if (!pending || converged) break;
  }

  StageTimer timer(profiling);
  std::size_t before = rules.size();
  bool tail_changed = false;
  // Reaching this point with pending set means the last round reproduced its own starting list
  // although one of those conditions still held.
  if (pending) {
    RuleList copy = rules;
    inline_null_productions_in_place(rules, next_id);
    tail_changed = !rules_equal(rules, copy);
    tail_line(profiling, "inline_null_productions", timer.elapsed_ms(), before, rules.size(),
              std::string(" phase=post_loop changed=") + platform::format_bool(tail_changed));
  } else {
    tail_line(profiling, "inline_null_productions", timer.elapsed_ms(), before, rules.size(),
              " phase=post_loop skipped=nullable_eliminated");
  }

  timer.restart();
  before = rules.size();
  remove_unreachable_rules(rules, start);
  tail_line(profiling, "remove_unreachable_rules", timer.elapsed_ms(), before, rules.size());

  timer.restart();
  before = rules.size();
  // The loop's last act on the rules was to remove repeats, and dropping unreachable rules cannot
  // create any, so only a change by the inlining just above makes this necessary.
  if (tail_changed) {
    dedup_rules(rules);
    tail_line(profiling, "dedup_rules", timer.elapsed_ms(), before, rules.size(), " phase=final");
  } else {
    tail_line(profiling, "dedup_rules", timer.elapsed_ms(), before, rules.size(),
              " phase=final skipped=post_inline_unchanged");
  }
}

}  // namespace quarvel::compiler::grammar_transforms
