// The entry operations of a static compile: a compiler grammar and a
// vocabulary in, a constraint record out.
//
// `compile_grammar_def` transforms the grammar and hands it to
// `run_in_compile_pool`, which counts the compile as active for its whole
// run (released also when it stops) and runs `run_compile_dag` on the
// compile pool. Under `QUARVEL_PROFILE_COMPILE_SUMMARY` (lenient, read at
// every call) `prepare_and_compile` also times the run and the summary line
// is printed. `run_compile_in_ti_pool` runs the whole compile inside the
// terminal-interchangeability pool when `QUARVEL_TI_PARALLEL_WHOLE_COMPILE`
// asks for it and that pool exists.
//
// The record assembly and the back half of the task graph are not in this
// build yet: `run_compile_dag` builds the tokenizer (with its profile
// lines), checks the grammar (analysis and preconditions, with the
// precondition stop of the graph's analysis task) and then fails with a
// Compilation error naming the first stage it cannot run. No static compile
// reports success without a record.
//
// `static_compile_driver` fills the import pipeline's compile-driver seam
// with these entries. Callers: the import pipeline, the Python layer.
#pragma once

#include <memory>
#include <utility>

#include "compiler/glr/table/table.hpp"
#include "compiler/pipeline/compile_profile.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "ds/vocab.hpp"
#include "grammar/grammar_def.hpp"
#include "grammar/pipeline/import_pipeline.hpp"

namespace quarvel::compiler::pipeline {

// SEAM(constraint record): opaque until the record type exists.
using ConstraintRecord = grammar::pipeline::CompileDriver::Record;

struct CompiledConstraint {
  ConstraintRecord record;
  CompileProfile profile;
};

inline constexpr const char* kFirstUnbuiltStaticStage = "possible matches";

// `grammar` is the transformed grammar.
CompiledConstraint run_compile_dag(const grammar::GrammarDef& grammar, std::shared_ptr<const ds::Vocab> vocab,
                                   glr::TableConstruction table_variant);
CompiledConstraint run_in_compile_pool(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                       glr::TableConstruction table_variant);
CompiledConstraint prepare_and_compile(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                       glr::TableConstruction table_variant);
ConstraintRecord compile_grammar_def(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                     glr::TableConstruction table_variant);
ConstraintRecord run_compile_in_ti_pool(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab);

// The terminal-interchangeability pool rule of a whole compile: the pool
// (its keepalive started) when QUARVEL_TI_PARALLEL_WHOLE_COMPILE, read now,
// is set and not "0" and the pool exists; else null.
WorkerPool* ti_pool_for_whole_compile();
template <class Job>
decltype(auto) run_whole_compile(Job&& job) {
  if (WorkerPool* ti = ti_pool_for_whole_compile()) return ti->run(std::forward<Job>(job));
  return std::forward<Job>(job)();
}

grammar::pipeline::CompileDriver static_compile_driver();

}  // namespace quarvel::compiler::pipeline
