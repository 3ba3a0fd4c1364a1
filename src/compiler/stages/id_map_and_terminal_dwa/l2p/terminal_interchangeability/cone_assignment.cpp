#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_assignment.hpp"

#include <algorithm>
#include <array>
#include <deque>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/raw_restricted_observation.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transposition.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using ConfigurationPair = std::pair<std::uint32_t, std::uint32_t>;

ConfigurationPair memo_key(std::uint32_t x, std::uint32_t y) { return {std::min(x, y), std::max(x, y)}; }

std::uint32_t restricted_pair_of(const TiCharacterization& ch, std::uint32_t configuration) {
  return ti_at(*ch.restricted_pair_by_config, configuration);
}

bool in_domain(const ConeSearchInput& input, std::uint32_t configuration) {
  return input.left_index.contains(configuration) || input.right_index.contains(configuration) ||
         input.common_state_set.contains(configuration);
}

bool steps_into_one_class(const TiTopology& topology, std::span<const std::uint32_t> classes, std::uint32_t v,
                          std::uint32_t u) {
  for (const std::uint8_t byte : topology.selected_bytes) {
    if (ti_at(classes, topology_step(topology, v, byte)) != ti_at(classes, topology_step(topology, u, byte))) {
      return false;
    }
  }
  return true;
}

// Equal restricted pairs at the ends of every nonempty byte string from v
// and from u, remembered for every pair the walk visits.
bool equivalent_outside(const ConeSearchInput& input, std::uint32_t v, std::uint32_t u) {
  ConeEquivalenceMemo& memo = *input.pair_memo;
  const ConfigurationPair start = memo_key(v, u);
  if (const auto it = memo.find(start); it != memo.end()) return it->second;
  const TiCharacterization& ch = *input.characterization;
  const TiTopology& topology = *ch.topology;
  ContinuationTable* table = input.continuation_table;
  if (table != nullptr && table->classes) {
    const bool equivalent = v == u || steps_into_one_class(topology, *table->classes, v, u);
    memo[start] = equivalent;
    return equivalent;
  }
  absl::flat_hash_set<ConfigurationPair> visited;
  std::uint64_t walked = 0;
  std::deque<ConfigurationPair> queue{{v, u}};
  bool failed = false;
  while (!queue.empty() && !failed) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    if (x == y) continue;
    const ConfigurationPair key = memo_key(x, y);
    if (!visited.insert(key).second) continue;
    if (const auto it = memo.find(key); it != memo.end()) {
      if (it->second) continue;
      failed = true;
      break;
    }
    for (const std::uint8_t byte : topology.selected_bytes) {
      ++walked;
      const std::uint32_t nx = topology_step(topology, x, byte), ny = topology_step(topology, y, byte);
      if (restricted_pair_of(ch, nx) != restricted_pair_of(ch, ny)) {
        failed = true;
        break;
      }
      if (nx != ny) queue.emplace_back(nx, ny);
    }
  }
  if (table != nullptr) {
    table->walked_steps += walked;
    if (table->walked_steps >= std::uint64_t{topology.sparse_edges()} + 1) {
      table->classes = continuation_classes(ch, table->seed.get());
      table->seed = std::make_shared<const ContinuationSeed>(ContinuationSeed{ch.topology, *table->classes});
    }
  }
  if (failed) {
    memo[start] = false;
    return false;
  }
  for (const ConfigurationPair& key : visited) memo[key] = true;
  memo[start] = true;
  return true;
}

bool step_commutes(const ConeSearchInput& input, std::span<const std::uint64_t> assignment,
                   std::span<const std::uint64_t> inverse, std::uint32_t s) {
  const TiCharacterization& ch = *input.characterization;
  const TiTopology& topology = *ch.topology;
  const std::uint32_t image = cone_transposition_image(input, assignment, inverse, s);
  for (const std::uint8_t byte : topology.selected_bytes) {
    const std::uint32_t v = topology_step(topology, s, byte), u = topology_step(topology, image, byte);
    if (in_domain(input, v)) {
      if (cone_transposition_image(input, assignment, inverse, v) != u) return false;
    } else {
      if (in_domain(input, u)) return false;
      if (u != v && !equivalent_outside(input, v, u)) return false;
    }
    if (!transposed_signatures_match(ch, restricted_pair_of(ch, v), restricted_pair_of(ch, u), input.terminal_a,
                                     input.terminal_b)) {
      return false;
    }
  }
  return true;
}

