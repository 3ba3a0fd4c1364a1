/*
 * Writes an expression tree as qvel text by mutual recursion, each writer appending to the same
 * output string. The caller picks the writer by the position of the subexpression: `write_top`
 * leaves operators bare, `write_postfix` allows a quantifier, and `write_operand` yields something
 * that can stand as one unit. Compound kinds reaching `write_operand` go back through
 * `write_parenthesized`, so parentheses appear where the tree nests more tightly than the bare
 * text would say. Choosing a looser writer for a position changes how the text groups when it is
 * parsed.
 */
#include "grammar/format_expr.hpp"

#include <cstdio>

#include "grammar/expr_nfa.hpp"

namespace quarvel::grammar {

namespace {

// Three nested forms: top-level (operators bare), postfix (a quantified
// operand) and operand (anything that is not an atom gets parentheses).
void write_top(std::string& out, const GrammarExpr& expr);
void write_postfix(std::string& out, const GrammarExpr& expr);
void write_operand(std::string& out, const GrammarExpr& expr);

// Seq is left out on purpose of the test: a sequence as an operand of `-` or `&` is written
// without parentheses, while a Choice, Subtract or Intersect there is wrapped.
bool is_operator(const GrammarExpr& expr) {
  auto kind = expr.kind();
  return kind == GrammarExprKind::Choice || kind == GrammarExprKind::Subtract || kind == GrammarExprKind::Intersect;
}

void write_quantifier(std::string& out, const RepeatQuantifier& q) {
  switch (q.kind) {
    case RepeatQuantifier::Kind::Optional: out += "?"; return;
    case RepeatQuantifier::Kind::ZeroOrMore: out += "*"; return;
    case RepeatQuantifier::Kind::OneOrMore: out += "+"; return;
    case RepeatQuantifier::Kind::Counted: break;
  }
  // With min 2 this gives `{2,}` without a maximum, `{2}` when the maximum is also 2, and `{2,5}`
  // when it is 5.
  out += "{" + std::to_string(q.min);
  if (!q.max) {
    out += ",}";
  } else if (*q.max == q.min) {
    out += "}";
  } else {
    out += "," + std::to_string(*q.max) + "}";
  }
}

void write_wrapped_if_operator(std::string& out, const GrammarExpr& expr) {
  if (is_operator(expr)) {
    out += "(";
    write_top(out, expr);
    out += ")";
  } else {
    write_top(out, expr);
  }
}

// Where the parser reads a bare atom (a quantified operand, a separator, a
// separated-sequence item), a separated sequence needs parentheses to read
// back as itself.
void write_atom_position(std::string& out, const GrammarExpr& expr) {
  // `write_operand` puts no outer parentheses around a separated sequence, unlike the other
  // compound kinds, so they are added here. A Repeat needs no such case: it comes back as `(a*)`
  // already.
  if (expr.kind() == GrammarExprKind::SeparatedSequence) {
    out += "(";
    write_operand(out, expr);
    out += ")";
  } else {
    write_operand(out, expr);
  }
}

// A subtrahend intersection is read as a chain of postfix operands after the
// minus; it reads back as itself only when written bare and its first
// operand does not open with a parenthesis (which would make it a group).
bool write_bare_subtrahend_intersect(std::string& out, const GrammarExpr& expr) {
  // A false return means that `out` was not touched, so the caller can write the expression in
  // another form.
  const auto* intersect = expr.as<GrammarExpr::Intersect>();
  if (!intersect) return false;
  // The text is built apart because its first character decides whether the bare form is usable at
  // all.
  std::string text;
  // Left nesting flattens: Intersect(Intersect(a, b), c) becomes `a & b & c`. When the recursion
  // refuses the inner intersection, `write_postfix` writes it in parentheses, and the test below
  // then refuses the whole chain.
  if (!write_bare_subtrahend_intersect(text, *intersect->left)) write_postfix(text, *intersect->left);
  // An operand can write nothing, for instance a Ref with an empty name, and `front()` must not be
  // called on an empty string.
  if (text.empty() || text.front() == '(') return false;
  text += " & ";
  // An intersection on the right side is parenthesized by `write_postfix`, which keeps its
  // grouping apart from the left-leaning chain.
  write_postfix(text, *intersect->right);
  out += text;
  return true;
}

void write_subtrahend(std::string& out, const GrammarExpr& expr) {
  if (!write_bare_subtrahend_intersect(out, expr)) write_wrapped_if_operator(out, expr);
}

void write_choice_alternative(std::string& out, const GrammarExpr& alt) {
  if (const auto* seq = alt.as<GrammarExpr::Seq>()) {
    for (std::size_t i = 0; i < seq->items.size(); ++i) {
      if (i > 0) out += " ";
      // Each item goes through `write_postfix`, so a Choice inside a sequence keeps its
      // parentheses, as in `a (b | c)`. An empty sequence adds no text.
      write_postfix(out, seq->items[i]);
    }
  } else {
    write_postfix(out, alt);
  }
}

void write_top(std::string& out, const GrammarExpr& expr) {
  if (const auto* choice = expr.as<GrammarExpr::Choice>()) {
    for (std::size_t i = 0; i < choice->alternatives.size(); ++i) {
      if (i > 0) out += " | ";
      write_choice_alternative(out, choice->alternatives[i]);
    }
  } else if (expr.kind() == GrammarExprKind::Seq) {
    write_choice_alternative(out, expr);
  } else if (const auto* sub = expr.as<GrammarExpr::Subtract>()) {
    // A Subtract on the left is an operator too, so repeated subtraction in the tree is written as
    // `(a - b) - c`.
    write_wrapped_if_operator(out, *sub->left);
    const auto* right_choice = sub->right->as<GrammarExpr::Choice>();
    // Subtracting a choice is written as a chain: Subtract(a, Choice(b, c)) becomes `a - b - c`. A
    // choice without alternatives would lose its minus in that loop, so it takes the other branch
    // and is written as `a - ()`.
    if (right_choice && !right_choice->alternatives.empty()) {
      for (const auto& alt : right_choice->alternatives) {
        out += " - ";
        write_subtrahend(out, alt);
      }
    } else {
      out += " - ";
      write_subtrahend(out, *sub->right);
    }
  } else if (const auto* inter = expr.as<GrammarExpr::Intersect>()) {
    write_wrapped_if_operator(out, *inter->left);
    out += " & ";
    write_wrapped_if_operator(out, *inter->right);
  } else {
    write_postfix(out, expr);
  }
}

void write_postfix(std::string& out, const GrammarExpr& expr) {
  if (const auto* repeat = expr.as<GrammarExpr::Repeat>()) {
    // A nested Repeat gets parentheses here, so that two quantifiers never touch: `(a*)+`.
    write_atom_position(out, *repeat->inner);
    write_quantifier(out, repeat->quantifier);
  } else {
    write_operand(out, expr);
  }
}

void write_parenthesized(std::string& out, const GrammarExpr& expr, bool postfix) {
  out += "(";
  if (postfix) {
    write_postfix(out, expr);
  } else {
    write_top(out, expr);
  }
  out += ")";
}

void write_operand(std::string& out, const GrammarExpr& expr) {
  switch (expr.kind()) {
    case GrammarExprKind::Ref: out += expr.as<GrammarExpr::Ref>()->name; return;
    case GrammarExprKind::Epsilon: out += "eps"; return;
    case GrammarExprKind::Any: out += "."; return;
    case GrammarExprKind::Literal:
      out += "\"" + escape_qvel_literal(expr.as<GrammarExpr::Literal>()->bytes) + "\"";
      return;
    case GrammarExprKind::SpecialToken:
      out += "@token(" + std::to_string(expr.as<GrammarExpr::SpecialToken>()->token_id) + ")";
      return;
    case GrammarExprKind::CharClass: {
      const auto& cc = *expr.as<GrammarExpr::CharClass>();
      out += cc.negated ? "[^" : "[";
      out += cc.text + "]";
      if (cc.utf8) out += "/utf8";
      return;
    }
    case GrammarExprKind::Regex:
      out += "/";
      // A slash would end the regex early, so the text `a/b` is written as `/a\/b/`.
      for (char c : expr.as<GrammarExpr::Regex>()->text) {
        if (c == '/') out += "\\";
        out += c;
      }
      out += "/";
      return;
    case GrammarExprKind::LexerDfa: out += "LexerDfa"; return;
    case GrammarExprKind::ExprNFA: {
      const auto& nfa = *expr.as<GrammarExpr::ExprNFA>()->nfa;
      out += "ExprNFA(states=" + std::to_string(nfa.nfa.states.size()) +
             ", symbols=" + std::to_string(nfa.symbols.size()) + ")";
      return;
    }
    case GrammarExprKind::Group:
      write_parenthesized(out, *expr.as<GrammarExpr::Group>()->inner, false);
      return;
    // `write_postfix` writes the quantified form inside the parentheses and recurses only into the
    // inner expression, so the recursion ends.
    case GrammarExprKind::Repeat: write_parenthesized(out, expr, true); return;
    case GrammarExprKind::Subtract:
    case GrammarExprKind::Intersect:
    case GrammarExprKind::Seq:
    case GrammarExprKind::Choice: write_parenthesized(out, expr, false); return;
    case GrammarExprKind::SeparatedSequence: {
      const auto& sep = *expr.as<GrammarExpr::SeparatedSequence>();
      // A comma literal as separator with items a and b, the second optional, gives `"," ~ ( a b?
      // )`. The item's quantifier is stored beside its expression and must follow the whole atom.
      write_atom_position(out, *sep.separator);
      out += sep.plus_form ? " ~+ ( " : " ~ ( ";
      for (std::size_t i = 0; i < sep.items.size(); ++i) {
        if (i > 0) out += " ";
        write_atom_position(out, sep.items[i].expr);
        if (sep.items[i].quantifier) write_quantifier(out, *sep.items[i].quantifier);
      }
      out += " )";
      return;
    }
  }
}

}  // namespace

std::string format_grammar_expr(const GrammarExpr& expr) {
  std::string out;
  write_top(out, expr);
  return out;
}

std::string escape_qvel_literal(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    // Plain `char` may be signed. Without the cast, a byte such as 0xC3 could be negative and
    // would print as more than two hex digits.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out.push_back(ch);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        }
    }
  }
  return out;
}

}  // namespace quarvel::grammar
