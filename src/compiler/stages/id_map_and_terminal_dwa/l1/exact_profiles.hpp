// The records of exact L1 profiles, shared by the profile equivalence that
// computes them and the terminal DWA assembly that reuses them.
//
// A profile of (first byte b, target state t) lists, in rank order, the runs
// of tokens of bucket b that, read on from t after their first byte, end in a
// state of a non-empty terminal signature. Runs are disjoint, ascending and
// never touch with equal keys; ranks no run covers die or end under the empty
// signature. Profiles are immutable and shared; within one first byte equal
// content is one object, so a profile id names a behaviour exactly.
//
// Signature ids come in two numberings: the 1-based keys of profiles (0 the
// empty signature) and the 0-based ids of `L1TerminalSignatures` (u32::MAX
// the empty signature).
#pragma once

#include "platform/flat_hash.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

inline constexpr std::uint32_t NO_STATE = 0xFFFFFFFFu;
inline constexpr std::uint32_t NO_SIGNATURE = 0xFFFFFFFFu;

struct ProfileEntry {
  std::uint32_t key = 0;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend bool operator==(const ProfileEntry&, const ProfileEntry&) = default;
};
using Profile = std::shared_ptr<const std::vector<ProfileEntry>>;

struct TargetProfile {
  std::uint8_t first_byte = 0;
  std::uint32_t target = 0;
  Profile profile;
};

// Inclusive rank range.
using RankRange = std::pair<std::uint32_t, std::uint32_t>;
using SharedRankRanges = std::shared_ptr<const std::vector<RankRange>>;

struct ProfileGroup {
  std::uint32_t signature_id = 0;  // 0-based
  SharedRankRanges ranges;
};
using FrozenProfile = std::shared_ptr<const std::vector<ProfileGroup>>;

struct L1TerminalSignatures {
  // Per lexer (or analysis) state its 0-based signature id, NO_SIGNATURE for
  // the empty one.
  std::shared_ptr<const std::vector<std::uint32_t>> state_signature_ids;
  // Per signature id its terminals, ascending and distinct.
  std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> signatures;
};

inline std::uint64_t first_byte_target_key(std::uint8_t byte, std::uint32_t target) {
  return (std::uint64_t{byte} << 32) | target;
}

struct L1ExactProfileReuse {
  std::vector<FrozenProfile> indexed_profiles;  // id 0: the empty profile
  platform::FlatHashMap<std::uint64_t, std::uint32_t> profile_id_by_target;  // first_byte_target_key
  // Per TSID the state whose profile stands for it before state 0 was split
  // off (set by the driver for a structured dispatch; else empty).
  std::shared_ptr<const std::vector<std::uint32_t>> profile_representatives;
  // Per representative query state: one profile id per non-empty first byte,
  // in first-byte order.
  platform::FlatHashMap<std::uint32_t, std::shared_ptr<const std::vector<std::uint32_t>>>
      profile_ids_by_representative;
  L1TerminalSignatures terminal_signatures;
};

struct L1ExactEquivalence {
  std::vector<std::uint64_t> representatives;
  std::optional<L1ExactProfileReuse> exact_profiles;
};

// The content hash of a rank-range list: the range count plus the wrapping
// sum of (start + end * 2^32) * 0x517cc1b727220a95; independent of order.
inline std::uint64_t rank_ranges_hash(const std::vector<RankRange>& ranges) {
  std::uint64_t h = ranges.size();
  for (const auto& [start, end] : ranges)
    h += (std::uint64_t{start} + (std::uint64_t{end} << 32)) * 0x517cc1b727220a95ull;
  return h;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