bool verify_complete_assignment(std::span<const std::uint64_t> assignment, ConeSearchInput& input) {
  const std::uint64_t r_count = input.right_count;
  std::vector<std::uint64_t> inverse(r_count, NO_CONE_ASSIGNMENT);
  for (std::uint64_t i = 0; i < assignment.size(); ++i) {
    const std::uint64_t r = assignment[i];
    if (r >= r_count || inverse[r] != NO_CONE_ASSIGNMENT) return false;
    inverse[r] = i;
  }
  const std::uint32_t start = input.characterization->topology->start_config;
  if (cone_transposition_image(input, assignment, inverse, start) != start) return false;
  for (const std::vector<std::uint32_t>* states : {&input.left_states, &input.right_states, &input.common_states}) {
    for (const std::uint32_t s : *states) {
      if (!step_commutes(input, assignment, inverse, s)) return false;
    }
  }
  input.assignment.emplace(assignment.begin(), assignment.end());
  return true;
}

std::uint64_t left_at(std::span<const std::uint64_t> order, std::uint64_t level, std::uint64_t assignments) {
  const std::uint64_t i = ti_at(order, level);
  if (i >= assignments) ti_index_stop(i, assignments);
  return i;
}

}  // namespace

namespace {

// The coarsest partition of `count` states in which two states of one class
// see one restricted pair and step into one class on every selected byte.
// `pair_of(k)` gives a state's pair and `live_edges(k, visit)` calls
// `visit(byte, target)` for its moves on selected bytes other than into the
// dead configuration, ascending by byte.
template <class PairOf, class LiveEdges>
std::vector<std::uint32_t> refine_continuations(std::uint32_t count, std::uint32_t dead_pair, PairOf&& pair_of,
                                                LiveEdges&& live_edges) {
  // States that see what the dead one sees along every string: the dead
  // one's pair, and every move into another such state. The refinement
  // below reads a missing move as a move into the dead class, so these
  // must be the dead class already.
  std::vector<std::uint8_t> like_dead(count, 0);
  for (std::uint32_t k = 0; k < count; ++k) like_dead[k] = pair_of(k) == dead_pair ? 1 : 0;
  std::vector<std::vector<std::uint32_t>> sources(count);
  std::vector<std::uint32_t> unlike;
  for (std::uint32_t k = 0; k < count; ++k) {
    live_edges(k, [&](std::uint8_t, std::uint32_t target) {
      sources[target].push_back(k);
      if (like_dead[k] != 0 && like_dead[target] == 0) {
        like_dead[k] = 0;
        unlike.push_back(k);
      }
    });
  }
  while (!unlike.empty()) {
    const std::uint32_t t = unlike.back();
    unlike.pop_back();
    for (const std::uint32_t k : sources[t]) {
      if (like_dead[k] == 0) continue;
      like_dead[k] = 0;
      unlike.push_back(k);
    }
  }
  // Dense labels: the refinement counts classes by the largest label.
  absl::flat_hash_map<std::uint32_t, std::uint32_t> dense;
  std::vector<std::uint32_t> labels(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    labels[k] = dense.try_emplace(pair_of(k), static_cast<std::uint32_t>(dense.size())).first->second;
  }
  equivalence_analysis::LiveEdgeRows rows;
  rows.offsets.reserve(std::size_t{count} + 1);
  rows.offsets.push_back(0);
  for (std::uint32_t k = 0; k < count; ++k) {
    if (like_dead[k] == 0) {
      live_edges(k, [&](std::uint8_t byte, std::uint32_t target) {
        if (like_dead[target] != 0) return;
        rows.bytes.push_back(byte);
        rows.targets.push_back(target);
      });
    }
    rows.offsets.push_back(static_cast<std::uint32_t>(rows.targets.size()));
  }
  return equivalence_analysis::refine_live_edge_rows(std::move(labels), rows);
}

std::array<bool, 256> selected_byte_flags(const TiTopology& topology) {
  std::array<bool, 256> selected{};
  for (const std::uint8_t byte : topology.selected_bytes) selected[byte] = true;
  return selected;
}

// The seed's classes as the states of a smaller topology: each class moves
// as its first configuration does. Empty when some class sees two
// restricted pairs under `ch`.
std::optional<std::vector<std::uint32_t>> seeded_continuation_classes(const TiCharacterization& ch,
                                                                      const ContinuationSeed& seed) {
  const TiTopology& topology = *ch.topology;
  const std::uint32_t dead = topology.dead();
  const std::uint32_t states = dead + 1;
  const std::vector<std::uint32_t>& seeded = seed.classes;
  if (seeded.size() != states) return std::nullopt;
  std::vector<std::uint32_t> first;
  for (std::uint32_t c = 0; c < states; ++c) {
    const std::uint32_t k = seeded[c];
    if (k >= states) ti_index_stop(k, states);
    if (k >= first.size()) first.resize(std::size_t{k} + 1, NO_RAW_STATE);
    if (first[k] == NO_RAW_STATE) first[k] = c;
    if (restricted_pair_of(ch, c) != restricted_pair_of(ch, first[k])) return std::nullopt;
  }
  const std::array<bool, 256> selected = selected_byte_flags(topology);
  const std::uint32_t dead_pair = restricted_pair_of(ch, dead);
  const std::vector<std::uint32_t> refined = refine_continuations(
      static_cast<std::uint32_t>(first.size()), dead_pair,
      [&](std::uint32_t k) { return first[k] == NO_RAW_STATE ? dead_pair : restricted_pair_of(ch, first[k]); },
      [&](std::uint32_t k, auto&& visit) {
        if (first[k] == NO_RAW_STATE || first[k] == dead) return;
        for (const ByteEdge& edge : topology.row(first[k])) {
          if (selected[edge.byte] && edge.target != dead) visit(edge.byte, seeded[edge.target]);
        }
      });
  std::vector<std::uint32_t> out(states);
  for (std::uint32_t c = 0; c < states; ++c) out[c] = ti_at(refined, seeded[c]);
  return out;
}

}  // namespace

