/*
 * Derives the lookup tables that a constraint record carries at run time from its token maps,
 * weights, lexer and parser automaton. The finalize entry first settles the dynamic vocabulary
 * caches, then computes sparse and dense token masks, lexer rows and transition maps into locals.
 * Those locals are moved into the record step by step, and later helpers read fields that earlier
 * steps have just set, so the order of the assignments matters. The pool is handed to the steps
 * that can run in parallel. Timings are gathered along the way and printed only when compile
 * profiling is on.
 */
#include "runtime/finalize.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "compiler/glr/table/parallel_map.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "platform/errors.hpp"
#include "runtime/artifact/continuation_partition.hpp"
#include "runtime/block_masks.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/profile_fields.hpp"
#include "runtime/weight_masks.hpp"

namespace quarvel::runtime {
namespace {

// Milliseconds per step, filled during finalize and read only when the profile lines are printed.
// `reused` records that the vocabulary caches were kept rather than built, and `tables` is filled
// by the mask table build.
struct FinalizeTimes {
  double guarded_shift_ms = 0, dynamic_mask_vocab_ms = 0, continuation_partitions_ms = 0;
  double internal_token_buf_masks_ms = 0, prebuilt_weight_sparse_ms = 0, tokenizer_fast_transitions_ms = 0;
  double dense_token_masks_ms = 0, dwa_fast_transitions_ms = 0, primary_ms = 0, derived_masks_ms = 0;
  double weight_buf_ms = 0, seed_dense_ms = 0, total_ms = 0;
  bool reused = false;
  MaskTableTimes tables;
};

// Gives each automaton state a hash map from label to target and weight. The result is indexed by
// state number, so entry i must stay with state i whatever order the pool works in.
std::vector<DwaFastTransitions> build_dwa_fast_transitions(const automata::Dwa& dwa, tbb::task_arena* pool) {
  return compiler::glr::ordered_parallel_map<DwaFastTransitions>(pool, dwa.states.size(), [&](std::size_t i) {
    const automata::DwaState& state = dwa.states[i];
    DwaFastTransitions map;
    map.reserve(state.transitions.size());
    for (const auto& [label, t] : state.transitions) map.emplace(label, DwaFastTarget{t.target, t.weight});
    return map;
  });
}

// Turns the final weight sets that got no direct sparse form into masks, each dense or sparse as
// `final_weight_set_mask` decides. The masks are computed in parallel, but the record's two maps
// are filled afterwards in one plain loop, since concurrent inserts would race. The input is
// emptied at the end.
void build_final_weight_masks(Constraint& record, std::vector<ds::TokenSet>&& remaining, tbb::task_arena* pool) {
  record.final_weight_sets.clear();
  record.final_weight_sparse_sets.clear();
  std::vector<FinalWeightMask> masks = compiler::glr::ordered_parallel_map<FinalWeightMask>(
      pool, remaining.size(), [&](std::size_t i) { return final_weight_set_mask(record, remaining[i]); });
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    const ds::TokenSet& set = remaining[i];
    FinalWeightMask& mask = masks[i];
    if (auto* dense = std::get_if<DenseRow>(&mask)) record.final_weight_sets.emplace(set, std::move(*dense));
    if (auto* sparse = std::get_if<SparseMaskList>(&mask))
      record.final_weight_sparse_sets.emplace(set, std::move(*sparse));
  }
  remaining.clear();
}

// Builds the all-tokens mask and the masks keyed by (state, terminal). It reads
// `internal_mask_words`, so finalize must assign that field first. A terminal with a full weight
// gets no entry here.
void build_seed_tables(Constraint& record) {
  record.seed_weight_masks.clear();
  const std::uint64_t words = record.internal_mask_words;
  const std::uint64_t n = record.internal_token_to_tokens.size();
  // With no mask words there is nothing to seed; returning here leaves empty but non-null tables.
  if (words == 0) {
    record.seed_dense = std::make_shared<const DenseInternalMask>();
    record.seed_words = ds::gss::make_words({});
    return;
  }
  // The range includes both ends: with n = 5 it covers tokens 0 to 4.
  record.seed_dense = std::make_shared<const DenseInternalMask>(token_set_dense_mask(
      ds::intern_token_set(ds::RangeSet::range(0, static_cast<std::uint32_t>(n - 1))), words));
  record.seed_words = ds::gss::make_words(*record.seed_dense);
  for (const auto& [terminal, weight] : record.possible_matches) {
    if (ds::weight_is_full(weight)) continue;
    for (const ds::WeightEntry& e : weight->entries()) {
      // One mask is shared by every key of this weight entry, so a wide range costs pointers and
      // not copies.
      auto mask = std::make_shared<const DenseInternalMask>(token_set_dense_mask(e.tokens, words));
      // The 64-bit counter lets the loop end even if `e.end` is the largest 32-bit value. For an
      // entry 2..4 and a map of size 4, ids 2 and 3 are expanded to their states, while 4 lies
      // past the map and is used as the key itself.
      for (std::uint64_t t = e.start; t <= e.end; ++t) {
        if (t < record.internal_tsid_to_states.size()) {
          for (std::uint32_t x : record.internal_tsid_to_states[t])
            record.seed_weight_masks.insert_or_assign({x, terminal}, mask);
        } else {
          record.seed_weight_masks.insert_or_assign({static_cast<std::uint32_t>(t), terminal}, mask);
        }
      }
    }
  }
}

void print_profile_lines(const Constraint& record, const FinalizeTimes& t) {
  const MaskTableTimes& m = t.tables;
  ProfileFields derived;
  derived.ms("pair_ms", m.pair_ms)
      .ms("quad_ms", m.quad_ms)
      .ms("super_ms", m.super_ms)
      .ms("mega_ms", m.mega_ms)
      .ms("giga_ms", m.giga_ms)
      .ms("all_tokens_ms", m.all_tokens_ms)
      .ms("heavy_ms", m.heavy_ms)
      .ms("flat_ms", m.flat_ms)
      .ms("costs_ms", m.costs_ms)
      .ms("prebuilt_weight_sparse_ms", t.prebuilt_weight_sparse_ms)
      .ms("weight_buf_ms", t.weight_buf_ms)
      .ms("weight_sparse_ms", 0)
      .count("final_weight_sets", record.final_weight_sets.size())
      .count("final_weight_sparse_sets", record.final_weight_sparse_sets.size())
      .count("direct_sparse_weight_sets", record.direct_sparse_weight_sets.size());
  platform::profile_line("runtime_finalize_derived", derived.text());
  ProfileFields fin;
  fin.ms("guarded_shift_ms", t.guarded_shift_ms)
      .ms("dynamic_mask_vocab_ms", t.dynamic_mask_vocab_ms)
      .flag("dynamic_mask_vocab_reused", t.reused)
      .ms("continuation_partitions_ms", t.continuation_partitions_ms)
      .ms("internal_token_buf_masks_ms", t.internal_token_buf_masks_ms)
      .ms("tokenizer_fast_transitions_ms", t.tokenizer_fast_transitions_ms)
      .ms("dense_token_masks_ms", t.dense_token_masks_ms)
      .ms("dwa_fast_transitions_ms", t.dwa_fast_transitions_ms)
      .ms("primary_ms", t.primary_ms)
      .ms("word_block_masks_ms", m.word_block_masks_ms)
      .ms("quad_block_masks_ms", m.quad_block_masks_ms)
      .ms("byte_block_masks_ms", m.byte_block_masks_ms)
      .ms("block_masks_ms", m.block_masks_ms)
      .ms("derived_masks_ms", t.derived_masks_ms)
      .ms("seed_dense_ms", t.seed_dense_ms)
      .ms("total_ms", t.total_ms);
  platform::profile_line("runtime_finalize", fin.text());
}

}  // namespace

