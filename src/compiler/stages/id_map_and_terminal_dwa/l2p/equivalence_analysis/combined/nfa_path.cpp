/*
 * Computes the state and token classes of one partition by running both exact analyses on a table
 * built from the lexer instead of on the lexer itself. Tokens are first reduced to canonical ones,
 * a prepass merges lexer states, and the surviving representatives are mapped to states of an
 * analysis view. The two exact analyses then run on that view in an order chosen by size, the
 * first one's classes shrinking the input of the second. Results travel back from view states
 * through prepass classes to lexer states, and from canonical tokens to vocabulary tokens.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/nfa_path.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/driver_steps.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/partition_preparation.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/disallowed_follows.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/max_length.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/raw_start_maps.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/relevant_powerset_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_analysis.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline/state_equivalence_passes.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/atom_run_preclasses.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = DriverClock;

// One of the three settings is enough to turn the profile lines and their extra counting on. The
// order line of the driver is narrower: it tests only the first setting.
bool profile_any() {
  return platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING") ||
         platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
         platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY");
}

// The products are compared with a threshold, so an overflow has to read as very large. A wrapped
// result could fall below the threshold and choose the wrong side: 2^40 times 2^40 would wrap to
// 0, and gives the largest 64-bit value here.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

// Changes only A to Z, byte by byte and without the locale, so the bytes of non-ASCII characters
// stay as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Repeated bytes set the same flag again, so the input needs neither order nor uniqueness.
std::array<bool, 256> byte_flags(std::span<const std::uint8_t> bytes) {
  std::array<bool, 256> flags{};
  for (std::uint8_t b : bytes) flags[b] = true;
  return flags;
}

// The tokens analysed: groups of equal bytes, and under the byte classes of
// the active terminals' language when the vocabulary is large.
struct CanonicalTokens {
  // After both groupings `unique_index` still has one entry per token of the list, pointing into
  // the final `unique_tokens`.
  TokenDedup canonical;
  // Counted after the equal-bytes grouping alone. It decides whether the second grouping runs, and
  // stays at this value when that grouping shrinks the list further.
  std::uint64_t identity_count = 0;
  // Empty when the second grouping was not tried or yielded no classes; the driver then looks for
  // byte classes elsewhere.
  std::optional<ByteClassMap> dedup_map;
  double dedup_ms = 0;
};

// Groups by equal bytes first, which needs no language analysis, and only a list that is still
// large pays for the byte classes of the active terminals. The second grouping works on the unique
// tokens of the first, so the two index maps have to be composed.
CanonicalTokens canonical_tokens(const CombinedEquivalenceRequest& in, const VocabTokenList& tokens) {
  CanonicalTokens out;
  out.canonical = dedup_tokens_by_byte_map(tokens.token_bytes, identity_byte_map());
  out.identity_count = out.canonical.unique_tokens.size();
  if (!nfa_byte_dedup_applies(out.identity_count, in.active_terminals.has_value()) || in.tokenizer == nullptr)
    return out;
  // The dedup's own time; the second grouping counts with the first.
  const Clock::time_point start = Clock::now();
  // Both optionals are dereferenced here under the early return above: it leaves when the active
  // terminals are absent or the tokenizer is null.
  out.dedup_map = active_language_byte_dedup(*in.tokenizer, *in.active_terminals);
  out.dedup_ms = ms_since(start);
  if (out.dedup_map) {
    TokenDedup second = dedup_tokens_by_byte_map(out.canonical.unique_tokens, *out.dedup_map);
    // Composes the two maps. If token 7 had unique index 3 and the second grouping sends 3 to 1,
    // token 7 now points to 1. The indices must be rewritten along with `unique_tokens`, or they
    // would refer to the replaced list.
    for (std::uint64_t& u : out.canonical.unique_index) u = second.unique_index[u];
    out.canonical.unique_tokens = std::move(second.unique_tokens);
  }
  if (out.dedup_map && profile_any()) {
    // The sum is a count of active terminals as long as each flag is 0 or 1.
    std::uint64_t active = 0;
    for (std::uint8_t f : *in.active_terminals) active += f;
    // Class numbers start at 0, so the count is the largest plus one. The unsigned literal widens
    // the byte, so a largest class of 255 gives 256 and not 0.
    const std::uint32_t classes = *std::max_element(out.dedup_map->begin(), out.dedup_map->end()) + 1u;
    platform::profile_line("active_language_byte_dedup",
                           "partition=" + std::string(in.partition_label) + " active_terminals=" +
                               std::to_string(active) + " byte_classes=" + std::to_string(classes) +
                               " identity_tokens=" + std::to_string(out.identity_count) + " canonical_tokens=" +
                               std::to_string(out.canonical.unique_tokens.size()) +
                               " build_ms=" + platform::format_ms(out.dedup_ms));
  }
  return out;
}

struct ViewSettings {
  RelevantPowersetViewPolicy policy;
  std::uint64_t max_states;
  std::uint64_t min_bounded_pairs;
};

// Reads the three settings afresh for each partition, so a change between two calls takes effect.
// An invalid policy word stops here, before a powerset is built.
ViewSettings view_settings() {
  return {relevant_powerset_view_policy(platform::read_unicode_setting_fresh("QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW")),
          relevant_powerset_max_states(
              platform::read_unicode_setting_fresh("QUARVEL_L2P_NFA_RELEVANT_POWERSET_MAX_STATES")),
          relevant_powerset_min_bounded_pairs(
              platform::read_unicode_setting_fresh("QUARVEL_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS"))};
}

// The analysis view as a table, the view states of the exact queries and
// the name it is reported by.
struct ChosenView {
  RawLexerTable table;
  // One entry per query in the order of the queries, which is the order of the prepass classes.
  // Two entries may be equal when two queries land on the same view state.
  std::vector<std::uint64_t> query_views;
  NfaAnalysisView kind = NfaAnalysisView::Bounded;
};

// Takes the candidate by value because the powerset case consumes it. The choice depends on
// whether a candidate exists, so the caller must clear one it no longer wants used.
ChosenView choose_view(const CombinedEquivalenceRequest& in, const automata::lexer::EpsilonClosureTable& closures,
                       std::optional<MappedPowerset> candidate, const ViewSettings& settings,
                       std::span<const std::uint64_t> queries, std::span<const std::string_view> tokens) {
  const std::optional<std::uint64_t> states =
      candidate ? std::optional<std::uint64_t>(candidate->configuration_count()) : std::nullopt;
  ChosenView out;
  out.kind = nfa_analysis_view_choice(settings.policy, states, settings.max_states);
  // The empty span is only a placeholder. Absent active terminals are passed on as a null pointer,
  // which keeps "none given" apart from "given, but empty".
  const ActiveTerminals active = in.active_terminals.value_or(std::span<const std::uint8_t>{});
  switch (out.kind) {
    case NfaAnalysisView::Powerset:
      // The starts must be mapped before the next statement, which moves the candidate into the
      // dense table.
      out.query_views =
          map_raw_starts_relevant_powerset(*candidate->start_config_by_state, candidate->configuration_count(), queries);
      out.table = densify_analysis_topology(*std::move(candidate));
      break;
    case NfaAnalysisView::BoundedFromPowerset: {
      // The candidate was too large to be densified whole, so the view is built from it for these
      // queries and tokens only.
      const AnalysisView view = build_relevant_powerset_view(*candidate, queries, tokens);
      out.query_views = map_raw_starts_bounded(view, queries);
      out.table = analysis_view_table(view);
      break;
    }
    case NfaAnalysisView::Bounded: {
      // Without a candidate the view is built straight from the lexer and its epsilon closures.
      const AnalysisView view = build_unbounded_token_analysis_view(in.lexer, closures, queries, tokens,
                                                                    in.active_terminals ? &active : nullptr, false, true);
      out.query_views = map_raw_starts_bounded(view, queries);
      out.table = analysis_view_table(view);
      break;
    }
  }
  return out;
}

// The given classes split further where the view's columns differ, so that
// every byte of a class steps alike in the view.
ByteClassMap view_consistent_classes(const std::optional<ByteClassMap>& given, const RawLexerTable& table) {
  // With no classes given, the view's own column classes already meet the requirement.
  const ByteClassMap own = compute_table_byte_classes(table).class_of_byte;
  if (!given) return own;
  // One slot for each possible pair of a given class and a view class, with -1 marking a pair not
  // met yet.
  std::vector<std::int32_t> id_of_pair(256 * 256, -1);
  ByteClassMap out{};
  std::int32_t next = 0;
  for (int b = 0; b < 256; ++b) {
    // Two bytes share a new class only if they agree in both maps. For bytes 0, 1, 2 with given
    // classes 0, 0, 1 and view classes 0, 1, 1, the pairs are (0,0), (0,1), (1,1) and the new
    // classes 0, 1, 2.
    std::int32_t& id = id_of_pair[std::size_t{(*given)[b]} * 256 + own[b]];
    if (id < 0) id = next++;
    // The narrowing loses nothing: 256 bytes produce at most 256 pairs, so the largest number is
    // 255.
    out[b] = static_cast<std::uint8_t>(id);
  }
  return out;
}

// The compile-wide byte classes of the lexer table, filled by whichever
// partition asks first (the same classes whoever fills them); none without
// the lexer's dense table.
const ByteClassMap* lexer_table_byte_classes(const CombinedEquivalenceRequest& in) {
  LazySlot* slot = in.byte_class_hint;
  if (slot == nullptr || !in.raw_table || in.raw_table->size() != std::uint64_t{in.lexer.state_count()} * 256)
    return nullptr;
  // Partitions may ask from several threads; one fills the slot and the others wait for it. The
  // cast below relies on the slot holding this exact type, so whatever fills it must store a
  // `LexerTableByteClasses`.
  std::call_once(slot->once, [&] {
    slot->value = std::make_shared<const LexerTableByteClasses>(build_lexer_table_byte_classes(in.lexer, in.raw_table));
  });
  // The pointer reaches into the object owned by the slot and is valid only while the slot keeps
  // it; the driver copies the map at once.
  return &static_cast<const LexerTableByteClasses*>(slot->value.get())->byte_class.class_of_byte;
}

// Renders classes for the failure message, for example [[0, 2], [1]]. A length above 1 means a
// class already follows the opening bracket, so a separator is due.
std::string class_set_text(const TokenClasses& classes) {
  std::string out = "[";
  for (const std::vector<std::uint64_t>& c : classes) {
    out += out.size() > 1 ? ", [" : "[";
    for (std::size_t i = 0; i < c.size(); ++i) out += (i ? ", " : "") + std::to_string(c[i]);
    out += "]";
  }
  return out + "]";
}

// Holds references only, so the view, the follows and the byte map must outlive it. All three
// belong to the driver or its caller.
struct VocabSide {
  const RawLexerTable& table;
  const DisallowedFollows& follows;
  const ByteClassMap& byte_map;
};

VocabEquivResult scan_tokens(const VocabSide& side, std::span<const std::string_view> tokens,
                             std::span<const std::uint64_t> starts) {
  // No active terminals are passed, because the builders of the view were already given them.
  return table_token_classes(side.table, tokens, starts, side.follows, side.byte_map, nullptr);
}

// The vocabulary classes of the vocabulary-first order, on one token per
// common-atom preclass when the preclasses exist.
VocabEquivResult vocab_first_classes(const CombinedEquivalenceRequest& in, const VocabSide& side,
                                     std::span<const std::string_view> tokens, std::span<const std::uint64_t> starts) {
  const std::optional<CommonAtomPreclasses> pre =
      in.tokenizer != nullptr ? build_common_atom_preclasses(*in.tokenizer, in.active_terminals, tokens) : std::nullopt;
  // Without a tokenizer, or when no preclasses can be built, every token is scanned.
  if (!pre) return scan_tokens(side, tokens, starts);
  const std::vector<std::string_view> representatives = collect_preclass_representatives(pre->preclasses, tokens);
  Clock::time_point step = Clock::now();
  const VocabEquivResult scanned = scan_tokens(side, representatives, starts);
  const double scan_ms = ms_since(step);
  // The scanned classes index the representatives, not the tokens, so they must be translated
  // through the preclasses before anyone uses them with `tokens`.
  VocabEquivResult out{collect_preclass_members(scanned.classes, pre->preclasses), scanned.build_dfa_ms};
  const std::string label(in.partition_label);
  const std::optional<std::string> reference =
      platform::read_setting_fresh("QUARVEL_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE");
  // The value 1 checks every partition, and a partition label checks that one alone. The full scan
  // runs inside the caller's timing, so it also raises the reported vocabulary time.
  if (reference && (*reference == "1" || *reference == label)) {
    step = Clock::now();
    const VocabEquivResult full = scan_tokens(side, tokens, starts);
    const double compare_ms = ms_since(step);
    if (full.classes != out.classes)
      internal_stop("assertion `left == right` failed: common-atom vocabulary preclasses changed exact classes in " +
                    label + "\n  left: " + class_set_text(out.classes) + "\n right: " + class_set_text(full.classes));
    platform::profile_line("l2p_vocab_preclass_strict_reference",
                           "partition=" + label + " full_exact_classes=" + std::to_string(full.classes.size()) +
                               " compare_ms=" + platform::format_ms(compare_ms) + " differs=false");
  }
  if (profile_any())
    platform::profile_line(
        "l2p_vocab_preclass",
        "partition=" + label + " kind=common_atom active_terminals=" + std::to_string(pre->active_terminals) +
            " atom_states=" + std::to_string(pre->atom_states) + " tokens=" + std::to_string(tokens.size()) +
            " preclasses=" + std::to_string(pre->preclasses.size()) + " final_exact_classes=" +
            std::to_string(out.classes.size()) + " build_ms=" + platform::format_ms(pre->build_ms) +
            " classify_ms=" + platform::format_ms(pre->classify_ms) + " exact_scan_ms=" + platform::format_ms(scan_ms) +
            " exact_dfa_build_ms=" + platform::format_ms(scanned.build_dfa_ms));
  return out;
}

}  // namespace

// Used in profile lines only; the return after the switch covers a value outside the enumerators.
const char* policy_name(RelevantPowersetViewPolicy policy) {
  switch (policy) {
    case RelevantPowersetViewPolicy::Adaptive: return "adaptive";
    case RelevantPowersetViewPolicy::Bounded: return "bounded";
    case RelevantPowersetViewPolicy::Powerset: return "powerset";
  }
  return "adaptive";
}

const char* view_name(NfaAnalysisView view) {
  switch (view) {
    case NfaAnalysisView::Powerset: return "powerset";
    case NfaAnalysisView::BoundedFromPowerset: return "bounded_from_powerset";
    case NfaAnalysisView::Bounded: return "bounded";
  }
  return "bounded";
}

// Unset means adaptive, while a value that is blank after trimming means powerset. Case and
// surrounding space do not matter, and boolean words map to powerset or bounded. An unknown word
// stops the compile instead of falling back to a default.
RelevantPowersetViewPolicy relevant_powerset_view_policy(const std::optional<std::string>& value) {
  if (!value) return RelevantPowersetViewPolicy::Adaptive;
  const std::string word = lower_ascii(platform::trim_unicode_space(*value));
  if (word == "auto" || word == "adaptive") return RelevantPowersetViewPolicy::Adaptive;
  if (word.empty() || word == "powerset") return RelevantPowersetViewPolicy::Powerset;
  if (word == "bounded") return RelevantPowersetViewPolicy::Bounded;
  if (const std::optional<bool> b = platform::parse_boolean_setting_word(word))
    return *b ? RelevantPowersetViewPolicy::Powerset : RelevantPowersetViewPolicy::Bounded;
  internal_stop("invalid QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW=" + word +
                "; expected auto/adaptive, powerset/1/true/on, or bounded/0/false/off");
}

// Unset, unparsable and 0 all give the default, so the limit is never 0.
std::uint64_t relevant_powerset_max_states(const std::optional<std::string>& value) {
  const std::optional<std::uint64_t> v = value ? platform::parse_unsigned_decimal(*value) : std::nullopt;
  return v && *v != 0 ? *v : 32768;
}

// Unlike the state limit, 0 is accepted here: each estimate then reaches the minimum, so the
// adaptive policy always builds the powerset.
std::uint64_t relevant_powerset_min_bounded_pairs(const std::optional<std::string>& value) {
  const std::optional<std::uint64_t> v = value ? platform::parse_unsigned_decimal(*value) : std::nullopt;
  return v ? *v : 500000;
}

// The bound is inclusive: 50000 tokens qualify, 49999 do not. Without active terminals there is no
// language to take the byte classes from.
bool nfa_byte_dedup_applies(std::uint64_t identity_tokens, bool active_terminals_given) {
  return active_terminals_given && identity_tokens >= 50000;
}

// With the default minimum of 500000, the adaptive policy builds for 1000 tokens and 500 states
// (500000 pairs) but not for 499 states (499000). The bounded policy never builds.
bool nfa_builds_powerset(RelevantPowersetViewPolicy policy, std::uint64_t pair_estimate,
                         std::uint64_t min_bounded_pairs) {
  return policy == RelevantPowersetViewPolicy::Powerset ||
         (policy == RelevantPowersetViewPolicy::Adaptive && pair_estimate >= min_bounded_pairs);
}

// The powerset policy ignores the state limit and treats a missing candidate as an internal error.
// Under the adaptive policy the limit is inclusive: with 32768, a candidate of 32768 states is
// used whole and one of 32769 only serves to build a bounded view.
NfaAnalysisView nfa_analysis_view_choice(RelevantPowersetViewPolicy policy, std::optional<std::uint64_t> candidate_states,
                                         std::uint64_t max_states) {
  if (policy == RelevantPowersetViewPolicy::Powerset) {
    if (!candidate_states) internal_stop("powerset analysis policy must build a powerset candidate");
    return NfaAnalysisView::Powerset;
  }
  if (!candidate_states) return NfaAnalysisView::Bounded;
  if (policy == RelevantPowersetViewPolicy::Bounded || *candidate_states > max_states)
    return NfaAnalysisView::BoundedFromPowerset;
  return NfaAnalysisView::Powerset;
}

// Both sizes must be reached. With 512 tokens and 255 starts the states go first.
bool nfa_vocab_first(std::uint64_t canonical_tokens, std::uint64_t start_states) {
  return canonical_tokens >= 512 && start_states >= 256;
}

CombinedEquivalenceResult nfa_path_equivalence(const CombinedEquivalenceRequest& in, const DisallowedFollows& follows,
                                               double follow_ms) {
  CombinedEquivalenceResult out;
  L2pEquivalenceStats& st = out.stats;
  const std::uint32_t n = in.lexer.state_count();
  const std::string label(in.partition_label);
  const bool profiling = profile_any();
  // Owns the closures when there is no tokenizer to supply them. The reference below may point
  // into it, so it has to stay in scope until the view is built.
  std::optional<automata::lexer::EpsilonClosureTable> built_closures;
  const automata::lexer::EpsilonClosureTable& closures =
      in.tokenizer != nullptr ? in.tokenizer->epsilon_closure_table()
                              : built_closures.emplace(automata::lexer::build_epsilon_closure_table(in.lexer));
  const ActiveTerminals active = in.active_terminals.value_or(std::span<const std::uint8_t>{});
  const ActiveTerminals* active_ptr = in.active_terminals ? &active : nullptr;

  Clock::time_point step = Clock::now();
  const VocabTokenList tokens = collect_vocab_tokens(in.lexer, in.vocab, in.start_partition);
  count_long_tokens(tokens.token_bytes, st);
  st.prepare_inputs_ms = ms_since(step);

  step = Clock::now();
  const CanonicalTokens grouped = canonical_tokens(in, tokens);
  const TokenDedup& canonical = grouped.canonical;
  // The byte-class analysis ran inside this interval but is reported under its own figure, so it
  // is subtracted to avoid counting it twice.
  st.token_dedup_ms = ms_since(step) - grouped.dedup_ms;
  st.active_mask_filter_ms = grouped.dedup_ms;
  const TokenStatistics stats = token_statistics(canonical.unique_tokens);
  st.max_token_len = stats.max_length;
  const bool include_max_length = include_max_length_pass(label, tokens.query_states.size(), n, stats);

  // Prepass: a powerset candidate over one byte per class when the pairs
  // to walk make it worth building.
  const ViewSettings settings = view_settings();
  // Uses the states before the prepass, since those are what the prepass would have to walk.
  const std::uint64_t pair_estimate = saturating_product(canonical.unique_tokens.size(), tokens.query_states.size());
  const std::array<bool, 256> representative_bytes = byte_flags(collect_class_representative_bytes(
      &stats.active_bytes, grouped.dedup_map ? &*grouped.dedup_map : nullptr));
  step = Clock::now();
  std::optional<MappedPowerset> candidate;
  if (nfa_builds_powerset(settings.policy, pair_estimate, settings.min_bounded_pairs))
    candidate = build_relevant_powerset(in.lexer, representative_bytes, active_ptr, nullptr);
  const double prepass_build_ms = ms_since(step);
  if (profiling)
    platform::profile_line(
        "l2p_nfa_prepass_view",
        "partition=" + label + " policy=" + policy_name(settings.policy) +
            " selected=" + (candidate ? "projected_sparse_powerset" : "direct_nfa") +
            " active_bytes=" + std::to_string(std::count(representative_bytes.begin(), representative_bytes.end(), true)) +
            " pair_estimate=" + std::to_string(pair_estimate) +
            " powerset_states=" + std::to_string(candidate ? candidate->configuration_count() : 0) +
            " powerset_max_states=" + std::to_string(settings.max_states) +
            " build_ms=" + platform::format_ms(prepass_build_ms));

  const pipeline::StateEquivPassList passes = l2p_state_equiv_pass_list(include_max_length);
  const StateEquivalencePassesResult prepass =
      run_state_equivalence_passes(in.lexer, in.vocab, in.start_partition, active_ptr, true, passes, nullptr, nullptr,
                                   candidate ? &*candidate : nullptr, &closures, in.settled_start);
  take_pass_statistics(prepass, st);
  const StatePartition& p = prepass.partition;
  // Position c holds the representative lexer state of prepass class c. The final mapping back
  // relies on this order.
  const std::vector<std::uint64_t> queries(p.representatives.begin(), p.representatives.end());

  // The analysis view.
  const Clock::time_point view_start = Clock::now();
  // The estimate is repeated because the prepass may have merged many states. With 2000 tokens,
  // 1000 states give 2000000 pairs and a powerset, but 100 remaining classes give 200000, below
  // the default minimum, and the adaptive policy drops it.
  const std::uint64_t bounded_pairs = saturating_product(canonical.unique_tokens.size(), queries.size());
  double powerset_ms = 0;
  if (nfa_builds_powerset(settings.policy, bounded_pairs, settings.min_bounded_pairs)) {
    step = Clock::now();
    // The prepass candidate covers one byte per class. The view is walked with the canonical
    // tokens, so it is reused only if those bytes are exactly the active ones, and rebuilt over
    // all active bytes otherwise.
    if (!candidate || representative_bytes != stats.active_bytes)
      candidate = build_relevant_powerset(in.lexer, stats.active_bytes, active_ptr, nullptr);
    powerset_ms = ms_since(step);
  } else {
    // A candidate left over from the prepass would steer the view choice away from the direct
    // bounded view.
    candidate.reset();
  }
  // Both figures are taken now because the candidate is moved away just below.
  const bool probed = candidate.has_value();
  const std::uint64_t candidate_states = candidate ? candidate->configuration_count() : 0;
  ChosenView view = choose_view(in, closures, std::move(candidate), settings, queries, canonical.unique_tokens);
  st.analysis_view_build_ms = ms_since(view_start);
  if (profiling)
    platform::profile_line(
        "l2p_nfa_analysis_view",
        "partition=" + label + " policy=" + policy_name(settings.policy) + " selected=" + view_name(view.kind) +
            " bounded_pair_estimate=" + std::to_string(bounded_pairs) +
            " powerset_min_bounded_pairs=" + std::to_string(settings.min_bounded_pairs) +
            " powerset_probed=" + platform::format_bool(probed) + " powerset_states=" + std::to_string(candidate_states) +
            " powerset_max_states=" + std::to_string(settings.max_states) +
            " powerset_build_ms=" + platform::format_ms(powerset_ms) +
            " total_build_ms=" + platform::format_ms(st.analysis_view_build_ms));

  step = Clock::now();
  // The classes the tokens were merged under take precedence, and the compile-wide lexer classes
  // are asked for only without them. Either is then split to fit the view, whose columns may
  // differ from the lexer's.
  std::optional<ByteClassMap> given = grouped.dedup_map;
  if (!given)
    if (const ByteClassMap* hint = lexer_table_byte_classes(in)) given = *hint;
  const ByteClassMap byte_map = view_consistent_classes(given, view.table);
  st.byte_class_setup_ms = ms_since(step);

  step = Clock::now();
  // The rows are sized by the terminals in the view's outputs, so they can only be built once the
  // view exists. The time the caller spent on the follows is added to the same figure.
  const DisallowedFollowRows rows = build_disallowed_follows(view_terminal_count(view.table.outputs), follows);
  st.effective_follows_normalize_ms = follow_ms + ms_since(step);
  // Several prepass classes can map to one view state; each state is analysed once.
  const std::vector<std::uint64_t> starts = distinct_ascending(view.query_views);

  const bool vocab_first = nfa_vocab_first(canonical.unique_tokens.size(), starts.size());
  if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING"))
    platform::profile_line("epsilon_equivalence_order",
                           "partition=" + label + " dedup_tokens=" + std::to_string(canonical.unique_tokens.size()) +
                               " pre_states=" + std::to_string(starts.size()) +
                               " vocab_first=" + platform::format_bool(vocab_first));

  const VocabSide side{view.table, follows, byte_map};
  // Returns one representative view state per entry of `starts`, in the same order. With no starts
  // it returns nothing and leaves the confirmation flag unset.
  const auto exact_state_equiv = [&](std::span<const std::string_view> analysed) {
    if (starts.empty()) return std::vector<std::uint64_t>{};
    FastStateEquivOptions options;
    st.exact_rep_confirmation_used = large_fast_state_input(starts.size(), analysed.size());
    options.early_stop = st.exact_rep_confirmation_used ? EarlyStop::On : EarlyStop::FromEnvironment;
    options.collapse_on_stable = st.exact_rep_confirmation_used;
    return fast_state_equiv(view.table, analysed, starts, FollowRows::of_dense(rows), options);
  };
  VocabEquivResult token_classes;
  std::vector<std::uint64_t> exact;
  if (vocab_first) {
    step = Clock::now();
    token_classes = vocab_first_classes(in, side, canonical.unique_tokens, starts);
    st.vocab_equiv_ms = ms_since(step);
    // One token per class is enough for the states: tokens of a class behave alike from every
    // start, so the others could not separate two states.
    const std::vector<std::string_view> reps = representative_token_bytes(token_classes.classes, canonical.unique_tokens);
    step = Clock::now();
    exact = exact_state_equiv(reps);
    st.exact_state_equiv_ms = ms_since(step);
  } else {
    step = Clock::now();
    exact = exact_state_equiv(canonical.unique_tokens);
    st.exact_state_equiv_ms = ms_since(step);
    step = Clock::now();
    // The mirror case: equivalent starts behave alike for every token, so the tokens need scanning
    // only from the distinct representatives.
    token_classes = scan_tokens(side, canonical.unique_tokens, distinct_ascending(exact));
    st.vocab_equiv_ms = ms_since(step);
  }
  st.vocab_analysis_dfa_build_ms = token_classes.build_dfa_ms;

  // Prepass classes whose view states the exact equivalence merged become
  // one class, named by the first prepass class on the merged view state.
  step = Clock::now();
  out.token_partition = expanded_token_partition(token_classes.classes, canonical, tokens);
  // Both tables are indexed by view state, not by class; view states that are not starts keep the
  // marker.
  std::vector<std::uint64_t> representative_of_start(view.table.outputs.size(), NO_CLASS);
  for (std::size_t i = 0; i < starts.size(); ++i) representative_of_start[starts[i]] = exact[i];
  std::vector<std::uint64_t> first_class_of_view(view.table.outputs.size(), NO_CLASS);
  // Runs backwards so that the lowest class is written last and wins. With query views 5, 7, 5,
  // state 5 ends with class 0 and state 7 with class 1. If the exact step merged 7 into 5, all
  // three classes get 0.
  for (std::size_t c = view.query_views.size(); c-- > 0;) first_class_of_view[view.query_views[c]] = c;
  std::vector<std::uint64_t> exact_class(queries.size());
  for (std::size_t c = 0; c < queries.size(); ++c) {
    // The representative must itself be the view state of some query, otherwise there is no
    // prepass class to name the merged one; the check below stops in that case.
    const std::uint64_t r = representative_of_start[view.query_views[c]];
    if (r >= first_class_of_view.size() || first_class_of_view[r] == NO_CLASS)
      index_out_of_range(r, first_class_of_view.size());
    exact_class[c] = first_class_of_view[r];
  }
  // Carries the merges among prepass classes back to the lexer states through the prepass
  // partition, so `exact_class` needs exactly one entry per prepass class.
  out.state_partition = check_raw_quotient_against_exact(p, exact_class, nullptr);
  // Counts the states before the prepass, so that it can be compared with the final class count
  // below.
  st.initial_states_considered = tokens.query_states.size();
  st.exact_reps = out.state_partition.class_count();
  st.id_map_finalize_ms = ms_since(step);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
