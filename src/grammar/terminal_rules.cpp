/*
 * Converts terminal rule bodies into lexer expressions, with references to other rules inlined as
 * shared expressions. A rule is converted only after every rule it references, so conversion finds
 * each of them finished in one table; a second table holds their depths. An explicit stack finds
 * that order and reports unknown names and cycles, while a shortcut serves rules whose references
 * are already finished. Regex and class texts go through a cache, which belongs either to the
 * converter or to a scope active on the thread.
 */
#include "grammar/terminal_rules.hpp"

#include <algorithm>
#include <vector>

#include "automata/lexer/u8_set.hpp"
#include "grammar/internal/expr_children.hpp"
#include "grammar/lexer_expr_conversion.hpp"
#include "platform/errors.hpp"
#include "platform/regex/parser.hpp"

namespace quarvel::grammar {

namespace {

using automata::lexer::Expr;

// Only builds the error; the callers write the `throw` themselves.
ConstraintError terminal_parse_error(std::string message) {
  return ConstraintError::grammar_parse(std::move(message));
}

// The names that `expr` references directly, in first-use order.
void collect_refs(const GrammarExpr& expr, std::vector<std::string>& names) {
  if (const auto* ref = expr.as<GrammarExpr::Ref>()) {
    // A name used twice is listed twice. That is harmless, since the walk skips a reference that
    // is already converted.
    names.push_back(ref->name);
    return;
  }
  for_each_child_expr(expr, [&](const GrammarExpr& child) { collect_refs(child, names); });
}

// Nesting levels of `expr` with each reference counted as deep as its
// inlined body.
std::uint32_t inlined_depth(const GrammarExpr& expr, const platform::FlatHashMap<std::string, std::uint32_t>& depths) {
  if (const auto* ref = expr.as<GrammarExpr::Ref>()) {
    auto it = depths.find(ref->name);
    // A leaf counts 1. If A is a literal (1) and B is just a reference to A, B has 2, and a
    // sequence holding a reference to B has 2 + 1 + 1 = 4.
    return it == depths.end() ? 1 : it->second + 1;
  }
  std::uint32_t deepest = 0;
  for_each_child_expr(expr, [&](const GrammarExpr& child) { deepest = std::max(deepest, inlined_depth(child, depths)); });
  return deepest + 1;
}

Expr regex_text_expr(std::string_view text, bool unicode_mode, const char* what) {
  std::string pattern = source_byte_pattern(text, unicode_mode);
  if (!unicode_mode) {
    // Source bytes that form UTF-8 text are characters the author wrote: a
    // class or a repetition of them must take whole characters, which only
    // the Unicode reading gives.
    std::string restored = source_byte_pattern(text, true);
    // If the Unicode reading leaves the text unchanged, the pattern and options of the byte
    // reading stay in force.
    if (restored != text) {
      pattern = std::move(restored);
      unicode_mode = true;
    }
  }
  auto options = unicode_mode ? platform::regex::ParseOptions::schema_pattern()
                              : platform::regex::ParseOptions::terminal_regex();
  auto parsed = platform::regex::parse_regex(pattern, options);
  if (!parsed.ok()) {
    throw terminal_parse_error(std::string("invalid ") + what + " in terminal rule: " + parsed.error.display());
  }
  // An empty result means that the parsed tree holds an assertion that a lexer expression cannot
  // express, so the rule is refused.
  auto converted = regex_tree_to_lexer_expr(*parsed.tree);
  if (!converted) {
    throw terminal_parse_error(std::string("unsupported assertion in ") + what + " of a terminal rule: " +
                      std::string(text));
  }
  return std::move(*converted);
}

Expr repeat_of(const RepeatQuantifier& q, Expr inner) {
  switch (q.kind) {
    case RepeatQuantifier::Kind::Optional:
      return Expr::repeat(std::move(inner), 0, 1);
    case RepeatQuantifier::Kind::ZeroOrMore:
      return Expr::repeat(std::move(inner), 0, std::nullopt);
    case RepeatQuantifier::Kind::OneOrMore:
      return Expr::repeat(std::move(inner), 1, std::nullopt);
    case RepeatQuantifier::Kind::Counted:
      // Only a counted repeat reads `min` and `max`; the other kinds carry fixed bounds, where a
      // missing maximum means no upper limit.
      break;
  }
  return Expr::repeat(std::move(inner), q.min, q.max);
}

}  // namespace

// On return every rule that `body` reaches is in `done_`, which `convert_node` relies on. The body
// itself is not converted here.
void TerminalRuleConverter::resolve_references_of(const GrammarExpr& body) {
  // Iterative depth-first walk over rule references; the path gives the
  // cycle text, `done_` the rules already converted.
  struct Frame {
    std::string name;
    std::vector<std::string> refs;
    std::size_t next = 0;
  };
  std::vector<std::string> roots;
  collect_refs(body, roots);
  // Holds the same names as the stack, for a quick cycle test. Each pop erases its name, so the
  // set is empty again when the next root starts.
  platform::FlatHashSet<std::string> on_path;
  for (const auto& root : roots) {
    // A root can be finished already, from an earlier call, as a duplicate, or because a previous
    // root referenced it.
    if (done_.count(root)) continue;
    std::vector<Frame> stack;
    auto push = [&](const std::string& name) {
      auto it = bodies_.find(name);
      if (it == bodies_.end()) throw terminal_parse_error("unknown terminal rule reference: " + name);
      Frame frame{name, {}, 0};
      collect_refs(*it->second, frame.refs);
      on_path.insert(name);
      stack.push_back(std::move(frame));
    };
    push(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.refs.size()) {
        // Copied out because `push` can reallocate the stack and so invalidate `top`. The loop
        // fetches the top frame afresh after every push.
        std::string ref = top.refs[top.next++];
        if (done_.count(ref)) continue;
        if (on_path.count(ref)) {
          std::string cycle;
          bool in_cycle = false;
          for (const auto& frame : stack) {
            // Frames before the repeated name only lead to the cycle and are left out. With S, A,
            // B on the stack and B referencing A, the text is `A -> B -> A`.
            if (frame.name == ref) in_cycle = true;
            if (in_cycle) cycle += frame.name + " -> ";
          }
          throw terminal_parse_error("cycle detected in terminal rule references: " + cycle + ref);
        }
        push(ref);
        continue;
      }
      // Every reference of this body is converted: convert it now.
      std::string name = top.name;
      const GrammarExpr& rule_body = *bodies_.at(name);
      // Inlined chains nest one level per reference, and every later walk
      // over the expression recurses that deep.
      const std::uint32_t depth = inlined_depth(rule_body, depths_);
      // Checked before the conversion, so a rule that is too deep never enters either table. A
      // depth equal to the limit is accepted.
      if (depth > MAX_INLINED_TERMINAL_RULE_DEPTH) {
        throw terminal_parse_error("inlined terminal rule " + name + " nests deeper than the limit of " +
                          std::to_string(MAX_INLINED_TERMINAL_RULE_DEPTH) + " levels");
      }
      depths_[name] = depth;
      done_[name] = std::make_shared<const Expr>(convert_node(rule_body));
      on_path.erase(name);
      stack.pop_back();
    }
  }
}

