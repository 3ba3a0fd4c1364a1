// Fuzz target of the whole JSON Schema import: any byte string is read as a
// schema document and imported to a named grammar, factored, given its lexer
// groups and printed as qvel text (the road of the inspection dump), or it
// fails with a ConstraintError. Importing the same text again must print the
// same grammar: rule names come from the document alone, so a difference
// means state leaked between imports. Any other exception (an internal stop),
// a sanitizer report, a stack overflow or a hang is a finding. (The printed
// text is an inspection dump, not qvel input: raw pattern literals stand in
// nonterminal rules, so it is not parsed back.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "import/json_schema/qvel_dump.hpp"
#include "platform/errors.hpp"

#include "grammar_text_checks.hpp"

namespace {

using quarvel::fuzz::require;

void import_and_check(std::string_view text) {
  std::string printed;
  try {
    printed = quarvel::import::json_schema::dump_json_schema_grammar_qvel(text);
  } catch (const quarvel::ConstraintError&) {
    return;
  }
  require(!printed.empty());
  require(quarvel::import::json_schema::dump_json_schema_grammar_qvel(text) == printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  import_and_check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
