// The saved static constraint: the 18-byte header (`QVLCONS\0`, version 4,
// payload length) and a payload of the record's fifteen artifact fields in
// record order, followed by the checksum of the artifact (artifact_header.hpp).
// Version 3 is the same without the checksum; it still loads, unchecked.
// Run-time caches and derived tables are never saved; a load rebuilds them
// with the static finalize, exactly as after a compile.
//
// Load order: header, version, payload length, checksum, payload fields (codec errors
// become Serialization errors with the codec's text), then the consistency
// checks of the loaded fields, then finalize. Nothing of a failed load
// survives. Saving cannot fail for a record a compile or a load produced;
// a writer failure is an internal stop.
//
// Callers: `Constraint.save` / `Constraint.load` of the Python layer, tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/payload_codec.hpp"
#include "runtime/constraint.hpp"

namespace quarvel::runtime::artifact {

inline constexpr std::uint16_t CONSTRAINT_ARTIFACT_VERSION = 4;
inline constexpr std::uint16_t UNCHECKED_CONSTRAINT_ARTIFACT_VERSION = 3;

void write_constraint_payload(platform::PayloadWriter& w, const Constraint& record);
std::uint64_t size_constraint_payload(const Constraint& record);
// Throws platform::CodecError (and the Serialization error of a malformed
// saved weight).
std::vector<std::uint8_t> encode_constraint_payload(const Constraint& record);
// The fifteen fields; caches and derived tables empty. Throws CodecError or
// a Serialization ConstraintError.
std::unique_ptr<Constraint> visit_constraint_payload(platform::PayloadReader& reader);

std::string encode_constraint_artifact(const Constraint& record);
// A finalized record, or a Serialization ConstraintError.
std::shared_ptr<const Constraint> decode_constraint_artifact(std::string_view data);

// The tokenizer field of both payloads; a record without a tokenizer saves
// an empty one (no states, no groups), which no loader accepts.
void write_saved_tokenizer(platform::PayloadWriter& w, const std::optional<automata::lexer::Tokenizer>& tokenizer);

// A codec failure as the load's Serialization error.
ConstraintError artifact_codec_error(const platform::CodecError& error);

// One saved field read by `read`; a codec refusal inside it names the field,
// so that a damaged artifact says where it broke ("io error: unexpected end
// of file (in field token_bytes)").
template <typename Read>
auto read_field(const char* name, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const platform::CodecError& e) {
    throw platform::CodecError(e.message() + " (in field " + name + ")");
  }
}

}  // namespace quarvel::runtime::artifact
