/*
 * Turns explicit stacks into a GSS and swaps the side maps of an existing GSS for fresh ones.
 * Stacks are first merged by value list, then threaded from their top value into a trie, which a
 * recursive conversion folds into roots and interned lower nodes. Subtries that carry one side map
 * collapse into an Interface root; the others become Branch roots. The rebuild walks a GSS root by
 * root, and the caller's memo ties all its replacements together.
 */
#include "ds/gss/explicit_stacks.hpp"

#include <map>
#include <memory>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

namespace quarvel::ds::gss {

namespace {

// A path from the trie root reads a stack from its top value down; `end` is set where a stack has
// no values left.
struct TrieNode {
  absl::btree_map<std::uint32_t, std::unique_ptr<TrieNode>> children;
  std::optional<TerminalsDisallowed> end;
};

struct Converted {
  LeveledGss root;
  std::optional<TerminalsDisallowed> single_map;  // set when the subtrie carries one side map
  NodeChildren node_children;                     // the lower children of this trie node (single case)
};

// Equal nodes built within one call become one node; buckets by depth keep
// the search short.
class NodeInterner {
 public:
  // The caller must go on with the returned handle, which may be an earlier equal node.
  GssNode intern(GssNode node) {
    auto& bucket = buckets_[node->depth];
    for (const auto& known : bucket)
      if (node_eq(known, node)) return known;
    bucket.push_back(node);
    return node;
  }

 private:
  platform::FlatHashMap<std::uint32_t, std::vector<GssNode>> buckets_;
};

class DistinctMaps {
 public:
  void add(const TerminalsDisallowed& m) {
    for (const auto& known : maps_)
      if (side_map_eq(known, m)) return;
    maps_.push_back(m);
  }
  std::size_t size() const { return maps_.size(); }
  const TerminalsDisallowed& first() const { return maps_.front(); }

 private:
  absl::InlinedVector<TerminalsDisallowed, 2> maps_;
};

// `end` comes separately because the recursive call passes none: the caller has already stored the
// child's own end as the level 0 rest. For stacks [2] and [1, 2], top 2 gets the bottom node at
// level 0 and the rest holding 1 at a deeper level.
Converted convert(const TrieNode& t, const std::optional<TerminalsDisallowed>& end, NodeInterner& interner) {
  RootChildren<TerminalsDisallowed> root_children;
  NodeChildren node_children;
  DistinctMaps maps;
  bool all_interfaces = true;
  if (end) maps.add(*end);
  for (const auto& [value, child] : t.children) {
    RootLevelList<TerminalsDisallowed> levels;
    std::optional<Converted> below;
    if (child->end) {
      levels.insert(0, new_gss_root(bottom_node(), *child->end));
      maps.add(*child->end);
    }
    if (!child->children.empty()) {
      below = convert(*child, std::nullopt, interner);
      if (below->single_map) maps.add(*below->single_map);
      else all_interfaces = false;
      std::uint32_t level = rest_depth(below->root);
      levels.insert(level, below->root);
    }
    root_children.insert(value, std::move(levels));
    // Lower nodes are built alongside the root children as long as each subtrie seen has a single
    // side map. After the first that has several, the flag stays false and the partial
    // `node_children` goes unused.
    if (all_interfaces) {
      NodeChildren grand = below ? below->node_children : NodeChildren();
      GssNode n = interner.intern(build_canonical_node(std::move(grand), child->end.has_value()));
      std::uint32_t level = n->depth;
      node_children.insert(value, NodeLevelList::of(level, std::move(n)));
    }
  }
  Converted out;
  if (all_interfaces && maps.size() == 0) {
    out.root = empty_gss<TerminalsDisallowed>();
    return out;
  }
  if (all_interfaces && maps.size() == 1) {
    // Copied here because the parent needs the bare children too: it builds its own node from them
    // with its own end flag.
    GssNode n = interner.intern(build_canonical_node(node_children, end.has_value()));
    out.root = new_gss_root(std::move(n), maps.first());
    out.single_map = maps.first();
    out.node_children = std::move(node_children);
    return out;
  }
  out.root = new_node_from_children<TerminalsDisallowed>(std::move(root_children), end);
  return out;
}

}  // namespace

LeveledGss gss_from_stacks(const std::vector<ExplicitStack>& stacks) {
  std::map<std::vector<std::uint32_t>, TerminalsDisallowed> distinct;
  for (const auto& s : stacks) {
    auto [it, fresh] = distinct.emplace(s.values, s.side_map);
    if (!fresh) it->second = side_map_join(it->second, s.side_map);
  }
  TrieNode root;
  for (const auto& [values, side_map] : distinct) {
    TrieNode* t = &root;
    // Values are stored bottom first, so the reverse walk makes the top the first trie step: [1,
    // 2, 3] and [4, 3] share the node for 3. An empty value list ends at the root itself.
    for (auto v = values.rbegin(); v != values.rend(); ++v) {
      auto& slot = t->children[*v];
      if (!slot) slot = std::make_unique<TrieNode>();
      t = slot.get();
    }
    t->end = side_map;
  }
  NodeInterner interner;
  return convert(root, root.end, interner).root;
}

LeveledGss initial_parser_gss() { return gss_from_stacks({ExplicitStack{{0}, TerminalsDisallowed::empty()}}); }

// The memo must span the whole rebuild, so that equal side maps met in different roots get the
// same replacement.
TerminalsDisallowed fresh_side_map(const TerminalsDisallowed& side_map, SideMapMemo& memo) {
  for (const auto& [key, replacement] : memo)
    if (side_map_eq(key, side_map)) return replacement;
  TerminalsDisallowed fresh = TerminalsDisallowed::empty();
  memo.emplace_back(side_map, fresh);
  return fresh;
}

LeveledGss rebuild_stack_node(const LeveledGss& gss, SideMapMemo& memo) {
  if (gss->is_interface()) {
    const auto& i = gss->interface();
    return canonicalize_root<TerminalsDisallowed>(new_gss_root(i.lower, fresh_side_map(i.annotation, memo)));
  }
  const auto& b = gss->branch();
  std::optional<TerminalsDisallowed> end;
  if (b.end) end = fresh_side_map(*b.end, memo);
  RootChildren<TerminalsDisallowed> children;
  b.children.for_each([&](std::uint32_t top, const RootLevelList<TerminalsDisallowed>& levels) {
    RootLevelList<TerminalsDisallowed> out;
    levels.for_each([&](std::uint32_t, const LeveledGss& rest) {
      LeveledGss rebuilt = rebuild_stack_node(rest, memo);
      // The list is keyed by depth, so the level is read from the rebuilt rest before the move.
      std::uint32_t level = rest_depth(rebuilt);
      out.insert(level, std::move(rebuilt));
    });
    children.insert(top, std::move(out));
  });
  return canonicalize_root<TerminalsDisallowed>(new_node_from_children<TerminalsDisallowed>(std::move(children), end));
}

}  // namespace quarvel::ds::gss
