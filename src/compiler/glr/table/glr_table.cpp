/*
 * Builds the parse table from start to finish: it picks a construction, runs the first build, then
 * passes the table through merging, unit-reduction inlining, pruning and the final rewrites. The
 * passes change the table in place and their order matters, since inlining and pruning can leave
 * rows that a second merge may join, and the indexes are rebuilt from the rows as they then stand.
 * Several passes run only for the legacy construction. Timings and skip reasons are gathered along
 * the way for one optional profile line.
 */
#include "compiler/glr/table/glr_table.hpp"

#include <string>
#include <vector>

#include "compiler/glr/table/build_profile.hpp"
#include "compiler/glr/table/core_merged_table.hpp"
#include "compiler/glr/table/default_action_rows.hpp"
#include "compiler/glr/table/lalr_table.hpp"
#include "compiler/glr/table/legacy_build.hpp"
#include "compiler/glr/table/lr1_item_sets.hpp"
#include "compiler/glr/table/lr1_table.hpp"
#include "compiler/glr/table/optimize/prune_unreachable.hpp"
#include "compiler/glr/table/optimize/recognizer_suffix_quotient.hpp"
#include "compiler/glr/table/optimize/row_merge.hpp"
#include "compiler/glr/table/optimize/row_merge_incremental.hpp"
#include "compiler/glr/table/optimize/stack_shift_canonicalize.hpp"
#include "compiler/glr/table/optimize/unit_reduction_inlining.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "platform/diagnostics.hpp"

