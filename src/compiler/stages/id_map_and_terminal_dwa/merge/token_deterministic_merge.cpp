/*
 * Joins the DWAs of several artifacts into one NWA over merged ids, without determinizing the
 * result. The merge function at the bottom drives it: ids and TSID maps are settled first, then
 * each input's DWA is copied, rewritten, converted and appended to a shared `Union`, whose states
 * and per-state sources grow in step. The first input's start becomes the start of the union and
 * later ones are folded into it, so pruning has to wait for the last append. The optional
 * reductions follow the prune, because they read sources that must still match the states one for
 * one.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/token_deterministic_merge.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/dwa_helpers.hpp"
#include "automata/weighted_u32/minimize_token_deterministic_nwa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/direct_disjoint_union.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/fast_disjoint_id_map.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_merge.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/token_nwa_remap.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/unified_id_map.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "ds/weight_union.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using automata::StateId;
using Clock = std::chrono::steady_clock;
using platform::format_ms;
using TokenMaps = std::optional<std::vector<std::vector<std::uint32_t>>>;
using Sources = std::vector<std::optional<std::uint64_t>>;

using platform::ms_since;

// The first row is summed over the inputs, except that the fields of the second row each belong to
// passes over the whole union. They all stay zero when not profiling, since `timed` then leaves
// its total alone.
struct StepTimes {
  double token_map_ms = 0, clone_ms = 0, remap_ms = 0, to_nwa_ms = 0, append_ms = 0, fuse_start_ms = 0;
  double prune_ms = 0, source_quotient_ms = 0, refine_ms = 0;
};

// Runs `step`, adding its time to `total` when profiling.
template <class Step>
void timed(bool profile, double& total, Step&& step) {
  // The step runs on both paths, so profiling adds clock reads but cannot change the merge result.
  if (!profile) {
    step();
    return;
  }
  const Clock::time_point t = Clock::now();
  step();
  total += ms_since(t);
}

// A number from the setting is returned without comparing it to the input count, so callers must
// test the index before using it. Text that does not parse falls through to the default choice
// below.
std::uint64_t source_input(std::span<const MappedArtifact> inputs) {
  if (const std::optional<std::string> text =
          platform::read_unicode_setting_fresh("QUARVEL_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE")) {
    if (const std::optional<std::uint64_t> value = platform::parse_unsigned_decimal(*text)) return *value;
  }
  std::uint64_t best = 0;
  std::uint32_t most = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::uint32_t count = inputs[i].id_map.states.class_count();
    // With `>=` a later input wins a tie: class counts 5, 9, 9 give index 2.
    if (count >= most) {
      most = count;
      best = i;
    }
  }
  return best;
}

// `tsid_maps` lists, per input and local TSID, the global TSIDs it maps to. `input_token_maps` may
// be absent, and `choose_token_remap` then builds the token map from the id maps instead.
struct MergedIds {
  IdMap id_map;
  std::vector<TsidMap> tsid_maps;
  TokenMaps input_token_maps;
};

MergedIds merged_ids(std::span<const MappedArtifact> inputs, std::uint64_t lexer_state_count,
                     std::uint32_t max_token_id, std::uint64_t source) {
  std::vector<const IdMap*> maps;
  maps.reserve(inputs.size());
  for (const MappedArtifact& a : inputs) maps.push_back(&a.id_map);
  if (platform::setting_present_fresh("QUARVEL_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP")) {
    FastDisjointIdMap fast = build_fast_disjoint_id_map(maps, lexer_state_count, max_token_id, source);
    return {std::move(fast.id_map), std::move(fast.tsid_maps), std::move(fast.input_token_maps)};
  }
  UnifiedGlobalIdMap unified = build_unified_global_id_map(maps, lexer_state_count, max_token_id);
  // The unified build yields no TSID maps; the empty list tells the caller to derive them from the
  // finished id map.
  return {std::move(unified.id_map), {}, std::move(unified.input_token_maps)};
}

void print_input_line(std::size_t index, const MappedArtifact& input, const TsidMap& tsids, double remap_ms) {
  std::uint64_t transitions = 0, pairs = 0, runs = 0, fanout = 0;
  for (const automata::DwaState& s : input.automaton.dwa.states) transitions += s.transitions.size();
  for (const std::vector<std::uint32_t>& list : tsids) {
    pairs += list.size();
    fanout = std::max<std::uint64_t>(fanout, list.size());
    // A run begins at the first element and wherever the step from the previous one is not exactly
    // 1, so the list 4, 5, 6, 9 adds 4 pairs but 2 runs. The sum is done in 64 bits so that the
    // largest 32-bit id has no wrapped successor.
    for (std::size_t k = 0; k < list.size(); ++k) runs += k == 0 || std::uint64_t{list[k]} != std::uint64_t{list[k - 1]} + 1;
  }
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  platform::profile_line("token_deterministic_terminal_nwa_input",
                         "input=" + n(index) + " states=" + n(input.automaton.dwa.states.size()) +
                             " transitions=" + n(transitions) + " local_tsids=" + n(tsids.size()) +
                             " tsid_pairs=" + n(pairs) + " tsid_runs=" + n(runs) + " tsid_max_fanout=" + n(fanout) +
                             " remap_ms=" + format_ms(remap_ms));
}

// The union under construction: one start, the inputs' states after it.
struct Union {
  automata::Nwa nwa;
  // Empty until the first input has been appended; `fuse_start` uses this to tell the first input
  // from later ones.
  std::optional<StateId> start;
  Sources sources;  // per state its input, none for the start
};

// Runs once per input, right after its append, with the positions its starts received in the
// union. The first input's start is adopted as it stands, and a later one has its final weight and
// moves copied into that state.
void fuse_start(Union& u, const std::vector<StateId>& starts) {
  if (starts.empty()) merge_index_stop("input start", 0, 0);
  const StateId s = starts.front();
  if (!u.start) {
    u.start = s;
    // The append marked this state as belonging to its input, but it will soon carry moves of
    // several inputs, so it must count as belonging to none.
    u.sources[s].reset();
    return;
  }
  // Only the fused start grows; `from` keeps its place, unreachable.
  const automata::NwaState& from = u.nwa.states[s];
  automata::NwaState& into = u.nwa.states[*u.start];
  // If both starts accept, their weights are united; if only the later one does, its weight is
  // taken over. Without this, later inputs would lose their acceptance of the empty word.
  if (from.final_weight)
    into.final_weight = into.final_weight ? ds::union_two_weights(*into.final_weight, *from.final_weight) : *from.final_weight;
  // Moves are added beside those already there. If the start has label 3 to state 1 and this input
  // has label 3 to state 8, the start ends up with both targets under label 3.
  for (const auto& [label, pairs] : from.transitions)
    for (const automata::WeightedTarget& p : pairs) automata::nwa_add_transition(u.nwa, *u.start, label, p.target, p.weight);
  // The copying above takes only labelled moves, so an epsilon move on this start would be lost;
  // the stop turns that assumption into a check.
  if (!from.epsilon.empty()) internal_stop("source DWA conversion must not create epsilon edges");
}

// Every input rewritten, converted, appended and its start fused.
Union build_union(std::span<const MappedArtifact> inputs, const MergedIds& ids, std::uint64_t source,
                  const std::optional<std::vector<IdRun>>& ranges, bool profile, StepTimes& times) {
  Union u;
  const std::uint32_t global_tsids = ids.id_map.states.class_count();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const MappedArtifact& input = inputs[i];
    const bool detail = platform::setting_present_fresh("QUARVEL_PROFILE_TOKEN_NWA_REMAP_DETAIL");
    RemapDetailCounters counters;
    // Counted on the untouched input, because the counters measure how far its local TSIDs expand
    // and the rewrite below replaces those ids.
    if (detail) counters = remap_detail_of(input.automaton.dwa, ids.tsid_maps[i]);
    TokenRemap tokens;
    timed(profile, times.token_map_ms, [&] {
      tokens = choose_token_remap(input.id_map, i, ids.input_token_maps, ids.id_map.tokens.original_to_internal);
    });
    automata::Dwa copy;
    // The rewrite works in place, while `inputs` is read-only and is read again by the equivalence
    // check, so a copy is rewritten.
    timed(profile, times.clone_ms, [&] { copy = input.automaton.dwa; });
    // Kept apart from the running total because the input's profile line reports only its own
    // share.
    double remap_ms = 0;
    timed(profile, remap_ms, [&] {
      // The range form needs all three conditions: this is the source input, its TSIDs map to
      // back-to-back runs, and its tokens shift by one constant. When one fails, the general
      // rewrite through the TSID map does the job.
      if (i == source && ranges && tokens.form == TokenRemap::Form::Offset) {
        remap_source_dwa(copy.states, *ranges, tokens);
      } else {
        terminal_weight_remap(copy.states, ids.tsid_maps[i], tokens, global_tsids);
      }
    });
    if (profile) {
      times.remap_ms += remap_ms;
      print_input_line(i, input, ids.tsid_maps[i], remap_ms);
    }
    if (detail) print_remap_detail(i, counters);
    automata::Nwa nwa;
    timed(profile, times.to_nwa_ms, [&] {
      nwa = automata::weighted_u32::dwa_to_nwa(copy);
      // Drops the rewritten DWA as soon as its NWA exists, so both forms are not held through the
      // append.
      copy = automata::Dwa{};
    });
    std::vector<StateId> starts;
    timed(profile, times.append_ms, [&] {
      starts = automata::weighted_u32::nwa_append_states(u.nwa, nwa);
      // `resize` fills only the new entries: with 5 states in the union and 3 appended for input
      // 1, entries 5 to 7 become 1. This has to precede `fuse_start`, which writes to `sources` at
      // the first start's position.
      u.sources.resize(u.nwa.states.size(), std::optional<std::uint64_t>(i));
    });
    timed(profile, times.fuse_start_ms, [&] { fuse_start(u, starts); });
  }
  return u;
}

// Keeps the states reachable from the starts, in their old order.
void prune_unreachable(automata::Nwa& nwa, Sources& sources) {
  const std::size_t n = nwa.states.size();
  std::vector<std::uint8_t> seen(n, 0);
  // An explicit stack keeps the walk's depth independent of the call stack, however long the
  // chains in the automaton are.
  std::vector<StateId> stack;
  const auto visit = [&](StateId s) {
    // Guards the indexing of `seen` here and, since every kept target passes through `visit`, of
    // `renumber` further down.
    if (s >= n) merge_index_stop("NWA state", s, n);
    if (!seen[s]) {
      // Marked when pushed, not when popped, so a state enters the stack at most once even if many
      // moves lead to it.
      seen[s] = 1;
      stack.push_back(s);
    }
  };
  for (StateId s : nwa.starts) visit(s);
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    for (const auto& [label, pairs] : nwa.states[s].transitions)
      for (const automata::WeightedTarget& p : pairs) visit(p.target);
    for (const automata::WeightedTarget& p : nwa.states[s].epsilon) visit(p.target);
  }
  // Dropped states keep the filler value, but no kept move can meet it, because the targets of a
  // reached state are reached too. If 0, 2 and 3 of four states survive, 2 becomes 1 and 3 becomes
  // 2.
  std::vector<StateId> renumber(n, automata::StateId{0xFFFFFFFFu});
  std::vector<automata::NwaState> kept;
  Sources kept_sources;
  for (std::size_t s = 0; s < n; ++s) {
    if (!seen[s]) continue;
    renumber[s] = static_cast<StateId>(kept.size());
    kept.push_back(std::move(nwa.states[s]));
    // Filtered together with the states, so entry k of the sources still describes state k
    // afterwards.
    kept_sources.push_back(sources[s]);
  }
  // Targets are rewritten only once the numbering is complete, since a kept state may point to one
  // with a higher old number.
  for (automata::NwaState& state : kept) {
    for (auto& [label, pairs] : state.transitions)
      for (automata::WeightedTarget& p : pairs) p.target = renumber[p.target];
    for (automata::WeightedTarget& p : state.epsilon) p.target = renumber[p.target];
  }
  for (StateId& s : nwa.starts) s = renumber[s];
  nwa.states = std::move(kept);
  sources = std::move(kept_sources);
}

// Runs one reduction and turns a `ConstraintError` from it into an internal stop that begins with
// `failure`; other exceptions pass through unchanged.
template <class Pass>
automata::Nwa reduced(const char* failure, Pass&& pass) {
  try {
    return pass();
  } catch (const ConstraintError& e) {
    internal_stop(std::string(failure) + ": " + e.debug());
  }
}

// The optional reductions after the prune.
automata::Nwa reduce(automata::Nwa nwa, const Sources& sources, bool profile, StepTimes& times) {
  using automata::weighted_u32::token_deterministic_nwa_minimize;
  // The refinement switch is looked at only after a quotient, and the plain minimization switch
  // only without one, so setting the latter together with the quotient has no effect.
  if (platform::setting_present_fresh("QUARVEL_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE")) {
    timed(profile, times.source_quotient_ms, [&] {
      nwa = reduced("token-deterministic source quotient failed", [&] {
        // `sources` must line up with the states handed in, which holds directly after the prune;
        // a step added between the two would have to keep both in step.
        return automata::weighted_u32::token_deterministic_nwa_source_quotient(std::move(nwa), sources);
      });
    });
    if (platform::setting_present_fresh("QUARVEL_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT")) {
      timed(profile, times.refine_ms, [&] {
        nwa = reduced("token-deterministic refinement after source quotient failed",
                      [&] { return token_deterministic_nwa_minimize(std::move(nwa)); });
      });
    }
  } else if (platform::setting_present_fresh("QUARVEL_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA")) {
    timed(profile, times.refine_ms, [&] {
      nwa = reduced("token-deterministic terminal NWA minimization failed",
                    [&] { return token_deterministic_nwa_minimize(std::move(nwa)); });
    });
  }
  return nwa;
}

// Determinizes the merged NWA and compares it with a reference built separately from the same
// inputs and ids. It reads `ids`, so it must run before the id map is moved into the result.
void assert_equivalent_to_plain_union(std::span<const MappedArtifact> inputs, const MergedIds& ids,
                                      const automata::Nwa& merged, bool profile) {
  const automata::Dwa reference = build_global_terminal_reference_dwa(inputs, ids.id_map, ids.input_token_maps);
  automata::Dwa candidate;
  try {
    candidate = automata::weighted_u32::determinize_grouped_weight(merged);
  } catch (const ConstraintError& e) {
    internal_stop("token-deterministic terminal NWA assertion determinization failed: " + e.debug());
  }
  check_against_reference_union(candidate, reference, "token-deterministic terminal NWA",
                                "token_deterministic_terminal_nwa_equivalence", profile);
}

}  // namespace

std::optional<MappedArtifact> token_deterministic_terminal_nwa_merge(std::span<const MappedArtifact> inputs,
                                                                     std::uint64_t lexer_state_count,
                                                                     std::uint32_t max_token_id) {
  // Disjoint tokens are what allow several targets per label: at the fused start, moves from
  // different inputs never carry the same token. Inputs mapping tokens {1, 2} and {2, 5} share 2
  // and are declined.
  if (inputs.size() < 2 || !token_domains_disjoint(inputs, max_token_id)) return std::nullopt;
  const Clock::time_point total = Clock::now();
  const std::uint64_t source = source_input(inputs);

  // This time and the total go into the result's timings, so they are measured even when not
  // profiling.
  const Clock::time_point id_map_start = Clock::now();
  MergedIds ids = merged_ids(inputs, lexer_state_count, max_token_id, source);
  const double id_map_ms = ms_since(id_map_start);
  // From here on there is one TSID map per input at the input's own index, as the range test and
  // `build_union` require.
  if (ids.tsid_maps.empty()) {
    for (const MappedArtifact& input : inputs) ids.tsid_maps.push_back(build_tsid_map(input.id_map, ids.id_map));
  }
  std::optional<std::vector<IdRun>> ranges;
  // If the source index lies past the inputs, the ranges stay absent and each input takes the
  // general rewrite.
  if (source < inputs.size()) ranges = source_tsid_ranges(ids.tsid_maps[source]);

  const Clock::time_point remap_and_union = Clock::now();
  const bool profile = compile_profiling_enabled();
  StepTimes times;
  Union u = build_union(inputs, ids, source, ranges, profile, times);
  Clock::time_point prune_start;
  if (profile) prune_start = Clock::now();
  // Holds because at least two inputs passed the test at the top and each of them goes through
  // `fuse_start`.
  if (!u.start) internal_stop("at least one input");
  // Makes the fused start the only root of the prune, so the later inputs' own starts disappear
  // unless some move still leads to them.
  u.nwa.starts = {*u.start};
  if (u.nwa.states.size() != u.sources.size())
    internal_stop("token-deterministic merge keeps one source entry per union state");
  prune_unreachable(u.nwa, u.sources);
  if (profile) times.prune_ms = ms_since(prune_start);
  automata::Nwa merged = reduce(std::move(u.nwa), u.sources, profile, times);
  // The sources number the states as they were before the reductions, so they are given up here.
  u.sources = {};
  const double remap_and_union_ms = ms_since(remap_and_union);

  if (platform::setting_present_fresh("QUARVEL_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE"))
    assert_equivalent_to_plain_union(inputs, ids, merged, profile);

  if (profile) {
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    platform::profile_line(
        "token_deterministic_terminal_nwa_merge",
        "inputs=" + n(inputs.size()) + " id_map_ms=" + format_ms(id_map_ms) + " remap_and_union_ms=" +
            format_ms(remap_and_union_ms) + " tsid_map_ms=" + format_ms(0) + " token_map_ms=" +
            format_ms(times.token_map_ms) + " clone_ms=" + format_ms(times.clone_ms) + " remap_ms=" +
            format_ms(times.remap_ms) + " to_nwa_ms=" + format_ms(times.to_nwa_ms) + " append_ms=" +
            format_ms(times.append_ms) + " fuse_start_ms=" + format_ms(times.fuse_start_ms) + " prune_ms=" +
            format_ms(times.prune_ms) + " source_quotient_ms=" + format_ms(times.source_quotient_ms) +
            " refine_ms=" + format_ms(times.refine_ms) + " states=" + n(merged.states.size()) +
            " transitions=" + n(automata::nwa_transition_count(merged)) + " total_ms=" + format_ms(ms_since(total)));
  }
  MappedArtifact out;
  out.id_map = std::move(ids.id_map);
  // `merged` is moved from here on; its state and transition counts had to be read for the profile
  // line before this.
  out.automaton = terminal_automaton_from_nwa(std::move(merged), TerminalAutomatonKind::TokenDeterministicNwa);
  out.timings.id_map_ms = id_map_ms;
  // Read again at the end, so it also covers the equivalence check and the profile output when
  // these are on.
  out.timings.total_ms = ms_since(total);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
