/*
 * Turns a loaded schema into a finished named grammar. The root schema is lowered with a context
 * that gathers rules and terminal data, and that context is then consumed by a finish pass shared
 * by both public entry points. The pass reads the terminal group data, moves the rules into the
 * grammar, and then simplifies, resolves, numbers and groups them. The order is significant,
 * because each step works on what the previous ones left behind.
 */
#include "import/json_schema/lower.hpp"

#include <chrono>
#include <map>

#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/simplify.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using Clock = std::chrono::steady_clock;

using platform::ms_since;

void print_fixed_object_profile(const FixedObjectProfile& profile) {
  std::string shapes;
  // Each shape prints as an entry like "3p/2r:calls=4 ...", where the two numbers are the halves
  // of the map key. The separator is added only between entries.
  for (const auto& [key, figures] : profile.shapes) {
    if (!shapes.empty()) shapes += "; ";
    shapes += std::to_string(key.first) + "p/" + std::to_string(key.second) + "r:calls=" +
              std::to_string(figures.calls) + " symbols_ms=" + platform::format_ms(figures.symbols_ms) +
              " graph_ms=" + platform::format_ms(figures.graph_ms) + " detmin_ms=" +
              platform::format_ms(figures.detmin_ms) + " total_ms=" + platform::format_ms(figures.total_ms);
  }
  platform::profile_line("fixed_object_lower",
                         "calls=" + std::to_string(profile.calls) + " total_items=" + std::to_string(profile.total_items) +
                             " template_hits=" + std::to_string(profile.template_hits) +
                             " template_misses=" + std::to_string(profile.template_misses) + " shapes=[" + shapes + "]");
}

// Families are the distinct partition keys in ascending order, numbered
// from 0; the classes are read where the lowering recorded them.
TerminalGroupInputs terminal_group_inputs(const SchemaLowerer& lowerer) {
  // Names with equal keys share one family. If two names have key A and a third has a greater key
  // B, the first two get "json_pattern_family_0" and the third "json_pattern_family_1". Numbering
  // follows the sorted map, so it does not depend on the iteration order of `pattern_families`.
  std::map<PatternPartitionKey, std::string> families;
  for (const auto& [name, key] : lowerer.pattern_families) families.emplace(key, std::string());
  std::size_t number = 0;
  for (auto& [key, family] : families) family = "json_pattern_family_" + std::to_string(number++);
  TerminalGroupInputs inputs{lowerer.terminal_modes, {}};
  inputs.families.reserve(lowerer.pattern_families.size());
  for (const auto& [name, key] : lowerer.pattern_families) {
    auto family = families.find(key);
    // The map was filled from this same container, so a miss would mean a broken invariant, not
    // bad input.
    if (family == families.end()) internal_stop("pattern partition key must have an assigned family");
    inputs.families.insert_or_assign(name, family->second);
  }
  return inputs;
}

// A ConstraintError from the resolution is rethrown as a grammar parse error carrying the
// displayed text; other exceptions pass through unchanged.
ResolvedTerminalExprs resolve_for_document(const grammar::NamedGrammar& grammar) {
  try {
    return resolve_emitting_terminal_exprs(grammar);
  } catch (const ConstraintError& error) {
    throw ConstraintError::grammar_parse(error.display());
  }
}

}  // namespace

namespace internal {

// `start` is the moment the document lowering began (root lowering included).
grammar::NamedGrammar finish_lowered_document(SchemaLowerer lowerer, const std::string& root_name,
                                              GrammarExpr root_body, bool profiling, Clock::time_point start) {
  add_rule(lowerer, root_name, std::move(root_body));
  add_rule(lowerer, "start", grammar::ref_expr(root_name));
  const double root_lower_ms = profiling ? ms_since(start) : 0.0;
  // Printing depends on the context carrying a profile, not on `profiling`. The reset is needed
  // because moving out of an optional leaves it engaged.
  if (lowerer.fixed_object_profile) {
    FixedObjectProfile profile = std::move(*lowerer.fixed_object_profile);
    lowerer.fixed_object_profile.reset();
    print_fixed_object_profile(profile);
  }
  const Clock::time_point simplify_start = Clock::now();
  // Terminal bodies are simplified twice: here with the terminal rules, and again below with the
  // general pass that covers every rule.
  for (auto& rule : lowerer.rules) {
    if (rule.terminal) rule.body = simplify_terminal_expr(std::move(rule.body));
  }
  // Collected while the context is still whole; the rules are moved out of it just below.
  TerminalGroupInputs inputs = terminal_group_inputs(lowerer);
  grammar::NamedGrammar grammar;
  grammar.rules = std::move(lowerer.rules);
  grammar.start = "start";
  for (auto& rule : grammar.rules) rule.body = simplify_grammar_expr(std::move(rule.body));
  // Resolution has to wait for the simplified bodies, since the numbering, the first lexer groups
  // and the audit all build on its result.
  const ResolvedTerminalExprs resolved = resolve_for_document(grammar);
  TerminalExprNumbers numbers = number_terminal_exprs(grammar, resolved);
  assign_first_json_lexer_groups(grammar, numbers, inputs);
  const Clock::time_point audit_start = Clock::now();
  audit_repeated_single_byte_terminals(grammar, resolved);
  const double audit_ms = profiling ? ms_since(audit_start) : 0.0;
  assign_json_literal_groups(grammar);
  // The numbers are given away here, so this must stay after the group assignment that still uses
  // them.
  hand_on_terminal_expr_numbers(grammar, std::move(numbers));
  if (profiling) {
    // `simplify_ms` runs up to this point, so it also covers resolution, grouping and the audit,
    // whose own time is shown separately as well.
    platform::profile_line("json_schema_lower_finish",
                           "root_lower_ms=" + platform::format_ms(root_lower_ms) + " simplify_ms=" +
                               platform::format_ms(ms_since(simplify_start)) +
                               " repeated_single_byte_terminal_audit_ms=" + platform::format_ms(audit_ms) +
                               " rules=" + std::to_string(grammar.rules.size()));
  }
  return grammar;
}

}  // namespace internal

// The clock starts after the body was lowered, so the reported root time covers little more than
// adding the two final rules.
grammar::NamedGrammar finish_json_grammar(SchemaLowerer lowerer, const std::string& root_name, GrammarExpr root_body) {
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE");
  return internal::finish_lowered_document(std::move(lowerer), root_name, std::move(root_body), profiling, Clock::now());
}

grammar::NamedGrammar lower_json_document(SchemaLowerer lowerer, const Schema& root) {
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE");
  const Clock::time_point start = Clock::now();
  std::string root_name = fresh_name(lowerer, "schema_root");
  lowerer.ref_rule_names.insert_or_assign("#", root_name);
  // The context is filled in place here and must not be moved away until the body is complete.
  GrammarExpr body = lower_schema(lowerer, root);
  return internal::finish_lowered_document(std::move(lowerer), root_name, std::move(body), profiling, start);
}

}  // namespace quarvel::import::json_schema
