#include "runtime/dynamic_constraint/build.hpp"

#include <cctype>
#include <span>
#include <utility>

#include <tbb/task_arena.h>

#include "compiler/constraint_possible_matches/pm_ordered_vocab.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "platform/checksum.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "runtime/artifact/continuation_partition.hpp"
#include "runtime/artifact/token_program_build.hpp"
#include "runtime/codec/record_wire.hpp"
#include "runtime/profile_fields.hpp"
#include "runtime/token_bytes_index.hpp"

namespace quarvel::runtime {
namespace {

automata::Dwa one_state_dwa() {
  automata::Dwa dwa;
  dwa.states.emplace_back();
  dwa.start_state = 0;
  return dwa;
}

}  // namespace

bool prebuild_switch_on(const std::optional<std::string>& value, bool unset_value) {
  if (!value) return unset_value;
  std::string_view v = *value;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(lower.empty() || lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

namespace {

// The seam of the on-first-use source builds: on, a compile builds the top
// level of its token programs and the plan of sources, and each source when
// a mask first asks for it (a save builds the rest, so saved bytes are the
// whole build's); off, a compile builds every source as a load does. Off:
// on, the compile's work falls to about a third but the masks that first
// ask for a source pay its build, and on the public schemas that puts the
// mask p90 several times and the p99 about twice above the whole build's.
constexpr bool COMPILE_LEAVES_SOURCES_FOR_FIRST_USE = false;

bool token_programs_prebuilt() {
  return prebuild_switch_on(platform::read_setting_fresh("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS"), true);
}

}  // namespace

std::shared_ptr<const DynamicVocabArtifacts> dynamic_vocab_artifacts(const ds::Vocab& vocab) {
  const std::shared_ptr<const compiler::constraint_possible_matches::VocabArtifactsRecord> record =
      compiler::constraint_possible_matches::vocab_artifacts_record(vocab);
  const auto& side = record->dynamic_side.get([&]() -> std::shared_ptr<const void> {
    namespace pm = compiler::constraint_possible_matches;
    // Whichever road comes first sorts the vocabulary: a sorted ordered
    // vocabulary is taken as it is, otherwise this road sorts and hands its
    // sorted strings to the record.
    const std::shared_ptr<const pm::PmOrderedVocab> sorted = record->ordered_vocab.built();
    std::vector<ds::VocabPrefixEntry> distinct;
    std::vector<AliasGroup> groups;
    SortedVocabTimes times;
    times.tokens = vocab.size();
    if (sorted) {
      distinct.reserve(sorted->tokens.size());
      groups.reserve(sorted->tokens.size());
      for (std::size_t r = 0; r < sorted->tokens.size(); ++r) {
        const std::vector<std::uint32_t>& ids = (*sorted->token_ids)[r];
        distinct.push_back(ds::VocabPrefixEntry{ids.front(), sorted->tokens[r]});
        groups.emplace_back(ids.begin(), ids.end());
      }
      times.aliases_ms = times.started.elapsed_ms();
    }
    // The token-bytes map, the trie and the token programs' side of the
    // vocabulary are independent of each other once the strings are sorted,
    // so they are built side by side; each gives what it gave alone.
    auto bytes = std::make_shared<TokenBytes>();
    std::shared_ptr<SetOnceCell<TokenBytesIndex>> bytes_index;
    auto fill_bytes = [&] {
      for (const ds::VocabEntry& e : vocab.entries()) bytes->insert_or_assign(bytes->end(), e.token_id, e.bytes);
      bytes_index = token_bytes_index_cell(bytes);
    };
    std::shared_ptr<const TokenProgramVocab> programs_side;
    std::shared_ptr<const DfsTokenIds> dfs_ids;
    const bool programs_wanted = token_programs_prebuilt();
    auto beside_trie = [&](std::span<const ds::VocabPrefixEntry> strings, std::span<const AliasGroup> alias_groups) {
      auto prepare_programs_side = [&] {
        if (!programs_wanted) return;
        TrieOrderTokens entries;
        entries.reserve(strings.size());
        for (const ds::VocabPrefixEntry& e : strings) entries.emplace_back(static_cast<std::uint32_t>(e.value), e.bytes);
        programs_side =
            std::make_shared<const TokenProgramVocab>(prepare_token_program_vocab(std::move(entries), alias_groups));
      };
      auto list_dfs_ids = [&] { dfs_ids = std::make_shared<const DfsTokenIds>(dfs_token_ids_of_groups(alias_groups)); };
      auto hand_over_sort = [&] {
        if (sorted) return;
        record->ordered_vocab.get([&] {
          return std::make_shared<const pm::PmOrderedVocab>(
              pm::pm_ordered_vocab_of_sorted(strings, [&](std::size_t i) -> const AliasGroup& { return alias_groups[i]; }));
        });
      };
      platform::parallel_invoke(prepare_programs_side, list_dfs_ids, hand_over_sort);
    };
    DynamicVocabBuild built;
    auto build_trie = [&] {
      if (sorted) {
        built = build_dynamic_mask_vocab_from_sorted(distinct, std::move(groups), times, beside_trie);
        return;
      }
      built = build_dynamic_mask_vocab_from_entries(vocab.entries(), beside_trie);
    };
    if (tbb::this_task_arena::max_concurrency() > 1) platform::parallel_invoke(fill_bytes, build_trie);
    else {
      fill_bytes();
      build_trie();
    }
    auto out = std::make_shared<DynamicVocabArtifacts>();
    if (programs_side) {
      SetOnceCell<TokenProgramVocab>& cell = *out->token_program_vocab;
      std::call_once(cell.once, [&] { cell.value = std::move(programs_side); });
    }
    out->token_bytes = std::move(bytes);
    out->token_bytes_index = std::move(bytes_index);
    out->trie = std::make_shared<const DynamicMaskVocab>(std::move(built.vocab));
    out->aliases = std::make_shared<const TokenAliases>(std::move(built.aliases));
    out->dfs_token_ids = std::move(dfs_ids);
    return std::shared_ptr<const DynamicVocabArtifacts>(std::move(out));
  });
  return std::static_pointer_cast<const DynamicVocabArtifacts>(side);
}

const SavedTokenBytesForm& saved_token_bytes_form(const DynamicVocabArtifacts& artifacts) {
  SetOnceCell<SavedTokenBytesForm>& cell = *artifacts.token_bytes_saved_form;
  std::call_once(cell.once, [&] {
    auto form = std::make_shared<SavedTokenBytesForm>();
    const TokenBytesIndex* index = artifacts.token_bytes_index ? artifacts.token_bytes_index->value.get() : nullptr;
    const bool by_id = index != nullptr && index->dense() && index->source == artifacts.token_bytes;
    form->bytes = platform::encode_exact([&](platform::PayloadWriter& w) {
      if (by_id) codec::write_token_bytes_index(w, *index);
      else codec::write_token_bytes_map(w, *artifacts.token_bytes);
    });
    form->crc = platform::crc64(
        std::string_view(reinterpret_cast<const char*>(form->bytes.data()), form->bytes.size()));
    cell.value = std::move(form);
  });
  return *cell.value;
}

RuntimeCaches caches_around_vocab(const DynamicVocabArtifacts& artifacts) {
  RuntimeCaches caches = new_runtime_caches();
  caches.dynamic_mask_vocab = artifacts.trie;
  caches.alias_source = artifacts.aliases;
  caches.dfs_token_ids = artifacts.dfs_token_ids;
  caches.token_program_vocab = artifacts.token_program_vocab;
  if (artifacts.token_bytes_index) caches.token_bytes_index = artifacts.token_bytes_index;
  caches.chain_region_indexes = artifacts.chain_region_indexes;
  caches.dynamic_mask_vocab_ready = true;
  return caches;
}

RuntimeCaches caches_for_loaded_bytes(std::shared_ptr<const TokenBytes>& token_bytes, const ds::Vocab* vocab) {
  if (vocab == nullptr || vocab->size() < token_bytes->size()) return new_runtime_caches();
  std::shared_ptr<const DynamicVocabArtifacts> artifacts = dynamic_vocab_artifacts(*vocab);
  if (artifacts->token_bytes != token_bytes && !(*artifacts->token_bytes == *token_bytes)) return new_runtime_caches();
  token_bytes = artifacts->token_bytes;
  return caches_around_vocab(*artifacts);
}

bool finalize_dynamic_runtime(Constraint& record, const SavedPartitionCheck* expected) {
  const bool profiling = compile_profiling_on();
  Stopwatch total, step;
  require_text_token_bytes(record);

  compiler::glr::rebuild_guarded_stack_index(record.table);
  const double guarded_shift_ms = step.lap_ms();

  if (!record.caches.dynamic_mask_vocab_ready) {
    DynamicVocabBuild built = build_dynamic_mask_vocab_from_bytes(*record.token_bytes);
    RuntimeCaches fresh = new_runtime_caches();
    fresh.dynamic_mask_vocab = std::make_shared<const DynamicMaskVocab>(std::move(built.vocab));
    auto aliases = std::make_shared<const TokenAliases>(std::move(built.aliases));
    fresh.dfs_token_ids = std::make_shared<const DfsTokenIds>(build_dfs_token_ids(*fresh.dynamic_mask_vocab, *aliases));
    fresh.alias_source = std::move(aliases);
    fresh.dynamic_mask_vocab_ready = true;
    // A partition handed over with the payload stays with the record.
    fresh.initial_token_program_partition = record.caches.initial_token_program_partition;
    record.caches = std::move(fresh);
  }
  const double dynamic_vocab_ms = step.lap_ms();

  if ((expected != nullptr || token_programs_prebuilt()) && record.tokenizer) {
    auto& cell = *record.caches.initial_token_program_partition;
    const TokenAliases* aliases = token_aliases_of(record.caches);
    if (aliases == nullptr) internal_stop("dynamic finalize: the vocabulary aliases are not prepared");
    std::call_once(cell.once, [&] {
      try {
        std::shared_ptr<const TokenProgramVocab> prepared;
        if (auto& shared = record.caches.token_program_vocab) {
          std::call_once(shared->once, [&] {
            shared->value = std::make_shared<const TokenProgramVocab>(
                prepare_token_program_vocab(*record.caches.dynamic_mask_vocab, *aliases));
          });
          prepared = shared->value;
        }
        // A compile leaves each source for its first use (most masks ask
        // for a few of them); a load compares the whole build with the
        // saved one, so it builds everything at once.
        if (COMPILE_LEAVES_SOURCES_FOR_FIRST_USE && prepared && expected == nullptr)
          cell.value = std::make_shared<const DynamicTokenProgramPartition>(
              build_token_program_partition_on_demand(prepared, *record.tokenizer));
        else
          cell.value = std::make_shared<const DynamicTokenProgramPartition>(
              prepared ? build_token_program_partition(*prepared, *record.tokenizer)
                       : build_token_program_partition(*record.caches.dynamic_mask_vocab, *aliases, *record.tokenizer));
      } catch (const TokenProgramLimit&) {
        // Too many programs for the encoding: the trie walk serves alone.
      }
    });
  }
  if (expected != nullptr) {
    const auto& built = record.caches.initial_token_program_partition->value;
    if (!built || !(*expected)(*built)) return false;
  }
  // Built here or handed over with the payload (a loaded one), the
  // partition's sources are indexed as masks first ask for them.
  if (const auto& partition = record.caches.initial_token_program_partition->value)
    record.caches.token_program_index = std::make_shared<const PartitionTokenIndex>(index_partition_tokens_on_first_use(*partition));
  const double token_program_ms = step.lap_ms();
  if (prebuild_switch_on(platform::read_setting_fresh("QUARVEL_PREBUILD_DYNAMIC_CONTINUATION_PARTITIONS"), false) &&
      record.tokenizer) {
    const TokenAliases* aliases = token_aliases_of(record.caches);
    if (aliases == nullptr) internal_stop("dynamic finalize: the vocabulary aliases are not prepared");
    prebuild_continuation_partitions(record.caches, *aliases, *record.tokenizer, record_mask_word_count(record));
  }
  const double continuation_ms = step.lap_ms();

  if (record.tokenizer) {
    const automata::lexer::Tokenizer& tokenizer = *record.tokenizer;
    // A lexer with epsilon states is stepped through its closures from the
    // first mask or commit on. A compile has built them with the lexer; a
    // load builds them here, beside the briefs (each a pass over every lexer
    // state), instead of leaving them to the first mask, which paid most of
    // its time for them on the largest lexers.
    platform::parallel_invoke(
        [&] {
          record.tokenizer_fast_transitions = build_lexer_byte_rows(tokenizer.dfa());
          record.tokenizer_accepts = build_lexer_accept_lists(tokenizer.dfa());
          record.tokenizer_future_briefs = build_lexer_future_briefs(tokenizer.dfa(), record.ignore_terminal);
        },
        [&] {
          if (tokenizer.has_epsilon_states()) (void)tokenizer.epsilon_closure_table();
        });
  }
  const double tokenizer_fast_ms = step.lap_ms();

  if (profiling) {
    ProfileFields f;
    f.ms("guarded_shift_ms", guarded_shift_ms)
        .ms("dynamic_vocab_ms", dynamic_vocab_ms)
        .ms("token_program_ms", token_program_ms)
        .ms("continuation_ms", continuation_ms)
        .ms("tokenizer_fast_ms", tokenizer_fast_ms)
        .ms("total_ms", total.elapsed_ms());
    platform::profile_line("dynamic_runtime_finalize", f.text());
  }
  return true;
}

namespace {

std::shared_ptr<Constraint> assemble_dynamic_record(DynamicConstraintPayload payload, RuntimeCaches caches) {
  auto record = std::make_shared<Constraint>();
  record->caches = std::move(caches);
  record->parser_dwa = one_state_dwa();
  record->table = std::move(payload.table);
  record->terminal_display_names = std::move(payload.terminal_display_names);
  record->tokenizer = std::move(payload.tokenizer);
  record->ignore_terminal = payload.ignore_terminal;
  record->token_bytes = std::move(payload.token_bytes);
  record->special_token_terminals = std::move(payload.special_token_terminals);
  return record;
}

}  // namespace

std::shared_ptr<const Constraint> build_dynamic_constraint(
    DynamicConstraintPayload payload, RuntimeCaches caches,
    std::shared_ptr<const DynamicTokenProgramPartition> initial_partition) {
  if (initial_partition) {
    auto& cell = *caches.initial_token_program_partition;
    std::call_once(cell.once, [&] { cell.value = std::move(initial_partition); });
  }
  std::shared_ptr<Constraint> record = assemble_dynamic_record(std::move(payload), std::move(caches));
  finalize_dynamic_runtime(*record);
  return record;
}

LoadedDynamicRecord build_loaded_dynamic_constraint(DynamicConstraintPayload payload, RuntimeCaches caches,
                                                    std::shared_ptr<const DynamicTokenProgramPartition> saved) {
  if (!saved || !payload.tokenizer)
    return LoadedDynamicRecord{build_dynamic_constraint(std::move(payload), std::move(caches), std::move(saved))};
  const DynamicTokenProgramPartition& expected = *saved;
  return build_loaded_dynamic_constraint(std::move(payload), std::move(caches),
                                         [&](const DynamicTokenProgramPartition& built) { return built == expected; });
}

LoadedDynamicRecord build_loaded_dynamic_constraint(DynamicConstraintPayload payload, RuntimeCaches caches,
                                                    const SavedPartitionCheck& agrees) {
  if (!payload.tokenizer) internal_stop("dynamic load: a saved partition is compared only for a record with a tokenizer");
  // Built here as a compile builds it (with the notes its index takes), so
  // the check costs the compile's build and no second one.
  std::shared_ptr<Constraint> record = assemble_dynamic_record(std::move(payload), std::move(caches));
  const bool agreed = finalize_dynamic_runtime(*record, &agrees);
  return LoadedDynamicRecord{std::move(record), agreed};
}

std::shared_ptr<const Constraint> dynamic_constraint_from_compile(compiler::pipeline::DynamicCompileArtifacts artifacts) {
  if (!artifacts.vocab) internal_stop("dynamic compile: no vocabulary");
  std::shared_ptr<const DynamicVocabArtifacts> vocab = dynamic_vocab_artifacts(*artifacts.vocab);
  DynamicConstraintPayload payload;
  payload.table = std::move(artifacts.table);
  payload.terminal_display_names = std::move(artifacts.terminal_display_names);
  payload.tokenizer = std::move(artifacts.tokenizer);
  payload.ignore_terminal = artifacts.ignore_terminal;
  payload.token_bytes = vocab->token_bytes;
  for (const auto& s : artifacts.special_token_terminals)
    payload.special_token_terminals.push_back(SpecialTokenTerminal{s.terminal_id, s.token_id});
  // The token programs are most of a schema's compile, and at the p50 a few
  // milliseconds of short loops: built on the calling thread, they spread
  // over the compile pool only where the build finds its walks large (see
  // the token-program build), instead of waking workers that spin and yield
  // where a compile has little parallel work.
  return compiler::pipeline::run_compile_serially(
      [&] { return build_dynamic_constraint(std::move(payload), caches_around_vocab(*vocab)); });
}

}  // namespace quarvel::runtime
