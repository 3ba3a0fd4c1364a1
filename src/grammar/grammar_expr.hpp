// The grammar expression tree and the named grammar: the one intermediate
// form that every grammar front end (qvel text, Lark, EBNF, JSON Schema)
// produces and that factoring, subtraction lowering, the printer and the
// lowering into the compiler grammar consume.
//
// Invariants and ownership:
// - `GrammarExpr` is a closed set of sixteen variants, in the fixed order of
//   `GrammarExprKind`; the variant index equals the kind.
// - A tree owns its sub-expressions, texts and its `ExprNFA` record; copying
//   a `GrammarExpr` is a deep copy (`grammar_expr_clone`), except that a
//   `LexerDfa` handle is shared.
// - `==` is structural equality (`grammar_expr_eq`) and `grammar_expr_hash`
//   agrees with it; both ignore the cached automaton of an `ExprNFA`.
// - Trees are plain values, never interned. Their depth is bounded by the
//   producers (the qvel parser refuses nesting beyond `MAX_EXPRESSION_NESTING`),
//   because every walk over a tree recurses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "grammar/lexer_dfa_handle.hpp"

namespace quarvel::grammar {

struct GrammarExpr;
struct ExprNFA;

// An owning pointer with value semantics: copies are deep, moves are cheap.
// It is never null except after being moved from.
template <typename T>
class Box {
 public:
  Box() = delete;
  explicit Box(T value);
  // All special members are out of line: they may destroy a T, which needs
  // the complete type (Box<ExprNFA> is used where ExprNFA is only declared).
  Box(const Box& other);
  Box(Box&&) noexcept;
  Box& operator=(const Box& other);
  Box& operator=(Box&&) noexcept;
  ~Box();

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

enum class GrammarExprKind : std::uint8_t {
  Ref = 0,
  Group = 1,
  Seq = 2,
  Choice = 3,
  Epsilon = 4,
  Subtract = 5,
  Intersect = 6,
  Repeat = 7,
  Literal = 8,
  SpecialToken = 9,
  CharClass = 10,
  Regex = 11,
  LexerDfa = 12,
  Any = 13,
  SeparatedSequence = 14,
  ExprNFA = 15,
};

struct RepeatQuantifier {
  enum class Kind : std::uint8_t { Counted, Optional, ZeroOrMore, OneOrMore };
  Kind kind = Kind::Counted;
  // Only meaningful for `Counted`; no max means unbounded. min > max is
  // representable and not refused here.
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;

  static RepeatQuantifier counted(std::uint64_t min, std::optional<std::uint64_t> max) {
    return {Kind::Counted, min, max};
  }
  static RepeatQuantifier optional() { return {Kind::Optional, 0, std::nullopt}; }
  static RepeatQuantifier zero_or_more() { return {Kind::ZeroOrMore, 0, std::nullopt}; }
  static RepeatQuantifier one_or_more() { return {Kind::OneOrMore, 0, std::nullopt}; }

  bool operator==(const RepeatQuantifier& other) const;
};

struct SeparatedItem;

struct GrammarExpr {
  struct Ref { std::string name; };
  struct Group { Box<GrammarExpr> inner; };
  struct Seq { std::vector<GrammarExpr> items; };
  struct Choice { std::vector<GrammarExpr> alternatives; };
  struct Epsilon {};
  struct Subtract { Box<GrammarExpr> left; Box<GrammarExpr> right; };
  struct Intersect { Box<GrammarExpr> left; Box<GrammarExpr> right; };
  struct Repeat { RepeatQuantifier quantifier; Box<GrammarExpr> inner; };
  // Bytes, not necessarily UTF-8.
  struct Literal { std::string bytes; };
  struct SpecialToken { std::uint32_t token_id; };
  // text is the class body as written, escapes verbatim, leading '^' removed.
  struct CharClass { std::string text; bool negated; bool utf8; };
  struct Regex { std::string text; };
  struct LexerDfa { LexerDfaHandle dfa; };
  struct Any {};
  struct SeparatedSequence {
    std::vector<SeparatedItem> items;
    Box<GrammarExpr> separator;
    bool plus_form;
  };
  struct ExprNFA { Box<grammar::ExprNFA> nfa; };

