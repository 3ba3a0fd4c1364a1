#include "runtime/codec/record_wire.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/u16_blocks.hpp"
#include "runtime/artifact/internal/unread_sources.hpp"

namespace quarvel::runtime::codec {
namespace {

// Sequences of the token-program records are exactly sized arrays.
template <typename T, typename ReadElement>
std::vector<T> read_exact(platform::PayloadReader& r, ReadElement&& read_element) {
  std::vector<T> out = platform::read_sequence<T>(r, std::forward<ReadElement>(read_element));
  out.shrink_to_fit();
  return out;
}

void write_u16_vec(platform::PayloadWriter& w, const std::vector<std::uint16_t>& values) {
  w.count(values.size());
  w.u16_values(values);
}

// The dense form of the table, written without making it: a sparse table's
// runs between its named ids are NO_PROGRAM.
void write_source_token_table(platform::PayloadWriter& w, const SourceTokenTable& table) {
  if (!table.is_sparse()) {
    table.with_dense([&](const std::vector<std::uint16_t>& dense) { write_u16_vec(w, dense); });
    return;
  }
  w.count(table.size());
  const std::span<const std::uint32_t> ids = table.sparse_ids();
  const std::span<const std::uint16_t> entries = table.sparse_entries();
  std::size_t next = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    w.u16_repeated(NO_PROGRAM, ids[i] - next);
    w.u16(entries[i]);
    next = std::size_t{ids[i]} + 1;
  }
  w.u16_repeated(NO_PROGRAM, table.size() - next);
}
// Token tables hold a hundred thousand entries each: read in one run.
std::vector<std::uint16_t> read_u16_vec(platform::PayloadReader& r) { return r.u16_values(r.count()); }

// The entries of `n` saved u16 values other than NO_PROGRAM, with their
// positions. A derived source's table is saved dense but names a few
// thousand of a hundred thousand ids, and a load reads dozens of them, so
// they are found 32 at a time from one mask per block. The ids are spread
// over most blocks: room is made once per block that names any, and each
// entry is one store into it (a push per entry cost more than the masks).
void collect_named_entries(const std::uint8_t* saved, std::size_t n, std::vector<std::uint32_t>& ids,
                           std::vector<std::uint16_t>& entries) {
  constexpr std::size_t BLOCK = 32;
  std::size_t named = 0;
  auto name_block = [&](std::size_t from, std::uint32_t bits) {
    if (ids.size() < named + BLOCK) {
      const std::size_t room = std::max(2 * ids.size(), named + BLOCK);
      ids.resize(room);
      entries.resize(room);
    }
    for (; bits != 0; bits &= bits - 1) {
      const std::size_t t = from + static_cast<std::size_t>(std::countr_zero(bits));
      ids[named] = static_cast<std::uint32_t>(t);
      entries[named] = saved_u16(saved, t);
      ++named;
    }
  };
  for_each_named_block(saved, n, name_block);
  ids.resize(named);
  entries.resize(named);
  ids.shrink_to_fit();
  entries.shrink_to_fit();
}

// A derived source's table, read into the form its build holds (the named
// ids and their entries); the same table as the dense one it is saved as.
SourceTokenTable read_derived_source_table(platform::PayloadReader& r) {
  const std::uint64_t n = r.count();
  const std::span<const std::uint8_t> saved = r.values_raw(n, 2);
  std::vector<std::uint32_t> ids;
  std::vector<std::uint16_t> entries;
  collect_named_entries(saved.data(), static_cast<std::size_t>(n), ids, entries);
  return SourceTokenTable::sparse(static_cast<std::size_t>(n), std::move(ids), std::move(entries));
}

std::vector<DynamicTokenProgram> read_programs(platform::PayloadReader& r) {
  return read_exact<DynamicTokenProgram>(r, read_token_program);
}

}  // namespace

void write_string_vec(platform::PayloadWriter& w, const std::vector<std::string>& values) {
  platform::write_sequence(w, values, [](platform::PayloadWriter& x, const std::string& s) { x.text(s); });
}
std::vector<std::string> read_string_vec(platform::PayloadReader& r) {
  return platform::read_sequence<std::string>(r, [](platform::PayloadReader& x) { return x.text(); });
}

