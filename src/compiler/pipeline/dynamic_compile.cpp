/*
 * Turns a grammar and a vocabulary into the artifacts of a dynamic constraint. Source text is
 * lowered to a grammar, tested for the empty text, transformed, and then handed to the compile
 * pool. There the analysis feeds a table task, while the tokenizer is built from the grammar on
 * the current thread. The two sides share no result until the task group has been waited for; then
 * the table is patched for the empty text if needed and everything is moved into one record.
 * Timings are carried along for an optional profile line.
 */
#include "compiler/pipeline/dynamic_compile.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <tbb/task_group.h>

#include "compiler/glr/table/glr_table.hpp"
#include "compiler/grammar/grammar_transform.hpp"
#include "compiler/pipeline/compile_profile.hpp"
#include "compiler/pipeline/empty_text.hpp"
#include "compiler/pipeline/env_flag.hpp"
#include "compiler/pipeline/preconditions.hpp"
#include "compiler/pipeline/tokenizer_build.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using Clock = CompileClock;

}  // namespace

std::vector<SpecialTokenTerminal> special_token_terminals(const grammar::GrammarDef& grammar) {
  std::vector<SpecialTokenTerminal> pairs;
  for (const grammar::Terminal& terminal : grammar.terminals) {
    if (const auto* special = std::get_if<grammar::Terminal::SpecialToken>(&terminal.kind)) {
      pairs.push_back({special->id, special->token_id});
    }
  }
  // Both fields take part in the order, so the result doesn't depend on the order of the grammar's
  // terminals: (terminal, token) pairs (5, 9), (2, 9), (7, 3) become (7, 3), (2, 9), (5, 9).
  std::stable_sort(pairs.begin(), pairs.end(), [](const SpecialTokenTerminal& a, const SpecialTokenTerminal& b) {
    return a.token_id != b.token_id ? a.token_id < b.token_id : a.terminal_id < b.terminal_id;
  });
  return pairs;
}

std::shared_ptr<const ds::Vocab> text_vocab(const grammar::GrammarDef& grammar, std::shared_ptr<const ds::Vocab> vocab) {
  std::vector<std::uint32_t> special_ids;
  // A token id bound to two terminals appears twice here, since the pairs keep duplicates.
  for (const SpecialTokenTerminal& s : special_token_terminals(grammar)) special_ids.push_back(s.token_id);
  return ds::Vocab::without_ids(std::move(vocab), special_ids);
}

void require_grammar_preconditions(const glr::AnalyzedGrammar& grammar) {
  if (std::optional<std::string> violations = check_grammar_preconditions(grammar)) {
    internal_stop(GRAMMAR_PRECONDITION_STOP_PREFIX + *violations);
  }
}

