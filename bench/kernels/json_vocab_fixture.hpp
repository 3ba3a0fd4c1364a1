// The JSON grammar of demo/json.qvel with the cl100k_base vocabulary, loaded
// once per process for the kernel benchmarks of the id map stage (found from
// the build directory or the repository root; empty when the vocabulary is
// not there, and the benchmarks then skip).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <vector>
#include <memory>
#include <sstream>
#include <string>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/grammar/grammar_transform.hpp"
#include "compiler/pipeline/tokenizer_build.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/vocab.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "support/shared_vocab.hpp"

namespace quarvel::bench_fixture {

namespace stage = quarvel::compiler::stages::id_map_and_terminal_dwa;

inline const ds::VocabPairs& pairs() {
  static const ds::VocabPairs p = test_support::load_cl100k_pairs();
  return p;
}

struct JsonGrammar {
  std::optional<std::uint32_t> ignore_terminal;
  std::vector<std::vector<std::uint32_t>> follows;
  std::shared_ptr<const compiler::glr::AnalyzedGrammar> analysis;
  std::shared_ptr<const automata::lexer::Tokenizer> tokenizer;
  stage::DisallowedFollows disallowed;
};

inline const JsonGrammar& json_grammar() {
  static const JsonGrammar g = [] {
    std::stringstream text;
    for (const char* path : {"demo/json.qvel", "../demo/json.qvel"}) {
      std::ifstream in(path);
      if (in) {
        text << in.rdbuf();
        break;
      }
    }
    const compiler::pipeline::SourceFormat qvel = compiler::pipeline::qvel_source_format();
    const grammar::GrammarDef def = compiler::grammar_transforms::grammar_transform(
        compiler::pipeline::lower_factored_named_grammar(text.str(), qvel.parse, qvel.transform, {}));
    JsonGrammar out;
    out.analysis = std::make_shared<const compiler::glr::AnalyzedGrammar>(compiler::glr::analyze_grammar(def));
    out.tokenizer = std::make_shared<const automata::lexer::Tokenizer>(compiler::pipeline::build_tokenizer(def));
    const std::uint32_t n = out.analysis->num_terminals;
    out.ignore_terminal = def.ignore_terminal;
    out.follows = stage::compute_terminal_follow_sets(*out.analysis);
    out.disallowed = stage::follow_sets_without_terminal(
        stage::disallowed_follows_from_follow_sets(stage::compute_terminal_follow_sets(*out.analysis), n),
        def.ignore_terminal);
    return out;
  }();
  return g;
}

}  // namespace quarvel::bench_fixture
