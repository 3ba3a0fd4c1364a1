/*
 * Gives a state the union, over paths made of epsilon, DEFAULT_LABEL and bit-31 labels, of the
 * path's edge weights intersected with the final weight at its end. Edges are reversed into
 * predecessor lists, and finality flows from targets back to sources. Without a cycle one pass in
 * topological order is enough, run sequentially or layer by layer on the pool; with a cycle a
 * worklist repeats until no weight changes. The passes work on slots of optional `Finality`
 * values, written back only afterwards. The predecessor lists point into the states' edges, which
 * must not move or change meanwhile.
 */
#include "compiler/stages/resolve_negatives/finality_fixpoint.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/flat_hash.hpp"
#include <tbb/blocked_range.h>

#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/resolve_negatives/profile_clock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::NwaState;
using automata::StateId;
using ds::Weight;

struct Pred {
  const Weight* edge;  // the edge's own slot: its identity is compared with `within`
  StateId source;
};

struct EdgeGraph {
  std::vector<std::vector<Pred>> preds;
  std::vector<std::uint64_t> out_degree;
  std::uint64_t edges = 0;
};

bool is_finality_label(automata::Label label) {
  return label == DEFAULT_LABEL || static_cast<std::int32_t>(label) < 0;
}

EdgeGraph build_edge_graph(const std::vector<NwaState>& states) {
  const std::size_t n = states.size();
  EdgeGraph g;
  g.preds.resize(n);
  g.out_degree.assign(n, 0);
  auto add = [&](StateId s, const automata::WeightedTarget& e) {
    // Such an edge can carry no finality. It must be skipped in both structures: counted in
    // `out_degree` alone it would never be released, and an acyclic graph would look cyclic.
    if (e.target >= n || ds::weight_is_empty(e.weight)) return;
    g.preds[e.target].push_back({&e.weight, s});
    ++g.out_degree[s];
    ++g.edges;
  };
  for (std::size_t s = 0; s < n; ++s) {
    for (const auto& e : states[s].epsilon) add(static_cast<StateId>(s), e);
    for (const auto& [label, targets] : states[s].transitions)
      if (is_finality_label(label))
        for (const auto& e : targets) add(static_cast<StateId>(s), e);
  }
  return g;
}

// Orders targets before sources by counting unsettled outgoing edges. For 0→1→2 state 2 starts
// with degree 0, then releases 1, which releases 0, giving 2, 1, 0.
std::optional<std::vector<StateId>> kahn_order(const EdgeGraph& g) {
  const std::size_t n = g.preds.size();
  std::vector<std::uint64_t> degree = g.out_degree;
  std::vector<StateId> order;
  order.reserve(n);
  for (std::size_t s = 0; s < n; ++s)
    if (degree[s] == 0) order.push_back(static_cast<StateId>(s));
  for (std::size_t head = 0; head < order.size(); ++head)
    for (const Pred& p : g.preds[order[head]])
      if (--degree[p.source] == 0) order.push_back(p.source);
  // States on a cycle, or with a path into one, keep a positive degree and are missing from the
  // list.
  if (order.size() != n) return std::nullopt;
  return order;
}

// Depth is the longest path to a state without outgoing edges. With 0→1→2 and 0→2 the depths of 2,
// 1, 0 are 0, 1, 2. The order makes `depth[s]` final before it is read.
std::vector<std::uint64_t> depths_of(const EdgeGraph& g, const std::vector<StateId>& order) {
  std::vector<std::uint64_t> depth(g.preds.size(), 0);
  for (StateId s : order)
    for (const Pred& p : g.preds[s]) depth[p.source] = std::max(depth[p.source], depth[s] + 1);
  return depth;
}

// Counts maximal runs of adjoining entries: [0,3], [4,6], [9,9] gives 2.
std::uint64_t run_count(const Weight& w) {
  std::uint64_t runs = 0;
  std::uint64_t previous_end = 0;
  bool first = true;
  for (const ds::WeightEntry& e : w->entries()) {
    // Without `first`, an opening entry that starts at 1 would pass for a continuation of end 0.
    if (first || e.start != previous_end + 1) ++runs;
    previous_end = e.end;
    first = false;
  }
  return runs;
}

std::string edge_statistics(const EdgeGraph& g) {
  platform::FlatHashSet<std::uintptr_t> unique, unique_wide;
  std::uint64_t full = 0, single = 0, ranges = 0, wide = 0;
  for (const auto& list : g.preds)
    for (const Pred& p : list) {
      const Weight& w = *p.edge;
      unique.insert(w.identity());
      if (ds::weight_is_full(w)) ++full;
      if (w->size() == 1) ++single;
      std::uint64_t runs = run_count(w);
      ranges += runs;
      if (runs > 31) {
        ++wide;
        unique_wide.insert(w.identity());
      }
    }
  return " unique_edge_weights=" + std::to_string(unique.size()) + " full_weights=" + std::to_string(full) +
         " single_entry_weights=" + std::to_string(single) + " total_weight_ranges=" + std::to_string(ranges) +
         " wide_edges=" + std::to_string(wide) + " unique_wide_edge_weights=" + std::to_string(unique_wide.size());
}

