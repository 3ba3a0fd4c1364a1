/*
 * Finds which nonterminals a grammar can reach and where its rules recurse at their left or right
 * edge. The recursion questions rest on corner edges, which lead from a left-hand side to each
 * nonterminal that can stand at the chosen edge of one of its rules once nullable neighbours are
 * skipped. Some functions only answer whether a cycle exists, others return its nodes in path
 * order. RightCornerCycleSearch keeps its depth-first search between calls: next_cycle reports a
 * cycle, the caller may rewrite a nonterminal on the path and announce it through rules_changed,
 * and the search resumes from there.
 */
#include "compiler/grammar/grammar_graphs.hpp"

#include <algorithm>
#include <deque>

#include "platform/errors.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

// Calls `visit` for each corner nonterminal of `rhs` on the given side, in
// walk order; the walk passes a nonterminal only when it is nullable.
template <typename Visit>
void for_each_corner(const SymbolList& rhs, const NullableSet& nullable, CornerSide side, Visit&& visit) {
  const std::size_t n = rhs.size();
  for (std::size_t step = 0; step < n; ++step) {
    // For the right-hand side A B x with A nullable and B not, the left walk visits A and B and
    // stops; the right walk meets the terminal x first and visits nothing.
    const Symbol& symbol = side == CornerSide::Left ? rhs[step] : rhs[n - 1 - step];
    if (!symbol.is_nonterminal()) return;
    visit(symbol.id);
    // Tested after the visit, because the first nonterminal that is not nullable is itself still a
    // corner.
    if (!nullable.contains(symbol.id)) return;
  }
}

NonterminalGraph corner_graph(const RuleList& rules, const NullableSet& nullable, CornerSide side) {
  NonterminalGraph graph;
  for (const Rule& rule : rules) {
    // The lookup creates the key even when no corner follows, so each left-hand side is in the
    // graph, while a nonterminal without rules appears only as a successor.
    auto& successors = graph[rule.lhs];
    for_each_corner(rule.rhs, nullable, side, [&](std::uint32_t id) { successors.insert(id); });
  }
  return graph;
}

// Kahn's algorithm over the corner edges without self edges, the edges in
// flat lists by node; a node with no incoming edge left is removed in any
// order, so a stack serves as the queue.
bool corner_edges_have_cycle(const RuleList& rules, const NullableSet& nullable, CornerSide side,
                             std::uint32_t node_count) {
  // The arrays below are not grown, so count must exceed every id in the rules. A larger
  // node_count only adds nodes without edges, which are removed at once and do not affect the
  // answer.
  const std::uint64_t count = std::max<std::uint64_t>(node_count, ::quarvel::grammar::nonterminal_count(rules));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  std::vector<std::uint32_t> begin(count + 1, 0);
  std::vector<std::uint64_t> in_degree(count, 0);
  for (const Rule& rule : rules) {
    for_each_corner(rule.rhs, nullable, side, [&](std::uint32_t id) {
      // Direct recursion is dropped here, so only cycles through at least two nonterminals count.
      if (id == rule.lhs) return;
      edges.emplace_back(rule.lhs, id);
      ++begin[rule.lhs + 1];
      ++in_degree[id];
    });
  }
  // Running sums turn the per-node counts into start positions. For edges 0 to 1, 0 to 2 and 2 to
  // 1, begin goes from 0, 2, 0, 1 to 0, 2, 2, 3, so node 0 owns positions 0 and 1, node 1 none,
  // and node 2 position 2.
  for (std::uint64_t n = 0; n < count; ++n) begin[n + 1] += begin[n];
  std::vector<std::uint32_t> targets(edges.size());
  {
    // The positions advance in a copy because begin is still needed as the bounds of each node's
    // range.
    std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
    for (const auto& [from, to] : edges) targets[fill[from]++] = to;
  }
  std::vector<std::uint32_t> ready;
  for (std::uint32_t node = 0; node < count; ++node) {
    if (in_degree[node] == 0) ready.push_back(node);
  }
  std::uint64_t popped = 0;
  while (!ready.empty()) {
    const std::uint32_t node = ready.back();
    ready.pop_back();
    ++popped;
    for (std::uint32_t e = begin[node]; e < begin[node + 1]; ++e) {
      // Repeated edges do no harm: each was counted in in_degree once and is subtracted once.
      if (--in_degree[targets[e]] == 0) ready.push_back(targets[e]);
    }
  }
  // The nodes of a cycle keep an incoming edge from each other and are never removed, so a
  // shortfall means there is a cycle.
  return popped != count;
}

}  // namespace

