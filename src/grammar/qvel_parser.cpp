/*
 * Builds a NamedGrammar from the tokens of a qvel text by recursive descent. The text is scanned,
 * limits are derived from its size, and a top-level loop reads a keyword and parses one statement
 * at a time; rules and group assignments gather in the parser until the end of the tokens, when
 * they are moved into the result. Expressions descend from choice through intersection and
 * subtraction to sequence, postfix and atom, so quantifiers bind tightest. An error is thrown and
 * ends the parse. Nesting depth and the number of FA states are bounded across the whole text.
 */
#include "grammar/qvel_parser.hpp"

#include "grammar/expr_nfa.hpp"
#include "grammar/internal/utf8_text.hpp"

namespace quarvel::grammar {

namespace {

using Kind = QvelTokenKind;

// Added to the text size to form the state limit, so even a very short text can use state numbers
// up to 4095.
constexpr std::uint64_t FA_STATE_ALLOWANCE = 4096;

// Being noreturn lets a function end in a failing branch without a return value, as parse_atom
// does.
[[noreturn]] void fail(std::string message) { throw make_grammar_parse_error(message); }

// One-token lookahead for the start of an atom: parse_sequence continues while it holds, and
// parse_alternative takes its absence as an empty alternative. The list has to agree with the
// cases of parse_atom; a kind added there alone would not be reached from a sequence.
bool is_item_start(Kind kind) {
  switch (kind) {
    case Kind::Ident:
    case Kind::StringLit:
    case Kind::RegexLit:
    case Kind::CharClass:
    case Kind::LParen:
    case Kind::At:
    case Kind::Dot:
      return true;
    default:
      return false;
  }
}

bool is_quantifier_start(Kind kind) {
  return kind == Kind::LBrace || kind == Kind::Star || kind == Kind::Plus || kind == Kind::Quest;
}

// Serves a single parse: finish moves the collected members out. The token stream is held by
// reference and must outlive the parser, while the limits are copied.
class QvelParser {
 public:
  QvelParser(QvelTokenStream& stream, const QvelParseLimits& limits) : stream_(stream), limits_(limits) {}

  NamedGrammar parse_top_level() {
    while (true) {
      const QvelToken& token = peek();
      if (token.kind == Kind::Eof) return finish();
      if (token.kind != Kind::Ident) fail("unexpected token " + qvel_token_message_form(token) + " at top level");
      std::string keyword = token.text;
      advance();
      top_level_statement(keyword);
    }
  }

 private:
  // Counts nesting levels while a sub-expression is parsed.
  class NestingLevel {
   public:
    // With levels set to 0 the guard charges nothing until add is called, which is how parse_term
    // uses it.
    explicit NestingLevel(QvelParser& parser, std::uint32_t levels = 1) : parser_(parser), levels_(0) {
      for (std::uint32_t i = 0; i < levels; ++i) add();
    }
    void add() {
      // Counted before the test, so exactly max_nesting levels are accepted and one more fails.
      ++parser_.depth_;
      ++levels_;
      if (parser_.depth_ > parser_.limits_.max_nesting) {
        fail("expression nesting exceeds the limit of " + std::to_string(parser_.limits_.max_nesting) +
             " levels");
      }
    }
    // Gives back what this guard took, so neighbours do not add up: the rule body (a) (b) reaches
    // depth 2, not 3.
    ~NestingLevel() { parser_.depth_ -= levels_; }
    // A copy would subtract the same levels a second time.
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

   private:
    QvelParser& parser_;
    std::uint32_t levels_;
  };

