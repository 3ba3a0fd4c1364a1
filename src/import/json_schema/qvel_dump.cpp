#include "import/json_schema/qvel_dump.hpp"

#include "grammar/factoring.hpp"
#include "grammar/qvel_printer.hpp"
#include "import/json_schema/import.hpp"
#include "import/json_schema/mod.hpp"

namespace quarvel::import::json_schema {

std::string dump_json_schema_grammar_qvel(std::string_view schema_json) {
  grammar::NamedGrammar named = grammar::factor_named_grammar(parse_json_schema_source(schema_json));
  assign_json_lexer_families(named);
  return grammar::print_named_grammar_qvel(named);
}

}  // namespace quarvel::import::json_schema
