/*
 * Decides by brute force whether a text belongs to a language. The shared idea is a set of end
 * positions: for an expression and a start position, the helpers return the places where a match
 * can stop, and sequences, repeats and set operations combine such sets. Both kinds of grammar may
 * be recursive, so each keeps a table of ends per rule symbol and start, and reruns the rules
 * until a pass adds nothing. A text is accepted when the start symbol gets from position 0 to its
 * end. Lexer expressions have no names to look up and need plain recursion.
 */
#include "grammar/internal/language_oracles.hpp"

#include <map>
#include <stdexcept>
#include <vector>

#include "grammar/expr_nfa.hpp"
#include "grammar/terminal_rules.hpp"
#include "grammar/lexer_expr_conversion.hpp"
#include "platform/regex/parser.hpp"

namespace quarvel::grammar::testing {

namespace {

namespace rx = platform::regex;
using automata::lexer::Expr;

// Copies after `min` beyond which no new end position can appear.
std::uint64_t repeat_cap(std::uint64_t min, std::optional<std::uint64_t> max, std::size_t n) {
  // Positions never move back, so past the minimum a copy either advances or stays put, and one
  // that stays put can be left out. There are n + 1 positions, doubled because separated_ends also
  // tracks a started flag. For min 1 and n 3 the cap is 9; a max of 4 lowers it to 4.
  std::uint64_t cap = min + 2 * (n + 1);
  return max ? std::min(*max, cap) : cap;
}

template <typename Step>
Ends repeat_ends(std::size_t start, std::uint64_t min, std::optional<std::uint64_t> max, std::size_t n,
                 Step&& step) {
  Ends out;
  // An impossible range matches nothing, not even the empty string.
  if (max && *max < min) return out;
  Ends current{start};
  std::uint64_t cap = repeat_cap(min, max, n);
  for (std::uint64_t k = 0;; ++k) {
    // Ends are recorded before the cap test so that the last allowed count is included. For the
    // literal "a" on "aab" from 0 with min 1 and no max, the sets are {0}, {1}, {2} and {}, and
    // the result is {1, 2}.
    if (k >= min) out.insert(current.begin(), current.end());
    if (k >= cap || current.empty()) break;
    Ends next;
    for (auto p : current) {
      auto e = step(p);
      next.insert(e.begin(), e.end());
    }
    current = std::move(next);
  }
  return out;
}

Ends regex_ends(const rx::Node& node, const std::string& s, std::size_t i) {
  switch (node.kind) {
    case rx::NodeKind::Empty:
      return {i};
    case rx::NodeKind::Literal:
      if (s.compare(i, node.literal.size(), node.literal) == 0 && i + node.literal.size() <= s.size()) {
        return {i + node.literal.size()};
      }
      return {};
    case rx::NodeKind::Class:
      if (i < s.size() && rx::class_contains(node.char_class, static_cast<unsigned char>(s[i]))) return {i + 1};
      return {};
    // Assertions take no input and their condition is not tested, so they hold at any position
    // here.
    case rx::NodeKind::Look:
      return {i};
    case rx::NodeKind::Repetition:
      return repeat_ends(i, node.min, node.max, s.size(),
                         [&](std::size_t p) { return regex_ends(node.children[0], s, p); });
    case rx::NodeKind::Capture:
      return regex_ends(node.children[0], s, i);
    case rx::NodeKind::Concatenation: {
      Ends current{i};
      for (const auto& child : node.children) {
        Ends next;
        for (auto p : current) {
          auto e = regex_ends(child, s, p);
          next.insert(e.begin(), e.end());
        }
        current = std::move(next);
      }
      return current;
    }
    case rx::NodeKind::Alternation: {
      Ends out;
      for (const auto& child : node.children) {
        auto e = regex_ends(child, s, i);
        out.insert(e.begin(), e.end());
      }
      return out;
    }
  }
  return {};
}

Ends pattern_ends(const std::string& pattern, const std::string& s, std::size_t i) {
  auto parsed = rx::parse_regex(pattern, rx::ParseOptions::terminal_regex());
  // A pattern that fails to parse throws, because an empty result would look like a plain
  // mismatch.
  if (!parsed.ok()) throw std::runtime_error("oracle: bad pattern " + pattern);
  return regex_ends(*parsed.tree, s, i);
}

// With the start fixed, an end position stands for exactly one substring, so removing positions
// has the effect of subtracting languages.
Ends set_difference(const Ends& a, const Ends& b) {
  Ends out;
  for (auto x : a) {
    if (!b.count(x)) out.insert(x);
  }
  return out;
}

Ends set_intersection(const Ends& a, const Ends& b) {
  Ends out;
  for (auto x : a) {
    if (b.count(x)) out.insert(x);
  }
  return out;
}

// Holds the ends found so far in table_[name][start]. References read this table instead of
// recursing into the rule, which keeps left-recursive grammars from looping. The grammar and text
// are held by reference and must outlive the object.
class NamedOracle {
 public:
  NamedOracle(const NamedGrammar& g, const std::string& s) : g_(g), s_(s) {}

