/*
 * Checks an analysed grammar for shapes the later stages cannot take and collects the findings as
 * text. The checks share one reachability table, so unreachable rules and nonterminals are not
 * reported by the first two checks, and the same table is passed to the cycle searches. A finding
 * does not end the run, so one call can report several problems.
 */
#include "compiler/pipeline/preconditions.hpp"

#include <string>
#include <vector>

#include "compiler/grammar/grammar_graphs.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using grammar_transforms::CornerSide;
using grammar_transforms::find_kept_corner_cycle;

// Formats ids as "[3, 7]"; an empty list gives "[]".
template <typename Ids>
std::string bracketed(const Ids& ids) {
  std::string text = "[";
  bool first = true;
  for (std::uint32_t id : ids) {
    if (!first) text += ", ";
    text += std::to_string(id);
    first = false;
  }
  return text + "]";
}

}  // namespace

std::optional<std::string> check_grammar_preconditions(const glr::AnalyzedGrammar& analyzed) {
  std::vector<std::string> lines;
  const std::uint32_t augmented = analyzed.augmented_start();
  const auto reachable = grammar_transforms::reachable_nonterminals(analyzed);

  std::vector<std::uint32_t> nullable;
  for (std::uint32_t id : analyzed.nullable) {
    // The augmented start is exempt from this check. The size test must precede the index, since
    // it guards the lookup in reachable.
    if (id != augmented && id < reachable.size() && reachable[id]) nullable.push_back(id);
  }
  if (!nullable.empty()) {
    lines.push_back("nullable nonterminals reachable at the table-build boundary: " + bracketed(nullable) +
                    ". Rules with epsilon-productions or all-nullable RHS create reduce chains that the "
                    "characterisation stage cannot handle when combined with recursion.");
  }

  std::string empty_rules;
  for (std::size_t i = 0; i < analyzed.rules.size(); ++i) {
    const auto& rule = analyzed.rules[i];
    if (!rule.rhs.empty() || rule.lhs >= reachable.size() || !reachable[rule.lhs]) continue;
    if (!empty_rules.empty()) empty_rules += ", ";
    // The number is the rule's position in analyzed.rules, counting the skipped rules too.
    empty_rules += "rule#" + std::to_string(i) + ": lhs=N" + std::to_string(rule.lhs);
  }
  if (!empty_rules.empty()) {
    lines.push_back("zero-length productions reachable at the table-build boundary: " + empty_rules);
  }

  std::vector<std::string> cycles;
  if (auto cycle = find_kept_corner_cycle(analyzed.rules, analyzed.nullable, CornerSide::Right, reachable, 1)) {
    cycles.push_back("right-recursive cycle detected: " + bracketed(*cycle) +
                     ". Right recursion causes unbounded reduce chains in terminal characterisation. Convert to "
                     "left recursion or inline the cycle.");
  }
  // A cycle with a single entry is dropped here, so direct left recursion passes; the right-hand
  // check above reports a cycle of any length.
  if (auto cycle = find_kept_corner_cycle(analyzed.rules, analyzed.nullable, CornerSide::Left, reachable, 2);
      cycle && cycle->size() > 1) {
    cycles.push_back("indirect left-recursive cycle detected: " + bracketed(*cycle) +
                     ". Indirect left recursion may create unbounded GSS growth. Inline or rewrite the cycle.");
  }
  // Right comes before left, and both share one entry in lines.
  if (!cycles.empty()) lines.push_back(cycles.size() == 1 ? cycles[0] : cycles[0] + "\n" + cycles[1]);

  if (lines.empty()) return std::nullopt;
  std::string text = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) text += "\n" + lines[i];
  return text;
}

}  // namespace quarvel::compiler::pipeline
