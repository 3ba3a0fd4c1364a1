// The static record built from a compile: the fifteen artifact fields that
// the compile pipeline assembled, the commit templates moved in, run-time
// caches made around the vocabulary's prepared artifacts (so the record
// shares its dynamic mask vocabulary and alias table with every other user
// of the vocabulary), then the static finalize.
//
// Callers: the static compile entries, through `static_record_assembler`.
#pragma once

#include <memory>

#include "compiler/pipeline/compile_entries.hpp"
#include "runtime/constraint.hpp"

namespace quarvel::runtime {

std::shared_ptr<const Constraint> assemble_static_constraint(compiler::pipeline::StaticCompileArtifacts artifacts);
compiler::pipeline::StaticRecordAssembler static_record_assembler();

}  // namespace quarvel::runtime