// Breadth-first search from the augmented start, which is itself marked. The result is indexed by
// nonterminal id and may be longer than num_nonterminals.
std::vector<char> reachable_nonterminals(const glr::AnalyzedGrammar& grammar) {
  const std::uint32_t start = grammar.augmented_start();
  std::vector<char> reached(std::max<std::size_t>(grammar.num_nonterminals, std::size_t{start} + 1), 0);
  // Returns true only on the first visit, so a nonterminal is queued once and recursive rules
  // cannot keep the loop going.
  const auto reach = [&](std::uint32_t id) {
    if (id >= reached.size()) reached.resize(std::size_t{id} + 1, 0);
    if (reached[id]) return false;
    reached[id] = 1;
    return true;
  };
  reach(start);
  std::deque<std::uint32_t> queue{start};
  while (!queue.empty()) {
    std::uint32_t node = queue.front();
    queue.pop_front();
    // An id beyond the rule lists has no rules to follow, but it stays marked as reached.
    if (node >= grammar.rules_by_lhs.size()) continue;
    for (std::uint32_t rule_index : grammar.rules_by_lhs[node]) {
      for (const Symbol& symbol : grammar.rules[rule_index].rhs) {
        if (symbol.is_nonterminal() && reach(symbol.id)) queue.push_back(symbol.id);
      }
    }
  }
  return reached;
}

NonterminalGraph left_corner_graph(const RuleList& rules, const NullableSet& nullable) {
  return corner_graph(rules, nullable, CornerSide::Left);
}

NonterminalGraph right_corner_graph(const RuleList& rules, const NullableSet& nullable) {
  return corner_graph(rules, nullable, CornerSide::Right);
}

