/*
 * Lowers a grammar of named rules with nested expressions to flat rules over numbered terminals
 * and nonterminals. Names are indexed first, then named nonterminals, terminal rules and literals
 * get their ids, and last the parser rules are walked. That walk turns each expression into a list
 * of alternatives and adds helper nonterminals where a choice, repeat or automaton does not fit in
 * one line of symbols. Helpers draw from the same counter as named nonterminals, and tokens met on
 * the way are added once and found again by their content.
 */
#include "grammar/ast_lower.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "grammar/expr_nfa.hpp"
#include "grammar/expr_nfa_dfa.hpp"
#include "grammar/terminal_rules.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::grammar {

namespace {

using Alternative = std::vector<Symbol>;
using Alternatives = std::vector<Alternative>;
using automata::lexer::Expr;

// Counts up to this are spelled out; larger ones go through doubling or
// halving helpers, so a count costs rules logarithmic in its size.
constexpr std::uint64_t kSpelledOutCount = 16;

// An inclusive count range; without max it has no upper limit.
struct Bounds {
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
};

Bounds bounds_of(const RepeatQuantifier& q) {
  switch (q.kind) {
    case RepeatQuantifier::Kind::Optional:
      return {0, 1};
    case RepeatQuantifier::Kind::ZeroOrMore:
      return {0, std::nullopt};
    case RepeatQuantifier::Kind::OneOrMore:
      return {1, std::nullopt};
    case RepeatQuantifier::Kind::Counted:
      break;
  }
  return {q.min, q.max};
}

ConstraintError parse_error(std::string message) {
  return ConstraintError::grammar_parse(std::move(message));
}

// Serves one run only, as run() moves the result out. It refers to the caller's grammar and keeps
// pointers into its bodies, so the grammar must outlive it.
class Lowering {
 public:
  explicit Lowering(const NamedGrammar& grammar) : grammar_(grammar) {}

  // The order matters. Indexing fills the body maps the converters are built from; named
  // nonterminals take their ids before helpers draw from the counter; terminal rules are numbered
  // before lower_start and lower_ignore look them up. Names are collected last, from the map of
  // named nonterminals, so helpers stay unnamed.
  GrammarDef run() {
    index_rules();
    if (!is_rule(grammar_.start)) throw parse_error("undefined start rule: " + grammar_.start);
    terminal_converter_ = std::make_unique<TerminalRuleConverter>(terminal_bodies_);
    operand_converter_ = std::make_unique<TerminalRuleConverter>(all_bodies_);
    number_nonterminals();
    number_rule_terminals();
    number_literal_terminals();
    lower_start();
    lower_ignore();
    lower_parser_rules();
    def_.nonterminal_names = collect_nonterminal_names(nonterminal_ids_);
    return std::move(def_);
  }

 private:
  enum class RuleKind { Parser, Terminal };

  // ------------------------------------------------------------ indexing

  void index_rules() {
    // A name's bodies in rule order, by the place of its first rule; names
    // rarely repeat, so a name holds its one body without an allocation.
    std::vector<absl::InlinedVector<const GrammarExpr*, 1>> bodies;
    const std::size_t rule_count = grammar_.rules.size();
    bodies.reserve(rule_count);
    names_in_order_.reserve(rule_count);
    places_.reserve(rule_count);
    rule_places_.reserve(rule_count);
    rule_info_.reserve(rule_count);
    all_bodies_.reserve(rule_count);
    terminal_bodies_.reserve(rule_count);
    for (const auto& rule : grammar_.rules) {
      const auto place = static_cast<std::uint32_t>(names_in_order_.size());
      // The first rule of a name fixes its kind and internal flag, since try_emplace leaves an
      // existing entry alone. Rules A, B, A give the places 0, 1, 0, with both bodies of A
      // gathered at place 0.
      const RuleInfo info{rule.terminal ? RuleKind::Terminal : RuleKind::Parser, rule.terminal && rule.internal, place};
      const auto [entry, fresh] = rule_info_.try_emplace(rule.name, info);
      if (fresh) {
        names_in_order_.push_back(rule.name);
        places_.push_back(Place{info.kind, info.internal, nullptr});
        bodies.emplace_back();
      }
      rule_places_.push_back(entry->second.place);
      bodies[entry->second.place].push_back(&rule.body);
    }
    // One body per name: a repeated name means the choice of its bodies.
    for (std::uint32_t place = 0; place < names_in_order_.size(); ++place) {
      const std::string& name = names_in_order_[place];
      const auto& list = bodies[place];
      const GrammarExpr* body = list.front();
      if (list.size() > 1) {
        std::vector<GrammarExpr> alternatives;
        for (const auto* b : list) alternatives.push_back(*b);
        // The merged choice is a copy owned here. Each sits behind its own unique_ptr, so the raw
        // pointer stored in places_ and the body maps stays valid when the vector grows.
        merged_bodies_.push_back(std::make_unique<GrammarExpr>(choice_expr(std::move(alternatives))));
        body = merged_bodies_.back().get();
      }
      places_[place].body = body;
      all_bodies_.insert_or_assign(name, body);
      if (places_[place].kind == RuleKind::Terminal) terminal_bodies_.insert_or_assign(name, body);
    }
  }

