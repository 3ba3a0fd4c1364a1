/*
 * Replaces uses of a nonterminal by the right-hand side of its only rule and removes that rule.
 * Both passes take a fresh census before every round, because a rewrite changes rule indices and
 * use counts. The pre-bound pass gathers candidates, drops those that refer to each other in a
 * cycle, and expands the rest in one rebuild of the rule list. The post-bound pass changes one
 * user rule at a time and checks its new length first. Each pass ends at the first round that
 * finds nothing to inline.
 */
#include "compiler/grammar/single_use_inlining.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

// On unless the trimmed, lower-cased value is empty, 0, no, off or false.
bool protected_inlining_allowed() {
  const auto value = platform::read_setting_fresh("QUARVEL_INLINE_PROTECTED_NONTERMINALS");
  if (!value) return true;
  std::string text = *value;
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && blank(text[lead])) ++lead;
  text.erase(0, lead);
  // The inner cast matters because std::tolower is undefined for negative values, which a plain
  // char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(text.empty() || text == "0" || text == "no" || text == "off" || text == "false");
}

bool contains_nonterminal(const SymbolList& rhs, std::uint32_t id) {
  return std::find(rhs.begin(), rhs.end(), Symbol::nonterminal(id)) != rhs.end();
}

// Pairs are stored as (first symbol, lhs), so the lookup asks whether some rule of the nonterminal
// that begins `rhs` itself begins with `a`. With 3 -> 5 x and 5 -> 3 y the census holds {3, 5};
// inlining 3 would give 5 -> 5 x y, so the test returns true.
bool makes_left_corner_cycle(const NonterminalUseCensus& census, std::uint32_t a, const SymbolList& rhs) {
  return !rhs.empty() && rhs.front().is_nonterminal() && census.left_corner_pairs.contains({a, rhs.front().id});
}

using Candidates = absl::btree_map<std::uint32_t, std::pair<std::size_t, SymbolList>>;

Candidates select_pre_bound_candidates(const RuleList& rules, const NonterminalUseCensus& census,
                                       const ProtectedSet& protected_set, bool protected_allowed) {
  Candidates candidates;
  for (std::uint32_t a = 0; a < census.defining_rule.size(); ++a) {
    // Ids are numbered up to the largest one mentioned, so an id may have no rule at all.
    if (census.several_definitions[a] || !census.defining_rule[a]) continue;
    const std::size_t r = *census.defining_rule[a];
    const SymbolList& rhs = rules[r].rhs;
    // A rule that mentions its own left-hand side can't be expanded away, and an unused
    // nonterminal has no place to go. The use test also keeps the rule of a start symbol that no
    // rule mentions.
    if (rhs.empty() || contains_nonterminal(rhs, a) || census.use_count[a] < 1) continue;
    if (!protected_allowed && protected_set.contains(a)) continue;
    // A single-symbol body can replace many uses without lengthening any rule; a longer body is
    // accepted only for exactly one use, so it is never duplicated.
    if (rhs.size() != 1 && census.use_count[a] != 1) continue;
    if (makes_left_corner_cycle(census, a, rhs)) continue;
    candidates[a] = {r, rhs};
  }
  return candidates;
}