// Depth-first search with its own stack, so a long chain of nonterminals cannot exhaust the call
// stack. A node missing from colour has not been seen; path and stack grow and shrink together.
std::optional<std::vector<std::uint32_t>> find_nonterminal_cycle(const NonterminalGraph& graph,
                                                                 std::uint64_t minimum_length,
                                                                 bool skip_self_loops) {
  static const absl::btree_set<std::uint32_t> no_successors;
  enum Colour : std::uint8_t { OnPath = 1, Finished = 2 };
  absl::btree_map<std::uint32_t, Colour> colour;
  std::vector<std::uint32_t> path;
  struct Frame {
    std::uint32_t node;
    absl::btree_set<std::uint32_t>::const_iterator next, end;
  };
  // The explicit reference return type matters: frames keep iterators into these sets, and a
  // returned copy would leave them dangling.
  auto successors_of = [&](std::uint32_t node) -> const absl::btree_set<std::uint32_t>& {
    auto it = graph.find(node);
    return it == graph.end() ? no_successors : it->second;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::uint32_t node) {
    colour[node] = OnPath;
    path.push_back(node);
    const auto& successors = successors_of(node);
    stack.push_back(Frame{node, successors.begin(), successors.end()});
  };
  for (const auto& [root, unused] : graph) {
    if (colour.contains(root)) continue;
    enter(root);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.end) {
        path.pop_back();
        colour[frame.node] = Finished;
        stack.pop_back();
        continue;
      }
      // The iterator moves on before enter is called, because enter may reallocate the stack and
      // invalidate frame.
      std::uint32_t successor = *frame.next++;
      if (skip_self_loops && successor == frame.node) continue;
      auto found = colour.find(successor);
      if (found == colour.end()) {
        enter(successor);
      } else if (found->second == OnPath) {
        // An edge back to a node on the path closes a cycle from that node to the end: path 3, 5,
        // 8 with successor 5 gives 5, 8, of length 2. A cycle below minimum_length is passed over
        // and the search goes on.
        auto from = std::find(path.begin(), path.end(), successor);
        if (static_cast<std::uint64_t>(path.end() - from) >= minimum_length) {
          return std::vector<std::uint32_t>(from, path.end());
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> find_kept_corner_cycle(const RuleList& rules, const NullableSet& nullable,
                                                                 CornerSide side, const std::vector<char>& kept,
                                                                 std::uint64_t minimum_length) {
  const auto is_kept = [&](std::uint32_t id) { return id < kept.size() && kept[id]; };
  // (node, successor) pairs, then successor lists ascending without repeats;
  // a key is a kept left-hand side, the only nodes with successors.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  // Kept left-hand sides, which serve as the roots; sorting them below makes the search order
  // independent of the rule order.
  std::vector<std::uint32_t> keys;
  std::uint32_t count = 0;
  for (const Rule& rule : rules) {
    if (!is_kept(rule.lhs)) continue;
    keys.push_back(rule.lhs);
    count = std::max(count, rule.lhs + 1);
    for_each_corner(rule.rhs, nullable, side, [&](std::uint32_t id) {
      // Only the edge is dropped. The corner walk still passes through a nullable nonterminal that
      // is not kept, so kept ones behind it are found.
      if (!is_kept(id)) return;
      edges.emplace_back(rule.lhs, id);
      count = std::max(count, id + 1);
    });
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::uint32_t> begin(std::size_t{count} + 1, 0);
  // Since the edges are sorted by node, begin[n] to begin[n + 1] bounds the successors of n within
  // edges itself, and no separate target list is needed.
  for (const auto& edge : edges) ++begin[edge.first + 1];
  for (std::uint32_t n = 0; n < count; ++n) begin[n + 1] += begin[n];

  enum Colour : std::uint8_t { Unseen = 0, OnPath = 1, Finished = 2 };
  std::vector<std::uint8_t> colour(count, Unseen);
  std::vector<std::uint32_t> place(count, 0);  // of a node on the path
  struct Frame {
    std::uint32_t node, next;
  };
  std::vector<Frame> path;
  const auto enter = [&](std::uint32_t node) {
    colour[node] = OnPath;
    // Remembering the position on the path gives a cycle's length by subtraction: a path of 6
    // nodes and a successor at place 2 make a cycle of 4. A self edge has length 1, so a minimum
    // of 2 ignores it.
    place[node] = static_cast<std::uint32_t>(path.size());
    path.push_back({node, begin[node]});
  };
  for (const std::uint32_t root : keys) {
    if (colour[root] != Unseen) continue;
    enter(root);
    while (!path.empty()) {
      Frame& frame = path.back();
      if (frame.next == begin[frame.node + 1]) {
        colour[frame.node] = Finished;
        path.pop_back();
        continue;
      }
      // The edge index is advanced before enter, which may move the frames in memory.
      const std::uint32_t successor = edges[frame.next++].second;
      if (colour[successor] == Unseen) {
        enter(successor);
      } else if (colour[successor] == OnPath && path.size() - place[successor] >= minimum_length) {
        std::vector<std::uint32_t> cycle;
        for (std::size_t i = place[successor]; i < path.size(); ++i) cycle.push_back(path[i].node);
        return cycle;
      }
    }
  }
  return std::nullopt;
}

// Builds the successor lists for all rules up front, sorted without repeats; the search itself
// starts with the first call of next_cycle.
RightCornerCycleSearch::RightCornerCycleSearch(const RuleList& rules, const NullableSet& nullable)
    : nullable_(nullable) {
  for (const Rule& rule : rules) {
    make_room(rule.lhs);
    keys_.push_back(rule.lhs);
    add_successors(rule.lhs, rule.rhs);
  }
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  for (std::vector<std::uint32_t>& successors : successors_) {
    std::sort(successors.begin(), successors.end());
    successors.erase(std::unique(successors.begin(), successors.end()), successors.end());
  }
}

// Grows the four per-node arrays together, so that an id valid in one is valid in all; new nodes
// start out unseen.
void RightCornerCycleSearch::make_room(std::uint32_t node) {
  if (node < successors_.size()) return;
  const std::size_t size = std::size_t{node} + 1;
  successors_.resize(size);
  colour_.resize(size, Colour::Unseen);
  entry_.resize(size, 0);
  depth_.resize(size, 0);
}

void RightCornerCycleSearch::add_successors(std::uint32_t lhs, const SymbolList& rhs) {
  for_each_corner(rhs, nullable_, CornerSide::Right, [&](std::uint32_t id) {
    make_room(id);
    // The list is looked up again for each corner because make_room may have moved successors_,
    // and a reference taken earlier would dangle.
    successors_[lhs].push_back(id);
  });
}

// Here entered_ keeps every node in order of entry, even after it is finished, while frames_ holds
// just the current path. rules_changed needs the first to undo later visits and depth_ to cut the
// path.
void RightCornerCycleSearch::enter(std::uint32_t node) {
  colour_[node] = Colour::OnPath;
  entry_[node] = static_cast<std::uint32_t>(entered_.size());
  entered_.push_back(node);
  depth_[node] = static_cast<std::uint32_t>(frames_.size());
  frames_.push_back({node, 0});
}

// Returning a cycle leaves the path as it is, with the closing edge already consumed. A further
// call without rules_changed therefore continues with the next edge and does not report the same
// one again.
std::optional<std::vector<std::uint32_t>> RightCornerCycleSearch::next_cycle() {
  for (;;) {
    if (frames_.empty()) {
      while (next_root_ < keys_.size() && colour_[keys_[next_root_]] != Colour::Unseen) ++next_root_;
      // With every root finished the search is over, and later calls return nothing too.
      if (next_root_ == keys_.size()) return std::nullopt;
      enter(keys_[next_root_]);
    }
    Frame& frame = frames_.back();
    const std::vector<std::uint32_t>& successors = successors_[frame.node];
    if (frame.next == successors.size()) {
      colour_[frame.node] = Colour::Finished;
      frames_.pop_back();
      continue;
    }
    const std::uint32_t successor = successors[frame.next++];
    // Self edges are skipped, so a reported cycle has at least two nodes.
    if (successor == frame.node) continue;
    if (colour_[successor] == Colour::Unseen) {
      enter(successor);
    } else if (colour_[successor] == Colour::OnPath) {
      std::vector<std::uint32_t> cycle;
      for (std::size_t i = depth_[successor]; i < frames_.size(); ++i) cycle.push_back(frames_[i].node);
      return cycle;
    }
  }
}

// Collects all current right-hand sides of the changed nonterminal; the pointers into rules are
// used only during this call.
void RightCornerCycleSearch::rules_changed(const RuleList& rules, std::uint32_t changed) {
  std::vector<const SymbolList*> bodies;
  for (const Rule& rule : rules)
    if (rule.lhs == changed) bodies.push_back(&rule.rhs);
  rules_changed(changed, bodies);
}

// Here bodies must hold every right-hand side the nonterminal now has, since its old successors
// are discarded. The rules of other nonterminals must be unchanged, because their lists are not
// rebuilt.
void RightCornerCycleSearch::rules_changed(std::uint32_t changed, const std::vector<const SymbolList*>& bodies) {
  // A node on the path has a valid depth_ and an entry in entered_, which the loop and the cut
  // below depend on.
  if (changed >= colour_.size() || colour_[changed] != Colour::OnPath) {
    internal_stop("right-corner search: the rewritten nonterminal is not on the search path");
  }
  // Everything entered after it is forgotten; the search goes on from its entry.
  while (entered_.back() != changed) {
    colour_[entered_.back()] = Colour::Unseen;
    entered_.pop_back();
  }
  // The cut keeps the changed node's own frame as the last one; its position returns to 0 because
  // its successor list is about to be replaced.
  frames_.resize(std::size_t{depth_[changed]} + 1);
  frames_.back().next = 0;
  successors_[changed].clear();
  for (const SymbolList* body : bodies) add_successors(changed, *body);
  std::vector<std::uint32_t>& successors = successors_[changed];
  std::sort(successors.begin(), successors.end());
  successors.erase(std::unique(successors.begin(), successors.end()), successors.end());
}

bool has_right_recursive_cycle(const RuleList& rules, const NullableSet& nullable, std::uint32_t node_count) {
  return corner_edges_have_cycle(rules, nullable, CornerSide::Right, node_count);
}

// Passing 0 leaves the node count to the rules alone. A rule A to A x does not count, while A to B
// x together with B to A y does.
bool has_indirect_left_recursion(const RuleList& rules, const NullableSet& nullable) {
  return corner_edges_have_cycle(rules, nullable, CornerSide::Left, 0);
}

}  // namespace quarvel::compiler::grammar_transforms
