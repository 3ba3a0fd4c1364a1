#include "services.hpp"

#include "compiler/pipeline/compile_entries.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "grammar/grammar_def_json.hpp"
#include "grammar/pipeline/import_pipeline.hpp"
#include "import/lark/ebnf_parser.hpp"
#include "import/lark/lark_parser.hpp"
#include "platform/errors.hpp"
#include "runtime/constraint.hpp"
#include "runtime/state.hpp"

namespace quarvel::py {
namespace {

namespace pipeline = grammar::pipeline;

// The grammar-text formats and their parse callbacks; every grammar-text
// constructor passes table construction 2.
pipeline::SourceFormat text_format(SourceFormat format) {
  switch (format) {
    case SourceFormat::Qvel: return pipeline::qvel_source_format();
    case SourceFormat::Lark:
      return {"lark", [](std::string_view text) { return import::lark::parse_lark_grammar(text); }, {},
              compiler::glr::TableConstruction::ExperimentalCoreMerged};
    case SourceFormat::Ebnf:
      return {"ebnf", [](std::string_view text) { return import::lark::parse_ebnf_grammar(text); }, {},
              compiler::glr::TableConstruction::ExperimentalCoreMerged};
    case SourceFormat::JsonSchema: break;
  }
  not_built_yet("JSON Schema import");
}

}  // namespace

RecordPtr compile_constraint(SourceFormat format, std::string_view source, const VocabPtr& vocab, TokenIds end_ids) {
  pipeline::SourceFormat text = text_format(format);
  pipeline::compile_from_source(source, vocab, text.name, text.table_construction, text.parse, text.transform,
                                end_ids, compiler::pipeline::static_compile_driver());
  // The static compile stops with a Compilation error before it returns a record.
  not_built_yet("compiling a Constraint");
}

RecordPtr compile_dynamic_constraint(SourceFormat format, std::string_view source, const VocabPtr& vocab,
                                     TokenIds end_ids) {
  pipeline::SourceFormat text = text_format(format);
  compiler::pipeline::compile_dynamic_from_source(source, vocab, text.table_construction, text.parse, text.transform,
                                                  end_ids);
  not_built_yet("building the DynamicConstraint record");
}

RecordPtr compile_grammar_def_json(std::string_view grammar_def_json, const VocabPtr& vocab) {
  compiler::pipeline::run_compile_in_ti_pool(grammar::grammar_def_from_json(grammar_def_json), vocab);
  not_built_yet("compiling a Constraint");
}

RecordPtr decode_constraint(std::string_view, bool) { not_built_yet("loading a saved constraint"); }
std::string encode_constraint(const RecordPtr&, bool) { not_built_yet("saving a constraint"); }
std::uint32_t record_max_token_id(const RecordPtr& record) {
  if (!record) internal_stop("constraint object holds no record");
  return runtime::record_max_token_id(*record).value_or(0);
}
std::uint64_t record_mask_word_count(const RecordPtr& record) {
  if (!record) internal_stop("constraint object holds no record");
  return runtime::record_mask_word_count(*record);
}
RuntimePtr start_state(const RecordPtr& record, std::uint64_t max_rollback_tokens, bool dynamic) {
  if (!record) internal_stop("constraint object holds no record");
  if (dynamic) return runtime::new_dynamic_runtime_state(*record);
  return runtime::new_runtime_state(*record, max_rollback_tokens);
}
void fill_state_mask(runtime::RuntimeState&, std::span<std::uint32_t>, bool) { not_built_yet("filling a mask"); }
void fill_dynamic_mask_bounded(runtime::RuntimeState&, std::span<std::uint32_t>, std::uint64_t) {
  not_built_yet("filling a bounded mask");
}
void commit_state_token(runtime::RuntimeState&, std::uint32_t, bool) { not_built_yet("committing a token"); }
void commit_state_tokens(runtime::RuntimeState&, TokenIds, bool) { not_built_yet("committing tokens"); }
void commit_state_bytes(runtime::RuntimeState&, std::string_view, bool) { not_built_yet("committing bytes"); }
void rollback_state(runtime::RuntimeState&, std::uint64_t) { not_built_yet("rollback"); }
std::vector<std::uint32_t> validate_state_tokens(runtime::RuntimeState&, TokenIds) {
  not_built_yet("validating tokens");
}
bool state_is_failed(const runtime::RuntimeState&) { not_built_yet("reading a state"); }
std::vector<std::uint32_t> state_forced(runtime::RuntimeState&, bool) { not_built_yet("forced tokens"); }
bool state_is_complete(const runtime::RuntimeState&, bool) { not_built_yet("reading a state"); }

}  // namespace quarvel::py
