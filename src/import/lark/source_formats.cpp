#include "import/lark/source_formats.hpp"

#include "import/lark/ebnf_parser.hpp"
#include "import/lark/lark_parser.hpp"
#include "import/lark/source_bytes.hpp"

namespace quarvel::import::lark {

grammar::pipeline::SourceFormat lark_source_format() {
  return {"lark", [](std::string_view text) { return literals_as_source_bytes(parse_lark_grammar(text)); }, {},
          grammar::pipeline::TableConstruction::ExperimentalCoreMerged};
}

grammar::pipeline::SourceFormat ebnf_source_format() {
  return {"ebnf", [](std::string_view text) { return literals_as_source_bytes(parse_ebnf_grammar(text)); }, {},
          grammar::pipeline::TableConstruction::ExperimentalCoreMerged};
}

}  // namespace quarvel::import::lark
