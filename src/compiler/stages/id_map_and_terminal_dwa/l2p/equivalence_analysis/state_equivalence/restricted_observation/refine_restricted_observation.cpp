/*
 * Groups the states of a lexer table into blocks and then finds which blocks may share a class.
 * The blocks start with one common label, or with one per pair of observation and outgoing-edge
 * flag, and each round relabels a block by its old label and by where its representative moves,
 * until a round splits nothing. Blocks are indivisible: only the representative's row is read, so
 * the result can join blocks but cannot take one apart. `split_start_classes` decides whether
 * start classes are first cut by observation or kept whole.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/refine_restricted_observation.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/max_length.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/label_partitions.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/word_fold.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

constexpr std::uint32_t NO_BLOCK = 0xFFFFFFFFu;

// `open` registers a block and its representative but does not insert that state; `add` must
// follow. `block_of` has to be sized to the states beforehand.
struct Blocks {
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::uint32_t> representatives;
  std::vector<std::uint32_t> block_of;

  std::uint32_t open(std::uint32_t first) {
    const auto block = static_cast<std::uint32_t>(members.size());
    members.emplace_back();
    representatives.push_back(first);
    return block;
  }
  void add(std::uint32_t block, std::uint32_t state) {
    members[block].push_back(state);
    block_of[state] = block;
  }
  // Every state still outside a block becomes a block of its own.
  void add_singletons() {
    for (std::uint32_t s = 0; s < block_of.size(); ++s)
      if (block_of[s] == NO_BLOCK) add(open(s), s);
  }
};

// Equal observations share an id; ids grow with the (finals, futures) order.
std::vector<std::uint32_t> observation_ids(const RawLexerTable& table) {
  const std::uint32_t n = table.state_count();
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  auto key = [&](std::uint32_t s) { return std::tie(table.outputs[s].finals, table.outputs[s].futures); };
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return key(a) != key(b) ? key(a) < key(b) : a < b;
  });
  std::vector<std::uint32_t> ids(n);
  std::uint32_t id = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Sorting puts equal observations side by side, so the id grows only where the key changes:
    // keys A, A, B give 0, 0, 1.
    if (i > 0 && key(order[i]) != key(order[i - 1])) ++id;
    ids[order[i]] = id;
  }
  return ids;
}

// Without a start partition every state is its own class, so each block then holds one state.
std::uint32_t start_class(const StatePartition* start, std::uint32_t s) {
  if (start == nullptr) return s;
  if (s >= start->class_by_state.size()) internal_stop("index out of bounds: start partition shorter than the table");
  return start->class_by_state[s];
}

Blocks blocks_by_class_and_observation(std::uint32_t n, const StatePartition* start,
                                       std::span<const std::uint32_t> observation,
                                       std::span<const std::uint8_t> moves) {
  Blocks blocks{{}, {}, std::vector<std::uint32_t>(n, NO_BLOCK)};
  platform::FlatHashMap<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>, std::uint32_t> by_key;
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t c = start_class(start, s);
    // States without a class are left for `add_singletons`, so they are not grouped with each
    // other.
    if (c == NO_CLASS) continue;
    const auto [it, fresh] = by_key.try_emplace(std::make_tuple(c, observation[s], moves[s]), 0u);
    if (fresh) it->second = blocks.open(s);
    blocks.add(it->second, s);
  }
  blocks.add_singletons();
  return blocks;
}

// The start classes in class order, then every state left over alone.
Blocks seed_candidate_blocks(std::uint32_t n, const StatePartition* seed) {
  Blocks blocks{{}, {}, std::vector<std::uint32_t>(n, NO_BLOCK)};
  if (seed != nullptr) {
    for (const std::vector<std::uint32_t>& members : seed->members) {
      std::uint32_t block = NO_BLOCK;
      for (std::uint32_t s : members) {
        // States beyond the table or already placed are skipped, so the first class listing a
        // state keeps it; a class left with none opens no block.
        if (s >= n || blocks.block_of[s] != NO_BLOCK) continue;
        if (block == NO_BLOCK) block = blocks.open(s);
        blocks.add(block, s);
      }
    }
  }
  blocks.add_singletons();
  return blocks;
}

// Joins blocks with equal labels, numbering classes by their first block. Blocks {0, 3}, {1}, {2}
// with labels 0, 1, 0 give class 0 the members 0, 3, 2: members follow block order, and the first
// block supplies the representative.
StatePartition partition_from_block_classes(const Blocks& blocks, std::span<const std::uint32_t> labels,
                                            std::uint32_t n) {
  StatePartition out;
  out.class_by_state.assign(n, NO_CLASS);
  if (labels.empty()) return out;
  std::vector<std::uint32_t> class_of_label(*std::max_element(labels.begin(), labels.end()) + 1, NO_CLASS);
  const std::size_t count = std::min({blocks.members.size(), blocks.representatives.size(), labels.size()});
  for (std::size_t p = 0; p < count; ++p) {
    std::uint32_t& c = class_of_label[labels[p]];
    if (c == NO_CLASS) {
      c = out.class_count();
      out.members.emplace_back();
      out.representatives.push_back(blocks.representatives[p]);
    }
    for (std::uint32_t s : blocks.members[p]) {
      if (s >= n) internal_stop("index out of bounds: block member beyond the states");
      out.class_by_state[s] = c;
      out.members[c].push_back(s);
    }
  }
  return out;
}

}  // namespace

StatePartition refine_restricted_observation(const RawLexerTable& table, const std::array<bool, 256>* active_bytes,
                                             const StatePartition* start, const ByteClassMap* byte_classes,
                                             bool split_start_classes) {
  const std::uint32_t n = table.state_count();
  if (n == 0) return state_partition_from_classes({}, 0);
  if (table.table->size() < std::size_t{n} * 256) internal_stop("index out of bounds: table shorter than its states");
  const std::vector<std::uint8_t> bytes = collect_class_representative_bytes(active_bytes, byte_classes);
  const std::vector<std::uint32_t> observation = observation_ids(table);
  const std::vector<std::uint8_t> moves = states_with_outgoing_edges(table);
  const Blocks blocks = split_start_classes ? blocks_by_class_and_observation(n, start, observation, moves)
                                            : seed_candidate_blocks(n, start);
  const std::size_t block_count = blocks.members.size();

  // With whole start classes, all blocks begin alike, and an observation counts only when some
  // move leads into a state that has it.
  std::vector<std::uint32_t> labels(block_count, 0);
  std::uint32_t count = 1;
  if (split_start_classes) {
    platform::FlatHashMap<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> pairs;
    for (std::size_t i = 0; i < block_count; ++i) {
      const std::uint32_t r = blocks.representatives[i];
      // `pairs.size()` is read before the insertion, so a new pair gets the next free label and a
      // known one keeps its own.
      labels[i] = pairs.try_emplace(std::make_pair(observation[r], moves[r]), pairs.size()).first->second;
    }
    count = static_cast<std::uint32_t>(pairs.size());
  }

  const std::size_t width = bytes.size() + 1;
  const std::uint32_t* cells = table.table->data();
  std::vector<std::uint32_t> next(block_count);
  std::vector<std::uint64_t> signature(width);
  // Each unstable round adds at least one label and there can be at most `block_count`, so that
  // many rounds suffice: 3 blocks under one label split at most twice, and the third round
  // confirms.
  for (std::size_t round = 0; round < block_count; ++round) {
    std::vector<std::uint64_t> store;
    platform::FlatHashMap<std::uint64_t, absl::InlinedVector<std::uint32_t, 1>> index;
    std::uint32_t fresh = 0;
    for (std::size_t i = 0; i < block_count; ++i) {
      const std::uint32_t r = blocks.representatives[i];
      // Including the old label lets a round split classes but never join them.
      signature[0] = labels[i];
      for (std::size_t j = 0; j + 1 < width; ++j) {
        const std::uint32_t t = cells[std::size_t{r} * 256 + bytes[j]];
        if (t != NO_TARGET && t >= n) internal_stop("index out of bounds: transition target beyond the states");
        // Zero stands for no move; adding one to both halves keeps a real move from matching it.
        // Observation 2 and label 4 give (3 << 32) | 5.
        signature[j + 1] = t == NO_TARGET ? 0
                                          : (std::uint64_t{observation[t] + 1} << 32) |
                                                (std::uint64_t{labels[blocks.block_of[t]]} + 1);
      }
      auto& bucket = index[fold_signature_words(signature)];
      const auto same = std::find_if(bucket.begin(), bucket.end(), [&](std::uint32_t k) {
        return std::equal(signature.begin(), signature.end(), store.begin() + std::size_t{k} * width);
      });
      if (same != bucket.end()) {
        next[i] = *same;
        continue;
      }
      // Signatures have equal width, so the one for label k starts at k * width in the store;
      // storing and numbering must stay in step.
      store.insert(store.end(), signature.begin(), signature.end());
      bucket.push_back(fresh);
      next[i] = fresh++;
    }
    const bool stable = fresh == count && same_label_partition(labels, next);
    labels.swap(next);
    count = fresh;
    if (stable) return partition_from_block_classes(blocks, labels, n);
  }
  internal_stop("internal error: entered unreachable code: restricted-observation partition refinement did not stabilize");
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
