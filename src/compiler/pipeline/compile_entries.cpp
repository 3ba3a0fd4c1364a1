#include "compiler/pipeline/compile_entries.hpp"

#include <chrono>
#include <string>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/grammar/grammar_transform.hpp"
#include "compiler/pipeline/active_compile.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/pipeline/compile_profile.hpp"
#include "compiler/pipeline/env_flag.hpp"
#include "compiler/pipeline/tokenizer_build.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using Clock = CompileClock;

}  // namespace

CompiledConstraint run_compile_dag(const grammar::GrammarDef& grammar, std::shared_ptr<const ds::Vocab> /*vocab*/,
                                   glr::TableConstruction /*table_variant*/) {
  // The two front stages that exist, in the graph's launch order; the
  // tokenizer build prints its profile lines as in a full compile.
  build_tokenizer(grammar);
  require_grammar_preconditions(glr::analyze_grammar(grammar));
  throw ConstraintError::compilation(std::string("static compile: the ") + kFirstUnbuiltStaticStage +
                                     " stage is not built yet");
}

CompiledConstraint run_in_compile_pool(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                       glr::TableConstruction table_variant) {
  return run_counted_on_compile_pool([&] { return run_compile_dag(grammar, std::move(vocab), table_variant); });
}

CompiledConstraint prepare_and_compile(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                       glr::TableConstruction table_variant) {
  const Clock::time_point run_start = Clock::now();
  const Clock::time_point prepare_start = Clock::now();
  grammar::GrammarDef transformed = grammar_transforms::grammar_transform(std::move(grammar));
  const double prepare_ms = milliseconds_since(prepare_start);
  CompiledConstraint compiled = run_in_compile_pool(std::move(transformed), std::move(vocab), table_variant);
  compiled.profile.set_duration(profile_entry::prepare_ms, prepare_ms);
  compiled.profile.set_duration(profile_entry::total_ms, milliseconds_since(run_start));
  return compiled;
}

ConstraintRecord compile_grammar_def(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                     glr::TableConstruction table_variant) {
  if (env_flag("QUARVEL_PROFILE_COMPILE_SUMMARY")) {
    CompiledConstraint compiled = prepare_and_compile(std::move(grammar), std::move(vocab), table_variant);
    print_compile_summary(std::nullopt, std::nullopt, compiled.profile);
    return std::move(compiled.record);
  }
  grammar::GrammarDef transformed = grammar_transforms::grammar_transform(std::move(grammar));
  return run_in_compile_pool(std::move(transformed), std::move(vocab), table_variant).record;
}

ConstraintRecord run_compile_in_ti_pool(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab) {
  auto compile = [&] {
    return compile_grammar_def(std::move(grammar), std::move(vocab), glr::TableConstruction::ExperimentalCoreMerged);
  };
  return run_whole_compile(compile);
}

WorkerPool* ti_pool_for_whole_compile() {
  if (!set_and_not_zero(platform::read_setting_fresh("QUARVEL_TI_PARALLEL_WHOLE_COMPILE"))) return nullptr;
  WorkerPool* ti = ti_pool();
  if (ti) start_ti_keepalive(*ti);
  return ti;
}

grammar::pipeline::CompileDriver static_compile_driver() {
  grammar::pipeline::CompileDriver driver;
  driver.prepare_and_compile = [](grammar::GrammarDef g, std::shared_ptr<const ds::Vocab> vocab,
                                  glr::TableConstruction tv) {
    CompiledConstraint compiled = prepare_and_compile(std::move(g), std::move(vocab), tv);
    return grammar::pipeline::CompileDriver::Prepared{
        std::move(compiled.record), std::make_shared<const CompileProfile>(std::move(compiled.profile))};
  };
  driver.print_compile_summary = [](std::string_view source, bool has_import_ms, double import_ms,
                                    const grammar::pipeline::CompileDriver::Timings& timings) {
    const auto* profile = static_cast<const CompileProfile*>(timings.get());
    if (profile == nullptr) internal_stop("compile summary without a compile profile");
    print_compile_summary(source, has_import_ms ? std::optional<double>(import_ms) : std::nullopt, *profile);
  };
  driver.compile_grammar_def = [](grammar::GrammarDef g, std::shared_ptr<const ds::Vocab> vocab,
                                  glr::TableConstruction tv) { return compile_grammar_def(std::move(g), std::move(vocab), tv); };
  return driver;
}

}  // namespace quarvel::compiler::pipeline