  // Past the last token a static default token is returned, so lookahead needs no bounds check by
  // the caller and the reference stays valid.
  const QvelToken& peek() const {
    static const QvelToken eof{};
    return stream_.position < stream_.tokens.size() ? stream_.tokens[stream_.position] : eof;
  }
  const QvelToken& peek_second() const {
    static const QvelToken eof{};
    std::size_t next = stream_.position + 1;
    return next < stream_.tokens.size() ? stream_.tokens[next] : eof;
  }
  Kind peek_kind() const { return peek().kind; }
  // Returns a copy, so parse_atom can move or edit the text while the stream keeps its tokens as
  // scanned.
  QvelToken take() {
    QvelToken token = peek();
    advance();
    return token;
  }
  void advance() {
    if (stream_.position < stream_.tokens.size()) ++stream_.position;
  }
  bool peek_ident(std::string_view text) const { return peek_kind() == Kind::Ident && peek().text == text; }

  void expect_token(Kind kind) {
    if (peek_kind() != kind) {
      fail("expected " + qvel_token_message_form(QvelToken{kind, {}, 0, false}) + ", got " +
           qvel_token_message_form(peek()));
    }
    advance();
  }
  std::uint64_t expect_integer() {
    if (peek_kind() != Kind::Int) fail("expected integer, got " + qvel_token_message_form(peek()));
    return take().number;
  }
  std::string expect_identifier() {
    if (peek_kind() != Kind::Ident) fail("expected identifier, got " + qvel_token_message_form(peek()));
    return take().text;
  }

  // ------------------------------------------------------------ top level

  void top_level_statement(const std::string& keyword) {
    // These words are ordinary identifiers that act as keywords at the beginning of a statement;
    // expect_identifier does not exclude them, so a rule may also be named start.
    if (keyword == "t") {
      rules_.push_back(parse_rule(true, false));
    } else if (keyword == "nt") {
      rules_.push_back(parse_rule(false, false));
    } else if (keyword == "internal") {
      if (!peek_ident("t")) fail("expected 't' after 'internal', got " + qvel_token_message_form(peek()));
      advance();
      rules_.push_back(parse_rule(true, true));
    } else if (keyword == "fa" || keyword == "nfa") {
      rules_.push_back(parse_fa_block());
    } else if (keyword == "start") {
      // A later start statement replaces an earlier one; ignore behaves the same way.
      start_ = expect_identifier();
      expect_token(Kind::Semi);
    } else if (keyword == "ignore") {
      ignore_ = expect_identifier();
      expect_token(Kind::Semi);
    } else if (keyword == "lexer") {
      parse_lexer_group();
    } else {
      fail("unexpected keyword '" + keyword + "' at top level");
    }
  }

  NamedGrammar finish() {
    if (!start_) fail("grammar has no 'start' declaration");
    NamedGrammar grammar;
    // Resolved at the end rather than when @literals is read, because rules holding further
    // literals may follow the lexer statement.
    if (literals_group_) {
      LiteralSet anonymous;
      for (const auto& rule : rules_) {
        if (!rule.terminal) collect_expr_literals(rule.body, anonymous);
      }
      // emplace leaves existing entries alone, so an explicit assignment wins: with "if" in group
      // A and @literals in group B, "if" stays in A.
      for (const auto& literal : anonymous) literal_groups_.emplace(literal, *literals_group_);
    }
    grammar.rules = std::move(rules_);
    grammar.start = std::move(*start_);
    grammar.ignore = std::move(ignore_);
    grammar.catch_all_group = std::move(catch_all_group_);
    grammar.terminal_groups = std::move(terminal_groups_);
    grammar.literal_groups = std::move(literal_groups_);
    return grammar;
  }

  NamedRule parse_rule(bool terminal, bool internal) {
    std::string name = expect_identifier();
    expect_token(Kind::DeclEq);
    // The terminal flag travels down through the expression methods, where parse_atom uses it to
    // accept or refuse raw regex literals.
    GrammarExpr body = parse_choice(terminal);
    expect_token(Kind::Semi);
    return NamedRule{std::move(name), std::move(body), terminal, internal};
  }

