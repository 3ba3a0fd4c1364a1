// The statistics record shared by the two determinizations of the parser-DWA
// build (support and fallback), its switch and its two profile lines.
//
// QUARVEL_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL is a truthy word, read at
// every call: trimmed and ASCII lower-cased, on for "1", "on", "yes" or
// "true". Counting never changes a result; with the switch off no clock is
// read. Callers: the support and fallback determinizations.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::compiler::stages::parser_dwa {

struct DeterminizeProfile {
  std::uint64_t states_processed = 0;
  std::uint64_t outgoing_transitions_scanned = 0;
  std::uint64_t intersection_calls = 0;
  std::uint64_t nonempty_intersections = 0;
  std::uint64_t target_contribution_pushes = 0;
  std::uint64_t target_contribution_merges = 0;
  std::uint64_t target_contrib_len_before_sum = 0;
  std::uint64_t target_contrib_len_after_sum = 0;
  std::uint64_t target_contrib_len_before_max = 0;
  std::uint64_t target_contrib_len_after_max = 0;
  std::uint64_t subset_key_constructions = 0;
  std::uint64_t subset_intern_hits = 0;
  std::uint64_t subset_intern_misses = 0;
  std::uint64_t closure_cache_hits = 0;
  std::uint64_t closure_cache_misses = 0;
  double intersection_scan_ms = 0;
  double label_processing_ms = 0;
  std::uint64_t labels_processed = 0;
  std::uint64_t label_contribs_sum = 0;
  std::uint64_t label_contribs_max = 0;
  double contribution_sort_ms = 0;
  double edge_weight_union_ms = 0;
  double closure_key_ms = 0;
  double closure_lookup_ms = 0;
  double local_epsilon_closure_miss_ms = 0;
  double post_closure_subset_key_ms = 0;
  double subset_map_lookup_ms = 0;
  double add_transition_ms = 0;
  std::uint64_t final_weight_states = 0;
  std::uint64_t final_weight_entries = 0;
  std::uint64_t final_weight_entries_max = 0;
  std::uint64_t final_weight_signature_distinct = 0;
  std::uint64_t final_weight_signature_hit_potential = 0;
  double final_grouping_ms = 0;
  double final_path_union_ms = 0;
  double final_intersection_ms = 0;
  double final_output_union_ms = 0;
  std::uint64_t union_cache_hits = 0;
  std::uint64_t union_cache_misses = 0;
  std::uint64_t union_cache_key_len_sum = 0;
  std::uint64_t union_cache_key_len_max = 0;
  double union_cache_ms = 0;
  std::uint64_t fallback_labels_expanded = 0;
  std::uint64_t fallback_contrib_entries_duplicated = 0;

  // One append to a contribution list of `before` entries.
  void count_push(std::uint64_t before, std::uint64_t after) {
    target_contrib_len_before_sum += before;
    target_contrib_len_after_sum += after;
    target_contrib_len_before_max = std::max(target_contrib_len_before_max, before);
    target_contrib_len_after_max = std::max(target_contrib_len_after_max, after);
  }
};

bool determinize_detail_enabled();
// The variable's text read now, trimmed of white space with its ASCII letters
// lower-cased; none when unset or not valid Unicode.
std::optional<std::string> setting_word_fresh(std::string_view name);
void print_determinize_profile(const DeterminizeProfile& profile, std::string_view name);

}  // namespace quarvel::compiler::stages::parser_dwa
