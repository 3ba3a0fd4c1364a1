/*
 * Turns a GSS into the id of a canonical trie node by interning from the bottom of the stacks
 * upwards. A build first collects the roots and nodes that have no id yet, sorts them by depth,
 * and then gives each an id from the ids of its children. Where several children lie under one
 * value, their sets are merged by a union that works pair by pair in the same bottom-up manner.
 * Both paths create nodes through the one intern function, and the memos in the trie carry results
 * from one call to the next.
 */
#include "ds/gss/semantic_trie.hpp"

#include <algorithm>

#include "platform/flat_hash.hpp"

#include "ds/gss/explicit_stacks.hpp"

namespace quarvel::ds::gss {

namespace {

using Td = TerminalsDisallowed;
using Root = RootBody<Td>;

// Small lists are sorted by insertion, larger ones by the library sort.
template <typename T, typename Less>
void sort_small(std::vector<T>& items, Less less) {
  // Above 20 items, equal items may change their relative order, because std::sort is not stable.
  // The orderings passed in must therefore settle every tie that matters.
  if (items.size() > 20) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i)
    for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
}

// An item of the bottom-up build: a root or a node, with its depth.
struct BuildItem {
  // Exactly one of `root` and `node` is set; a null `node` marks a root item.
  const Root* root = nullptr;
  const NodeBody* node = nullptr;
  std::uint32_t depth = 0;
};

// The node must already have an id. A miss means the build order was broken, and it stops with the
// caller's message.
std::uint32_t memo_node_id(const SemanticTrie& trie, const GssNode& n, const char* missing) {
  auto it = trie.node_memo.find(n.get());
  if (it == trie.node_memo.end()) internal_stop(missing);
  return it->second.second;
}

std::uint32_t memo_root_id(const SemanticTrie& trie, const LeveledGss& r, const char* missing) {
  auto it = trie.root_memo.find(r.get());
  if (it == trie.root_memo.end()) internal_stop(missing);
  return it->second.second;
}

// The trie node of a child container whose rests already have ids.
template <typename R, typename IdOf>
std::uint32_t intern_children(SemanticTrie& trie, const GssChildren<R>& children, bool end, IdOf id_of) {
  std::vector<TrieEdge> edges;
  children.for_each([&](std::uint32_t top, const LevelList<R>& levels) {
    // Starts from 0, the empty set, which leaves a union unchanged. The level number is ignored,
    // so rests under the same value are merged whichever level they sit on.
    std::uint32_t c = 0;
    levels.for_each([&](std::uint32_t, const R& rest) { c = semantic_trie_union(trie, c, id_of(rest)); });
    edges.emplace_back(top, c);
  });
  return semantic_trie_intern(trie, end, std::move(edges));
}

// Wraps `c` in one node per value, so the last value, the top of the stack, becomes the outermost
// edge. In a fresh trie the stack with only the end is id 1; for 3, 7 the loop makes id 2 with
// edge 3 to 1, then id 3 with edge 7 to 2, and returns 3.
std::uint32_t intern_chain(SemanticTrie& trie, std::uint32_t c, std::span<const std::uint32_t> bottom_first) {
  for (std::uint32_t v : bottom_first) c = semantic_trie_intern(trie, false, {{v, c}});
  return c;
}

void process_item(SemanticTrie& trie, const BuildItem& item, const LeveledGss& root_ref, const GssNode& node_ref) {
  if (item.node) {
    std::uint32_t id;
    if (item.node->is_segment()) {
      const SegmentData& s = item.node->segment();
      std::uint32_t c = memo_node_id(trie, s.rest, "semantic trie Segment child must precede parent");
      // The values lie above the rest of the Segment, so the chain starts from the rest's id and
      // ends at the Segment's top value.
      id = intern_chain(trie, c, s.values.view());
    } else {
      const GeneralData& g = item.node->general();
      id = intern_children(trie, g.children, g.end, [&](const GssNode& rest) {
        return memo_node_id(trie, rest, "semantic trie General child must precede parent");
      });
    }
    trie.node_memo.emplace(item.node, std::make_pair(node_ref, id));
    return;
  }
  std::uint32_t id;
  if (item.root->is_interface()) {
    auto it = trie.node_memo.find(item.root->interface().lower.get());
    if (it == trie.node_memo.end()) internal_stop("semantic trie Interface lower node must precede parent");
    id = it->second.second;
  } else {
    const BranchData<Td>& b = item.root->branch();
    id = intern_children(trie, b.children, b.end.has_value(), [&](const LeveledGss& rest) {
      return memo_root_id(trie, rest, "semantic trie Branch child must precede parent");
    });
  }
  trie.root_memo.emplace(item.root, std::make_pair(root_ref, id));
}

}  // namespace

