/*
 * Builds the artifacts of one vocabulary partition. Each terminal first gets a path code, the
 * codes divide the terminals between an L1 and an L2P branch, and the two branches run side by
 * side or, in serial profiling mode, one after the other. Up to three artifacts come back, and the
 * timings reported for the partition are those of the slowest one, with the shared classification
 * time added to its id map share. Nothing is returned for an empty partition or when no branch
 * yields an artifact.
 */
#include "compiler/stages/id_map_and_terminal_dwa/partition_build.hpp"

#include <chrono>

#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_route.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_driver.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_branch.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ms_since;

struct TerminalRoutes {
  std::vector<std::uint8_t> codes;
  std::vector<std::uint8_t> l1_flags, l2p_flags;
  std::uint64_t length0 = 0, length1 = 0, length2plus = 0;
};

// Code 0 goes to neither branch, 1 to L1 and anything higher to L2P, so a terminal is flagged for
// one branch at most. Codes [0, 1, 2, 1] give L1 flags 0101, L2P flags 0010 and counts 1, 2 and 1.
// Terminals past the end of the codes keep both flags at 0.
TerminalRoutes route_terminals(std::vector<std::uint8_t> codes, std::uint32_t n) {
  TerminalRoutes routes;
  routes.l1_flags.assign(n, 0);
  routes.l2p_flags.assign(n, 0);
  for (std::uint32_t t = 0; t < codes.size() && t < n; ++t) {
    if (codes[t] == 0) {
      ++routes.length0;
    } else if (codes[t] == 1) {
      routes.l1_flags[t] = 1;
      ++routes.length1;
    } else {
      routes.l2p_flags[t] = 1;
      ++routes.length2plus;
    }
  }
  routes.codes = std::move(codes);
  return routes;
}

// Several fields are plain pointers into the context or its tokenizer, so the context has to
// outlive the branch that uses the result.
l2p::L2pBuildInputs l2p_build_inputs(const std::string& label, const VocabPartition& partition,
                                     const IdMapStageContext& ctx, const TerminalRoutes& routes) {
  l2p::L2pBuildInputs in;
  in.label = label;
  in.lexer = &ctx.inputs.tokenizer->dfa();
  in.tokenizer = ctx.inputs.tokenizer.get();
  in.terminal_names = ctx.inputs.tokenizer->terminal_exprs();
  in.tokens = partition;
  if (ctx.inputs.coloring) in.colouring = ctx.inputs.coloring->colours;
  in.group_by_colour = ctx.inputs.coloring_enabled;
  in.ignore_terminal = ctx.inputs.ignore_terminal;
  in.grammar.terminal_count = ctx.num_terminals();
  in.collapse_inputs = &ctx.terminal_follows;
  in.active_terminals = routes.l2p_flags;
  in.raw_follows = ctx.follows_without_ignore;
  in.ti_output_cache = ctx.ti_output_cache;
  in.dense_table = ctx.inputs.lexer_transitions;
  in.pass_through.shared_analysis_dfa = ctx.l2p_first_slot;
  in.pass_through.vocab_equiv_companion = ctx.l2p_second_slot;
  in.pass_through.byte_class_hint = ctx.l2p_cache;
  return in;
}

struct BranchResults {
  std::pair<std::optional<MappedArtifact>, double> l1;
  l2p::L2pBranchResult l2p;
};

}  // namespace

// Only the exact text 1 switches this on; an unset value, 0 or true leaves it off.
bool force_all_l2p_value(const std::optional<std::string>& value) { return value && *value == "1"; }