  void parse_lexer_group() {
    if (!peek_ident("group")) fail("expected 'group' after 'lexer', got " + qvel_token_message_form(peek()));
    advance();
    std::string group = expect_identifier();
    expect_token(Kind::DeclEq);
    // A member is required after the sign and after each comma, so an empty list or a trailing
    // comma fails.
    while (true) {
      parse_lexer_group_member(group);
      if (peek_kind() != Kind::Comma) break;
      advance();
    }
    expect_token(Kind::Semi);
  }

  void parse_lexer_group_member(const std::string& group) {
    QvelToken member = take();
    switch (member.kind) {
      case Kind::Ident:
        // emplace refuses an existing key, so a second mention fails even when it names the same
        // group.
        if (!terminal_groups_.emplace(member.text, group).second) {
          fail("terminal '" + member.text + "' is assigned to more than one lexer group");
        }
        return;
      case Kind::StringLit:
        if (!literal_groups_.emplace(member.text, group).second) {
          fail("literal " + debug_quote(decode_utf8_lossy(member.text)) +
               " is assigned to more than one lexer group");
        }
        return;
      case Kind::Star:
        if (catch_all_group_) fail("the catch-all '*' is assigned to more than one lexer group");
        catch_all_group_ = group;
        return;
      case Kind::At:
        if (!peek_ident("literals")) fail("expected 'literals' after '@', got " + qvel_token_message_form(peek()));
        advance();
        if (literals_group_) fail("'@literals' is assigned to more than one lexer group");
        // Noted here and expanded into literal_groups_ by finish.
        literals_group_ = group;
        return;
      default:
        fail("expected terminal name, literal, or '*', got " + qvel_token_message_form(member));
    }
  }

  // ------------------------------------------------------------ FA blocks

  NamedRule parse_fa_block() {
    std::string name = expect_identifier();
    expect_token(Kind::DeclEq);
    expect_token(Kind::LBrace);
    ExprNFABuilder builder;
    while (true) {
      const QvelToken& token = peek();
      if (token.kind == Kind::RBrace) {
        advance();
        expect_token(Kind::Semi);
        // Checked at the closing brace because start lines and transitions may come in any order.
        if (builder.nfa.starts.empty()) fail("FA definition has no start state");
        // Added once the block is complete, since expect_state measures the current block by its
        // state numbers and the earlier ones by this sum.
        fa_states_in_earlier_blocks_ += builder.nfa.states.size();
        return NamedRule{std::move(name), expr_nfa_expr(finish_expr_nfa(std::move(builder))), false, false};
      }
      if (token.kind == Kind::Ident && token.text == "start") {
        advance();
        // A further start line replaces the list of the previous one instead of extending it.
        builder.nfa.starts.clear();
        do {
          builder.nfa.starts.push_back(expect_state(builder));
        } while (take_if(Kind::Comma));
        expect_token(Kind::Semi);
      } else if (token.kind == Kind::Ident && token.text == "accept") {
        advance();
        // A bare "accept;" is allowed and marks no state.
        if (peek_kind() != Kind::Semi) {
          do {
            automata::nfa_set_final(builder.nfa, expect_state(builder));
          } while (take_if(Kind::Comma));
        }
        expect_token(Kind::Semi);
      } else if (token.kind == Kind::Int) {
        parse_fa_transition(builder);
      } else {
        fail("unexpected token " + qvel_token_message_form(token) + " in FA definition");
      }
    }
  }

  void parse_fa_transition(ExprNFABuilder& builder) {
    // Two forms are read: 0 --> 1; is an epsilon move, and 0 -- "a" --> 1; is a move labelled with
    // an expression.
    automata::StateId source = expect_state(builder);
    if (take_if(Kind::Arrow)) {
      automata::nfa_add_epsilon(builder.nfa, source, expect_state(builder));
    } else if (take_if(Kind::Dashes)) {
      if (peek_kind() == Kind::Arrow) fail("FA transition expression cannot be empty; use epsilon transition syntax");
      // Without this test parse_choice would take the missing item as an empty alternative, and a
      // label beginning with '|' would be accepted.
      if (!is_item_start(peek_kind())) {
        fail("expected FA transition expression item before '-->', got " + qvel_token_message_form(peek()));
      }
      // Passing false keeps raw regex literals out of transition labels.
      GrammarExpr symbol = parse_choice(false);
      expect_token(Kind::Arrow);
      automata::StateId target = expect_state(builder);
      automata::Label label = intern_expr_nfa_symbol(builder, symbol);
      automata::nfa_add_transition(builder.nfa, source, label, target);
    } else {
      fail("expected '--' or '-->' after FA transition source, got " + qvel_token_message_form(peek()));
    }
    expect_token(Kind::Semi);
  }

