/*
 * Turns the recorded times of one task graph run into the text of the "compile_dag" line and
 * prints it on request. The overlap is not recorded anywhere but derived from four of the times
 * while the line is built, so the caller must have filled in the parser DWA times first.
 */
#include "compiler/pipeline/compile_task_graph.hpp"

#include <algorithm>
#include <utility>

#include "compiler/pipeline/env_flag.hpp"
#include "platform/diagnostics.hpp"

namespace quarvel::compiler::pipeline {

// Intersects the two run intervals. Matches from 10 to 40 and parser DWAs from 25 to 60 give 40 -
// 25 = 15; with 10 to 20 and 30 to 50 the difference is -10, which the clamp turns into 0.
double possible_matches_parser_overlap_ms(const CompileDagTimes& times) {
  const double end = std::min(times.possible_matches_finished_ms, times.parser_dwa_finished_ms);
  const double begin = std::max(times.possible_matches_started_ms, times.parser_dwa_started_ms);
  return std::max(0.0, end - begin);
}

std::string format_compile_dag_line(const CompileDagTimes& times, bool terminal_coloring) {
  // Array order is print order, so a new time goes at its place in the line.
  const std::pair<const char*, double> fields[] = {
      {"tokenizer_ready_ms", times.tokenizer_ready_ms},
      {"analysis_ready_ms", times.analysis_ready_ms},
      {"glr_ready_ms", times.glr_ready_ms},
      {"flat_global_started_ms", times.flat_global_started_ms},
      {"flat_global_finished_ms", times.flat_global_finished_ms},
      {"classify_started_ms", times.classify_started_ms},
      {"classify_finished_ms", times.classify_finished_ms},
      {"templates_started_ms", times.templates_started_ms},
      {"templates_finished_ms", times.templates_finished_ms},
      {"terminal_dwa_started_ms", times.terminal_dwa_started_ms},
      {"terminal_dwa_finished_ms", times.terminal_dwa_finished_ms},
      {"possible_matches_started_ms", times.possible_matches_started_ms},
      {"possible_matches_finished_ms", times.possible_matches_finished_ms},
      {"parser_dwa_started_ms", times.parser_dwa_started_ms},
      {"parser_dwa_finished_ms", times.parser_dwa_finished_ms},
      {"possible_matches_parser_overlap_ms", possible_matches_parser_overlap_ms(times)},
  };
  std::string line;
  for (const auto& [key, value] : fields) {
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    line += platform::format_ms(value);
  }
  // The parser DWAs never wait for the possible matches: both are joined
  // only after the graph.
  line += " parser_waited_for_possible_matches=false terminal_coloring_enabled=";
  // Only this value varies; the "false" before it is fixed text, not a measurement.
  line += platform::format_bool(terminal_coloring);
  return line;
}

void print_compile_dag_line(const CompileDagTimes& times, bool terminal_coloring, bool parser_dwas_built_in_graph) {
  // Without parser DWAs built in the graph the line is dropped whatever the switch says, and the
  // switch is not even read.
  if (!parser_dwas_built_in_graph || !env_flag("QUARVEL_PROFILE_COMPILE_SUMMARY")) return;
  platform::profile_line("compile_dag", format_compile_dag_line(times, terminal_coloring));
}

}  // namespace quarvel::compiler::pipeline
