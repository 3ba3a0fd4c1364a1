// The process-wide switches of static mask computation and the writers of
// its diagnostic lines.
//
// Every switch is read from the environment once, at its first use, under
// a one-time guard, and never again: a fill that changes routes or
// diagnostics mid-process would make two fills of one state disagree. The
// truthy word is on for "1", "on", "yes" or "true" after trimming and ASCII
// lower-casing; the queue-mode word gives Target for "target" in any case
// and Depth otherwise. Nothing here ever fails.
//
// The file variables (`..._FILE`) are read afresh at every line: a line is
// appended to the named file, which is opened and closed per line, and a
// file that cannot be opened loses the line silently.
//
// Users: the dispatcher, the direct route, the mask queue and finalization.
#pragma once

#include <string_view>

namespace quarvel::runtime::mask {

enum class MaskQueueMode : unsigned char { Depth, Target };
inline const char* mask_queue_mode_text(MaskQueueMode mode) {
  return mode == MaskQueueMode::Target ? "Target" : "Depth";
}

bool read_truthy_flag(std::string_view variable);
MaskQueueMode read_queue_mode(std::string_view variable);

MaskQueueMode queue_mode_switch();
bool debug_mask_queue_switch();
bool profile_mask_delta_switch();
bool profile_mask_inner_switch();
bool profile_mask_queue_merge_switch();
bool profile_mask_fast_conversion_switch();
bool disable_single_path_fallback_switch();
bool assert_dynamic_mask_equivalence_switch();

// Standard error, then appended to the file that `file_variable` names.
void write_mask_debug_line(std::string_view line, std::string_view file_variable);
// Only appended to the file that QUARVEL_PROFILE_MASK_FAST_CONVERSION_FILE
// names; never to standard error.
void write_fast_conversion_line(std::string_view line);

}  // namespace quarvel::runtime::mask
