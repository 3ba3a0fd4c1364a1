/*
 * Gives grammar expression trees their value behaviour: deep copying, structural comparison,
 * hashing, literal collection and construction. Copying runs through `Box`, whose copy constructor
 * clones the boxed value and so recurses down the tree. Comparison and hashing are parallel
 * recursive visits over the node variant and must change together, because equal trees have to
 * hash alike. The builders only wrap their arguments in a node and simplify nothing, so a one-item
 * sequence stays a sequence and differs from its item.
 */
#include "grammar/grammar_expr.hpp"

#include "grammar/expr_nfa.hpp"
#include "platform/hash.hpp"

namespace quarvel::grammar {

template <typename T>
Box<T>::Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
// Dereferences the source, so a moved-from box must not be copied. Copying the `T` copies the
// boxes inside it in turn, which makes the copy deep.
template <typename T>
Box<T>::Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
template <typename T>
Box<T>& Box<T>::operator=(const Box& other) {
  // The new copy is finished before the old value is destroyed, so a box can be assigned from one
  // nested inside its own tree, and a throwing copy leaves the target unchanged. The identity test
  // just spares a needless deep copy.
  if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
  return *this;
}
// The `noexcept` matters to containers: with a move that might throw, a growing `std::vector` of
// expressions would deep-copy every subtree instead of moving it.
template <typename T>
Box<T>::Box(Box&&) noexcept = default;
template <typename T>
Box<T>& Box<T>::operator=(Box&&) noexcept = default;
template <typename T>
Box<T>::~Box() = default;

// These must follow the member definitions above and see both types complete, hence the include of
// expr_nfa.hpp. Boxing a further type needs a line here and a matching `extern template` in the
// header.
template class Box<GrammarExpr>;
template class Box<ExprNFA>;

namespace {

// Merges several lambdas into one visitor, and overload resolution picks the one matching the
// active variant.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the base list from the lambdas, whose closure types a caller cannot spell.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Leaves out `min` and `max` unless the kind is `Counted`, just as equality ignores them. The flag
// word separates unbounded from bounded: counted(2, none) adds 0, 2, 0 while counted(2, 5) adds 0,
// 2, 1, 5.
void hash_quantifier(platform::MultiplicativeHasher& h, const RepeatQuantifier& q) {
  h.add_word(static_cast<std::uint64_t>(q.kind));
  if (q.kind != RepeatQuantifier::Kind::Counted) return;
  h.add_word(q.min);
  h.add_word(q.max.has_value() ? 1 : 0);
  if (q.max) h.add_word(*q.max);
}

// Feeds the tree to the hasher in preorder. The variant index goes first, so Epsilon and Any,
// which add nothing else, still differ (4 and 13), as do Subtract and Intersect over the same
// operands.
void hash_into(platform::MultiplicativeHasher& h, const GrammarExpr& expr) {
  h.add_word(expr.node.index());
  std::visit(
      Overloaded{
          [&](const GrammarExpr::Ref& e) { h.add_word(platform::hash_bytes(e.name)); },
          [&](const GrammarExpr::Group& e) { hash_into(h, *e.inner); },
          [&](const GrammarExpr::Seq& e) {
            // The count marks where the sequence ends. Without it, Seq{Seq{a}, b} and Seq{Seq{a,
            // b}} would feed the same words.
            h.add_word(e.items.size());
            for (const auto& item : e.items) hash_into(h, item);
          },
          [&](const GrammarExpr::Choice& e) {
            h.add_word(e.alternatives.size());
            for (const auto& alt : e.alternatives) hash_into(h, alt);
          },
          [&](const GrammarExpr::Epsilon&) {},
          [&](const GrammarExpr::Subtract& e) {
            hash_into(h, *e.left);
            hash_into(h, *e.right);
          },
          [&](const GrammarExpr::Intersect& e) {
            hash_into(h, *e.left);
            hash_into(h, *e.right);
          },
          [&](const GrammarExpr::Repeat& e) {
            hash_quantifier(h, e.quantifier);
            hash_into(h, *e.inner);
          },
          [&](const GrammarExpr::Literal& e) { h.add_word(platform::hash_bytes(e.bytes)); },
          [&](const GrammarExpr::SpecialToken& e) { h.add_word(e.token_id); },
          [&](const GrammarExpr::CharClass& e) {
            h.add_word(platform::hash_bytes(e.text));
            // Packs both flags into one word: negated is bit 0 and utf8 is bit 1, so a class with
            // both set adds 3.
            h.add_word((e.negated ? 1 : 0) | (e.utf8 ? 2 : 0));
          },
          [&](const GrammarExpr::Regex& e) { h.add_word(platform::hash_bytes(e.text)); },
          [&](const GrammarExpr::LexerDfa& e) { h.add_word(lexer_dfa_hash(e.dfa)); },
          [&](const GrammarExpr::Any&) {},
          [&](const GrammarExpr::SeparatedSequence& e) {
            h.add_word(e.items.size());
            for (const auto& item : e.items) {
              hash_into(h, item.expr);
              // Records whether a quantifier follows, so its words cannot be mistaken for the
              // start of the next item.
              h.add_word(item.quantifier.has_value() ? 1 : 0);
              if (item.quantifier) hash_quantifier(h, *item.quantifier);
            }
            hash_into(h, *e.separator);
            h.add_word(e.plus_form ? 1 : 0);
          },
          [&](const GrammarExpr::ExprNFA& e) { h.add_word(expr_nfa_hash(*e.nfa)); },
      },
      expr.node);
}

// Comparing children and item vectors uses `operator==`, which leads back here for each nested
// expression. Order and grouping count: a | b differs from b | a, and Group{a} differs from a.
bool nodes_equal(const GrammarExpr& a, const GrammarExpr& b) {
  // Every `std::get` on `b` below relies on this check; with different variants it would throw.
  if (a.node.index() != b.node.index()) return false;
  return std::visit(
      Overloaded{
          [&](const GrammarExpr::Ref& x) { return x.name == std::get<GrammarExpr::Ref>(b.node).name; },
          [&](const GrammarExpr::Group& x) { return *x.inner == *std::get<GrammarExpr::Group>(b.node).inner; },
          [&](const GrammarExpr::Seq& x) { return x.items == std::get<GrammarExpr::Seq>(b.node).items; },
          [&](const GrammarExpr::Choice& x) {
            return x.alternatives == std::get<GrammarExpr::Choice>(b.node).alternatives;
          },
          [&](const GrammarExpr::Epsilon&) { return true; },
          [&](const GrammarExpr::Subtract& x) {
            const auto& y = std::get<GrammarExpr::Subtract>(b.node);
            return *x.left == *y.left && *x.right == *y.right;
          },
          [&](const GrammarExpr::Intersect& x) {
            const auto& y = std::get<GrammarExpr::Intersect>(b.node);
            return *x.left == *y.left && *x.right == *y.right;
          },
          [&](const GrammarExpr::Repeat& x) {
            const auto& y = std::get<GrammarExpr::Repeat>(b.node);
            return x.quantifier == y.quantifier && *x.inner == *y.inner;
          },
          [&](const GrammarExpr::Literal& x) { return x.bytes == std::get<GrammarExpr::Literal>(b.node).bytes; },
          [&](const GrammarExpr::SpecialToken& x) {
            return x.token_id == std::get<GrammarExpr::SpecialToken>(b.node).token_id;
          },
          [&](const GrammarExpr::CharClass& x) {
            const auto& y = std::get<GrammarExpr::CharClass>(b.node);
            return x.text == y.text && x.negated == y.negated && x.utf8 == y.utf8;
          },
          [&](const GrammarExpr::Regex& x) { return x.text == std::get<GrammarExpr::Regex>(b.node).text; },
          [&](const GrammarExpr::LexerDfa& x) {
            return lexer_dfa_states_equal(x.dfa, std::get<GrammarExpr::LexerDfa>(b.node).dfa);
          },
          [&](const GrammarExpr::Any&) { return true; },
          [&](const GrammarExpr::SeparatedSequence& x) {
            const auto& y = std::get<GrammarExpr::SeparatedSequence>(b.node);
            return x.plus_form == y.plus_form && x.items == y.items && *x.separator == *y.separator;
          },
          [&](const GrammarExpr::ExprNFA& x) {
            return expr_nfa_eq(*x.nfa, *std::get<GrammarExpr::ExprNFA>(b.node).nfa);
          },
      },
      a.node);
}

// Adds to whatever the set already holds, and duplicates collapse. Variants without their own
// lambda land in the generic last one, so a newly added variant would be skipped silently here,
// whereas the hash and equality visitors would fail to compile.
void collect_literals_into(const GrammarExpr& expr, LiteralSet& literals) {
  std::visit(Overloaded{
                 [&](const GrammarExpr::Literal& e) { literals.insert(e.bytes); },
                 [&](const GrammarExpr::Group& e) { collect_literals_into(*e.inner, literals); },
                 [&](const GrammarExpr::Seq& e) {
                   for (const auto& item : e.items) collect_literals_into(item, literals);
                 },
                 [&](const GrammarExpr::Choice& e) {
                   for (const auto& alt : e.alternatives) collect_literals_into(alt, literals);
                 },
                 [&](const GrammarExpr::Repeat& e) { collect_literals_into(*e.inner, literals); },
                 [&](const GrammarExpr::SeparatedSequence& e) {
                   for (const auto& item : e.items) collect_literals_into(item.expr, literals);
                   collect_literals_into(*e.separator, literals);
                 },
                 [&](const GrammarExpr::ExprNFA& e) {
                   for (const auto& symbol : e.nfa->symbols) collect_literals_into(symbol, literals);
                 },
                 [&](const auto&) {},
             },
             expr.node);
}

}  // namespace

// Compares the spelling, not the language matched: optional() and counted(0, 1) are unequal
// although both allow zero or one.
bool RepeatQuantifier::operator==(const RepeatQuantifier& other) const {
  if (kind != other.kind) return false;
  return kind != Kind::Counted || (min == other.min && max == other.max);
}

bool GrammarExpr::operator==(const GrammarExpr& other) const { return nodes_equal(*this, other); }

bool SeparatedItem::operator==(const SeparatedItem& other) const {
  return expr == other.expr && quantifier == other.quantifier;
}

// The by-value return invokes the copy constructor, and the boxes do the deep copying.
GrammarExpr grammar_expr_clone(const GrammarExpr& expr) { return expr; }
bool grammar_expr_eq(const GrammarExpr& a, const GrammarExpr& b) { return nodes_equal(a, b); }

std::uint64_t grammar_expr_hash(const GrammarExpr& expr) {
  platform::MultiplicativeHasher h;
  hash_into(h, expr);
  return h.finish();
}

void collect_expr_literals(const GrammarExpr& expr, LiteralSet& literals) {
  collect_literals_into(expr, literals);
}

// Returns a reference into the argument, so the argument must outlive the result; no copy is made.
// Only outer wrappers go: Group{Group{a}} yields a, while groups deeper inside stay.
const GrammarExpr& strip_groups(const GrammarExpr& expr) {
  const GrammarExpr* current = &expr;
  while (const auto* group = current->as<GrammarExpr::Group>()) current = &*group->inner;
  return *current;
}

// Splits one level only: a | (b | c) gives two entries, a and the group holding b | c. A Choice
// with no alternatives gives an empty list.
std::vector<GrammarExpr> alternatives_of(const GrammarExpr& expr) {
  const GrammarExpr& inner = strip_groups(expr);
  if (const auto* choice = inner.as<GrammarExpr::Choice>()) return choice->alternatives;
  return {inner};
}

GrammarExpr ref_expr(std::string name) { return {GrammarExpr::Ref{std::move(name)}}; }
// `Box(...)` deduces its type from the argument, and the outer braces initialise the `node`
// member. Taking `inner` by value lets callers move a subtree in without a deep copy.
GrammarExpr group_expr(GrammarExpr inner) { return {GrammarExpr::Group{Box(std::move(inner))}}; }
GrammarExpr seq_expr(std::vector<GrammarExpr> items) { return {GrammarExpr::Seq{std::move(items)}}; }
GrammarExpr choice_expr(std::vector<GrammarExpr> alternatives) {
  return {GrammarExpr::Choice{std::move(alternatives)}};
}
GrammarExpr epsilon_expr() { return {GrammarExpr::Epsilon{}}; }
GrammarExpr subtract_expr(GrammarExpr left, GrammarExpr right) {
  return {GrammarExpr::Subtract{Box(std::move(left)), Box(std::move(right))}};
}
GrammarExpr intersect_expr(GrammarExpr left, GrammarExpr right) {
  return {GrammarExpr::Intersect{Box(std::move(left)), Box(std::move(right))}};
}
GrammarExpr repeat_expr(RepeatQuantifier quantifier, GrammarExpr inner) {
  return {GrammarExpr::Repeat{quantifier, Box(std::move(inner))}};
}
GrammarExpr literal_expr(std::string bytes) { return {GrammarExpr::Literal{std::move(bytes)}}; }
GrammarExpr special_token_expr(std::uint32_t token_id) { return {GrammarExpr::SpecialToken{token_id}}; }
GrammarExpr char_class_expr(std::string text, bool negated, bool utf8) {
  return {GrammarExpr::CharClass{std::move(text), negated, utf8}};
}
GrammarExpr regex_expr(std::string text) { return {GrammarExpr::Regex{std::move(text)}}; }
GrammarExpr any_expr() { return {GrammarExpr::Any{}}; }
GrammarExpr separated_sequence_expr(std::vector<SeparatedItem> items, GrammarExpr separator,
                                    bool plus_form) {
  return {GrammarExpr::SeparatedSequence{std::move(items), Box(std::move(separator)), plus_form}};
}
// The qualified name is the automaton record itself; `GrammarExpr::ExprNFA` is the node variant
// that boxes it.
GrammarExpr expr_nfa_expr(grammar::ExprNFA nfa) { return {GrammarExpr::ExprNFA{Box(std::move(nfa))}}; }

}  // namespace quarvel::grammar
