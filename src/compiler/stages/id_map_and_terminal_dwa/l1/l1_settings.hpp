// The settings of the L1 builders and their value forms.
//
// Forms:
// - default-on switch: on when unset or not valid UTF-8; off only when the
//   value, trimmed of white space, is "0" or "false" in any letter case; every
//   other value, "no", "off" and the empty one included, is on. The
//   compaction switch also takes the empty (all-white-space) value as off.
// - comma list of partition labels: split at ",", pieces trimmed, empty pieces
//   dropped; unset or not valid UTF-8 is the empty list.
// - unsigned decimal: trimmed, an optional leading "+", the default on any
//   parse failure.
//
// Most are read once per process, on first use; the three that the builders
// consult afresh on every call (`l1_generic_nfa_exact_profiles`,
// `l1_remaining_horizon_quotients_disabled`, `l1_large_bucket_chunks`) and
// the pointer-partition check read the environment at each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

bool parse_default_on_switch_value(const std::optional<std::string>& value, bool empty_is_off = false);
std::vector<std::string> parse_partition_label_list(const std::optional<std::string>& value);
std::uint64_t parse_unsigned_with_fallback(const std::optional<std::string>& value, std::uint64_t fallback);

bool l1_generic_nfa_exact_profiles();
bool l1_fast_projected_id_map();
std::uint64_t l1_fast_projected_id_map_max_tsids();
bool l1_remaining_horizon_quotients_disabled();
bool skip_max_length_partition_listed(std::string_view label);
bool skip_l1_max_length_partition_listed(std::string_view label);
std::uint64_t l1_max_length_min_states();
std::uint64_t l1_max_length_large_state_skip_threshold();
bool l1_exact_profile_reuse();
bool compact_l1_terminal_dwa();
bool l1_sequential_group_assembly();
bool l1_assert_profile_pointer_partition();
// Unset, unparsable or 0 give 2.
std::uint64_t l1_large_bucket_chunks();

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
