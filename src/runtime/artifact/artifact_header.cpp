/*
 * Writes and checks the frame around an artifact: magic, version, payload length, payload and, for
 * one version, a trailing CRC-64 over everything before it. `check_artifact_header` verifies the
 * frame and returns a view of the payload into the caller's bytes. It may hand back the checksum
 * of a large artifact as pending, which `pending_checksum_holds` settles later from piece
 * checksums computed elsewhere.
 */
#include "runtime/artifact/artifact_header.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/checksum.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace quarvel::runtime::artifact {

namespace {

// Below this a checksum costs less than handing it to another thread.
constexpr std::size_t LEFT_CHECKSUM_FROM = std::size_t{1} << 20;
constexpr std::size_t CHECKSUM_PIECE = std::size_t{1} << 20;

// A checksum of megabytes, computed a piece at a time side by side (a load
// reads its bytes from memory, and one thread alone reads them slower than
// the fields are read) and the pieces combined.
std::uint64_t crc64_side_by_side(std::string_view bytes) {
  // Rounds up: 2.5 MiB makes three pieces, the last of half a MiB. Empty input makes none and
  // takes the plain path below.
  const std::size_t pieces = (bytes.size() + CHECKSUM_PIECE - 1) / CHECKSUM_PIECE;
  if (pieces < 2) return platform::crc64(bytes);
  std::vector<std::uint64_t> crcs(pieces);
  // Each task writes only its own slot, so the vector needs no lock.
  platform::parallel_for(std::size_t{0}, pieces,
                         [&](std::size_t i) { crcs[i] = platform::crc64(bytes.substr(i * CHECKSUM_PIECE, CHECKSUM_PIECE)); });
  std::uint64_t crc = crcs[0];
  // Combining depends on order and on the length of the right-hand piece, which is shorter for the
  // last one.
  for (std::size_t i = 1; i < pieces; ++i)
    crc = platform::crc64_combine(crc, crcs[i], std::min(CHECKSUM_PIECE, bytes.size() - i * CHECKSUM_PIECE));
  return crc;
}

}  // namespace

CheckedArtifact check_artifact_header(std::string_view data, const ArtifactHeaderRules& rules, bool leave_checksum) {
  // The size test comes first, so that the magic comparison and the header reads stay inside the
  // data.
  if (data.size() < ARTIFACT_HEADER_SIZE || std::memcmp(data.data(), rules.magic.data(), rules.magic.size()) != 0) {
    throw ConstraintError::serialization(rules.header_message);
  }
  // The ten bytes after the magic: two of version, then eight of length.
  platform::PayloadReader header(data.substr(8, 10));
  const std::uint16_t version = header.u16();
  const std::uint64_t payload_length = header.u64();
  if (!rules.version_accepted(version)) {
    throw ConstraintError::serialization(rules.version_message + std::to_string(version));
  }
  // Compared as a remainder so that a length near 2^64 cannot wrap.
  if (payload_length != data.size() - ARTIFACT_HEADER_SIZE) throw ConstraintError::serialization(rules.length_message);
  // Other accepted versions have no trailer, so the whole remainder is payload.
  if (version != rules.checked_version) return {version, data.substr(ARTIFACT_HEADER_SIZE), std::nullopt};
  // Keeps the subtraction below from cutting into the header.
  if (payload_length < ARTIFACT_CHECKSUM_SIZE) throw ConstraintError::serialization(rules.checksum_message);
  // The checksum covers the header too, not just the payload.
  const std::string_view covered = data.substr(0, data.size() - ARTIFACT_CHECKSUM_SIZE);
  platform::PayloadReader trailer(data.substr(covered.size()));
  const std::uint64_t saved = trailer.u64();
  if (leave_checksum && covered.size() >= LEFT_CHECKSUM_FROM)
    return {version, covered.substr(ARTIFACT_HEADER_SIZE), PendingChecksum{covered, saved}};
  if (saved != platform::crc64(covered)) throw ConstraintError::serialization(rules.checksum_message);
  return {version, covered.substr(ARTIFACT_HEADER_SIZE), std::nullopt};
}

// Rebuilds the checksum from left to right. With 100 covered bytes and one piece at 20 to 50,
// bytes 0 to 20 are summed here, the piece's given checksum is joined with length 30, and bytes 50
// to 100 are summed last. The pieces must come in ascending order without overlap.
bool pending_checksum_holds(const PendingChecksum& pending, std::span<const CoveredPiece> pieces) {
  const std::string_view covered = pending.covered;
  std::optional<std::uint64_t> crc;
  auto join = [&](std::uint64_t piece_crc, std::size_t length) {
    // The first part starts the value; later ones are appended, so parts must be joined in byte
    // order.
    crc = crc ? platform::crc64_combine(*crc, piece_crc, length) : piece_crc;
  };
  std::size_t at = 0;
  auto join_gap_to = [&](std::size_t end) {
    // Adjacent pieces leave no gap and add nothing.
    if (end > at) join(crc64_side_by_side(covered.substr(at, end - at)), end - at);
  };
  for (const CoveredPiece& piece : pieces) {
    const std::size_t begin = static_cast<std::size_t>(piece.bytes.data() - covered.data());
    if (piece.bytes.data() < covered.data() || begin < at || piece.bytes.size() > covered.size() - begin)
      internal_stop("artifact checksum: a piece lies outside the covered bytes or out of order");
    join_gap_to(begin);
    if (!piece.bytes.empty()) join(piece.crc, piece.bytes.size());
    at = begin + piece.bytes.size();
  }
  join_gap_to(covered.size());
  // With nothing joined, the covered bytes were empty and the checksum of empty input stands in.
  return (crc ? *crc : platform::crc64({})) == pending.saved;
}

namespace {

std::string header_and_payload(const std::array<char, 8>& magic, std::uint16_t version,
                               const std::vector<std::uint8_t>& payload, std::size_t trailer_size) {
  std::string out;
  out.reserve(ARTIFACT_HEADER_SIZE + payload.size() + trailer_size);
  out.append(magic.data(), magic.size());
  std::vector<std::uint8_t> fields;
  platform::PayloadWriter w(fields);
  w.u16(version);
  // Counts the trailer although it is not written here; a caller passing a nonzero `trailer_size`
  // must append exactly that many bytes.
  w.u64(payload.size() + trailer_size);
  out.append(reinterpret_cast<const char*>(fields.data()), fields.size());
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

}  // namespace

// Pairs with a reader whose `checked_version` differs from `version`; otherwise the payload's last
// bytes would be taken for a checksum.
std::string artifact_with_header(const std::array<char, 8>& magic, std::uint16_t version,
                                 const std::vector<std::uint8_t>& payload) {
  return header_and_payload(magic, version, payload, 0);
}

std::string checksummed_artifact(const std::array<char, 8>& magic, std::uint16_t version,
                                 const std::vector<std::uint8_t>& payload) {
  std::string out = header_and_payload(magic, version, payload, ARTIFACT_CHECKSUM_SIZE);
  std::vector<std::uint8_t> trailer;
  platform::PayloadWriter w(trailer);
  // Computed before the trailer is appended, so it spans the same bytes as `covered` on reading.
  w.u64(platform::crc64(out));
  out.append(reinterpret_cast<const char*>(trailer.data()), trailer.size());
  return out;
}

}  // namespace quarvel::runtime::artifact