std::vector<std::uint32_t> continuation_classes(const TiCharacterization& ch) {
  const TiTopology& topology = *ch.topology;
  const std::uint32_t dead = topology.dead();
  const std::array<bool, 256> selected = selected_byte_flags(topology);
  return refine_continuations(
      dead + 1, restricted_pair_of(ch, dead), [&](std::uint32_t c) { return restricted_pair_of(ch, c); },
      [&](std::uint32_t c, auto&& visit) {
        if (c == dead) return;
        for (const ByteEdge& edge : topology.row(c)) {
          if (selected[edge.byte] && edge.target != dead) visit(edge.byte, edge.target);
        }
      });
}

std::vector<std::uint32_t> continuation_classes(const TiCharacterization& ch, const ContinuationSeed* seed) {
  if (seed == nullptr || seed->topology != ch.topology) return continuation_classes(ch);
  std::optional<std::vector<std::uint32_t>> seeded = seeded_continuation_classes(ch, *seed);
  if (!seeded) return continuation_classes(ch);
  if (platform::setting_present_fresh("QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY") &&
      !same_equality_partition_u32(*seeded, continuation_classes(ch))) {
    internal_stop("seeded continuation classes must equal the classes built from scratch");
  }
  return std::move(*seeded);
}

bool search_cone_assignment(std::uint64_t depth, std::span<const std::uint64_t> order,
                            std::span<const std::vector<std::uint64_t>> candidates,
                            std::span<std::uint64_t> assignment, std::span<std::uint8_t> used,
                            ConeSearchInput& input) {
  if (input.characterization == nullptr || input.pair_memo == nullptr) {
    internal_stop("cone search needs its characterization and equivalence memo");
  }
  if (depth > order.size()) ti_index_stop(depth, order.size());
  // The next candidate position to try at each level above `depth`; the
  // levels of the recursive formulation, kept off the thread's stack.
  std::vector<std::size_t> cursor(order.size() - depth + 1, 0);
  std::uint64_t level = depth;
  const auto undo = [&](std::uint64_t at_level) {
    const std::uint64_t i = left_at(order, at_level, assignment.size());
    used[assignment[i]] = 0;
    assignment[i] = NO_CONE_ASSIGNMENT;
  };
  while (true) {
    if (level == order.size()) {
      if (verify_complete_assignment(assignment, input)) return true;
      if (level == depth) return false;
      undo(--level);
      continue;
    }
    const std::uint64_t i = left_at(order, level, assignment.size());
    const std::vector<std::uint64_t>& list = ti_at(candidates, i);
    std::size_t& next = cursor[level - depth];
    bool placed = false;
    while (next < list.size()) {
      const std::uint64_t r = list[next++];
      const std::uint64_t rights = std::min<std::uint64_t>(input.right_count, used.size());
      if (r >= rights) ti_index_stop(r, rights);
      if (used[r] != 0) continue;
      assignment[i] = r;
      used[r] = 1;
      placed = true;
      break;
    }
    if (placed) {
      cursor[++level - depth] = 0;
      continue;
    }
    if (level == depth) return false;
    undo(--level);
  }
}

std::uint32_t cone_transposition_image(const ConeSearchInput& input, std::span<const std::uint64_t> assignment,
                                       std::span<const std::uint64_t> inverse, std::uint32_t configuration) {
  if (const auto it = input.left_index.find(configuration); it != input.left_index.end()) {
    return ti_at(input.right_states, ti_at(assignment, it->second));
  }
  if (const auto it = input.right_index.find(configuration); it != input.right_index.end()) {
    const std::uint64_t left = ti_at(inverse, it->second);
    if (left == NO_CONE_ASSIGNMENT) internal_stop("cone transposition asked of an unassigned right state");
    return ti_at(input.left_states, left);
  }
  return configuration;
}

bool transposed_signatures_match(const TiCharacterization& ch, std::uint32_t x, std::uint32_t y, std::uint32_t a,
                                 std::uint32_t b) {
  const OutputPair& from = ti_at(*ch.restricted_output_pairs, x);
  const OutputPair& to = ti_at(*ch.restricted_output_pairs, y);
  return equal_after_exchange(from.finals, to.finals, a, b) && equal_after_exchange(from.futures, to.futures, a, b);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
