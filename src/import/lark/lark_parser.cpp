/*
 * Turns grammar text into a named grammar. The text is tokenized once into a vector, and a
 * single-use parser object walks it with one shared cursor. Rule bodies descend from alternatives
 * to sequences to atoms, and a bracketed atom climbs back to alternatives. Lookahead tests leave
 * the cursor alone, so each parse method consumes the tokens of its own construct and leaves the
 * next one to its caller. Finished rules and ignored atoms collect in two lists, which move into
 * the terminal resolution pass at the end.
 */
#include "import/lark/lark_parser.hpp"

#include <optional>

#include "import/lark/internal/grammar_text.hpp"
#include "import/lark/lark_lexer.hpp"
#include "import/lark/lark_terminals.hpp"

namespace quarvel::import::lark {

namespace {

using grammar::GrammarExpr;
using grammar::NamedRule;
using grammar::RepeatQuantifier;
using Kind = LarkTokenKind;

// Terminal bodies may expand to this much beyond a multiple of the text.
constexpr std::size_t TERMINAL_EXPANSION_ALLOWANCE = std::size_t{1} << 20;
constexpr std::size_t TERMINAL_EXPANSION_PER_TEXT_BYTE = 16;

// Must list the same kinds that parse_lark_atom accepts. A kind missing here would end a sequence
// early, and an extra one would turn the end of a sequence into an error.
bool starts_atom(Kind kind) {
  switch (kind) {
    case Kind::Ident:
    case Kind::Terminal:
    case Kind::Literal:
    case Kind::SpecialToken:
    case Kind::Regex:
    case Kind::LParen:
    case Kind::LBracket:
    case Kind::Dot:
      return true;
    default:
      return false;
  }
}

// Inside a character class: escapes for the class's own meta characters and
// for every byte that is not printable ASCII.
std::string escape_class_byte(unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '-':
    case '\\':
    case ']':
    case '^':
      return std::string("\\") + static_cast<char>(byte);
    default:
      break;
  }
  // The two halves of the byte index the hex digits, so 0x1f becomes \x1f. An unsigned byte keeps
  // both indexes within 0 to 15.
  if (byte < 0x20 || byte > 0x7E) return std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
  return std::string(1, static_cast<char>(byte));
}

class LarkParser {
 public:
  explicit LarkParser(std::vector<LarkToken> tokens) : tokens_(std::move(tokens)) {}

  // Runs once per parser object, because it moves the collected lists out.
  grammar::NamedGrammar parse_grammar(std::size_t terminal_size_budget) {
    skip_newlines();
    while (peek()) {
      if (peek_is(Kind::PercentIgnore)) {
        ++cursor_;
        // Takes one atom and no postfix operator, so a choice of ignored items needs parentheses,
        // as in %ignore (A | B).
        ignored_.push_back(parse_lark_atom());
      } else {
        parse_rule();
      }
      skip_newlines();
    }
    // Tested before the ignore rule is added, so a text with only %ignore lines is rejected and
    // rules_.front() below is valid.
    if (rules_.empty()) fail_grammar_parse("empty grammar");
    std::string start = rules_.front().name;
    for (const auto& rule : rules_) {
      if (rule.name == "start") start = "start";
    }
    bool has_ignore = !ignored_.empty();
    if (has_ignore) {
      GrammarExpr body = ignored_.size() == 1 ? std::move(ignored_.front()) : grammar::choice_expr(std::move(ignored_));
      // Added after the start rule is picked, so it cannot become the fallback start. The terminal
      // flag makes the resolver inline its references.
      rules_.push_back(NamedRule{LARK_IGNORE_TERMINAL, std::move(body), true, false});
    }
    LarkRuleList resolved = resolve_lark_terminals(LarkRuleList{std::move(rules_), std::move(start)},
                                                   terminal_size_budget);
    grammar::NamedGrammar result;
    result.rules = std::move(resolved.rules);
    result.start = std::move(resolved.start);
    if (has_ignore) result.ignore = LARK_IGNORE_TERMINAL;
    return result;
  }

 private:
  const LarkToken* peek(std::size_t ahead = 0) const {
    return cursor_ + ahead < tokens_.size() ? &tokens_[cursor_ + ahead] : nullptr;
  }
  bool peek_is(Kind kind, std::size_t ahead = 0) const {
    const LarkToken* token = peek(ahead);
    return token && token->kind == kind;
  }
  // Hands out a copy, so callers may move its text away while the token vector stays whole.
  std::optional<LarkToken> next_lark_token() {
    if (cursor_ >= tokens_.size()) return std::nullopt;
    return tokens_[cursor_++];
  }
  void skip_newlines() {
    while (peek_is(Kind::Newline)) ++cursor_;
  }