void print_layers_line(const std::vector<std::uint64_t>& depth) {
  std::uint64_t layers = 1;
  for (std::uint64_t d : depth) layers = std::max(layers, d + 1);
  std::vector<std::uint64_t> width(layers, 0);
  for (std::uint64_t d : depth) ++width[d];
  std::uint64_t max_width = 0, singletons = 0;
  for (std::uint64_t w : width) {
    max_width = std::max(max_width, w);
    if (w == 1) ++singletons;
  }
  std::string first = "[";
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(16, layers); ++i)
    first += (i ? ", " : "") + std::to_string(width[i]);
  first += "]";
  platform::profile_line("finality_layers", "layers=" + std::to_string(layers) + " max_width=" +
                                                std::to_string(max_width) + " singleton_layers=" +
                                                std::to_string(singletons) + " first_widths=" + first);
}

using Slots = std::vector<std::optional<Finality>>;

// Relies on the order: when s is reached, its targets have already delivered their contributions,
// so one union settles it.
void sequential_pass(const EdgeGraph& g, const std::vector<StateId>& order, Slots& slots) {
  ds::WeightOpMemo memo;
  std::vector<FinalityList> contributions(slots.size());
  // A state's own final weight becomes its first contribution. The slot is emptied so that only
  // the settled union fills it again.
  for (std::size_t s = 0; s < slots.size(); ++s)
    if (slots[s]) contributions[s].push_back(*std::exchange(slots[s], std::nullopt));
  for (StateId s : order) {
    std::optional<Finality> f = union_finality(std::move(contributions[s]), memo);
    contributions[s].clear();
    if (!f) continue;
    for (const Pred& p : g.preds[s])
      if (auto c = propagate_finality(*f, *p.edge, memo)) contributions[p.source].push_back(std::move(*c));
    slots[s] = std::move(f);
  }
}

// Handles cycles. A slot's weight only grows by union, and a predecessor is queued again only if
// its weight changed. A self-loop with edge E on a state of weight F adds F ∩ E, which F already
// contains, so it settles at once.
void worklist_pass(const EdgeGraph& g, Slots& slots) {
  ds::WeightOpMemo memo;
  std::vector<bool> queued(slots.size(), false);
  std::deque<StateId> queue;
  for (std::size_t s = 0; s < slots.size(); ++s)
    if (slots[s]) {
      queue.push_back(static_cast<StateId>(s));
      queued[s] = true;
    }
  while (!queue.empty()) {
    StateId s = queue.front();
    queue.pop_front();
    queued[s] = false;
    if (!slots[s]) continue;
    // A copy, since a self-loop makes `slot` below refer to this same entry.
    const Finality f = *slots[s];
    for (const Pred& p : g.preds[s]) {
      std::optional<Finality> c = propagate_finality(f, *p.edge, memo);
      if (!c || ds::weight_is_empty(c->weight)) continue;
      std::optional<Finality>& slot = slots[p.source];
      bool changed = false;
      if (!slot) {
        slot = std::move(c);
        changed = true;
      } else {
        Weight u = ds::union_weights_memo(memo, slot->weight, c->weight);
        if (!ds::weight_eq(u, slot->weight)) {
          // `within` names a weight that contains the finality's own. A union keeps it only if
          // both sides share it; otherwise null states that no such bound is known.
          bool keep_within = slot->within && c->within && slot->within == c->within;
          slot = Finality{std::move(u), keep_within ? slot->within : Weight()};
          changed = true;
        }
      }
      if (changed && !queued[p.source]) {
        queued[p.source] = true;
        queue.push_back(p.source);
      }
    }
  }
}

struct FinalityTask {
  std::size_t result;
  std::size_t start;
  std::size_t end;
};
using TaskOutput = absl::InlinedVector<std::pair<StateId, Finality>, 4>;
using WaveResults = std::vector<std::pair<StateId, std::optional<Finality>>>;

