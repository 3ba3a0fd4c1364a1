// Fuzz target of the qvel parser: any byte string either parses or fails
// with a ConstraintError. An accepted grammar is also printed, factored and
// its printed text parsed again, so the printer, the deep copies and the
// structural comparisons of factoring run over every accepted shape. Any
// other exception (an internal stop) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "grammar/factoring.hpp"
#include "grammar/qvel_parser.hpp"
#include "grammar/qvel_printer.hpp"
#include "platform/errors.hpp"

namespace {

void parse_print_factor(std::string_view text) {
  using namespace quarvel::grammar;
  NamedGrammar grammar;
  try {
    grammar = parse_qvel(text);
  } catch (const quarvel::ConstraintError&) {
    return;
  }
  std::string printed = print_named_grammar_qvel(grammar);
  NamedGrammar factored = factor_named_grammar(grammar);
  (void)print_named_grammar_qvel(factored);
  try {
    (void)parse_qvel(printed);
  } catch (const quarvel::ConstraintError&) {
    // Forms the text cannot carry may be refused on the way back.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parse_print_factor(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
