/*
 * Filters, looks up and merges the index lists and weight tables used when terminals are compared.
 * State that a call changes belongs to the caller: the memo of weight unions, the output vector of
 * leaves, and the support cells inside the characterization. A support cell is filled by walking
 * from a terminal's final and future configurations back to their predecessors and recording the
 * classes of those predecessors. The quotient, the predecessor lists and the cell table must
 * therefore be built before a cell is asked for.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"

#include <algorithm>
#include <utility>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "ds/weight_union.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

namespace {

template <class Groups>
std::vector<TerminalGroup> keep_large_groups(Groups groups) {
  std::vector<TerminalGroup> out;
  // Extracting invalidates a btree's iterators, so take the front each time.
  while (!groups.empty()) {
    // A set hands out its elements as const, so moving a group out takes the node itself. The
    // extracted node owns the group, which is dropped with it when it has fewer than two
    // terminals.
    auto node = groups.extract(groups.begin());
    if (node.value().size() >= 2) out.push_back(std::move(node.value()));
  }
  return out;
}

}  // namespace

std::vector<TerminalGroup> keep_groups_of_two_or_more(std::set<TerminalGroup> groups) {
  return keep_large_groups(std::move(groups));
}

std::vector<TerminalGroup> keep_groups_of_two_or_more(absl::btree_set<TerminalGroup> groups) {
  return keep_large_groups(std::move(groups));
}

std::optional<std::vector<TerminalCone>> collect_cached_terminal_cones(std::span<const std::uint32_t> terminals,
                                                                       const TerminalConeCache& cache) {
  std::vector<TerminalCone> out;
  out.reserve(terminals.size());
  for (const std::uint32_t t : terminals) {
    if (t >= cache.size()) ti_index_stop(t, cache.size());
    // The walk ends at the first empty slot; terminals after it are not looked at, bounds
    // included.
    if (!cache[t]) return std::nullopt;
    out.push_back(*cache[t]);
  }
  return out;
}

std::vector<TerminalCone> expect_cached_terminal_cones(std::span<const std::uint32_t> terminals,
                                                       const TerminalConeCache& cache) {
  std::optional<std::vector<TerminalCone>> cones = collect_cached_terminal_cones(terminals, cache);
  // An empty slot is an internal error here, not an outcome passed on to the caller.
  if (!cones) internal_stop("petal batch terminal cone cached during grouping");
  return std::move(*cones);
}

void compose_chain_leaves(const ScannerCoordinateMapRef& map, std::vector<ScannerCoordinateMapRef>& out) {
  // Rounds compose into long chains, so walk them with a stack of our own:
  // the inner map applies first, so its leaves come out first.
  std::vector<ScannerCoordinateMapRef> pending{map};
  while (!pending.empty()) {
    // The reference is moved out of the stack first: the pushes below may reallocate the stack,
    // while `composed` points into the node that `next` refers to.
    ScannerCoordinateMapRef next = std::move(pending.back());
    pending.pop_back();
    if (const auto* composed = std::get_if<ComposedCoordinates>(&next->kind)) {
      // What is pushed last is popped first. For outer A and an inner map made of outer B and
      // inner C, the leaves come out as C, B, A.
      pending.push_back(composed->outer);
      pending.push_back(composed->inner);
    } else {
      out.push_back(std::move(next));
    }
  }
}

std::vector<const std::vector<std::uint32_t>*> non_uniform_unmasked_rows(
    std::span<const std::vector<std::uint32_t>> rows, std::span<const std::uint8_t> mask) {
  std::vector<const std::vector<std::uint32_t>*> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i >= mask.size()) ti_index_stop(i, mask.size());
    if (mask[i] != 0) continue;
    const std::vector<std::uint32_t>& row = rows[i];
    // A row varies exactly when two neighbours differ: {3, 3, 4} is kept, while {3, 3}, a single
    // value and an empty row are dropped. The result points into `rows`, which must outlive it.
    if (std::adjacent_find(row.begin(), row.end(), std::not_equal_to<>()) != row.end()) out.push_back(&row);
  }
  return out;
}

std::vector<std::uint32_t> gather_u32(std::span<const std::uint32_t> indices, std::span<const std::uint32_t> table) {
  std::vector<std::uint32_t> out;
  out.reserve(indices.size());
  for (const std::uint32_t i : indices) {
    if (i >= table.size()) ti_index_stop(i, table.size());
    out.push_back(table[i]);
  }
  return out;
}

std::vector<std::uint64_t> sparse_override_lookup(std::span<const SparseOverrides> lists, std::uint32_t x,
                                                  std::span<const std::uint64_t> table) {
  std::vector<std::uint64_t> out;
  out.reserve(lists.size());
  for (const SparseOverrides& list : lists) {
    // Without an override x stands for itself. With the list {(2, 7)}, x = 2 reads table[7] and x
    // = 3 reads table[3]; the bound is tested on that final index.
    std::uint32_t y = x;
    const auto it = std::lower_bound(list.begin(), list.end(), x,
                                     [](const std::pair<std::uint32_t, std::uint32_t>& p, std::uint32_t v) {
                                       return p.first < v;
                                     });
    if (it != list.end() && it->first == x) y = it->second;
    if (y >= table.size()) ti_index_stop(y, table.size());
    out.push_back(table[y]);
  }
  return out;
}

std::vector<std::vector<std::uint64_t>> sorted_set_difference(std::span<const std::vector<std::uint64_t>> lists,
                                                              std::span<const std::uint64_t> reference) {
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(lists.size());
  for (const std::vector<std::uint64_t>& list : lists) {
    std::vector<std::uint64_t>& kept = out.emplace_back();
    // Both sides must be sorted ascending. Repeats cancel one for one: {4, 4, 9} minus {4} leaves
    // {4, 9}.
    std::set_difference(list.begin(), list.end(), reference.begin(), reference.end(), std::back_inserter(kept));
  }
  return out;
}

platform::FlatHashMap<std::uint32_t, std::uint32_t, platform::MultiplicativeHash> position_index(
    std::span<const std::uint32_t> values, std::uint32_t offset) {
  platform::FlatHashMap<std::uint32_t, std::uint32_t, platform::MultiplicativeHash> out;
  out.reserve(values.size());
  // With offset 10, the values {8, 5, 8} give 8 -> 12 and 5 -> 11, as the later assignment
  // overwrites the earlier one.
  for (std::size_t i = 0; i < values.size(); ++i) out[values[i]] = offset + static_cast<std::uint32_t>(i);
  return out;
}

std::size_t U64ListHash::operator()(const std::vector<std::uint64_t>& key) const {
  platform::MultiplicativeHasher h;
  for (const std::uint64_t word : key) h.add_word(word);
  h.add_word(key.size());
  return platform::fold_for_table(h.finish());
}

std::vector<ds::Weight> union_weights_memoised_by_key(std::span<const std::vector<ds::Weight>> items, std::size_t mode,
                                                      std::span<const std::vector<std::vector<std::uint64_t>>> keys,
                                                      WeightUnionByKeyMemo& memo) {
  std::vector<ds::Weight> out;
  out.reserve(items.size());
  // This mode reads neither `keys` nor `memo`, so `keys` may be empty.
  if (mode == 0) {
    for (const std::vector<ds::Weight>& item : items) out.push_back(ds::union_weights(std::span(item)));
    return out;
  }
  if (mode >= keys.size()) ti_index_stop(mode, keys.size());
  const std::vector<std::vector<std::uint64_t>>& mode_keys = keys[mode];
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i >= mode_keys.size()) ti_index_stop(i, mode_keys.size());
    const std::vector<std::uint64_t>& key = mode_keys[i];
    // An empty key stands for an empty union; the item's own weights are not consulted.
    if (key.empty()) {
      out.push_back(ds::empty_weight());
      continue;
    }
    auto it = memo.find(key);
    // The first item with a key decides the weight for later ones, in this call and in later calls
    // with the same memo. The mode is not part of the key, so modes can share a memo only if equal
    // keys mean equal unions in both.
    if (it == memo.end()) it = memo.emplace(key, ds::union_weights(std::span(items[i]))).first;
    out.push_back(it->second);
  }
  return out;
}

const TerminalQuotientSupport& compute_support_cell(const TiCharacterization& ch, std::uint32_t terminal) {
  if (!ch.reusable_support_quotient) internal_stop("support quotient pre-built");
  if (!ch.terminal_quotient_supports) internal_stop("terminal quotient output supports initialized");
  const SupportCells& cells = *ch.terminal_quotient_supports;
  if (terminal >= cells.size()) ti_index_stop(terminal, cells.size());
  return cells[terminal].get_or_fill([&] {
    const SupportQuotient& q = *ch.reusable_support_quotient;
    if (terminal >= ch.final_index->size()) ti_index_stop(terminal, ch.final_index->size());
    if (terminal >= ch.future_index->size()) ti_index_stop(terminal, ch.future_index->size());
    TerminalQuotientSupport support;
    const auto collect = [&](const std::vector<std::uint32_t>& configurations, std::uint8_t role) {
      for (const std::uint32_t c : configurations) {
        // The class recorded is that of p, which has an edge into c, not that of c itself. One
        // class can turn up repeatedly, through several edges or through both indexes.
        for (const std::uint32_t p : ch.predecessors->at(c)) support.push_back({(*q.class_of_configuration)[p], role});
      }
    };
    collect((*ch.final_index)[terminal], SUPPORT_FINAL);
    collect((*ch.future_index)[terminal], SUPPORT_FUTURE);
    std::stable_sort(support.begin(), support.end(),
                     [](const SupportEntry& a, const SupportEntry& b) { return a.support_class < b.support_class; });
    TerminalQuotientSupport merged;
    for (const SupportEntry& e : support) {
      // Sorting has put equal classes side by side, so comparing with the last entry is enough.
      // The entries (5, final), (2, future), (5, future) merge into (2, future), (5, final |
      // future).
      if (!merged.empty() && merged.back().support_class == e.support_class) {
        merged.back().roles |= e.roles;
      } else {
        merged.push_back(e);
      }
    }
    return merged;
  });
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