  bool is_rule(const std::string& name) const { return rule_info_.contains(name); }
  // A name no rule has reads as a parser rule that is not internal.
  RuleKind kind_of(const std::string& name) const {
    const auto it = rule_info_.find(name);
    return it == rule_info_.end() ? RuleKind::Parser : it->second.kind;
  }
  bool is_internal(const std::string& name) const {
    const auto it = rule_info_.find(name);
    return it != rule_info_.end() && it->second.internal;
  }
  // The kind of the name of the rule at `position`, found without a lookup.
  RuleKind kind_of_rule(std::size_t position) const { return places_[rule_places_[position]].kind; }

  // Parser names get ids from 0 in order of first appearance. A terminal start rule gets one extra
  // nonterminal after them, because the grammar's start must be a nonterminal; lower_start gives
  // it its single rule.
  void number_nonterminals() {
    for (std::uint32_t place = 0; place < names_in_order_.size(); ++place) {
      if (places_[place].kind != RuleKind::Parser) continue;
      places_[place].nonterminal = next_nonterminal_;
      nonterminal_ids_.emplace(names_in_order_[place], next_nonterminal_++);
    }
    if (kind_of(grammar_.start) == RuleKind::Terminal) {
      nonterminal_ids_.emplace(grammar_.start, next_nonterminal_++);
    }
  }

  // ----------------------------------------------------------- terminals

  std::uint32_t add_terminal(Terminal terminal, const std::optional<std::string>& group) {
    // The id equals the index in def_.terminals, so terminals may only be appended. The 0 that
    // callers pass when building a Terminal is overwritten here. Without a group no partition
    // entry is made.
    auto id = static_cast<std::uint32_t>(def_.terminals.size());
    terminal.set_id(id);
    def_.terminals.push_back(std::move(terminal));
    if (group) def_.lexer_partitions[id] = *group;
    return id;
  }

  std::optional<std::string> group_in(const std::map<std::string, std::string>& groups,
                                      const std::string& key) const {
    if (auto it = groups.find(key); it != groups.end()) return it->second;
    return grammar_.catch_all_group;
  }

  // Every terminal rule is converted (and so checked), referenced or not;
  // the emitting ones become terminals in rule order.
  void number_rule_terminals() {
    for (std::uint32_t place = 0; place < names_in_order_.size(); ++place) {
      if (places_[place].kind != RuleKind::Terminal) continue;
      const std::string& name = names_in_order_[place];
      // Groups are stripped so that a literal or special token in parentheses is still recognised
      // as one and does not become a general expression.
      const GrammarExpr& body = strip_groups(*places_[place].body);
      std::optional<Terminal> terminal;
      if (const auto* special = body.as<GrammarExpr::SpecialToken>()) {
        terminal = Terminal{Terminal::SpecialToken{0, special->token_id}};
      } else {
        auto expr = terminal_converter_->convert_rule(name);
        if (const auto* literal = body.as<GrammarExpr::Literal>()) {
          terminal = Terminal{Terminal::Literal{0, literal->bytes}};
        } else {
          terminal = Terminal{Terminal::Expr{0, *expr}};
        }
      }
      // Skipped only after the conversion, so a bad internal rule still raises its error. Internal
      // rules have no terminal of their own; ref_symbol makes one when a parser rule refers to
      // them.
      if (places_[place].internal) continue;
      std::uint32_t id = add_terminal(std::move(*terminal), group_in(grammar_.terminal_groups, name));
      terminal_rule_ids_[name] = id;
      def_.terminal_names.emplace_hint(def_.terminal_names.end(), id, name);
    }
  }

