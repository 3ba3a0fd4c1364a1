#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"

#include <algorithm>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

void sort_unique(std::vector<std::uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

AnalysisView assemble_analysis_view(const automata::lexer::DFA& dfa, const ActiveTerminals* active_terminals,
                                    std::span<const std::vector<std::uint32_t>> members, std::uint32_t initial_state,
                                    SharedTable transitions, std::vector<std::uint32_t> raw_start_map) {
  // Raw outputs once for all states: single-member view states copy them,
  // only merged ones pay for a union.
  const std::vector<StateOutputs> raw = lexer_state_outputs(dfa, active_terminals);
  AnalysisView view;
  view.state_outputs.resize(members.size());
  for (std::size_t v = 0; v < members.size(); ++v) {
    const std::vector<std::uint32_t>& m = members[v];
    ViewStateOutputs& out = view.state_outputs[v];
    if (m.size() == 1) {
      out = raw[m[0]];
      continue;
    }
    for (std::uint32_t s : m) {
      out.finals.insert(out.finals.end(), raw[s].finals.begin(), raw[s].finals.end());
      out.futures.insert(out.futures.end(), raw[s].futures.begin(), raw[s].futures.end());
    }
    sort_unique(out.finals);
    sort_unique(out.futures);
  }
  view.transitions = std::move(transitions);
  view.initial_state = initial_state;
  view.raw_start_map = std::move(raw_start_map);
  return view;
}

RawLexerTable analysis_view_table(const AnalysisView& view) {
  RawLexerTable table;
  table.outputs = view.state_outputs;
  table.table = view.transitions;
  table.start = view.initial_state;
  return table;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
