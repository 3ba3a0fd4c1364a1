/*
 * Groups lexer states and vocabulary tokens that the L2P build may treat alike, and returns both
 * partitions with timings and counts. run_combined_equivalence normalizes the follow sets if
 * needed and then tries its routes in a fixed order, the special ones first and compat_path last.
 * compat_path prunes the lexer table, merges tokens and states with cheap passes, and runs the
 * exact state and token analyses on what is left. Its results are then expanded back to all lexer
 * states and token ids, so class numbers from one stage must stay aligned with those of the next.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/combined_equivalence.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/driver_steps.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/nfa_path.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/raw_quotient_path.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/token_boundary_factorization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/compat_quotient.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/disallowed_follows.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/shared/token_classes.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"
#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// The counters are cumulative: a token of 20 bytes adds one to each of the counters for more than
// 4, 8 and 16 bytes.
void count_long_tokens(std::span<const std::string_view> tokens, L2pEquivalenceStats& stats) {
  for (std::string_view t : tokens) {
    stats.token_len_gt_4 += t.size() > 4;
    stats.token_len_gt_8 += t.size() > 8;
    stats.token_len_gt_16 += t.size() > 16;
    stats.token_len_gt_32 += t.size() > 32;
    stats.token_len_gt_64 += t.size() > 64;
  }
}

void take_pass_statistics(const StateEquivalencePassesResult& run, L2pEquivalenceStats& stats) {
  stats.restricted_observation_state_equiv_ms = run.restricted_observation_state_equiv_ms;
  stats.max_length_state_equiv_ms = run.max_length_state_equiv_ms;
  stats.restricted_observation_reps = run.restricted_observation_reps;
  stats.max_length_reps = run.max_length_reps;
  stats.max_length_skipped = run.max_length_skipped;
}

// Several queries can share one exact representative; compat_path uses this so that the token walk
// starts from each representative just once.
std::vector<std::uint64_t> distinct_ascending(std::vector<std::uint64_t> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

VocabEquivResult table_token_classes(const RawLexerTable& table, std::span<const std::string_view> tokens,
                                     std::span<const std::uint64_t> starts, const DisallowedFollows& follows,
                                     const ByteClassMap& byte_map, const ActiveTerminals* active) {
  if (tokens.empty()) return {};
  // One token is one class, however long: the walks would cost the square
  // of its length.
  if (tokens.size() == 1) return {{{0}}, 0.0};
  return vocab_equiv(table_analysis_view(table), tokens, starts, follows, &byte_map, active);
}

// Under the identity byte map only equal byte strings are merged, so each unique string becomes a
// class of its own and the expansion puts all ids with that string into it.
StatePartition distinct_bytes_token_partition(const VocabTokenList& tokens) {
  const TokenDedup dedup = dedup_tokens_by_byte_map(tokens.token_bytes, identity_byte_map());
  TokenClasses unique(dedup.unique_tokens.size());
  for (std::uint64_t u = 0; u < unique.size(); ++u) unique[u] = {u};
  return expanded_token_partition(unique, dedup, tokens);
}

// A filled dense table is handed over as it is. Without one the table argument is null and the
// state-major transitions are passed in its place.
std::unique_ptr<const AnalysisDfaColumns> analysis_dfa_columns(const VocabAnalysisDfa& dfa) {
  ByteClasses classes{dfa.byte_class, static_cast<std::uint32_t>(dfa.class_count)};
  if (dfa.dense_transitions && !dfa.dense_transitions->empty())
    return std::make_unique<const AnalysisDfaColumns>(dfa.state_count(), dfa.dense_transitions, classes);
  return std::make_unique<const AnalysisDfaColumns>(dfa.state_count(), nullptr, classes,
                                                    dfa.state_major_transitions());
}

// The classes hold indices of unique tokens. They are first expanded through unique_index to
// positions in the collected list and then mapped to token ids, so tokens merged as duplicates end
// up in the same class.
StatePartition expanded_token_partition(const TokenClasses& classes, const TokenDedup& canonical,
                                        const VocabTokenList& tokens) {
  return partition_from_member_sets(
      expand_classes_to_tokens(classes, canonical.unique_index, canonical.unique_tokens.size()), tokens.token_ids,
      tokens.max_token_id);
}

namespace {

using Clock = DriverClock;

bool has_epsilon_moves(const automata::lexer::DFA& lexer) {
  return std::any_of(lexer.states.begin(), lexer.states.end(),
                     [](const automata::lexer::DfaState& s) { return !s.epsilon_targets.empty(); });
}

// Every lexer state its own class, every distinct byte string its own token
// class: exact for any lexer, only larger than real classes.
CombinedEquivalenceResult identity_equivalence_fallback(const CombinedEquivalenceRequest& in) {
  CombinedEquivalenceResult out;
  const std::uint32_t n = in.lexer.state_count();
  std::vector<std::uint32_t> classes(n);
  for (std::uint32_t s = 0; s < n; ++s) classes[s] = s;
  out.state_partition = state_partition_from_classes(std::move(classes), n);
  const VocabTokenList tokens = collect_vocab_tokens(in.lexer, in.vocab, nullptr);
  out.token_partition = distinct_bytes_token_partition(tokens);
  out.stats.initial_states_considered = n;
  out.stats.exact_reps = n;
  count_long_tokens(tokens.token_bytes, out.stats);
  // This route does not run token_statistics, so the longest length is taken here.
  for (std::string_view t : tokens.token_bytes) out.stats.max_token_len = std::max<std::uint64_t>(out.stats.max_token_len, t.size());
  return out;
}

// The first caller fills the shared slot from its own table and later callers get those same
// columns, even if their table differs. A caller must therefore check that the columns match
// before using them. The slot keeps ownership; the returned pointer is only borrowed.
const AnalysisDfaColumns* filled_analysis_slot(LazySlot* slot, const RawLexerTable& table) {
  if (slot == nullptr) return nullptr;
  std::call_once(slot->once, [&] {
    slot->value = std::make_shared<const AnalysisDfaColumns>(table.state_count(), table.table,
                                                             compute_table_byte_classes(table));
  });
  return static_cast<const AnalysisDfaColumns*>(slot->value.get());
}

// The cheap passes coarsen the states before the exact equivalence; they
// refine the start partition, so a state outside it stays outside.
StateEquivalencePassesResult run_prepass(const CombinedEquivalenceRequest& in, bool include_max_length, const RawLexerTable& table,
                    const ByteClassMap& byte_map) {
  const pipeline::StateEquivPassList passes = l2p_state_equiv_pass_list(include_max_length);
  const ActiveTerminals active = in.active_terminals.value_or(std::span<const std::uint8_t>{});
  return run_state_equivalence_passes(in.lexer, in.vocab, in.start_partition, in.active_terminals ? &active : nullptr,
                                      true, passes, &table, &byte_map);
}

// The representatives run parallel to the queries: entry i answers query i, and compat_path
// indexes them by prepass class.
struct ExactRun {
  std::vector<std::uint64_t> representatives;
  bool large_input = false;
};

// Bundles what the exact state and token analyses share. The pointers borrow locals of compat_path
// or data of its request, so an instance must not outlive that call. own_table tells whether table
// is the lexer table itself or a quotient numbered by prepass class; columns and active are passed
// on only for the former.
struct CompatAnalysis {
  const RawLexerTable* table = nullptr;
  std::vector<std::uint64_t> queries;
  bool own_table = true;
  const DisallowedFollowRows* rows = nullptr;
  const AnalysisDfaColumns* columns = nullptr;  // only on the own table, when its classes were reused
  const ActiveTerminals* active = nullptr;
  const ByteClassMap* byte_map = nullptr;
  const DisallowedFollows* follows = nullptr;
};

ExactRun exact_state_equiv(const CompatAnalysis& a, std::span<const std::string_view> tokens) {
  ExactRun run;
  // With no queries there are no representatives either, and the table is not touched.
  if (a.queries.empty()) return run;
  FastStateEquivOptions options;
  // The columns are indexed by states of the lexer table, so a quotient with its own numbering
  // must run without them.
  options.analysis_dfa = a.own_table ? a.columns : nullptr;
  run.large_input = large_fast_state_input(a.queries.size(), tokens.size());
  // Large inputs force early stopping and collapsing once stable; for smaller ones the environment
  // decides about the early stop.
  options.early_stop = run.large_input ? EarlyStop::On : EarlyStop::FromEnvironment;
  options.collapse_on_stable = run.large_input;
  run.representatives = fast_state_equiv(*a.table, tokens, a.queries, FollowRows::of_dense(*a.rows), options);
  return run;
}

VocabEquivResult token_equiv(const CompatAnalysis& a, std::span<const std::string_view> tokens,
                             std::span<const std::uint64_t> starts) {
  return table_token_classes(*a.table, tokens, starts, *a.follows, *a.byte_map, a.own_table ? a.active : nullptr);
}

// Turns the groups of exact equivalence into a partition of all n lexer states. Without a start
// partition the group members are the states themselves. With one, they are representatives of
// start classes, and each brings its whole class along: start classes {0, 3} and {1, 4} with
// representatives 0 and 1, grouped as {0, 1}, give one class {0, 1, 3, 4} with representative 0.
StatePartition group_partition(const absl::btree_map<std::uint64_t, absl::btree_set<std::uint64_t>>& groups,
                               std::uint32_t n, const StatePartition* start) {
  StatePartition p;
  p.class_by_state.assign(n, NO_CLASS);
  if (start == nullptr) {
    for (const auto& [rep, members] : groups) {
      if (members.empty()) internal_stop("state class must be non-empty");
      const std::uint32_t k = p.class_count();
      p.members.emplace_back();
      for (std::uint64_t s : members) {
        if (s >= n) index_out_of_range(s, n);
        p.class_by_state[s] = k;
        p.members[k].push_back(static_cast<std::uint32_t>(s));
      }
      // The members come from an ordered set, so the first one is the least.
      p.representatives.push_back(p.members[k].front());
    }
    return p;
  }
  absl::btree_map<std::uint64_t, std::uint32_t> group_of;  // member -> group number
  std::uint32_t k = 0;
  for (const auto& [rep, members] : groups) {
    for (std::uint64_t s : members) group_of[s] = k;
    ++k;
  }
  p.members.resize(k);
  p.representatives.assign(k, NO_CLASS);
  for (std::uint32_t s = 0; s < n && s < start->class_by_state.size(); ++s) {
    const std::uint32_t c = start->class_by_state[s];
    // A state outside the start partition keeps NO_CLASS in the result too.
    if (c == NO_CLASS || c >= start->class_count()) continue;
    auto it = group_of.find(start->representatives[c]);
    if (it == group_of.end()) continue;
    // States are visited in ascending order, so the group takes the representative of the start
    // class that holds its lowest state.
    if (p.members[it->second].empty()) p.representatives[it->second] = start->representatives[c];
    p.class_by_state[s] = it->second;
    p.members[it->second].push_back(s);
  }
  return p;
}

// Runs the full analysis on a dense lexer table in stages that depend on each other: the byte
// classes decide which tokens merge, the merged tokens decide which passes run, and the prepass
// partition decides which table and queries the exact analyses use. follow_ms is time already
// spent by the caller and is added to the follow statistic.
CombinedEquivalenceResult compat_path(const CombinedEquivalenceRequest& in, const DisallowedFollows& follows,
                                      double follow_ms) {
  CombinedEquivalenceResult out;
  L2pEquivalenceStats& st = out.stats;
  const std::uint32_t n = in.lexer.state_count();
  // A raw table is used only if it has 256 cells for each state, 2560 for 10 states. The product
  // is taken in 64 bits so that it cannot wrap.
  const bool raw_present = in.raw_table && in.raw_table->size() == std::uint64_t{n} * 256;

  Clock::time_point step = Clock::now();
  RawLexerTable lexer_table;
  if (in.active_terminals) {
    lexer_table = raw_present ? build_pruned_lexer_table_from_dense(in.raw_table, in.lexer, *in.active_terminals)
                              : build_pruned_lexer_table(in.lexer, *in.active_terminals);
  } else {
    lexer_table = build_raw_lexer_table(in.lexer);
    // Only the transitions are replaced; the outputs built from the lexer stay.
    if (raw_present) lexer_table.table = in.raw_table;
  }
  st.analysis_view_build_ms = ms_since(step);

  step = Clock::now();
  const VocabTokenList tokens = collect_vocab_tokens(in.lexer, in.vocab, in.start_partition);
  count_long_tokens(tokens.token_bytes, st);
  st.prepare_inputs_ms = ms_since(step);

  step = Clock::now();
  const AnalysisDfaColumns* slot = filled_analysis_slot(in.shared_analysis_dfa, lexer_table);
  st.raw_analysis_base_init_ms = in.carried_ms + ms_since(step);

  step = Clock::now();
  // The slot may have been filled from a different table, and byte classes of another table could
  // merge bytes that this one keeps apart. Without a match they are computed afresh.
  const bool reuse_slot = slot != nullptr && analysis_dfa_matches(*slot, lexer_table);
  const ByteClassMap byte_map =
      reuse_slot ? slot->byte_classes().class_of_byte : compute_table_byte_classes(lexer_table).class_of_byte;
  st.byte_class_setup_ms = ms_since(step);

  step = Clock::now();
  // Tokens that read the same after each byte is replaced by its class are merged: if a and b
  // share a class, "ab" and "ba" are analysed once.
  const TokenDedup canonical = dedup_tokens_by_byte_map(tokens.token_bytes, byte_map);
  st.token_dedup_ms = ms_since(step);

  const TokenStatistics stats = token_statistics(canonical.unique_tokens);
  st.max_token_len = stats.max_length;
  const bool include_max_length =
      include_max_length_pass(in.partition_label, tokens.query_states.size(), n, stats);
  const StateEquivalencePassesResult prepass = run_prepass(in, include_max_length, lexer_table, byte_map);
  take_pass_statistics(prepass, st);
  const StatePartition& p = prepass.partition;

  std::optional<RawLexerTable> quotient;
  // Only a partition certified as a congruence over the bytes that occur in the tokens may become
  // a smaller table. Otherwise the exact analyses run on the full lexer table, from the class
  // representatives.
  if (certify_partition_congruence(lexer_table, p, stats.active_bytes)) quotient = remap_quotient_targets(lexer_table, p);
  CompatAnalysis a;
  a.follows = &follows;
  a.byte_map = &byte_map;
  const ActiveTerminals active = in.active_terminals.value_or(std::span<const std::uint8_t>{});
  a.active = in.active_terminals ? &active : nullptr;
  a.columns = reuse_slot ? slot : nullptr;
  if (quotient) {
    a.table = &*quotient;
    a.own_table = false;
    // Quotient states are numbered by prepass class, and the other branch lists representatives in
    // class order. Either way query c stands for class c, which the mapping back at the end relies
    // on.
    for (std::uint64_t q = 0; q < p.class_count(); ++q) a.queries.push_back(q);
  } else {
    a.table = &lexer_table;
    for (std::uint32_t r : p.representatives) a.queries.push_back(r);
  }

  step = Clock::now();
  // The rows are sized by the terminal count of the chosen table, so this has to follow the choice
  // between lexer table and quotient.
  const DisallowedFollowRows rows = build_disallowed_follows(view_terminal_count(a.table->outputs), follows);
  a.rows = &rows;
  st.effective_follows_normalize_ms = follow_ms + ms_since(step);

  const bool vocab_first = combined_vocab_first(canonical.unique_tokens.size(), a.queries.size());
  if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) {
    platform::profile_line("combined_equivalence_order",
                           "partition=" + std::string(in.partition_label) +
                               " dedup_tokens=" + std::to_string(canonical.unique_tokens.size()) +
                               " pre_states=" + std::to_string(a.queries.size()) +
                               " vocab_first=" + platform::format_bool(vocab_first));
  }

  VocabEquivResult token_classes;
  ExactRun exact;
  // Whichever analysis runs first shrinks the input of the second. Tokens first leaves one
  // representative token per class for the state analysis; states first leaves only the distinct
  // representatives as starts for the token walk.
  if (vocab_first) {
    step = Clock::now();
    token_classes = token_equiv(a, canonical.unique_tokens, a.queries);
    st.vocab_equiv_ms = ms_since(step);
    const std::vector<std::string_view> reps = representative_token_bytes(token_classes.classes, canonical.unique_tokens);
    step = Clock::now();
    exact = exact_state_equiv(a, reps);
    st.exact_state_equiv_ms = ms_since(step);
  } else {
    step = Clock::now();
    exact = exact_state_equiv(a, canonical.unique_tokens);
    st.exact_state_equiv_ms = ms_since(step);
    const std::vector<std::uint64_t> starts = distinct_ascending(exact.representatives);
    step = Clock::now();
    token_classes = token_equiv(a, canonical.unique_tokens, starts);
    st.vocab_equiv_ms = ms_since(step);
  }
  st.vocab_analysis_dfa_build_ms = token_classes.build_dfa_ms;
  st.exact_rep_confirmation_used = exact.large_input;

  step = Clock::now();
  out.token_partition = expanded_token_partition(token_classes.classes, canonical, tokens);
  // The exact query standing for a collected query state is its prepass
  // class: quotient state and representative alike are numbered by class.
  std::vector<std::uint64_t> exact_of_query;
  exact_of_query.reserve(tokens.query_states.size());
  for (std::uint64_t q : tokens.query_states) {
    const std::uint32_t c = q < p.class_by_state.size() ? p.class_by_state[q] : NO_CLASS;
    // A query state without a class, or with one that has no exact result, stops the build here
    // instead of reading past the representatives.
    if (c == NO_CLASS || c >= exact.representatives.size()) index_out_of_range(c, exact.representatives.size());
    exact_of_query.push_back(exact.representatives[c]);
  }
  const auto groups = representative_classes(tokens.query_states, exact_of_query);
  st.exact_reps = groups.size();
  // With a start partition the groups hold only its representatives, so it is passed along to
  // bring the other members back in.
  out.state_partition = group_partition(groups, n, in.start_partition);
  st.initial_states_considered = tokens.query_states.size();
  st.id_map_finalize_ms = ms_since(step);
  return out;
}

}  // namespace

TokenStatistics token_statistics(std::span<const std::string_view> tokens) {
  TokenStatistics s;
  for (std::string_view t : tokens) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise become a negative
    // index.
    for (char ch : t) s.active_bytes[static_cast<std::uint8_t>(ch)] = true;
    s.max_length = std::max<std::uint64_t>(s.max_length, t.size());
    s.total_length += t.size();
  }
  s.active_byte_count = static_cast<std::uint64_t>(std::count(s.active_bytes.begin(), s.active_bytes.end(), true));
  return s;
}

// Decides whether the max-length pass is worth running. A listed partition label rules it out, and
// so does a query set of at most 8192 states that is smaller than the lexer: 8000 of 10000 states
// skip it, 8000 of 8000 go on to the length test. There the total token length must exceed the
// longest length times the number of active bytes; with 10 and 50 the total must be at least 501.
bool include_max_length_pass(std::string_view label, std::uint64_t query_states, std::uint64_t lexer_states,
                             const TokenStatistics& stats) {
  if (l1::skip_max_length_partition_listed(label)) return false;
  if (query_states <= 8192 && query_states < lexer_states) return false;
  // The product is formed in 128 bits and capped at the 64-bit maximum, since a wrapped value
  // could give a small bound and let the pass in by mistake.
  const unsigned __int128 product = static_cast<unsigned __int128>(stats.max_length) * stats.active_byte_count;
  const std::uint64_t bound = product > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(product);
  return stats.total_length > bound;
}

// Both limits must be reached: 8192 unique tokens with 255 queries still run the state analysis
// first.
bool combined_vocab_first(std::uint64_t canonical_tokens, std::uint64_t exact_queries) {
  return canonical_tokens >= 8192 && exact_queries >= 256;
}

pipeline::StateEquivPassList l2p_state_equiv_pass_list(bool include_max_length) {
  using pipeline::StateEquivPass;
  pipeline::StateEquivPassList defaults = {StateEquivPass::RestrictedObservation};
  if (include_max_length) defaults.push_back(StateEquivPass::MaxLength);
  const pipeline::StateEquivPassList configured =
      pipeline::state_equiv_passes_from_env("QUARVEL_L2P_STATE_EQUIV_PASSES", defaults);
  // RestrictedObservation comes first whatever is configured. The configured list only decides
  // whether MaxLength follows; other passes in it are dropped.
  pipeline::StateEquivPassList out = {StateEquivPass::RestrictedObservation};
  for (StateEquivPass pass : configured)
    if (pass == StateEquivPass::MaxLength) out.push_back(pass);
  return out;
}

// Turns classes of positions into a partition over ids, numbering the classes by their least id.
// With ids 7, 3, 5 and classes {0} and {1, 2}, the mapped sets are {7} and {3, 5}, so {3, 5}
// becomes class 0 with representative 3 and {7} becomes class 1.
StatePartition partition_from_member_sets(const std::vector<std::vector<std::uint64_t>>& classes,
                                          std::span<const std::uint32_t> ids, std::uint32_t max_id) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> mapped;
  mapped.reserve(classes.size());
  for (const std::vector<std::uint64_t>& c : classes) mapped.push_back(map_members_with_minimum(c, ids));
  std::stable_sort(mapped.begin(), mapped.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  StatePartition p;
  // The table covers 0 to max_id, and ids that no class names keep NO_CLASS. If max_id is NO_CLASS
  // the table stays empty, and the range check below stops on the first member.
  if (max_id != NO_CLASS) p.class_by_state.assign(std::size_t{max_id} + 1, NO_CLASS);
  for (auto& [least, members] : mapped) {
    const std::uint32_t k = p.class_count();
    for (std::uint32_t id : members) {
      if (id >= p.class_by_state.size()) index_out_of_range(id, p.class_by_state.size());
      p.class_by_state[id] = k;
    }
    p.members.push_back(std::move(members));
    p.representatives.push_back(least);
  }
  return p;
}

// Gives each distinct id a class of its own in ascending order. Ids 5, 2, 5 with max_id 5 give
// class 0 for 2, class 1 for 5, and a table of six entries.
StatePartition singleton_partition(std::span<const std::uint32_t> ids, std::uint32_t max_id) {
  std::vector<std::uint32_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  StatePartition p;
  if (max_id != NO_CLASS) p.class_by_state.assign(std::size_t{max_id} + 1, NO_CLASS);
  for (std::uint32_t id : sorted) {
    if (id >= p.class_by_state.size()) index_out_of_range(id, p.class_by_state.size());
    // The class number is read before the member list is pushed, so it is the index the new class
    // is about to get.
    p.class_by_state[id] = p.class_count();
    p.members.push_back({id});
    p.representatives.push_back(id);
  }
  return p;
}

// Chooses the route for one request. The order matters: the factorization is tried before anything
// else, lexers with epsilon moves must branch off before the table-based routes, and compat_path
// takes what the others leave. The factorization and the raw quotient may decline by returning
// nothing, and control then falls through to the next test.
CombinedEquivalenceResult run_combined_equivalence(const CombinedEquivalenceRequest& in) {
  const Clock::time_point start = Clock::now();
  // Declared outside the branch because follows may point to it for the rest of the call.
  DisallowedFollows normalized;
  const DisallowedFollows* follows = &in.follow_map;
  if (!in.follows_normalized) {
    normalized = follow_sets_without_terminal(in.follow_map, in.ignored_terminal);
    follows = &normalized;
  }
  const double follow_ms = ms_since(start);
  if (in.compat_path && in.raw_partition != nullptr) {
    std::optional<CombinedEquivalenceResult> factored =
        token_boundary_first_byte_factorization(in, *follows, follow_ms);
    if (factored) return *std::move(factored);
  }
  if (!in.compat_path) return identity_equivalence_fallback(in);
  if (has_epsilon_moves(in.lexer)) return nfa_path_equivalence(in, *follows, follow_ms);
  const std::uint64_t cells = std::uint64_t{in.lexer.state_count()} * 256;
  // The raw quotient needs both a terminal filter and a dense table of exactly 256 cells per
  // state; without either the request goes straight to compat_path.
  if (in.active_terminals && in.raw_table && in.raw_table->size() == cells) {
    std::optional<CombinedEquivalenceResult> raw = raw_quotient_equivalence(in, *follows, follow_ms);
    if (raw) return *std::move(raw);
  }
  return compat_path(in, *follows, follow_ms);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
