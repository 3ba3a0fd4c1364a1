/*
 * Builds the artifacts of one partition either in one piece or as two separately timed halves.
 * `run_l2p_branch` is the entry: without a split it hands the inputs straight to `build_l2p`;
 * otherwise it starts `run_l2p_boundary_arm` and `build_single_l1`, each of which filters the
 * partition vocabulary through `sub_vocab_from_token_ids` and gives the result to its builder. The
 * arms take the inputs as const and return artifact and milliseconds by value, so neither depends
 * on the other's work. Once both have finished, the figures are printed if profiling asks for them
 * and the artifacts are moved into the result.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_branch.hpp"

#include <chrono>

#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_driver.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ms_since;

}  // namespace

std::shared_ptr<const ds::Vocab> sub_vocab_from_token_ids(const ds::Vocab& vocab,
                                                          std::span<const std::uint32_t> token_ids) {
  ds::VocabPairs pairs;
  pairs.reserve(token_ids.size());
  // One merge of two ascending sequences: no lookup per id.
  const std::vector<ds::VocabEntry>& entries = vocab.entries();
  // `next` never moves back, so an id listed after a larger one can be passed over and lost. With
  // ids 3, 5, 5, 9 and entries 3, 5, 7, entries 3 and 5 are taken, the second 5 is stepped over at
  // entry 7, and 9 matches nothing.
  std::size_t next = 0;
  for (const ds::VocabEntry& entry : entries) {
    while (next < token_ids.size() && token_ids[next] < entry.token_id) ++next;
    if (next == token_ids.size()) break;
    if (token_ids[next] == entry.token_id) {
      pairs.emplace_back(entry.token_id, entry.bytes);
      ++next;
    }
  }
  return ds::vocab_from_pairs(std::move(pairs));
}

std::vector<std::string> boundary_vocab_dump_lines(std::string_view label, const ds::Vocab& sub_vocab) {
  const std::string prefix = "[quarvel/dump][l2p_boundary_vocab] partition=" + std::string(label);
  std::vector<std::string> lines{prefix + " count=" + std::to_string(sub_vocab.size())};
  for (const ds::VocabEntry& entry : sub_vocab.entries()) {
    std::string line = prefix + " token_id=" + std::to_string(entry.token_id) + " bytes=[";
    for (std::size_t i = 0; i < entry.bytes.size(); ++i) {
      if (i) line += ", ";
      // A plain char may be signed, so byte 0xFF cast straight to unsigned would print 4294967295;
      // going through unsigned char gives 255.
      line += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(entry.bytes[i])));
    }
    lines.push_back(line + "]");
  }
  return lines;
}

TimedArtifact run_l2p_boundary_arm(const L2pBranchInputs& in) {
  if (in.split->boundary_tokens == 0) return {std::nullopt, 0.0};
  const Clock::time_point start = Clock::now();
  // Only the vocabulary is swapped, and on a copy, because the single arm may be reading
  // `in.build.tokens` at the same moment.
  L2pBuildInputs build = in.build;
  build.tokens = sub_vocab_from_token_ids(*in.build.tokens, in.split->boundary);
  if (platform::setting_present_fresh("QUARVEL_DUMP_L2P_BOUNDARY_VOCAB") &&
      (build.label == "p7" || build.label == "p8")) {
    for (const std::string& line : boundary_vocab_dump_lines(build.label, *build.tokens)) {
      platform::write_diagnostic_line(line);
    }
  }
  std::optional<MappedArtifact> artifact = build_l2p(build);
  return {std::move(artifact), ms_since(start)};
}

TimedArtifact build_single_l1(const L2pBranchInputs& in) {
  if (in.split->single_tokens == 0) return {std::nullopt, 0.0};
  const Clock::time_point start = Clock::now();
  const std::shared_ptr<const ds::Vocab> sub = sub_vocab_from_token_ids(*in.build.tokens, in.split->single);
  std::optional<MappedArtifact> artifact =
      l1::build_l1(in.build.label, *in.build.lexer, *sub, in.single.terminal_count, in.build.active_terminals,
                   in.build.dense_table, in.single.byte_major, in.single.global_partition);
  return {std::move(artifact), ms_since(start)};
}

L2pBranchResult run_l2p_branch(const L2pBranchInputs& in) {
  L2pBranchResult result;
  if (!in.enabled) return result;
  const Clock::time_point start = Clock::now();
  if (!in.split) {
    // An unsplit partition reports `wall_ms` alone: `boundary_ms` stays 0 and `single` stays
    // empty.
    result.boundary = build_l2p(in.build);
    result.wall_ms = ms_since(start);
    return result;
  }
  TimedArtifact boundary, single;
  if (serial_profiling_mode()) {
    boundary = run_l2p_boundary_arm(in);
    single = build_single_l1(in);
  } else {
    platform::parallel_invoke([&] { boundary = run_l2p_boundary_arm(in); }, [&] { single = build_single_l1(in); });
  }
  if (compile_profiling_enabled()) {
    platform::profile_line(
        "l2p_vocab_split",
        "partition=" + in.build.label + " total_tokens=" + std::to_string(in.build.tokens->size()) +
            " adjacent_tokens=" + std::to_string(in.split->adjacent_tokens) +
            " boundary_tokens=" + std::to_string(in.split->boundary_tokens) +
            " single_tokens=" + std::to_string(in.split->single_tokens) +
            " irrelevant_tokens=" + std::to_string(in.split->irrelevant_tokens) +
            " boundary_ms=" + platform::format_ms(boundary.second) + " single_ms=" + platform::format_ms(single.second));
  }
  result.boundary = std::move(boundary.first);
  result.boundary_ms = boundary.second;
  result.single = std::move(single.first);
  result.single_ms = single.second;
  // Spans both arms and the profile line, so a parallel run can come out below the sum of the
  // arms: 30 ms and 20 ms may give about 30.
  result.wall_ms = ms_since(start);
  return result;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