  using Node = std::variant<Ref, Group, Seq, Choice, Epsilon, Subtract, Intersect, Repeat, Literal,
                            SpecialToken, CharClass, Regex, LexerDfa, Any, SeparatedSequence, ExprNFA>;
  Node node;

  GrammarExprKind kind() const { return static_cast<GrammarExprKind>(node.index()); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&node); }
  template <typename T>
  T* as() { return std::get_if<T>(&node); }

  bool operator==(const GrammarExpr& other) const;
};

struct SeparatedItem {
  GrammarExpr expr;
  std::optional<RepeatQuantifier> quantifier;
  bool operator==(const SeparatedItem& other) const;
};

struct NamedRule {
  std::string name;
  GrammarExpr body;
  bool terminal = false;
  bool internal = false;
  bool operator==(const NamedRule& other) const = default;
};

// Byte-ordered sets and maps: std::string compares as unsigned bytes.
using LiteralSet = std::set<std::string>;

struct NamedGrammar {
  std::vector<NamedRule> rules;
  std::string start;
  std::optional<std::string> ignore;
  std::optional<std::string> catch_all_group;
  std::map<std::string, std::string> terminal_groups;
  std::map<std::string, std::string> literal_groups;
  bool operator==(const NamedGrammar& other) const = default;
};

// Depth bound on expressions read from untrusted text. Every walk over a
// tree recurses once per level, so the bound keeps those walks within a
// small, fixed share of the stack.
inline constexpr std::uint32_t MAX_EXPRESSION_NESTING = 256;

GrammarExpr grammar_expr_clone(const GrammarExpr& expr);
bool grammar_expr_eq(const GrammarExpr& a, const GrammarExpr& b);
std::uint64_t grammar_expr_hash(const GrammarExpr& expr);

struct GrammarExprHash {
  std::size_t operator()(const GrammarExpr& expr) const {
    return static_cast<std::size_t>(grammar_expr_hash(expr));
  }
};

// Adds the bytes of every `Literal` reached through Group, Seq, Choice,
// Repeat, separated-sequence items and separator, and ExprNFA symbols;
// operands of Subtract and Intersect are not entered.
void collect_expr_literals(const GrammarExpr& expr, LiteralSet& literals);

// Looks through Group wrappers; a Choice gives copies of its alternatives,
// anything else a one-element list with a copy of it.
std::vector<GrammarExpr> alternatives_of(const GrammarExpr& expr);

// Looks through Group wrappers.
const GrammarExpr& strip_groups(const GrammarExpr& expr);

// Builders for the common variants.
GrammarExpr ref_expr(std::string name);
GrammarExpr group_expr(GrammarExpr inner);
GrammarExpr seq_expr(std::vector<GrammarExpr> items);
GrammarExpr choice_expr(std::vector<GrammarExpr> alternatives);
GrammarExpr epsilon_expr();
GrammarExpr subtract_expr(GrammarExpr left, GrammarExpr right);
GrammarExpr intersect_expr(GrammarExpr left, GrammarExpr right);
GrammarExpr repeat_expr(RepeatQuantifier quantifier, GrammarExpr inner);
GrammarExpr literal_expr(std::string bytes);
GrammarExpr special_token_expr(std::uint32_t token_id);
GrammarExpr char_class_expr(std::string text, bool negated, bool utf8);
GrammarExpr regex_expr(std::string text);
GrammarExpr any_expr();
GrammarExpr separated_sequence_expr(std::vector<SeparatedItem> items, GrammarExpr separator,
                                    bool plus_form);
GrammarExpr expr_nfa_expr(grammar::ExprNFA nfa);

// Box members that need the complete T live in grammar_expr.cpp with
// explicit instantiations for the two boxed types.
extern template class Box<GrammarExpr>;
extern template class Box<ExprNFA>;

}  // namespace quarvel::grammar
