// Small grammars of the id map stage tests: qvel text through the import
// pipeline and the grammar transform, then its analysis and tokenizer.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/grammar/grammar_transform.hpp"
#include "compiler/pipeline/tokenizer_build.hpp"
#include "ds/vocab.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "support/shared_vocab.hpp"
#include "support/source_dir.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::testing {

struct GrammarFixture {
  grammar::GrammarDef def;
  std::shared_ptr<const glr::AnalyzedGrammar> analysis;
  std::shared_ptr<const automata::lexer::Tokenizer> tokenizer;
  std::uint32_t num_terminals() const { return analysis->num_terminals; }
};

// `singletons` puts each terminal in a lexer partition of its own, which
// gives a lexer with epsilon edges from its start state.
inline GrammarFixture grammar_fixture(const std::string& qvel, bool singletons = false) {
  const compiler::pipeline::SourceFormat format = compiler::pipeline::qvel_source_format();
  GrammarFixture f;
  f.def = grammar_transforms::grammar_transform(
      compiler::pipeline::lower_factored_named_grammar(qvel, format.parse, format.transform, {}));
  f.analysis = std::make_shared<const glr::AnalyzedGrammar>(glr::analyze_grammar(f.def));
  f.tokenizer = std::make_shared<const automata::lexer::Tokenizer>(
      pipeline::build_tokenizer_explicit(f.def, singletons, false));
  return f;
}

inline std::string demo_json_qvel() {
  std::ifstream in(quarvel::test_support::source_dir() / "demo" / "json.qvel");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using test_support::load_cl100k_pairs;

// Literal terminals, a repeated pattern and nullable chains.
inline const char* const LIST_QVEL = R"(start s;
nt s ::= "[" item ("," item)* "]" | "x" opt opt2 | "y" opt "z";
nt item ::= NUM | WORD | "ab" | "a" "b";
nt opt ::= "p"?;
nt opt2 ::= "q"? "r"?;
t NUM ::= /[0-9]+/;
t WORD ::= /[a-z]+/;
)";

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::testing
