/*
 * Turns the stacks held by a runtime state into the first work of mask generation. `seed` splits a
 * tokenizer state's graph into shards, one per distinct side map, and offers a non-empty shard to
 * the cheaper routes in turn: root programs for state 0, a source program over several states, one
 * over a single state, then continuation groups. A shard that no route takes becomes a `WorkItem`
 * in `c.work` for the walk. The routes share the context: `c.words` collects allowed tokens,
 * `c.handled` marks shards already answered through another state, and `c.seed_scratch` is
 * refilled for each graph.
 */
#include "runtime/dynamic_mask/generation_context.hpp"

#include <string>

#include "compiler/glr/parser/row_presence.hpp"
#include "ds/gss/annotation_rewrite.hpp"
#include "ds/gss/gss_ops.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "platform/errors.hpp"
#include "platform/word_blocks.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime::mask_generation {

// The distinct side maps of a graph, equal contents once, first seen first
// (a depth-first walk, with an explicit stack: Branch levels can be as
// deep as the parse).
void collect_distinct_side_maps(const LeveledGss& g, Context::SeedScratch& scratch) {
  std::vector<std::uintptr_t>& visited = scratch.visited;
  std::vector<TerminalsDisallowed>& out = scratch.side_maps;
  visited.clear();
  out.clear();
  // Compares by content, since two nodes can carry equal side maps at different addresses. `seed`
  // would otherwise make two shards with the same map.
  auto add = [&](const TerminalsDisallowed& m) {
    for (const auto& known : out)
      if (ds::gss::side_map_eq(known, m)) return;
    out.push_back(m);
  };
  std::vector<const LeveledGss*>& stack = scratch.stack;
  stack.assign(1, &g);
  while (!stack.empty()) {
    const LeveledGss& r = *stack.back();
    stack.pop_back();
    // Nodes are shared between paths, so each is expanded once by identity. A chain of 20 branches
    // that each reach the next by two edges has 2^20 paths but only about 20 nodes.
    if (std::find(visited.begin(), visited.end(), identity(r)) != visited.end()) continue;
    visited.push_back(identity(r));
    if (r->is_interface()) {
      add(r->interface().annotation);
      continue;
    }
    const auto& branch = r->branch();
    // Stacks can end at a branch as well as at an interface, and those carry a side map of their
    // own.
    if (branch.end) add(*branch.end);
    // Marks where this node's children begin, so that the reversal below leaves the nodes already
    // waiting in place. Children A, B are pushed, turned to B, A, and A is popped first.
    const std::size_t first_child = stack.size();
    branch.children.for_each_pair([&](std::uint32_t, std::uint32_t, const LeveledGss& rest) {
      stack.push_back(&rest);
      return true;
    });
    // Popped last-in first: reversed so that rests are visited in order.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first_child), stack.end());
  }
}

// Sums the set sizes over the entries, so a terminal listed under two keys counts twice: sets of 3
// and 2 give 5.
std::uint64_t side_map_list_total(const TerminalsDisallowed& m) {
  std::uint64_t total = 0;
  m.entries().for_each([&](std::uint32_t, const ds::gss::TerminalSet& set) { total += set.size(); });
  return total;
}

// Called before `seed` drops empty shards, so an empty one still gets a line; its path count is
// set to 0 without running the count.
void print_seed_line(Context& c, const RuntimeState& state, std::uint32_t s, const LeveledGss& shard,
                     const DynamicGss& form, const TerminalsDisallowed& side_map) {
  ds::gss::CountMemo roots, nodes;
  const auto& st = lexer_state_of(*c.record, s);
  const ds::ByteSet256& loops = loop_bytes_of(c, s);
  std::uint64_t loop_count = 0;
  for (auto w : loops) loop_count += static_cast<std::uint64_t>(__builtin_popcountll(w));
  ProfileFields f;
  f.count("generation", state.commit_counter)
      .count("tokenizer_state", s)
      .flag("initial", s == 0)
      .count("stack_paths", ds::gss::gss_is_empty(shard) ? 0 : count_root_paths(shard, roots, nodes))
      .count("exclusions", side_map_list_total(side_map))
      .count("transitions", st.transitions.size())
      .count("matched", st.finalizers.popcount())
      .count("futures", st.possible_future.popcount())
      .count("loop_bytes", loop_count)
      .flag("boundary_allowed", boundary_allowed(c, s, form));
  platform::profile_line("dynamic_seed", f.text());
}