DynamicCompileArtifacts run_dynamic_compile(const grammar::GrammarDef& grammar,
                                            std::shared_ptr<const ds::Vocab> vocab,
                                            glr::TableConstruction table_variant,
                                            const DynamicCompileContext& context) {
  const Clock::time_point analysis_start = Clock::now();
  // The table task reads this by reference, so it must stay alive and unchanged until the task has
  // been waited for.
  glr::AnalyzedGrammar analyzed = glr::analyze_grammar(grammar);
  require_grammar_preconditions(analyzed);
  const double analysis_ms = milliseconds_since(analysis_start);

  // Tokenizer here, table on whichever worker takes it; both only read.
  std::optional<glr::GLRTable> table;
  // Written by the task without a lock, as is `table`: this thread may read either only after the
  // wait.
  double table_ms = 0;
  // Looked up before the task starts, because the task may run on a different thread from the
  // caller's.
  tbb::task_arena* arena = compile_arena_of_caller();
  tbb::task_group sides;
  sides.run([&] {
    const Clock::time_point start = Clock::now();
    table = glr::glr_table(analyzed, static_cast<std::uint8_t>(table_variant), arena);
    table_ms = milliseconds_since(start);
  });
  std::optional<automata::lexer::Tokenizer> tokenizer;
  double tokenizer_ms = 0;
  // A tokenizer failure is held rather than left to unwind at once: the task still refers to
  // locals of this function, and a task group must be waited for before it is destroyed.
  std::exception_ptr tokenizer_stop;
  try {
    const Clock::time_point start = Clock::now();
    tokenizer = build_dynamic_tokenizer(grammar);
    automata::lexer::init_tokenizer(*tokenizer);
    tokenizer_ms = milliseconds_since(start);
  } catch (...) {
    tokenizer_stop = std::current_exception();
  }
  if (tokenizer_stop) {
    // When both sides fail, the table's exception is dropped and the tokenizer's reaches the
    // caller.
    try {
      sides.wait();
    } catch (...) {
    }
    std::rethrow_exception(tokenizer_stop);
  }
  platform::wait_all(sides);
  if (!table) internal_stop("dynamic compile: the table side produced no table");
  // The transforms keep non-empty strings only, so acceptance of the empty text is put back into
  // the table's initial row, before the table is moved out.
  if (context.start_derives_empty) accept_empty_text(*table);

  const Clock::time_point finalize_start = Clock::now();
  // Braced initializers run left to right.
  DynamicCompileArtifacts artifacts{std::move(*table),
                                    analyzed.terminal_names,
                                    std::move(*tokenizer),
                                    grammar.ignore_terminal,
                                    special_token_terminals(grammar),
                                    text_vocab(grammar, std::move(vocab))};
  if (context.summary && context.run_start) {
    const double finalize_ms = milliseconds_since(finalize_start);
    const double total_ms = milliseconds_since(*context.run_start);
    using platform::format_ms;
    // The core wall figure is the longer side, not the sum: 12 ms of tokenizer and 30 ms of table
    // give 30. The total also covers the transform, as its clock starts before it.
    platform::profile_line(
        "dynamic_compile",
        "prepare_ms=" + format_ms(context.prepare_ms) + " analysis_ms=" + format_ms(analysis_ms) +
            " tokenizer_ms=" + format_ms(tokenizer_ms) + " table_ms=" + format_ms(table_ms) +
            " finalize_ms=" + format_ms(finalize_ms) +
            " parallel_core_wall_ms=" + format_ms(std::max(tokenizer_ms, table_ms)) + " total_ms=" + format_ms(total_ms));
  }
  return artifacts;
}

DynamicCompileArtifacts compile_dynamic_grammar_def(grammar::GrammarDef grammar,
                                                    std::shared_ptr<const ds::Vocab> vocab,
                                                    glr::TableConstruction table_variant) {
  DynamicCompileContext context;
  context.summary = env_flag("QUARVEL_PROFILE_COMPILE_SUMMARY");
  Clock::time_point prepare_start{};
  if (context.summary) {
    context.run_start = Clock::now();
    prepare_start = Clock::now();
  }
  // Must precede the transform, which consumes `grammar` and loses the empty text. It throws a
  // ConstraintError if no terminal is reachable from the start.
  context.start_derives_empty = admits_empty_text(grammar);
  grammar::GrammarDef transformed = grammar_transforms::grammar_transform(std::move(grammar));
  if (context.summary) context.prepare_ms = milliseconds_since(prepare_start);
  // The job moves `vocab` out, so it can run only once.
  return run_on_compile_pool(
      [&] { return run_dynamic_compile(transformed, std::move(vocab), table_variant, context); });
}

DynamicCompileArtifacts compile_dynamic_from_source(std::string_view source, std::shared_ptr<const ds::Vocab> vocab,
                                                    glr::TableConstruction table_variant,
                                                    const compiler::pipeline::NamedParseFn& parse,
                                                    const compiler::pipeline::NamedTransformFn& transform,
                                                    std::span<const std::uint32_t> end_token_ids) {
  grammar::GrammarDef lowered = compiler::pipeline::lower_factored_named_grammar(source, parse, transform, end_token_ids);
  return compile_dynamic_grammar_def(std::move(lowered), std::move(vocab), table_variant);
}

}  // namespace quarvel::compiler::pipeline
