// The compiler grammar: the plain BNF form that the import pipeline lowers
// every source format into and that the grammar transforms, the analysis, the
// parse-table construction and the tokenizer build read.
//
// Invariants and conventions:
// - Field order of `GrammarDef` is its serialized order.
// - Nonterminal ids need not be dense: the nonterminal count of a rule list is
//   one more than the largest id it mentions (lhs or rhs).
// - Terminal ids: `terminals` holds every terminal definition; each variant
//   carries its own id (terminal compaction rewrites them). The terminal id
//   0xFFFFFFFF in a right-hand side stands for the end of input.
// - `Symbol` order: every terminal before every nonterminal, then by id;
//   symbol lists compare element by element, a proper prefix first. Ordered
//   containers keyed by symbols or rules rely on it for determinism.
//
// Built by `ast_lower` and the GrammarDef JSON reader; rewritten by the
// grammar transforms; read by `analyze_grammar` and the lexer build.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "automata/lexer/expr.hpp"

namespace quarvel::grammar {


inline constexpr std::uint32_t END_OF_INPUT_TERMINAL = 0xFFFFFFFFu;

enum class SymbolKind : std::uint32_t {
  Terminal = 0,
  Nonterminal = 1,
};

struct Symbol {
  SymbolKind kind = SymbolKind::Terminal;
  std::uint32_t id = 0;

  static constexpr Symbol terminal(std::uint32_t id) { return {SymbolKind::Terminal, id}; }
  static constexpr Symbol nonterminal(std::uint32_t id) { return {SymbolKind::Nonterminal, id}; }
  constexpr bool is_terminal() const { return kind == SymbolKind::Terminal; }
  constexpr bool is_nonterminal() const { return kind == SymbolKind::Nonterminal; }

  // Kind first (Terminal < Nonterminal), then id; std::vector<Symbol>'s
  // lexicographic comparison then gives the list order (prefix first).
  friend constexpr auto operator<=>(const Symbol&, const Symbol&) = default;
};

struct Rule {
  std::uint32_t lhs = 0;
  std::vector<Symbol> rhs;

  friend bool operator==(const Rule&, const Rule&) = default;
  friend auto operator<=>(const Rule& a, const Rule& b) {
    if (auto c = a.lhs <=> b.lhs; c != 0) return c;
    return a.rhs <=> b.rhs;
  }
};

struct Terminal {
  struct Literal {
    std::uint32_t id = 0;
    std::string bytes;
  };
  struct Pattern {
    std::uint32_t id = 0;
    std::string pattern;
    bool utf8 = false;
  };
  struct Expr {
    std::uint32_t id = 0;
    automata::lexer::Expr expr;
  };
  struct SpecialToken {
    std::uint32_t id = 0;
    std::uint32_t token_id = 0;
  };

  // Variant order is the saved variant index.
  std::variant<Literal, Pattern, Expr, SpecialToken> kind;

  std::uint32_t id() const {
    return std::visit([](const auto& t) { return t.id; }, kind);
  }
  void set_id(std::uint32_t id) {
    std::visit([id](auto& t) { t.id = id; }, kind);
  }
};

struct GrammarDef {
  std::vector<Rule> rules;
  std::uint32_t start = 0;
  std::vector<Terminal> terminals;
  std::map<std::uint32_t, std::string> nonterminal_names;
  std::map<std::uint32_t, std::string> terminal_names;
  std::optional<std::uint32_t> ignore_terminal;
  std::map<std::uint32_t, std::string> lexer_partitions;
  bool requires_global_terminal_observation = false;
};

// One more than the largest nonterminal id the rules mention (as lhs or in a
// right-hand side); 0 for an empty list. Passes that create nonterminals
// number them upward from this count.
std::uint32_t nonterminal_count(const std::vector<Rule>& rules);

}  // namespace quarvel::grammar