namespace quarvel::compiler::glr {

namespace {


// The item-set time stays 0 for LALR, which is built straight from the grammar.
struct FirstBuild {
  GLRTable table;
  double lr1_item_sets_ms = 0;
};

// When the core merge gives up, the legacy build reuses the same automaton, so the item sets are
// computed once. The result may therefore have another construction than `mode` asked for.
FirstBuild first_build(const AnalyzedGrammar& grammar, TableConstruction mode, tbb::task_arena* pool) {
  if (mode == TableConstruction::Lalr) return {lalr_table(grammar), 0};
  Stopwatch items_clock;
  const LR1Automaton automaton = lr1_item_sets(grammar, pool);
  const double items_ms = items_clock.elapsed_ms();
  if (mode == TableConstruction::ExperimentalCoreMerged) {
    if (std::optional<GLRTable> merged = core_merged_table(grammar, automaton, lr1_table(grammar, automaton, pool))) {
      return {std::move(*merged), items_ms};
    }
  }
  return {glr_legacy_build(grammar, automaton, pool), items_ms};
}

// A cap below the state count skips a step; unparsable or 0 means no cap.
bool capped_below(std::string_view variable, std::uint32_t states) {
  // The comparison is strict: a cap of 5000 lets a table of 5000 states through and skips the step
  // at 5001.
  const std::optional<std::uint32_t> cap = parse_state_cap(glr_env_text(variable));
  return cap && *cap != 0 && *cap < states;
}

}  // namespace

// Every byte other than 0 and 1 selects the core-merged build; no value is rejected.
TableConstruction construction_from_byte(std::uint8_t default_mode) {
  if (default_mode == 0) return TableConstruction::LegacyRowBisim;
  if (default_mode == 1) return TableConstruction::Lalr;
  return TableConstruction::ExperimentalCoreMerged;
}

// The environment word wins over the byte and is matched without regard to ASCII case. An unknown
// word is ignored without a message, and the byte decides.
TableConstruction selected_construction(std::uint8_t default_mode) {
  std::optional<std::string> word = glr_env_text("QUARVEL_GLR_TABLE_CONSTRUCTION");
  if (word) {
    for (char& c : *word)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (*word == "legacy" || *word == "legacy-row-bisim" || *word == "row-bisim") return TableConstruction::LegacyRowBisim;
    if (*word == "lalr") return TableConstruction::Lalr;
    if (*word == "core-lac") return TableConstruction::ExperimentalCoreMerged;
  }
  return construction_from_byte(default_mode);
}

GLRTable glr_table(const AnalyzedGrammar& grammar, std::uint8_t default_mode, tbb::task_arena* pool) {
  Stopwatch construction_clock;
  FirstBuild built = first_build(grammar, selected_construction(default_mode), pool);
  GLRTable table = std::move(built.table);
  const double construction_ms = construction_clock.elapsed_ms();
  // Taken before any merge, because both caps compare against this count even when the first merge
  // has shrunk the table.
  const std::uint32_t pre_merge_states = table.num_states;
  // Read from the built table and not from the requested mode, so that a fallback inside
  // first_build steers the later passes too.
  const TableConstruction c = table.construction;
  const bool legacy = c == TableConstruction::LegacyRowBisim;

  // Serves as both the decision and the text of the profile line: "none" means that the step runs.
  const char* merge1_skip = "none";
  if (c == TableConstruction::ExperimentalCoreMerged) {
    merge1_skip = "construction";
  } else if (capped_below("QUARVEL_ROW_BISIM_MAX_PRE_MERGE_STATES", pre_merge_states)) {
    merge1_skip = "pre_merge_states";
  }
  const bool merge1 = std::string_view(merge1_skip) == "none";
  Stopwatch merge_clock;
  double merge1_ms = 0;
  if (merge1) {
    Stopwatch clock;
    row_merge(table, pool);
    merge1_ms = clock.elapsed_ms();
  }
  // Needed even when the merge was skipped, so that the advance rows match the table before
  // inlining starts.
  rebuild_advance_rows(table);

  Stopwatch unit_clock;
  const char* unit_skip = "none";
  if (!legacy) {
    unit_skip = "construction";
  } else if (is_strict_true_word(glr_env_text("QUARVEL_DISABLE_UNIT_REDUCTION_INLINING"))) {
    unit_skip = "disabled";
  } else if (capped_below("QUARVEL_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES", pre_merge_states)) {
    unit_skip = "pre_merge_states";
  }
  const bool unit_ran = std::string_view(unit_skip) == "none";
  UnitInliningOutcome unit;
  if (unit_ran) {
    unit = unit_reduction_inlining(table, pool);
    extend_advance_rows(table);
  }
  const double unit_ms = unit_clock.elapsed_ms();

  const std::uint32_t before_prune = table.num_states;
  Stopwatch prune_clock;
  // Runs for every construction. The state count before and after is the only sign of whether
  // anything was removed.
  prune_unreachable_states(table);
  const double prune_ms = prune_clock.elapsed_ms();
  const bool pruned = table.num_states != before_prune;

  // A table that skipped the first merge skips this one as well; otherwise it runs only if
  // inlining ran or pruning removed states.
  const bool merge2_needed = merge1 && (unit_ran || pruned);
  double merge2_ms = 0;
  if (merge2_needed) {
    Stopwatch clock;
    // The incremental merge looks at changed_states, which was recorded before pruning, so it is
    // used only if no state was removed. An aborted inlining, synthetic states or an empty list
    // also lead to the full merge, as does a false word in the variable.
    const bool incremental = !pruned && !is_false_word(glr_env_text("QUARVEL_INCREMENTAL_ROW_MERGE")) && unit_ran &&
                             !unit.aborted && unit.synthetic_states == 0 && !unit.changed_states.empty();
    if (incremental) {
      row_merge_incremental(table, unit.changed_states, pool);
    } else {
      row_merge(table, pool);
    }
    merge2_ms = clock.elapsed_ms();
  }
  // This clock started before the first merge, so the figure includes inlining and pruning and
  // exceeds the sum of the two merge times.
  const double merge_ms = merge_clock.elapsed_ms();

  Stopwatch canon_clock;
  if (legacy) canonicalize_stack_shift_predecessors(table);
  const double canon_ms = canon_clock.elapsed_ms();
  Stopwatch suffix_clock;
  if (legacy) recognizer_suffix_quotient(table, pool);
  const double suffix_ms = suffix_clock.elapsed_ms();

  // Conversion waits until the passes above are done, so they still work on the unconverted rows.
  if (legacy && default_action_rows_enabled()) apply_default_action_rows(table);
  // Comes after the last change to rows and state numbers; a pass added below this line could
  // leave the index stale.
  rebuild_guarded_stack_index(table);

  // Only reports: the table is already final here, so profiling does not affect the result.
  if (compile_profile_enabled()) {
    using platform::format_bool;
    using platform::format_ms;
    std::string line = "construction=" + std::string(construction_name(c));
    line += " lr1_item_sets_ms=" + format_ms(built.lr1_item_sets_ms);
    line += " construction_ms=" + format_ms(construction_ms);
    line += " pre_merge_states=" + std::to_string(pre_merge_states);
    line += " post_merge_states=" + std::to_string(table.num_states);
    line += std::string(" row_bisim_quotient=") + format_bool(merge1);
    line += std::string(" row_bisim_quotient_skip_reason=") + merge1_skip;
    line += std::string(" unit_collapse=") + format_bool(unit_ran);
    line += std::string(" unit_collapse_aborted=") + format_bool(unit_ran && unit.aborted);
    // "none" covers two cases, a step that did not run and one that gave no abort reason;
    // unit_collapse tells them apart.
    line += " unit_collapse_reason=" + (unit_ran && unit.abort_reason ? *unit.abort_reason : std::string("none"));
    line += std::string(" unit_collapse_skip_reason=") + unit_skip;
    line += " merge_ms=" + format_ms(merge_ms);
    line += " merge_identical1_ms=" + format_ms(merge1_ms);
    line += " unit_collapse_ms=" + format_ms(unit_ms);
    line += " prune_ms=" + format_ms(prune_ms);
    line += std::string(" merge_identical2_needed=") + format_bool(merge2_needed);
    line += " merge_identical2_ms=" + format_ms(merge2_ms);
    line += " stack_shift_canon_ms=" + format_ms(canon_ms);
    line += " suffix_quotient_ms=" + format_ms(suffix_ms);
    platform::profile_line("glr_table", line);
  }
  return table;
}

}  // namespace quarvel::compiler::glr
