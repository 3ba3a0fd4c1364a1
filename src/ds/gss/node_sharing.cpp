#include "ds/gss/node_sharing.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include "platform/flat_hash.hpp"

#include "platform/hash.hpp"

namespace quarvel::ds::gss {

namespace {

std::uint64_t triple_hash(std::uint32_t top, std::uint32_t level, const NodeBody* rest) {
  platform::MultiplicativeHasher h;
  h.add_word((std::uint64_t{top} << 32) | level);
  h.add_word(reinterpret_cast<std::uintptr_t>(rest));
  return h.finish();
}

// Shallow content hash: independent of the children's storage order (the
// hash-map form has none that two equal nodes share).
std::uint64_t content_hash(const NodeBody& n) {
  if (n.is_segment()) {
    const SegmentData& s = n.segment();
    platform::MultiplicativeHasher h;
    h.add_word(1);
    for (std::uint32_t v : s.values.view()) h.add_word(v);
    h.add_word(reinterpret_cast<std::uintptr_t>(s.rest.get()));
    return h.finish();
  }
  const GeneralData& g = n.general();
  std::uint64_t sum = g.end ? 0x9e3779b97f4a7c15ULL : 0;
  std::uint64_t count = 0;
  g.children.for_each_pair([&](std::uint32_t top, std::uint32_t level, const GssNode& rest) {
    sum += triple_hash(top, level, rest.get());
    ++count;
  });
  return platform::hash_word(sum ^ (count << 1));
}

std::size_t pair_count(const GeneralData& g) {
  std::size_t count = 0;
  g.children.for_each([&](std::uint32_t, const NodeLevelList& levels) { count += levels.size(); });
  return count;
}

bool content_equal(const NodeBody& a, const NodeBody& b) {
  if (&a == &b) return true;
  if (a.is_segment() != b.is_segment() || a.depth != b.depth) return false;
  if (a.is_segment()) {
    const SegmentData& sa = a.segment();
    const SegmentData& sb = b.segment();
    return sa.rest.same(sb.rest) && stack_vecs::stack_vec_eq(sa.values, sb.values);
  }
  const GeneralData& ga = a.general();
  const GeneralData& gb = b.general();
  if (ga.end != gb.end || ga.children.size() != gb.children.size() || pair_count(ga) != pair_count(gb)) return false;
  return ga.children.for_each_pair([&](std::uint32_t top, std::uint32_t level, const GssNode& rest) {
    const NodeLevelList* levels = gb.children.find(top);
    const GssNode* other = levels ? levels->find(level) : nullptr;
    return other && other->same(rest);
  });
}

struct Known {
  GssNode node;
  std::uint64_t hash;
};

struct KnownHash {
  using is_transparent = void;
  std::size_t operator()(const Known& k) const { return platform::fold_for_table(k.hash); }
};
struct KnownEq {
  using is_transparent = void;
  bool operator()(const Known& a, const Known& b) const { return a.hash == b.hash && content_equal(*a.node, *b.node); }
};

struct UnionKey {
  const NodeBody* a;
  const NodeBody* b;
  bool operator==(const UnionKey&) const = default;
};
struct UnionKeyHash {
  std::size_t operator()(const UnionKey& k) const {
    platform::MultiplicativeHasher h;
    h.add_word(reinterpret_cast<std::uintptr_t>(k.a));
    h.add_word(reinterpret_cast<std::uintptr_t>(k.b));
    return platform::fold_for_table(h.finish());
  }
};
// The operands stay referenced so that their addresses are not reused
// while the key stands.
struct UnionEntry {
  GssNode a;
  GssNode b;
  GssNode result;
};

using KnownNodes = platform::FlatHashSet<Known, KnownHash, KnownEq>;
using KnownUnions = platform::FlatHashMap<UnionKey, UnionEntry, UnionKeyHash>;

// The entries a generation may hold and still be kept for the operations
// after it (tens of megabytes); the table of a larger operation is let go
// when it ends, so a thread never keeps more alive after its last parse.
// Hundreds of terminals of a highly ambiguous grammar stay far below it.
constexpr std::size_t KEEP_LIMIT = std::size_t{1} << 19;

// Two generations: the entries of earlier operations stay known during the
// next ones (an entry met again moves to the current generation), so the
// nodes one terminal builds over the stacks of the one before find their
// equals.
struct SharingTable {
  KnownNodes nodes, old_nodes;
  KnownUnions unions, old_unions;

  // A generation is let go once the one after it holds as much, so that
  // the entries of a long operation survive the short ones between (a mask
  // advances the stacks that the next commit advances again) while the
  // table stays within twice the largest generation.
  void end_operation() {
    const std::size_t current = nodes.size() + unions.size();
    if (current > KEEP_LIMIT) return clear();
    if (current == 0 || current < old_nodes.size() + old_unions.size()) return;
    old_unions.clear();
    old_nodes.clear();
    std::swap(unions, old_unions);
    std::swap(nodes, old_nodes);
  }
  void clear() {
    unions.clear();
    nodes.clear();
    old_unions.clear();
    old_nodes.clear();
  }
};

SharingTable& table() {
  static thread_local SharingTable t;
  return t;
}

UnionKey union_key(const GssNode& a, const GssNode& b) {
  return a.get() < b.get() ? UnionKey{a.get(), b.get()} : UnionKey{b.get(), a.get()};
}

}  // namespace

namespace detail {
thread_local bool node_sharing_active = false;

GssNode share_node_content(GssNode node) {
  SharingTable& t = table();
  Known k{std::move(node), 0};
  k.hash = content_hash(*k.node);
  if (auto it = t.nodes.find(k); it != t.nodes.end()) return it->node;
  if (auto it = t.old_nodes.find(k); it != t.old_nodes.end()) k.node = it->node;
  GssNode out = k.node;
  t.nodes.insert(std::move(k));
  return out;
}

std::optional<GssNode> shared_union_lookup(const GssNode& a, const GssNode& b) {
  SharingTable& t = table();
  const UnionKey key = union_key(a, b);
  if (auto it = t.unions.find(key); it != t.unions.end()) return it->second.result;
  if (auto it = t.old_unions.find(key); it != t.old_unions.end()) {
    UnionEntry entry = it->second;
    entry.result = share_node_content(std::move(entry.result));
    GssNode result = entry.result;
    t.unions.emplace(key, std::move(entry));
    return result;
  }
  return std::nullopt;
}

GssNode shared_union_record(const GssNode& a, const GssNode& b, GssNode result) {
  share_node_content(a);
  share_node_content(b);
  result = share_node_content(std::move(result));
  table().unions.emplace(union_key(a, b), UnionEntry{a, b, result});
  return result;
}

}  // namespace detail

NodeSharingScope::NodeSharingScope()
    : outermost_(!detail::node_sharing_active), exceptions_(std::uncaught_exceptions()) {
  if (outermost_) detail::node_sharing_active = true;
}

NodeSharingScope::~NodeSharingScope() {
  if (!outermost_) return;
  detail::node_sharing_active = false;
  // A stopped operation (work limit, deadline) leaves nothing behind.
  if (std::uncaught_exceptions() > exceptions_) table().clear();
  else table().end_operation();
}

}  // namespace quarvel::ds::gss