  bool accepts() {
    // Ends are added and never taken out, and there are finitely many names and positions, so the
    // loop stops.
    bool changed = true;
    while (changed) {
      changed = false;
      for (const auto& rule : g_.rules) {
        // Rules with the same name share one table and so act as alternatives. The reference stays
        // valid while ends() adds other names, because std::map does not move its elements.
        auto& table = table_[rule.name];
        table.resize(s_.size() + 1);
        for (std::size_t i = 0; i <= s_.size(); ++i) {
          // The |= form always performs the insert; a short-circuiting || would skip insertions
          // once `changed` is set.
          for (auto j : ends(rule.body, i)) changed |= table[i].insert(j).second;
        }
      }
    }
    auto it = table_.find(g_.start);
    // A start symbol with no table entry accepts nothing. Using find avoids creating an empty
    // entry, whose element 0 would not exist.
    return it != table_.end() && it->second[0].count(s_.size()) > 0;
  }

 private:
  Ends seq_ends(const std::vector<const GrammarExpr*>& items, std::size_t i) {
    Ends current{i};
    for (const auto* item : items) {
      Ends next;
      for (auto p : current) {
        auto e = ends(*item, p);
        next.insert(e.begin(), e.end());
      }
      current = std::move(next);
    }
    return current;
  }

  static std::pair<std::uint64_t, std::optional<std::uint64_t>> bounds(const RepeatQuantifier& q) {
    switch (q.kind) {
      case RepeatQuantifier::Kind::Optional: return {0, 1};
      case RepeatQuantifier::Kind::ZeroOrMore: return {0, std::nullopt};
      case RepeatQuantifier::Kind::OneOrMore: return {1, std::nullopt};
      case RepeatQuantifier::Kind::Counted: break;
    }
    return {q.min, q.max};
  }

  // Elements of items[k..] from i; `started` when an element came before.
  Ends separated_ends(const GrammarExpr::SeparatedSequence& ss, std::size_t k, std::size_t i, bool started) {
    // Once the items are used up, a list without a single element is valid only in the plus form.
    if (k == ss.items.size()) {
      if (started || ss.plus_form) return {i};
      return {};
    }
    const auto& item = ss.items[k];
    auto [min, max] = item.quantifier ? bounds(*item.quantifier) : std::make_pair<std::uint64_t, std::optional<std::uint64_t>>(1, 1);
    Ends out;
    // (position, started) after c copies of this item.
    std::set<std::pair<std::size_t, bool>> current{{i, started}};
    std::uint64_t cap = repeat_cap(min, max, s_.size());
    if (max && *max < min) return out;
    for (std::uint64_t c = 0;; ++c) {
      if (c >= min) {
        for (auto [p, st] : current) {
          auto e = separated_ends(ss, k + 1, p, st);
          out.insert(e.begin(), e.end());
        }
      }
      if (c >= cap || current.empty()) break;
      std::set<std::pair<std::size_t, bool>> next;
      for (auto [p, st] : current) {
        Ends before{p};
        // A separator is needed only if an element came before. For items x? y, the text "y" skips
        // x with the flag still false and needs none, while "x,y" must match the comma before y.
        if (st) before = ends(*ss.separator, p);
        for (auto q : before) {
          for (auto e : ends(item.expr, q)) next.insert({e, true});
        }
      }
      current = std::move(next);
    }
    return out;
  }