void write_u32_vec(platform::PayloadWriter& w, const std::vector<std::uint32_t>& values) {
  platform::write_sequence(w, values, [](platform::PayloadWriter& x, std::uint32_t v) { x.u32(v); });
}
// One copy of the saved values where the host is little-endian (a load
// reads hundreds of thousands of them); the count is checked against the
// input before anything is allocated, and a short input fails as reading
// the values one by one fails.
std::vector<std::uint32_t> read_u32_vec_field(platform::PayloadReader& r) {
  const std::uint64_t n = r.count();
  const std::span<const std::uint8_t> saved = r.values_raw(n, 4);
  std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(out.data(), saved.data(), saved.size());
  } else {
    platform::PayloadReader values(saved.data(), saved.size());
    for (std::uint32_t& v : out) v = values.u32();
  }
  return out;
}

void write_u32_vec_vec(platform::PayloadWriter& w, const std::vector<std::vector<std::uint32_t>>& values) {
  platform::write_sequence(w, values, write_u32_vec);
}
std::vector<std::vector<std::uint32_t>> read_u32_vec_vec(platform::PayloadReader& r) {
  return platform::read_sequence<std::vector<std::uint32_t>>(r, read_u32_vec_field);
}

void write_optional_u32(platform::PayloadWriter& w, const std::optional<std::uint32_t>& value) {
  w.option_tag(value.has_value());
  if (value) w.u32(*value);
}
std::optional<std::uint32_t> read_optional_u32(platform::PayloadReader& r) {
  if (!r.option_tag()) return std::nullopt;
  return r.u32();
}

void write_special_token_terminals(platform::PayloadWriter& w, const std::vector<SpecialTokenTerminal>& values) {
  platform::write_sequence(w, values, [](platform::PayloadWriter& x, const SpecialTokenTerminal& s) {
    x.u32(s.terminal_id);
    x.u32(s.token_id);
  });
}
std::vector<SpecialTokenTerminal> read_special_token_terminals_field(platform::PayloadReader& r) {
  return platform::read_sequence<SpecialTokenTerminal>(r, [](platform::PayloadReader& x) {
    const std::uint32_t terminal = x.u32();
    return SpecialTokenTerminal{terminal, x.u32()};
  });
}

namespace {

template <int WIDTH>
void store_le(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, WIDTH);
  } else {
    for (int i = 0; i < WIDTH; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace

namespace {

constexpr std::size_t TOKEN_ENTRY_HEAD = 4 + 8;  // key, length

// Token bytes are mostly a few bytes: two overlapping copies of fixed
// width, where a call to memcpy apiece cost more than the copying.
[[gnu::always_inline]] inline void copy_token_bytes(std::uint8_t* to, const char* from, std::size_t n) {
  auto copy_ends = [&]<typename Word>(Word) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
  };
  if (n > 16) std::memcpy(to, from, n);
  else if (n >= 8) copy_ends(std::uint64_t{});
  else if (n >= 4) copy_ends(std::uint32_t{});
  else
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
}

// A vocabulary is a hundred thousand entries of a few bytes, written by
// every save and once per vocabulary by the first load given it (the form
// its saved token bytes are compared with): the sizing pass takes the size
// it is given, and the writing pass gathers whole entries in a block on the
// stack, handed to the writer a block at a time, instead of three checked
// writes an entry. `each_entry(put)` calls `put(key, bytes)` in key order.
template <typename EachEntry>
void write_token_entries(platform::PayloadWriter& w, std::uint64_t count, std::uint64_t size,
                         const EachEntry& each_entry) {
  w.count(count);
  if (w.sizing()) {
    w.raw(nullptr, static_cast<std::size_t>(size));
    return;
  }
  constexpr std::size_t BLOCK = std::size_t{1} << 14;
  std::array<std::uint8_t, BLOCK> block;
  std::size_t used = 0;
  each_entry([&](std::uint32_t key, std::string_view bytes) {
    const std::size_t n = TOKEN_ENTRY_HEAD + bytes.size();
    if (used + n > BLOCK) {
      w.raw(block.data(), used);
      used = 0;
    }
    if (n > BLOCK) {
      w.u32(key);
      w.bytes(bytes);
      return;
    }
    std::uint8_t* at = block.data() + used;
    store_le<4>(at, key);
    store_le<8>(at + 4, bytes.size());
    copy_token_bytes(at + TOKEN_ENTRY_HEAD, bytes.data(), bytes.size());
    used += n;
  });
  w.raw(block.data(), used);
}

}  // namespace

void write_token_bytes_map(platform::PayloadWriter& w, const ByteStringMap& map) {
  std::uint64_t size = 0;
  if (w.sizing())
    for (const auto& entry : map) size += TOKEN_ENTRY_HEAD + entry.second.size();
  write_token_entries(w, map.size(), size, [&](const auto& put) {
    for (const auto& [key, bytes] : map) put(key, bytes);
  });
}

// The walk of an ordered map's nodes was most of the cost: the table holds
// the same entries in id order with their bytes in one run.
void write_token_bytes_index(platform::PayloadWriter& w, const TokenBytesIndex& index) {
  if (!index.dense()) internal_stop("token bytes write: the by-id table is not dense");
  const std::uint64_t count = index.spans.size() - index.absent.size();
  write_token_entries(w, count, TOKEN_ENTRY_HEAD * count + index.text.size(), [&](const auto& put) {
    for (std::size_t id = 0; id < index.spans.size(); ++id) {
      const TokenBytesIndex::Span s = index.spans[id];
      if (s.length != TokenBytesIndex::ABSENT)
        put(static_cast<std::uint32_t>(id), std::string_view(index.text.data() + s.offset, s.length));
    }
  });
}
ByteStringMap read_token_bytes_map(platform::PayloadReader& r) {
  ByteStringMap map;
  const std::uint64_t n = r.count();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t key = r.u32();
    map.insert_or_assign(key, r.bytes());
  }
  return map;
}
std::shared_ptr<const TokenBytes> read_shared_token_bytes(platform::PayloadReader& r) {
  return std::make_shared<const TokenBytes>(read_token_bytes_map(r));
}

