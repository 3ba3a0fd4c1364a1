#include "ds/vocab_prefix_tree.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/errors.hpp"

namespace quarvel::ds {

std::string_view PrefixNode::edge_to(const PrefixNode& child) const {
  if (child.prefix.size() <= prefix.size()) internal_stop("prefix tree child is not deeper than its parent");
  return std::string_view(child.prefix).substr(prefix.size());
}

VocabPrefixTree::~VocabPrefixTree() {
  // Dismantle iteratively: the default destructor would recurse once per level.
  std::vector<std::vector<PrefixNode>> pending;
  pending.push_back(std::move(root.children));
  while (!pending.empty()) {
    std::vector<PrefixNode> level = std::move(pending.back());
    pending.pop_back();
    for (PrefixNode& n : level)
      if (!n.children.empty()) pending.push_back(std::move(n.children));
  }
}

namespace {

std::uint8_t byte_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) internal_stop("prefix tree entry index past the end of its bytes (repeated byte string)");
  return static_cast<std::uint8_t>(s[i]);
}

// The bytes two strings share at their starts, eight at a time: vocabulary
// strings are short, but a sorted neighbour shares most of its bytes.
std::size_t shared_start(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
      else return i + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// One unit of the top-down build: the children of `node` from entries
// [begin, end), which all have more than `depth` bytes.
struct BuildTask {
  PrefixNode* node;
  std::size_t begin;
  std::size_t end;
  std::size_t depth;
};

void build_children(std::span<const VocabPrefixEntry> entries, const BuildTask& task, std::vector<BuildTask>& out) {
  // First pass: the groups, so the children vector never reallocates after
  // pointers into it are handed out.
  std::vector<BuildTask> groups;
  for (std::size_t i = task.begin; i < task.end;) {
    std::uint8_t b = byte_at(entries[i].bytes, task.depth);
    std::size_t j = i + 1;
    while (j < task.end && byte_at(entries[j].bytes, task.depth) == b) ++j;
    groups.push_back(BuildTask{nullptr, i, j, 0});
    i = j;
  }
  std::vector<PrefixNode>& children = task.node->children;
  children.resize(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto [_, first, last, __] = groups[g];
    std::string_view head = entries[first].bytes;
    std::size_t p = shared_start(head, entries[last - 1].bytes);
    PrefixNode& child = children[g];
    child.prefix.assign(head.substr(0, p));
    std::size_t rest = first;
    if (head.size() == p) {
      child.value = entries[first].value;
      child.has_value = true;
      ++rest;
    }
    if (rest < last) out.push_back(BuildTask{&child, rest, last, p});
  }
}

// Bottom-up: values and subtree bytes from the children, in reverse pre-order.
void summarise(std::vector<PrefixNode*>& preorder) {
  for (auto it = preorder.rbegin(); it != preorder.rend(); ++it) {
    PrefixNode& n = **it;
    std::vector<BasicRange<std::uint64_t>> ranges;
    if (n.has_value) ranges.push_back({n.value, n.value});
    for (const PrefixNode& c : n.children) {
      auto r = c.values.ranges();
      ranges.insert(ranges.end(), r.begin(), r.end());
      for (char ch : n.edge_to(c)) byte_set_insert(n.subtree_bytes, static_cast<std::uint8_t>(ch));
      for (unsigned w = 0; w < 4; ++w) n.subtree_bytes[w] |= c.subtree_bytes[w];
    }
    n.values = U64RangeSet::from_ranges(ranges);
  }
}

}  // namespace

VocabPrefixTree build_vocab_prefix_tree(std::span<const VocabPrefixEntry> entries) {
  VocabPrefixTree tree;
  for (const auto& e : entries) tree.max_value = std::max(tree.max_value, e.value);
  std::size_t begin = 0;
  if (!entries.empty() && entries[0].bytes.empty()) {
    tree.root.value = entries[0].value;
    tree.root.has_value = true;
    tree.has_empty = true;
    begin = 1;
  }
  std::vector<PrefixNode*> preorder;
  std::vector<BuildTask> stack;
  if (begin < entries.size()) stack.push_back(BuildTask{&tree.root, begin, entries.size(), 0});
  else preorder.push_back(&tree.root);
  while (!stack.empty()) {
    BuildTask task = stack.back();
    stack.pop_back();
    if (task.node == &tree.root) preorder.push_back(&tree.root);
    std::vector<BuildTask> next;
    build_children(entries, task, next);
    for (PrefixNode& c : task.node->children) preorder.push_back(&c);
    // Reverse so the first child is built first (order only matters for
    // the reverse pass, which needs parents before children).
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(*it);
  }
  summarise(preorder);
  return tree;
}

VocabPrefixTree build_vocab_prefix_tree_from_tokens(std::vector<std::pair<std::uint64_t, std::string>>&& entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.second) < std::string_view(b.second);
  });
  std::vector<VocabPrefixEntry> merged;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    while (j + 1 < entries.size() && entries[j + 1].second == entries[i].second) ++j;
    merged.push_back(VocabPrefixEntry{entries[j].first, entries[i].second});
    i = j + 1;
  }
  VocabPrefixTree tree = build_vocab_prefix_tree(merged);
  entries.clear();
  return tree;
}

