// The table form of the front-end tests: each grammar text with its outcome,
// the parsed grammar printed as qvel text or "error: " + the display text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grammar/qvel_printer.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::lark::testing {

struct OutcomeCase {
  std::string text;
  std::string outcome;
};

template <typename Parse>
std::string outcome_of(Parse parse, const std::string& text) {
  try {
    return grammar::print_named_grammar_qvel(parse(text));
  } catch (const ConstraintError& error) {
    return "error: " + error.display();
  }
}

inline std::string err(const std::string& message) { return "error: Grammar parse error: " + message; }

template <typename Parse>
void expect_outcomes(Parse parse, const std::vector<OutcomeCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome_of(parse, c.text), c.outcome) << c.text;
}

}  // namespace quarvel::import::lark::testing