void write_token_program_branches(platform::PayloadWriter& w, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& branches) {
  platform::write_sequence(w, branches, [](platform::PayloadWriter& x, const std::pair<std::uint32_t, std::uint32_t>& b) {
    x.u32(b.first);
    x.u32(b.second);
  });
}

void write_token_program(platform::PayloadWriter& w, const DynamicTokenProgram& program) {
  w.boolean(program.accept);
  write_u32_vec(w, program.end_states);
  write_token_program_branches(w, program.branches);
}
DynamicTokenProgram read_token_program(platform::PayloadReader& r) {
  DynamicTokenProgram p;
  p.accept = r.boolean();
  p.end_states = read_exact<std::uint32_t>(r, [](platform::PayloadReader& x) { return x.u32(); });
  p.branches = read_exact<std::pair<std::uint32_t, std::uint32_t>>(r, [](platform::PayloadReader& x) {
    const std::uint32_t terminal = x.u32();
    return std::pair{terminal, x.u32()};
  });
  return p;
}

void write_source_token_program_partition(platform::PayloadWriter& w, const DynamicSourceTokenProgramPartition& source) {
  write_u32_vec(w, source.source_states);
  write_optional_u32(w, source.base_source_state);
  platform::write_sequence(w, source.programs, write_token_program);
  write_u16_vec(w, source.root_programs);
  write_source_token_table(w, source.token_programs);
}
std::uint64_t size_source_token_program_partition(const DynamicSourceTokenProgramPartition& source) {
  platform::PayloadWriter sizing;
  write_source_token_program_partition(sizing, source);
  return sizing.size();
}
namespace {

DynamicSourceTokenProgramPartition read_source_fields_but_table(platform::PayloadReader& r) {
  DynamicSourceTokenProgramPartition s;
  s.source_states = read_exact<std::uint32_t>(r, [](platform::PayloadReader& x) { return x.u32(); });
  s.base_source_state = read_optional_u32(r);
  s.programs = read_programs(r);
  s.root_programs = read_u16_vec(r);
  return s;
}

}  // namespace

DynamicSourceTokenProgramPartition read_source_token_program_partition(platform::PayloadReader& r) {
  DynamicSourceTokenProgramPartition s = read_source_fields_but_table(r);
  if (s.base_source_state) s.token_programs = read_derived_source_table(r);
  else s.token_programs = read_u16_vec(r);
  return s;
}