std::uint32_t flatten_vocab_prefix_tree_node(const PrefixNode& node, FlatVocabPrefixTree& flat) {
  struct Frame {
    const PrefixNode* node;
    std::uint32_t first_edge;
    std::size_t next_child;
  };
  auto open = [&flat](const PrefixNode& n) {
    VocabPrefixTreeNode record;
    record.has_token = n.has_value ? 1 : 0;
    record.token = n.has_value ? static_cast<std::uint32_t>(n.value) : 0;
    if (!n.children.empty()) {
      record.first_edge = static_cast<std::uint32_t>(flat.edges.size());
      record.edge_count = static_cast<std::uint32_t>(n.children.size());
      flat.edges.resize(flat.edges.size() + n.children.size());
    }
    flat.nodes.push_back(record);
    return Frame{&n, record.first_edge, 0};
  };
  const auto root_index = static_cast<std::uint32_t>(flat.nodes.size());
  std::vector<Frame> stack{open(node)};
  std::vector<std::uint32_t> child_index;  // parallel to stack: the index of each frame's node
  child_index.push_back(root_index);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_child < top.node->children.size()) {
      const PrefixNode& child = top.node->children[top.next_child];
      child_index.push_back(static_cast<std::uint32_t>(flat.nodes.size()));
      stack.push_back(open(child));
      continue;
    }
    // This node's subtree is complete: its label goes to the pool, then its edge.
    const PrefixNode* done = top.node;
    std::uint32_t done_index = child_index.back();
    stack.pop_back();
    child_index.pop_back();
    if (stack.empty()) break;
    Frame& parent = stack.back();
    std::string_view label = parent.node->edge_to(*done);
    VocabPrefixTreeEdge& edge = flat.edges[parent.first_edge + parent.next_child];
    edge.label_offset = static_cast<std::uint32_t>(flat.label_bytes.size());
    edge.label_len = static_cast<std::uint32_t>(label.size());
    edge.child = done_index;
    flat.label_bytes.insert(flat.label_bytes.end(), label.begin(), label.end());
    ++parent.next_child;
  }
  return root_index;
}

std::vector<std::uint32_t> shared_prefix_lengths(std::span<const VocabPrefixEntry> entries) {
  std::vector<std::uint32_t> shared(entries.size(), 0);
  fill_shared_prefix_lengths(entries, 0, entries.size(), shared);
  return shared;
}

void fill_shared_prefix_lengths(std::span<const VocabPrefixEntry> entries, std::size_t begin, std::size_t end,
                                std::span<std::uint32_t> shared) {
  for (std::size_t i = begin; i < end; ++i) {
    if (entries[i].bytes.size() > UINT32_MAX) internal_stop("prefix tree entry longer than 32-bit offsets");
    shared[i] = i == 0 ? 0 : static_cast<std::uint32_t>(shared_start(entries[i - 1].bytes, entries[i].bytes));
  }
}

SortedSubtreeSize sorted_subtree_size(std::span<const VocabPrefixEntry> entries, std::span<const std::uint32_t> shared,
                                      std::size_t begin, std::size_t end, std::size_t depth) {
  // The depths of the open nodes on the way to the last entry: a neighbour
  // sharing `l` bytes closes the deeper ones, opens a branch at `l` unless
  // a node is there, and its own end is a node unless it ends there too.
  SortedSubtreeSize size{1, 0};
  std::vector<std::size_t> open{depth};
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t len = entries[i].bytes.size();
    const std::size_t l = i == begin ? depth : shared[i];
    if (len < l) internal_stop("prefix tree entries are not in ascending byte order");
    size.label_bytes += len - l;
    while (open.back() > l) open.pop_back();
    if (open.back() < l) {
      open.push_back(l);
      ++size.nodes;
    }
    if (len > l) {
      open.push_back(len);
      ++size.nodes;
    }
  }
  return size;
}