// Drops every candidate that lies on a cycle of candidate references (its
// strongly connected component in the candidate graph has more than one
// member; a candidate never mentions itself): those cannot be expanded.
// Tarjan's algorithm with an explicit stack, linear in the candidate graph.
void drop_cyclic_candidates(Candidates& candidates) {
  // Candidate ids can be sparse, so the walk numbers them densely from 0 and the tables below are
  // indexed by that number.
  std::vector<std::uint32_t> ids;
  platform::FlatHashMap<std::uint32_t, std::uint32_t> index_of;
  for (const auto& [c, entry] : candidates) {
    index_of.emplace(c, static_cast<std::uint32_t>(ids.size()));
    ids.push_back(c);
  }
  constexpr std::uint32_t kUnvisited = 0xFFFFFFFFu;
  std::vector<std::uint32_t> order(ids.size(), kUnvisited);
  std::vector<std::uint32_t> low(ids.size(), 0);
  std::vector<bool> on_stack(ids.size(), false);
  std::vector<std::uint32_t> component_stack;
  std::vector<std::pair<std::uint32_t, std::size_t>> walk;  // (node, next rhs position)
  std::vector<std::uint32_t> cyclic;
  std::uint32_t next_order = 0;
  for (std::uint32_t root = 0; root < ids.size(); ++root) {
    if (order[root] != kUnvisited) continue;
    walk.push_back({root, 0});
    order[root] = low[root] = next_order++;
    component_stack.push_back(root);
    on_stack[root] = true;
    while (!walk.empty()) {
      // These are references into `walk`: the push below may invalidate them, so the position is
      // advanced before it and neither is read after it.
      auto& [node, position] = walk.back();
      const SymbolList& rhs = candidates.at(ids[node]).second;
      if (position < rhs.size()) {
        const Symbol& symbol = rhs[position++];
        if (!symbol.is_nonterminal()) continue;
        auto target = index_of.find(symbol.id);
        if (target == index_of.end()) continue;
        const std::uint32_t next = target->second;
        if (order[next] == kUnvisited) {
          order[next] = low[next] = next_order++;
          component_stack.push_back(next);
          on_stack[next] = true;
          walk.push_back({next, 0});
        } else if (on_stack[next]) {
          // Only nodes still on the component stack count here; a finished component can't be part
          // of the current cycle.
          low[node] = std::min(low[node], order[next]);
        }
        continue;
      }
      // Copied because `node` refers to the element that pop_back destroys.
      const std::uint32_t finished = node;
      walk.pop_back();
      if (!walk.empty()) low[walk.back().first] = std::min(low[walk.back().first], low[finished]);
      // A node that reaches nothing older than itself is the root of its component, whose members
      // are it and everything above it on the component stack. With 4 -> x 7 and 7 -> y 4, node 1
      // gets low 0 from the edge back to node 0, so both are popped together at node 0 and both
      // are dropped.
      if (low[finished] != order[finished]) continue;
      const std::size_t first_cyclic = cyclic.size();
      std::uint32_t member;
      do {
        member = component_stack.back();
        component_stack.pop_back();
        on_stack[member] = false;
        cyclic.push_back(ids[member]);
      } while (member != finished);
      // A component of one member is no cycle, since selection already refused self-references, so
      // it is taken back off the list.
      if (cyclic.size() - first_cyclic == 1) cyclic.pop_back();
    }
  }
  // Erasing waits until the walk is over, because the walk looks up right-hand sides in
  // `candidates`.
  for (std::uint32_t c : cyclic) candidates.erase(c);
}

// Appends `rhs` with every candidate reference replaced by its expansion,
// walked with an explicit stack (candidate chains are as long as the
// grammar). A candidate with one use is walked at that use only, so every
// symbol of the result is produced once; the expansion of a candidate with
// several uses (a unit rule) is kept on its first walk and copied after.
void append_expansion(SymbolList& out, const SymbolList& rhs, const Candidates& candidates,
                      const NonterminalUseCensus& census, platform::FlatHashMap<std::uint32_t, SymbolList>& kept) {
  // `list` borrows a right-hand side from the rules or the candidates, which must stay unchanged
  // during the walk. `start` is the length of `out` when the frame was opened, and `kept_as` is
  // set only when the finished expansion is to be stored.
  struct Frame {
    const SymbolList* list;
    std::size_t position;
    std::optional<std::uint32_t> kept_as;
    std::size_t start;
  };
  std::vector<Frame> stack{{&rhs, 0, std::nullopt, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.position == frame.list->size()) {
      if (frame.kept_as) {
        // Nested frames append to the same `out` and finish first, so everything from `start` to
        // the end is this candidate's complete expansion.
        kept.emplace(*frame.kept_as, SymbolList(out.begin() + static_cast<std::ptrdiff_t>(frame.start), out.end()));
      }
      stack.pop_back();
      continue;
    }
    // The symbol is copied and the position advanced first, because pushing a new frame may
    // reallocate the stack and leave `frame` dangling.
    const Symbol symbol = (*frame.list)[frame.position++];
    auto candidate = symbol.is_nonterminal() ? candidates.find(symbol.id) : candidates.end();
    if (candidate == candidates.end()) {
      out.push_back(symbol);
      continue;
    }
    if (auto done = kept.find(symbol.id); done != kept.end()) {
      out.insert(out.end(), done->second.begin(), done->second.end());
      continue;
    }
    std::optional<std::uint32_t> keep;
    if (census.use_count[symbol.id] > 1) keep = symbol.id;
    // This ends only because cyclic candidates were dropped beforehand; otherwise frames would be
    // pushed without limit.
    stack.push_back({&candidate->second.second, 0, keep, out.size()});
  }
}

void rewrite_with_candidates(RuleList& rules, const Candidates& candidates, const NonterminalUseCensus& census) {
  platform::FlatHashSet<std::size_t> defining;
  for (const auto& [c, entry] : candidates) defining.insert(entry.first);
  // Shared by all rules of this round, so a unit candidate expanded in one rule is copied in later
  // ones. It must not outlive the round, since the next census yields other candidates.
  platform::FlatHashMap<std::uint32_t, SymbolList> kept;
  RuleList rebuilt;
  rebuilt.reserve(rules.size() - defining.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Defining rules vanish here; the remaining rules keep their relative order.
    if (defining.contains(i)) continue;
    Rule rule{rules[i].lhs, {}};
    append_expansion(rule.rhs, rules[i].rhs, candidates, census, kept);
    rebuilt.push_back(std::move(rule));
  }
  rules = std::move(rebuilt);
}

}  // namespace

