/*
 * Computes the token and lexer-state partitions straight from the raw table, which the request
 * must carry together with the active terminals. Size gates decide first whether the path applies.
 * One label then normally takes a shortcut through the byte its tokens share; the others group
 * lexer states by a restricted observation, build a quotient table with one state per group and
 * run the exact equivalence on that. Tokens are merged under the quotient's byte classes
 * beforehand, and the results are carried back to the original tokens and states at the end. None
 * means that a gate, the shortcut or the observation refused.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/raw_quotient_path.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/driver_steps.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/compat_quotient.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/disallowed_follows.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/shared/token_classes.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/fast/fast_state_equiv.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/raw_restricted_observation.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_analysis_dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = DriverClock;

bool profiling() { return platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING"); }

// The common first byte of the tokens when every one has at least two bytes.
std::optional<std::uint8_t> shared_first_byte(std::span<const std::string_view> tokens) {
  if (tokens.empty()) return std::nullopt;
  // The zero byte only stands in for an empty first token, which the loop then refuses for its
  // length.
  const char first = tokens.front().empty() ? '\0' : tokens.front().front();
  for (std::string_view t : tokens)
    if (t.size() < 2 || t.front() != first) return std::nullopt;
  return static_cast<std::uint8_t>(first);
}

// With one first byte shared by every token, a state's behaviour is settled by where that byte
// leads. The equivalence therefore runs on the distinct targets and the token suffixes, and each
// state afterwards takes the class of its target. Answers none when the tokens share no first byte
// or one of them is shorter than two bytes.
std::optional<CombinedEquivalenceResult> first_byte_factorization(const CombinedEquivalenceRequest& in,
                                                                  const VocabTokenList& tokens,
                                                                  const DisallowedFollows& follows, double follow_ms,
                                                                  CombinedEquivalenceResult out) {
  const std::optional<std::uint8_t> first = shared_first_byte(tokens.token_bytes);
  if (!first) return std::nullopt;
  const std::uint8_t b = *first;
  const std::uint32_t n = in.lexer.state_count();
  const std::vector<std::uint32_t>& raw = *in.raw_table;
  // Holds the targets of whichever byte is shared, ascending and without repeats: if states 0 to 3
  // lead to 5, nowhere, 5 and 9, it becomes 5, 9. The sort must come before unique, which drops
  // only neighbouring duplicates.
  std::vector<std::uint64_t> quote_targets;
  for (std::uint64_t s = 0; s < n; ++s)
    if (const std::uint32_t t = raw[s * 256 + b]; t != NO_TARGET) quote_targets.push_back(t);
  std::sort(quote_targets.begin(), quote_targets.end());
  quote_targets.erase(std::unique(quote_targets.begin(), quote_targets.end()), quote_targets.end());
  std::vector<std::string_view> suffixes;
  suffixes.reserve(tokens.token_bytes.size());
  for (std::string_view t : tokens.token_bytes) suffixes.push_back(token_suffixes(t));

  Clock::time_point step = Clock::now();
  const RawLexerTable table = build_pruned_lexer_table_from_dense(in.raw_table, in.lexer, *in.active_terminals);
  const double view_ms = ms_since(step);
  step = Clock::now();
  const std::vector<std::uint64_t> representatives =
      fast_state_equiv_by_terminal(table, suffixes, quote_targets, follows);
  const double state_equiv_ms = ms_since(step);

  step = Clock::now();
  // Representatives are parallel to quote_targets, so the two are joined by index; reordering
  // either one after the run would attach classes to the wrong targets.
  absl::btree_map<std::uint64_t, std::uint64_t> representative_of_target;
  for (std::size_t i = 0; i < quote_targets.size(); ++i)
    representative_of_target[quote_targets[i]] = representatives[i];
  // A state without a move on the byte is dead on every token: the absent key.
  absl::btree_map<std::optional<std::uint64_t>, std::uint64_t> class_of_key;
  StatePartition& states = out.state_partition;
  states.class_by_state.assign(n, NO_CLASS);
  // Classes are numbered as they are first met, so the lowest state of a class is its
  // representative and its members ascend. With targets 5, none, 5, 9 and one representative for 5
  // and 9, states 0, 2 and 3 form class 0 and state 1 forms class 1.
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::optional<std::uint64_t> key =
        optional_class_of_targets(raw[std::uint64_t{s} * 256 + b], representative_of_target);
    auto [it, inserted] = class_of_key.try_emplace(key, states.members.size());
    if (inserted) {
      states.members.emplace_back();
      states.representatives.push_back(s);
    }
    const std::uint64_t c = it->second;
    states.class_by_state[s] = static_cast<std::uint32_t>(c);
    states.members[c].push_back(s);
  }
  // No vocabulary equivalence runs on this shortcut; the token partition comes from the token list
  // alone.
  out.token_partition = distinct_bytes_token_partition(tokens);
  L2pEquivalenceStats& st = out.stats;
  st.id_map_finalize_ms = ms_since(step);
  st.analysis_view_build_ms = view_ms;
  st.exact_state_equiv_ms = state_equiv_ms;
  // No restricted observation ran here, so both counters report the number of distinct targets
  // that entered the exact run.
  st.restricted_observation_reps = st.max_length_reps = quote_targets.size();
  st.exact_reps = states.class_count();
  st.effective_follows_normalize_ms = follow_ms;
  if (profiling()) {
    platform::profile_line("p8_first_byte_factorization",
                           "first_byte=" + std::to_string(b) +
                               " quote_targets=" + std::to_string(quote_targets.size()) +
                               " seeded_suffix_factorized=true exact_reps=" + std::to_string(st.exact_reps) +
                               " view_ms=" + platform::format_ms(view_ms) +
                               " state_equiv_ms=" + platform::format_ms(state_equiv_ms));
  }
  return out;
}

// The quotient of the raw restricted partition, with the vocabulary
// analysis DFA when one came with it or can be built over the quotient.
struct Quotient {
  RawLexerTable table;
  std::optional<VocabAnalysisDfa> dfa;
  ByteClassMap byte_map{};
};

// Tries the variant that yields table and DFA together when asked to, and falls back to the plain
// quotient when that answers none. Build times go into the caller's statistics, and the active
// bytes must be those of the tokens that are analysed later.
Quotient build_quotient(const CombinedEquivalenceRequest& in, const RawRestrictedObservation& observation,
                        const ActiveBytes& active_bytes, bool analysis_dfa_variant, L2pEquivalenceStats& st) {
  Quotient q;
  Clock::time_point step = Clock::now();
  const std::span<const std::uint32_t> raw = *in.raw_table;
  const ActiveTerminals active = *in.active_terminals;
  std::optional<CompatQuotientWithAnalysisDfa> with_dfa;
  if (analysis_dfa_variant)
    with_dfa = build_compat_quotient_with_analysis_dfa(raw, in.lexer, active, observation.partition,
                                                       observation.observation_labels,
                                                       observation.label_representatives, active_bytes);
  if (with_dfa) {
    q.table = std::move(with_dfa->table);
    q.dfa = std::move(with_dfa->dfa);
    st.active_mask_filter_ms = with_dfa->elapsed_ms;
  } else {
    CompatQuotient plain = build_compat_quotient(raw, in.lexer, active, observation.partition,
                                                 observation.observation_labels, observation.label_representatives);
    q.table = std::move(plain.table);
    st.active_mask_filter_ms = plain.elapsed_ms;
  }
  st.analysis_view_build_ms = ms_since(step);

  step = Clock::now();
  // Built over the finished quotient table, and only when the combined variant did not already
  // bring one.
  if (!q.dfa) q.dfa = build_vocab_analysis_dfa(table_analysis_view(q.table), active_bytes);
  // The DFA keeps every active byte a class of its own; bytes whose quotient
  // columns are equal walk alike, so the canonical tokens take those
  // classes wherever the quotient has rows (the largest partition of the
  // EBNF JSON grammar on cl100k_base: 20,988 canonical tokens of 75,316
  // instead of every one).
  const bool rows = q.table.table->size() == std::uint64_t{q.table.state_count()} * 256;
  // Byte classes can be read off the table only when it holds a full row of 256 entries per state,
  // so 10 states need 2,560 entries; otherwise the DFA's own classes are used.
  q.byte_map = rows ? compute_table_byte_classes(q.table).class_of_byte : q.dfa->byte_class;
  st.byte_class_setup_ms = ms_since(step);
  return q;
}

}  // namespace

// Suppression wins over the setting: when it is on, strict_reference is false and the setting is
// not even read. Both settings are read anew at each call.
RawQuotientSwitches raw_quotient_switches(bool strict_reference_suppressed) {
  RawQuotientSwitches s;
  s.force_all_l2p = parse_l2p_switch(platform::read_unicode_setting_fresh("QUARVEL_FORCE_ALL_L2P"));
  const char* strict = "QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE";
  s.strict_reference = !strict_reference_suppressed && parse_l2p_switch(platform::read_unicode_setting_fresh(strict));
  return s;
}

// The match is exact, so an empty label or one with extra characters counts as Other.
RawQuotientLabel raw_quotient_label(std::string_view label) {
  if (label == "p7") return RawQuotientLabel::P7;
  if (label == "p8") return RawQuotientLabel::P8;
  return RawQuotientLabel::Other;
}

// Any one of three grounds is enough. 16 tokens of 64 bytes in total pass under any label; 40
// tokens of 200 bytes pass only with a P7 or P8 label, unless the caller found long tokens. All
// bounds are inclusive.
bool raw_quotient_gates(RawQuotientLabel label, bool long_tokens, std::uint64_t tokens, std::uint64_t total_length) {
  const bool small = total_length <= 64 && tokens <= 16;
  const bool labelled = label != RawQuotientLabel::Other && tokens <= 48 && total_length <= 256;
  return long_tokens || small || labelled;
}

// Labelled partitions never start with the vocabulary, since they skip that equivalence
// altogether. For the rest both sizes must be reached: 512 canonical tokens on 255 quotient states
// still start with the states.
bool raw_quotient_vocab_first(RawQuotientLabel label, std::uint64_t canonical_tokens, std::uint64_t quotient_states) {
  return label == RawQuotientLabel::Other && canonical_tokens >= 512 && quotient_states >= 256;
}

// Statistics collect in the local result, so a none answer drops them and the caller receives no
// partial figures.
std::optional<CombinedEquivalenceResult> raw_quotient_equivalence(const CombinedEquivalenceRequest& in,
                                                                  const DisallowedFollows& follows,
                                                                  double follow_ms) {
  CombinedEquivalenceResult out;
  L2pEquivalenceStats& st = out.stats;
  const std::uint32_t n = in.lexer.state_count();
  const RawQuotientLabel label = raw_quotient_label(in.partition_label);

  Clock::time_point step = Clock::now();
  const VocabTokenList tokens = collect_vocab_tokens(in.lexer, in.vocab, in.start_partition);
  count_long_tokens(tokens.token_bytes, st);
  const TokenStatistics stats = token_statistics(tokens.token_bytes);
  st.max_token_len = stats.max_length;
  st.initial_states_considered = tokens.query_states.size();
  st.prepare_inputs_ms = ms_since(step);

  const bool long_tokens = include_max_length_pass(in.partition_label, tokens.query_states.size(), n, stats);
  // Tested before the raw table is walked, so a refused partition costs little more than
  // collecting its tokens.
  if (!raw_quotient_gates(label, long_tokens, tokens.token_bytes.size(), stats.total_length)) return std::nullopt;
  const RawQuotientSwitches switches = raw_quotient_switches(in.ti_strict_reference_suppressed);
  // The shortcut's answer is final, even when it is none: P8 does not fall through to the
  // quotient. P8 gets past this point only with QUARVEL_FORCE_ALL_L2P on.
  if (label == RawQuotientLabel::P8 && !switches.force_all_l2p)
    return first_byte_factorization(in, tokens, follows, follow_ms, std::move(out));

  step = Clock::now();
  const std::optional<RawRestrictedObservation> observation = raw_restricted_observation(
      in.lexer, *in.raw_table, *in.active_terminals, stats.active_bytes, in.reused_observations);
  st.restricted_observation_state_equiv_ms = ms_since(step);
  if (!observation) return std::nullopt;
  // The quotient has one state per observation class, so k is also the number of states the exact
  // run is asked about.
  const std::uint64_t k = observation->partition.class_count();
  if (profiling()) {
    platform::profile_line("raw_restricted_observation",
                           "partition=" + std::string(in.partition_label) +
                               " labels_ms=" + platform::format_ms(observation->labels_ms) +
                               " refine_ms=" + platform::format_ms(observation->refine_ms) +
                               " certificate_ms=" + platform::format_ms(observation->certificate_ms) +
                               " rounds=" + std::to_string(observation->rounds) + " reps=" + std::to_string(k));
  }

  // Labelled partitions take their token classes from the token list and never run the vocabulary
  // equivalence, which also means classes below stays unfilled for them.
  const bool singleton_tokens = label != RawQuotientLabel::Other;
  const Quotient quotient = build_quotient(in, *observation, stats.active_bytes,
                                           label == RawQuotientLabel::P7 && !switches.strict_reference, st);
  const std::unique_ptr<const AnalysisDfaColumns> columns = quotient.dfa ? analysis_dfa_columns(*quotient.dfa) : nullptr;

  step = Clock::now();
  // Tokens that spell the same sequence of byte classes become one: if a and b share a class, ax
  // and bx leave a single canonical token. This is sound because bytes of one class step alike in
  // the quotient.
  const TokenDedup canonical = dedup_tokens_by_byte_map(tokens.token_bytes, quotient.byte_map);
  st.token_dedup_ms = ms_since(step);

  step = Clock::now();
  // The disallowed follows reach the exact run in one of three forms: per terminal for P8,
  // borrowed rows for P7, dense rows for everything else. Strict reference moves P7 and P8 to the
  // dense rows, so at most one of these two flags is set.
  const bool by_terminal = label == RawQuotientLabel::P8 && !switches.strict_reference;
  const bool borrowed = label == RawQuotientLabel::P7 && !switches.strict_reference;
  const std::uint64_t terminals = view_terminal_count(quotient.table.outputs);
  std::vector<const ds::BitSet*> borrowed_rows;
  DisallowedFollowRows dense_rows;
  if (borrowed) {
    // Rows are indexed by terminal and point into follows, which must stay unchanged until the
    // exact run is over. A terminal without an entry gets a null pointer, which keeps the later
    // indices aligned.
    borrowed_rows.reserve(terminals);
    for (std::uint64_t t = 0; t < terminals; ++t) {
      auto it = follows.find(static_cast<std::uint32_t>(t));
      borrowed_rows.push_back(it == follows.end() ? nullptr : &it->second);
    }
  } else if (!by_terminal) {
    dense_rows = build_disallowed_follows(terminals, follows);
  }
  st.effective_follows_normalize_ms = follow_ms + (label == RawQuotientLabel::P8 ? 0.0 : ms_since(step));

  // Every quotient state is queried under its own number, so position c of the answer belongs to
  // observation class c.
  std::vector<std::uint64_t> queries(k);
  for (std::uint64_t c = 0; c < k; ++c) queries[c] = c;
  const bool vocab_first = raw_quotient_vocab_first(label, canonical.unique_tokens.size(), k);
  if (profiling()) {
    platform::profile_line("raw_quotient_equivalence_order",
                           "partition=" + std::string(in.partition_label) +
                               " dedup_tokens=" + std::to_string(canonical.unique_tokens.size()) +
                               " pre_states=" + std::to_string(k) +
                               " vocab_first=" + platform::format_bool(vocab_first));
  }
  // Passes on just the form of the follows chosen above: borrowed rows or the dense ones, and
  // neither when the run goes by terminal. The token list is a parameter because the two orders
  // below give it different tokens.
  const auto exact_run = [&](std::span<const std::string_view> exact_tokens) {
    return run_fast_state_equiv_with_follow_rows(
        queries, quotient.table, exact_tokens, by_terminal, borrowed,
        borrowed ? std::optional<std::span<const ds::BitSet* const>>(borrowed_rows) : std::nullopt,
        by_terminal || borrowed ? nullptr : &dense_rows, follows, columns.get());
  };
  // The starts limit the states from which tokens are compared; canonical tokens and byte map stay
  // the same in both orders, and they must belong together.
  const auto token_classes = [&](std::span<const std::uint64_t> starts) {
    return table_token_classes(quotient.table, canonical.unique_tokens, starts, follows, quotient.byte_map, nullptr);
  };

  VocabEquivResult classes;
  FollowRowDispatch exact;
  // Whichever equivalence runs first shrinks the input of the second. Here the tokens are classed
  // from all k states, and the exact run then needs just one token per class, as tokens of a class
  // do not tell any queried state apart from another in different ways.
  if (vocab_first) {
    step = Clock::now();
    classes = token_classes(queries);
    st.vocab_equiv_ms = ms_since(step);
    const std::vector<std::string_view> reps = representative_token_bytes(classes.classes, canonical.unique_tokens);
    step = Clock::now();
    exact = exact_run(reps);
    st.exact_state_equiv_ms = ms_since(step);
  } else {
    step = Clock::now();
    exact = exact_run(canonical.unique_tokens);
    st.exact_state_equiv_ms = ms_since(step);
    if (!singleton_tokens) {
      // States first: those with the same representative behave alike on the canonical tokens, so
      // comparing tokens from the distinct representatives is enough. Representatives 0, 0, 2, 2
      // leave the starts 0 and 2.
      const std::vector<std::uint64_t> starts = distinct_ascending(exact.representatives);
      step = Clock::now();
      classes = token_classes(starts);
      st.vocab_equiv_ms = ms_since(step);
    }
  }
  st.exact_rep_confirmation_used = exact.large_input;
  st.vocab_analysis_dfa_build_ms = classes.build_dfa_ms;

  step = Clock::now();
  // Classes computed on canonical tokens are widened through the dedup to the tokens they stand
  // for; skipping that step would leave out the merged ones.
  out.token_partition = singleton_tokens ? distinct_bytes_token_partition(tokens)
                                         : expanded_token_partition(classes.classes, canonical, tokens);
  // The exact answer speaks about quotient states, and the observation partition links these to
  // the lexer states the caller knows.
  out.state_partition = check_raw_quotient_against_exact(observation->partition, exact.representatives, nullptr);
  st.id_map_finalize_ms = ms_since(step);
  st.restricted_observation_reps = st.max_length_reps = k;
  // Counted on the final state partition, whereas the line before records the k classes the exact
  // run started from.
  st.exact_reps = out.state_partition.class_count();
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