void flatten_sorted_range(std::span<const VocabPrefixEntry> entries, std::span<const std::uint32_t> shared, std::size_t begin,
                          std::size_t end, std::size_t depth, const FlatTreeOut& out, const FlatTreeRegion& region) {
  // Sorted, the entries of a node at depth d share at least d bytes with
  // each neighbour, and exactly d where the run of one child ends and the
  // next begins; a run's own common prefix is the least value inside it.
  // Reading these instead of the bytes keeps the scans of the nodes on one
  // contiguous array.
  //
  // One frame per open node: its depth, its children's runs in `groups` from
  // `first_group`, the next child to open, and the most bytes below it so
  // far. Nodes are numbered when opened and their edges reserved then; a
  // child's label is pooled, and its index folded into the parent, when its
  // subtree closes. Every write is checked against the region, which input
  // out of order would overrun.
  struct Frame {
    std::uint32_t node;
    std::size_t depth;
    std::size_t first_group;
    std::size_t group_count;
    std::size_t next_child;
    std::uint64_t deepest;
  };
  struct Group {
    std::size_t begin, end, depth;
  };
  auto out_of_order = [] { internal_stop("prefix tree entries are not in ascending byte order"); };
  std::uint32_t next_node = region.node, next_edge = region.edge;
  std::uint64_t next_label = region.label;
  std::vector<Frame> stack;
  std::vector<Group> groups;
  auto open = [&](std::size_t b, std::size_t e, std::size_t d) {
    VocabPrefixTreeNode record;
    record.token_start = static_cast<std::uint32_t>(b);
    record.token_end = static_cast<std::uint32_t>(e);
    if (b < e && entries[b].bytes.size() == d) {
      record.has_token = 1;
      record.token = static_cast<std::uint32_t>(entries[b].value);
      ++b;
    }
    if (b < e && entries[b].bytes.size() == d)
      internal_stop("prefix tree entry index past the end of its bytes (repeated byte string)");
    const std::size_t first_group = groups.size();
    for (std::size_t i = b; i < e;) {
      std::size_t j = i + 1, common = entries[i].bytes.size();
      for (; j < e && shared[j] != d; ++j) common = std::min<std::size_t>(common, shared[j]);
      groups.push_back(Group{i, j, common});
      i = j;
    }
    const std::size_t count = groups.size() - first_group;
    if (count > 0) {
      if (count > region.edge_end - next_edge) out_of_order();
      record.first_edge = next_edge;
      record.edge_count = static_cast<std::uint32_t>(count);
      next_edge += static_cast<std::uint32_t>(count);
    }
    if (next_node == region.node_end) out_of_order();
    const std::uint32_t index = next_node++;
    out.nodes[index] = record;
    out.subtree_depth[index] = 0;
    stack.push_back(Frame{index, d, first_group, count, 0, 0});
  };
  open(begin, end, depth);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_child < top.group_count) {
      const Group g = groups[top.first_group + top.next_child];
      open(g.begin, g.end, g.depth);
      continue;
    }
    const Frame done = top;
    stack.pop_back();
    groups.resize(done.first_group);
    out.subtree_depth[done.node] = static_cast<std::uint32_t>(std::min<std::uint64_t>(done.deepest, UINT32_MAX));
    if (stack.empty()) break;
    Frame& parent = stack.back();
    const Group g = groups[parent.first_group + parent.next_child];
    const std::string_view label = entries[g.begin].bytes.substr(parent.depth, g.depth - parent.depth);
    VocabPrefixTreeEdge& edge = out.edges[out.nodes[parent.node].first_edge + parent.next_child];
    edge.label_offset = static_cast<std::uint32_t>(next_label);
    edge.label_len = static_cast<std::uint32_t>(label.size());
    edge.child = done.node;
    if (label.size() > region.label_end - next_label) out_of_order();
    std::uint8_t* to = out.label_bytes + next_label;
    ByteSet256& bytes = out.nodes[parent.node].subtree_bytes;
    for (char c : label) {
      *to++ = static_cast<std::uint8_t>(c);
      byte_set_insert(bytes, static_cast<std::uint8_t>(c));
    }
    next_label += label.size();
    const ByteSet256& below = out.nodes[done.node].subtree_bytes;
    for (int w = 0; w < 4; ++w) bytes[w] |= below[w];
    parent.deepest = std::max<std::uint64_t>(parent.deepest, std::uint64_t{label.size()} + done.deepest);
    ++parent.next_child;
  }
  if (next_node != region.node_end || next_edge != region.edge_end || next_label != region.label_end) out_of_order();
}

FlatVocabPrefixTree flatten_sorted_vocab_entries(std::span<const VocabPrefixEntry> entries,
                                                 std::vector<std::uint32_t>* subtree_depth) {
  const std::vector<std::uint32_t> shared = shared_prefix_lengths(entries);
  const SortedSubtreeSize size = sorted_subtree_size(entries, shared, 0, entries.size(), 0);
  if (size.label_bytes > UINT32_MAX) internal_stop("prefix tree labels exceed 32-bit offsets");
  FlatVocabPrefixTree flat;
  flat.nodes.resize(size.nodes);
  flat.edges.resize(size.nodes - 1);
  flat.label_bytes.resize(size.label_bytes);
  std::vector<std::uint32_t> depths(size.nodes);
  const FlatTreeOut out{flat.nodes.data(), flat.edges.data(), flat.label_bytes.data(), depths.data()};
  flatten_sorted_range(entries, shared, 0, entries.size(), 0, out, FlatTreeRegion::whole(size));
  if (subtree_depth) *subtree_depth = std::move(depths);
  return flat;
}

FlatVocabPrefixTree flatten_vocab_prefix_tree(const VocabPrefixTree& tree) {
  FlatVocabPrefixTree flat;
  flatten_vocab_prefix_tree_node(tree.root, flat);
  return flat;
}

}  // namespace quarvel::ds