  void expect_lark_token(Kind expected) {
    std::optional<LarkToken> token = next_lark_token();
    std::string name(lark_token_kind_name(expected));
    if (!token) fail_grammar_parse("expected " + name + ", got end of input");
    if (token->kind != expected) fail_grammar_parse("expected " + name + ", got " + render_lark_token(*token));
  }

  void parse_rule() {
    while (peek_is(Kind::Question) || peek_is(Kind::Bang)) ++cursor_;
    std::optional<LarkToken> name = next_lark_token();
    if (!name) fail_grammar_parse("expected rule name, got end of input");
    if (name->kind != Kind::Ident && name->kind != Kind::Terminal) {
      fail_grammar_parse("expected rule name, got " + render_lark_token(*name));
    }
    // Both tokens are tested before either is taken, so a dot without a number reaches the colon
    // check and fails there.
    if (peek_is(Kind::Dot) && peek_is(Kind::Number, 1)) cursor_ += 2;  // a priority
    expect_lark_token(Kind::Colon);
    GrammarExpr body = parse_lark_alternatives();
    // Decided before the next line moves the name's text away.
    bool terminal = is_terminal_rule_name(name->text);
    rules_.push_back(NamedRule{std::move(name->text), std::move(body), terminal, false});
  }

  // Rule bodies, parentheses and brackets all come through here, so the guard on depth_ bounds the
  // recursion of nested groups.
  GrammarExpr parse_lark_alternatives() {
    GroupNesting level(depth_);
    std::vector<GrammarExpr> alternatives;
    alternatives.push_back(parse_alternative());
    while (true) {
      if (peek_is(Kind::Pipe)) {
        ++cursor_;
      } else {
        // A body goes on over line ends when a pipe follows them. The newlines are only counted
        // until the pipe is seen: with two of them ahead is 2 and the cursor moves 3. Without a
        // pipe they stay for parse_grammar.
        std::size_t ahead = 0;
        while (peek_is(Kind::Newline, ahead)) ++ahead;
        if (ahead == 0 || !peek_is(Kind::Pipe, ahead)) break;
        cursor_ += ahead + 1;
      }
      alternatives.push_back(parse_alternative());
    }
    if (alternatives.size() == 1) return std::move(alternatives.front());
    return grammar::choice_expr(std::move(alternatives));
  }

  GrammarExpr parse_alternative() {
    GrammarExpr sequence = parse_lark_sequence();
    skip_lark_alias();
    return sequence;
  }

  void skip_lark_alias() {
    if (!peek_is(Kind::Arrow)) return;
    ++cursor_;
    std::optional<LarkToken> alias = next_lark_token();
    if (!alias) fail_grammar_parse("expected alias name after ->, got end of input");
    if (alias->kind != Kind::Ident && alias->kind != Kind::Terminal) {
      fail_grammar_parse("expected alias name after ->, got " + render_lark_token(*alias));
    }
  }

  // An empty alternative, as in a: | b, gives an empty sequence and no error. A single item is
  // returned without a sequence node.
  GrammarExpr parse_lark_sequence() {
    std::vector<GrammarExpr> items;
    while (peek() && starts_atom(peek()->kind)) items.push_back(parse_postfix(parse_lark_atom()));
    if (items.size() == 1) return std::move(items.front());
    return grammar::seq_expr(std::move(items));
  }

  // Applies at most one operator. A question mark directly after an atom means optional, while one
  // after a newline is the prefix of the next rule; the Newline token keeps the two apart.
  GrammarExpr parse_postfix(GrammarExpr atom) {
    const LarkToken* token = peek();
    if (!token) return atom;
    switch (token->kind) {
      case Kind::Star: ++cursor_; return grammar::repeat_expr(RepeatQuantifier::zero_or_more(), std::move(atom));
      case Kind::Plus: ++cursor_; return grammar::repeat_expr(RepeatQuantifier::one_or_more(), std::move(atom));
      case Kind::Question: ++cursor_; return grammar::repeat_expr(RepeatQuantifier::optional(), std::move(atom));
      case Kind::Tilde: ++cursor_; return grammar::repeat_expr(parse_tilde_count(), std::move(atom));
      default: return atom;
    }
  }

