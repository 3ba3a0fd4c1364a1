/*
 * Turns one partition's tokens into a terminal automaton paired with the id map its weights refer
 * to. `build_l2p` first looks for shortcuts, a global token-position quotient and a terminal
 * interchangeability (TI) plan, then feeds both into the combined equivalence, whose id map
 * decides which representative tokens enter the NWA. The NWA is post-processed, determinized,
 * minimized and compacted, and a merged TI plan is expanded back at the end. On request
 * `run_strict_reference` calls `build_l2p` again with the shortcuts suppressed and compares the
 * two artifacts. Thread-local counters carry that suppression into the nested call and keep it
 * from starting checks of its own.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_driver.hpp"

#include <cstdio>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/determinize_depth2.hpp"
#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "automata/weighted_u32/dwa_helpers.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_dwa_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/nwa_builder.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/postprocess.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/ti_integration.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "ds/vocab_prefix_tree.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/profile_fields.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using Clock = L2pClock;

// Raised by `run_strict_reference` and read by the nested `build_l2p` on the same thread. Being
// per thread, they leave the shortcuts of partitions built on other threads alone.
thread_local L2pSuppressionCounters suppression;

bool setting_switch(std::string_view name) { return parse_l2p_switch(platform::read_unicode_setting_fresh(name)); }

// Wider than compile profiling: the L2P timing setting alone also prints the lines here, while
// compaction statistics in `build_l2p` still need compile profiling.
bool l2p_profiling() {
  return compile_profiling_enabled() || platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
}

// Without the setting each partition passes; with it only the exact label does, so the value p7
// leaves p8 unchecked. It narrows the strict references and does not affect the optimizations
// themselves.
bool strict_reference_partition_passes(std::string_view label) {
  const std::optional<std::string> only = platform::read_unicode_setting_fresh("QUARVEL_L2P_STRICT_REFERENCE_PARTITION");
  return !only || *only == label;
}

bool global_token_position_label(std::string_view label) { return label == "p7" || label == "p8"; }

// Lowers one counter when the baseline build ends, by return or by a stop.
class SuppressionGuard {
 public:
  // Counts rather than sets a flag, so nested guards on one counter add up and suppression lasts
  // until the outermost one is gone.
  SuppressionGuard(std::uint32_t& counter, const char* unbalanced) : counter_(counter), unbalanced_(unbalanced) {
    ++counter_;
  }
  SuppressionGuard(const SuppressionGuard&) = delete;
  SuppressionGuard& operator=(const SuppressionGuard&) = delete;
  // A stop already on its way out wins over the imbalance.
  ~SuppressionGuard() noexcept(false) {
    // Tested before the decrement because the counter is unsigned: lowering 0 would wrap to
    // 4294967295 and leave the shortcut suppressed for later builds on this thread.
    if (counter_ == 0) {
      if (std::uncaught_exceptions() == 0) internal_stop(unbalanced_);
      return;
    }
    --counter_;
  }

 private:
  std::uint32_t& counter_;
  const char* unbalanced_;
};

// An empty `quotient` means the shortcut is off for this build, whatever the cause; later steps
// test only that. `build_ms` stays 0 unless profiling is on.
struct GlobalTokenPositionPhase {
  std::optional<GlobalTokenPositionQuotient> quotient;
  double build_ms = 0;
};

GlobalTokenPositionPhase run_global_token_position_phase(const L2pBuildInputs& in, bool profiling) {
  GlobalTokenPositionPhase phase;
  const Clock::time_point start = Clock::now();
  // The suppression counter comes first, so a baseline build skips the quotient even where
  // settings and label would allow it. The profile line below is still printed then, with zero
  // representatives and enabled=false.
  if (suppression.global_token_position == 0 && !setting_switch("QUARVEL_DISABLE_L2P_GLOBAL_TOKEN_POSITION") &&
      global_token_position_label(in.label)) {
    std::span<const std::uint32_t> dense;
    if (in.dense_table) dense = *in.dense_table;
    phase.quotient = global_token_position_quotient(*in.lexer, *in.tokens, dense);
  }
  if (profiling) {
    phase.build_ms = l2p_ms_since(start);
    platform::profile_line(
        "global_token_position_partition",
        "partition=" + in.label + " raw_states=" + std::to_string(in.lexer->state_count()) +
            " representatives=" + std::to_string(phase.quotient ? phase.quotient->scanner_state_quotient.representatives.size() : 0) +
            " enabled=" + platform::format_bool(phase.quotient.has_value()) + " build_ms=" + platform::format_ms(phase.build_ms));
  }
  return phase;
}

struct StrictReferences {
  bool ti = false;
  bool global_token_position = false;
  bool any() const { return ti || global_token_position; }
};

StrictReferences decide_strict_references(const L2pBuildInputs& in, const TiPlan& ti,
                                          const GlobalTokenPositionPhase& gtp) {
  const bool partition = strict_reference_partition_passes(in.label);
  StrictReferences refs;
  // A TI reference is worth building only if the plan really merged something; otherwise the
  // baseline would take the same path. The counter test ends the recursion: inside a baseline
  // build it is nonzero, so no further TI baseline starts.
  refs.ti = ti.active && ti.merged && suppression.ti_strict_reference == 0 &&
            setting_switch("QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE") && partition;
  // Needs no counter test of its own: while a baseline suppresses the global token position, the
  // quotient is empty and this is already false.
  refs.global_token_position = gtp.quotient.has_value() &&
                               setting_switch("QUARVEL_L2P_GLOBAL_TOKEN_POSITION_STRICT_REFERENCE") && partition;
  return refs;
}

// Marks each byte value that occurs in at least one token, as input to TI discovery. Iterating as
// unsigned char matters, since a signed char would turn bytes from 0x80 up into negative indices.
BytePresence byte_presence(const ds::Vocab& tokens) {
  BytePresence present{};
  for (const ds::VocabEntry& entry : tokens.entries()) {
    for (unsigned char byte : entry.bytes) present[byte] = true;
  }
  return present;
}

// The TI plan and the strict-reference decisions, taken once TI merged is
// known and before the masks, the dump and the early exit. A closed gate
// skips discovery only: the early exit still ends the process.
TiPlan plan_terminal_interchangeability(const L2pBuildInputs& in, const GlobalTokenPositionPhase& gtp,
                                        StrictReferences& refs, bool profiling) {
  // Closed either by an enclosing baseline build or by the disable setting; both lead to the
  // inactive plan, which the rest of the build handles like any other.
  const bool gate = suppression.terminal_interchangeability == 0 &&
                    !setting_switch("QUARVEL_DISABLE_L2P_TERMINAL_INTERCHANGEABILITY");
  TiPlan ti = gate ? discover_ti_plan(in, byte_presence(*in.tokens), gtp.quotient ? &*gtp.quotient : nullptr,
                                      profiling)
                   : inactive_ti_plan(in);
  // Must sit between discovery and `finish_ti_plan`: it reads whether the plan merged, and the
  // finish step takes the decision as an argument. `refs` is the second result, handed back to
  // `build_l2p`.
  refs = decide_strict_references(in, ti, gtp);
  finish_ti_plan(in, ti, refs.ti, profiling);
  return ti;
}

CombinedEquivalenceInputs equivalence_inputs(const L2pBuildInputs& in, const TiPlan& ti,
                                             const DisallowedFollows& follows,
                                             const GlobalTokenPositionPhase& gtp) {
  // The normalized rows accompany the effective follows, while a merged plan may bring coalesced
  // follows that `build_l2p` prefers over them. The rows are therefore passed on only if effective
  // follows exist and nothing was merged.
  const bool normalized = in.effective_follows && in.normalized_follow_rows && !ti.merged;
  CombinedEquivalenceInputs eq{.label = in.label, .lexer = *in.lexer, .tokens = *in.tokens, .follows = follows,
                                .tokenizer = in.tokenizer, .ignore_terminal = in.ignore_terminal};
  eq.normalized = normalized;
  eq.normalized_rows = normalized ? in.normalized_follow_rows.get() : nullptr;
  // Reported even when the rows themselves are held back, so a zero pointer with a nonzero length
  // is a legal combination. The representative mask length below behaves the same way.
  eq.normalized_rows_length = in.normalized_follow_rows ? in.normalized_follow_rows->size() : 0;
  if (!in.grammar.withhold_representative_mask) eq.representative_mask = ti.representative_mask;
  eq.representative_mask_length = ti.representative_mask.size();
  // An override wins over the shared analysis DFA; if neither is set, the pointer is null. These
  // are borrowed raw pointers: the inputs, the plan and the quotient must outlive the result,
  // which holds in `build_l2p` because it uses the result within a single call.
  eq.shared_analysis_dfa = in.pass_through.shared_analysis_dfa_override
                               ? in.pass_through.shared_analysis_dfa_override.get()
                               : in.pass_through.shared_analysis_dfa.get();
  eq.vocab_equiv_companion = in.pass_through.vocab_equiv_companion.get();
  eq.carried_ms = 0;
  eq.dense_table = in.dense_table;
  eq.byte_class_hint = in.pass_through.byte_class_hint.get();
  // The seed found by TI replaces the caller's. The settled seed belongs to the TI seed, so it is
  // passed only together with it and never alongside the caller's partition.
  eq.seed_partition = ti.seed_partition ? &*ti.seed_partition : in.seed_partition;
  if (ti.seed_partition && ti.settled_seed) eq.settled_seed = &*ti.settled_seed;
  eq.global_token_position =
      global_token_position_label(in.label) && gtp.quotient ? &*gtp.quotient : nullptr;
  eq.ti_strict_reference_suppressed = suppression.ti_strict_reference != 0;
  // Here the mere presence of the setting turns reuse off, unlike the switches above, whose value
  // is parsed.
  eq.reused_ti_state_classes =
      ti.reused_state_classes && !platform::setting_present_fresh("QUARVEL_TI_DISABLE_RAW_OBSERVATION_REUSE")
          ? &*ti.reused_state_classes
          : nullptr;
  return eq;
}

// (internal token, bytes of its representative); an internal token whose
// representative is not an L2P token gets no entry.
std::vector<std::pair<std::uint64_t, std::string>> internal_token_entries(const IdMap& id_map, const ds::Vocab& tokens) {
  // Entries come out in ascending internal id, with gaps where a class is skipped. If the
  // representatives are 12, UNMAPPED and 40, and the vocabulary holds 12 but not 40, the only
  // entry is (0, bytes of 12).
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  for (std::uint32_t internal = 0; internal < id_map.tokens.class_count(); ++internal) {
    const std::uint32_t representative = id_map.tokens.representatives[internal];
    if (representative == UNMAPPED) continue;
    if (const std::string* bytes = tokens.token_bytes(representative)) entries.emplace_back(internal, *bytes);
  }
  return entries;
}

struct CoreFigures {
  NwaBuildStats nwa;
  // State counts after each stage, in order: build, collapse, disallowed-follow split, prune,
  // canonicalize. `l2p_line` joins them with arrows, so a new stage needs a larger array and its
  // own slot.
  std::array<std::uint64_t, 5> nwa_states{};
  double vocab_tree_ms = 0, seed_ms = 0, terminal_nwa_build_ms = 0;
  double collapse_ms = 0, disallowed_ms = 0, prune_ms = 0, canonicalize_ms = 0;
  double determinize_ms = 0, minimize_ms = 0;
  std::uint64_t minimize_states = 0, ranges_before_compact = 0;
  double postprocess_ms() const { return collapse_ms + disallowed_ms + prune_ms + canonicalize_ms; }
};

// Builds and post-processes the terminal NWA of the entries.
Nwa build_core_nwa(const L2pBuildInputs& in, const IdMap& id_map, const TiPlan& ti, const DisallowedFollows& follows,
                   std::vector<std::pair<std::uint64_t, std::string>>&& entries, Clock::time_point tree_start,
                   CoreFigures& fig) {
  const ds::VocabPrefixTree tree = ds::build_vocab_prefix_tree_from_tokens(std::move(entries));
  // The clock was started by the caller before it gathered the entries, so the figure covers that
  // work as well as the tree itself.
  fig.vocab_tree_ms = l2p_ms_since(tree_start);
  std::span<const std::uint32_t> dense;
  if (in.dense_table) dense = *in.dense_table;
  const Clock::time_point seed_start = Clock::now();
  Nwa nwa;
  // State 0 accepts with the full weight and state 1 is the only start. The frontier is seeded
  // from state 1, so this numbering must stay in step with the literal indices passed below.
  nwa.states.resize(2);
  nwa.states[0].final_weight = ds::full_weight();
  nwa.starts = {1};
  const TrieFrontier frontier = seed_terminal_nwa(*in.lexer, nwa, 1, id_map);
  fig.seed_ms = l2p_ms_since(seed_start);
  const TerminalNwaInputs nwa_in{*in.lexer, in.colouring, in.group_by_colour, in.ignore_terminal, 0,
                                 id_map.states.class_count(), dense, ti.builder_mask};
  fig.nwa = build_terminal_nwa(nwa_in, nwa, tree, frontier);
  fig.terminal_nwa_build_ms = l2p_ms_since(seed_start);
  fig.nwa_states[0] = nwa.states.size();

  const std::uint32_t n = in.grammar.terminal_count;
  Clock::time_point step = Clock::now();
  // Without collapse inputs the graph is left as it is, and slots 0 and 1 of `nwa_states` are
  // equal.
  if (in.collapse_inputs) collapse_single_follow_transitions(nwa, *in.collapse_inputs, n);
  fig.collapse_ms = l2p_ms_since(step);
  fig.nwa_states[1] = nwa.states.size();
  step = Clock::now();
  split_disallowed_follows(nwa, follows, n, in.ignore_terminal);
  fig.disallowed_ms = l2p_ms_since(step);
  fig.nwa_states[2] = nwa.states.size();
  step = Clock::now();
  // Runs after both rewrites, so that any states they leave dead are gone before canonicalization
  // has to order or compare them.
  prune_dead_nwa_states(nwa);
  fig.prune_ms = l2p_ms_since(step);
  fig.nwa_states[3] = nwa.states.size();
  step = Clock::now();
  canonicalize_terminal_nwa(nwa);
  fig.canonicalize_ms = l2p_ms_since(step);
  fig.nwa_states[4] = nwa.states.size();
  return nwa;
}

// Re-raises a determinizer's error under the driver's prefix, keeping its
// kind: a size limit stays the caller's error, not an internal one.
template <typename F>
auto with_prefix(const char* prefix, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const ConstraintError& error) {
    // Only ConstraintError is rewrapped; other exceptions pass through without the prefix.
    throw ConstraintError(error.kind(), std::string(prefix) + ": " + error.message());
  }
}

// Tells no witness from an empty one: no value gives "none", an empty label sequence gives
// "Some([])", and labels 3 and 7 give "Some([3, 7])".
std::string witness_text(const std::optional<std::vector<automata::Label>>& witness) {
  if (!witness) return "none";
  std::string text = "Some([";
  for (std::size_t i = 0; i < witness->size(); ++i) text += (i ? ", " : "") + std::to_string((*witness)[i]);
  return text + "])";
}

automata::Dwa determinize_terminal_nwa(const Nwa& nwa) {
  const std::optional<std::uint64_t> depth = max_labelled_depth(nwa);
  const auto general = [&] {
    return with_prefix("L2+ terminal NWA determinization failed",
                       [&] { return automata::weighted_u32::determinize_grouped_weight(nwa); });
  };
  // The special determinizer is used for depths 0 to 2 only. A missing depth or a depth of 3 takes
  // the general route.
  if (!depth || *depth > 2) return general();
  automata::Dwa dwa = with_prefix("depth-2 terminal NWA determinization failed",
                                  [&] { return automata::weighted_u32::determinize_depth2(nwa); });
  if (platform::setting_present_fresh("QUARVEL_ASSERT_L2P_DEPTH2_DETERMINIZE")) {
    // The general result serves only as a yardstick: a differing label sequence stops the build,
    // and otherwise the depth-2 automaton is still the one returned. The check therefore costs a
    // second determinization plus the comparison.
    const automata::Dwa reference = general();
    const std::optional<std::vector<automata::Label>> witness = with_prefix(
        "depth-2 terminal DWA equivalence check failed",
        [&] { return automata::weighted_u32::exact_dwa_equivalence(dwa, reference); });
    if (witness) {
      internal_stop("depth-2 terminal DWA differs from generic determinization: " + witness_text(witness) +
                              " != none");
    }
  }
  return dwa;
}

}  // namespace

// Unset means minimize. A blank value, "1" or a four-character word that parses as true means
// skip; " 1 " counts because of the trim. The length test shuts out true words of other lengths,
// so "yes" does not skip whatever the parser makes of it.
bool skip_l2p_minimize_value(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string_view trimmed = platform::trim_unicode_space(*value);
  if (trimmed.empty() || trimmed == "1") return true;
  return trimmed.size() == 4 && platform::parse_boolean_setting_word(trimmed) == std::optional<bool>(true);
}

// Gives a copy of the calling thread's counts; a baseline build running on another thread does not
// show up in it.
L2pSuppressionCounters l2p_suppression_counters() { return suppression; }

namespace {

void minimize_terminal_dwa(automata::Dwa& dwa, CoreFigures& fig) {
  const Clock::time_point start = Clock::now();
  // An empty or cyclic automaton passes through unchanged, as does any automaton when the skip
  // setting applies. The statistics below are taken in each of these cases, so `minimize_states`
  // then holds the unminimized count.
  if (!skip_l2p_minimize_value(platform::read_unicode_setting_fresh("QUARVEL_SKIP_L2P_MINIMIZE")) &&
      !dwa.states.empty() && automata::dwa_is_acyclic(dwa)) {
    dwa = automata::weighted_u32::weighted_dwa_minimize(std::move(dwa), false);
  }
  fig.minimize_ms = l2p_ms_since(start);
  const automata::weighted_u32::DwaStats stats = automata::weighted_u32::dwa_stats(dwa);
  fig.minimize_states = stats.states;
  fig.ranges_before_compact = stats.interned_ranges;
}

std::string l2p_line(const L2pBuildInputs& in, std::uint64_t active_terminals, const MappedArtifact& artifact,
                     std::uint64_t entries, const L2pEquivalenceStats& st, double id_map_ms, const CoreFigures& fig,
                     double compact_ms, double total_ms) {
  using platform::format_bool;
  using platform::format_ms;
  // Share of states saved, in percent: 50 representatives for 200 considered states give 75.00.
  // Zero considered states would divide by zero, hence the fixed text.
  const auto pct = [&](std::uint64_t reps) {
    if (st.initial_states_considered == 0) return std::string("0.00");
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f",
                  (1.0 - static_cast<double>(reps) / static_cast<double>(st.initial_states_considered)) * 100.0);
    return std::string(buffer);
  };
  // What the known steps leave of the id map time is printed as unattributed, clamped at 0: 10 ms
  // with 8 attributed gives 2, and with 11 attributed gives 0. A new step that is not added here
  // shows up in that remainder.
  const double attributed = st.raw_analysis_base_init_ms + st.analysis_view_build_ms +
                            st.effective_follows_normalize_ms + st.prepare_inputs_ms + st.byte_class_setup_ms +
                            st.token_dedup_ms + st.restricted_observation_state_equiv_ms +
                            st.max_length_state_equiv_ms + st.vocab_equiv_ms + st.exact_state_equiv_ms +
                            st.id_map_finalize_ms;
  // Measured on the finished artifact, after compaction and any TI expansion, whereas
  // `minimize_states` and `ranges_before_compact` were taken before both.
  const automata::weighted_u32::DwaStats dwa = automata::weighted_u32::dwa_stats(artifact.automaton.dwa);
  std::string nwa_states;
  for (std::size_t i = 0; i < fig.nwa_states.size(); ++i) nwa_states += (i ? "->" : "") + std::to_string(fig.nwa_states[i]);
  platform::ProfileFields line;
  line.field("partition", in.label)
      .count("vocab_tokens", in.tokens->size())
      .count("active_terminals", active_terminals)
      .count("original_states", in.lexer->state_count())
      .count("tsids", artifact.id_map.states.class_count())
      .count("internal_vocab_entries", entries)
      .count("initial_states_considered", st.initial_states_considered)
      .flag("max_length_skipped", st.max_length_skipped)
      .count("max_token_len", st.max_token_len)
      .count("token_len_gt_4", st.token_len_gt_4)
      .count("token_len_gt_8", st.token_len_gt_8)
      .count("token_len_gt_16", st.token_len_gt_16)
      .count("token_len_gt_32", st.token_len_gt_32)
      .count("token_len_gt_64", st.token_len_gt_64)
      .ms("raw_analysis_base_init_ms", st.raw_analysis_base_init_ms)
      .ms("analysis_view_build_ms", st.analysis_view_build_ms)
      .ms("active_mask_filter_ms", st.active_mask_filter_ms)
      .ms("effective_follows_normalize_ms", st.effective_follows_normalize_ms)
      .ms("prepare_inputs_ms", st.prepare_inputs_ms)
      .ms("byte_class_setup_ms", st.byte_class_setup_ms)
      .ms("vocab_analysis_dfa_build_ms", st.vocab_analysis_dfa_build_ms)
      .ms("token_dedup_ms", st.token_dedup_ms)
      .ms("max_length_state_equiv_ms", st.max_length_state_equiv_ms)
      .ms("vocab_equiv_ms", st.vocab_equiv_ms)
      .ms("exact_state_equiv_ms", st.exact_state_equiv_ms)
      .ms("id_map_finalize_ms", st.id_map_finalize_ms)
      .ms("id_map_unattributed_ms", std::max(0.0, id_map_ms - attributed))
      .count("max_length_reps", st.max_length_reps)
      .count("exact_reps", st.exact_reps)
      .flag("exact_rep_confirmation_used", st.exact_rep_confirmation_used)
      .field("fast_sound_id_map_used", "false")
      .field("max_length_reduction_pct", pct(st.max_length_reps))
      .field("exact_reduction_pct", pct(st.exact_reps))
      .ms("restricted_observation_state_equiv_ms", st.restricted_observation_state_equiv_ms)
      .count("restricted_observation_reps", st.restricted_observation_reps)
      .ms("id_map_ms", id_map_ms)
      .field("tsid_fallback_ms", "0.000")
      .ms("vocab_tree_ms", fig.vocab_tree_ms)
      .field("possible_matches_ms", "0.000")
      .ms("seed_ms", fig.seed_ms)
      .ms("terminal_nwa_build_ms", fig.terminal_nwa_build_ms)
      .fields(nwa_build_stats_fields(fig.nwa))
      .field("nwa_states", nwa_states)
      .field("always_allowed_ms", "0.000")
      .ms("collapse_ms", fig.collapse_ms)
      .ms("disallowed_ms", fig.disallowed_ms)
      .ms("prune_ms", fig.prune_ms)
      .ms("canonicalize_ms", fig.canonicalize_ms)
      .ms("postprocess_ms", fig.postprocess_ms())
      .ms("determinize_ms", fig.determinize_ms)
      .ms("minimize_ms", fig.minimize_ms)
      .ms("compact_ms", compact_ms)
      .count("minimize_states", fig.minimize_states)
      .count("dwa_states", dwa.states)
      .count("dwa_transitions", dwa.transitions)
      .count("dwa_transition_pairs", dwa.transition_pairs)
      .count("dwa_interned_ranges_before_compact", fig.ranges_before_compact)
      .count("dwa_interned_ranges_after_compact", dwa.interned_ranges)
      .ms("total_ms", total_ms);
  return line.text();
}

// Rebuilds the partition from the same inputs without the checked shortcuts and stops if the
// artifacts differ. Only shortcuts named in `refs` are switched off, so a pure global
// token-position check still runs TI in the baseline. With profiling on, the baseline prints its
// own set of lines too.
void run_strict_reference(const L2pBuildInputs& in, const StrictReferences& refs, const MappedArtifact& optimized,
                          bool profiling) {
  const Clock::time_point start = Clock::now();
  std::optional<MappedArtifact> baseline;
  {
    // Declared in raising order, so they are lowered in the reverse one:
    // global token position, TI, TI strict reference.
    SuppressionGuard strict(suppression.ti_strict_reference,
                            "unbalanced terminal interchangeability strict-reference suppression");
    // Optional, so a counter is raised only for a shortcut under test, yet is still lowered at the
    // end of the block, before the comparison, or when the baseline build throws.
    std::optional<SuppressionGuard> ti;
    if (refs.ti) ti.emplace(suppression.terminal_interchangeability, "unbalanced terminal interchangeability suppression");
    std::optional<SuppressionGuard> gtp;
    if (refs.global_token_position) {
      gtp.emplace(suppression.global_token_position, "unbalanced global token-position suppression");
    }
    baseline = build_l2p(in);
    // The optimized build got as far as an artifact, so a baseline with none is already a
    // difference and there is nothing to compare.
    if (!baseline) internal_stop("terminal interchangeability baseline L2P build unexpectedly returned None");
  }
  const double baseline_ms = l2p_ms_since(start);
  const Clock::time_point compare_start = Clock::now();
  const std::optional<std::string> report = compare_terminal_artifacts(*baseline, optimized);
  const double compare_ms = l2p_ms_since(compare_start);
  // An empty report means equal. Execution gets past this line only then, which is why the profile
  // line can print differs=false as a constant.
  if (report) internal_stop("optimized L2P artifact differed from exact baseline: partition=" + in.label + " " + *report);
  if (profiling) {
    platform::profile_line("l2p_strict_reference",
                           "partition=" + in.label + " ti_reference=" + platform::format_bool(refs.ti) +
                               " global_token_position_reference=" + platform::format_bool(refs.global_token_position) +
                               " baseline_build_ms=" + platform::format_ms(baseline_ms) +
                               " terminal_dwa_equivalence_ms=" + platform::format_ms(compare_ms) + " differs=false");
  }
}

}  // namespace

std::optional<MappedArtifact> build_l2p(const L2pBuildInputs& in) {
  if (in.tokens->empty()) return std::nullopt;
  const bool profiling = l2p_profiling();
  const Clock::time_point total_start = Clock::now();
  std::uint64_t active_terminals = 0;
  // Adds the mask bytes, which equals the number of active terminals as long as each byte is 0 or
  // 1.
  for (std::uint8_t byte : in.active_terminals) active_terminals += byte;

  const GlobalTokenPositionPhase gtp = run_global_token_position_phase(in, profiling);
  StrictReferences refs;
  const TiPlan ti = plan_terminal_interchangeability(in, gtp, refs, profiling);

  const Clock::time_point core_start = Clock::now();
  // Static so that `follows` can bind to an empty table that outlives the call. The other
  // candidates are owned by the plan or the inputs, and the first one present wins: coalesced,
  // effective, raw.
  static const DisallowedFollows no_follows;
  const DisallowedFollows& follows = ti.coalesced_follows ? *ti.coalesced_follows
                                     : in.effective_follows ? *in.effective_follows
                                     : in.raw_follows       ? *in.raw_follows
                                                            : no_follows;
  L2pEquivalenceResult equivalence = run_combined_equivalence(equivalence_inputs(in, ti, follows, gtp));
  const double id_map_ms = l2p_ms_since(core_start);

  const Clock::time_point tree_start = Clock::now();
  std::vector<std::pair<std::uint64_t, std::string>> entries = internal_token_entries(equivalence.id_map, *in.tokens);
  // The equivalence may leave no class whose representative is in this vocabulary; there is then
  // no automaton to build, and neither the final profile line nor a strict reference follows.
  if (entries.empty()) return std::nullopt;
  // Taken now because the entries are moved into the NWA build below.
  const std::uint64_t entry_count = entries.size();

  CoreFigures fig;
  Nwa nwa = build_core_nwa(in, equivalence.id_map, ti, follows, std::move(entries), tree_start, fig);
  Clock::time_point step = Clock::now();
  automata::Dwa dwa = determinize_terminal_nwa(nwa);
  fig.determinize_ms = l2p_ms_since(step);
  // Frees the NWA before minimization, so that both graphs need not be in memory during it.
  nwa = Nwa{};
  minimize_terminal_dwa(dwa, fig);

  step = Clock::now();
  // The id map is moved out here, after its last use by the NWA build; from now on only
  // `equivalence.stats` may be read.
  MappedArtifact artifact{std::move(equivalence.id_map), terminal_automaton_from_dwa(std::move(dwa)), {}};
  artifact = compile_profiling_enabled() ? compact_terminal_artifact_with_stats(std::move(artifact))
                                         : compact_terminal_artifact(std::move(artifact));
  // Captured before the expansion, which consumes this artifact and may return one with other
  // counts.
  const TiCoreFigures core{.ordinary_exact_tsids = equivalence.stats.exact_reps,
                           .core_tsids = artifact.id_map.states.class_count(),
                           .id_map_ms = id_map_ms,
                           .representative_nwa_build_ms = fig.terminal_nwa_build_ms,
                           .determinize_ms = fig.determinize_ms,
                           .minimize_ms = fig.minimize_ms,
                           .core_compact_ms = l2p_ms_since(step),
                           .core_total_ms = profiling ? l2p_ms_since(core_start) : 0.0};
  TiExpansionFigures expansion;
  if (ti.merged) artifact = expand_ti_core_artifact(in, ti, std::move(artifact), profiling, expansion);

  // Set last, because the expansion replaces the whole artifact and its figures are part of the
  // sums.
  artifact.timings.id_map_ms = id_map_ms;
  artifact.timings.terminal_dwa_ms = fig.vocab_tree_ms + fig.seed_ms + fig.terminal_nwa_build_ms +
                                     fig.postprocess_ms() + fig.determinize_ms + fig.minimize_ms +
                                     expansion.expansion_total_ms;
  artifact.timings.compact_ms = core.core_compact_ms + expansion.post_dwa_compact_ms;
  if (profiling) {
    print_ti_lines(in.label, ti, refs.ti, core, expansion);
    platform::profile_line("l2p", l2p_line(in, active_terminals, artifact, entry_count, equivalence.stats, id_map_ms,
                                           fig, artifact.timings.compact_ms, l2p_ms_since(total_start)));
  }
  // Compares the finished artifact, expansion included, and returns it unchanged; the baseline is
  // thrown away.
  if (refs.any()) run_strict_reference(in, refs, artifact, profiling);
  return artifact;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