NonterminalUseCensus count_nonterminal_uses(const RuleList& rules) {
  const std::uint32_t n = nonterminal_count_at_least_one(rules);
  NonterminalUseCensus census;
  census.defining_rule.assign(n, std::nullopt);
  census.several_definitions.assign(n, false);
  census.use_count.assign(n, 0);
  census.single_user.assign(n, std::nullopt);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    // defining_rule ends up holding the last rule of a nonterminal, so readers must check
    // several_definitions before they rely on it.
    if (census.defining_rule[rule.lhs]) census.several_definitions[rule.lhs] = true;
    census.defining_rule[rule.lhs] = i;
    for (const Symbol& symbol : rule.rhs) {
      if (!symbol.is_nonterminal()) continue;
      // Reads the count before it is raised: the first use records the rule and a later one clears
      // it, even within the same rule. Two uses in rule 3 therefore leave a count of 2 and no
      // single user.
      census.single_user[symbol.id] = census.use_count[symbol.id] == 0 ? std::optional<std::size_t>(i) : std::nullopt;
      ++census.use_count[symbol.id];
    }
    if (!rule.rhs.empty() && rule.rhs.front().is_nonterminal()) {
      census.left_corner_pairs.insert({rule.rhs.front().id, rule.lhs});
    }
  }
  return census;
}

ProtectedSet collect_protected_nonterminals(const GrammarDef& grammar) {
  ProtectedSet set;
  for (const auto& [id, name] : grammar.nonterminal_names) set.insert(id);
  set.insert(grammar.start);
  return set;
}

void inline_single_use_nonterminals(GrammarDef& grammar, const ProtectedSet& protected_set) {
  const bool protected_allowed = protected_inlining_allowed();
  // Every round removes at least one rule, so the rule count bounds the rounds.
  for (;;) {
    // The candidates hold rule indices from this census, so it has to be taken again after each
    // rewrite.
    const NonterminalUseCensus census = count_nonterminal_uses(grammar.rules);
    Candidates candidates = select_pre_bound_candidates(grammar.rules, census, protected_set, protected_allowed);
    if (candidates.empty()) return;
    drop_cyclic_candidates(candidates);
    if (candidates.empty()) return;
    rewrite_with_candidates(grammar.rules, candidates, census);
  }
}

bool inline_post_bound_single_use_nonterminals(GrammarDef& grammar, const ProtectedSet& protected_set,
                                               std::uint64_t max_reduction_length) {
  const bool protected_allowed = protected_inlining_allowed();
  RuleList& rules = grammar.rules;
  // The flag turns true only after a round has finished its rewrite, so a first round without a
  // choice returns false.
  for (bool inlined = false;; inlined = true) {
    const NonterminalUseCensus census = count_nonterminal_uses(rules);
    std::optional<std::pair<std::size_t, std::size_t>> chosen;  // (defining rule, user rule)
    SymbolList new_rhs;
    for (std::uint32_t a = 0; a < census.defining_rule.size() && !chosen; ++a) {
      if (census.several_definitions[a] || !census.defining_rule[a] || census.use_count[a] != 1) continue;
      if (!protected_allowed && protected_set.contains(a)) continue;
      const std::size_t r = *census.defining_rule[a];
      const SymbolList& rhs = rules[r].rhs;
      if (rhs.empty() || contains_nonterminal(rhs, a) || makes_left_corner_cycle(census, a, rhs)) continue;
      if (!census.single_user[a]) internal_stop("one use must have a recorded user rule");
      const std::size_t u = *census.single_user[a];
      SymbolList candidate;
      for (const Symbol& symbol : rules[u].rhs) {
        if (symbol == Symbol::nonterminal(a)) {
          candidate.insert(candidate.end(), rhs.begin(), rhs.end());
        } else {
          candidate.push_back(symbol);
        }
      }
      // The new length is the user's length minus one plus the inlined length: 3 and 4 symbols
      // give 6. With a maximum of 5 this nonterminal is skipped and the next id is tried.
      if (candidate.size() > max_reduction_length) continue;
      chosen = {{r, u}};
      new_rhs = std::move(candidate);
    }
    if (!chosen) return inlined;
    const auto [r, u] = *chosen;
    rules[u].rhs = std::move(new_rhs);
    // The user rule is written before the erase, because removing r shifts every later index, u
    // included when it is larger. The two differ, since a self-referring rule was refused above.
    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(r));
  }
}

}  // namespace quarvel::compiler::grammar_transforms
