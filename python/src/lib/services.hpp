// The library operations that the Python classes call, in one table, so that
// each class file only binds, converts and maps results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ds/vocab.hpp"

namespace quarvel::runtime {
struct Constraint;
struct RuntimeState;
}  // namespace quarvel::runtime

namespace quarvel::py {

using VocabPtr = std::shared_ptr<const ds::Vocab>;
using RecordPtr = std::shared_ptr<const runtime::Constraint>;
using RuntimePtr = std::shared_ptr<runtime::RuntimeState>;
using TokenIds = std::span<const std::uint32_t>;

enum class SourceFormat { JsonSchema, Lark, Qvel, Ebnf };

// Compiles a grammar source; throws ConstraintError on refusal.
RecordPtr compile_constraint(SourceFormat format, std::string_view source, const VocabPtr& vocab, TokenIds end_ids);
RecordPtr compile_dynamic_constraint(SourceFormat format, std::string_view source, const VocabPtr& vocab,
                                     TokenIds end_ids);
RecordPtr compile_grammar_def_json(std::string_view grammar_def_json, const VocabPtr& vocab);
// `data_owner` keeps `data` alive and unchanged for as long as a dynamic
// record lives (it reads parts of the bytes on first use); without one the
// record keeps a copy.
RecordPtr decode_constraint(std::string_view data, bool dynamic, const VocabPtr& vocab,
                            std::shared_ptr<const void> data_owner = nullptr);
std::string encode_constraint(const RecordPtr& record, bool dynamic);

// The largest token id the record knows (0 when it knows none) and its mask
// word count (0 for a record without tokens).
std::uint32_t record_max_token_id(const RecordPtr& record);
std::uint64_t record_mask_word_count(const RecordPtr& record);
// The state count of the record's parse table, and its terminal display
// names by terminal id.
std::uint32_t record_parser_state_count(const RecordPtr& record);
const std::vector<std::string>& record_terminal_display_names(const RecordPtr& record);

RuntimePtr start_state(const RecordPtr& record, std::uint64_t max_rollback_tokens, bool dynamic);

void fill_state_mask(runtime::RuntimeState& state, std::span<std::uint32_t> words, bool dynamic);
void fill_dynamic_mask_bounded(runtime::RuntimeState& state, std::span<std::uint32_t> words, std::uint64_t timeout_ms);
// The refusal's message when the token is refused, handed back rather than
// thrown: a refused token is an everyday step of a sampler, and unwinding
// costs several times the commit itself.
std::optional<std::string> commit_state_token(runtime::RuntimeState& state, std::uint32_t token_id, bool dynamic);
void commit_state_tokens(runtime::RuntimeState& state, TokenIds token_ids, bool dynamic);
void commit_state_bytes(runtime::RuntimeState& state, std::string_view data, bool dynamic);
void rollback_state(runtime::RuntimeState& state, std::uint64_t num_tokens);
std::vector<std::uint32_t> validate_state_tokens(runtime::RuntimeState& state, TokenIds token_ids);
bool state_is_failed(const runtime::RuntimeState& state);
std::vector<std::uint32_t> state_forced(runtime::RuntimeState& state, bool dynamic);
bool state_is_complete(const runtime::RuntimeState& state, bool dynamic);

}  // namespace quarvel::py
