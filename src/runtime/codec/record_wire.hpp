// The saved forms of the small records and plain collections of both
// constraint payloads, and of the token-program partition that a dynamic
// payload may carry.
//
// Forms (payload codec rules): text-string and u32 sequences, sequences of
// u32 sequences, `SpecialTokenTerminal` sequences (terminal id, token id),
// ordered byte-string maps (ascending keys; a repeated key keeps the later
// bytes), and the three token-program records field by field. Readers check
// the encoding only; what the values index is bounded by the artifact
// loader. Every sequence read holds exactly its length afterwards.
//
// Callers: the constraint and dynamic-constraint artifact readers and
// writers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/artifact/token_program_partition.hpp"
#include "platform/payload_codec.hpp"
#include "platform/u16_blocks.hpp"
#include "runtime/constraint.hpp"
#include "runtime/token_bytes_index.hpp"

namespace quarvel::runtime::codec {

using ByteStringMap = absl::btree_map<std::uint32_t, std::string>;

void write_string_vec(platform::PayloadWriter& w, const std::vector<std::string>& values);
std::vector<std::string> read_string_vec(platform::PayloadReader& r);

void write_u32_vec(platform::PayloadWriter& w, const std::vector<std::uint32_t>& values);
std::vector<std::uint32_t> read_u32_vec_field(platform::PayloadReader& r);

void write_u32_vec_vec(platform::PayloadWriter& w, const std::vector<std::vector<std::uint32_t>>& values);
std::vector<std::vector<std::uint32_t>> read_u32_vec_vec(platform::PayloadReader& r);

void write_optional_u32(platform::PayloadWriter& w, const std::optional<std::uint32_t>& value);
std::optional<std::uint32_t> read_optional_u32(platform::PayloadReader& r);

void write_special_token_terminals(platform::PayloadWriter& w, const std::vector<SpecialTokenTerminal>& values);
std::vector<SpecialTokenTerminal> read_special_token_terminals_field(platform::PayloadReader& r);

void write_token_bytes_map(platform::PayloadWriter& w, const ByteStringMap& map);
// The same bytes as `write_token_bytes_map` of the map a dense table was
// made from (an internal stop for a table that is not dense).
void write_token_bytes_index(platform::PayloadWriter& w, const TokenBytesIndex& index);
ByteStringMap read_token_bytes_map(platform::PayloadReader& r);
std::shared_ptr<const TokenBytes> read_shared_token_bytes(platform::PayloadReader& r);

void write_token_program_branches(platform::PayloadWriter& w, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& branches);
void write_token_program(platform::PayloadWriter& w, const DynamicTokenProgram& program);
DynamicTokenProgram read_token_program(platform::PayloadReader& r);
void write_source_token_program_partition(platform::PayloadWriter& w, const DynamicSourceTokenProgramPartition& source);
std::uint64_t size_source_token_program_partition(const DynamicSourceTokenProgramPartition& source);
DynamicSourceTokenProgramPartition read_source_token_program_partition(platform::PayloadReader& r);
// A source as its reader takes it but for its table's entries: the source
// holds a table of the saved size naming none, and `entries` are the saved
// (little-endian) entries, within the reader's bytes. The reading fails
// where the whole reading does.
DynamicSourceTokenProgramPartition read_source_but_table_entries(platform::PayloadReader& r,
                                                                 std::span<const std::uint8_t>& entries);
void write_token_program_partition(platform::PayloadWriter& w, const DynamicTokenProgramPartition& partition);
DynamicTokenProgramPartition read_token_program_partition(platform::PayloadReader& r);

// Entry `t` of a saved (little-endian) u16 table.
inline std::uint16_t saved_u16(const std::uint8_t* saved, std::size_t t) {
  return static_cast<std::uint16_t>(saved[2 * t] | (static_cast<std::uint16_t>(saved[2 * t + 1]) << 8));
}
// The entries of `n` saved u16 values other than NO_PROGRAM, 32 at a time
// from one mask per block: f(first, bits) for each block of 32 entries from
// `first` (the tail block shorter) that names any, bit k set where entry
// first + k does (0xFFFF reads the same in either byte order).
template <typename F>
void for_each_named_block(const std::uint8_t* saved, std::size_t n, F&& f) {
  static_assert(NO_PROGRAM == 0xFFFF);
  constexpr std::size_t BLOCK = 32;
  std::size_t t = 0;
  for (; t + BLOCK <= n; t += BLOCK)
    if (const std::uint32_t bits = platform::u16_differing_in_block(saved + 2 * t, NO_PROGRAM); bits != 0) f(t, bits);
  std::uint32_t tail = 0;
  for (std::size_t k = t; k < n; ++k)
    if ((saved[2 * k] & saved[2 * k + 1]) != 0xFF) tail |= std::uint32_t{1} << (k - t);
  if (tail != 0) f(t, tail);
}

// Tag byte 1 and the partition, or the single byte 0 for none.
void write_optional_token_program_partition(platform::PayloadWriter& w, const DynamicTokenProgramPartition* partition);
std::shared_ptr<const DynamicTokenProgramPartition> read_optional_token_program_partition(platform::PayloadReader& r);

// The optional partition field as it stands, checked as its reader checks
// it but not decoded: a load that rebuilds the partition compares the
// saved bytes with its own build and decodes them only when they differ.
// `decoded` is set instead of `bytes` should the reader take what the
// check refused (it never does; the reader's error is thrown otherwise).
using SavedSources = std::vector<std::span<const std::uint8_t>>;
struct SavedPartitionField {
  bool present = false;
  std::span<const std::uint8_t> bytes;  // the partition after its tag byte
  SavedSources sources;                 // each source's saved form, within `bytes`
  std::shared_ptr<const DynamicTokenProgramPartition> decoded;
};
SavedPartitionField skip_optional_token_program_partition(platform::PayloadReader& r);
// Run on each source as soon as it is read, on the thread that read it
// (sources are read side by side): `read_so_far` holds the partition's
// programs and its top-level tables, `index` the source's place, and
// `unread_entries` the saved entries of its table where those were left
// unread (null otherwise).
using EachSourceRead = std::function<void(const DynamicTokenProgramPartition& read_so_far, std::size_t index,
                                          const DynamicSourceTokenProgramPartition& source,
                                          const std::uint8_t* unread_entries)>;
// `sources`, when given, are the saved forms of `bytes`' sources as its skip
// found them (they are found again otherwise). With `tables_unread`, each
// source is read as `read_source_but_table_entries` reads it.
DynamicTokenProgramPartition read_token_program_partition(std::span<const std::uint8_t> bytes,
                                                          const EachSourceRead& each_source = {},
                                                          const SavedSources* sources = nullptr,
                                                          bool tables_unread = false);
// Whether `bytes` are exactly what `write_token_program_partition` writes for `partition`.
bool token_program_partition_bytes_equal(std::span<const std::uint8_t> bytes,
                                         const DynamicTokenProgramPartition& partition);

}  // namespace quarvel::runtime::codec