  Ends nfa_ends(const ExprNFA& nfa, std::size_t i) {
    // A pair of state and position is expanded once, so epsilon cycles and labels that match the
    // empty string cannot loop forever.
    std::set<std::pair<automata::StateId, std::size_t>> seen;
    std::vector<std::pair<automata::StateId, std::size_t>> work;
    for (auto st : nfa.nfa.starts) work.push_back({st, i});
    Ends out;
    while (!work.empty()) {
      auto config = work.back();
      work.pop_back();
      if (config.first >= nfa.nfa.states.size() || !seen.insert(config).second) continue;
      const auto& state = nfa.nfa.states[config.first];
      if (state.is_final) out.insert(config.second);
      for (auto t : state.epsilon) work.push_back({t, config.second});
      for (const auto& [label, targets] : state.transitions) {
        // A label is an index into nfa.symbols and stands for a whole expression, so one
        // transition can cover several bytes or none.
        for (auto e : ends(nfa.symbols.at(label), config.second)) {
          for (auto t : targets) work.push_back({t, e});
        }
      }
    }
    return out;
  }

  Ends ends(const GrammarExpr& expr, std::size_t i) {
    switch (expr.kind()) {
      case GrammarExprKind::Ref: {
        auto& table = table_[expr.as<GrammarExpr::Ref>()->name];
        // Creates the row on first use. A name that has no rule keeps empty sets and so matches
        // nothing.
        table.resize(s_.size() + 1);
        return table[i];
      }
      case GrammarExprKind::Group:
        return ends(*expr.as<GrammarExpr::Group>()->inner, i);
      case GrammarExprKind::Seq: {
        std::vector<const GrammarExpr*> items;
        for (const auto& item : expr.as<GrammarExpr::Seq>()->items) items.push_back(&item);
        return seq_ends(items, i);
      }
      case GrammarExprKind::Choice: {
        Ends out;
        for (const auto& alt : expr.as<GrammarExpr::Choice>()->alternatives) {
          auto e = ends(alt, i);
          out.insert(e.begin(), e.end());
        }
        return out;
      }
      case GrammarExprKind::Epsilon:
        return {i};
      case GrammarExprKind::Subtract: {
        const auto* e = expr.as<GrammarExpr::Subtract>();
        return set_difference(ends(*e->left, i), ends(*e->right, i));
      }
      case GrammarExprKind::Intersect: {
        const auto* e = expr.as<GrammarExpr::Intersect>();
        return set_intersection(ends(*e->left, i), ends(*e->right, i));
      }
      case GrammarExprKind::Repeat: {
        const auto* e = expr.as<GrammarExpr::Repeat>();
        auto [min, max] = bounds(e->quantifier);
        return repeat_ends(i, min, max, s_.size(), [&](std::size_t p) { return ends(*e->inner, p); });
      }
      case GrammarExprKind::Literal: {
        const auto& bytes = expr.as<GrammarExpr::Literal>()->bytes;
        if (i + bytes.size() <= s_.size() && s_.compare(i, bytes.size(), bytes) == 0) return {i + bytes.size()};
        return {};
      }
      case GrammarExprKind::SpecialToken:
        return {};
      case GrammarExprKind::CharClass: {
        const auto* e = expr.as<GrammarExpr::CharClass>();
        // Rebuilds the bracket form, such as [^a-z] for a negated a-z, so that the regex code
        // handles ranges and escapes.
        return pattern_ends(std::string(e->negated ? "[^" : "[") + e->text + "]", s_, i);
      }
      case GrammarExprKind::Regex:
        return pattern_ends(expr.as<GrammarExpr::Regex>()->text, s_, i);
      case GrammarExprKind::Any:  // the test texts are ASCII
        if (i < s_.size()) return {i + 1};
        return {};
      case GrammarExprKind::SeparatedSequence:
        return separated_ends(*expr.as<GrammarExpr::SeparatedSequence>(), 0, i, false);
      case GrammarExprKind::ExprNFA:
        return nfa_ends(*expr.as<GrammarExpr::ExprNFA>()->nfa, i);
      // Ready-made automata are not interpreted here; the break leads to the throw below, so a
      // test that uses one fails loudly.
      case GrammarExprKind::LexerDfa:
        break;
    }
    throw std::runtime_error("oracle: unsupported expression");
  }

