// The L2P branch of one vocabulary partition: the partition's tokens of two
// or more terminals, built whole by the L2P driver, or split by their routes
// into a boundary side (the L2P driver over the boundary tokens) and a
// single side (the L1 builder over the single-route tokens, with only the
// partition's L2P terminals active).
//
// The two sides share only immutable inputs and each cuts its own
// sub-vocabulary, keeping token ids; they run as a join on the compile pool,
// or boundary first on the calling thread when compile profiling is on and
// the pool has one thread. Results come back in that order whatever ran
// where.
//
// Settings, read at each use: QUARVEL_PROFILE_COMPILE or
// QUARVEL_PROFILE_COMPILE_SUMMARY (presence) prints the [l2p_vocab_split]
// line; QUARVEL_DUMP_L2P_BOUNDARY_VOCAB (presence) prints the boundary
// tokens of the partitions "p7" and "p8", in ascending token id.
//
// Callers: the per-partition build of the id map stage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_route.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_driver.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// The entries of `vocab` whose ids are listed (ascending), ids unchanged;
// ids the vocabulary does not hold are skipped, repeated ids give one entry.
std::shared_ptr<const ds::Vocab> sub_vocab_from_token_ids(const ds::Vocab& vocab,
                                                          std::span<const std::uint32_t> token_ids);
inline std::shared_ptr<const ds::Vocab> build_sub_vocab(const ds::Vocab& vocab, std::span<const std::uint32_t> ids) {
  return sub_vocab_from_token_ids(vocab, ids);
}

// The dump lines of a boundary sub-vocabulary, each without its line break.
std::vector<std::string> boundary_vocab_dump_lines(std::string_view label, const ds::Vocab& sub_vocab);

// The L1 builder's inputs of the partition besides the vocabulary; the
// branch gives it the L2P terminal mask.
struct SingleSideInputs {
  std::uint32_t terminal_count = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> byte_major;
  const StatePartition* global_partition = nullptr;
};

struct L2pBranchInputs {
  bool enabled = false;
  const L2pVocabSplit* split = nullptr;  // none: the whole partition goes to the L2P driver
  // `build.tokens` is the partition vocabulary; `build.active_terminals` the
  // partition's L2P terminal mask.
  L2pBuildInputs build;
  SingleSideInputs single;
};

using TimedArtifact = std::pair<std::optional<MappedArtifact>, double>;

struct L2pBranchResult {
  std::optional<MappedArtifact> boundary;
  double boundary_ms = 0;
  std::optional<MappedArtifact> single;
  double single_ms = 0;
  double wall_ms = 0;
};

// Boundary side: `build_l2p` over the boundary tokens; (none, 0) without any.
TimedArtifact run_l2p_boundary_arm(const L2pBranchInputs& in);
inline TimedArtifact build_boundary_l2p(const L2pBranchInputs& in) { return run_l2p_boundary_arm(in); }
// Single side: `build_l1` over the single-route tokens; (none, 0) without any.
TimedArtifact build_single_l1(const L2pBranchInputs& in);

L2pBranchResult run_l2p_branch(const L2pBranchInputs& in);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