Expr TerminalRuleConverter::convert(const GrammarExpr& body) {
  // Must come first: `convert_node` looks references up with `at` and does not resolve them
  // itself.
  resolve_references_of(body);
  return convert_node(body);
}

std::shared_ptr<const Expr> TerminalRuleConverter::convert_rule(const std::string& name) {
  // Asked for one rule, a converter is usually asked for all of them (the
  // lowering converts every terminal rule): the tables grow once.
  if (done_.empty()) {
    done_.reserve(bodies_.size());
    depths_.reserve(bodies_.size());
  }
  // Three steps, from cheapest to dearest: a finished result, the shortcut for settled references,
  // and the full walk.
  if (auto it = done_.find(name); it != done_.end()) return it->second;
  if (auto converted = convert_settled_rule(name)) return converted;
  // Wrapping the name in a reference makes the rule a root of the walk, so an unknown name gets
  // the usual error.
  resolve_references_of(ref_expr(name));
  return done_.at(name);
}

// A null result does not mean that the rule is invalid, only that the walk must handle it. Unknown
// names, unfinished references and excess depth all return null, so their errors are worded in one
// place. A rule that references itself also takes this way, since it is not in `done_` yet.
std::shared_ptr<const Expr> TerminalRuleConverter::convert_settled_rule(const std::string& name) {
  // Most bodies reference nothing, or only rules already converted: the walk
  // would push this one rule, find every reference done and convert it, so
  // this does the same steps without the walk's stack and path.
  auto it = bodies_.find(name);
  if (it == bodies_.end()) return nullptr;
  const GrammarExpr& rule_body = *it->second;
  // The list is a member that is cleared and refilled, so its storage can be reused from rule to
  // rule.
  settled_refs_.clear();
  collect_refs(rule_body, settled_refs_);
  for (const auto& ref : settled_refs_) {
    if (!done_.contains(ref)) return nullptr;
  }
  const std::uint32_t depth = inlined_depth(rule_body, depths_);
  if (depth > MAX_INLINED_TERMINAL_RULE_DEPTH) return nullptr;
  depths_.insert_or_assign(name, depth);
  auto converted = std::make_shared<const Expr>(convert_node(rule_body));
  done_.insert_or_assign(name, converted);
  return converted;
}

namespace {
// Points to the cache of the outermost scope alive on this thread and does not own it. Null means
// that each converter uses its own cache.
thread_local RegexExprCache* t_scoped_regexes = nullptr;
}  // namespace

RegexExprCacheScope::RegexExprCacheScope() {
  // An inner scope leaves the outer cache in place, and its own cache stays unused.
  if (t_scoped_regexes) return;
  t_scoped_regexes = &cache_;
  installed_ = true;
}

