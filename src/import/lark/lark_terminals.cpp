#include "import/lark/lark_terminals.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>

#include "grammar/internal/expr_children.hpp"
#include "import/lark/internal/grammar_text.hpp"

namespace quarvel::import::lark {

namespace {

using grammar::GrammarExpr;
using grammar::NamedRule;

// Rule names come from untrusted text, and the unkeyed multiplicative hash
// clusters short names like T1, T2, ... into a few probe groups (a chain of
// 20000 such terminals spent most of its time probing). Abseil's own keyed
// hash spreads them; nothing here depends on iteration order.
using NameSet = platform::FlatHashSet<std::string>;
template <typename Value>
using NameMap = platform::FlatHashMap<std::string, Value>;

struct InlinedTerminal {
  GrammarExpr body;
  // Expression nodes plus text bytes, and tree levels.
  std::size_t size = 0;
  std::uint32_t depth = 0;
};

struct ExprMeasure {
  std::size_t size = 0;
  std::uint32_t depth = 0;
};

std::size_t text_bytes_of(const GrammarExpr& expr) {
  if (const auto* e = expr.as<GrammarExpr::Literal>()) return e->bytes.size();
  if (const auto* e = expr.as<GrammarExpr::Regex>()) return e->text.size();
  if (const auto* e = expr.as<GrammarExpr::CharClass>()) return e->text.size();
  if (const auto* e = expr.as<GrammarExpr::Ref>()) return e->name.size();
  return 0;
}

// Rules whose names are not terminal names, as a set (P).
NameSet collect_names_not_in_set(const std::vector<NamedRule>& rules, const NameSet& terminals) {
  NameSet names;
  for (const auto& rule : rules) {
    if (!terminals.contains(rule.name)) names.insert(rule.name);
  }
  return names;
}

void check_lark_terminal_refs(const std::string& rule_name, const GrammarExpr& body, const NameSet& terminals,
                              const NameSet& defined) {
  if (const auto* ref = body.as<GrammarExpr::Ref>()) {
    if (!defined.contains(ref->name)) {
      fail_grammar_parse("terminal rule " + rule_name + " references undefined rule " + ref->name);
    }
    if (!terminals.contains(ref->name)) {
      fail_grammar_parse("terminal rule " + rule_name + " references nonterminal " + ref->name);
    }
    return;
  }
  grammar::for_each_child_expr(body, [&](const GrammarExpr& child) {
    check_lark_terminal_refs(rule_name, child, terminals, defined);
  });
}

class TerminalResolver {
 public:
  TerminalResolver(const std::vector<NamedRule>& rules, std::size_t size_budget) : budget_left_(size_budget) {
    for (const auto& rule : rules) {
      if (rule.terminal) terminals_.insert(rule.name);
      definitions_[rule.name] = &rule.body;  // the last definition wins
      defined_.insert(rule.name);
    }
    parser_names_ = collect_names_not_in_set(rules, terminals_);
  }

  const NameSet& terminals() const { return terminals_; }
  const NameSet& defined() const { return defined_; }
  bool is_terminal(const std::string& name) const { return terminals_.contains(name); }

  // A copy of the fully inlined body of the terminal `name`.
  GrammarExpr inline_lark_terminal(const std::string& name) {
    resolve_terminal_chain(name);
    const InlinedTerminal& inlined = inlined_.at(name);
    spend(inlined.size);
    return grammar::grammar_expr_clone(inlined.body);
  }

  // Outside terminal context references stay as they are, so the body is
  // only checked and then kept.
  GrammarExpr resolve_parser_body(GrammarExpr body) const {
    check_parser_refs(body);
    return body;
  }

 private:
  struct PendingTerminal {
    std::string name;
    std::vector<std::string> references;  // terminal references, depth first, left to right
    std::size_t next = 0;
  };

  // Resolves `root` and everything it needs, in the order a depth-first
  // inlining would visit them, with an explicit stack: a chain of terminal
  // references may be as long as the text.
  void resolve_terminal_chain(const std::string& root) {
    if (inlined_.contains(root)) return;
    std::vector<PendingTerminal> stack;
    begin_terminal(stack, root);
    while (!stack.empty()) {
      PendingTerminal& top = stack.back();
      if (top.next < top.references.size()) {
        std::string name = top.references[top.next++];
        if (!inlined_.contains(name)) begin_terminal(stack, name);
        continue;
      }
      finish_terminal(top.name);
      in_progress_.erase(top.name);
      stack.pop_back();
    }
  }

  void begin_terminal(std::vector<PendingTerminal>& stack, const std::string& name) {
    if (!in_progress_.insert(name).second) fail_grammar_parse("cyclic Lark terminal definition involving " + name);
    PendingTerminal pending{name, {}, 0};
    collect_terminal_refs(*definitions_.at(name), pending.references);
    stack.push_back(std::move(pending));
  }

