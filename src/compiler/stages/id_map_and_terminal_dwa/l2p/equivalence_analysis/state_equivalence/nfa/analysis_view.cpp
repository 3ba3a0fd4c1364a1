/*
 * Builds the outputs of view states, each of which stands for a list of raw lexer states, and
 * converts between analysis views and raw lexer tables. The two output functions share
 * union_outputs and differ in how they read a raw list: configuration_outputs copies, while
 * take_configuration_outputs may move a list out at its last read. assemble_analysis_view uses the
 * copying form to fill a view.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"

#include <algorithm>
#include <string>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// The sort is needed first because std::unique drops only adjacent repeats: {5, 2, 5} becomes {2,
// 5}.
void sort_unique_ids(std::vector<std::uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void stop_out_of_bounds(std::size_t length, std::size_t index) {
  internal_stop("index out of bounds: the len is " + std::to_string(length) + " but the index is " +
                std::to_string(index));
}

// `raw` gives a member's outputs, `single` those of a one-member list; one
// loop for every form, each with its own reader, so the unpacked form reads
// as it always did.
template <class Raw, class Single>
std::vector<ViewStateOutputs> union_outputs(std::span<const std::vector<std::uint32_t>> configurations, Raw&& raw,
                                            Single&& single) {
  std::vector<ViewStateOutputs> outputs(configurations.size());
  for (std::size_t v = 0; v < configurations.size(); ++v) {
    const std::vector<std::uint32_t>& m = configurations[v];
    ViewStateOutputs& out = outputs[v];
    // A single member's lists are taken as they are, without sorting, so their order is that of
    // the raw lists. This is also the one path on which a list can be moved instead of copied.
    if (m.size() == 1) {
      out = single(m[0]);
      continue;
    }
    // Lists are appended first and cleaned once afterwards: finals {1, 4} and {0, 4} become {1, 4,
    // 0, 4} and then {0, 1, 4}. An empty configuration ends up with empty lists.
    for (std::uint32_t s : m) {
      const StateOutputs& r = raw(s);
      out.finals.insert(out.finals.end(), r.finals.begin(), r.finals.end());
      out.futures.insert(out.futures.end(), r.futures.begin(), r.futures.end());
    }
    sort_unique_ids(out.finals);
    sort_unique_ids(out.futures);
  }
  return outputs;
}

}  // namespace

std::vector<ViewStateOutputs> configuration_outputs(std::span<const std::vector<std::uint32_t>> configurations,
                                                    std::span<const StateOutputs> raw_outputs,
                                                    std::span<const std::uint32_t> slot_of) {
  // Without slot_of, a raw state indexes raw_outputs directly. With slot_of {2, 0}, state 0 reads
  // entry 2 and state 1 reads entry 0, and both lookups are checked.
  if (slot_of.empty()) {
    const auto raw = [&](std::uint32_t s) -> const StateOutputs& {
      if (s >= raw_outputs.size()) stop_out_of_bounds(raw_outputs.size(), s);
      return raw_outputs[s];
    };
    return union_outputs(configurations, raw, raw);
  }
  const auto raw = [&](std::uint32_t s) -> const StateOutputs& {
    if (s >= slot_of.size()) stop_out_of_bounds(slot_of.size(), s);
    if (slot_of[s] >= raw_outputs.size()) stop_out_of_bounds(raw_outputs.size(), slot_of[s]);
    return raw_outputs[slot_of[s]];
  };
  return union_outputs(configurations, raw, raw);
}

// Works in two passes over the configurations: count the reads of each list, then build the
// outputs while counting down. raw_outputs must not be read afterwards, as some of its lists may
// have been moved out.
std::vector<ViewStateOutputs> take_configuration_outputs(std::span<const std::vector<std::uint32_t>> configurations,
                                                         std::vector<StateOutputs>&& raw_outputs,
                                                         std::span<const std::uint32_t> slot_of) {
  const auto slot = [&](std::uint32_t s) -> std::size_t {
    if (slot_of.empty()) {
      if (s >= raw_outputs.size()) stop_out_of_bounds(raw_outputs.size(), s);
      return s;
    }
    if (s >= slot_of.size()) stop_out_of_bounds(slot_of.size(), s);
    if (slot_of[s] >= raw_outputs.size()) stop_out_of_bounds(raw_outputs.size(), slot_of[s]);
    return slot_of[s];
  };
  // The reads left of each list: the last one may take it. Counted in the
  // order the union reads, so a member out of range stops as it would.
  std::vector<std::uint32_t> reads_left(raw_outputs.size(), 0);
  // Counted per slot rather than per state, since two states may share one list. The counts must
  // match the reads of union_outputs exactly; one read too few here would move a list that is
  // still needed. All members are also range-checked before anything is moved.
  for (const std::vector<std::uint32_t>& m : configurations)
    for (const std::uint32_t s : m) ++reads_left[slot(s)];
  return union_outputs(
      configurations,
      [&](std::uint32_t s) -> const StateOutputs& {
        const std::size_t i = slot(s);
        // A merged configuration copies from the list even at its last read, but must still count
        // it.
        --reads_left[i];
        return raw_outputs[i];
      },
      [&](std::uint32_t s) -> StateOutputs {
        const std::size_t i = slot(s);
        // For configurations {3}, {3, 5}, {3} without slot_of, the count for state 3 starts at 3:
        // the first copies, the union leaves 1, and the last reaches 0 and moves. Returning by
        // value lets both branches hand over a list of their own.
        if (--reads_left[i] == 0) return std::move(raw_outputs[i]);
        return raw_outputs[i];
      });
}

AnalysisView assemble_analysis_view(const automata::lexer::DFA& dfa, const ActiveTerminals* active_terminals,
                                    std::span<const std::vector<std::uint32_t>> members, std::uint32_t initial_state,
                                    SharedTable transitions, std::vector<std::uint32_t> raw_start_map) {
  // Raw outputs once for all states: single-member view states copy them,
  // only merged ones pay for a union.
  AnalysisView view;
  // The raw outputs are a temporary that lasts until the end of this statement, which is enough
  // because the result holds copies. No slot_of is passed, so members index them directly.
  view.state_outputs = configuration_outputs(members, lexer_state_outputs(dfa, active_terminals));
  view.transitions = std::move(transitions);
  view.initial_state = initial_state;
  view.raw_start_map = std::move(raw_start_map);
  return view;
}

// raw_start_map has no place in the table, so a view turned into a table and back loses it.
RawLexerTable analysis_view_table(const AnalysisView& view) {
  RawLexerTable table;
  table.outputs = view.state_outputs;
  table.table = view.transitions;
  table.start = view.initial_state;
  return table;
}

// raw_start_map keeps its default value, as the table has nothing to fill it from.
AnalysisView table_analysis_view(const RawLexerTable& table) {
  AnalysisView view;
  view.state_outputs = table.outputs;
  view.transitions = table.table;
  view.initial_state = table.start;
  return view;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
