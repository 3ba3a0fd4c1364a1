// The import pipeline: every grammar source, whatever its format, passes
// parse -> factoring -> optional transform -> end-token start rule ->
// ast_lower on its way to the compiler grammar, then the compile driver.
//
// A source format is four values: a format name (the compile summary's
// source), a parse callback, an optional transform callback and the GLR table
// construction mode. Failures are ConstraintErrors thrown unchanged from the
// callbacks, ast_lower or the driver; the pipeline adds one text of its own,
// EMPTY_LANGUAGE_ERROR, for a lowered grammar whose start derives nothing.
//
// With QUARVEL_PROFILE_COMPILE_SUMMARY on (a lenient boolean read afresh by
// `env_flag` at every check), each phase is framed by
// "[quarvel/profile][import-phase-start] name=N" and, after it succeeded,
// "[quarvel/profile][import-phase-end] name=N elapsed_ms=X.XXX".
//
// The compile itself is reached through `CompileDriver`, whose record and
// timing values are opaque here: the static driver (`static_compile_driver`)
// assembles a runtime record, which this layer cannot name.
//
// Callers: the Python constructors (through the format entries below), the
// dynamic compile path (`lower_factored_named_grammar`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/glr/table/table.hpp"
#include "compiler/pipeline/env_flag.hpp"
#include "ds/vocab.hpp"
#include "grammar/grammar_def.hpp"
#include "grammar/grammar_expr.hpp"

namespace quarvel::compiler::pipeline {

using compiler::glr::TableConstruction;

using NamedParseFn = std::function<grammar::NamedGrammar(std::string_view source)>;
// Rewrites the grammar in place; an empty function means "no transform".
using NamedTransformFn = std::function<void(grammar::NamedGrammar& grammar)>;

struct SourceFormat {
  std::string name;
  NamedParseFn parse;
  NamedTransformFn transform;
  TableConstruction table_construction;
};

// The three services of the static compile.
struct CompileDriver {
  using Record = std::shared_ptr<const void>;
  using Timings = std::shared_ptr<const void>;
  struct Prepared {
    Record record;
    Timings timings;
  };
  std::function<Prepared(grammar::GrammarDef, std::shared_ptr<const ds::Vocab>, TableConstruction)> prepare_and_compile;
  std::function<void(std::string_view source, bool has_import_ms, double import_ms, const Timings&)>
      print_compile_summary;
  std::function<Record(grammar::GrammarDef, std::shared_ptr<const ds::Vocab>, TableConstruction)> compile_grammar_def;
};

// One SpecialToken expression per id, in the given (ascending) order.
std::vector<grammar::GrammarExpr> end_token_exprs(const std::vector<std::uint32_t>& ascending_ids);

// Appends the end-token start rule when `end_token_ids` is not empty.
void add_end_token_start_rule(grammar::NamedGrammar& grammar, std::span<const std::uint32_t> end_token_ids);

grammar::GrammarDef lower_factored_named_grammar(std::string_view source, const NamedParseFn& parse,
                                        const NamedTransformFn& transform,
                                        std::span<const std::uint32_t> end_token_ids);

CompileDriver::Record compile_from_source(std::string_view source, std::shared_ptr<const ds::Vocab> vocab,
                                          std::string_view format_name, TableConstruction table_construction,
                                          const NamedParseFn& parse, const NamedTransformFn& transform,
                                          std::span<const std::uint32_t> end_token_ids,
                                          const CompileDriver& driver);

// The qvel format ("qvel", parse_qvel, no transform, ExperimentalCoreMerged)
// and its static entry.
SourceFormat qvel_source_format();
CompileDriver::Record constraint_from_qvel_grammar(std::string_view qvel_source,
                                                   std::shared_ptr<const ds::Vocab> vocab,
                                                   std::span<const std::uint32_t> end_token_ids,
                                                   const CompileDriver& driver);

}  // namespace quarvel::compiler::pipeline