  // Gives parser-rule literals their ids in the order of the set, before any body is lowered, so
  // these ids do not depend on the order in which lowering meets them.
  void number_literal_terminals() {
    LiteralSet literals;
    for (std::size_t position = 0; position < grammar_.rules.size(); ++position) {
      if (kind_of_rule(position) == RuleKind::Parser) collect_expr_literals(grammar_.rules[position].body, literals);
    }
    for (const auto& bytes : literals) literal_terminal(bytes);
  }

  // Equal bytes share one terminal. Only literal_ids_ is consulted, so a named terminal rule with
  // the same bytes keeps its separate id.
  std::uint32_t literal_terminal(const std::string& bytes) {
    if (auto it = literal_ids_.find(bytes); it != literal_ids_.end()) return it->second;
    std::uint32_t id = add_terminal(Terminal{Terminal::Literal{0, bytes}}, group_in(grammar_.literal_groups, bytes));
    literal_ids_.emplace(bytes, id);
    return id;
  }

  // One terminal per distinct anonymous expression (`key`), built on first use.
  template <typename Build>
  Symbol anonymous_token(const GrammarExpr& key, Build&& build) {
    // build runs only on a miss and before the terminal is appended, so an error thrown by it
    // leaves neither a terminal nor a map entry.
    if (auto it = anonymous_ids_.find(key); it != anonymous_ids_.end()) return Symbol::terminal(it->second);
    std::uint32_t id = add_terminal(Terminal{Terminal::Expr{0, build()}}, grammar_.catch_all_group);
    anonymous_ids_.emplace(key, id);
    return Symbol::terminal(id);
  }

  Symbol special_token(std::uint32_t token_id) {
    if (auto it = special_ids_.find(token_id); it != special_ids_.end()) return Symbol::terminal(it->second);
    std::uint32_t id = add_terminal(Terminal{Terminal::SpecialToken{0, token_id}}, grammar_.catch_all_group);
    special_ids_.emplace(token_id, id);
    return Symbol::terminal(id);
  }

  // Subtract and Intersect: one token of the operands' regular language.
  Symbol regular_token(const GrammarExpr& expr, const char* variant) {
    return anonymous_token(expr, [&] {
      try {
        // Uses the converter built over all bodies, parser rules included, while other anonymous
        // tokens use the one built over terminal rules. The error is wrapped to name the rule
        // being lowered.
        return operand_converter_->convert(expr);
      } catch (const ConstraintError& error) {
        throw parse_error(std::string("GrammarExpr::") + variant + " in rule " + current_rule_ +
                          " cannot be lowered: " + error.message());
      }
    });
  }

  Symbol ref_symbol(const std::string& name) {
    // The kind is tested as well because a terminal start rule also has an entry in
    // nonterminal_ids_. A reference to it must give the token, otherwise the rule made in
    // lower_start would derive itself.
    if (auto it = nonterminal_ids_.find(name); it != nonterminal_ids_.end() && kind_of(name) == RuleKind::Parser) {
      return Symbol::nonterminal(it->second);
    }
    if (auto it = terminal_rule_ids_.find(name); it != terminal_rule_ids_.end()) {
      return Symbol::terminal(it->second);
    }
    if (is_internal(name)) {
      return anonymous_token(ref_expr(name), [&] { return *terminal_converter_->convert_rule(name); });
    }
    throw parse_error("unknown rule reference: " + name);
  }

  // ------------------------------------------------------ start, ignore

  void lower_start() {
    const auto& start = grammar_.start;
    def_.start = nonterminal_ids_.at(start);
    if (kind_of(start) == RuleKind::Terminal) add_rule(def_.start, {ref_symbol(start)});
  }

