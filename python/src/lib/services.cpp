#include "services.hpp"

#include "platform/errors.hpp"

namespace quarvel::py {

RecordPtr compile_constraint(SourceFormat, std::string_view, const ds::Vocab&, TokenIds) {
  not_built_yet("compiling a Constraint");
}
RecordPtr compile_dynamic_constraint(SourceFormat, std::string_view, const ds::Vocab&, TokenIds) {
  not_built_yet("compiling a DynamicConstraint");
}
RecordPtr compile_grammar_def_json(std::string_view, const ds::Vocab&) {
  not_built_yet("compiling a GrammarDef");
}
RecordPtr decode_constraint(std::string_view, bool) { not_built_yet("loading a saved constraint"); }
std::string encode_constraint(const RecordPtr&, bool) { not_built_yet("saving a constraint"); }
std::uint32_t record_max_token_id(const RecordPtr&) { not_built_yet("reading a constraint record"); }
std::uint64_t record_mask_word_count(const RecordPtr&) { not_built_yet("reading a constraint record"); }
RuntimePtr start_state(const RecordPtr&, std::uint64_t, bool) { not_built_yet("starting a state"); }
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
