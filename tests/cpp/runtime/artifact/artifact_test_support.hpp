// Shared builders of the artifact tests: a dynamic record compiled from qvel
// text, a hand-built static record that fills all fifteen saved fields, and
// byte helpers for hand-made payloads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ds/vocab.hpp"
#include "runtime/artifact/token_program_partition.hpp"
#include "runtime/constraint.hpp"

namespace quarvel::runtime::artifact::testing {

inline constexpr const char* LIST_GRAMMAR = R"(start s; nt s ::= "[" items "]"; nt items ::= "x" | items "," "x";)";

std::shared_ptr<const ds::Vocab> list_vocab();
// The list grammar over `list_vocab`, end token 9.
std::shared_ptr<const Constraint> list_dynamic_record();
std::shared_ptr<const Constraint> dynamic_record(std::string_view qvel, std::shared_ptr<const ds::Vocab> vocab,
                                                 std::vector<std::uint32_t> end_ids);

// A static record with every artifact field non-empty and consistent: the
// list grammar's table and tokenizer, a three-state parser DWA, two
// internal tokens over four vocabulary tokens.
std::unique_ptr<Constraint> static_record();

// A partition whose indices fit a tokenizer of `lexer_states` states and
// `terminals` terminals: two programs, one full and one derived source.
DynamicTokenProgramPartition sample_partition();

// Little-endian pieces of hand-made payloads.
std::string le(std::uint64_t value, int width);
inline std::string u32le(std::uint32_t v) { return le(v, 4); }
inline std::string u64le(std::uint64_t v) { return le(v, 8); }
inline std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The artifact with its header rewritten: version and/or payload length.
std::string with_version(std::string artifact, std::uint16_t version);
std::string with_payload_length(std::string artifact, std::uint64_t length);
// A checked artifact in the unchecked layout of `version`: the checksum cut
// off and the header rewritten. Damage to its fields then reaches the
// field decoders and the consistency checks.
std::string unchecked(const std::string& artifact, std::uint16_t version);
// An unchecked artifact in the checked layout of its kind (`checked_version`):
// its payload under a checksum, as a saver that wrote these fields would
// have left it.
std::string checked(const std::string& artifact, std::uint16_t checked_version);

// The Serialization message of a refused call, or "" when it succeeded.
template <typename F>
std::string serialization_message(F&& f) {
  try {
    f();
  } catch (const ConstraintError& e) {
    if (e.kind() != ConstraintErrorKind::Serialization) return "wrong kind: " + e.message();
    return e.message();
  }
  return "";
}

}  // namespace quarvel::runtime::artifact::testing
