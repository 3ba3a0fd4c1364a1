// The qvel text parser as the import pipeline's parse function, for tests
// that compile grammars written in qvel.
#pragma once

#include <string_view>

#include "compiler/pipeline/import_pipeline.hpp"
#include "grammar/qvel_parser.hpp"

namespace quarvel::test_support {

inline compiler::pipeline::NamedParseFn qvel_parse() {
  return [](std::string_view text) { return grammar::parse_qvel(text); };
}

}  // namespace quarvel::test_support
