#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"


#include <algorithm>
#include <numeric>

#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

AnalysisTable build_pruned_lexer_table(const automata::lexer::DFA& lexer, std::span<const std::uint8_t> relevant) {
  AnalysisTable table;
  table.outputs.resize(lexer.state_count());
  for (std::uint32_t s = 0; s < lexer.state_count(); ++s) {
    const automata::lexer::DfaState& state = lexer.states[s];
    auto masked = [&](const automata::lexer::GroupSet& groups) {
      std::vector<std::uint32_t> ids;
      groups.for_each([&](std::uint64_t t) {
        if (t < relevant.size() && relevant[t] != 0) ids.push_back(static_cast<std::uint32_t>(t));
      });
      return ids;
    };
    table.outputs[s].finals = masked(state.finalizers);
    table.outputs[s].futures = masked(state.possible_future);
  }
  std::vector<std::uint32_t> dense = build_dense_transition_table(lexer);
  table.dense = prune_dead_transitions(table.outputs, dense);
  return table;
}

std::vector<std::uint32_t> prune_dead_transitions(const std::vector<StateOutputs>& outputs,
                                                  std::span<const std::uint32_t> dense) {
  std::vector<std::uint32_t> pruned(dense.begin(), dense.end());
  for (std::uint32_t& target : pruned)
    if (target != 0xFFFFFFFFu && (target >= outputs.size() || !outputs[target].live())) target = 0xFFFFFFFFu;
  return pruned;
}

std::array<std::uint64_t, 256> dense_column_hashes(std::span<const std::uint32_t> dense) {
  std::array<std::uint64_t, 256> hashes{};
  const std::size_t rows = dense.size() / 256;
  for (std::size_t r = 0; r < rows; ++r)
    for (int c = 0; c < 256; ++c) hashes[c] = hashes[c] * 0x517cc1b727220a95ull + dense[r * 256 + c];
  return hashes;
}

ByteClasses compute_byte_classes(std::span<const std::uint32_t> dense, std::uint64_t length, std::uint32_t state_count,
                                 const std::array<std::uint64_t, 256>& byte_hashes) {
  if (std::uint64_t{state_count} * 256 > std::min<std::uint64_t>(length, dense.size()))
    internal_stop("byte class table shorter than its state count");
  std::array<int, 256> order;
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return byte_hashes[a] < byte_hashes[b]; });
  ByteClasses classes;
  std::vector<int> seen;  // bytes in visiting order
  for (int b : order) {
    std::uint32_t cls = classes.class_count;
    for (int earlier : seen) {
      if (byte_hashes[earlier] != byte_hashes[b]) continue;
      bool same = true;
      for (std::uint32_t s = 0; s < state_count && same; ++s)
        same = dense[std::size_t{s} * 256 + earlier] == dense[std::size_t{s} * 256 + b];
      if (same) {
        cls = classes.class_of_byte[earlier];
        break;
      }
    }
    if (cls == classes.class_count) ++classes.class_count;
    classes.class_of_byte[b] = static_cast<std::uint8_t>(cls);
    seen.push_back(b);
  }
  return classes;
}

std::vector<std::uint32_t> max_length_equiv(const AnalysisTable&, std::span<const std::uint64_t> query_states,
                                            std::uint64_t, std::span<const std::uint8_t>, const std::array<bool, 256>&,
                                            const ByteClasses&, std::string_view) {
  std::vector<std::uint32_t> reps;
  reps.reserve(query_states.size());
  for (std::uint64_t q : query_states) reps.push_back(static_cast<std::uint32_t>(q));
  return reps;
}

std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> kbounded_partitions_by_depth(
    const AnalysisTable& view, std::uint64_t k, std::span<const std::uint32_t> initial_labels,
    const std::array<bool, 256>&, const ByteClasses&) {
  if (initial_labels.size() != view.state_count())
    internal_stop("assertion `left == right` failed: " + std::to_string(initial_labels.size()) +
                  " != " + std::to_string(view.state_count()));
  if (view.state_count() == 0) return {std::make_shared<const std::vector<std::uint32_t>>()};
  std::vector<std::uint32_t> identity(view.state_count());
  std::iota(identity.begin(), identity.end(), 0u);
  auto shared = std::make_shared<const std::vector<std::uint32_t>>(std::move(identity));
  return std::vector<std::shared_ptr<const std::vector<std::uint32_t>>>(k + 1, shared);
}

std::optional<AnalysisView> build_l1_analysis_view(const automata::lexer::DFA&, std::span<const std::uint8_t>) {
  return std::nullopt;
}

MappedCompactionPlan plan_mapped_compaction(std::span<automata::Weight* const> weights, const IdMap& id_map, bool a,
                                            bool b, bool c, bool d) {
  return {mapped_artifact::compaction::plan_mapped_compaction(weights, id_map, a, b, c, d)};
}

std::optional<MappedCompactionStats> apply_mapped_compaction(std::span<automata::Weight* const> weights, IdMap& id_map,
                                                             bool with_stats, const MappedCompactionPlan& plan) {
  const mapped_artifact::compaction::AppliedCompaction applied =
      mapped_artifact::compaction::apply_mapped_compaction(weights, id_map, with_stats, plan.plan);
  if (!with_stats) return std::nullopt;
  MappedCompactionStats stats;
  stats.tsids_before = applied.tsids_before;
  stats.tsids_after = applied.tsids_after;
  stats.tokens_before = applied.tokens_before;
  stats.tokens_after = applied.tokens_after;
  if (applied.interned_ranges) {
    stats.token_ranges_before = applied.interned_ranges->first;
    stats.token_ranges_after = applied.interned_ranges->second;
  }
  return stats;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
