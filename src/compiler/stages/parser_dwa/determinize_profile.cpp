/*
 * Turns the counters and times of one determinization into two key=value profile lines, and reads
 * the setting that decides whether a run counts at all. The fallback run, for one, asks
 * determinize_detail_enabled once at its start, fills its own DeterminizeProfile and hands it to
 * print_determinize_profile under a name that leads both lines. The switch goes through
 * setting_word_fresh, which normalises the text before it is compared. No state is kept here
 * between calls.
 */
#include "compiler/stages/parser_dwa/determinize_profile.hpp"

#include <string>

#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::parser_dwa {

namespace {

// Appends " key=value" with the space in front, so the line must already hold its first field. The
// field's type picks the overload: counters print as plain integers here.
void add(std::string& line, const char* key, std::uint64_t value) {
  line += ' ';
  line += key;
  line += '=';
  line += std::to_string(value);
}
// Times take this overload and go through format_ms. A plain int argument would be ambiguous
// between the two, so pass a uint64_t or a double.
void add(std::string& line, const char* key, double value) {
  line += ' ';
  line += key;
  line += '=';
  line += platform::format_ms(value);
}

}  // namespace

std::optional<std::string> setting_word_fresh(std::string_view name) {
  const auto value = platform::read_unicode_setting_fresh(name);
  if (!value) return std::nullopt;
  std::string word(platform::trim_unicode_space(*value));
  // Folds in place on the own copy, and touches A to Z alone, so bytes of non-ASCII UTF-8
  // characters stay as they are.
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word;
}

bool determinize_detail_enabled() {
  const auto word = setting_word_fresh("QUARVEL_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL");
  // An absent word counts as off, as does one outside the list: " ON " becomes "on" and enables
  // the profile, while "2" does not.
  return word && (*word == "1" || *word == "on" || *word == "yes" || *word == "true");
}

// Prints whatever the record holds, so a counter that a run does not maintain appears as 0; the
// fallback run, for example, leaves the closure and final_weight fields untouched.
void print_determinize_profile(const DeterminizeProfile& p, std::string_view name) {
  std::string detail = "name=" + std::string(name);
  add(detail, "states_processed", p.states_processed);
  add(detail, "outgoing_transitions_scanned", p.outgoing_transitions_scanned);
  add(detail, "intersection_calls", p.intersection_calls);
  add(detail, "nonempty_intersections", p.nonempty_intersections);
  add(detail, "target_contribution_pushes", p.target_contribution_pushes);
  add(detail, "target_contribution_merges", p.target_contribution_merges);
  add(detail, "target_contrib_len_before_sum", p.target_contrib_len_before_sum);
  add(detail, "target_contrib_len_after_sum", p.target_contrib_len_after_sum);
  add(detail, "target_contrib_len_before_max", p.target_contrib_len_before_max);
  add(detail, "target_contrib_len_after_max", p.target_contrib_len_after_max);
  add(detail, "subset_key_constructions", p.subset_key_constructions);
  add(detail, "subset_intern_hits", p.subset_intern_hits);
  add(detail, "subset_intern_misses", p.subset_intern_misses);
  add(detail, "closure_cache_hits", p.closure_cache_hits);
  add(detail, "closure_cache_misses", p.closure_cache_misses);
  add(detail, "intersection_scan_ms", p.intersection_scan_ms);
  add(detail, "label_processing_ms", p.label_processing_ms);
  add(detail, "final_weight_states", p.final_weight_states);
  add(detail, "final_weight_entries", p.final_weight_entries);
  add(detail, "final_weight_entries_max", p.final_weight_entries_max);
  add(detail, "final_weight_signature_distinct", p.final_weight_signature_distinct);
  add(detail, "final_weight_signature_hit_potential", p.final_weight_signature_hit_potential);
  add(detail, "fallback_labels_expanded", p.fallback_labels_expanded);
  add(detail, "fallback_contrib_entries_duplicated", p.fallback_contrib_entries_duplicated);
  platform::profile_line("parser_dwa_determinize_detail", detail);

  // The second line carries the per-step times and the union cache figures. It repeats the name so
  // that the two lines can be matched up.
  std::string fine = "name=" + std::string(name);
  add(fine, "labels_processed", p.labels_processed);
  add(fine, "label_contribs_sum", p.label_contribs_sum);
  add(fine, "label_contribs_max", p.label_contribs_max);
  add(fine, "contribution_sort_ms", p.contribution_sort_ms);
  add(fine, "edge_weight_union_ms", p.edge_weight_union_ms);
  add(fine, "closure_key_ms", p.closure_key_ms);
  add(fine, "closure_lookup_ms", p.closure_lookup_ms);
  add(fine, "local_epsilon_closure_miss_ms", p.local_epsilon_closure_miss_ms);
  add(fine, "post_closure_subset_key_ms", p.post_closure_subset_key_ms);
  add(fine, "subset_map_lookup_ms", p.subset_map_lookup_ms);
  add(fine, "add_transition_ms", p.add_transition_ms);
  add(fine, "final_grouping_ms", p.final_grouping_ms);
  add(fine, "final_path_union_ms", p.final_path_union_ms);
  add(fine, "final_intersection_ms", p.final_intersection_ms);
  add(fine, "final_output_union_ms", p.final_output_union_ms);
  add(fine, "union_cache_hits", p.union_cache_hits);
  add(fine, "union_cache_misses", p.union_cache_misses);
  add(fine, "union_cache_key_len_sum", p.union_cache_key_len_sum);
  add(fine, "union_cache_key_len_max", p.union_cache_key_len_max);
  add(fine, "union_cache_ms", p.union_cache_ms);
  platform::profile_line("parser_dwa_determinize_fine", fine);
}

}  // namespace quarvel::compiler::stages::parser_dwa
