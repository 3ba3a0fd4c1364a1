/*
 * Builds the id map and the terminal DWA of one lexer over one vocabulary, and returns them
 * together as one artifact. Tokens are numbered by their rank in the ordered vocabulary, while
 * lexer states are grouped into TSIDs by one of four routes: exact analysis over a view, exact
 * analysis over the lexer, or projection of given classes with or without the powerset trie. The
 * finished id map then drives the DWA assembly, so it has to be complete before assembly starts.
 * Compaction, when switched on, comes last and works on the DWA weights and the id map together.
 * Exact profiles found while grouping states can be handed on to the assembly.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_driver.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <string>

#include "automata/weighted_u32/dwa_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/analysis_view_choice.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_jobs.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/powerset_trie.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_dwa_assembly.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_signatures.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/profile_fields.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

// The counters are cumulative: a 9-byte token raises above[0] and above[1], since 9 > 4 and 9 > 8,
// but not above[2]. A token of exactly 4 bytes raises none of them.
struct TokenLengthStats {
  std::uint64_t max = 0;
  std::uint64_t above[5] = {};  // > 4, 8, 16, 32, 64
};

TokenLengthStats token_length_stats(const std::vector<OrderedVocabEntry>& entries) {
  TokenLengthStats stats;
  static constexpr std::uint64_t bounds[5] = {4, 8, 16, 32, 64};
  for (const OrderedVocabEntry& e : entries) {
    stats.max = std::max<std::uint64_t>(stats.max, e.bytes.size());
    for (int i = 0; i < 5; ++i) stats.above[i] += e.bytes.size() > bounds[i];
  }
  return stats;
}

// What a state route hands back: the state side of the id map, the figures for the profile line,
// and the exact profiles if the route computed them. The projected routes leave exact_profiles
// empty, so the assembly then gets no profiles to reuse.
struct StateHalf {
  ClassMap classes;
  std::uint64_t initial_states_considered = 0;
  bool max_length_skipped = true;
  std::uint64_t max_length_reps = 0;
  std::uint64_t exact_reps = 0;
  double state_equiv_ms = 0.0;
  double max_length_state_equiv_ms = 0.0;
  double exact_state_equiv_ms = 0.0;
  std::optional<L1ExactProfileReuse> exact_profiles;
};

// Moves the vectors out of the partition, so callers take class_count before handing it over.
ClassMap class_map_of(StatePartition partition) {
  ClassMap map;
  map.original_to_internal = std::move(partition.class_by_state);
  map.internal_to_originals = std::move(partition.members);
  map.representatives = std::move(partition.representatives);
  return map;
}

// The finest partition, in which state s is alone in class s: n = 3 gives classes 0, 1, 2. It
// stands in where no global partition was given.
StatePartition one_class_per_state(std::uint32_t n) {
  std::vector<std::uint32_t> classes(n);
  for (std::uint32_t s = 0; s < n; ++s) classes[s] = s;
  return state_partition_from_classes(std::move(classes), n);
}

// Paths N and P: the given classes, state 0 split off when asked.
StateHalf projected_state_half(StatePartition partition, bool split_start) {
  StateHalf half;
  // Counted before the split, while the two figures below are counted after it, so the profile
  // line can show more classes than were considered.
  half.initial_states_considered = partition.class_count();
  if (split_start) split_off_state(partition, 0);
  half.max_length_reps = half.exact_reps = partition.class_count();
  half.classes = class_map_of(std::move(partition));
  return half;
}

// Narrows the states in two steps: initial states go to max-length representatives, and the
// distinct ones among those go to exact representatives. TSIDs are then numbered from the composed
// mapping and, with a global partition, spread from its representatives to the other members of
// their classes.
StateHalf main_state_half(std::string_view label, const automata::lexer::DFA& lexer, const OrderedVocab& vocab,
                          std::span<const std::uint8_t> relevant, std::span<const std::uint32_t> byte_major,
                          const StatePartition* global, bool dispatch, bool profiling) {
  StateHalf half;
  const std::uint32_t n_states = lexer.state_count();
  std::vector<std::uint64_t> initial;
  // With a global partition its representatives alone are analysed; the other states get their
  // TSID from their class further down.
  if (global != nullptr) {
    for (std::uint32_t r : global->representatives) initial.push_back(r);
  } else {
    for (std::uint32_t s = 0; s < n_states; ++s) initial.push_back(s);
  }
  // Checked up front because these values are later narrowed to 32 bits and used as indexes into
  // tsid_by_state.
  for (std::uint64_t s : initial)
    if (s >= n_states) internal_stop("L1 initial state beyond the lexer states");
  // A global partition with as many classes as states saves nothing, so it does not count as a
  // reason to skip the max-length pass.
  const bool reduces = global != nullptr && global->class_count() < n_states;
  half.initial_states_considered = initial.size();
  const L1Clock::time_point equiv_start = L1Clock::now();

  // Max-length pass: when skipped, every state represents itself.
  half.max_length_skipped = l1_max_length_pass_skipped(label, initial.size(), vocab.entries->size(), reduces);
  // Runs parallel to `initial`: max_reps[i] stands for initial[i], and the TSID loop below relies
  // on that.
  std::vector<std::uint32_t> max_reps;
  if (half.max_length_skipped) {
    for (std::uint64_t s : initial) max_reps.push_back(static_cast<std::uint32_t>(s));
  } else {
    const RawLexerTable table = equivalence::build_pruned_lexer_table(lexer, relevant);
    const L1Clock::time_point pass_start = L1Clock::now();
    // Gathers the bytes that occur in tokens and the longest token length k, which bound what the
    // max-length pass has to tell apart. The cast to an unsigned byte matters, since a plain char
    // may be negative and would index before the array.
    std::array<bool, 256> active{};
    std::uint64_t k = 0;
    for (const OrderedVocabEntry& e : *vocab.entries) {
      k = std::max<std::uint64_t>(k, e.bytes.size());
      for (char c : e.bytes) active[static_cast<std::uint8_t>(c)] = true;
    }
    const equivalence::ByteClasses classes = equivalence::compute_table_byte_classes(table);
    const equivalence::ActiveTerminals relevant_terminals = relevant;
    for (std::uint64_t rep : equivalence::max_length_equiv(table, initial, k, &relevant_terminals, &active,
                                                           &classes.class_of_byte, "byte_restricted"))
      max_reps.push_back(static_cast<std::uint32_t>(rep));
    half.max_length_state_equiv_ms = l1_ms_since(pass_start);
  }
  // Several initial states may share a max-length representative, so duplicates go before the
  // costlier exact step. With max_reps {0, 1, 0, 1} the queries are {0, 1}; max_reps itself stays
  // untouched, as it is still needed to find the way back. Since a class is represented by its
  // first query state, sorting also makes that the lowest-numbered one.
  std::vector<std::uint64_t> queries(max_reps.begin(), max_reps.end());
  const L1Clock::time_point exact_start = L1Clock::now();
  std::sort(queries.begin(), queries.end());
  queries.erase(std::unique(queries.begin(), queries.end()), queries.end());
  half.max_length_reps = queries.size();

  // Signatures are interned from the outputs of the same table that goes into the exact analysis,
  // so the ids line up with its states.
  const L1Clock::time_point signature_start = L1Clock::now();
  const RawLexerTable table = equivalence::build_pruned_lexer_table(lexer, relevant);
  InternedTerminalSignatures interned = intern_terminal_signatures(table.outputs);
  const double signature_ms = profiling ? l1_ms_since(signature_start) : 0.0;
  L1ExactEquivalence exact = l1_exact_equiv(vocab, queries, std::move(interned.ids), std::move(interned.signatures),
                                            table, byte_major, signature_ms);
  half.exact_state_equiv_ms = l1_ms_since(exact_start);

  // TSIDs in initial-state order.
  platform::FlatHashMap<std::uint32_t, std::uint32_t> exact_of;
  // Entry i of the result belongs to queries[i]. A query left without a partner here would be
  // caught by the lookup below, which stops on a missing key.
  const std::size_t pairs = std::min(queries.size(), exact.representatives.size());
  for (std::size_t i = 0; i < pairs; ++i)
    exact_of[static_cast<std::uint32_t>(queries[i])] = static_cast<std::uint32_t>(exact.representatives[i]);
  platform::FlatHashMap<std::uint32_t, std::uint32_t> tsid_of;
  // States outside `initial` stay UNMAPPED until the global partition, if there is one, supplies
  // their TSID.
  std::vector<std::uint32_t> tsid_by_state(n_states, UNMAPPED);
  std::vector<std::uint32_t> representatives;
  // Composes the two steps and numbers classes by first appearance, so TSIDs follow the order of
  // `initial` and not hash order. For initial {0, 1, 2, 3}, max_reps {0, 1, 0, 1} and exact
  // representatives {0, 1}, the states get TSIDs 0, 1, 0, 1 and the representatives are {0, 1}.
  for (std::size_t i = 0; i < initial.size(); ++i) {
    auto it = exact_of.find(max_reps[i]);
    if (it == exact_of.end()) internal_stop("no entry found for key");
    auto [t, fresh] = tsid_of.try_emplace(it->second, static_cast<std::uint32_t>(representatives.size()));
    if (fresh) representatives.push_back(it->second);
    tsid_by_state[initial[i]] = t->second;
  }
  // Spreads the TSIDs over the global classes: if class {2, 5, 7} has representative 2 with TSID
  // 1, states 5 and 7 get TSID 1 too.
  if (global != nullptr) {
    for (std::uint32_t s = 0; s < n_states && s < global->class_by_state.size(); ++s) {
      const std::uint32_t c = global->class_by_state[s];
      // An id at or beyond the class count names no class, and using it would read past the
      // representatives; such a state keeps what it has.
      if (c >= global->class_count()) continue;
      const std::uint32_t rep = global->representatives[c];
      if (rep >= n_states) internal_stop("L1 global partition representative beyond the lexer states");
      if (tsid_by_state[rep] != UNMAPPED) tsid_by_state[s] = tsid_by_state[rep];
    }
  }
  // Copied here because the list is moved into the partition just below and state 0 is split off
  // after that. The profiles are keyed by these earlier representatives, so the assembly needs the
  // list as it was before the split.
  if (dispatch && exact.exact_profiles)
    exact.exact_profiles->profile_representatives = std::make_shared<const std::vector<std::uint32_t>>(representatives);
  // Taken in its own statement because the next call moves the list, and the order in which call
  // arguments are evaluated is not fixed.
  const auto tsid_count = static_cast<std::uint32_t>(representatives.size());
  StatePartition partition = build_state_partition(std::move(tsid_by_state), tsid_count, std::move(representatives));
  // For a structured dispatch state 0 gets a class of its own even if its behaviour matches other
  // states, so exact_reps below may exceed the number of classes the exact analysis found.
  if (dispatch) split_off_state(partition, 0);
  half.exact_reps = partition.class_count();
  half.classes = class_map_of(std::move(partition));
  half.exact_profiles = std::move(exact.exact_profiles);
  half.state_equiv_ms = l1_ms_since(equiv_start);
  return half;
}

// Path G: classes of view states taken back to lexer states.
StateHalf generic_state_half(const automata::lexer::DFA& lexer, const OrderedVocab& vocab,
                             std::span<const std::uint8_t> relevant, std::span<const std::uint32_t> dense,
                             const L1ViewBudgets& budgets, bool profiling) {
  StateHalf half;
  const L1Clock::time_point start = L1Clock::now();
  const std::uint32_t raw = lexer.state_count();
  const AnalysisView view = build_l1_analysis_view(lexer, vocab, relevant, dense, budgets, profiling);
  const double view_build_ms = l1_ms_since(start);
  if (view.view_state_of_lexer_state.size() != raw)
    internal_stop("assertion `left == right` failed: analysis view covers " +
                  std::to_string(view.view_state_of_lexer_state.size()) + " lexer states, the lexer has " +
                  std::to_string(raw));
  // One query per lexer state, duplicates kept, so that result entry s belongs to lexer state s.
  // The main route removes duplicates instead and needs a map to get back.
  std::vector<std::uint64_t> queries;
  for (std::uint32_t v : view.view_state_of_lexer_state) {
    if (v >= view.table.state_count()) internal_stop("L1 lexer state without an analysis-view state");
    queries.push_back(v);
  }
  const L1Clock::time_point signature_start = L1Clock::now();
  InternedTerminalSignatures interned = intern_terminal_signatures(view.table.outputs);
  const double signature_ms = profiling ? l1_ms_since(signature_start) : 0.0;
  const L1Clock::time_point exact_start = L1Clock::now();
  // The queries and the table are in view-state numbering, so the byte-major table of the lexer
  // does not fit here and an empty one is passed.
  L1ExactEquivalence exact = l1_exact_equiv(vocab, queries, std::move(interned.ids), std::move(interned.signatures),
                                            view.table, {}, signature_ms);
  half.exact_state_equiv_ms = l1_ms_since(exact_start);
  if (exact.representatives.size() != raw)
    internal_stop("assertion `left == right` failed: " + std::to_string(exact.representatives.size()) +
                  " != " + std::to_string(raw));
  // The steps below rewrite the profiles in place, and the assembly reuses them on this route
  // whatever the switch says, so their absence is fatal.
  if (!exact.exact_profiles) internal_stop("generic epsilon L1 exact analysis must retain profiles");

  // Lexer states whose view states share an exact representative join one class, represented by
  // the first such lexer state. Exact representatives {4, 7, 4} give TSIDs {0, 1, 0} and
  // representatives {0, 1}: lexer states, not view states.
  platform::FlatHashMap<std::uint64_t, std::uint32_t> tsid_of;
  std::vector<std::uint32_t> tsid_by_state(raw), representatives;
  for (std::uint32_t s = 0; s < raw; ++s) {
    auto [it, fresh] = tsid_of.try_emplace(exact.representatives[s], static_cast<std::uint32_t>(representatives.size()));
    if (fresh) representatives.push_back(s);
    tsid_by_state[s] = it->second;
  }
  const auto tsid_count = static_cast<std::uint32_t>(representatives.size());
  StatePartition partition = build_state_partition(std::move(tsid_by_state), tsid_count, std::move(representatives));
  // Has to come before the profiles are re-keyed, so that state 0 and the representative of the
  // class it left both get an entry.
  split_off_state(partition, 0);

  L1ExactProfileReuse& reuse = *exact.exact_profiles;
  // Re-keys the profile ids from view states to lexer representatives. Two representatives may
  // lead to the same view state after the split; they then share one id list through the pointer.
  platform::FlatHashMap<std::uint32_t, std::shared_ptr<const std::vector<std::uint32_t>>> by_lexer_state;
  for (std::uint32_t r : partition.representatives) {
    const auto v = static_cast<std::uint32_t>(exact.representatives[r]);
    auto it = reuse.profile_ids_by_representative.find(v);
    if (it == reuse.profile_ids_by_representative.end())
      internal_stop("missing generic L1 exact profile for view state " + std::to_string(v));
    by_lexer_state[r] = it->second;
  }
  reuse.profile_ids_by_representative = std::move(by_lexer_state);
  // Carries the signature ids over to lexer numbering by looking up the view state of each lexer
  // state. The old list is read throughout the loop, so it is replaced only afterwards.
  std::vector<std::uint32_t> lexer_signature_ids;
  lexer_signature_ids.reserve(raw);
  for (std::uint32_t v : view.view_state_of_lexer_state)
    lexer_signature_ids.push_back((*reuse.terminal_signatures.state_signature_ids)[v]);
  reuse.terminal_signatures.state_signature_ids =
      std::make_shared<const std::vector<std::uint32_t>>(std::move(lexer_signature_ids));
  // Left empty because the profiles are already keyed by the representatives as they stand after
  // the split, so no detour through earlier ones is needed.
  reuse.profile_representatives = std::make_shared<const std::vector<std::uint32_t>>();

  // No max-length pass runs on this route, so both figures report the full lexer state count.
  half.initial_states_considered = half.max_length_reps = raw;
  half.exact_reps = partition.class_count();
  half.classes = class_map_of(std::move(partition));
  half.exact_profiles = std::move(exact.exact_profiles);
  half.state_equiv_ms = l1_ms_since(start);
  if (profiling)
    platform::profile_line("l1_generic_nfa_exact",
                           "analysis_view=" + std::string(l1_view_name(view.kind)) + " raw_states=" +
                               std::to_string(raw) + " view_states=" + std::to_string(view.table.state_count()) +
                               " view_build_ms=" + platform::format_ms(view_build_ms) +
                               " exact_ms=" + platform::format_ms(half.exact_state_equiv_ms) +
                               " exact_reps=" + std::to_string(half.exact_reps) +
                               " total_ms=" + platform::format_ms(half.state_equiv_ms));
  return half;
}

// Going from 200 to 150 gives "25.00", and growth from 100 to 110 gives "-10.00". Both counts
// become doubles before the subtraction, as an unsigned difference would wrap on growth. A zero
// start gives "0.00" instead of a division by zero.
std::string shrink_pct(std::uint64_t before, std::uint64_t after) {
  const double pct = before == 0 ? 0.0 : (static_cast<double>(before) - static_cast<double>(after)) * 100.0 / before;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", pct);
  return buffer;
}

void add_compaction_fields(platform::ProfileFields& line, std::uint64_t tsids_before, std::uint64_t tsids_after,
                           std::uint64_t tokens_before, std::uint64_t tokens_after) {
  line.count("compact_tsids_before", tsids_before)
      .count("compact_tsids_after", tsids_after)
      .count("compact_tokens_before", tokens_before)
      .count("compact_tokens_after", tokens_after)
      .field("compact_tsid_shrink_pct", shrink_pct(tsids_before, tsids_after))
      .field("compact_vocab_shrink_pct", shrink_pct(tokens_before, tokens_after));
}

}  // namespace

// The first matching rule decides, and reaching the end with a false last test means the pass
// runs. With no earlier rule matching and a reducing global partition, n = 8000 skips the pass and
// n = 9000 runs it.
bool l1_max_length_pass_skipped(std::string_view label, std::uint64_t n, std::uint64_t vocab_size,
                                bool global_partition_reduces) {
  // When the sizes suit the remaining-horizon quotient, the max-length pass is left out for fewer
  // than 5001 states. The setting is tested last, so it is consulted only once the sizes fit.
  if (n < 5001 && remaining_horizon_size_condition(n, vocab_size) && !l1_remaining_horizon_quotients_disabled())
    return true;
  if (label == "p5") return true;
  if (skip_max_length_partition_listed(label)) return true;
  if (label == "p4" || label == "p6") return true;
  if (skip_l1_max_length_partition_listed(label)) return true;
  // Together with the next test this leaves a half-open window: n equal to the minimum may still
  // run the pass, while n equal to the large-state threshold skips it.
  if (n < l1_max_length_min_states()) return true;
  if (n >= l1_max_length_large_state_skip_threshold()) return true;
  return n <= 8192 && global_partition_reduces;
}

// Makes the token side of the id map a plain renumbering: the internal id of a token is its rank,
// and each rank holds exactly one token. Tokens are therefore not merged here. The two tables are
// copied out of the ordered vocabulary because the id map is later moved into the artifact and
// passed to compaction.
OrderedVocabTables load_ordered_vocab_tables(const ds::Vocab& vocab) {
  const L1Clock::time_point start = L1Clock::now();
  OrderedVocabTables tables;
  tables.vocab = get_or_build_ordered_vocab(vocab);
  tables.tokens.original_to_internal = *tables.vocab->rank_of_token;
  tables.tokens.representatives = *tables.vocab->token_ids_by_rank;
  tables.ms = l1_ms_since(start);
  tables.tokens.internal_to_originals.reserve(tables.tokens.representatives.size());
  for (std::uint32_t id : tables.tokens.representatives) tables.tokens.internal_to_originals.push_back({id});
  return tables;
}

// Gathers the settings in one place so that build_l1_with_switches can also be driven with
// explicit values. The view budgets are not set here and keep their defaults.
L1Switches l1_switches_from_settings() {
  L1Switches switches;
  switches.fast_projected_id_map = l1_fast_projected_id_map();
  switches.fast_projected_id_map_max_tsids = l1_fast_projected_id_map_max_tsids();
  switches.exact_profile_reuse = l1_exact_profile_reuse();
  switches.compact_terminal_dwa = compact_l1_terminal_dwa();
  switches.sequential_group_assembly = !l1_pool_is_single_threaded() || l1_sequential_group_assembly();
  return switches;
}

std::optional<MappedArtifact> build_l1(std::string_view label, const automata::lexer::DFA& lexer,
                                       const ds::Vocab& vocab, std::uint32_t terminal_count,
                                       std::span<const std::uint8_t> relevant,
                                       std::shared_ptr<const std::vector<std::uint32_t>> dense,
                                       std::shared_ptr<const std::vector<std::uint32_t>> byte_major,
                                       const StatePartition* global) {
  return build_l1_with_switches(l1_switches_from_settings(), label, lexer, vocab, terminal_count, relevant,
                                std::move(dense), std::move(byte_major), global);
}

// Chooses the state route, assembles the DWA over the resulting id map, then compacts if asked. An
// empty result means either an empty vocabulary or an assembly that produced nothing; broken
// inputs stop the build instead.
std::optional<MappedArtifact> build_l1_with_switches(const L1Switches& switches, std::string_view label,
                                                     const automata::lexer::DFA& lexer, const ds::Vocab& vocab,
                                                     std::uint32_t terminal_count,
                                                     std::span<const std::uint8_t> relevant,
                                                     std::shared_ptr<const std::vector<std::uint32_t>> dense,
                                                     std::shared_ptr<const std::vector<std::uint32_t>> byte_major,
                                                     const StatePartition* global) {
  const L1Clock::time_point start = L1Clock::now();
  // Tested before the dense table, so an empty vocabulary returns quietly even without one.
  if (vocab.empty()) return std::nullopt;
  // The dense table holds 256 entries per state. The product is widened first, because in 32 bits
  // it would wrap to 0 at 16777216 states.
  if (!dense || dense->size() != std::size_t{lexer.state_count()} * 256)
    internal_stop("L1 dense transition table does not match the lexer");
  const bool profiling = compile_profiling_enabled();
  const bool dispatch = is_structured_dispatch(lexer);
  // Structured dispatch is ruled out first, so a dispatch lexer with epsilon targets still takes
  // one of the non-generic routes.
  const bool generic = !dispatch && lexer.has_epsilon_targets();
  const std::uint32_t n_states = lexer.state_count();

  OrderedVocabTables tables = load_ordered_vocab_tables(vocab);
  const OrderedVocab& ordered = *tables.vocab;
  const TokenLengthStats lengths = token_length_stats(*ordered.entries);
  StateHalf half;
  bool powerset_path = false;
  bool always_reuse = false;
  if (generic && n_states >= 2 && l1_generic_nfa_exact_profiles()) {
    half = generic_state_half(lexer, ordered, relevant, *dense, switches.view_budgets, profiling);
    // Makes the profiles reach the assembly even when the exact_profile_reuse switch is off.
    always_reuse = true;
  } else if (generic) {
    // Generic lexers with a single state, or with the exact profiles switched off, come here. No
    // equivalence is computed: the given classes are used, or one per state, with state 0 always
    // apart.
    powerset_path = true;
    half = projected_state_half(global != nullptr ? *global : one_class_per_state(n_states), true);
  } else if (global != nullptr && switches.fast_projected_id_map && global->class_count() < n_states &&
             global->class_by_state.size() == n_states &&
             global->class_count() <= switches.fast_projected_id_map_max_tsids) {
    // Takes the global classes as they are and skips the equivalence passes. The conditions
    // require that the partition merges something, covers exactly the lexer states and stays
    // within the class limit; otherwise the main route refines it.
    half = projected_state_half(*global, dispatch);
  } else {
    const std::span<const std::uint32_t> major = byte_major ? std::span<const std::uint32_t>(*byte_major)
                                                            : std::span<const std::uint32_t>();
    half = main_state_half(label, lexer, ordered, relevant, major, global, dispatch, profiling);
  }
  // UNMAPPED is let through as a marker, although its value may lie beyond the lexer states.
  for (std::uint32_t rep : half.classes.representatives)
    if (rep != UNMAPPED && rep >= n_states) internal_stop("L1 TSID representative beyond the lexer states");

  MappedArtifact artifact;
  // From here on the maps live in the artifact; half.classes and tables.tokens have been moved
  // from and must not be read again.
  artifact.id_map.states = std::move(half.classes);
  artifact.id_map.tokens = std::move(tables.tokens);
  artifact.timings.id_map_ms = l1_ms_since(start);

  const L1Clock::time_point build_start = L1Clock::now();
  std::optional<L1TerminalAssembly> assembly;
  if (powerset_path) {
    assembly = build_powerset_trie_terminal_dwa(lexer, ordered, artifact.id_map.states, terminal_count, relevant);
  } else {
    // Points into `half`, which therefore has to outlive the assembly call. Null tells the
    // assembly that there are no profiles to reuse.
    const L1ExactProfileReuse* reuse =
        half.exact_profiles && (switches.exact_profile_reuse || always_reuse) ? &*half.exact_profiles : nullptr;
    assembly = assemble_l1_terminal_dwa(lexer, ordered, artifact.id_map.states, terminal_count, relevant, *dense, reuse,
                                        switches.sequential_group_assembly);
  }
  if (!assembly) return std::nullopt;
  artifact.automaton = terminal_automaton_from_dwa(std::move(assembly->dwa));
  // Refers to the DWA inside the artifact, so compacting through it changes what is returned.
  automata::Dwa& dwa = artifact.automaton.dwa;
  const automata::weighted_u32::DwaStats before = automata::weighted_u32::dwa_stats(dwa);
  artifact.timings.terminal_dwa_ms = l1_ms_since(build_start);

  // Read before compaction, which may change the id map; they feed the profile line when
  // compaction is off.
  const std::uint64_t tsids_before = artifact.id_map.states.class_count();
  const std::uint64_t tokens_before = artifact.id_map.tokens.class_count();
  std::optional<MappedCompactionStats> compaction;
  const bool compact = switches.compact_terminal_dwa;
  if (compact) {
    const L1Clock::time_point compact_start = L1Clock::now();
    // These are pointers to the DWA's own weights, so its structure must stay put until the plan
    // has been applied. The id map goes along because the weights are expressed in its state and
    // token numbering.
    std::vector<automata::Weight*> weights = automata::weighted_u32::collect_dwa_weights(dwa);
    const MappedCompactionPlan plan = plan_mapped_compaction(weights, artifact.id_map, false, false, true, true);
    compaction = apply_mapped_compaction(weights, artifact.id_map, profiling, plan);
    artifact.timings.compact_ms = l1_ms_since(compact_start);
  }
  const automata::weighted_u32::DwaStats after = automata::weighted_u32::dwa_stats(dwa);

  if (compile_profiling_enabled()) {
    const std::uint64_t tsids_after = artifact.id_map.states.class_count();
    const std::uint64_t tokens_after = artifact.id_map.tokens.class_count();
    platform::ProfileFields line;
    // The tsids and rep_states fields are read after compaction, whereas exact_reps and
    // max_length_reps date from the grouping of states, so the figures may differ.
    line.field("partition", label)
        .count("vocab_tokens", vocab.size())
        .count("tsids", artifact.id_map.states.class_count())
        .count("rep_states", artifact.id_map.states.representatives.size())
        .count("initial_states_considered", half.initial_states_considered)
        .flag("max_length_skipped", half.max_length_skipped)
        .count("max_token_len", lengths.max)
        .count("token_len_gt_4", lengths.above[0])
        .count("token_len_gt_8", lengths.above[1])
        .count("token_len_gt_16", lengths.above[2])
        .count("token_len_gt_32", lengths.above[3])
        .count("token_len_gt_64", lengths.above[4])
        .ms("state_equiv_ms", half.state_equiv_ms)
        .ms("max_length_state_equiv_ms", half.max_length_state_equiv_ms)
        .ms("exact_state_equiv_ms", half.exact_state_equiv_ms)
        .count("max_length_reps", half.max_length_reps)
        .count("exact_reps", half.exact_reps)
        .ms("token_identity_map_ms", tables.ms)
        .ms("id_map_ms", artifact.timings.id_map_ms)
        .ms("internal_vocab_ms", assembly->internal_vocab_ms)
        .ms("vocab_tree_build_ms", assembly->vocab_tree_build_ms)
        .ms("state_seed_ms", assembly->state_seed_ms)
        .ms("token_set_intern_ms", assembly->token_set_intern_ms)
        .ms("tsid_profile_merge_ms", assembly->tsid_profile_merge_ms)
        .count("tsid_profile_merge_before", assembly->tsid_profile_merge_before)
        .count("tsid_profile_merge_after", assembly->tsid_profile_merge_after)
        .ms("vocab_tree_traversal_ms", assembly->vocab_tree_traversal_ms)
        .ms("direct_terminal_dwa_ms", assembly->direct_terminal_dwa_ms)
        .count("dwa_states", after.states)
        .count("dwa_transitions", after.transitions)
        .count("dwa_transition_pairs", after.transition_pairs)
        .count("dwa_interned_ranges_before_compact", before.interned_ranges)
        .count("dwa_interned_ranges_after_compact", after.interned_ranges)
        .ms("terminal_build_ms", artifact.timings.terminal_dwa_ms)
        .ms("compact_ms", artifact.timings.compact_ms)
        .field("determinize", "none")
        .field("minimize", "none")
        .field("prune", "none")
        .ms("total_ms", l1_ms_since(start));
    if (compaction) {
      add_compaction_fields(line, compaction->tsids_before, compaction->tsids_after, compaction->tokens_before,
                            compaction->tokens_after);
      line.count("compact_token_ranges_before", compaction->token_ranges_before)
          .count("compact_token_ranges_after", compaction->token_ranges_after);
    } else {
      // Without compaction the before and after counts are equal and both shrink fields read
      // "0.00"; the token range counts are left out.
      add_compaction_fields(line, tsids_before, tsids_after, tokens_before, tokens_after);
    }
    platform::profile_line("l1", line.text());
  }
  return artifact;
}

// Lets a caller run this branch unconditionally and add up the time. Without L1 tokens it returns
// at once with 0.0 ms; an empty artifact with a nonzero time means that build_l1 ran but yielded
// nothing.
std::pair<std::optional<MappedArtifact>, double> run_l1_branch(
    bool has_l1_tokens, std::string_view label, const automata::lexer::DFA& lexer, const ds::Vocab& vocab,
    std::uint32_t terminal_count, std::span<const std::uint8_t> relevant,
    std::shared_ptr<const std::vector<std::uint32_t>> dense,
    std::shared_ptr<const std::vector<std::uint32_t>> byte_major, const StatePartition* global_partition) {
  if (!has_l1_tokens) return {std::nullopt, 0.0};
  const L1Clock::time_point start = L1Clock::now();
  std::optional<MappedArtifact> artifact = build_l1(label, lexer, vocab, terminal_count, relevant, std::move(dense),
                                                    std::move(byte_major), global_partition);
  return {std::move(artifact), l1_ms_since(start)};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