  void lower_ignore() {
    if (!grammar_.ignore) return;
    // Internal terminals and parser rules are not in this map, so naming one as the ignore
    // terminal is an error too.
    auto it = terminal_rule_ids_.find(*grammar_.ignore);
    if (it == terminal_rule_ids_.end()) throw parse_error("undefined ignore terminal: " + *grammar_.ignore);
    def_.ignore_terminal = it->second;
  }

  // -------------------------------------------------------- parser rules

  void add_rule(std::uint32_t lhs, Alternative rhs) { def_.rules.push_back(Rule{lhs, std::move(rhs)}); }

  // Makes a nonterminal from its alternatives. An empty list yields one without rules, which
  // matches nothing; a list holding one empty alternative yields one that matches the empty
  // string. Callers rely on this difference.
  std::uint32_t helper(Alternatives alternatives) {
    std::uint32_t id = next_nonterminal_++;
    for (auto& alternative : alternatives) add_rule(id, std::move(alternative));
    return id;
  }

  // Reuses a lone symbol and wraps anything else, so a repeat or separator can treat the
  // expression as one unit: a literal gives its terminal, a sequence of two gives a helper.
  Symbol symbol_of(const GrammarExpr& expr) {
    Alternatives alternatives = alternatives_of_expr(expr);
    if (alternatives.size() == 1 && alternatives.front().size() == 1) return alternatives.front().front();
    return Symbol::nonterminal(helper(std::move(alternatives)));
  }

  // Walks rules rather than names, so each rule of a repeated name adds its alternatives to the
  // same left side. current_rule_ is set before lowering because error messages read it.
  void lower_parser_rules() {
    PredeterminizedDfas dfas = predeterminize_expr_nfa_rules(grammar_.rules);
    for (std::size_t position = 0; position < grammar_.rules.size(); ++position) {
      const NamedRule& rule = grammar_.rules[position];
      if (kind_of_rule(position) != RuleKind::Parser) continue;
      current_rule_ = rule.name;
      const std::uint32_t lhs = places_[rule_places_[position]].nonterminal;
      if (const auto* automaton = rule.body.as<GrammarExpr::ExprNFA>()) {
        emit_expr_nfa(lhs, *automaton->nfa, dfa_for(dfas, position, *automaton->nfa));
        continue;
      }
      for (auto& alternative : alternatives_of_expr(rule.body)) add_rule(lhs, std::move(alternative));
    }
  }

  // Takes the first automaton at hand: the one computed in advance, then a stored minimized one if
  // it is acyclic, and only then determinizes. The first is moved out, so each position can be
  // asked for once.
  static automata::U32Dfa dfa_for(PredeterminizedDfas& dfas, std::size_t position, const ExprNFA& nfa) {
    if (!dfas.empty()) {
      if (auto it = dfas.find(position); it != dfas.end()) return std::move(it->second);
    }
    if (nfa.minimized && nfa.minimized_dfa && automata::dfa_is_acyclic(*nfa.minimized_dfa)) {
      return *nfa.minimized_dfa;
    }
    return determinize_and_minimize_nfa(nfa);
  }

  // Writes the automaton as right-linear rules, one nonterminal per state. A start state 0 that
  // goes on a to final state 1 becomes lhs -> N0, N0 -> a N1 and N1 -> empty. Without states lhs
  // gets no rule and matches nothing.
  void emit_expr_nfa(std::uint32_t lhs, const ExprNFA& nfa, const automata::U32Dfa& dfa) {
    const auto state_count = dfa.states.size();
    if (state_count == 0) return;
    auto malformed = [&] {
      return parse_error("GrammarExpr::ExprNFA of rule " + current_rule_ +
                         " is malformed: a transition without a symbol or a target state");
    };
    if (dfa.start >= state_count) throw malformed();
    for (const auto& state : dfa.states) {
      for (const auto& [label, target] : state.transitions) {
        // All labels and targets are checked before any id is drawn, since the loops below index
        // by them unchecked. The cast also rejects labels of 2^31 and above.
        if (static_cast<std::int32_t>(label) < 0 || label >= nfa.symbols.size() || target >= state_count) {
          throw malformed();
        }
      }
    }
    std::vector<std::uint32_t> state_ids(state_count);
    for (auto& id : state_ids) id = next_nonterminal_++;
    std::vector<std::optional<Symbol>> label_symbols(nfa.symbols.size());
    add_rule(lhs, {Symbol::nonterminal(state_ids[dfa.start])});
    for (std::size_t q = 0; q < state_count; ++q) {
      const auto& state = dfa.states[q];
      if (state.is_final) add_rule(state_ids[q], {});
      for (const auto& [label, target] : state.transitions) {
        auto& symbol = label_symbols[label];
        // Lowered on first use and kept, so a label on many transitions does not create its
        // helpers again.
        if (!symbol) symbol = symbol_of(nfa.symbols[label]);
        add_rule(state_ids[q], {*symbol, Symbol::nonterminal(state_ids[target])});
      }
    }
  }

