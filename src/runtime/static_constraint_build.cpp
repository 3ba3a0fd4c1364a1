/*
 * Turns the artifacts of a static compile into one shared record that callers may only read. Most
 * fields are moved over in turn, while the caches and the token bytes come from the vocabulary's
 * shared artifacts. The finalize step closes the work, and the assembler wraps the whole as a
 * callback for the pipeline.
 */
#include "runtime/static_constraint_build.hpp"

#include "compiler/pipeline/worker_pools.hpp"
#include "platform/errors.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/finalize.hpp"

namespace quarvel::runtime {

std::shared_ptr<const Constraint> assemble_static_constraint(compiler::pipeline::StaticCompileArtifacts artifacts) {
  if (!artifacts.vocab) internal_stop("static compile: no vocabulary");
  std::shared_ptr<const DynamicVocabArtifacts> vocab = dynamic_vocab_artifacts(*artifacts.vocab);
  auto record = std::make_shared<Constraint>();
  record->caches = caches_around_vocab(*vocab);
  record->parser_dwa = std::move(artifacts.parser_dwa);
  for (auto& [label, weight] : artifacts.parser_top_accept) record->parser_top_accept.emplace(label, std::move(weight));
  record->table = std::move(artifacts.table);
  record->terminal_display_names = std::move(artifacts.terminal_display_names);
  record->tokenizer = std::move(artifacts.tokenizer);
  record->ignore_terminal = artifacts.ignore_terminal;
  for (const auto& s : artifacts.special_token_terminals) {
    record->special_token_terminals.push_back(SpecialTokenTerminal{s.terminal_id, s.token_id});
  }
  for (auto& [terminal, weight] : artifacts.possible_matches) record->possible_matches.emplace(terminal, std::move(weight));
  record->state_to_internal_tsid = std::move(artifacts.state_to_internal_tsid);
  record->internal_tsid_to_states = std::move(artifacts.internal_tsid_to_states);
  record->original_token_to_internal = std::move(artifacts.original_token_to_internal);
  record->internal_token_to_tokens = std::move(artifacts.internal_token_to_tokens);
  // Copied, not moved, because other records use the same vocabulary artifacts.
  // token_bytes_index_of accepts a table only when its source is this very pointer.
  record->token_bytes = vocab->token_bytes;
  record->internal_token_bytes = std::move(artifacts.internal_token_bytes);
  record->commit_templates = std::move(artifacts.commit_templates);
  // Must stay last: the mask builders read parser_dwa, parser_top_accept and
  // internal_token_to_tokens from the record, so a field filled later would be missed.
  finalize_runtime_constraint(*record, compiler::pipeline::compile_arena_of_caller());
  return record;
}

compiler::pipeline::StaticRecordAssembler static_record_assembler() {
  return [](compiler::pipeline::StaticCompileArtifacts artifacts) -> compiler::pipeline::ConstraintRecord {
    return assemble_static_constraint(std::move(artifacts));
  };
}

}  // namespace quarvel::runtime