// Matches only sources made of `state` alone. One that lists it among others answers for their
// union, and is left to `find_multi_source`.
std::optional<std::size_t> find_source(const DynamicTokenProgramPartition& partition, std::uint32_t state) {
  for (std::size_t i = 0; i < partition.sources.size(); ++i) {
    const auto& states = partition.sources[i].source_states;
    if (states.size() == 1 && states[0] == state) return i;
  }
  return std::nullopt;
}

// The interface test comes first because only interface shards are ever recorded:
// `find_multi_source` gives no source for other shapes.
bool handled_by_multi_source(const Context& c, std::uint32_t s, const LeveledGss& shard) {
  return shard->is_interface() &&
         std::find(c.handled.begin(), c.handled.end(), std::make_pair(s, identity(shard))) != c.handled.end();
}

// The first partition over several lexer states that begins with s, when
// every other of its states holds this very shard (one side map over one
// node) with no exclusion entry: one evaluation from the union of the
// states then answers all of them.
std::optional<std::size_t> find_multi_source(const DynamicTokenProgramPartition& partition, const ParserStacks& stacks,
                                             std::uint32_t s, const LeveledGss& shard) {
  if (!shard->is_interface() || !dynamic_mask_route_switches().multi_state_sources) return std::nullopt;
  for (std::size_t i = 0; i < partition.sources.size(); ++i) {
    const auto& states = partition.sources[i].source_states;
    // Only the first state of a source can start it. For states {3, 7, 9} the source is considered
    // at s = 3, and 7 and 9 are then marked as handled.
    if (states.size() < 2 || states[0] != s) continue;
    for (std::size_t k = 1; k < states.size(); ++k) {
      // One state that is absent, holds another node or has an exclusion entry rules the source
      // out, because the union would admit tokens for a parse that state does not have. The search
      // ends there, without trying later sources.
      auto it = stacks.find(states[k]);
      if (it == stacks.end() || identity(it->second) != identity(shard) ||
          shard->interface().annotation.find(states[k]) != nullptr)
        return std::nullopt;
    }
    return i;
  }
  return std::nullopt;
}

// A continuation partition of the tokenizer state: the groups whose end
// states or last-byte terminals the parse takes are allowed whole; the
// others are walked. False when nothing was admitted (the seed is walked).
bool continuation_route(Context& c, const RuntimeState& state, std::uint32_t s, const DynamicGss& shard,
                        bool profiling) {
  const ContinuationPartition* partition = lookup_continuation_partition(state.constraint->caches, s);
  if (!partition) return false;
  std::vector<std::uint8_t>& admitted = c.group_flags;
  // The buffer is reused between calls, so the flags of the previous partition must be reset here.
  admitted.assign(partition->groups.size(), 0);
  std::uint64_t admitted_tokens = 0;
  for (std::size_t g = 0; g < partition->groups.size(); ++g) {
    c.budget.deadline_check();
    const ContinuationGroup& group = partition->groups[g];
    bool ok = false;
    for (std::uint32_t e : group.end_states)
      if ((ok = boundary_allowed(c, e, shard))) break;
    // Runs only while no end state has admitted the group, and stops at the first terminal that
    // does. A null advance means the terminal gives no parse to go on with; otherwise the boundary
    // is asked from state 0, where lexing starts again after a finished terminal.
    for (std::size_t i = 0; !ok && i < group.accepted.size(); ++i) {
      const DynamicGss* advanced = cached_child_advance(c, shard, group.accepted[i]);
      ok = advanced && boundary_allowed(c, 0, *advanced);
    }
    if (ok) {
      admitted[g] = 1;
      admitted_tokens += group.token_count;
    }
  }
  // Neither `c.words` nor `c.work` has been touched yet by this function, so returning false
  // leaves the whole seed to the caller's walk. This is why the admitted words are merged in a
  // second pass.
  if (admitted_tokens == 0) return false;
  std::uint64_t rest = 0;
  std::array<std::uint64_t, 2> mask{};
  for (std::size_t g = 0; g < partition->groups.size(); ++g) {
    if (!admitted[g]) {
      ++rest;
      // One bit per group still to be walked: group 70 sets bit 6 of `mask[1]`. Without the bound,
      // group 128 would write to `mask[2]`, past the end.
      if (g < 128) mask[g / 64] |= std::uint64_t{1} << (g % 64);
      continue;
    }
    const auto& words = partition->groups[g].token_words;
    platform::or_words_into(c.words.data(), words.data(), std::min<std::size_t>(words.size(), c.word_count));
    ++c.counters.continuation_admitted;
  }
  if (profiling)
    platform::profile_line("dynamic_continuation_use",
                           "source=" + std::to_string(s) + " admitted_tokens=" + std::to_string(admitted_tokens));
  // When every group was admitted, nothing is left to walk and no item is pushed. The item keeps
  // the address of `shard`, which must therefore outlive the work list.
  if (rest > 0) {
    WorkItem item{0, s, &shard, false, nullptr};
    // With node groups the walk can be told which groups remain; without them it can only pass
    // over what is already fully set in the mask.
    if (!partition->node_groups.empty()) {
      item.group_partition = partition;
      item.group_mask = mask;
    } else {
      item.skip_fully_set = true;
    }
    c.work.push_back(std::move(item));
    c.counters.continuation_traversed += rest;
  }
  return true;
}

