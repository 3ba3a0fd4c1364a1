/*
 * Counts the stacks below a GSS node, or copies a root's stacks out as records top first, stopping
 * at a caller's limit.
 */
#include "ds/gss/path_enumeration.hpp"

namespace quarvel::ds::gss {

std::uint64_t count_gss_node_paths(const GssNode& node, std::uint64_t limit, CountMemo& node_memo) {
  const NodeBody* n = node.get();
  while (n->is_segment()) n = n->segment().rest.get();
  // The key is the General node that ends the Segment run, so runs leading to one node share an
  // entry. Stored counts are capped by `limit`, so a memo fits one limit only.
  auto key = reinterpret_cast<std::uintptr_t>(n);
  if (auto it = node_memo.find(key); it != node_memo.end()) return it->second;
  const GeneralData& g = n->general();
  std::uint64_t total = g.end ? 1 : 0;
  g.children.for_each_pair([&](std::uint32_t, std::uint32_t, const GssNode& rest) {
    return detail::saturating_add(total, count_gss_node_paths(rest, limit, node_memo), limit);
  });
  node_memo[key] = total;
  return total;
}

bool collect_paths_bounded(const LeveledGss& root, PathBuffer& buffer, std::uint64_t budget, std::uint64_t& counter,
                           StackPathOutput& output) {
  auto emit = [&](const PathBuffer& path, const TerminalsDisallowed& side_map) {
    // Meeting one stack more than the budget returns false; the records already appended stay in
    // the output.
    if (counter >= budget) return false;
    ++counter;
    StackPathRecord record;
    record.side_map = side_map;
    record.values.assign(path.begin(), path.end());
    record.tokenizer_state = output.tokenizer_state;
    output.records.push_back(std::move(record));
    return true;
  };
  return detail::root_paths_walk<TerminalsDisallowed>(root, buffer, emit);
}

}  // namespace quarvel::ds::gss
