// The dynamic compile: the short compile path of a dynamic constraint, which
// needs only the tokenizer and the GLR table of a grammar.
//
// Road: import pipeline (`lower_factored_named_grammar`) -> grammar
// transform -> on the compile pool: analysis -> grammar preconditions (a
// violation stops with "[quarvel] grammar precondition violations:\n" + the
// text) -> tokenizer and table side by side -> the artifacts below. The
// compile is not counted as active. Under `QUARVEL_PROFILE_COMPILE_SUMMARY`
// (lenient, read at every compile) one "[quarvel/profile][dynamic_compile]"
// line is printed.
//
// Only the import pipeline's errors come back as ConstraintError; every
// later failure is an internal stop. A stop on the table side is raised on
// the caller after the tokenizer side has finished.
//
// The path ends with the artifacts: the record type lives above this layer,
// and `runtime::dynamic_constraint_from_compile` builds the dynamic record
// from them.
//
// Callers: the Python constructors of DynamicConstraint.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/table.hpp"
#include "ds/vocab.hpp"
#include "grammar/grammar_def.hpp"
#include "compiler/pipeline/import_pipeline.hpp"

namespace quarvel::compiler::pipeline {

struct SpecialTokenTerminal {
  std::uint32_t terminal_id = 0;
  std::uint32_t token_id = 0;
  bool operator==(const SpecialTokenTerminal&) const = default;
};

// What the dynamic record is built from.
struct DynamicCompileArtifacts {
  glr::GLRTable table;
  std::vector<std::string> terminal_display_names;
  automata::lexer::Tokenizer tokenizer;
  std::optional<std::uint32_t> ignore_terminal;
  // Ascending by token id, ties by terminal id, duplicates kept.
  std::vector<SpecialTokenTerminal> special_token_terminals;
  std::shared_ptr<const ds::Vocab> vocab;
};

struct DynamicCompileContext {
  bool summary = false;
  std::optional<std::chrono::steady_clock::time_point> run_start;
  double prepare_ms = 0;
  // The grammar before its transforms, which keep the non-empty strings
  // only, derives the empty text from its start.
  bool start_derives_empty = false;
};

// The special-token terminals of the grammar, in record order.
std::vector<SpecialTokenTerminal> special_token_terminals(const grammar::GrammarDef& grammar);

// The vocabulary both compiles read: the tokens that stand for text. A token
// the grammar binds to a special terminal (an end token above all) stands
// for that terminal alone, whatever bytes the vocabulary gives it, so it is
// left out here and no stage (id maps, possible matches, trie, the record's
// token bytes) sees its bytes. `vocab` itself when no such token has bytes.
std::shared_ptr<const ds::Vocab> text_vocab(const grammar::GrammarDef& grammar, std::shared_ptr<const ds::Vocab> vocab);

// Stops with the precondition message when the analysed grammar violates them.
void require_grammar_preconditions(const glr::AnalyzedGrammar& grammar);

// `grammar` is the transformed grammar.
DynamicCompileArtifacts run_dynamic_compile(const grammar::GrammarDef& grammar,
                                            std::shared_ptr<const ds::Vocab> vocab, glr::TableConstruction table_variant,
                                            const DynamicCompileContext& context);

// Transform, then `run_dynamic_compile` on the compile pool.
DynamicCompileArtifacts compile_dynamic_grammar_def(grammar::GrammarDef grammar,
                                                    std::shared_ptr<const ds::Vocab> vocab,
                                                    glr::TableConstruction table_variant);

DynamicCompileArtifacts compile_dynamic_from_source(std::string_view source, std::shared_ptr<const ds::Vocab> vocab,
                                                    glr::TableConstruction table_variant,
                                                    const compiler::pipeline::NamedParseFn& parse,
                                                    const compiler::pipeline::NamedTransformFn& transform,
                                                    std::span<const std::uint32_t> end_token_ids);

}  // namespace quarvel::compiler::pipeline
