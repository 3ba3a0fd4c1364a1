/*
 * Peels the top values that two nodes share, and pops a number of values off a node's stacks, with
 * a memo so that a shared node is worked once per count.
 */
#include "ds/gss/gss_ops.hpp"
#include "ds/gss/leveled_gss.hpp"

namespace quarvel::ds::gss {

namespace detail {

CommonTopPrefix common_top_prefix(const GssNode& a, const GssNode& b) {
  CommonTopPrefix out{{}, a, b};
  for (;;) {
    auto sa = split_single_top(out.rest_a);
    if (!sa) break;
    auto sb = split_single_top(out.rest_b);
    // Both rests move only after the tops match, so on a mismatch each still holds its differing
    // value.
    if (!sb || sa->first != sb->first) break;
    out.values.push_back(sa->first);
    out.rest_a = std::move(sa->second);
    out.rest_b = std::move(sb->second);
  }
  return out;
}

}  // namespace detail

GssNode node_pop_memo(const GssNode& x, std::uint64_t n, NodePopMemo& memo) {
  if (n == 0) return x;
  // The key is a bare address that holds no reference, so visited nodes must stay alive while the
  // memo is used.
  auto key = std::make_pair(reinterpret_cast<std::uintptr_t>(x.get()), n);
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  GssNode result;
  if (x->is_segment()) {
    const SegmentData& s = x->segment();
    std::uint64_t m = s.values.size();
    // Values lie bottom first: popping 2 of 5 keeps the first 3, while popping 7 drops the run and
    // takes 2 more from the rest.
    result = m > n ? push_run(s.values.prefix(m - n), s.rest) : node_pop_memo(s.rest, n - m, memo);
  } else {
    const GeneralData& g = x->general();
    std::optional<GssNode> acc;
    g.children.for_each_pair([&](std::uint32_t, std::uint32_t, const GssNode& rest) {
      GssNode part = node_pop_memo(rest, n - 1, memo);
      if (node_is_empty(part)) return;
      acc = acc ? union_nodes(*acc, part) : std::move(part);
    });
    if (n == 1 && g.end) acc = acc ? union_nodes(*acc, bottom_node()) : bottom_node();
    result = acc ? std::move(*acc) : empty_node();
  }
  memo.emplace(key, result);
  return result;
}

}  // namespace quarvel::ds::gss
