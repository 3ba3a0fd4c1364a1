#include "runtime/artifact/artifact_header.hpp"

#include <cstring>

#include "platform/errors.hpp"

namespace quarvel::runtime::artifact {

CheckedArtifact check_artifact_header(std::string_view data, const ArtifactHeaderRules& rules) {
  if (data.size() < ARTIFACT_HEADER_SIZE || std::memcmp(data.data(), rules.magic.data(), rules.magic.size()) != 0) {
    throw ConstraintError::serialization(rules.header_message);
  }
  codec::PayloadReader header(data.substr(8, 10));
  const std::uint16_t version = header.u16();
  const std::uint64_t payload_length = header.u64();
  if (!rules.version_accepted(version)) {
    throw ConstraintError::serialization(rules.version_message + std::to_string(version));
  }
  // Compared as a remainder so that a length near 2^64 cannot wrap.
  if (payload_length != data.size() - ARTIFACT_HEADER_SIZE) throw ConstraintError::serialization(rules.length_message);
  return {version, data.substr(ARTIFACT_HEADER_SIZE)};
}

std::string artifact_with_header(const std::array<char, 8>& magic, std::uint16_t version,
                                 const std::vector<std::uint8_t>& payload) {
  std::string out;
  out.reserve(ARTIFACT_HEADER_SIZE + payload.size());
  out.append(magic.data(), magic.size());
  std::vector<std::uint8_t> fields;
  codec::PayloadWriter w(fields);
  w.u16(version);
  w.u64(payload.size());
  out.append(reinterpret_cast<const char*>(fields.data()), fields.size());
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

}  // namespace quarvel::runtime::artifact
