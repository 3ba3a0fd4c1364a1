// The compile profile (34 durations and counts of one static compile) and
// the compile summary line printed from it.
//
// Entries are stored in index order; the summary line prints them in that
// order except that split_terminal_dwa_total_ms and global_merge_ms come
// before templates_ms and compact_ms. Durations print with three decimals,
// counts as plain integers.
//
// Filled by the compile entries and the record assembly; printed by the
// compile entries and the import pipeline under
// `QUARVEL_PROFILE_COMPILE_SUMMARY`.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarvel::compiler::pipeline {

enum class ProfileEntryKind : std::uint8_t { Duration, Count };

struct ProfileEntryInfo {
  std::string_view key;
  ProfileEntryKind kind;
};

inline constexpr std::size_t kCompileProfileEntries = 34;
// Key and kind of each entry, by stored index.
extern const std::array<ProfileEntryInfo, kCompileProfileEntries> kCompileProfileLayout;
// Stored indices in the order the summary line prints them.
extern const std::array<std::size_t, kCompileProfileEntries> kCompileSummaryOrder;

// Entry indices named where the pipeline fills them.
namespace profile_entry {
inline constexpr std::size_t prepare_ms = 0;
inline constexpr std::size_t total_ms = 33;
}  // namespace profile_entry

// Compile timings use the monotonic clock; durations are milliseconds.
using CompileClock = std::chrono::steady_clock;
inline double milliseconds_since(CompileClock::time_point start) {
  return std::chrono::duration<double, std::milli>(CompileClock::now() - start).count();
}

struct CompileProfile {
  // A duration in milliseconds or a count, by the entry's kind.
  using Value = std::variant<double, std::uint64_t>;
  std::array<Value, kCompileProfileEntries> entries;

  CompileProfile();
  void set_duration(std::size_t index, double milliseconds);
  void set_count(std::size_t index, std::uint64_t count);
  double duration(std::size_t index) const;
  std::uint64_t count(std::size_t index) const;
};

// The summary line without its line break.
std::string format_compile_summary(std::optional<std::string_view> source_name,
                                   std::optional<double> import_ms, const CompileProfile& profile);
// Prints the line when `QUARVEL_PROFILE_COMPILE_SUMMARY` is on; "grammar"
// stands for a missing source name.
void print_compile_summary(std::optional<std::string_view> source_name, std::optional<double> import_ms,
                           const CompileProfile& profile);

}  // namespace quarvel::compiler::pipeline
