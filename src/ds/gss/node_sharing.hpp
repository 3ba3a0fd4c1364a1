// Sharing of equal lower nodes within one piece of stack work.
//
// Lower nodes are persistent sets of stacks, so two unions that reach the
// same set from different operands build two equal records. Under an
// ambiguous grammar that duplication compounds: every later union walks both
// copies, builds more copies, and the records (and the work) multiply with
// every terminal while the distinct sets grow only polynomially. Inside a
// `NodeSharingScope` the union results are remembered by operand pair and
// every node built by the canonical builder or a union is looked up by its
// shallow content (end flag, and (top, level, rest record) triples, or the
// values and rest record of a Segment), so equal sets built from shared
// children become one record; the operands of a union are entered as well,
// so a union that adds nothing gives the operand itself.
//
// The table is the thread's; only its outermost scope counts. The stacks
// one terminal leaves are the input of the next, so the entries outlive the
// scope by a generation: the table keeps two, and lets the older one go once
// the newer holds as much (an entry met again moves to the newer one), and
// lets both go after an operation too large to keep (see KEEP_LIMIT). It
// holds a reference to every node it knows, which also keeps the in-place
// paths off them (they need a record held alone). A scope left by an
// exception (a work limit, a deadline) empties the table. Work that never
// unites two distinct nodes or builds a node under a scope never touches it.
//
// Users: the GLR advance (one terminal), the node union and builder.
#pragma once

#include <optional>

#include "ds/gss/gss_node.hpp"

namespace quarvel::ds::gss {

class NodeSharingScope {
 public:
  NodeSharingScope();
  ~NodeSharingScope();
  NodeSharingScope(const NodeSharingScope&) = delete;
  NodeSharingScope& operator=(const NodeSharingScope&) = delete;

 private:
  bool outermost_;
  int exceptions_;
};

namespace detail {
extern thread_local bool node_sharing_active;
std::optional<GssNode> shared_union_lookup(const GssNode& a, const GssNode& b);
// Enters the union result (shared by content first) and gives the record to use.
GssNode shared_union_record(const GssNode& a, const GssNode& b, GssNode result);
GssNode share_node_content(GssNode node);
}  // namespace detail

inline bool node_sharing_active() { return detail::node_sharing_active; }

// The record of an equal node already known to the active scope, else `node`
// itself (entered); without an active scope `node` as it is.
inline GssNode share_node(GssNode node) {
  if (!detail::node_sharing_active) return node;
  return detail::share_node_content(std::move(node));
}

}  // namespace quarvel::ds::gss