  // Reads a state number and makes sure the state exists. The states of all
  // blocks of one text share one budget, so that neither one large number
  // nor many blocks can allocate more states than the text justifies.
  automata::StateId expect_state(ExprNFABuilder& builder) {
    std::uint64_t number = expect_integer();
    // With a limit of 4196 and 4000 states in earlier blocks, 195 is the highest number accepted.
    // The test comes before the cast, so a large 64-bit number cannot be cut down to a small state
    // id.
    if (number >= limits_.max_fa_state_count - fa_states_in_earlier_blocks_) {
      fail("FA state number " + std::to_string(number) + " takes the grammar text past its limit of " +
           std::to_string(limits_.max_fa_state_count) + " FA states");
    }
    // States are created up to the number read: naming 5 first creates 0 to 5, and the unnamed
    // ones count against the budget too.
    auto state = static_cast<automata::StateId>(number);
    while (builder.nfa.states.size() <= state) automata::nfa_add_state(builder.nfa);
    return state;
  }

  bool take_if(Kind kind) {
    if (peek_kind() != kind) return false;
    advance();
    return true;
  }

  // ------------------------------------------------------------ expressions

  GrammarExpr parse_alternative(bool in_terminal) {
    if (is_item_start(peek_kind())) return parse_term(in_terminal);
    // No item gives the empty sequence, so "a |" accepts a or nothing. The token that stopped it
    // is left for the caller to check.
    return seq_expr({});
  }

  GrammarExpr parse_choice(bool in_terminal) {
    // Parentheses recurse through this method, so holding a level here bounds the recursion: the
    // rule body ((a)) takes 3 levels.
    NestingLevel level(*this);
    GrammarExpr first = parse_alternative(in_terminal);
    // A lone alternative is returned as it is, without a choice around it.
    if (peek_kind() != Kind::Pipe) return first;
    std::vector<GrammarExpr> alternatives;
    alternatives.push_back(std::move(first));
    while (take_if(Kind::Pipe)) alternatives.push_back(parse_alternative(in_terminal));
    return choice_expr(std::move(alternatives));
  }

  GrammarExpr parse_term(bool in_terminal) {
    // Intersections chain without parentheses, so each link is a level.
    NestingLevel chain(*this, 0);
    GrammarExpr left = parse_sequence(in_terminal);
    while (take_if(Kind::Amp)) {
      chain.add();
      // Folds to the left: a & b & c becomes (a & b) & c, so the tree deepens with each link
      // although this loop does not recurse.
      left = intersect_expr(std::move(left), parse_sequence(in_terminal));
    }
    std::vector<GrammarExpr> subtrahends;
    while (take_if(Kind::Minus)) subtrahends.push_back(parse_subtrahend(in_terminal, chain));
    if (subtrahends.empty()) return left;
    if (subtrahends.size() == 1) return subtract_expr(std::move(left), std::move(subtrahends.front()));
    // a - b - c becomes a - (b | c), which removes the same texts and keeps the tree from
    // deepening with each minus.
    return subtract_expr(std::move(left), choice_expr(std::move(subtrahends)));
  }