// Works as `propagate_finality` does but without a memo. It reads the wave's shared results and
// writes only its own output, so tasks of one wave can run side by side.
TaskOutput propagate_finality_chunk(const WaveResults& results, const EdgeGraph& g, const FinalityTask& task) {
  const auto& [s, maybe] = results[task.result];
  if (!maybe) internal_stop("propagation task only exists for live finality state");
  const Finality& f = *maybe;
  TaskOutput out;
  const std::vector<Pred>& preds = g.preds[s];
  for (std::size_t i = task.start; i < task.end; ++i) {
    const Weight& e = *preds[i].edge;
    if (ds::weight_is_empty(f.weight) || ds::weight_is_empty(e)) continue;
    // In both cases f already lies inside e, so f ∩ e is f and no intersection is computed.
    if ((f.within && f.within == e) || ds::weight_is_full(e)) {
      out.emplace_back(preds[i].source, Finality{f.weight, e});
    } else if (ds::weight_is_full(f.weight)) {
      out.emplace_back(preds[i].source, Finality{e, e});
    } else {
      Weight x = ds::intersect_weights_uncached(f.weight, e);
      if (!ds::weight_is_empty(x)) out.emplace_back(preds[i].source, Finality{std::move(x), e});
    }
  }
  return out;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Cuts predecessor lists longer than the mean into pieces. With k = 10, mean = 4 and 8 workers
// there are ceil(10 / 4) = 3 pieces of up to ceil(10 / 3) = 4 edges: [0,4), [4,8), [8,10). `mean`
// and `workers` must be at least 1.
std::vector<FinalityTask> wave_tasks(const WaveResults& results, const EdgeGraph& g, std::uint64_t workers,
                                     std::uint64_t mean, std::uint64_t& split_states) {
  std::vector<FinalityTask> tasks;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i].second) continue;
    std::uint64_t k = g.preds[results[i].first].size();
    if (k == 0) continue;
    std::uint64_t pieces = std::min(ceil_div(k, mean), workers);
    if (pieces < 2) pieces = 1;
    else ++split_states;
    std::uint64_t chunk = std::max<std::uint64_t>(ceil_div(k, pieces), 1);
    for (std::uint64_t start = 0; start < k; start += chunk) tasks.push_back({i, start, std::min(start + chunk, k)});
  }
  return tasks;
}

// An edge leads from a greater depth to a smaller one, so states of one layer do not depend on
// each other and have received their contributions when their wave starts.
void parallel_waves(const EdgeGraph& g, const std::vector<StateId>& order, Slots& slots, std::uint64_t workers,
                    bool wave_lines) {
  const std::uint64_t pieces_cap = std::max<std::uint64_t>(workers, 1);
  std::vector<FinalityList> contributions(slots.size());
  for (std::size_t s = 0; s < slots.size(); ++s)
    if (slots[s]) contributions[s].push_back(*std::exchange(slots[s], std::nullopt));
  std::vector<std::uint64_t> depth = depths_of(g, order);
  std::uint64_t layers = 1;
  for (std::uint64_t d : depth) layers = std::max(layers, d + 1);
  std::vector<std::vector<StateId>> layer(layers);
  for (StateId s : order) layer[depth[s]].push_back(s);

  for (std::uint64_t wave = 0; wave < layers; ++wave) {
    std::vector<FinalityList> lists;
    lists.reserve(layer[wave].size());
    for (StateId s : layer[wave]) lists.push_back(std::exchange(contributions[s], FinalityList{}));
    WaveResults results(layer[wave].size());
    // A range has its own memo and writes only its own result positions, so no locking is needed.
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, results.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      ds::WeightOpMemo memo;
      for (std::size_t i = r.begin(); i < r.end(); ++i)
        results[i] = {layer[wave][i], union_finality(std::move(lists[i]), memo)};
    });
    std::uint64_t live = 0, live_edges = 0;
    for (const auto& [s, f] : results)
      if (f) {
        ++live;
        live_edges += g.preds[s].size();
      }
    // Goes on rather than stopping, because a deeper layer may hold final weights of its own; it
    // also keeps the division below from a zero divisor.
    if (live == 0) continue;
    std::uint64_t mean = std::max<std::uint64_t>(ceil_div(live_edges, live), 1);
    std::uint64_t split_states = 0;
    std::vector<FinalityTask> tasks = wave_tasks(results, g, pieces_cap, mean, split_states);
    std::vector<TaskOutput> outputs(tasks.size());
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, tasks.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) outputs[i] = propagate_finality_chunk(results, g, tasks[i]);
    });
    // Only now may the values move, since the tasks read them from `results`.
    for (auto& [s, f] : results)
      if (f) slots[s] = std::move(f);
    std::uint64_t propagated = 0, max_chunk = 0;
    for (const FinalityTask& t : tasks) max_chunk = std::max<std::uint64_t>(max_chunk, t.end - t.start);
    // Merged on one thread in task order: several tasks may reach the same predecessor, and the
    // order of contributions stays independent of scheduling.
    for (TaskOutput& out : outputs)
      for (auto& [p, c] : out) {
        contributions[p].push_back(std::move(c));
        ++propagated;
      }
    if (wave_lines)
      platform::profile_line(
          "finality_chunked_wave",
          "wave=" + std::to_string(wave) + " states=" + std::to_string(layer[wave].size()) + " live_states=" +
              std::to_string(live) + " total_live_edges=" + std::to_string(live_edges) + " mean_live_edges=" +
              std::to_string(mean) + " split_states=" + std::to_string(split_states) + " tasks=" +
              std::to_string(tasks.size()) + " max_chunk_edges=" + std::to_string(max_chunk) +
              " propagated_edges=" + std::to_string(propagated));
  }
}

