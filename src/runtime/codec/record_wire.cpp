#include "runtime/codec/record_wire.hpp"

#include <utility>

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
  platform::write_sequence(w, values, [](platform::PayloadWriter& x, std::uint16_t v) { x.u16(v); });
}
// Token tables hold a hundred thousand entries each: read in one run.
std::vector<std::uint16_t> read_u16_vec(platform::PayloadReader& r) { return r.u16_values(r.count()); }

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
std::vector<std::uint32_t> read_u32_vec_field(platform::PayloadReader& r) {
  return platform::read_sequence<std::uint32_t>(r, [](platform::PayloadReader& x) { return x.u32(); });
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

void write_token_bytes_map(platform::PayloadWriter& w, const ByteStringMap& map) {
  w.count(map.size());
  for (const auto& [key, bytes] : map) {
    w.u32(key);
    w.bytes(bytes);
  }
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
  source.token_programs.with_dense([&](const std::vector<std::uint16_t>& table) { write_u16_vec(w, table); });
}
std::uint64_t size_source_token_program_partition(const DynamicSourceTokenProgramPartition& source) {
  platform::PayloadWriter sizing;
  write_source_token_program_partition(sizing, source);
  return sizing.size();
}
DynamicSourceTokenProgramPartition read_source_token_program_partition(platform::PayloadReader& r) {
  DynamicSourceTokenProgramPartition s;
  s.source_states = read_exact<std::uint32_t>(r, [](platform::PayloadReader& x) { return x.u32(); });
  s.base_source_state = read_optional_u32(r);
  s.programs = read_programs(r);
  s.root_programs = read_u16_vec(r);
  s.token_programs = read_u16_vec(r);
  return s;
}

void write_token_program_partition(platform::PayloadWriter& w, const DynamicTokenProgramPartition& partition) {
  platform::write_sequence(w, partition.programs, write_token_program);
  write_u16_vec(w, partition.root_programs);
  write_u16_vec(w, partition.token_programs);
  platform::write_sequence(w, partition.sources, write_source_token_program_partition);
  w.u64(partition.total_tokens);
}
DynamicTokenProgramPartition read_token_program_partition(platform::PayloadReader& r) {
  DynamicTokenProgramPartition p;
  p.programs = read_programs(r);
  p.root_programs = read_u16_vec(r);
  p.token_programs = read_u16_vec(r);
  p.sources = read_exact<DynamicSourceTokenProgramPartition>(r, read_source_token_program_partition);
  p.total_tokens = r.u64();
  return p;
}

void write_optional_token_program_partition(platform::PayloadWriter& w, const DynamicTokenProgramPartition* partition) {
  w.option_tag(partition != nullptr);
  if (partition) write_token_program_partition(w, *partition);
}
std::shared_ptr<const DynamicTokenProgramPartition> read_optional_token_program_partition(platform::PayloadReader& r) {
  if (!r.option_tag()) return nullptr;
  return std::make_shared<const DynamicTokenProgramPartition>(read_token_program_partition(r));
}

}  // namespace quarvel::runtime::codec
