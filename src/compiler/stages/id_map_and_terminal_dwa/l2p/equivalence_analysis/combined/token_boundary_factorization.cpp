/*
 * Merges classes of a given lexer-state partition and groups the vocabulary's tokens, looking at
 * one representative per prepass class. After the request is checked, a table to walk tokens over
 * is chosen, and the byte classes, the deduplicated tokens and the sorted source states are
 * derived from it. The state step has to run before the token step, because the representatives it
 * leaves are the token step's starts. Two state numberings are in play: a view has its own,
 * reached through a mapping, while the pruned table keeps the lexer's. Results are matched to
 * inputs by position, so those lists must keep their order between steps.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/token_boundary_factorization.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/driver_steps.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/disallowed_follows.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/shared/token_classes.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/fast/fast_state_equiv.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/raw_start_maps.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_analysis.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/partition_from_representatives.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_analysis_dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/walk_dfa_cache.hpp"
#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = DriverClock;

// Dereferences the prepass without a null test, so the caller has to rule out null first. The
// length test makes every lexer state index valid in `class_by_state`.
bool preconditions_hold(const CombinedEquivalenceRequest& in) {
  const StatePartition& prepass = *in.raw_partition;
  if (!in.active_terminals || prepass.class_by_state.size() != in.lexer.state_count() || prepass.class_count() == 0)
    return false;
  const std::vector<ds::VocabEntry>& entries = in.vocab.entries();
  return std::none_of(entries.begin(), entries.end(), [](const ds::VocabEntry& e) { return e.bytes.empty(); });
}

// The table the tokens are walked over, in both the forms its readers take.
struct BoundaryTable {
  // Tells later steps which numbering the table uses. When true, lexer states must be mapped to
  // view states before they are looked up; when false, lexer state numbers index the table
  // directly.
  bool is_view = false;
  AnalysisView view;  // the view itself, or the lexer table read as one
  RawLexerTable table;
};

// The state and token walks lex the rest of a token afresh from the lexer
// start wherever a terminal ends inside it, so the view keeps the steps of
// those rests too: a step no walk took reads as no transition, and two
// tokens differing only in such a rest would share a class.
BoundaryTable boundary_table(const CombinedEquivalenceRequest& in, std::span<const std::uint64_t> seeds,
                             std::span<const std::string_view> tokens) {
  const ActiveTerminals active = *in.active_terminals;
  BoundaryTable t;
  if (in.lexer.has_epsilon_targets()) {
    t.is_view = true;
    t.view = build_unbounded_token_analysis_view(in.lexer, automata::lexer::build_epsilon_closure_table(in.lexer),
                                                 seeds, tokens, &active, false, true);
    t.table = analysis_view_table(t.view);
    return t;
  }
  // The caller's dense table is used only if it holds exactly 256 cells per lexer state; otherwise
  // the transitions are expanded again from the lexer. The count is widened before multiplying so
  // that it cannot wrap in 32 bits.
  const bool dense = in.raw_table && in.raw_table->size() == std::uint64_t{in.lexer.state_count()} * 256;
  t.table = dense ? build_pruned_lexer_table_from_dense(in.raw_table, in.lexer, active)
                  : build_pruned_lexer_table(in.lexer, active);
  t.view = table_analysis_view(t.table);
  return t;
}

// The early stop with collapse for large inputs, else the environment's.
FastStateEquivOptions state_options(bool large_input, bool count_own_finals, const AnalysisDfaColumns* columns) {
  // `large_input` drives two options together: it forces the early stop and lets the run collapse
  // once stable. With small inputs the stop is left to the environment and collapsing stays off.
  FastStateEquivOptions options;
  options.early_stop = large_input ? EarlyStop::On : EarlyStop::FromEnvironment;
  options.collapse_on_stable = large_input;
  options.count_own_finals = count_own_finals;
  options.analysis_dfa = columns;
  return options;
}

// The answer at position i belongs to `queries[i]`, which is how the callers pair them. No queries
// give an empty answer without starting the walk.
std::vector<std::uint64_t> run_state_preset(const RawLexerTable& table, std::span<const std::string_view> tokens,
                                            std::span<const std::uint64_t> queries, const DisallowedFollowRows& rows,
                                            const FastStateEquivOptions& options) {
  if (queries.empty()) return {};
  return fast_state_equiv(table, tokens, queries, FollowRows::of_dense(rows), options);
}

// The length test runs before any byte is read, and the first token is the first one tested, so
// `front()` is never taken of an empty token. Two bytes are the minimum because the suffix after
// the shared byte must not be empty. For example "ab" and "ac" give 97, while "a" and "ab" give
// none.
std::optional<std::uint8_t> common_first_byte(std::span<const std::string_view> tokens) {
  if (tokens.empty()) return std::nullopt;
  for (std::string_view t : tokens)
    if (t.size() < 2 || t.front() != tokens.front().front()) return std::nullopt;
  return static_cast<std::uint8_t>(tokens.front().front());
}

// Bundles borrowed data only: references, spans and a pointer. The locals of the calling function
// they point to must outlive the use of this struct.
struct StateSideInputs {
  const BoundaryTable& table;
  std::span<const std::string_view> unique_tokens;
  std::span<const std::uint64_t> sources;
  const DisallowedFollowRows& rows;
  const AnalysisDfaColumns* columns;
  bool large_input;
};

// Sources alike when the states they reach on b are alike on the suffixes
// after b, or when neither moves on b.
std::vector<std::uint64_t> factorized_representatives(const StateSideInputs& in, std::uint8_t b,
                                                      std::string_view label) {
  // One flat table holds 256 cells per state, so source 3 on byte 97 reads cell 3 * 256 + 97 =
  // 865. `successors` stays parallel to the sources, with NO_TARGET kept for those that do not
  // move.
  const std::vector<std::uint32_t>& cells = *in.table.table.table;
  std::vector<std::uint32_t> successors;
  successors.reserve(in.sources.size());
  for (std::uint64_t s : in.sources) {
    const std::uint64_t at = s * 256 + b;
    if (at >= cells.size()) index_out_of_range(at, cells.size());
    successors.push_back(cells[at]);
  }
  std::vector<std::uint64_t> targets;
  for (std::uint32_t t : successors)
    if (t != NO_TARGET) targets.push_back(t);
  // Several sources may reach the same state; deduplication makes the walk judge that state once.
  targets = distinct_ascending(std::move(targets));
  std::vector<std::string_view> suffixes;
  suffixes.reserve(in.unique_tokens.size());
  for (std::string_view t : in.unique_tokens) suffixes.push_back(token_suffixes(t));
  // The queried states here are those already entered by consuming b, whereas the unfactorized
  // call queries the states a token starts in. That is the difference behind passing true for
  // `count_own_finals` here and false there.
  const std::vector<std::uint64_t> target_reps =
      run_state_preset(in.table.table, suffixes, targets, in.rows, state_options(in.large_input, true, in.columns));
  absl::btree_map<std::uint64_t, std::uint64_t> representative_of_target;
  for (std::size_t i = 0; i < targets.size() && i < target_reps.size(); ++i)
    representative_of_target[targets[i]] = target_reps[i];
  std::vector<std::optional<std::uint64_t>> keys;
  keys.reserve(successors.size());
  // The empty key stands for no move on b and forms a class like any other. `try_emplace` keeps
  // the first source for a key, which is the lowest because the sources ascend. For example,
  // sources 2, 5, 9 with successors 7, none, 8, where 8 is represented by 7, get keys 7, none, 7.
  absl::btree_map<std::optional<std::uint64_t>, std::uint64_t> source_of_key;
  for (std::size_t i = 0; i < successors.size(); ++i) {
    keys.push_back(optional_class_of_targets(successors[i], representative_of_target));
    source_of_key.try_emplace(keys.back(), in.sources[i]);
  }
  if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) {
    platform::profile_line("token_boundary_first_byte_factorization",
                           "partition=" + std::string(label) + " first_byte=" + std::to_string(b) +
                               " source_states=" + std::to_string(in.sources.size()) +
                               " prefix_targets=" + std::to_string(targets.size()) +
                               " behavior_classes=" + std::to_string(source_of_key.size()));
  }
  // Every key was entered in the loop above, so each lookup finds its source. The result is
  // parallel to the sources; the example above yields 2, 5, 2.
  std::vector<std::uint64_t> out;
  out.reserve(keys.size());
  for (const std::optional<std::uint64_t>& key : keys) out.push_back(lookup_optional_keys(key, source_of_key));
  return out;
}

// Prepass classes merge when their representatives' view states were found
// alike; the first such class in class order leads.
StatePartition view_state_partition(const StatePartition& prepass, std::span<const std::uint64_t> view_states,
                                    std::span<const std::uint64_t> sources,
                                    std::span<const std::uint64_t> representatives) {
  absl::btree_map<std::uint64_t, std::uint64_t> representative_of_source;
  for (std::size_t i = 0; i < sources.size() && i < representatives.size(); ++i)
    representative_of_source[sources[i]] = representatives[i];
  // A class is resolved in three hops: class to view state, view state to its representative, and
  // representative to the first class carrying that view state. With view states 4, 6, 4 for
  // classes 0, 1, 2 and 6 represented by 4, `exact` becomes 0, 0, 0.
  absl::btree_map<std::uint64_t, std::uint64_t> first_class_of_view_state;
  for (std::size_t k = 0; k < view_states.size(); ++k) first_class_of_view_state.try_emplace(view_states[k], k);
  std::vector<std::uint64_t> exact(view_states.size());
  for (std::size_t k = 0; k < view_states.size(); ++k)
    exact[k] = compose_ordered_maps(view_states[k], representative_of_source, first_class_of_view_state);
  return check_raw_quotient_against_exact(prepass, exact, &prepass.representatives);
}

// Pairs the prepass representatives with the results for the sorted
// sources position by position: the two orders agree only when the
// representatives ascend, as the global token-position quotient's do.
StatePartition table_state_partition(const StatePartition& prepass, std::span<const std::uint64_t> queries,
                                     std::span<const std::uint64_t> representatives, std::uint64_t n) {
  // The comparison is strict, so a repeated representative stops as well. Sorting and
  // deduplicating then leave the list unchanged, which is what makes position k mean the same
  // state in `queries` and `representatives`.
  for (std::size_t k = 1; k < queries.size(); ++k)
    if (queries[k - 1] >= queries[k]) internal_stop("prepass representatives must ascend");
  return partition_from_representatives(queries, representatives, n, &prepass);
}

// Classes are lists of positions in `tokens`, not token ids. A single token needs no comparison
// and forms the class holding position 0, with a build time of zero.
VocabEquivResult view_token_classes(const AnalysisView& view, std::span<const std::string_view> tokens,
                                    std::span<const std::uint64_t> starts, const DisallowedFollows& follows,
                                    const ByteClassMap& byte_map, VocabAnalysisDfaSlot& slot) {
  if (tokens.empty()) return {};
  if (tokens.size() == 1) return {{{0}}, 0.0};
  VocabWalkDfaCache cache;
  return vocab_equiv(view, tokens, starts, follows, &byte_map, nullptr, &slot, &cache);
}

}  // namespace

// Each empty return comes before the table is built, so declining costs little and leaves the
// request to another route. The null test must stay ahead of `preconditions_hold`, which
// dereferences the partition.
std::optional<CombinedEquivalenceResult> token_boundary_first_byte_factorization(const CombinedEquivalenceRequest& in,
                                                                                 const DisallowedFollows& follows,
                                                                                 double follow_ms) {
  if (in.raw_partition == nullptr || !preconditions_hold(in)) return std::nullopt;
  const StatePartition& prepass = *in.raw_partition;
  const std::uint32_t n = in.lexer.state_count();
  CombinedEquivalenceResult out;
  L2pEquivalenceStats& st = out.stats;

  Clock::time_point step = Clock::now();
  const VocabTokenList tokens = collect_vocab_tokens(in.lexer, in.vocab, nullptr);
  if (tokens.token_bytes.empty()) return std::nullopt;
  count_long_tokens(tokens.token_bytes, st);
  st.max_token_len = token_statistics(tokens.token_bytes).max_length;
  st.prepare_inputs_ms = ms_since(step);
  std::vector<std::uint64_t> prepass_reps(prepass.representatives.begin(), prepass.representatives.end());
  // The representatives seed the view and index the table further down, so they are checked
  // against the state count before either use.
  if (std::any_of(prepass_reps.begin(), prepass_reps.end(), [&](std::uint64_t r) { return r >= n; }))
    return std::nullopt;

  step = Clock::now();
  const BoundaryTable table = boundary_table(in, prepass_reps, tokens.token_bytes);
  st.analysis_view_build_ms = ms_since(step);

  // Built once, before the follow rows are timed; the state walks and the
  // token grouping share it.
  const TokenStatistics token_stats = token_statistics(tokens.token_bytes);
  VocabAnalysisDfaSlot slot;
  slot.place(build_active_merged_vocab_analysis_dfa(table.view, token_stats.active_bytes));
  // `analysis_dfa` is a reference obtained from `slot`, and the same slot goes to the token
  // grouping near the end, so it has to live as long as both uses.
  const VocabAnalysisDfa& analysis_dfa = slot.get_or_build(table.view);
  const std::unique_ptr<const AnalysisDfaColumns> columns = analysis_dfa_columns(analysis_dfa);

  step = Clock::now();
  // Declared outside the condition because `rows` is a reference and may bind to it. Rows are
  // built here only when the request brings no shared ones.
  DisallowedFollowRows own_rows;
  if (in.shared_rows == nullptr) own_rows = build_disallowed_follows(view_terminal_count(table.table.outputs), follows);
  const DisallowedFollowRows& rows = in.shared_rows != nullptr ? *in.shared_rows : own_rows;
  st.effective_follows_normalize_ms = follow_ms + ms_since(step);

  step = Clock::now();
  const ByteClassMap byte_map = analysis_dfa.byte_class;
  st.byte_class_setup_ms = ms_since(step);

  step = Clock::now();
  // Tokens that spell the same sequence of byte classes collapse into one. If bytes x and y share
  // a class, "xa" and "ya" are analysed once; `unique_index` is kept to spread the result over the
  // original tokens later.
  const TokenDedup unique = dedup_tokens_by_byte_map(tokens.token_bytes, byte_map);
  st.token_dedup_ms = ms_since(step);

  // One entry per prepass class, in class order, and repeats are possible when two representatives
  // map to the same view state. `sources` drops those repeats, so the two lists are not parallel.
  const std::vector<std::uint64_t> view_states =
      table.is_view ? map_raw_starts_bounded(table.view, prepass_reps) : std::vector<std::uint64_t>{};
  const std::vector<std::uint64_t> sources = distinct_ascending(table.is_view ? view_states : prepass_reps);
  // With fewer than two sources there is nothing to tell apart, so the size test is not even
  // asked.
  const bool large_input = sources.size() >= 2 && large_fast_state_input(sources.size(), unique.unique_tokens.size());

  step = Clock::now();
  const StateSideInputs state_in{table, unique.unique_tokens, sources, rows, columns.get(), large_input};
  // The shared byte is looked for after deduplication, so the test sees the distinct tokens only.
  // The table form skips the factorization and walks whole tokens.
  const std::optional<std::uint8_t> first = table.is_view ? common_first_byte(unique.unique_tokens) : std::nullopt;
  const std::vector<std::uint64_t> representatives =
      first ? factorized_representatives(state_in, *first, in.partition_label)
            : run_state_preset(table.table, unique.unique_tokens, sources, rows,
                               state_options(large_input, false, columns.get()));
  st.exact_state_equiv_ms = ms_since(step);

  // The view form must translate view states back to prepass classes, while in the table form the
  // queried states are already lexer states.
  out.state_partition = table.is_view ? view_state_partition(prepass, view_states, sources, representatives)
                                      : table_state_partition(prepass, prepass_reps, representatives, n);

  // The token walk runs on `table.view`, so its starts must be in that table's numbering: view
  // states from the state step, or lexer states from the merged partition. `representatives` has
  // one entry per source, so merged sources repeat and are reduced to distinct starts.
  std::vector<std::uint64_t> starts;
  if (table.is_view) {
    starts = representatives;
  } else {
    starts.assign(out.state_partition.representatives.begin(), out.state_partition.representatives.end());
  }
  if (starts.size() >= 2) starts = distinct_ascending(std::move(starts));
  step = Clock::now();
  const VocabEquivResult classes = view_token_classes(table.view, unique.unique_tokens, starts, follows, byte_map, slot);
  // The classes so far cover distinct tokens; this step gives each original token the class of its
  // distinct form, and the next one turns positions into token ids.
  const TokenClasses expanded = expand_classes_to_tokens(classes.classes, unique.unique_index, unique.unique_tokens.size());
  st.vocab_equiv_ms = ms_since(step);
  step = Clock::now();
  out.token_partition = partition_from_member_sets(expanded, tokens.token_ids, tokens.max_token_id);
  st.id_map_finalize_ms = ms_since(step);

  // This route has a single reduction ahead of the exact one, so three counters report the same
  // prepass class count and the maximum-length stage is marked as skipped.
  st.initial_states_considered = st.restricted_observation_reps = st.max_length_reps = prepass.class_count();
  st.vocab_analysis_dfa_build_ms = classes.build_dfa_ms;
  st.exact_reps = out.state_partition.class_count();
  st.max_length_skipped = true;
  st.exact_rep_confirmation_used = large_input;
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
