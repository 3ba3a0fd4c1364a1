/*
 * Partitions lexer states by the terminals they show and by where the active bytes lead, working
 * on interned sets of raw states. The entry point at the end fills one shared BlockConfigurations
 * in order: bytes, blocks and live mask first, then a configuration per block, then a successor
 * per block and byte. First labels come from the terminals a configuration shows; one of two
 * refinements then splits them, reading a successor through the labels of its members' blocks.
 * Labels are indexed by block, configurations by interner id, and `config_of_block` joins the two.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/direct_worklist.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/nfa_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/signature_groups.hpp"
#include "platform/diagnostics.hpp"
#include "platform/flat_hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::DFA;
using Clock = std::chrono::steady_clock;

// Several blocks may share one configuration, and `store` also holds configurations met only as
// successors, so its size can be above or below the block count.
struct BlockConfigurations {
  CandidateBlocks blocks;
  ConfigurationInterner store;
  std::vector<std::uint32_t> config_of_block;
  std::vector<std::uint8_t> live;  // per raw state; empty: every state counts
  std::vector<std::uint8_t> bytes;  // the active bytes, ascending
  std::vector<std::uint32_t> successors;  // block * bytes + j, NO_TARGET for none
};

bool counts(const BlockConfigurations& c, std::uint32_t s) { return c.live.empty() || c.live[s] != 0; }

// Checks the index before the table is read, so a state beyond the table stops with the bounds
// message.
std::span<const std::uint32_t> closure_of(const automata::lexer::EpsilonClosureTable& closures, std::uint32_t s) {
  if (s >= closures.state_count()) nfa_index_out_of_range(s, closures.state_count());
  return closures.closure(s);
}

// Only a block's representative is closed; its other members follow it without being looked at. If
// the mask drops the whole closure, the block gets the empty configuration, which shows no
// terminals and has no successors.
void intern_initial_configurations(BlockConfigurations& c, const automata::lexer::EpsilonClosureTable& closures) {
  for (std::uint64_t r : c.blocks.representatives) {
    Configuration config;
    for (std::uint32_t s : closure_of(closures, static_cast<std::uint32_t>(r)))
      if (counts(c, s)) config.push_back(s);
    // The interner compares lists, so equal sets must be spelled alike, ascending and distinct, to
    // get one id.
    std::sort(config.begin(), config.end());
    config.erase(std::unique(config.begin(), config.end()), config.end());
    c.config_of_block.push_back(c.store.intern(std::move(config)));
  }
}

// No mask means every terminal is active; a terminal beyond the mask's end is inactive.
bool is_active_terminal(const ActiveTerminals* active, std::uint64_t t) {
  return active == nullptr || (t < active->size() && (*active)[t] != 0);
}

// Active finals, a separator, active futures: equal exactly when the
// observations are.
std::vector<std::uint32_t> observation_of(const DFA& dfa, const Configuration& config, const ActiveTerminals* active) {
  std::vector<std::uint32_t> finals, futures;
  for (std::uint32_t s : config) {
    if (s >= dfa.states.size()) nfa_index_out_of_range(s, dfa.states.size());
    dfa.states[s].finalizers.for_each([&](std::uint64_t t) {
      if (is_active_terminal(active, t)) finals.push_back(static_cast<std::uint32_t>(t));
    });
    dfa.states[s].possible_future.for_each([&](std::uint64_t t) {
      if (is_active_terminal(active, t)) futures.push_back(static_cast<std::uint32_t>(t));
    });
  }
  for (std::vector<std::uint32_t>* list : {&finals, &futures}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  // Without the separator, finals {3} with futures {5} would read the same as finals {3, 5} with
  // no futures; with it they are [3, NO_TARGET, 5] and [3, 5, NO_TARGET].
  finals.push_back(NO_TARGET);
  finals.insert(finals.end(), futures.begin(), futures.end());
  return finals;
}

// Labels are dense and numbered by first appearance: blocks observing A, B, A get 0, 1, 0.
std::vector<std::uint32_t> observation_classes(const DFA& dfa, const BlockConfigurations& c,
                                               const ActiveTerminals* active) {
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::uint32_t> labels;
  labels.reserve(c.config_of_block.size());
  for (std::uint32_t config : c.config_of_block) {
    // Taken before the insertion, so a new observation gets the next free number and a known one
    // keeps its own.
    const auto fresh = static_cast<std::uint32_t>(ids.size());
    labels.push_back(ids.try_emplace(observation_of(dfa, c.store.configurations()[config], active), fresh).first->second);
  }
  return labels;
}

// Needs the initial configurations and the byte list in place. It adds configurations to the
// store, while the ids already in `config_of_block` stay as they are.
void fill_successors(const DFA& dfa, const automata::lexer::EpsilonClosureTable& closures, BlockConfigurations& c) {
  const std::size_t m = c.bytes.size();
  c.successors.assign(c.config_of_block.size() * m, NO_TARGET);
  std::vector<std::uint32_t> stamps(dfa.state_count(), 0);
  std::uint32_t stamp = 0;
  Configuration next;
  for (std::size_t b = 0; b < c.config_of_block.size(); ++b) {
    for (std::size_t j = 0; j < m; ++j) {
      // A new stamp per block and byte forgets the states collected for the previous pair without
      // clearing the array.
      advance_stamp(stamps, stamp);
      next.clear();
      // Interning may grow the store, so the members are read by index.
      const std::uint32_t config = c.config_of_block[b];
      for (std::size_t i = 0; i < c.store.configurations()[config].size(); ++i) {
        const std::uint32_t u = c.store.configurations()[config][i];
        const std::uint32_t t = dfa.states[u].target_on(c.bytes[j]);
        if (t == NO_TARGET) continue;
        for (std::uint32_t s : closure_of(closures, t)) {
          if (!counts(c, s) || stamps[s] == stamp) continue;
          stamps[s] = stamp;
          next.push_back(s);
        }
      }
      // NO_TARGET thus covers both a byte without transitions and one whose targets' closures hold
      // only states that do not count.
      if (next.empty()) continue;
      std::sort(next.begin(), next.end());
      c.successors[b * m + j] = c.store.intern(next);
    }
  }
}

// A round reads only the previous round's labels and writes to `next`, so the result does not
// depend on block order and each round looks one byte further.
std::vector<std::uint32_t> bounded_refinement(const BlockConfigurations& c, std::vector<std::uint32_t> labels,
                                              std::uint64_t rounds) {
  const std::size_t m = c.bytes.size();
  std::vector<std::uint32_t> signature, seen;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> ids;
    std::vector<std::uint32_t> next(labels.size());
    for (std::size_t b = 0; b < labels.size(); ++b) {
      // Leading with the old label means a round can split a class but never join two.
      signature.assign({labels[b]});
      for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t target = c.successors[b * m + j];
        if (target == NO_TARGET) {
          signature.push_back(0);
          continue;
        }
        seen.clear();
        for (std::uint32_t s : c.store.configurations()[target]) seen.push_back(labels[c.blocks.block_of[s]] + 1);
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        // The length prefix keeps the bytes' parts apart. Members labelled 2, 0, 2 give seen = {1,
        // 3} and append 3, 1, 3; a stored successor is never empty, so the prefix is at least 2
        // and cannot be taken for the 0 of a missing one.
        signature.push_back(static_cast<std::uint32_t>(seen.size()) + 1);
        signature.insert(signature.end(), seen.begin(), seen.end());
      }
      const auto fresh = static_cast<std::uint32_t>(ids.size());
      next[b] = ids.try_emplace(signature, fresh).first->second;
    }
    // Compares the groupings, not the numbers; an unchanged grouping would repeat in every later
    // round.
    const bool stable = same_label_partition(labels, next);
    labels = std::move(next);
    if (stable) break;
  }
  return labels;
}

// Edges of configuration i are edges[offsets[i]] up to, not including, edges[offsets[i + 1]].
struct Topology {
  std::vector<std::uint32_t> offsets{0};
  std::vector<ByteEdge> edges;
};

// Each configuration's row is its first block's successors; those seen
// only as successors get empty rows.
Topology configuration_topology(const BlockConfigurations& c) {
  const std::size_t m = c.bytes.size();
  std::vector<std::uint32_t> first_block(c.store.size(), NO_TARGET);
  // Walking backwards lets the lowest block write last and win. Blocks sharing a configuration
  // have equal successor rows, so one row speaks for all of them.
  for (std::size_t b = c.config_of_block.size(); b-- > 0;) first_block[c.config_of_block[b]] = static_cast<std::uint32_t>(b);
  Topology t;
  t.offsets.reserve(c.store.size() + 1);
  for (std::size_t config = 0; config < c.store.size(); ++config) {
    if (const std::uint32_t f = first_block[config]; f != NO_TARGET)
      for (std::size_t j = 0; j < m; ++j)
        if (const std::uint32_t target = c.successors[f * m + j]; target != NO_TARGET)
          t.edges.push_back({c.bytes[j], target});
    // Pushed for rows without edges too: two edges for configuration 0 and none for 1 give offsets
    // 0, 2, 2.
    t.offsets.push_back(static_cast<std::uint32_t>(t.edges.size()));
  }
  return t;
}

std::vector<std::uint32_t> unbounded_refinement(const BlockConfigurations& c, std::vector<std::uint32_t> labels,
                                                std::uint32_t n) {
  const Topology t = configuration_topology(c);
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  // Started after the topology is built, so total_ms covers the refinement and the class count
  // below but not the earlier steps.
  const Clock::time_point start = Clock::now();
  labels = refine_signature_groups(labels, c.config_of_block, c.store.configurations(), c.blocks.block_of, nullptr,
                                   t.offsets, t.edges);
  if (profiling) {
    // Counting the classes reorders the list, so it works on a copy; the labels returned must stay
    // in block order.
    std::vector<std::uint32_t> sorted = labels;
    std::sort(sorted.begin(), sorted.end());
    const auto classes = std::unique(sorted.begin(), sorted.end()) - sorted.begin();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    platform::profile_line("nfa_restricted_direct_worklist",
                           "states=" + std::to_string(n) + " candidates=" + std::to_string(c.blocks.blocks.size()) +
                               " configs=" + std::to_string(c.store.size()) + " edges=" + std::to_string(t.edges.size()) +
                               " classes=" + std::to_string(classes) + " total_ms=" + platform::format_ms(ms));
  }
  return labels;
}

}  // namespace

StatePartition nfa_restricted_direct_worklist(const DFA& dfa, const automata::lexer::EpsilonClosureTable& closures,
                                              const std::array<bool, 256>& active_bytes,
                                              const ActiveTerminals* active_terminals, const StatePartition* seed,
                                              bool bounded, std::uint64_t round_limit) {
  const std::uint32_t n = dfa.state_count();
  if (n == 0) return state_partition_from_classes({}, 0);
  BlockConfigurations c;
  for (int b = 0; b < 256; ++b)
    if (active_bytes[b]) c.bytes.push_back(static_cast<std::uint8_t>(b));
  c.blocks = seed_candidate_blocks(n, seed);
  // Must come before any configuration is built, since both the closures and the successors are
  // filtered by it. Without active terminals it stays empty and no state is dropped.
  if (active_terminals != nullptr) c.live = mark_states_with_active_outputs(dfa, *active_terminals, 0, n);
  intern_initial_configurations(c, closures);
  std::vector<std::uint32_t> labels = observation_classes(dfa, c, active_terminals);
  fill_successors(dfa, closures, c);
  labels = bounded ? bounded_refinement(c, std::move(labels), round_limit) : unbounded_refinement(c, std::move(labels), n);
  // Hands each block's final label to all its members, so states the seed put together stay
  // together.
  return partition_from_block_classes(c.blocks.blocks, c.blocks.representatives, labels, n);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