DynamicSourceTokenProgramPartition read_source_but_table_entries(platform::PayloadReader& r,
                                                                 std::span<const std::uint8_t>& entries) {
  DynamicSourceTokenProgramPartition s = read_source_fields_but_table(r);
  const std::uint64_t n = r.count();
  entries = r.values_raw(n, 2);
  s.token_programs = SourceTokenTable::sparse(static_cast<std::size_t>(n), {}, {});
  return s;
}

void write_token_program_partition(platform::PayloadWriter& w, const DynamicTokenProgramPartition& partition) {
  platform::write_sequence(w, partition.programs, write_token_program);
  write_u16_vec(w, partition.root_programs);
  write_u16_vec(w, partition.token_programs);
  // Sources left for their first use are written as built; a caller that
  // may hold such a partition builds them all first (`build_every_source`).
  // A loaded partition's sources are written as the bytes they were loaded
  // from, read or not: every field of a source is fixed-width and was
  // checked as loaded, so those bytes are the ones a write of the read
  // source gives, and a save of a loaded record reads none of its tables
  // (it read them all, megabytes, and cost as much as a compile).
  w.count(partition.sources.size());
  if (partition.unread && partition.unread->saved.size() != partition.sources.size())
    internal_stop("dynamic save: a loaded partition's saved sources do not match its sources");
  for (std::size_t i = 0; i < partition.sources.size(); ++i) {
    if (partition.unread) {
      const std::span<const std::uint8_t> saved = partition.unread->saved[i];
      w.raw(saved.data(), saved.size());
      continue;
    }
    const DynamicSourceTokenProgramPartition* source = built_source(partition, i);
    if (source == nullptr) internal_stop("dynamic save: a token-program source passed its encoding limit");
    write_source_token_program_partition(w, *source);
  }
  w.u64(partition.total_tokens);
}
namespace {

std::vector<DynamicSourceTokenProgramPartition> read_sources(platform::PayloadReader& r,
                                                             const DynamicTokenProgramPartition& read_so_far,
                                                             const EachSourceRead& each_source,
                                                             const SavedSources* found, bool tables_unread);

DynamicTokenProgramPartition read_partition(platform::PayloadReader& r, const EachSourceRead& each_source,
                                            const SavedSources* found = nullptr, bool tables_unread = false) {
  DynamicTokenProgramPartition p;
  p.programs = read_programs(r);
  p.root_programs = read_u16_vec(r);
  p.token_programs = read_u16_vec(r);
  p.sources = read_sources(r, p, each_source, found, tables_unread);
  p.total_tokens = r.u64();
  return p;
}

}  // namespace

DynamicTokenProgramPartition read_token_program_partition(platform::PayloadReader& r) { return read_partition(r, {}); }

void write_optional_token_program_partition(platform::PayloadWriter& w, const DynamicTokenProgramPartition* partition) {
  w.option_tag(partition != nullptr);
  if (partition) write_token_program_partition(w, *partition);
}
std::shared_ptr<const DynamicTokenProgramPartition> read_optional_token_program_partition(platform::PayloadReader& r) {
  if (!r.option_tag()) return nullptr;
  return std::make_shared<const DynamicTokenProgramPartition>(read_token_program_partition(r));
}

namespace {

// Past `n` values of `width` bytes, failing where reading them one by one fails.
void skip_values(platform::PayloadReader& r, std::uint64_t n, std::size_t width) { (void)r.values_raw(n, width); }

void skip_token_program(platform::PayloadReader& r) {
  (void)r.boolean();
  skip_values(r, r.count(), 4);
  skip_values(r, r.count(), 8);
}

void skip_programs(platform::PayloadReader& r) {
  const std::uint64_t n = r.count();
  for (std::uint64_t i = 0; i < n; ++i) skip_token_program(r);
}

void skip_source_token_program_partition(platform::PayloadReader& r) {
  skip_values(r, r.count(), 4);
  if (r.option_tag()) (void)r.u32();
  skip_programs(r);
  skip_values(r, r.count(), 2);
  skip_values(r, r.count(), 2);
}

// Past the sources, each one's saved form appended to `found`.
void skip_sources(platform::PayloadReader& r, SavedSources& found) {
  const std::uint64_t n = r.count();
  found.reserve(platform::reserve_count(n, sizeof(std::span<const std::uint8_t>)));
  for (std::uint64_t i = 0; i < n; ++i) {
    platform::PayloadReader source = r;
    skip_source_token_program_partition(r);
    found.push_back(source.raw(source.remaining() - r.remaining()));
  }
}

void skip_token_program_partition(platform::PayloadReader& r, SavedSources& sources) {
  skip_programs(r);
  skip_values(r, r.count(), 2);
  skip_values(r, r.count(), 2);
  skip_sources(r, sources);
  (void)r.u64();
}

}  // namespace

