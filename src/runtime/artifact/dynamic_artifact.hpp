// The saved dynamic constraint: the 18-byte header (`QVLDYN\0\0`, version,
// payload length) and a payload of what a dynamic record needs at run time:
// the parse table, the terminal names, the tokenizer, the ignore terminal,
// the token bytes, the special-token terminals and, when it was built, the
// initial token-program partition. Everything else is rebuilt at load by
// the same builder a fresh dynamic compile uses.
//
// Saving always writes version 11: the layout of version 8 followed by the
// checksum of the artifact (artifact_header.hpp). Loading accepts 11, 8
// (unchecked) and the older, unchecked layouts 1, 2 and 7, which carry an end-of-sequence token id between the ignore
// terminal and the token bytes (version 1 also lacks the special-token
// terminals; 1 and 2 lack the partition); they are migrated, and refused
// when that id is present. Load order: header, version, payload length,
// checksum, payload fields (codec errors become Serialization errors with the codec's
// text), the legacy end-of-sequence refusal, the consistency checks of the
// loaded fields, then the build. The checksum of an artifact of a megabyte
// or more is computed beside the reading and checking of its fields, and
// a mismatch is refused before any other fault; the record is built only
// once it holds. A checksummed artifact's partition is taken as saved once
// its bounds and invariants are checked, so a load costs the reading of its
// bytes, not a build; its sources' tables are checked where they lie in the
// saved bytes and read on first use. An unchecked layout's is compared with
// the record's own build. Nothing of a failed load survives.
//
// Callers: `DynamicConstraint.save` / `DynamicConstraint.load` of the
// Python layer, tests, the artifact fuzz target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/payload_codec.hpp"
#include "runtime/dynamic_constraint/legacy_migration.hpp"

namespace quarvel::runtime::artifact {

// 11 rather than 9 or 10: one flipped bit of those gives 8, which loads
// unchecked; every version a single flip of 11 reaches is refused.
inline constexpr std::uint16_t DYNAMIC_ARTIFACT_VERSION = 11;
inline constexpr std::uint16_t UNCHECKED_DYNAMIC_ARTIFACT_VERSION = 8;

struct DynamicConstraintPayloadV3 {
  DynamicConstraintPayload v2;
  std::shared_ptr<const DynamicTokenProgramPartition> initial_token_program_partition;
};

void write_dynamic_payload(platform::PayloadWriter& w, const DynamicConstraintPayloadV3& payload);
std::uint64_t size_dynamic_payload(const DynamicConstraintPayloadV3& payload);
std::vector<std::uint8_t> encode_dynamic_payload(const DynamicConstraintPayloadV3& payload);

// Throw platform::CodecError at the first failing field.
DynamicConstraintPayloadV3 visit_dynamic_payload_v3(platform::PayloadReader& r);
LegacyDynamicConstraintPayload visit_legacy_dynamic_payload(platform::PayloadReader& r, std::uint16_t version);

std::string encode_dynamic_constraint_artifact(const Constraint& record);
// A finished dynamic record, or a Serialization ConstraintError. With the
// vocabulary the artifact was compiled against, the record shares that
// vocabulary's prepared side instead of building its own. `owner` keeps
// `data` alive (and unchanged) for as long as the record lives: the record
// reads its token-program sources' tables from those bytes on first use.
// Without one the record keeps a copy of `data`.
std::shared_ptr<const Constraint> decode_dynamic_constraint_artifact(std::string_view data,
                                                                     const ds::Vocab* vocab = nullptr,
                                                                     std::shared_ptr<const void> owner = nullptr);

}  // namespace quarvel::runtime::artifact