  // The guard belongs to the calling parse_term, so links added here stay counted until the whole
  // term is parsed.
  GrammarExpr parse_subtrahend(bool in_terminal, NestingLevel& chain) {
    if (take_if(Kind::LParen)) {
      GrammarExpr inner = parse_choice(in_terminal);
      expect_token(Kind::RParen);
      return group_expr(std::move(inner));
    }
    GrammarExpr subtrahend = parse_postfix(in_terminal);
    while (take_if(Kind::Amp)) {
      chain.add();
      subtrahend = intersect_expr(std::move(subtrahend), parse_postfix(in_terminal));
    }
    // Refuses a - b c, where it would be unclear how far the subtraction reaches; a - (b c) is
    // accepted.
    if (is_item_start(peek_kind())) fail("invalid syntax: RHS sequence subtraction must be parenthesized");
    return subtrahend;
  }

  GrammarExpr parse_sequence(bool in_terminal) {
    std::vector<GrammarExpr> items;
    while (is_item_start(peek_kind())) items.push_back(parse_postfix(in_terminal));
    // Happens after '&' without an operand, because parse_alternative enters a term only with an
    // item ahead.
    if (items.empty()) fail("expected at least one expression item");
    if (items.size() == 1) return std::move(items.front());
    return seq_expr(std::move(items));
  }

  RepeatQuantifier parse_quantifier() {
    // The caller must have checked is_quantifier_start, so whatever is not one of the three signs
    // is the opening brace.
    switch (take().kind) {
      case Kind::Quest: return RepeatQuantifier::optional();
      case Kind::Star: return RepeatQuantifier::zero_or_more();
      case Kind::Plus: return RepeatQuantifier::one_or_more();
      default: break;  // LBrace
    }
    std::uint64_t min = expect_integer();
    // {3} keeps the maximum equal to the minimum, {3,} clears it for no upper bound, and {3,5}
    // reads it.
    std::optional<std::uint64_t> max = min;
    if (take_if(Kind::Comma)) {
      if (peek_kind() == Kind::RBrace) {
        max.reset();
      } else {
        max = expect_integer();
      }
    }
    expect_token(Kind::RBrace);
    if (max && *max < min) {
      fail("invalid repetition count {" + std::to_string(min) + "," + std::to_string(*max) +
           "}: the minimum is above the maximum");
    }
    return RepeatQuantifier::counted(min, max);
  }

  GrammarExpr parse_postfix(bool in_terminal) {
    GrammarExpr atom = parse_atom(in_terminal);
    // The atom just read becomes the separator: in "," ~ (x y) the comma separates x and y.
    if (take_if(Kind::Tilde)) return parse_separated_sequence(std::move(atom), in_terminal);
    // Takes one quantifier. A second one, as in a+?, is left over and fails at the token the
    // caller expects next; (a+)? is the accepted spelling.
    if (is_quantifier_start(peek_kind())) return repeat_expr(parse_quantifier(), std::move(atom));
    return atom;
  }

  GrammarExpr parse_separated_sequence(GrammarExpr separator, bool in_terminal) {
    bool plus_form = take_if(Kind::Plus);
    expect_token(Kind::LParen);
    std::vector<SeparatedItem> items;
    // The body runs before the test, so empty parentheses fail in parse_atom.
    do {
      SeparatedItem item{parse_separated_item_expr(in_terminal), std::nullopt};
      if (is_quantifier_start(peek_kind())) {
        // Stored beside the item instead of wrapping it in a repeat, so it binds to the separated
        // sequence. Written as (x+), the quantifier stays inside the item.
        item.quantifier = parse_quantifier();
        if (is_quantifier_start(peek_kind())) {
          fail("only one postfix quantifier may bind to a separated-sequence item; use extra parentheses, "
               "e.g. `sep ~ ( (expr+)? )`, when the outer quantifier should bind to the separator");
        }
      }
      items.push_back(std::move(item));
    } while (is_item_start(peek_kind()));
    expect_token(Kind::RParen);
    if (is_quantifier_start(peek_kind())) {
      fail("quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule instead");
    }
    return separated_sequence_expr(std::move(items), std::move(separator), plus_form);
  }