  // An empty result means the expression matches nothing, while one empty alternative means it
  // matches the empty string. Helpers the expression needs are added to def_ along the way.
  Alternatives alternatives_of_expr(const GrammarExpr& expr) {
    switch (expr.kind()) {
      case GrammarExprKind::Ref:
        return {{ref_symbol(expr.as<GrammarExpr::Ref>()->name)}};
      case GrammarExprKind::Group:
        return alternatives_of_expr(*expr.as<GrammarExpr::Group>()->inner);
      case GrammarExprKind::Seq: {
        Alternative out;
        for (const auto& item : expr.as<GrammarExpr::Seq>()->items) {
          Alternatives parts = alternatives_of_expr(item);
          // A single alternative is spliced in; others go behind a helper, so choices in a
          // sequence do not multiply. a (b | c) d gives a H d with H -> b | c. An item without
          // alternatives also gets a helper, which makes the whole sequence unmatchable.
          if (parts.size() == 1) {
            out.insert(out.end(), parts.front().begin(), parts.front().end());
          } else {
            out.push_back(Symbol::nonterminal(helper(std::move(parts))));
          }
        }
        return {std::move(out)};
      }
      case GrammarExprKind::Choice: {
        Alternatives out;
        for (const auto& alternative : expr.as<GrammarExpr::Choice>()->alternatives) {
          for (auto& part : alternatives_of_expr(alternative)) out.push_back(std::move(part));
        }
        return out;
      }
      case GrammarExprKind::Epsilon:
        return {{}};
      case GrammarExprKind::Subtract:
        return {{regular_token(expr, "Subtract")}};
      case GrammarExprKind::Intersect:
        return {{regular_token(expr, "Intersect")}};
      case GrammarExprKind::Repeat: {
        const auto* e = expr.as<GrammarExpr::Repeat>();
        Bounds bounds = bounds_of(e->quantifier);
        // A range such as 3 to 2 matches nothing; repeat_alternatives would otherwise ignore the
        // maximum.
        if (bounds.max && *bounds.max < bounds.min) return {};
        return repeat_alternatives(symbol_of(*e->inner), bounds);
      }
      case GrammarExprKind::Literal:
        return {{Symbol::terminal(literal_terminal(expr.as<GrammarExpr::Literal>()->bytes))}};
      case GrammarExprKind::SpecialToken:
        return {{special_token(expr.as<GrammarExpr::SpecialToken>()->token_id)}};
      case GrammarExprKind::CharClass:
      case GrammarExprKind::Regex:
      case GrammarExprKind::Any:
      case GrammarExprKind::LexerDfa:
        return {{anonymous_token(expr, [&] { return terminal_converter_->convert(expr); })}};
      case GrammarExprKind::SeparatedSequence:
        return {{separated_sequence(*expr.as<GrammarExpr::SeparatedSequence>())}};
      case GrammarExprKind::ExprNFA:
        throw parse_error("GrammarExpr::ExprNFA must be the complete expression of a nonterminal rule; found nested in " +
                          current_rule_);
    }
    internal_stop("grammar expression of unknown kind");
  }

  // ------------------------------------------------------------- repeats

