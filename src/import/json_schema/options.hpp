// The options of one JSON Schema import, and the process-wide settings that
// the JSON Schema lowering reads.
//
// `read_json_schema_options` reads every QUARVEL_JSON_SCHEMA_ option from the
// environment afresh at the start of each import (never cached between
// imports), so changing a variable between two imports changes the second.
// Nothing here fails: an unreadable, empty or malformed value gives the
// option's default.
//
// The compatibility flag (`pellucidor_compat`) is the one exception: the
// variable is read once per process, the executable-name exemption (a file
// name holding "test", "integration" or "quarvel", any case, switches it off)
// is applied once per thread, and each thread keeps its answer.
//
// The unanchored-pattern settings are process-wide and read once. The
// lowering side calls them `unanchored_pattern_split_mode` (true here = the
// open-middle form) and `unanchored_prefix_chunk_size`.
//
// Callers: the import entry stores the options in its `SchemaLowerer`; the
// preflight, the base grammar and the lowering read the per-thread flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::import::json_schema {

struct JsonSchemaOptions {
  std::uint64_t repeat_chunk = 50;
  std::uint64_t string_repeat_chunk = 64;
  std::uint64_t terminalize_bounded_string_max = 50;
  std::uint64_t pattern_max_length_complexity_limit = 8000;
  bool value_merge_open = false;
  bool value_merge_close = true;
  bool literal_value_merge_open = true;
  bool literal_value_merge_close = true;
  bool pattern_value_merge_open = true;
  bool pattern_value_merge_close = false;
  bool key_merge_open = false;
  bool key_merge_close = true;
  bool literal_key_merge_open = true;
  bool literal_key_merge_close = true;
  bool pattern_key_merge_open = false;
  bool pattern_key_merge_close = true;
  bool merge_closed_objects = false;
  bool merge_open_objects = false;
  bool pellucidor_compat = false;
  bool coerce_one_of_to_any_of = true;
  bool preserve_pattern_max_length = true;
  bool split_complex_patterns = false;
};

JsonSchemaOptions read_json_schema_options();

// The variable read now: trimmed unsigned decimal with an optional "+";
// none when unset, empty, malformed or beyond 64 bits.
std::optional<std::uint64_t> env_usize(std::string_view name);
// The variable read now as a boolean word; none ("unset") for an unknown word.
std::optional<bool> env_bool_or_default(std::string_view name);

// The per-thread compatibility flag.
bool pellucidor_compat_enabled();
// The process-wide value of QUARVEL_PELLUCIDOR_COMPAT: set, not empty, not "0".
bool read_pellucidor_compat();
// The executable-name exemption applied to a given file name (lower-cased
// test for "test", "integration", "quarvel").
bool executable_name_exempts_compat(std::string_view file_name);

bool unanchored_pattern_open_middle();
std::uint64_t unanchored_pattern_prefix_chunk_size();

}  // namespace quarvel::import::json_schema
