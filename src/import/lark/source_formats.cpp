/*
 * Pairs each format name with a callback that parses the text and then rewrites the literals. An
 * exception from the parser passes straight through, so the rewrite sees only a finished grammar.
 */
#include "import/lark/source_formats.hpp"

#include "import/lark/ebnf_parser.hpp"
#include "import/lark/lark_parser.hpp"
#include "import/lark/source_bytes.hpp"

namespace quarvel::import::lark {

compiler::pipeline::SourceFormat lark_source_format() {
  return {"lark", [](std::string_view text) { return literals_as_source_bytes(parse_lark_grammar(text)); }, {},
          compiler::pipeline::TableConstruction::ExperimentalCoreMerged};
}

compiler::pipeline::SourceFormat ebnf_source_format() {
  return {"ebnf", [](std::string_view text) { return literals_as_source_bytes(parse_ebnf_grammar(text)); }, {},
          compiler::pipeline::TableConstruction::ExperimentalCoreMerged};
}

}  // namespace quarvel::import::lark