  // Alternatives for x{min,max} (max >= min).
  Alternatives repeat_alternatives(Symbol x, Bounds bounds) {
    if (bounds.min == 0 && bounds.max == std::uint64_t{1}) return {{}, {x}};
    CountMemo memo;
    Alternative out = power(x, bounds.min, memo);
    // The open end is a left-recursive helper after the required copies: x{2,} becomes x x S with
    // S -> empty | S x. When min equals max neither branch applies and the copies stand alone.
    if (!bounds.max) {
      std::uint32_t star = next_nonterminal_++;
      add_rule(star, {});
      add_rule(star, {Symbol::nonterminal(star), x});
      out.push_back(Symbol::nonterminal(star));
    } else if (*bounds.max > bounds.min) {
      out.push_back(up_to(x, *bounds.max - bounds.min, memo));
    }
    return {std::move(out)};
  }

  // The helpers of one repeat, by count: each count gets its rules once.
  struct CountMemo {
    // Both maps are keyed by count alone, so one memo must serve a single x.
    std::map<std::uint64_t, Symbol> halves, up_to;
  };

  // Exactly n copies of x.
  Alternative power(Symbol x, std::uint64_t n, CountMemo& memo) {
    // Parentheses matter here: this builds n copies of x. A larger count is two uses of a helper
    // for n / 2 and one more x if odd. 35 gives H17 H17 x, with H17 -> H8 H8 x and H8 spelled out
    // as 8 copies.
    if (n <= kSpelledOutCount) return Alternative(n, x);
    auto it = memo.halves.find(n / 2);
    if (it == memo.halves.end())
      it = memo.halves.emplace(n / 2, Symbol::nonterminal(helper({power(x, n / 2, memo)}))).first;
    Alternative out{it->second, it->second};
    if (n % 2 == 1) out.push_back(x);
    return out;
  }

  // 0 to k copies of x (k >= 1), with one derivation per count: below the
  // largest power of two p <= k, a count is one of 0 to p - 1; from p on,
  // p copies and then 0 to k - p more. A parser reading copies keeps one
  // stack per level of this halving that can still hold the count, however
  // many it has read. (Two halves that may each be empty give a count one
  // derivation per way of sharing it out, and the stacks then multiply with
  // every copy read.)
  Symbol up_to(Symbol x, std::uint64_t k, CountMemo& memo) {
    if (auto it = memo.up_to.find(k); it != memo.up_to.end()) return it->second;
    Symbol result = x;
    // Builds a chain from the inside out, each link either empty or one x and the shorter link.
    // For k = 3: S1 -> empty | x, S2 -> empty | x S1, S3 -> empty | x S2. With k = 0 there would
    // be no link to return.
    if (k <= kSpelledOutCount) {
      std::optional<Symbol> shorter;
      for (std::uint64_t j = 1; j <= k; ++j) {
        Alternative more{x};
        if (shorter) more.push_back(*shorter);
        shorter = Symbol::nonterminal(helper({{}, std::move(more)}));
      }
      result = *shorter;
    } else {
      // For k = 20, p is 16: one alternative covers 0 to 15 copies, the other 16 copies and then 0
      // to 4 more. For k = 32, p equals k, so the second alternative is exactly 32 copies with no
      // tail.
      const std::uint64_t p = std::bit_floor(k);
      Alternative fewer{up_to(x, p - 1, memo)};
      Alternative more = power(x, p, memo);
      if (k > p) more.push_back(up_to(x, k - p, memo));
      result = Symbol::nonterminal(helper({std::move(fewer), std::move(more)}));
    }
    memo.up_to.emplace(k, result);
    return result;
  }

  // --------------------------------------------------- separated sequence

