// The entry operations of a static compile: a compiler grammar and a
// vocabulary in, a constraint record out.
//
// `compile_grammar_def` reads the empty-text rule off the grammar
// (`admits_empty_text`), transforms it and hands it to
// `run_in_compile_pool`, which counts the compile as active for its whole
// run (released also when it stops) and runs `run_compile_dag` on the
// compile pool. Under `QUARVEL_PROFILE_COMPILE_SUMMARY` (lenient, read at
// every call) `prepare_and_compile` also times the run and the summary line
// is printed. `run_compile_in_ti_pool` runs the whole compile inside the
// terminal-interchangeability pool when `QUARVEL_TI_PARALLEL_WHOLE_COMPILE`
// asks for it and that pool exists.
//
// `run_compile_dag` reads the vocabulary through `text_vocab` (special
// tokens never stand for their bytes), runs the task graph, the finishing sequence and the
// record assembly: it computes the bytes of every internal token, collects
// the special-token terminals and hands the fifteen artifact fields with
// the commit templates to the record assembler, which builds and finalizes
// the constraint record (the record type lives above this layer). It
// returns the record with profile entries 1 to 32.
//
// `static_compile_driver` fills the import pipeline's compile-driver seam
// with these entries. Callers: the import pipeline, the Python layer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

#include "automata/automaton_model.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/glr/table/table.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/stages/templates/split_commit_template.hpp"
#include "compiler/pipeline/compile_profile.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "ds/vocab.hpp"
#include "grammar/grammar_def.hpp"
#include "compiler/pipeline/import_pipeline.hpp"

namespace quarvel::compiler::pipeline {

// The record as the import pipeline carries it: a shared constraint record
// behind the driver's type-erased handle.
using ConstraintRecord = compiler::pipeline::CompileDriver::Record;

struct CompiledConstraint {
  ConstraintRecord record;
  CompileProfile profile;
};

// The fifteen artifact fields of a static record (the saved word-group
// total is derived by finalize) and its commit templates.
struct StaticCompileArtifacts {
  automata::Dwa parser_dwa;
  absl::btree_map<std::uint32_t, ds::Weight> parser_top_accept;
  glr::GLRTable table;
  std::vector<std::string> terminal_display_names;
  std::optional<automata::lexer::Tokenizer> tokenizer;
  std::optional<std::uint32_t> ignore_terminal;
  std::vector<SpecialTokenTerminal> special_token_terminals;  // by token id, then terminal id
  absl::btree_map<std::uint32_t, ds::Weight> possible_matches;
  std::vector<std::uint32_t> state_to_internal_tsid;
  std::vector<std::vector<std::uint32_t>> internal_tsid_to_states;
  std::vector<std::uint32_t> original_token_to_internal;
  std::vector<std::vector<std::uint32_t>> internal_token_to_tokens;
  std::shared_ptr<const ds::Vocab> vocab;  // its token bytes, shared, not copied
  absl::btree_map<std::uint32_t, std::string> internal_token_bytes;
  stages::SplitCommitTemplateTable commit_templates;  // one slot per grammar terminal
};

// Builds the record from the artifacts and finalizes it. Supplied by the
// layer that owns the record type.
using StaticRecordAssembler = std::function<ConstraintRecord(StaticCompileArtifacts)>;

// Per internal token, the bytes of its first member that the vocabulary
// knows; a class none of whose members it knows has no entry.
absl::btree_map<std::uint32_t, std::string> internal_token_bytes(
    const std::vector<std::vector<std::uint32_t>>& internal_token_to_tokens, const ds::Vocab& vocab);

// `grammar` is the transformed grammar; `admits_empty` is what
// `admits_empty_text` said of it before its transforms.
CompiledConstraint run_compile_dag(const grammar::GrammarDef& grammar, std::shared_ptr<const ds::Vocab> vocab,
                                   glr::TableConstruction table_variant, const StaticRecordAssembler& assemble,
                                   bool admits_empty);
CompiledConstraint run_in_compile_pool(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                       glr::TableConstruction table_variant, const StaticRecordAssembler& assemble,
                                       bool admits_empty);
CompiledConstraint prepare_and_compile(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                       glr::TableConstruction table_variant, const StaticRecordAssembler& assemble);
ConstraintRecord compile_grammar_def(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                     glr::TableConstruction table_variant, const StaticRecordAssembler& assemble);
ConstraintRecord run_compile_in_ti_pool(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                        const StaticRecordAssembler& assemble);

// The terminal-interchangeability pool rule of a whole compile: the pool
// (its keepalive started) when QUARVEL_TI_PARALLEL_WHOLE_COMPILE, read now,
// is set and not "0" and the pool exists; else null.
WorkerPool* ti_pool_for_whole_compile();
template <class Job>
decltype(auto) run_whole_compile(Job&& job) {
  if (WorkerPool* ti = ti_pool_for_whole_compile()) return ti->run(std::forward<Job>(job));
  return std::forward<Job>(job)();
}

compiler::pipeline::CompileDriver static_compile_driver(StaticRecordAssembler assemble);

}  // namespace quarvel::compiler::pipeline
