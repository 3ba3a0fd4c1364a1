// The saved form of GLRTable inside constraint and dynamic-constraint
// payloads: its eleven fields in declaration order with the payload codec's
// encoding (little-endian integers, u64 counts, u32 variant indexes, 0/1
// bytes for flags and optional values). Maps and sets are written in their
// iteration order; reading re-inserts the entries in saved order (a repeated
// key keeps the later value), so a round trip gives an equal table. The
// guarded-shift index is not saved: a read table has an empty one.
//
// The reader reserves at most 1 MiB of elements per saved count and fails
// with the codec's CodecError (which the artifact loaders report as a
// serialization error); nothing of a partly read table survives.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "compiler/glr/table/table.hpp"
#include "platform/payload_codec.hpp"

namespace quarvel::compiler::glr {

void write_glr_table(platform::PayloadWriter& writer, const GLRTable& table);
GLRTable visit_glr_table(platform::PayloadReader& reader);

// Whole-buffer forms; the reader turns codec failures into a Serialization
// ConstraintError and refuses trailing bytes.
std::vector<std::uint8_t> glr_table_to_bytes(const GLRTable& table);
GLRTable glr_table_from_bytes(std::string_view bytes);

}  // namespace quarvel::compiler::glr