  GrammarExpr parse_separated_item_expr(bool in_terminal) {
    // Without parentheses a bare atom is read and its quantifier is left for the caller. With them
    // the inner expression is kept as a group, whereas parse_atom returns it without one.
    if (!take_if(Kind::LParen)) return parse_atom(in_terminal);
    GrammarExpr inner = parse_choice(in_terminal);
    expect_token(Kind::RParen);
    return group_expr(std::move(inner));
  }

  GrammarExpr parse_atom(bool in_terminal) {
    QvelToken token = take();
    switch (token.kind) {
      case Kind::Ident:
        // eps is reserved in expressions: it gives the empty text, not a reference to a rule of
        // that name.
        if (token.text == "eps") return epsilon_expr();
        // The name is not looked up here, so a rule can be used before its definition.
        return ref_expr(std::move(token.text));
      case Kind::StringLit:
        return literal_expr(std::move(token.text));
      case Kind::RegexLit:
        if (!in_terminal) fail("raw regex literals are only allowed in terminal (`t`) rules");
        return regex_expr(std::move(token.text));
      case Kind::CharClass: {
        // A text of ^a-z gives a negated class of a-z. The emptiness test protects front().
        bool negated = !token.text.empty() && token.text.front() == '^';
        if (negated) token.text.erase(0, 1);
        return char_class_expr(std::move(token.text), negated, token.utf8);
      }
      case Kind::LParen: {
        GrammarExpr inner = parse_choice(in_terminal);
        expect_token(Kind::RParen);
        return inner;
      }
      case Kind::At:
        return parse_special_token();
      case Kind::Dot:
        return any_expr();
      default:
        fail("unexpected token " + qvel_token_message_form(token) + " in NT expression");
    }
  }

  GrammarExpr parse_special_token() {
    // The '@' is already taken, so this reads the rest of a form such as @token(7).
    if (!peek_ident("token")) fail("expected 'token' after '@' in expression, got " + qvel_token_message_form(peek()));
    advance();
    expect_token(Kind::LParen);
    std::uint64_t id = expect_integer();
    // Tested on the 64-bit value, before the cast below could drop its high bits.
    if (id > UINT32_MAX) fail("special LLM token id does not fit in u32");
    expect_token(Kind::RParen);
    return special_token_expr(static_cast<std::uint32_t>(id));
  }

  QvelTokenStream& stream_;
  QvelParseLimits limits_;
  std::uint32_t depth_ = 0;
  // Stays at or below the limit as blocks are added, which keeps the subtraction in expect_state
  // from wrapping.
  std::uint64_t fa_states_in_earlier_blocks_ = 0;

  std::vector<NamedRule> rules_;
  std::optional<std::string> start_;
  std::optional<std::string> ignore_;
  std::map<std::string, std::string> terminal_groups_;
  std::map<std::string, std::string> literal_groups_;
  std::optional<std::string> catch_all_group_;
  std::optional<std::string> literals_group_;
};

}  // namespace

ConstraintError make_grammar_parse_error(std::string_view message) {
  return ConstraintError::grammar_parse(std::string(message));
}

QvelParseLimits qvel_parse_limits_for_text(std::size_t text_size) {
  QvelParseLimits limits;
  // A text of 100 bytes may use 4096 + 100 = 4196 states; the other limits keep their defaults.
  limits.max_fa_state_count = FA_STATE_ALLOWANCE + text_size;
  return limits;
}

NamedGrammar parse_qvel_tokens(QvelTokenStream& stream, const QvelParseLimits& limits) {
  return QvelParser(stream, limits).parse_top_level();
}

NamedGrammar parse_qvel(std::string_view text) {
  // A named local, because the parser advances the stream through a non-const reference.
  QvelTokenStream stream{scan_qvel(text), 0};
  return parse_qvel_tokens(stream, qvel_parse_limits_for_text(text.size()));
}

}  // namespace quarvel::grammar