// Makes sure the set-aside caches hold a vocabulary for dynamic masks, and returns true when what
// they had could be kept. Otherwise it builds one from the record's token bytes and returns false.
bool install_dynamic_mask_vocab(Constraint& record, RuntimeCaches& set_aside) {
  // A compile hands over the vocabulary's own trie, aliases and trie-order
  // ids: the record shares them with every other user of the vocabulary.
  if (set_aside.dynamic_mask_vocab_ready && set_aside.dynamic_mask_vocab && set_aside.dfs_token_ids) return true;
  // Caches built around a vocabulary's shared artifacts already hold all
  // that the dynamic generator reads (the static mask falls back on it).
  if (set_aside.dynamic_mask_vocab_ready && set_aside.dfs_token_ids && token_aliases_of(set_aside)) return true;
  DynamicVocabBuild built = build_dynamic_mask_vocab_from_bytes(*record.token_bytes);
  RuntimeCaches fresh = new_runtime_caches();
  fresh.dynamic_mask_vocab = std::make_shared<const DynamicMaskVocab>(std::move(built.vocab));
  auto aliases = std::make_shared<const TokenAliases>(std::move(built.aliases));
  // The dynamic mask fallback of a loaded record walks the trie in this order.
  fresh.dfs_token_ids = std::make_shared<const DfsTokenIds>(build_dfs_token_ids(*fresh.dynamic_mask_vocab, *aliases));
  // The move has to follow the id list build above, which still reads the aliases through this
  // pointer.
  fresh.alias_source = std::move(aliases);
  fresh.dynamic_mask_vocab_ready = true;
  // Replaces the caches as a whole, so whatever else the old ones held is dropped with them.
  set_aside = std::move(fresh);
  return false;
}