  const NamedGrammar& g_;
  const std::string& s_;
  std::map<std::string, std::vector<Ends>> table_;
};

}  // namespace

Ends lexer_expr_ends(const Expr& expr, const std::string& s, std::size_t i) {
  auto list_ends = [&](const std::vector<Expr>& items) {
    Ends current{i};
    for (const auto& item : items) {
      Ends next;
      for (auto p : current) {
        auto e = lexer_expr_ends(item, s, p);
        next.insert(e.begin(), e.end());
      }
      current = std::move(next);
    }
    return current;
  };
  switch (expr.kind()) {
    case automata::lexer::ExprKind::U8Seq: {
      const auto& bytes = expr.as<Expr::U8Seq>()->bytes;
      if (i + bytes.size() <= s.size() && s.compare(i, bytes.size(), bytes) == 0) return {i + bytes.size()};
      return {};
    }
    case automata::lexer::ExprKind::U8Class:
      if (i < s.size() && expr.as<Expr::U8Class>()->set.contains(static_cast<std::uint8_t>(s[i]))) return {i + 1};
      return {};
    case automata::lexer::ExprKind::Intersect: {
      const auto* e = expr.as<Expr::Intersect>();
      return set_intersection(lexer_expr_ends(*e->expr, s, i), lexer_expr_ends(*e->intersect, s, i));
    }
    case automata::lexer::ExprKind::Seq:
      return list_ends(expr.as<Expr::Seq>()->items);
    case automata::lexer::ExprKind::Choice: {
      Ends out;
      for (const auto& item : expr.as<Expr::Choice>()->items) {
        auto e = lexer_expr_ends(item, s, i);
        out.insert(e.begin(), e.end());
      }
      return out;
    }
    case automata::lexer::ExprKind::Exclude: {
      const auto* e = expr.as<Expr::Exclude>();
      return set_difference(lexer_expr_ends(*e->expr, s, i), lexer_expr_ends(*e->exclude, s, i));
    }
    case automata::lexer::ExprKind::Repeat: {
      const auto* e = expr.as<Expr::Repeat>();
      return repeat_ends(i, e->min, e->max, s.size(), [&](std::size_t p) { return lexer_expr_ends(*e->expr, s, p); });
    }
    case automata::lexer::ExprKind::Shared:
      return lexer_expr_ends(*expr.as<Expr::Shared>()->expr, s, i);
    case automata::lexer::ExprKind::Epsilon:
      return {i};
    case automata::lexer::ExprKind::Dfa:
      break;
  }
  throw std::runtime_error("oracle: unsupported lexer expression");
}

bool named_grammar_accepts(const NamedGrammar& grammar, const std::string& text) {
  return NamedOracle(grammar, text).accepts();
}

bool grammar_def_accepts(const GrammarDef& grammar, const std::string& s) {
  const std::size_t n = s.size();
  std::map<std::uint32_t, std::vector<Ends>> tokens;
  for (const auto& terminal : grammar.terminals) {
    // Terminals do not depend on rules, so their ends are worked out once per start position
    // before the fixpoint begins.
    auto expr = terminal_to_lexer_expr(terminal);
    auto& table = tokens[terminal.id()];
    table.resize(n + 1);
    for (std::size_t i = 0; i <= n; ++i) table[i] = lexer_expr_ends(expr, s, i);
  }
  std::map<std::uint32_t, std::vector<Ends>> derive;
  bool changed = true;
  // Take S -> a S, then S -> empty, on "aa". The first pass gives S the empty match at 0, 1 and 2,
  // the second adds the ends one byte further, and the third adds end 2 to start 0. A fourth pass
  // changes nothing and the text is accepted.
  while (changed) {
    changed = false;
    for (const auto& rule : grammar.rules) {
      auto& table = derive[rule.lhs];
      table.resize(n + 1);
      for (std::size_t i = 0; i <= n; ++i) {
        Ends current{i};
        for (const auto& symbol : rule.rhs) {
          Ends next;
          for (auto p : current) {
            const Ends* e = nullptr;
            if (symbol.is_terminal()) {
              // at() throws for a terminal id with no definition, whereas an undefined nonterminal
              // gets empty rows and derives nothing.
              e = &tokens.at(symbol.id)[p];
            } else {
              auto& t = derive[symbol.id];
              t.resize(n + 1);
              e = &t[p];
            }
            next.insert(e->begin(), e->end());
          }
          current = std::move(next);
        }
        // An empty right-hand side leaves `current` at {i}, so the symbol matches the empty string
        // at i.
        for (auto j : current) changed |= derive[rule.lhs][i].insert(j).second;
      }
    }
  }
  auto it = derive.find(grammar.start);
  return it != derive.end() && it->second[0].count(n) > 0;
}

}  // namespace quarvel::grammar::testing