// A partition's sources: dozens of them with a table of a hundred thousand
// entries each, so each source's saved form is found by skipping it (which
// fails where reading fails) and the sources are read side by side; where a
// skip fails they are read one after another, so that the fault is named
// where the reader meets it.
namespace {

// Sources a skip of these very bytes found are not looked for again: the
// reader passes over them in one step.
std::vector<DynamicSourceTokenProgramPartition> read_sources(platform::PayloadReader& r,
                                                             const DynamicTokenProgramPartition& read_so_far,
                                                             const EachSourceRead& each_source,
                                                             const SavedSources* found, bool tables_unread) {
  auto read_one = [&](platform::PayloadReader& source, std::size_t index) {
    std::span<const std::uint8_t> entries;
    DynamicSourceTokenProgramPartition s = tables_unread ? read_source_but_table_entries(source, entries)
                                                         : read_source_token_program_partition(source);
    if (each_source) each_source(read_so_far, index, s, tables_unread ? entries.data() : nullptr);
    return s;
  };
  const platform::PayloadReader start = r;
  SavedSources fresh;
  const SavedSources* saved_at = found;
  try {
    if (found != nullptr) {
      if (r.count() != found->size()) internal_stop("partition read: the sources found do not match the saved count");
      std::size_t length = 0;
      for (const std::span<const std::uint8_t>& source : *found) length += source.size();
      (void)r.raw(length);
    } else {
      skip_sources(r, fresh);
      saved_at = &fresh;
    }
  } catch (const platform::CodecError&) {
    r = start;
    std::size_t index = 0;
    return read_exact<DynamicSourceTokenProgramPartition>(r, [&](platform::PayloadReader& x) { return read_one(x, index++); });
  }
  const SavedSources& saved = *saved_at;
  std::vector<DynamicSourceTokenProgramPartition> out(saved.size());
  platform::parallel_for(std::size_t{0}, saved.size(), [&](std::size_t i) {
    platform::PayloadReader source(saved[i].data(), saved[i].size());
    out[i] = read_one(source, i);
  });
  return out;
}

}  // namespace

namespace {

// Whether `saved` holds `values` little-endian: compared as memory where
// the host is little-endian (a saved table is megabytes).
bool u16_bytes_equal(const std::uint8_t* saved, const std::uint16_t* values, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    return n == 0 || std::memcmp(saved, values, 2 * n) == 0;
  } else {
    for (std::size_t i = 0; i < n; ++i)
      if ((saved[2 * i] | (static_cast<std::uint16_t>(saved[2 * i + 1]) << 8)) != values[i]) return false;
    return true;
  }
}

// Whether `n` bytes are all 0xFF (the runs of NO_PROGRAM in a saved table).
bool all_ones(const std::uint8_t* bytes, std::size_t n) {
  static constexpr std::size_t CHUNK = 4096;
  static const std::array<std::uint8_t, CHUNK> ones = [] {
    std::array<std::uint8_t, CHUNK> a;
    a.fill(0xFF);
    return a;
  }();
  for (std::size_t at = 0; at < n; at += CHUNK)
    if (std::memcmp(bytes + at, ones.data(), std::min(CHUNK, n - at)) != 0) return false;
  return true;
}

// Reads the saved form of a value, false at the first difference.
bool u16_values_equal(platform::PayloadReader& r, std::span<const std::uint16_t> values) {
  if (r.count() != values.size()) return false;
  const std::span<const std::uint8_t> saved = r.raw(2 * static_cast<std::uint64_t>(values.size()));
  return u16_bytes_equal(saved.data(), values.data(), values.size());
}