RegexExprCacheScope::~RegexExprCacheScope() {
  // Only the scope that set the pointer clears it, so the end of an inner scope does not cut off
  // the outer one. A scope must end on the thread where it began, because the pointer is per
  // thread.
  if (installed_) t_scoped_regexes = nullptr;
}

Expr TerminalRuleConverter::regex_expr(const std::string& text, bool unicode_mode, const char* what) {
  RegexExprCache& regexes = t_scoped_regexes ? *t_scoped_regexes : regexes_;
  // The mode is part of the key because the same text can read differently in each. `what` is left
  // out: it only words errors, and a failed conversion throws before anything is stored. The regex
  // `[a]` and the byte class `[a]` therefore share one entry.
  auto key = std::make_pair(text, unicode_mode);
  if (auto it = regexes.find(key); it != regexes.end()) return it->second;
  Expr converted = regex_text_expr(text, unicode_mode, what);
  regexes.emplace(std::move(key), converted);
  return converted;
}

Expr TerminalRuleConverter::convert_node(const GrammarExpr& expr) {
  auto convert_list = [&](const std::vector<GrammarExpr>& items) {
    std::vector<Expr> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(convert_node(item));
    return out;
  };
  switch (expr.kind()) {
    case GrammarExprKind::Ref:
      // Shares the finished expression instead of copying it, so a rule referenced many times is
      // converted once.
      return Expr::shared(done_.at(expr.as<GrammarExpr::Ref>()->name));
    case GrammarExprKind::Group:
      // A group adds nothing to the result, though `inlined_depth` still counts it as a level.
      return convert_node(*expr.as<GrammarExpr::Group>()->inner);
    case GrammarExprKind::Seq:
      return Expr::seq(convert_list(expr.as<GrammarExpr::Seq>()->items));
    case GrammarExprKind::Choice:
      return Expr::choice(convert_list(expr.as<GrammarExpr::Choice>()->alternatives));
    case GrammarExprKind::Epsilon:
      return Expr::epsilon();
    case GrammarExprKind::Subtract: {
      const auto* e = expr.as<GrammarExpr::Subtract>();
      return Expr::exclude(convert_node(*e->left), convert_node(*e->right));
    }
    case GrammarExprKind::Intersect: {
      const auto* e = expr.as<GrammarExpr::Intersect>();
      return Expr::intersect(convert_node(*e->left), convert_node(*e->right));
    }
    case GrammarExprKind::Repeat: {
      const auto* e = expr.as<GrammarExpr::Repeat>();
      return repeat_of(e->quantifier, convert_node(*e->inner));
    }
    case GrammarExprKind::Literal:
      return Expr::u8_seq(expr.as<GrammarExpr::Literal>()->bytes);
    case GrammarExprKind::SpecialToken:
      throw terminal_parse_error("GrammarExpr::SpecialToken must be the complete expression of a terminal rule");
    case GrammarExprKind::CharClass: {
      const auto* e = expr.as<GrammarExpr::CharClass>();
      // `[]` holds nothing and `[^]` everything; the regex reader takes a `]`
      // right after the opening bracket as a member instead.
      if (e->text.empty() && !e->negated) return Expr::choice({});
      if (e->text.empty()) return e->utf8 ? any_character_expr() : Expr::u8_class(automata::lexer::U8Set::all());
      // The stored text has neither brackets nor caret, so they are put back: a negated `a-z` is
      // read as `[^a-z]`.
      std::string text = std::string(e->negated ? "[^" : "[") + e->text + "]";
      return regex_expr(text, e->utf8, "character class");
    }
    case GrammarExprKind::Regex:
      // Starts in byte mode; `regex_text_expr` switches to Unicode if the source bytes call for
      // it.
      return regex_expr(expr.as<GrammarExpr::Regex>()->text, false, "regular expression");
    case GrammarExprKind::LexerDfa: {
      const auto& dfa = expr.as<GrammarExpr::LexerDfa>()->dfa;
      if (!dfa) internal_stop("GrammarExpr::LexerDfa holds no automaton");
      return Expr::dfa(dfa);
    }
    case GrammarExprKind::Any:
      return any_character_expr();
    case GrammarExprKind::SeparatedSequence:
      throw terminal_parse_error("GrammarExpr::SeparatedSequence cannot appear inside a terminal rule");
    case GrammarExprKind::ExprNFA:
      throw terminal_parse_error("GrammarExpr::ExprNFA cannot appear inside a terminal rule");
  }
  internal_stop("grammar expression of unknown kind");
}

// Validation is the conversion itself, which throws at the first error. Rules that `body` does not
// reach are not checked, and finished rules are not carried over to the next call, since each call
// builds a new converter.
Expr validate_terminal_rules(const GrammarExpr& body, const TerminalBodies& bodies) {
  TerminalRuleConverter converter(bodies);
  return converter.convert(body);
}

}  // namespace quarvel::grammar