  RepeatQuantifier parse_tilde_count() {
    if (!peek_is(Kind::Number)) fail_grammar_parse("expected number after ~");
    std::uint64_t min = next_lark_token()->value;
    // One dot alone is an atom, so it takes two to make a range: ~3 gives 3 to 3, ~2..5 gives 2 to
    // 5, and ~3 . is an exact count with another atom behind it.
    if (!(peek_is(Kind::Dot) && peek_is(Kind::Dot, 1))) return RepeatQuantifier::counted(min, min);
    cursor_ += 2;
    if (!peek_is(Kind::Number)) fail_grammar_parse("expected number after ..");
    std::uint64_t max = next_lark_token()->value;
    if (max < min) fail_grammar_parse("tilde max must be >= min");
    return RepeatQuantifier::counted(min, max);
  }

  GrammarExpr parse_lark_atom() {
    std::optional<LarkToken> token = next_lark_token();
    if (!token) fail_grammar_parse("expected atom, got " + render_optional_lark_token(nullptr));
    switch (token->kind) {
      case Kind::Ident:
      case Kind::Terminal:
        return grammar::ref_expr(std::move(token->text));
      case Kind::Literal:
        if (peek_is(Kind::Dot) && peek_is(Kind::Dot, 1)) {
          cursor_ += 2;
          return parse_literal_range(token->text);
        }
        // An empty literal takes the same form as an empty alternative, so no literal node is made
        // from empty text here.
        if (token->text.empty()) return grammar::seq_expr({});
        return grammar::literal_expr(std::move(token->text));
      case Kind::SpecialToken:
        return grammar::special_token_expr(static_cast<std::uint32_t>(token->value));
      case Kind::Regex:
        return grammar::regex_expr(std::move(token->text));
      case Kind::LParen: {
        GrammarExpr inner = parse_lark_alternatives();
        expect_lark_token(Kind::RParen);
        return inner;
      }
      case Kind::LBracket: {
        GrammarExpr inner = parse_lark_alternatives();
        expect_lark_token(Kind::RBracket);
        return grammar::repeat_expr(RepeatQuantifier::optional(), std::move(inner));
      }
      case Kind::Dot:
        return grammar::any_expr();
      default:
        fail_grammar_parse("expected atom, got " + render_optional_lark_token(&*token));
    }
  }

  // The two dots after the first literal are taken.
  GrammarExpr parse_literal_range(const std::string& low) {
    static constexpr char kExpected[] = "expected literal after .. in Lark literal range, got ";
    std::optional<LarkToken> end = next_lark_token();
    if (!end) fail_grammar_parse(std::string(kExpected) + "end of input");
    if (end->kind != Kind::Literal) fail_grammar_parse(kExpected + render_lark_token(*end));
    const std::string& high = end->text;
    // Sizes count stored bytes. The class text is built from one byte per end, so a character
    // stored as several bytes cannot be an endpoint.
    if (low.size() != 1 || high.size() != 1) {
      fail_grammar_parse("Lark literal ranges currently require single-byte endpoints");
    }
    auto lo = static_cast<unsigned char>(low[0]);
    auto hi = static_cast<unsigned char>(high[0]);
    if (hi < lo) fail_grammar_parse("invalid Lark literal range " + low + ".." + high);
    // Both ends are escaped so that only the middle dash acts as the range sign: "+".."-" gives
    // the class text +-\-.
    return grammar::char_class_expr(escape_class_byte(lo) + "-" + escape_class_byte(hi), false, true);
  }

  std::vector<LarkToken> tokens_;
  std::size_t cursor_ = 0;
  std::uint32_t depth_ = 0;
  std::vector<NamedRule> rules_;
  std::vector<GrammarExpr> ignored_;
};

}  // namespace

grammar::NamedGrammar parse_lark_grammar(std::string_view text) {
  // The budget grows linearly with the text: 1000 bytes give 1048576 + 16000 = 1064576 units. The
  // resolver charges a terminal's inlined size when it resolves it and again when it copies the
  // body out.
  std::size_t budget = TERMINAL_EXPANSION_ALLOWANCE + TERMINAL_EXPANSION_PER_TEXT_BYTE * text.size();
  return LarkParser(tokenize_lark(text)).parse_grammar(budget);
}

}  // namespace quarvel::import::lark
