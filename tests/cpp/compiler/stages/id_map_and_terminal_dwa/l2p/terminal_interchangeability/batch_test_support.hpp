// Shared pieces of the batch-phase tests: a fully active characterization,
// the merged classes of a working partition, and the soundness check of a
// phase's records (every witness belongs to a merged pair and passes the
// walk; the counters agree with the merges).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"
#include "witness_walk.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test {

using Groups = std::vector<TerminalGroup>;
using Classes = std::map<std::uint32_t, std::vector<std::uint32_t>>;

inline TiCharacterization fully_active(const TiContext& context) {
  const std::vector<std::uint8_t> all(context.root_signatures.size(), 1);
  return characterize_terminals_ti(all, context);
}

// The working records of a phase run, starting from the identity.
struct PhaseRun {
  Groups leftover;
  TerminalInterchangeabilityPartition partition;
  TransportWitnessMap witnesses;
  TiRoundStatistics stats;

  explicit PhaseRun(std::uint32_t terminals)
      : partition(identity_ti_partition(std::vector<std::uint8_t>(terminals, 1))) {}
};

inline Classes merged_classes(const TerminalInterchangeabilityPartition& partition) {
  Classes out;
  for (const auto& [key, members] : partition.classes) {
    if (members.size() > 1) out[key] = {members.begin(), members.end()};
  }
  return out;
}

// `batches` is the number of batches the phase certified, one per class.
inline void expect_sound_records(const TiCharacterization& ch, const PhaseRun& run, const std::string& what) {
  std::uint64_t members = 0, batches = 0;
  for (const auto& [key, class_members] : merged_classes(run.partition)) {
    ++batches;
    EXPECT_EQ(key, class_members.front()) << what;
    for (const std::uint32_t m : class_members) {
      if (m == key) continue;
      ++members;
      const auto found = run.witnesses.find({key, m});
      ASSERT_NE(found, run.witnesses.end()) << what << ": " << key << " " << m;
      EXPECT_TRUE(witness_passes(ch, key, m, *found->second.map)) << what << ": " << key << " " << m;
    }
  }
  EXPECT_EQ(run.witnesses.size(), members) << what;
  EXPECT_EQ(run.stats.petal_batch_members, members) << what;
  EXPECT_EQ(run.stats.accepted_representative_members, members) << what;
  EXPECT_EQ(run.stats.support_transposition_checks, members) << what;
  EXPECT_EQ(run.stats.petal_batch_groups, batches) << what;
}

// Maps are equal when they give every coordinate of their domain one image.
inline bool same_images(const ScannerCoordinateMap& a, const ScannerCoordinateMap& b) {
  const std::uint64_t n = scanner_coordinate_domain(a);
  if (scanner_coordinate_domain(b) != n) return false;
  for (std::uint32_t x = 0; x < n; ++x) {
    if (map_scanner_coordinate(a, x) != map_scanner_coordinate(b, x)) return false;
  }
  return true;
}

inline bool same_witnesses(const TransportWitnessMap& a, const TransportWitnessMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same_images(*i->second.map, *j->second.map)) return false;
  }
  return true;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test