  void collect_terminal_refs(const GrammarExpr& expr, std::vector<std::string>& out) const {
    if (const auto* ref = expr.as<GrammarExpr::Ref>()) {
      out.push_back(ref->name);
      return;
    }
    grammar::for_each_child_expr(expr, [&](const GrammarExpr& child) { collect_terminal_refs(child, out); });
  }

  // Every terminal that `name` refers to is inlined by now.
  void finish_terminal(const std::string& name) {
    const GrammarExpr& definition = *definitions_.at(name);
    ExprMeasure measure = measure_inlined(definition);
    if (measure.depth > MAX_INLINED_TERMINAL_DEPTH) {
      fail_grammar_parse("inlined Lark terminal " + name + " nests deeper than the limit of " +
                         std::to_string(MAX_INLINED_TERMINAL_DEPTH) + " levels");
    }
    spend(measure.size);
    GrammarExpr body = grammar::grammar_expr_clone(definition);
    substitute_terminal_refs(body);
    inlined_[name] = InlinedTerminal{std::move(body), measure.size, measure.depth};
  }

  ExprMeasure measure_inlined(const GrammarExpr& expr) const {
    if (const auto* ref = expr.as<GrammarExpr::Ref>()) {
      const InlinedTerminal& inlined = inlined_.at(ref->name);
      return {inlined.size, inlined.depth};
    }
    ExprMeasure measure{1 + text_bytes_of(expr), 1};
    grammar::for_each_child_expr(expr, [&](const GrammarExpr& child) {
      ExprMeasure inner = measure_inlined(child);
      measure.size = saturating_add(measure.size, inner.size);
      measure.depth = std::max<std::uint32_t>(measure.depth, inner.depth + 1);
    });
    return measure;
  }

  void substitute_terminal_refs(GrammarExpr& expr) const {
    if (const auto* ref = expr.as<GrammarExpr::Ref>()) {
      expr = grammar::grammar_expr_clone(inlined_.at(ref->name).body);
      return;
    }
    grammar::for_each_child_expr(expr, [&](GrammarExpr& child) { substitute_terminal_refs(child); });
  }

  void check_parser_refs(const GrammarExpr& expr) const {
    if (const auto* ref = expr.as<GrammarExpr::Ref>()) {
      if (!terminals_.contains(ref->name) && !parser_names_.contains(ref->name)) {
        fail_grammar_parse("unknown Lark rule reference " + ref->name);
      }
      return;
    }
    grammar::for_each_child_expr(expr, [&](const GrammarExpr& child) { check_parser_refs(child); });
  }

  static std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
  }

  void spend(std::size_t size) {
    if (size > budget_left_) fail_grammar_parse("inlined Lark terminal rules exceed the size limit");
    budget_left_ -= size;
  }

  NameSet terminals_;
  NameSet parser_names_;
  NameSet defined_;
  NameMap<const GrammarExpr*> definitions_;
  NameMap<InlinedTerminal> inlined_;
  NameSet in_progress_;
  std::size_t budget_left_;
};

}  // namespace

LarkRuleList resolve_lark_terminals(LarkRuleList parsed, std::size_t size_budget) {
  TerminalResolver resolver(parsed.rules, size_budget);
  // Every terminal body is checked before any inlining, so a bad reference
  // anywhere is reported before a cycle.
  for (const auto& rule : parsed.rules) {
    if (rule.terminal) check_lark_terminal_refs(rule.name, rule.body, resolver.terminals(), resolver.defined());
  }
  bool start_is_terminal = resolver.is_terminal(parsed.start);

  LarkRuleList out;
  out.start = start_is_terminal ? "start" : parsed.start;
  out.rules.reserve(parsed.rules.size() + 1);
  if (start_is_terminal) out.rules.push_back(NamedRule{"start", grammar::epsilon_expr(), true, false});
  for (const auto& rule : parsed.rules) {
    if (!resolver.is_terminal(rule.name)) continue;
    out.rules.push_back(NamedRule{rule.name, resolver.inline_lark_terminal(rule.name), true, false});
  }
  // The parser bodies move out last: the resolver holds pointers into the
  // parsed list until every terminal is inlined.
  if (start_is_terminal) out.rules.front().body = resolver.inline_lark_terminal(parsed.start);
  for (auto& rule : parsed.rules) {
    if (resolver.is_terminal(rule.name)) continue;
    out.rules.push_back(NamedRule{rule.name, resolver.resolve_parser_body(std::move(rule.body)), false, false});
  }
  return out;
}

}  // namespace quarvel::import::lark