bool u32_values_equal(platform::PayloadReader& r, std::span<const std::uint32_t> values) {
  if (r.count() != values.size()) return false;
  for (std::uint32_t v : values)
    if (r.u32() != v) return false;
  return true;
}

bool source_table_equal(platform::PayloadReader& r, const SourceTokenTable& table) {
  if (!table.is_sparse()) return table.with_dense([&](const std::vector<std::uint16_t>& dense) { return u16_values_equal(r, dense); });
  if (r.count() != table.size()) return false;
  const std::span<const std::uint8_t> saved = r.raw(2 * static_cast<std::uint64_t>(table.size()));
  const std::span<const std::uint32_t> ids = table.sparse_ids();
  const std::span<const std::uint16_t> entries = table.sparse_entries();
  // NO_PROGRAM is two 0xFF bytes: the runs between named ids are all 0xFF.
  static_assert(NO_PROGRAM == 0xFFFF);
  std::size_t next = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!all_ones(saved.data() + 2 * next, 2 * (ids[i] - next))) return false;
    if ((saved[2 * ids[i]] | (static_cast<std::uint16_t>(saved[2 * ids[i] + 1]) << 8)) != entries[i]) return false;
    next = std::size_t{ids[i]} + 1;
  }
  return all_ones(saved.data() + 2 * next, 2 * (table.size() - next));
}

bool program_equal(platform::PayloadReader& r, const DynamicTokenProgram& p) {
  if (r.boolean() != p.accept || !u32_values_equal(r, p.end_states)) return false;
  if (r.count() != p.branches.size()) return false;
  for (const auto& [terminal, next] : p.branches)
    if (r.u32() != terminal || r.u32() != next) return false;
  return true;
}

bool programs_equal(platform::PayloadReader& r, const std::vector<DynamicTokenProgram>& programs) {
  if (r.count() != programs.size()) return false;
  for (const DynamicTokenProgram& p : programs)
    if (!program_equal(r, p)) return false;
  return true;
}

bool source_equal(platform::PayloadReader& r, const DynamicSourceTokenProgramPartition& s) {
  if (!u32_values_equal(r, s.source_states)) return false;
  if (r.option_tag() != s.base_source_state.has_value()) return false;
  if (s.base_source_state && r.u32() != *s.base_source_state) return false;
  return programs_equal(r, s.programs) && u16_values_equal(r, s.root_programs) && source_table_equal(r, s.token_programs);
}

}  // namespace

SavedPartitionField skip_optional_token_program_partition(platform::PayloadReader& r) {
  const platform::PayloadReader start = r;
  SavedPartitionField out;
  try {
    out.present = r.option_tag();
    if (!out.present) return out;
    platform::PayloadReader body = r;
    skip_token_program_partition(r, out.sources);
    out.bytes = body.raw(body.remaining() - r.remaining());
    return out;
  } catch (const platform::CodecError&) {
    // The reader names the fault.
    r = start;
    out = SavedPartitionField{};
    out.decoded = read_optional_token_program_partition(r);
    out.present = out.decoded != nullptr;
    return out;
  }
}

DynamicTokenProgramPartition read_token_program_partition(std::span<const std::uint8_t> bytes,
                                                          const EachSourceRead& each_source,
                                                          const SavedSources* sources, bool tables_unread) {
  platform::PayloadReader r(bytes.data(), bytes.size());
  return read_partition(r, each_source, sources, tables_unread);
}

bool token_program_partition_bytes_equal(std::span<const std::uint8_t> bytes,
                                         const DynamicTokenProgramPartition& partition) {
  platform::PayloadReader r(bytes.data(), bytes.size());
  try {
    if (!programs_equal(r, partition.programs) || !u16_values_equal(r, partition.root_programs) ||
        !u16_values_equal(r, partition.token_programs))
      return false;
    if (r.count() != partition.sources.size()) return false;
    for (std::size_t i = 0; i < partition.sources.size(); ++i) {
      const DynamicSourceTokenProgramPartition* s = built_source(partition, i);
      if (s == nullptr || !source_equal(r, *s)) return false;
    }
    return r.u64() == partition.total_tokens && r.remaining() == 0;
  } catch (const platform::CodecError&) {
    return false;
  }
}

}  // namespace quarvel::runtime::codec