  Symbol separated_sequence(const GrammarExpr::SeparatedSequence& seq) {
    // Works from the last item to the first, keeping two helpers for what follows: one after an
    // element was matched, where the next needs a separator, and one before any was. For a, then
    // an optional b, the started helper after a is either the end or a separator, b and the end.
    const std::size_t n = seq.items.size();
    Symbol separator = symbol_of(*seq.separator);
    std::vector<Symbol> elements;
    std::vector<Bounds> bounds;
    for (const auto& item : seq.items) {
      elements.push_back(symbol_of(item.expr));
      bounds.push_back(item.quantifier ? bounds_of(*item.quantifier) : Bounds{1, 1});
    }
    // after[s]: the helper for "items i.. remain", s = an element was matched.
    std::uint32_t after_started = helper({{}});
    std::uint32_t after_fresh = seq.plus_form ? helper({{}}) : helper({});
    for (std::size_t i = n; i-- > 0;) {
      const Bounds& b = bounds[i];
      // Zero copies are covered by the skip alternative in fill, so runs begin at one and a
      // skipped item has a single derivation. A maximum of 0 leaves can_match false and only
      // skipping possible.
      std::uint64_t lo = std::max<std::uint64_t>(b.min, 1);
      bool can_match = !b.max || *b.max >= lo;
      std::optional<Symbol> pair;
      if (can_match) pair = Symbol::nonterminal(helper({{separator, elements[i]}}));
      auto fill = [&](bool started, std::uint32_t next_same) {
        Alternatives out;
        if (b.min == 0) out.push_back({Symbol::nonterminal(next_same)});
        if (can_match) {
          Alternatives runs;
          if (started) {
            runs = repeat_alternatives(*pair, {lo, b.max});
          } else {
            // The first element has no separator before it, so both bounds drop by one for the
            // pairs that follow: 2 to 4 elements are one element and 1 to 3 pairs. can_match
            // ensures the maximum is at least 1.
            std::optional<std::uint64_t> rest_max;
            if (b.max) rest_max = *b.max - 1;
            for (auto& tail : repeat_alternatives(*pair, {lo - 1, rest_max})) {
              Alternative run{elements[i]};
              run.insert(run.end(), tail.begin(), tail.end());
              runs.push_back(std::move(run));
            }
          }
          for (auto& run : runs) {
            run.push_back(Symbol::nonterminal(after_started));
            out.push_back(std::move(run));
          }
        }
        return helper(std::move(out));
      };
      // Both helpers are built before either variable changes. fill reads after_started by
      // reference, and an early update would make the fresh helper continue with this same item
      // instead of the next.
      std::uint32_t started = fill(true, after_started);
      std::uint32_t fresh = fill(false, after_fresh);
      after_started = started;
      after_fresh = fresh;
    }
    return Symbol::nonterminal(after_fresh);
  }

  const NamedGrammar& grammar_;
  GrammarDef def_;
  struct RuleInfo {
    RuleKind kind;
    bool internal;
    std::uint32_t place;  // in names_in_order_
  };
  platform::FlatHashMap<std::string, RuleInfo> rule_info_;
  std::vector<std::string> names_in_order_;
  // By place in names_in_order_: what the walks in rule order would
  // otherwise look up by name again and again.
  struct Place {
    RuleKind kind;
    bool internal;
    // Borrowed from the grammar, or from merged_bodies_ when the name has several rules.
    const GrammarExpr* body;
    std::uint32_t nonterminal = 0;  // parser rules only
  };
  std::vector<Place> places_;
  std::vector<std::uint32_t> rule_places_;  // by rule position
  std::vector<std::unique_ptr<GrammarExpr>> merged_bodies_;
  TerminalBodies terminal_bodies_;
  TerminalBodies all_bodies_;
  std::unique_ptr<TerminalRuleConverter> terminal_converter_;
  std::unique_ptr<TerminalRuleConverter> operand_converter_;
  std::map<std::string, std::uint32_t> nonterminal_ids_;
  platform::FlatHashMap<std::string, std::uint32_t> terminal_rule_ids_;
  std::map<std::string, std::uint32_t> literal_ids_;
  std::map<std::uint32_t, std::uint32_t> special_ids_;
  std::unordered_map<GrammarExpr, std::uint32_t, GrammarExprHash> anonymous_ids_;
  std::string current_rule_;
  // The next free id, shared by named rules, helpers and automaton states; it only grows, so no id
  // is used twice.
  std::uint32_t next_nonterminal_ = 0;
};

}  // namespace

GrammarDef ast_lower(const NamedGrammar& grammar) { return Lowering(grammar).run(); }

std::map<std::uint32_t, std::string> collect_nonterminal_names(
    const std::map<std::string, std::uint32_t>& nonterminal_ids) {
  std::map<std::uint32_t, std::string> out;
  for (const auto& [name, id] : nonterminal_ids) {
    // Names that begin with two underscores are left out: "__a" is dropped, "_a" is kept.
    if (name.size() >= 2 && name[0] == '_' && name[1] == '_') continue;
    out.emplace(id, name);
  }
  return out;
}

}  // namespace quarvel::grammar
