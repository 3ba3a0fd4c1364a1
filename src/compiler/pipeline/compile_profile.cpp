/*
 * Holds the fixed table of compile profile entries, the checked access to their values, and the
 * text of the summary line. One index ties everything together: the layout gives an entry's key
 * and kind, the constructor picks the matching variant type, and the setters and getters test the
 * kind before touching the value. The formatter walks a separate print order over the same
 * indices, so the layout, that order and the named indices in the header must change together.
 */
#include "compiler/pipeline/compile_profile.hpp"

#include "compiler/pipeline/env_flag.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::pipeline {
namespace {
constexpr auto D = ProfileEntryKind::Duration;
constexpr auto C = ProfileEntryKind::Count;
}  // namespace

// Position is the index callers pass, so inserting a row shifts every later one: total_ms must
// stay at 33 to match profile_entry. A list that is too short still compiles, leaving trailing
// rows with an empty key and kind Duration.
const std::array<ProfileEntryInfo, kCompileProfileEntries> kCompileProfileLayout = {{
    {"prepare_ms", D},
    {"tokenizer_build_ms", D},
    {"tokenizer_final_states", C},
    {"tokenizer_final_transitions", C},
    {"analyze_grammar_ms", D},
    {"glr_table_ms", D},
    {"terminal_coloring_ms", D},
    {"disallowed_follows_ms", D},
    {"analysis_wall_ms", D},
    {"classify_ms", D},
    {"id_map_ms", D},
    {"terminal_dwa_ms", D},
    {"templates_ms", D},
    {"compact_ms", D},
    {"split_terminal_dwa_total_ms", D},
    {"global_merge_ms", D},
    {"possible_matches_vocab_equiv_ms", D},
    {"possible_matches_collect_ms", D},
    {"possible_matches_materialize_ms", D},
    {"shared_id_reconcile_ms", D},
    {"possible_matches_pipeline_ms", D},
    {"terminal_dwa_interned_ranges_before_pm_reconcile", C},
    {"possible_matches_interned_ranges_before_pm_reconcile", C},
    {"terminal_pm_joint_interned_ranges_before_reconcile", C},
    {"terminal_pm_joint_interned_ranges", C},
    {"internal_token_bytes_ms", D},
    {"terminal_run_collapse_ms", D},
    {"parser_dwa_ms", D},
    {"parser_dwa_interned_ranges", C},
    {"possible_matches_interned_ranges", C},
    {"parser_pm_joint_interned_ranges", C},
    {"finalize_ms", D},
    {"compile_ms", D},
    {"total_ms", D},
}};

// Must be a permutation of 0 to 33. Only 14 and 15 move, ahead of 12 and 13; a forgotten index
// would compile as a trailing 0 and print prepare_ms twice.
const std::array<std::size_t, kCompileProfileEntries> kCompileSummaryOrder = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 14, 15, 12, 13, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33};

// A default variant holds a double, so count entries need an explicit integer zero; without it,
// reading a count that was never set would throw from std::get.
CompileProfile::CompileProfile() {
  for (std::size_t i = 0; i < kCompileProfileEntries; ++i) {
    if (kCompileProfileLayout[i].kind == D) {
      entries[i] = 0.0;
    } else {
      entries[i] = std::uint64_t{0};
    }
  }
}

void CompileProfile::set_duration(std::size_t index, double milliseconds) {
  // The range test comes first because the kind lookup would otherwise read past the table. Index
  // 2, a count, stops here just as index 34 does.
  if (index >= kCompileProfileEntries || kCompileProfileLayout[index].kind != D) {
    internal_stop("compile profile entry is not a duration");
  }
  entries[index] = milliseconds;
}

void CompileProfile::set_count(std::size_t index, std::uint64_t count) {
  if (index >= kCompileProfileEntries || kCompileProfileLayout[index].kind != C) {
    internal_stop("compile profile entry is not a count");
  }
  entries[index] = count;
}

double CompileProfile::duration(std::size_t index) const {
  if (index >= kCompileProfileEntries || kCompileProfileLayout[index].kind != D) {
    internal_stop("compile profile entry is not a duration");
  }
  // The get relies on entries keeping the alternative of their kind; the array is public, so a
  // direct write of the other type would make this throw.
  return std::get<double>(entries[index]);
}

std::uint64_t CompileProfile::count(std::size_t index) const {
  if (index >= kCompileProfileEntries || kCompileProfileLayout[index].kind != C) {
    internal_stop("compile profile entry is not a count");
  }
  return std::get<std::uint64_t>(entries[index]);
}

std::string format_compile_summary(std::optional<std::string_view> source_name, std::optional<double> import_ms,
                                   const CompileProfile& profile) {
  std::string line = "[quarvel/profile][compile] source=";
  // Only an absent name falls back to "grammar"; a present but empty one prints as empty.
  line += source_name ? *source_name : std::string_view("grammar");
  if (import_ms) {
    line += " import_ms=";
    line += platform::format_ms(*import_ms);
  }
  for (std::size_t index : kCompileSummaryOrder) {
    line += ' ';
    line += kCompileProfileLayout[index].key;
    line += '=';
    // The kind selects the getter as well as the format, since the wrong getter would stop.
    if (kCompileProfileLayout[index].kind == D) {
      line += platform::format_ms(profile.duration(index));
    } else {
      line += std::to_string(profile.count(index));
    }
  }
  return line;
}

void print_compile_summary(std::optional<std::string_view> source_name, std::optional<double> import_ms,
                           const CompileProfile& profile) {
  // Tested before formatting, so a disabled summary costs no string building.
  if (!env_flag("QUARVEL_PROFILE_COMPILE_SUMMARY")) return;
  platform::write_diagnostic_line(format_compile_summary(source_name, import_ms, profile));
}

}  // namespace quarvel::compiler::pipeline
