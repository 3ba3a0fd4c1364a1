/*
 * Connects the Python binding to the compiler and runtime: it compiles grammar sources into
 * records, saves and loads them, and drives per-sequence states. The compile entries check token
 * ids against a bound before building tables, and do the build inside with_compile_stack. A
 * `dynamic` flag picks between static and dynamic runtime functions; both kinds share the same
 * record and state types, so the flag must match how the object was made. Failures from batch
 * commits, byte commits, bounded masks and rollbacks become OperationError, while
 * commit_state_token returns its result as it is.
 */
#include "services.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "compiler/pipeline/compile_entries.hpp"
#include "compiler/pipeline/compile_thread.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "grammar/grammar_def_json.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "import/json_schema/import.hpp"
#include "import/json_schema/mod.hpp"
#include "import/lark/source_formats.hpp"
#include "platform/errors.hpp"
#include "runtime/artifact/constraint_artifact.hpp"
#include "runtime/artifact/dynamic_artifact.hpp"
#include "runtime/artifact/loaded_record_checks.hpp"
#include "runtime/commit/commit.hpp"
#include "runtime/constraint.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/mask/entry.hpp"
#include "runtime/queries.hpp"
#include "runtime/state.hpp"
#include "runtime/static_constraint_build.hpp"

namespace quarvel::py {
namespace {

namespace pipeline = compiler::pipeline;

// The grammar-text formats and their parse callbacks; every grammar-text
// constructor passes table construction 2.
pipeline::SourceFormat text_format(SourceFormat format) {
  // Bundles a format's name, parser, transform and table construction. For JsonSchema the Lalr
  // value serves compile_dynamic_constraint; the static path passes LegacyRowBisim itself.
  switch (format) {
    case SourceFormat::Qvel: return pipeline::qvel_source_format();
    case SourceFormat::Lark: return import::lark::lark_source_format();
    case SourceFormat::Ebnf: return import::lark::ebnf_source_format();
    case SourceFormat::JsonSchema:
      return {"json_schema", [](std::string_view text) { return import::json_schema::parse_json_schema_source(text); },
              [](grammar::NamedGrammar& g) { import::json_schema::lower_exact_subtractions(g); },
              compiler::glr::TableConstruction::Lalr};
  }
  internal_stop("unknown source format");
}

pipeline::CompileDriver static_driver() {
  return compiler::pipeline::static_compile_driver(runtime::static_record_assembler());
}

// The static JSON Schema compile: construction 0, and the whole compile on
// the terminal-interchangeability pool when asked.
pipeline::CompileDriver::Record compile_json_schema_constraint(std::string_view source, const VocabPtr& vocab,
                                                               TokenIds end_ids) {
  pipeline::SourceFormat text = text_format(SourceFormat::JsonSchema);
  return compiler::pipeline::run_whole_compile([&] {
    return pipeline::compile_from_source(source, vocab, text.name, compiler::glr::TableConstruction::LegacyRowBisim,
                                         text.parse, text.transform, end_ids, static_driver());
  });
}

// The compile entries hand the record back behind the driver's erased handle.
RecordPtr constraint_record(const pipeline::CompileDriver::Record& record) {
  if (!record) internal_stop("static compile returned no record");
  // This cast is unchecked. It holds because every caller's compile assembles its record with
  // runtime::static_record_assembler(). The result shares ownership with the erased handle.
  return std::static_pointer_cast<const runtime::Constraint>(record);
}

// A record names every vocabulary id and end token id; one that its loader
// would refuse is refused here, so that every compiled record can be saved
// and loaded again.
void refuse_unloadable_token_ids(const VocabPtr& vocab, TokenIds end_ids, std::uint32_t bound) {
  // A null vocabulary, or one without a largest id, counts as 0. With a largest vocabulary id of
  // 100, end ids {7, 120} and a bound of 110, `largest` goes 100, 100, 120 and the compile is
  // refused; an id equal to the bound passes.
  std::uint32_t largest = vocab ? vocab->max_token_id().value_or(0) : 0;
  for (std::uint32_t id : end_ids) largest = std::max(largest, id);
  if (largest > bound) {
    throw ConstraintError::compilation("token id " + std::to_string(largest) + " exceeds the largest loadable id " +
                                       std::to_string(bound));
  }
}

}  // namespace

RecordPtr compile_constraint(SourceFormat format, std::string_view source, const VocabPtr& vocab, TokenIds end_ids) {
  refuse_unloadable_token_ids(vocab, end_ids, runtime::artifact::MAX_STATIC_TOKEN_ID);
  // JSON Schema branches off because its static table construction differs from the one
  // text_format gives, and its whole compile goes through run_whole_compile.
  if (format == SourceFormat::JsonSchema) {
    return constraint_record(compiler::pipeline::with_compile_stack(
        [&] { return compile_json_schema_constraint(source, vocab, end_ids); }));
  }
  pipeline::SourceFormat text = text_format(format);
  return constraint_record(compiler::pipeline::with_compile_stack([&] {
    return pipeline::compile_from_source(source, vocab, text.name, text.table_construction, text.parse,
                                         text.transform, end_ids, static_driver());
  }));
}

// All formats take one road here, JSON Schema included, with the table construction from
// text_format and the dynamic id bound. dynamic_constraint_from_compile yields the record itself,
// so there is no erased handle to cast back.
RecordPtr compile_dynamic_constraint(SourceFormat format, std::string_view source, const VocabPtr& vocab,
                                     TokenIds end_ids) {
  refuse_unloadable_token_ids(vocab, end_ids, runtime::artifact::MAX_DYNAMIC_TOKEN_ID);
  pipeline::SourceFormat text = text_format(format);
  return compiler::pipeline::with_compile_stack([&] {
    return runtime::dynamic_constraint_from_compile(compiler::pipeline::compile_dynamic_from_source(
        source, vocab, text.table_construction, text.parse, text.transform, end_ids));
  });
}

// Unlike in the text entries, the id check can't come first: the special token ids are known only
// once the JSON is parsed, so both steps run inside the compile stack.
RecordPtr compile_grammar_def_json(std::string_view grammar_def_json, const VocabPtr& vocab) {
  return constraint_record(compiler::pipeline::with_compile_stack([&] {
    grammar::GrammarDef def = grammar::grammar_def_from_json(grammar_def_json);
    // Special tokens are the end ids of this road: the same bound as theirs.
    std::vector<std::uint32_t> special_ids;
    for (const grammar::Terminal& t : def.terminals) {
      if (const auto* special = std::get_if<grammar::Terminal::SpecialToken>(&t.kind)) {
        special_ids.push_back(special->token_id);
      }
    }
    refuse_unloadable_token_ids(vocab, special_ids, runtime::artifact::MAX_STATIC_TOKEN_ID);
    // `def` is moved away here, so the special ids had to be collected before.
    return compiler::pipeline::run_compile_in_ti_pool(std::move(def), vocab, runtime::static_record_assembler());
  }));
}

// A static artifact is decoded from the bytes alone, and `vocab` and `data_owner` are ignored. The
// dynamic decoder gets a plain vocabulary pointer, null when `vocab` is empty, and takes over the
// `data_owner` share.
RecordPtr decode_constraint(std::string_view data, bool dynamic, const VocabPtr& vocab,
                            std::shared_ptr<const void> data_owner) {
  return dynamic ? runtime::artifact::decode_dynamic_constraint_artifact(data, vocab.get(), std::move(data_owner))
                 : runtime::artifact::decode_constraint_artifact(data);
}
std::string encode_constraint(const RecordPtr& record, bool dynamic) {
  if (!record) internal_stop("constraint object holds no record");
  return dynamic ? runtime::artifact::encode_dynamic_constraint_artifact(*record)
                 : runtime::artifact::encode_constraint_artifact(*record);
}
// A record without a largest id reports 0, the same as one whose largest id is 0.
// wrap_constraint_result stores this value in the payload.
std::uint32_t record_max_token_id(const RecordPtr& record) {
  if (!record) internal_stop("constraint object holds no record");
  return runtime::record_max_token_id(*record).value_or(0);
}
std::uint64_t record_mask_word_count(const RecordPtr& record) {
  if (!record) internal_stop("constraint object holds no record");
  return runtime::record_mask_word_count(*record);
}
std::uint32_t record_parser_state_count(const RecordPtr& record) {
  if (!record) internal_stop("constraint object holds no record");
  return record->table.num_states;
}
// The reference points into the record, so the caller must keep a share of it while reading the
// names.
const std::vector<std::string>& record_terminal_display_names(const RecordPtr& record) {
  if (!record) internal_stop("constraint object holds no record");
  return record->terminal_display_names;
}
// `max_rollback_tokens` is passed on for static states and ignored for dynamic ones. The state is
// built from the bare record, so the caller keeps its own share beside it, as StatePayload does.
RuntimePtr start_state(const RecordPtr& record, std::uint64_t max_rollback_tokens, bool dynamic) {
  if (!record) internal_stop("constraint object holds no record");
  if (dynamic) return runtime::new_dynamic_runtime_state(*record);
  return runtime::new_runtime_state(*record, max_rollback_tokens);
}
namespace {

// A result that holds a value is the failure; an empty one means success and falls through.
void raise_on_failure(const runtime::commit::CommitResult& result) {
  if (result) throw OperationError(*result);
}

}  // namespace

void fill_state_mask(runtime::RuntimeState& state, std::span<std::uint32_t> words, bool dynamic) {
  if (dynamic) runtime::dynamic_state_fill_mask(state, words);
  else runtime::mask::state_fill_mask(state, words);
}
// Takes no `dynamic` flag because the bounded fill calls the dynamic runtime directly. Unlike
// fill_state_mask, it turns a reported failure into an OperationError.
void fill_dynamic_mask_bounded(runtime::RuntimeState& state, std::span<std::uint32_t> words, std::uint64_t timeout_ms) {
  raise_on_failure(runtime::dynamic_state_fill_mask_bounded(state, words, timeout_ms));
}
// Hands the optional string back instead of throwing, so the caller must look at it.
std::optional<std::string> commit_state_token(runtime::RuntimeState& state, std::uint32_t token_id, bool dynamic) {
  return dynamic ? runtime::dynamic_state_commit_token(state, token_id)
                 : runtime::commit::state_commit_token(state, token_id);
}
void commit_state_tokens(runtime::RuntimeState& state, TokenIds token_ids, bool dynamic) {
  raise_on_failure(dynamic ? runtime::dynamic_state_commit_tokens(state, token_ids)
                           : runtime::commit::state_commit_tokens(state, token_ids));
}
// The flag is ignored: bytes take the same runtime call for both kinds of state.
void commit_state_bytes(runtime::RuntimeState& state, std::string_view data, bool) {
  raise_on_failure(runtime::commit::state_commit_bytes(state, data));
}
void rollback_state(runtime::RuntimeState& state, std::uint64_t num_tokens) {
  if (auto refused = runtime::rollback_state(state, num_tokens)) throw OperationError(*refused);
}
std::vector<std::uint32_t> validate_state_tokens(runtime::RuntimeState& state, TokenIds token_ids) {
  return runtime::commit::state_validate_tokens(state, token_ids);
}
bool state_is_failed(const runtime::RuntimeState& state) { return runtime::state_is_failed(state); }
std::vector<std::uint32_t> state_forced(runtime::RuntimeState& state, bool dynamic) {
  return runtime::forced_tokens(state, dynamic);
}
// The flag has no effect here either; completeness is read the same way for both kinds.
bool state_is_complete(const runtime::RuntimeState& state, bool) { return runtime::state_is_complete(state); }

}  // namespace quarvel::py
