// Named-grammar factoring, run on every grammar before lowering.
//
// `factor_named_grammar` merges rules of the same name (one rule at the
// place of the first, with its flags; later bodies become alternatives) and
// then factors the bodies of the rules that front ends generate: those whose
// name begins with "_", that are not terminal rules and whose body holds no
// byte-level construct (CharClass, Regex, LexerDfa, Any). In each choice of
// such a body, the alternatives that reach no recursive rule move into one
// helper rule "__{name}_safe", and key ":" value alternatives sharing a value
// collapse into one whose key is a helper rule "__{name}_keys" / "_key".
// Equal alternative lists share one helper rule across the whole grammar.
// The language of the grammar does not change; factoring cannot fail.
//
// Helper rules are placed just before the rule that first needed them.
// With QUARVEL_PROFILE_NAMED_FACTORING set, one profile line per call.
#pragma once

#include "platform/flat_hash.hpp"

#include <string>
#include <tuple>
#include <vector>

#include "grammar/grammar_expr.hpp"

namespace quarvel::grammar {

struct AlternativeListHash {
  std::size_t operator()(const std::vector<GrammarExpr>& list) const;
};

using NameSet = platform::FlatHashSet<std::string>;

struct FactoringContext {
  // (name, terminal, internal) of the merged rules, in order.
  std::vector<std::tuple<std::string, bool, bool>> rule_order;
  std::vector<NamedRule> output_rules;
  platform::FlatHashMap<std::string, GrammarExpr> rule_bodies;
  NameSet terminal_rule_names;
  NameSet recursive_rule_names;
  platform::FlatHashMap<std::vector<GrammarExpr>, std::string, AlternativeListHash> helper_memo;
  // Names of `output_rules`, kept beside them for the clash test.
  NameSet output_rule_names;
};

NamedGrammar factor_named_grammar(NamedGrammar grammar);

GrammarExpr factor_rule_body(FactoringContext& context, GrammarExpr expr, const std::string& rule_name);
GrammarExpr factor_choice(FactoringContext& context, std::vector<GrammarExpr> alternatives,
                          const std::string& rule_name);
std::string create_factored_rule(FactoringContext& context, std::vector<GrammarExpr> alternatives,
                                 const std::string& base_name);
void collect_referenced_names(const GrammarExpr& expr, NameSet& names);
bool avoids_recursive_rules(const FactoringContext& context, const GrammarExpr& expr);
// The (key, value) of a key-value alternative: a Seq of three or more items
// whose last two are the literal ":" and a Ref.
std::optional<std::pair<GrammarExpr, GrammarExpr>> split_key_value_alternative(const GrammarExpr& alternative);

}  // namespace quarvel::grammar
