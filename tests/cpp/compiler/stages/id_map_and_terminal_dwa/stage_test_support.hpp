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
#include "grammar/pipeline/import_pipeline.hpp"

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
  const grammar::pipeline::SourceFormat format = grammar::pipeline::qvel_source_format();
  GrammarFixture f;
  f.def = grammar_transforms::grammar_transform(
      grammar::pipeline::lower_factored_named_grammar(qvel, format.parse, format.transform, {}));
  f.analysis = std::make_shared<const glr::AnalyzedGrammar>(glr::analyze_grammar(f.def));
  f.tokenizer = std::make_shared<const automata::lexer::Tokenizer>(
      pipeline::build_tokenizer_explicit(f.def, singletons, false));
  return f;
}

inline std::string demo_json_qvel() {
  std::ifstream in(std::string(QUARVEL_SOURCE_DIR) + "/demo/json.qvel");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The (id, bytes) pairs of the shared cl100k_base vocabulary, empty when it
// is not found.
inline ds::VocabPairs load_cl100k_pairs() {
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv("QUARVEL_SHARED_DIR")) candidates.emplace_back(env);
  candidates.emplace_back(std::filesystem::path(QUARVEL_SOURCE_DIR) / ".." / "shared");
  candidates.emplace_back("/work/shared");
  for (const auto& dir : candidates) {
    std::ifstream in(dir / "vocab" / "cl100k_base.tsv");
    if (!in) continue;
    ds::VocabPairs pairs;
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string bytes;
      for (std::size_t i = tab + 1; i + 1 < line.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
      pairs.emplace_back(static_cast<std::uint32_t>(std::stoul(line.substr(0, tab))), std::move(bytes));
    }
    return pairs;
  }
  return {};
}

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