// Covers the fields that equality compares, so equal nodes hash alike. The height follows from the
// edges and cannot separate nodes that hold the same stacks.
std::size_t SemanticTrieNodeHash::operator()(const SemanticTrieNode& n) const {
  platform::MultiplicativeHasher h;
  h.add_word(n.end ? 1 : 0);
  h.add_word(n.edges.size());
  for (const auto& [v, c] : n.edges) {
    h.add_word(v);
    h.add_word(c);
  }
  h.add_word(n.height);
  return platform::fold_for_table(h.finish());
}

SemanticTrie new_semantic_trie_root() {
  SemanticTrie trie;
  // The empty node takes id 0 and is also put in the interner, so interning no end and no edges
  // gives 0 back. Dropping edges to 0 and the union shortcuts rely on this.
  trie.nodes.push_back(SemanticTrieNode{});
  trie.interner.emplace(SemanticTrieNode{}, 0);
  return trie;
}

// The children must already be in the trie, since their heights are read here, and the values must
// be distinct, since repeated ones are not merged. Edge order does not matter on entry.
std::uint32_t semantic_trie_intern(SemanticTrie& trie, bool end, std::vector<TrieEdge> edges) {
  // An edge to the empty set adds no stack. Left in, it would give one set of stacks two different
  // nodes.
  edges.erase(std::remove_if(edges.begin(), edges.end(), [](const TrieEdge& e) { return e.second == 0; }), edges.end());
  sort_small(edges, [](const TrieEdge& a, const TrieEdge& b) { return a.first < b.first; });
  std::uint32_t height = 0;
  for (const auto& e : edges) {
    std::uint32_t h = trie.nodes[e.second].height;
    // The height is one more than the tallest child's and saturates instead of wrapping to 0,
    // which would put a parent before its children in the union order.
    height = std::max(height, h == UINT32_MAX ? UINT32_MAX : h + 1);
  }
  SemanticTrieNode node{end, std::move(edges), height};
  if (auto it = trie.interner.find(node); it != trie.interner.end()) return it->second;
  if (trie.nodes.size() >= UINT32_MAX) internal_stop("semantic GSS trie exceeded u32 node IDs");
  // The id is the index the node gets from the push below, so it must be read before the push.
  auto id = static_cast<std::uint32_t>(trie.nodes.size());
  trie.nodes.push_back(node);
  trie.interner.emplace(std::move(node), id);
  return id;
}

std::uint32_t semantic_trie_build(SemanticTrie& trie, const LeveledGss& gss) {
  if (auto it = trie.root_memo.find(gss.get()); it != trie.root_memo.end()) return it->second.second;
  if (gss_depth<Td>(gss) <= 64) {
    if (auto linear = linear_prefix_within_depth<Td>(gss, 64)) {
      std::uint32_t c = intern_chain(trie, semantic_trie_intern(trie, true, {}), linear->first);
      // Only the root is memoised here. A later build that shares the nodes below walks them
      // itself and reaches the same ids through the interner.
      trie.root_memo.emplace(gss.get(), std::make_pair(gss, c));
      return c;
    }
  }
  // Collect what the answer depends on, then build from the deepest down.
  std::vector<LeveledGss> root_work{gss};
  std::vector<GssNode> node_work;
  platform::FlatHashSet<const Root*> seen_roots;
  platform::FlatHashSet<const NodeBody*> seen_nodes;
  std::vector<std::pair<BuildItem, std::pair<LeveledGss, GssNode>>> items;
  while (!root_work.empty() || !node_work.empty()) {
    if (!node_work.empty()) {
      GssNode n = std::move(node_work.back());
      node_work.pop_back();
      // What already has an id is not walked again, and a shared node is collected once however
      // many parents lead to it.
      if (trie.node_memo.contains(n.get()) || !seen_nodes.insert(n.get()).second) continue;
      if (n->is_segment()) node_work.push_back(n->segment().rest);
      else n->general().children.for_each_pair([&](std::uint32_t, std::uint32_t, const GssNode& r) { node_work.push_back(r); });
      items.push_back({BuildItem{nullptr, n.get(), n->depth}, {LeveledGss{}, n}});
      continue;
    }
    LeveledGss r = std::move(root_work.back());
    root_work.pop_back();
    if (trie.root_memo.contains(r.get()) || !seen_roots.insert(r.get()).second) continue;
    if (r->is_interface()) node_work.push_back(r->interface().lower);
    else r->branch().children.for_each_pair([&](std::uint32_t, std::uint32_t, const LeveledGss& x) { root_work.push_back(x); });
    items.push_back({BuildItem{r.get(), nullptr, gss_depth<Td>(r)}, {r, GssNode{}}});
  }
  // Shallower items come first, so children have ids before their parents ask for them. At equal
  // depth nodes precede roots, because an Interface root needs the id of its lower node.
  sort_small(items, [](const auto& a, const auto& b) {
    if (a.first.depth != b.first.depth) return a.first.depth < b.first.depth;
    return a.first.node != nullptr && b.first.node == nullptr;
  });
  for (const auto& [item, refs] : items) {
    if (item.node ? trie.node_memo.contains(item.node) : trie.root_memo.contains(item.root)) continue;
    process_item(trie, item, refs.first, refs.second);
  }
  return memo_root_id(trie, gss, "semantic trie root must be canonicalized");
}

