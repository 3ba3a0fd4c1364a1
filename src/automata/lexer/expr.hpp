// The lexer expression: the language of one terminal over bytes, a closed
// set of ten variants in a fixed order (the order is the variant number used
// by hashing and by the GrammarDef JSON reader).
//
// Languages:
//   U8Seq     exactly its byte string (empty = the empty string)
//   U8Class   one byte of the set
//   Dfa       the strings some group of the DFA accepts from the epsilon
//             closure of state 0 (any group; epsilon targets followed)
//   Intersect strings of both operands
//   Seq       concatenation (empty = the empty string)
//   Choice    union (empty = nothing; special-token terminals use it)
//   Exclude   strings of `expr` that `exclude` does not match
//   Repeat    min..max copies; no max = unbounded; max < min = nothing
//   Shared    the wrapped expression
//   Epsilon   the empty string
//
// Ownership: owned operands are deep-copied with the expression; `Shared`
// and `Dfa` payloads are shared by reference count. Trees are bounded in
// depth by their producers (the JSON reader allows 127 levels), because
// every walk over a tree recurses.
//
// `lexer_expr_eq` is exact structural equality (no normalisation; shared
// objects short-cut by identity) and `hash_lexer_expr` agrees with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/u8_set.hpp"

namespace quarvel::automata::lexer {

struct Expr;

// An owned operand with value semantics: copies are deep. Never null except
// after being moved from.
class ExprBox {
 public:
  explicit ExprBox(Expr value);
  ExprBox(const ExprBox& other);
  ExprBox(ExprBox&&) noexcept;
  ExprBox& operator=(const ExprBox& other);
  ExprBox& operator=(ExprBox&&) noexcept;
  ~ExprBox();

  Expr& operator*() { return *ptr_; }
  const Expr& operator*() const { return *ptr_; }
  Expr* operator->() { return ptr_.get(); }
  const Expr* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<Expr> ptr_;
};

enum class ExprKind : std::uint8_t {
  U8Seq = 0,
  U8Class = 1,
  Dfa = 2,
  Intersect = 3,
  Seq = 4,
  Choice = 5,
  Exclude = 6,
  Repeat = 7,
  Shared = 8,
  Epsilon = 9,
};

struct Expr {
  struct U8Seq { std::string bytes; };
  struct U8Class { U8Set set; };
  struct Dfa { SharedDfa dfa; };
  struct Intersect { ExprBox expr; ExprBox intersect; };
  struct Seq { std::vector<Expr> items; };
  struct Choice { std::vector<Expr> items; };
  struct Exclude { ExprBox expr; ExprBox exclude; };
  struct Repeat {
    ExprBox expr;
    std::uint64_t min = 0;
    std::optional<std::uint64_t> max;
  };
  struct Shared { std::shared_ptr<const Expr> expr; };
  struct Epsilon {};

  using Node = std::variant<U8Seq, U8Class, Dfa, Intersect, Seq, Choice, Exclude, Repeat, Shared,
                            Epsilon>;
  Node node = Epsilon{};

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&node); }
  template <typename T>
  T* as() { return std::get_if<T>(&node); }

  // Builders.
  static Expr u8_seq(std::string bytes) { return {U8Seq{std::move(bytes)}}; }
  static Expr u8_class(U8Set set) { return {U8Class{set}}; }
  static Expr dfa(SharedDfa dfa) { return {Dfa{std::move(dfa)}}; }
  static Expr intersect(Expr expr, Expr other) {
    return {Intersect{ExprBox(std::move(expr)), ExprBox(std::move(other))}};
  }
  static Expr seq(std::vector<Expr> items) { return {Seq{std::move(items)}}; }
  static Expr choice(std::vector<Expr> items) { return {Choice{std::move(items)}}; }
  static Expr exclude(Expr expr, Expr other) {
    return {Exclude{ExprBox(std::move(expr)), ExprBox(std::move(other))}};
  }
  static Expr repeat(Expr expr, std::uint64_t min, std::optional<std::uint64_t> max) {
    return {Repeat{ExprBox(std::move(expr)), min, max}};
  }
  static Expr shared(std::shared_ptr<const Expr> expr) { return {Shared{std::move(expr)}}; }
  static Expr shared(Expr expr) { return shared(std::make_shared<const Expr>(std::move(expr))); }
  static Expr epsilon() { return {Epsilon{}}; }
};

bool lexer_expr_eq(const Expr& a, const Expr& b);
std::uint64_t hash_lexer_expr(const Expr& expr);

// An expression with its `hash_lexer_expr`, for looking one expression up in
// several maps (or outside a lock) while hashing it once: a hash walks the
// whole tree, and a key exclusion can hold thousands of nodes.
struct PrehashedExpr {
  const Expr& expr;
  std::size_t hash;
  explicit PrehashedExpr(const Expr& e) : expr(e), hash(static_cast<std::size_t>(hash_lexer_expr(e))) {}
};

