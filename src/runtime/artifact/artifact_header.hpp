// The 18-byte header in front of every saved constraint: an 8-byte magic
// (`QVLCONS\0` static, `QVLDYN\0\0` dynamic), a u16 version and the u64
// payload length, all little-endian. A valid artifact is exactly 18 +
// payload length bytes.
//
// The current version of each kind ends its payload with a u64 CRC-64
// (platform/checksum.hpp) of every byte before it, header included, so that
// a damaged artifact is refused before any fault found in its fields and
// before any record is built from them; the structural checks of the
// fields stay, as artifacts of older versions carry no checksum and load
// unchecked.
//
// `check_artifact_header` runs the header checks in their fixed order
// (magic, then version, then length, then the checksum of a checked
// version) and throws a Serialization error with the kind's own message;
// only then is the payload looked at, unless the checksum is left to run
// beside the reading of the fields (`pending_checksum_holds`).
//
// Callers: the static and dynamic artifact loaders and savers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/payload_codec.hpp"

namespace quarvel::runtime::artifact {

inline constexpr std::size_t ARTIFACT_HEADER_SIZE = 18;

struct ArtifactHeaderRules {
  std::array<char, 8> magic;
  const char* header_message;
  const char* version_message;  // followed by the version in decimal
  const char* length_message;
  const char* checksum_message;
  bool (*version_accepted)(std::uint16_t version);
  // The version whose payload ends with the checksum.
  std::uint16_t checked_version;
};

inline constexpr std::size_t ARTIFACT_CHECKSUM_SIZE = 8;

// The checksum of a checked version that `check_artifact_header` was asked
// to leave: the bytes it covers and the value saved after them.
struct PendingChecksum {
  std::string_view covered;
  std::uint64_t saved;
};

struct CheckedArtifact {
  std::uint16_t version;
  std::string_view payload;  // without the checksum
  std::optional<PendingChecksum> pending;
};

// With `leave_checksum`, the checksum of a checked artifact of a megabyte or
// more is left pending for the caller, who takes it piece by piece as it
// reads the fields (`pending_checksum_holds`) instead of after a pass over
// every byte.
CheckedArtifact check_artifact_header(std::string_view data, const ArtifactHeaderRules& rules,
                                      bool leave_checksum = false);
// The CRC of a piece of a pending checksum's covered bytes, taken by a
// reader while the piece was in its cache (a saved constraint is megabytes
// of token tables, and a second pass over them is most of what a load
// costs besides its first).
struct CoveredPiece {
  std::string_view bytes;  // within the covered bytes
  std::uint64_t crc = 0;
};
// Whether `pending` holds, with the CRCs of `pieces` (disjoint, in ascending
// order within the covered bytes) already taken: only the bytes between
// them are read here.
bool pending_checksum_holds(const PendingChecksum& pending, std::span<const CoveredPiece> pieces);

// Header then payload, the buffer allocated once at its final size: the
// layout of the unchecked versions.
std::string artifact_with_header(const std::array<char, 8>& magic, std::uint16_t version,
                                 const std::vector<std::uint8_t>& payload);
// Header, payload and the checksum after them: the layout of a checked
// version.
std::string checksummed_artifact(const std::array<char, 8>& magic, std::uint16_t version,
                                 const std::vector<std::uint8_t>& payload);

// The payload of one walk: a size pass, then a write pass into a buffer of
// exactly that size.
template <typename Walk>
std::vector<std::uint8_t> encode_payload(Walk&& walk) {
  return platform::encode_exact(std::forward<Walk>(walk));
}

}  // namespace quarvel::runtime::artifact