std::uint32_t semantic_trie_union(SemanticTrie& trie, std::uint32_t a, std::uint32_t b) {
  if (a == b || b == 0) return a;
  if (a == 0) return b;
  using Key = std::pair<std::uint32_t, std::uint32_t>;
  // Union is symmetric, so the smaller id goes first and both argument orders share one memo
  // entry.
  auto key_of = [](std::uint32_t x, std::uint32_t y) { return x < y ? Key{x, y} : Key{y, x}; };
  const Key key = key_of(a, b);
  if (auto it = trie.union_memo.find(key); it != trie.union_memo.end()) return it->second;
  std::vector<Key> work{key}, pending;
  platform::FlatHashSet<Key> seen;
  // Collects the pairs of ids this union depends on. Only values present in both nodes lead to a
  // further pair; an edge found on one side is taken over as it is.
  while (!work.empty()) {
    Key k = work.back();
    work.pop_back();
    if (k.first == 0 || k.second == 0 || k.first == k.second || trie.union_memo.contains(k) || !seen.insert(k).second)
      continue;
    pending.push_back(k);
    const auto &x = trie.nodes[k.first].edges, &y = trie.nodes[k.second].edges;
    for (std::size_t i = 0, j = 0; i < x.size() && j < y.size();) {
      if (x[i].first < y[j].first) ++i;
      else if (y[j].first < x[i].first) ++j;
      else {
        std::uint32_t p = x[i].second, q = y[j].second;
        if (p != q && p != 0 && q != 0 && !trie.union_memo.contains(key_of(p, q))) work.push_back(key_of(p, q));
        ++i, ++j;
      }
    }
  }
  // A child is lower than its parent, so a pair's child pairs have a smaller greatest height and
  // are finished first. For 5 to a joined with 5 to b and 7 to c, the pair a, b comes first, then
  // the node with 5 to their union and 7 to c.
  auto height_of = [&](const Key& k) { return std::max(trie.nodes[k.first].height, trie.nodes[k.second].height); };
  sort_small(pending, [&](const Key& l, const Key& r) { return height_of(l) < height_of(r); });
  for (const Key& k : pending) {
    if (trie.union_memo.contains(k)) continue;
    const auto &x = trie.nodes[k.first].edges, &y = trie.nodes[k.second].edges;
    std::vector<TrieEdge> merged;
    std::size_t i = 0, j = 0;
    // Merges two lists sorted by value, which keeps the result sorted and its values distinct, as
    // interning requires.
    while (i < x.size() || j < y.size()) {
      if (j == y.size() || (i < x.size() && x[i].first < y[j].first)) {
        merged.push_back(x[i++]);
      } else if (i == x.size() || y[j].first < x[i].first) {
        merged.push_back(y[j++]);
      } else {
        std::uint32_t p = x[i].second, q = y[j].second, c;
        if (p == q || q == 0) c = p;
        else if (p == 0) c = q;
        else {
          auto it = trie.union_memo.find(key_of(p, q));
          if (it == trie.union_memo.end()) internal_stop("semantic trie child union must be processed before its parent");
          c = it->second;
        }
        merged.emplace_back(x[i].first, c);
        ++i, ++j;
      }
    }
    // `x` and `y` must not be used after the intern below: it may grow `trie.nodes` and move the
    // nodes they refer to.
    bool end = trie.nodes[k.first].end || trie.nodes[k.second].end;
    std::uint32_t id = semantic_trie_intern(trie, end, std::move(merged));
    trie.union_memo.emplace(k, id);
  }
  auto it = trie.union_memo.find(key);
  if (it == trie.union_memo.end()) internal_stop("semantic trie root union was not constructed");
  return it->second;
}

}  // namespace quarvel::ds::gss
