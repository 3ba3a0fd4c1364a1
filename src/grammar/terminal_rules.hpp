// Terminal rule bodies to lexer expressions, with references to other
// terminal rules inlined.
//
// Conversion of each variant (the decisions of the lowering):
//   Ref -> the referenced body's expression, shared (`Expr::Shared`), so that
//     a body used many times is held once; Group -> its inner expression;
//   Seq / Choice / Epsilon -> the same; Subtract -> Exclude; Intersect ->
//     Intersect; Repeat -> Repeat with ? = {0,1}, * = {0,}, + = {1,};
//   Literal -> its bytes; CharClass and Regex -> the regex parser's reading
//     of the text (source_byte_pattern, byte mode, or Unicode mode for
//     classes marked utf8); Any -> one UTF-8 character; LexerDfa -> its
//     automaton as a DFA expression.
// Refused: SeparatedSequence and ExprNFA (never in terminals), SpecialToken
// (a token id has no bytes; a terminal rule may only be one as a whole),
// an unreadable regex or class, references to
// names without a terminal body, reference cycles, and bodies that nest
// deeper than `MAX_INLINED_TERMINAL_RULE_DEPTH` levels once inlined.
//
// References are resolved in an explicit dependency order before any body is
// converted, so a long chain of references costs no stack; the recursion of
// the conversion itself is bounded by the expression depth.
//
// Callers: ast_lower (terminal rules, anonymous lexical atoms and the
// operands of Subtract and Intersect in parser rules).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "automata/lexer/expr.hpp"
#include "grammar/grammar_expr.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::grammar {

// Bound on the nesting of a terminal body with its references inlined.
inline constexpr std::uint32_t MAX_INLINED_TERMINAL_RULE_DEPTH = 4 * MAX_EXPRESSION_NESTING;

// Terminal bodies by rule name (borrowed; they outlive the converter). Only
// looked up, never walked: names of a schema's grammar share long prefixes
// ("json_fa_regex_symbol_"), which an ordered map compares on every step.
using TerminalBodies = platform::FlatHashMap<std::string, const GrammarExpr*>;

// Converted regular expressions by text and reading (the Unicode flag).
using RegexExprCache = platform::FlatHashMap<std::pair<std::string, bool>, automata::lexer::Expr>;

// While open, every converter on this thread shares one regex cache: a
// compile resolves its terminals at the end of an import, again after a
// transform (which may rewrite them) and once more when lowering, and the
// conversion is a function of the text and reading alone, so a terminal the
// transform changed still gets its own text's reading. Failed readings are
// not kept: each one reports afresh. An inner scope uses the outer cache.
class RegexExprCacheScope {
 public:
  RegexExprCacheScope();
  ~RegexExprCacheScope();
  RegexExprCacheScope(const RegexExprCacheScope&) = delete;
  RegexExprCacheScope& operator=(const RegexExprCacheScope&) = delete;

 private:
  RegexExprCache cache_;
  bool installed_ = false;
};

class TerminalRuleConverter {
 public:
  explicit TerminalRuleConverter(const TerminalBodies& bodies) : bodies_(bodies) {}

  // The expression of `body`; refs are looked up in the table. Throws a
  // GrammarParse ConstraintError.
  automata::lexer::Expr convert(const GrammarExpr& body);
  // The (memoized) expression of the named body.
  std::shared_ptr<const automata::lexer::Expr> convert_rule(const std::string& name);

 private:
  void resolve_references_of(const GrammarExpr& body);
  // The named body converted directly when every rule it references is
  // converted already; null when the full walk must run (unknown name,
  // references left, a depth over the limit: the walk reports those).
  std::shared_ptr<const automata::lexer::Expr> convert_settled_rule(const std::string& name);
  automata::lexer::Expr convert_node(const GrammarExpr& expr);
  automata::lexer::Expr regex_expr(const std::string& text, bool unicode_mode, const char* what);

  const TerminalBodies& bodies_;
  // Grammars repeat the same patterns across many terminals, and a copy
  // costs less than a parse; used when no scope's cache is open.
  RegexExprCache regexes_;
  platform::FlatHashMap<std::string, std::shared_ptr<const automata::lexer::Expr>> done_;
  platform::FlatHashMap<std::string, std::uint32_t> depths_;
  std::vector<std::string> settled_refs_;
};

// One terminal body with references inlined from `bodies`.
automata::lexer::Expr validate_terminal_rules(const GrammarExpr& body, const TerminalBodies& bodies);

}  // namespace quarvel::grammar