// A map key that keeps its `hash_lexer_expr`: a table rehashes every key
// when it grows, and the keys of the lexer build's caches are large group
// operations (a whole key exclusion), so a key is hashed once, when made.
struct HashedExpr {
  Expr expr;
  std::size_t hash;
  explicit HashedExpr(const PrehashedExpr& e) : expr(e.expr), hash(e.hash) {}
  HashedExpr(Expr e, std::size_t h) : expr(std::move(e)), hash(h) {}
};

// Functors for hash maps keyed by expressions (or `HashedExpr`); they also
// take a `PrehashedExpr` for lookups.
struct LexerExprHash {
  using is_transparent = void;
  std::size_t operator()(const Expr& e) const { return static_cast<std::size_t>(hash_lexer_expr(e)); }
  std::size_t operator()(const PrehashedExpr& e) const { return e.hash; }
  std::size_t operator()(const HashedExpr& e) const { return e.hash; }
};
struct LexerExprEq {
  using is_transparent = void;
  bool operator()(const Expr& a, const Expr& b) const { return lexer_expr_eq(a, b); }
  bool operator()(const PrehashedExpr& a, const Expr& b) const { return lexer_expr_eq(a.expr, b); }
  bool operator()(const Expr& a, const PrehashedExpr& b) const { return lexer_expr_eq(a, b.expr); }
  // Keys that both carry their hashes walk their trees only when the hashes
  // agree (equal expressions hash alike).
  static bool same(const Expr& a, std::size_t ha, const Expr& b, std::size_t hb) {
    return &a == &b || (ha == hb && lexer_expr_eq(a, b));
  }
  bool operator()(const PrehashedExpr& a, const PrehashedExpr& b) const { return same(a.expr, a.hash, b.expr, b.hash); }
  bool operator()(const HashedExpr& a, const HashedExpr& b) const { return same(a.expr, a.hash, b.expr, b.hash); }
  bool operator()(const PrehashedExpr& a, const HashedExpr& b) const { return same(a.expr, a.hash, b.expr, b.hash); }
  bool operator()(const HashedExpr& a, const PrehashedExpr& b) const { return same(a.expr, a.hash, b.expr, b.hash); }
};

// The display form used in terminal names and messages:
//   U8Seq "ab" (bytes outside printable ASCII as \xHH, '"' and '\' escaped);
//   U8Class [a-z\xFF]; Dfa <dfa states=N groups=G>; Intersect (A & B);
//   Seq (A B), empty (); Choice (A | B), empty (|); Exclude (A - B);
//   Repeat A{m}, A{m,n}, A{m,}; Shared shows the wrapped expression;
//   Epsilon <epsilon>.
std::string expr_display(const Expr& expr);
// `expr_display` of every expression, in order (a null entry gives an empty
// text). A shared object's text is rendered once and copied where the object
// recurs: the key exclusions of one schema wrap the same key lists, and
// rendering a list again for every terminal that holds it costs more than
// all the other names together.
std::vector<std::string> expr_displays(const std::vector<const Expr*>& exprs);
// The debug form of dumps, variant names with their payloads:
//   U8Seq("ab"), U8Class([a-z]), Dfa(states=N groups=G), Intersect { expr: .., intersect: .. },
//   Seq([..]), Choice([..]), Exclude { expr: .., exclude: .. },
//   Repeat { expr: .., min: m, max: Some(n) | None }, Shared(..), Epsilon.
std::string expr_debug(const Expr& expr);

bool expr_is_nullable(const Expr& expr);
std::uint64_t expr_node_count(const Expr& expr);
bool expr_contains_group_op(const Expr& expr);
bool expr_contains_shared(const Expr& expr);

struct TopLevelGroupOps {
  Expr base;
  std::vector<Expr> exclusions;
  std::vector<Expr> intersections;
};
TopLevelGroupOps split_top_level_group_ops(const Expr& expr);
// The same split as pointers into `expr`, for readers that copy nothing: a
// terminal's exclusion list can hold thousands of nodes.
struct TopLevelGroupOpViews {
  const Expr* base = nullptr;
  std::vector<const Expr*> exclusions;
  std::vector<const Expr*> intersections;
};
TopLevelGroupOpViews split_top_level_group_op_views(const Expr& expr);

std::vector<Expr> strip_first_literal_byte(const std::vector<Expr>& literals);
std::vector<Expr> strip_first_items(const std::vector<Expr>& exprs);
std::vector<Expr> strip_last_items(const std::vector<Expr>& exprs);

}  // namespace quarvel::automata::lexer