std::optional<PartitionBuildOutput> build_partition(const std::string& label, const VocabPartition& shared,
                                                    const IdMapStageContext& ctx) {
  const ds::Vocab& partition = *shared;
  if (partition.empty()) return std::nullopt;
  const Clock::time_point total_start = Clock::now();
  const bool force = force_all_l2p_value(platform::read_unicode_setting_fresh("QUARVEL_FORCE_ALL_L2P"));
  const double pre_classify_setup_ms = ms_since(total_start);

  const std::uint32_t n = ctx.num_terminals();
  const automata::lexer::DFA& lexer = ctx.inputs.tokenizer->dfa();
  Clock::time_point step = Clock::now();
  // Forcing skips the classifier and gives every terminal code 2, so L1 gets no terminals and all
  // of them go to L2P.
  std::vector<std::uint8_t> codes =
      force ? std::vector<std::uint8_t>(n, 2)
            : classify_terminal_paths(label, *ctx.inputs.tokenizer, partition, *ctx.follows_without_ignore, n,
                                      ctx.classification.get());
  const double classify_ms = ms_since(step);

  step = Clock::now();
  const TerminalRoutes routes = route_terminals(std::move(codes), n);
  std::optional<L2pVocabSplit> split;
  std::span<const std::uint32_t> dense;
  if (ctx.inputs.lexer_transitions) dense = *ctx.inputs.lexer_transitions;
  if (routes.length2plus > 0 && split_l2p_vocab_enabled()) {
    split = route_l2p_vocab(lexer, dense, partition, ctx.follows_without_ignore, n, routes.l2p_flags,
                            ctx.classification.get());
  }
  std::shared_ptr<const std::vector<std::uint32_t>> l1_context;
  // The L2P branch also receives this context for its single tokens, so a split that has some
  // needs it even when L1 has no terminals. It stays null if the cell yields no sets.
  if (routes.length1 > 0 || (split && split->single_tokens > 0)) {
    if (const ClassificationByteSets* sets = ctx.classification->get()) {
      // Borrowed from the cell, which the context keeps alive.
      l1_context = std::shared_ptr<const std::vector<std::uint32_t>>(ctx.classification, &sets->dense_transitions);
    }
  }
  const double routing_ms = ms_since(step);

  step = Clock::now();
  l2p::L2pBranchInputs l2p_in;
  l2p_in.enabled = routes.length2plus > 0;
  // Points into the local split, which must not be reset or moved while the branches run. Null
  // means that no split was made.
  l2p_in.split = split ? &*split : nullptr;
  l2p_in.build = l2p_build_inputs(label, shared, ctx, routes);
  l2p_in.single = {n, l1_context, ctx.inputs.global_partition.get()};
  BranchResults branches;
  // Each lambda writes its own member of branches, so storing the results needs no lock when both
  // run at once.
  const auto run_l1 = [&] {
    branches.l1 = l1::run_l1_branch(routes.length1 > 0, label, lexer, partition, n, routes.l1_flags,
                                    ctx.inputs.lexer_transitions, l1_context, ctx.inputs.global_partition.get());
  };
  const auto run_l2p = [&] { branches.l2p = l2p::run_l2p_branch(l2p_in); };
  if (serial_profiling_mode()) {
    run_l1();
    run_l2p();
  } else {
    platform::parallel_invoke(run_l1, run_l2p);
  }
  const double branch_build_wall_ms = ms_since(step);

  step = Clock::now();
  PartitionBuildOutput out;
  out.l1 = std::move(branches.l1.first);
  out.l2p_boundary = std::move(branches.l2p.boundary);
  out.l2p_single = std::move(branches.l2p.single);
  // An earlier result wins ties.
  const MappedArtifact* critical = nullptr;
  double critical_ms = 0;
  // The pointers refer to the fields of out, so this list has to come after the moves above.
  const std::pair<const std::optional<MappedArtifact>*, double> candidates[] = {
      {&out.l1, branches.l1.second},
      {&out.l2p_boundary, branches.l2p.boundary_ms},
      {&out.l2p_single, branches.l2p.single_ms}};
  for (const auto& [artifact, ms] : candidates) {
    if (!*artifact) continue;
    // The first artifact present is taken whatever its time, and a later one must be strictly
    // slower to replace it. Times 5, 5 and 7 pick the third; 5, 5 and 3 pick the first.
    if (!critical || !(ms <= critical_ms)) {
      critical = &**artifact;
      critical_ms = ms;
    }
  }
  if (!critical) return std::nullopt;
  const double post_branch_ms = ms_since(step);

  step = Clock::now();
  const MappedArtifactTimings& t = critical->timings;
  // Classification ran before the branches on behalf of both, so its time is added to the id map
  // share: 4 ms plus 3 ms of classification reports 7. The total is passed on as the artifact
  // recorded it, without that addition.
  out.timings = {t.id_map_ms + classify_ms, t.terminal_dwa_ms, t.compact_ms, t.profile_ms, t.total_ms};
  const double profile_bookkeeping_ms = ms_since(step);

  if (compile_profiling_enabled()) {
    using platform::format_ms;
    const double total_ms = ms_since(total_start);
    // Sums the consecutive steps only. The separate branch times are left out because they already
    // lie within branch_build_wall_ms.
    const double accounted = pre_classify_setup_ms + classify_ms + routing_ms + branch_build_wall_ms +
                             post_branch_ms + profile_bookkeeping_ms;
    platform::profile_line(
        "partition",
        "label=" + label + " vocab_tokens=" + std::to_string(partition.size()) +
            " length0=" + std::to_string(routes.length0) + " length1=" + std::to_string(routes.length1) +
            " length2plus=" + std::to_string(routes.length2plus) +
            " pre_classify_setup_ms=" + format_ms(pre_classify_setup_ms) + " classify_ms=" + format_ms(classify_ms) +
            " routing_ms=" + format_ms(routing_ms) + " branch_build_wall_ms=" + format_ms(branch_build_wall_ms) +
            " l1_branch_wall_ms=" + format_ms(branches.l1.second) +
            " l2p_branch_wall_ms=" + format_ms(branches.l2p.wall_ms) +
            " l2p_boundary_wall_ms=" + format_ms(branches.l2p.boundary_ms) +
            " l2p_single_l1_wall_ms=" + format_ms(branches.l2p.single_ms) +
            " post_branch_ms=" + format_ms(post_branch_ms) +
            " profile_bookkeeping_ms=" + format_ms(profile_bookkeeping_ms) +
            " critical_path_id_map_ms=" + format_ms(out.timings[0]) +
            " critical_path_terminal_dwa_ms=" + format_ms(out.timings[1]) +
            " critical_path_compact_ms=" + format_ms(out.timings[2]) +
            " critical_path_profile_ms=" + format_ms(out.timings[0] + out.timings[1] + out.timings[2]) +
            " accounted_wall_ms=" + format_ms(accounted) +
            " timing_residual_ms=" + format_ms(std::max(0.0, total_ms - accounted)) + " total_ms=" + format_ms(total_ms));
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
