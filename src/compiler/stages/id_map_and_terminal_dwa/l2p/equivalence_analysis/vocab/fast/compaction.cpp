/*
 * Shrinks an automaton to the states reachable from its initial state and the given start states
 * over bytes that occur in the tokens. Both entry points mark states with reach, give up when too
 * large a share survives, renumber the rest with number_kept and rebuild the tables under the new
 * ids. The view stores its cells by state, then byte; the DFA stores them by byte class, then
 * state. In both results kept leads from new ids to old ones, and the start states come back
 * translated.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/compaction.hpp"

#include <algorithm>
#include <array>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

std::array<bool, 256> used_bytes(std::span<const std::string_view> tokens) {
  std::array<bool, 256> used{};
  for (std::string_view t : tokens)
    for (char c : t) used[static_cast<std::uint8_t>(c)] = true;
  return used;
}

// Breadth first from the seeds (those below the state count, each once);
// `targets(s, visit)` calls visit on every successor of s.
template <class Targets>
std::vector<std::uint8_t> reach(std::uint64_t state_count, std::span<const std::uint64_t> seeds, const Targets& targets,
                                std::uint64_t& reached) {
  std::vector<std::uint8_t> marked(state_count, 0);
  std::vector<std::uint64_t> queue;
  // Filters out-of-range ids and states already seen, so each state enters the queue once and the
  // queue's size is the reached count.
  auto visit = [&](std::uint64_t s) {
    if (s >= state_count || marked[s]) return;
    marked[s] = 1;
    queue.push_back(s);
  };
  for (std::uint64_t s : seeds) visit(s);
  // Walked by index because visit appends to the queue during the loop, which would invalidate
  // iterators.
  for (std::size_t i = 0; i < queue.size(); ++i) targets(queue[i], visit);
  reached = queue.size();
  return marked;
}

bool small_enough(std::uint64_t reached, std::uint64_t state_count) {
  return static_cast<double>(reached) / static_cast<double>(state_count) <= COMPACT_REACH_FRACTION;
}

// New ids in ascending order of the old ones.
void number_kept(const std::vector<std::uint8_t>& marked, std::vector<std::uint32_t>& remap,
                 std::vector<std::uint64_t>& kept) {
  // Dropped states keep NO_TARGET. Marks {1, 0, 1, 1} give remap {0, NO_TARGET, 1, 2} and kept {0,
  // 2, 3}. kept must be empty on entry, since new ids are taken from its size.
  remap.assign(marked.size(), NO_TARGET);
  for (std::uint64_t s = 0; s < marked.size(); ++s) {
    if (!marked[s]) continue;
    remap[s] = static_cast<std::uint32_t>(kept.size());
    kept.push_back(s);
  }
}

// Keeps order and duplicates. The start states were seeds of the walk, so those in range have a
// new id; reach skips one out of range silently, and it stops here.
std::vector<std::uint64_t> translate(std::span<const std::uint64_t> states, const std::vector<std::uint32_t>& remap) {
  std::vector<std::uint64_t> out;
  out.reserve(states.size());
  for (std::uint64_t s : states) {
    if (s >= remap.size()) internal_stop("index out of bounds: start state beyond the compacted automaton");
    out.push_back(remap[s]);
  }
  return out;
}

}  // namespace

std::optional<CompactView> compact_analysis_view(const AnalysisView& view, std::span<const std::string_view> tokens,
                                                 std::span<const std::uint64_t> start_states) {
  const std::uint64_t n = view.state_count();
  if (n < COMPACT_VIEW_MIN_STATES || tokens.empty()) return std::nullopt;
  const std::array<bool, 256> used = used_bytes(tokens);
  // With all 256 byte values in use the byte filter would remove nothing, so the walk is not
  // tried.
  if (std::all_of(used.begin(), used.end(), [](bool b) { return b; })) return std::nullopt;
  const std::span<const std::uint32_t> cells = std::span<const std::uint32_t>(*view.transitions);
  std::vector<std::uint64_t> seeds{view.initial_state};
  seeds.insert(seeds.end(), start_states.begin(), start_states.end());
  std::uint64_t reached = 0;
  const std::vector<std::uint8_t> marked = reach(n, seeds, [&](std::uint64_t s, auto&& visit) {
    for (int b = 0; b < 256; ++b)
      if (used[b] && cells[s * 256 + b] != NO_TARGET) visit(cells[s * 256 + b]);
  }, reached);
  if (!small_enough(reached, n)) return std::nullopt;
  CompactView out;
  std::vector<std::uint32_t> remap;
  number_kept(marked, remap, out.kept);
  std::vector<std::uint32_t> table(out.kept.size() * 256, NO_TARGET);
  out.view.state_outputs.reserve(out.kept.size());
  for (std::size_t i = 0; i < out.kept.size(); ++i) {
    const std::uint64_t s = out.kept[i];
    out.view.state_outputs.push_back(view.state_outputs[s]);
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t t = cells[s * 256 + b];
      // Moves on unused bytes stay NO_TARGET even where the old view had them, so the result
      // stands in for the old view only on these tokens. A used byte's target from a kept state
      // was itself reached, so remap holds a real id for it.
      if (used[b] && t != NO_TARGET && t < n) table[i * 256 + b] = remap[t];
    }
  }
  out.view.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  // reach ignores an initial state out of range, so it has to be checked before remap is indexed.
  if (view.initial_state >= remap.size()) internal_stop("index out of bounds: initial state beyond the view");
  out.view.initial_state = remap[view.initial_state];
  out.start_states = translate(start_states, remap);
  return out;
}

// Without tokens no byte class is active, so only the initial state and the start states are
// reached.
std::optional<CompactDfa> compact_vocab_dfa(const VocabWalkDfa& dfa, std::span<const std::string_view> tokens,
                                            std::span<const std::uint64_t> start_states) {
  const std::uint64_t n = dfa.state_count;
  if (n == 0) return std::nullopt;
  if (dfa.initial_state >= n) internal_stop("index out of bounds: initial state beyond the analysis DFA");
  const std::array<bool, 256> used = used_bytes(tokens);
  const std::uint32_t classes = dfa.class_count;
  std::vector<std::uint8_t> class_used(classes, 0);
  // One used byte makes its whole class active, because the table cannot tell bytes of one class
  // apart.
  for (int b = 0; b < 256; ++b)
    if (used[b]) class_used[dfa.byte_class[b]] = 1;
  std::vector<std::uint32_t> active;
  for (std::uint32_t c = 0; c < classes; ++c)
    if (class_used[c]) active.push_back(c);
  const std::vector<std::uint32_t>& cells = *dfa.transitions;
  // The suffix walks of the signatures start at the initial state: it and
  // what it reaches must survive, or they would start from a wrong state.
  std::vector<std::uint64_t> seeds{dfa.initial_state};
  seeds.insert(seeds.end(), start_states.begin(), start_states.end());
  std::uint64_t reached = 0;
  const std::vector<std::uint8_t> marked = reach(n, seeds, [&](std::uint64_t s, auto&& visit) {
    for (std::uint32_t c : active) {
      // All states of one class lie next to each other: with n = 4, class 2 and state 3 are at
      // cell 11.
      const std::uint32_t t = cells[std::size_t{c} * n + s];
      if (t == NO_TARGET) continue;
      if (t >= n) internal_stop("index out of bounds: transition beyond the analysis DFA");
      visit(t);
    }
  }, reached);
  if (!small_enough(reached, n)) return std::nullopt;
  CompactDfa out;
  std::vector<std::uint32_t> remap;
  number_kept(marked, remap, out.kept);
  const std::uint64_t k = out.kept.size();
  VocabWalkDfa& d = out.dfa;
  // Only the state dimension shrinks, from n to k. Inactive classes keep their place, so
  // byte_class and class_count can be copied unchanged.
  std::vector<std::uint32_t> table(std::size_t{classes} * k, NO_TARGET);
  for (std::uint32_t c = 0; c < classes; ++c) {
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint32_t t = cells[std::size_t{c} * n + out.kept[i]];
      // Classes the tokens do not use are copied too, but their targets may have been dropped;
      // such moves become NO_TARGET.
      if (t != NO_TARGET && remap[t] != NO_TARGET) table[std::size_t{c} * k + i] = remap[t];
    }
  }
  std::vector<ByteSet> loops;
  loops.reserve(k);
  // Going through kept in order puts each state's data at its new id. The self-loop sets stay
  // right, since a kept state's loop leads to a kept state.
  for (std::uint64_t s : out.kept) {
    d.final_outputs.push_back(dfa.final_outputs[s]);
    d.finished.push_back(dfa.finished[s]);
    d.future_outputs.push_back(dfa.future_outputs[s]);
    d.state_values.push_back(dfa.state_values[s]);
    loops.push_back((*dfa.self_loop_bytes)[s]);
  }
  d.disallowed_follows = dfa.disallowed_follows;
  d.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  d.self_loop_bytes = std::make_shared<const std::vector<ByteSet>>(std::move(loops));
  // The initial state was checked against n and is the first seed, so it always has a new id.
  d.initial_state = remap[dfa.initial_state];
  d.state_count = k;
  d.byte_class = dfa.byte_class;
  d.class_count = dfa.class_count;
  d.output_count = dfa.output_count;
  d.dead_value = dfa.dead_value;
  out.start_states = translate(start_states, remap);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