bool exactly_one(const char* variable) {
  std::optional<std::string> value = platform::read_setting_fresh(variable);
  return value && *value == "1";
}

}  // namespace

std::optional<Finality> propagate_finality(const Finality& f, const Weight& edge, ds::WeightOpMemo& memo) {
  if (ds::weight_is_empty(f.weight) || ds::weight_is_empty(edge)) return std::nullopt;
  // f lies inside this very weight, so the intersection is f. Consecutive edges sharing one weight
  // intersect only once unless a union clears `within`.
  if (f.within && f.within == edge) return Finality{f.weight, edge};
  Weight x = ds::intersect_weights_memo(memo, f.weight, edge);
  if (ds::weight_is_empty(x)) return std::nullopt;
  // An intersection with the edge lies inside it, which makes the edge a valid `within`.
  return Finality{std::move(x), edge};
}

std::optional<Finality> union_finality(FinalityList&& values, ds::WeightOpMemo& memo) {
  if (values.empty()) return std::nullopt;
  if (values.size() == 1) return std::move(values.front());
  Weight within = values.front().within;
  std::vector<Weight> weights;
  weights.reserve(values.size());
  for (Finality& v : values) {
    // Once cleared it stays cleared: values within A, A, B end with null, since the union may
    // exceed A.
    if (!within || !(v.within == within)) within = Weight();
    weights.push_back(std::move(v.weight));
  }
  return Finality{ds::union_weights(std::span<const Weight>(weights), memo), std::move(within)};
}

void solve_finality_fixpoint(std::vector<NwaState>& states) {
  const std::size_t n = states.size();
  if (n == 0) return;
  ProfileClock clock(compile_profiling_on());
  EdgeGraph g = build_edge_graph(states);
  double preds_ms = clock.lap();
  std::string statistics = clock.on() ? edge_statistics(g) : std::string();
  // Discards the time spent on statistics, so `topo_ms` covers the ordering alone.
  clock.lap();
  std::optional<std::vector<StateId>> order = kahn_order(g);
  double topo_ms = clock.lap();
  if (clock.on() && order) print_layers_line(depths_of(g, *order));
  clock.lap();

  Slots slots(n);
  // A state's own final weight has not crossed an edge, so it starts with no `within`.
  for (std::size_t s = 0; s < n; ++s)
    if (states[s].final_weight && !ds::weight_is_empty(*states[s].final_weight))
      slots[s] = Finality{*states[s].final_weight, Weight()};
  double initial_ms = clock.lap();

  const std::uint64_t workers = pipeline::current_pool_thread_count();
  // Four workers need 512 * 4 = 2048 edges. Short-circuiting skips reading the setting for a
  // cyclic graph or fewer than two workers.
  const bool parallel =
      order && workers >= 2 && exactly_one("QUARVEL_FORCE_PARALLEL_FINALITY") && g.edges >= 512 * workers;
  if (!order) worklist_pass(g, slots);
  else if (!parallel) sequential_pass(g, *order, slots);
  else parallel_waves(g, *order, slots, workers, exactly_one("QUARVEL_PROFILE_FINALITY_WAVES_DETAIL"));
  double solve_ms = clock.lap();

  // Also clears a final weight that was present but empty, so a weight left here is non-empty.
  for (std::size_t s = 0; s < n; ++s) {
    if (slots[s] && !ds::weight_is_empty(slots[s]->weight)) states[s].final_weight = std::move(slots[s]->weight);
    else states[s].final_weight.reset();
  }
  double write_ms = clock.lap();
  if (!clock.on()) return;
  platform::profile_line(
      "finality_fixpoint",
      "states=" + std::to_string(n) + " edges=" + std::to_string(g.edges) + statistics + " acyclic=" +
          platform::format_bool(order.has_value()) + " pool_threads=" + std::to_string(workers) +
          " chunked_parallel_waves=" + platform::format_bool(parallel) + " preds_ms=" + platform::format_ms(preds_ms) +
          " topo_ms=" + platform::format_ms(topo_ms) + " initial_ms=" + platform::format_ms(initial_ms) +
          " solve_ms=" + platform::format_ms(solve_ms) + " write_ms=" + platform::format_ms(write_ms));
}

}  // namespace quarvel::compiler::stages