// Fills the record's derived tables in place. `step` is lapped after each stage, so a stage
// inserted between two laps is charged to the later one.
void finalize_runtime_constraint(Constraint& record, tbb::task_arena* pool) {
  const bool profiling = compile_profiling_on();
  FinalizeTimes t;
  Stopwatch total, step;
  require_text_token_bytes(record);

  compiler::glr::rebuild_guarded_stack_index(record.table);
  t.guarded_shift_ms = step.lap_ms();

  // The record holds fresh, empty caches from here until the set-aside ones are put back after the
  // primary steps.
  RuntimeCaches set_aside = std::exchange(record.caches, new_runtime_caches());
  Stopwatch primary;
  t.reused = install_dynamic_mask_vocab(record, set_aside);
  t.dynamic_mask_vocab_ms = step.lap_ms();

  const std::uint64_t mask_words = record_mask_word_count(record);
  std::vector<SparseMaskList> lists =
      internal_token_buf_masks_from_maps(record.original_token_to_internal, record.internal_token_to_tokens);
  t.internal_token_buf_masks_ms = step.lap_ms();

  WeightTokenSets sets = collect_weight_token_sets(record);
  // Splits the final sets: those in `split.direct` get a sparse mask at once, and those in
  // `split.remaining` wait for `build_final_weight_masks`. It must run before `sets.final_sets` is
  // moved into the dense mask build.
  DirectSparseSplit split = build_direct_sparse_weight_sets(record, sets.final_sets, lists, pool);
  t.prebuilt_weight_sparse_ms = step.lap_ms();

  std::vector<LexerByteRow> byte_rows;
  LexerAcceptLists accepts;
  LexerFutureBriefs future_briefs;
  // Without a tokenizer the three lexer tables stay empty, and those empty values later replace
  // the record's.
  if (record.tokenizer) {
    byte_rows = build_lexer_byte_rows(record.tokenizer->dfa());
    accepts = build_lexer_accept_lists(record.tokenizer->dfa());
    future_briefs = build_lexer_future_briefs(record.tokenizer->dfa(), record.ignore_terminal);
  }
  t.tokenizer_fast_transitions_ms = step.lap_ms();

  DenseTokenMasks dense =
      build_dense_token_masks(record, split.direct, sets.transition_sets, std::move(sets.final_sets), pool);
  t.dense_token_masks_ms = step.lap_ms();

  std::vector<DwaFastTransitions> dwa_fast = build_dwa_fast_transitions(record.parser_dwa, pool);
  t.dwa_fast_transitions_ms = step.lap_ms();
  t.primary_ms = primary.elapsed_ms();

  record.caches = std::move(set_aside);

  // Restarts the lap so that the next figure covers the partitions alone; the value is dropped.
  step.lap_ms();
  // Off unless the setting turns it on. The partitions go into `record.caches`, so the caches must
  // be back in the record by now.
  if (prebuild_switch_on(platform::read_setting_fresh("QUARVEL_PREBUILD_DYNAMIC_CONTINUATION_PARTITIONS"), false) &&
      record.tokenizer) {
    const TokenAliases* aliases = token_aliases_of(record.caches);
    // Prepared vocabulary artifacts carry their aliases in another form; the
    // record's own token bytes give the same groups.
    std::optional<TokenAliases> from_bytes;
    // `from_bytes` is declared outside this branch so that the aliases outlive the prebuild call
    // that reads them through the pointer.
    if (aliases == nullptr) aliases = &from_bytes.emplace(build_dynamic_mask_vocab_from_bytes(*record.token_bytes).aliases);
    prebuild_continuation_partitions(record.caches, *aliases, *record.tokenizer, mask_words);
  }
  t.continuation_partitions_ms = step.lap_ms();

  std::uint64_t total_entries = 0;
  Stopwatch derived;
  // Reads `lists` before the next line moves them into the record.
  record.mask_tables = build_internal_mask_tables(mask_words, lists, total_entries, &t.tables);
  record.internal_token_buf_masks = std::move(lists);
  record.word_group_sparse_total_entries = total_entries;
  record.dense_token_masks = std::move(dense.masks);
  record.token_set_dense_words.clear();
  for (const auto& [set, words] : record.dense_token_masks)
    record.token_set_dense_words.emplace(set.identity(), ds::gss::make_words(words));
  // Must be set before `build_seed_tables`, which sizes its masks by this field.
  record.internal_mask_words = dense.internal_mask_words;
  step.lap_ms();
  build_final_weight_masks(record, std::move(split.remaining), pool);
  t.weight_buf_ms = step.lap_ms();
  // The block mask time is taken out because the profile line reports it as a figure of its own.
  t.derived_masks_ms = derived.elapsed_ms() - t.tables.block_masks_ms;
  // Moved only now, since the dense mask build above still read it.
  record.direct_sparse_weight_sets = std::move(split.direct);
  record.dwa_fast_transitions = std::move(dwa_fast);
  record.tokenizer_fast_transitions = std::move(byte_rows);
  record.tokenizer_accepts = std::move(accepts);
  record.tokenizer_future_briefs = std::move(future_briefs);

  step.lap_ms();
  build_seed_tables(record);
  t.seed_dense_ms = step.lap_ms();
  t.total_ms = total.elapsed_ms();
  if (profiling) print_profile_lines(record, t);
}

}  // namespace quarvel::runtime
