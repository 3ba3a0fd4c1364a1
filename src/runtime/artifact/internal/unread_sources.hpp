// The sources of a partition taken from saved bytes whose tables are read
// on first use. A loaded record's source tables are most of its saved
// bytes, and a sequence asks for the few sources its lexer states reach:
// the load checks every table where it lies in the saved bytes, and a
// source is read whole (by the same reader as an eager load, so it is the
// same value) once, under its flag, the first time some thread asks for it.
// The saved bytes stay alive as long as the partition through `owner`.
//
// Callers: the dynamic artifact loader makes it; `built_source` reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "runtime/artifact/token_program_partition.hpp"

namespace quarvel::runtime::internal {

struct UnreadSource {
  std::once_flag once;
  DynamicSourceTokenProgramPartition part;
  // Set once `part` is read: the masks ask for a source at every step, and
  // a read then skips std::call_once (thread-locals and a library call).
  std::atomic<bool> read{false};
};

struct UnreadSources {
  UnreadSources(std::shared_ptr<const void> bytes_owner, std::vector<std::span<const std::uint8_t>> saved_sources)
      : owner(std::move(bytes_owner)),
        saved(std::move(saved_sources)),
        cells(std::make_unique<UnreadSource[]>(saved.size())) {}

  std::shared_ptr<const void> owner;
  // Each source's saved form, within the bytes `owner` keeps.
  std::vector<std::span<const std::uint8_t>> saved;
  std::unique_ptr<UnreadSource[]> cells;
};

// Source `i`, read on the first call; safe from any thread.
const DynamicSourceTokenProgramPartition& read_unread_source(UnreadSources& unread, std::size_t i);

}  // namespace quarvel::runtime::internal