void seed(Context& c, const RuntimeState& state, bool profiling) {
  const RuntimeCaches& caches = state.constraint->caches;
  const PartitionTokenIndex* program_index = caches.token_program_index.get();
  const DynamicTokenProgramPartition* partition =
      program_index != nullptr ? caches.initial_token_program_partition->value.get() : nullptr;
  bool routed = false;
  // A reference into the scratch that `collect_distinct_side_maps` clears, so that function must
  // not be called again while the inner loop runs.
  const std::vector<TerminalsDisallowed>& maps = c.seed_scratch.side_maps;
  for (const auto& [s, g] : state.stacks) {
    c.budget.deadline_check();
    collect_distinct_side_maps(g, c.seed_scratch);
    for (const TerminalsDisallowed& m : maps) {
      c.budget.deadline_check();
      // With a single map the graph itself is the shard and keeps its identity, which
      // `find_multi_source` compares with the graphs of the other states.
      LeveledGss shard = maps.size() == 1 ? g : ds::gss::gss_for_side_map_replaced(g, m, m);
      std::shared_ptr<const Exclusion> exclusion;
      if (const ds::gss::TerminalSet* set = m.find(s)) {
        auto e = std::make_shared<Exclusion>();
        e->resume.push_back(s);
        e->side_map = m;
        // Points into the exclusion's own copy of the map, not into `m`: the scratch holding `m`
        // is refilled for the next state, while the work item keeps the exclusion.
        e->excluded = e->side_map.find(s);
        ds::gss::TopValues tops = ds::gss::gss_top_values(shard);
        e->tops = std::make_shared<const std::vector<std::uint32_t>>(tops.begin(), tops.end());
        (void)set;
        exclusion = std::move(e);
      }
      if (handled_by_multi_source(c, s, shard)) continue;
      // The walk keeps the stacks alone: the side map has said its part in
      // the exclusion entry.
      const DynamicGss& form = seed_form_of(c, shard);
      if (profiling) print_seed_line(c, state, s, shard, form, m);
      if (ds::gss::gss_is_empty(shard)) continue;
      // Root programs answer state 0, under an exclusion entry too; source
      // programs and continuation groups only seeds without one.
      if (partition != nullptr && s == 0 && (!exclusion || dynamic_mask_route_switches().root_programs_under_exclusion)) {
        root_program_route(c, *partition, *program_index, shard, form, exclusion.get());
        routed = true;
        continue;
      }
      if (partition != nullptr && !exclusion) {
        std::optional<std::size_t> q = find_multi_source(*partition, state.stacks, s, shard);
        // A source that was found may still decline, in which case the single-state source and
        // then the continuation groups are tried.
        if (q && source_route(c, *partition, *program_index, *q, shard, form)) {
          const auto& states = partition->sources[*q].source_states;
          // Starts at 1 because the first state is the one being answered now. The marks help only
          // states that the outer loop reaches later.
          for (std::size_t k = 1; k < states.size(); ++k) c.handled.emplace_back(states[k], identity(shard));
          dynamic_mask_route_tally().multi_state_sources.fetch_add(1, std::memory_order_relaxed);
          routed = true;
          continue;
        }
        q = find_source(*partition, s);
        if (q && source_route(c, *partition, *program_index, *q, shard, form)) {
          routed = true;
          continue;
        }
      }
      if (!exclusion && continuation_route(c, state, s, form, profiling)) {
        routed = true;
        continue;
      }
      c.work.push_back(WorkItem{0, s, &form, false, std::move(exclusion)});
    }
  }
  // What the programs and groups allowed need not be walked again.
  if (routed)
    for (WorkItem& item : c.work) item.skip_fully_set = true;
  // Set only when no route ran and at least two items wait, since a single seed has no other whose
  // results it could use.
  c.several_seeds = !routed && c.work.size() >= 2 && dynamic_mask_route_switches().subtrees_set_by_other_seeds;
}

}  // namespace quarvel::runtime::mask_generation
