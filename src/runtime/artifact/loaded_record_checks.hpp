// Consistency checks of a freshly decoded artifact, run before anything is
// derived from it.
//
// The payload readers check the encoding only; the values they return come
// from outside and are later used as indices by finalize, the commit and the
// mask paths. These checks bound every such value against the structure it
// indexes (table states, lexer states and terminals, DWA states, id-map
// ranges, token-program indices, token ids) and refuse a record that breaks
// one with a Serialization error naming the field. The lenient readings of
// the saved forms (pool indices past the end, inverted TSID ranges,
// repeated keys) happen in the readers and are not refused here.
//
// Callers: the static and dynamic artifact loaders.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/checksum.hpp"
#include "runtime/artifact/token_program_partition.hpp"
#include "runtime/constraint.hpp"
#include "runtime/token_bytes_index.hpp"

namespace quarvel::runtime::artifact {

// Largest token id a loaded static record may name: its sparse vocabulary
// masks address 65,536 words of 32 tokens.
inline constexpr std::uint32_t MAX_STATIC_TOKEN_ID = 65536u * 32u - 1u;
// Largest token id a loaded dynamic record may name; the per-token tables a
// dynamic record derives grow with the largest id, so a few bytes of input
// must not ask for gigabytes.
inline constexpr std::uint32_t MAX_DYNAMIC_TOKEN_ID = (1u << 24) - 1u;

// The fields both kinds carry.
struct SharedLoadedFields {
  const compiler::glr::GLRTable& table;
  const automata::lexer::Tokenizer& tokenizer;
  const std::optional<std::uint32_t>& ignore_terminal;
  const std::vector<SpecialTokenTerminal>& special_token_terminals;
  const TokenBytes& token_bytes;
};
void check_loaded_shared_fields(const SharedLoadedFields& fields, std::uint32_t max_token_id);

// The token-level fields of a static record (after the shared checks).
void check_loaded_static_fields(const Constraint& record);

// Bounds, the partition's own invariants (sorted sets, roots, program 0,
// the per-token table against the token bytes); not a rebuild, which would
// cost as much as building the partition afresh. `by_id`, when given, is a
// dense table of these very token bytes, read instead of their map.
void check_loaded_token_program_partition(const DynamicTokenProgramPartition& partition,
                                          const automata::lexer::Tokenizer& tokenizer, const TokenBytes& token_bytes,
                                          const TokenBytesIndex* by_id = nullptr);

// What a derived source's patch entries name: whether its own programs
// only, and how many programs its base must have for them.
struct BasePatchSummary {
  bool own_named = true;
  std::uint64_t base_programs_needed = 0;
};

// The same checks, each source's own run as it is read (`source_read`, safe
// to call from the threads that read the sources side by side), those of
// the partition's programs and per-token table by the first of those calls,
// beside the other sources' reading, and the rest once the partition is
// read (`finish`). A fault found beside the reading is kept, and `finish`
// refuses the fault the whole check would have named first; a source never
// passed to `source_read` is checked there.
class LoadedPartitionChecks {
 public:
  LoadedPartitionChecks(const automata::lexer::Tokenizer& tokenizer, const TokenBytes& token_bytes,
                        const TokenBytesIndex* by_id = nullptr);
  // `unread_entries`: the saved entries of the source's table where the
  // source holds it unread (its partition then reads it on first use);
  // `unread_maxima`, when given, their maxima as taken with their checksum
  // (the entries are then not read again unless they break a bound).
  void source_read(const DynamicTokenProgramPartition& read_so_far, std::size_t index,
                   const DynamicSourceTokenProgramPartition& source, const std::uint8_t* unread_entries = nullptr,
                   const platform::U16Maxima* unread_maxima = nullptr);
  void finish(const DynamicTokenProgramPartition& partition);

 private:
  // The checks of the partition's programs and per-token table, their fault
  // kept for `finish` (which refuses it before any source's).
  void check_top(const DynamicTokenProgramPartition& partition);

  const automata::lexer::Tokenizer& tokenizer_;
  const TokenBytes& token_bytes_;
  const TokenBytesIndex* by_id_;
  std::mutex mutex_;
  std::vector<std::size_t> checked_;
  std::map<std::size_t, std::exception_ptr> faults_;
  std::map<std::size_t, BasePatchSummary> summaries_;
  std::atomic<bool> top_taken_{false};
  std::atomic<bool> top_checked_{false};
  std::exception_ptr top_fault_;
  std::uint64_t top_programs_ = 0;
};

}  // namespace quarvel::runtime::artifact
