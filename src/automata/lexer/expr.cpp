/*
 * Compares, hashes, prints, queries and splits lexer expression trees, mostly by recursion with
 * one case per node kind. Equality and hashing form a pair: both go by content and visit the same
 * fields, so a change to one has to be matched in the other. Shared nodes may put one subtree in
 * many places, and the two memos, one for hashes and one for rendered texts, key such a subtree by
 * its address so that it is walked once. The splitting and stripping functions at the end take
 * operands or items off a tree and leave the input unchanged.
 */
#include "platform/byte_escape.hpp"
#include "automata/lexer/expr.hpp"
#include "automata/lexer/shared_expr_hashes.hpp"
#include "automata/lexer/internal/expr_hash.hpp"

#include <cstdio>

#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"

namespace quarvel::automata::lexer {

// The box is the sole owner of its expression on the heap.
ExprBox::ExprBox(Expr value) : ptr_(std::make_unique<Expr>(std::move(value))) {}
// Copies the whole expression rather than the pointer, so later changes to one box don't show in
// the other. The source must still own an expression: a box that has been moved from holds null
// and can't be copied.
ExprBox::ExprBox(const ExprBox& other) : ptr_(std::make_unique<Expr>(*other.ptr_)) {}
ExprBox::ExprBox(ExprBox&&) noexcept = default;
ExprBox& ExprBox::operator=(const ExprBox& other) {
  // The new copy is built before the old expression is released, so `other` may lie inside the
  // tree being replaced, and a copy that throws leaves this box as it was. The self check just
  // saves a needless copy.
  if (this != &other) ptr_ = std::make_unique<Expr>(*other.ptr_);
  return *this;
}
ExprBox& ExprBox::operator=(ExprBox&&) noexcept = default;
// Destroying a unique_ptr needs the full type, so this must stay where Expr is complete.
ExprBox::~ExprBox() = default;

namespace {

// Order counts: a Choice of a, b is not equal to a Choice of b, a.
bool lists_eq(const std::vector<Expr>& a, const std::vector<Expr>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!lexer_expr_eq(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

// Equality of structure, not of matched language. A Shared node differs from the expression it
// wraps, and a Seq holding one item differs from that item.
bool lexer_expr_eq(const Expr& a, const Expr& b) {
  // Once the alternatives agree, each case can dereference the `as` result of both sides.
  if (a.node.index() != b.node.index()) return false;
  switch (a.kind()) {
    case ExprKind::U8Seq: return a.as<Expr::U8Seq>()->bytes == b.as<Expr::U8Seq>()->bytes;
    case ExprKind::U8Class: return a.as<Expr::U8Class>()->set == b.as<Expr::U8Class>()->set;
    case ExprKind::Dfa: {
      const SharedDfa& x = a.as<Expr::Dfa>()->dfa;
      const SharedDfa& y = b.as<Expr::Dfa>()->dfa;
      // Settles both the same DFA and two null pointers, so a null found on the next line means
      // that just one side is null.
      if (x == y) return true;
      if (!x || !y) return false;
      return lexer_dfa_eq(*x, *y);
    }
    case ExprKind::Intersect: {
      const auto* x = a.as<Expr::Intersect>();
      const auto* y = b.as<Expr::Intersect>();
      return lexer_expr_eq(*x->expr, *y->expr) && lexer_expr_eq(*x->intersect, *y->intersect);
    }
    case ExprKind::Seq: return lists_eq(a.as<Expr::Seq>()->items, b.as<Expr::Seq>()->items);
    case ExprKind::Choice: return lists_eq(a.as<Expr::Choice>()->items, b.as<Expr::Choice>()->items);
    case ExprKind::Exclude: {
      const auto* x = a.as<Expr::Exclude>();
      const auto* y = b.as<Expr::Exclude>();
      return lexer_expr_eq(*x->expr, *y->expr) && lexer_expr_eq(*x->exclude, *y->exclude);
    }
    case ExprKind::Repeat: {
      const auto* x = a.as<Expr::Repeat>();
      const auto* y = b.as<Expr::Repeat>();
      return lexer_expr_eq(*x->expr, *y->expr) && x->min == y->min && x->max == y->max;
    }
    case ExprKind::Shared: {
      const auto& x = a.as<Expr::Shared>()->expr;
      const auto& y = b.as<Expr::Shared>()->expr;
      // Two nodes sharing one expression are equal without walking it, which saves repeated walks
      // of large shared subtrees.
      if (x == y) return true;
      if (!x || !y) return false;
      return lexer_expr_eq(*x, *y);
    }
    case ExprKind::Epsilon: return true;
  }
  return false;
}

namespace {

// Variant number first, then the payload in declaration order. U8Class
// hashes its four 64-bit words (lo low, lo high, hi low, hi high); Dfa its
// content hash (never the pointer, since equality is by content). With a
// memo, a Shared node enters by its wrapped expression's hash, taken once.
// `dfa_hash` gives a Dfa node's content hash: `hash_lexer_dfa` itself, or
// a caller's store of its values. It is a type of its own, so the plain
// walk (most hashing) carries nothing more than it needs.
using DfaHashFn = std::function<std::uint64_t(const SharedDfa&)>;
struct PlainDfaHash {
  std::uint64_t operator()(const SharedDfa& d) const { return hash_lexer_dfa(*d); }
};
// Borrows the caller's function, which must outlive the walk.
struct KnownDfaHash {
  const DfaHashFn* known;
  std::uint64_t operator()(const SharedDfa& d) const { return (*known)(d); }
};
// A Shared node feeds one word with a memo but the whole inner sequence without one, so hashes
// from the two modes must not be compared with each other. The memo branch goes through
// SharedExprHashes, which uses PlainDfaHash; a caller's own `dfa_hash` would therefore not reach
// DFAs below a Shared node if both were passed.
template <typename DfaHash = PlainDfaHash>
void hash_into(platform::MultiplicativeHasher& h, const Expr& e, SharedExprHashes* memo = nullptr,
               DfaHash dfa_hash = {}) {
  h.add_word(static_cast<std::uint64_t>(e.kind()));
  switch (e.kind()) {
    case ExprKind::U8Seq: h.add_bytes(e.as<Expr::U8Seq>()->bytes); return;
    case ExprKind::U8Class: {
      const U8Set& s = e.as<Expr::U8Class>()->set;
      h.add_word(static_cast<std::uint64_t>(s.lo));
      h.add_word(static_cast<std::uint64_t>(s.lo >> 64));
      h.add_word(static_cast<std::uint64_t>(s.hi));
      h.add_word(static_cast<std::uint64_t>(s.hi >> 64));
      return;
    }
    case ExprKind::Dfa: {
      const SharedDfa& d = e.as<Expr::Dfa>()->dfa;
      // A null DFA enters as 0 and is kept from `dfa_hash`, since PlainDfaHash dereferences its
      // argument.
      h.add_word(d ? dfa_hash(d) : 0);
      return;
    }
    case ExprKind::Intersect:
      hash_into(h, *e.as<Expr::Intersect>()->expr, memo, dfa_hash);
      hash_into(h, *e.as<Expr::Intersect>()->intersect, memo, dfa_hash);
      return;
    case ExprKind::Seq:
    case ExprKind::Choice: {
      const auto& items = e.kind() == ExprKind::Seq ? e.as<Expr::Seq>()->items : e.as<Expr::Choice>()->items;
      // The count marks where a list ends. Without it, Seq[Seq[a], b] and Seq[Seq[a, b]] would
      // feed the same words: Seq, Seq, a, b.
      h.add_word(items.size());
      for (const Expr& item : items) hash_into(h, item, memo, dfa_hash);
      return;
    }
    case ExprKind::Exclude:
      hash_into(h, *e.as<Expr::Exclude>()->expr, memo, dfa_hash);
      hash_into(h, *e.as<Expr::Exclude>()->exclude, memo, dfa_hash);
      return;
    case ExprKind::Repeat: {
      const auto* r = e.as<Expr::Repeat>();
      hash_into(h, *r->expr, memo, dfa_hash);
      h.add_word(r->min);
      // The flag keeps a missing maximum apart from a present one: {2,} feeds 2, 0 while {2,5}
      // feeds 2, 1, 5.
      h.add_word(r->max.has_value() ? 1 : 0);
      if (r->max) h.add_word(*r->max);
      return;
    }
    case ExprKind::Shared: {
      const auto& inner = e.as<Expr::Shared>()->expr;
      if (!inner) return;
      if (memo) {
        h.add_word(memo->of(*inner));
        return;
      }
      hash_into(h, *inner, nullptr, dfa_hash);
      return;
    }
    case ExprKind::Epsilon: return;
  }
}

}  // namespace

std::uint64_t hash_lexer_expr(const Expr& expr) {
  platform::MultiplicativeHasher h;
  hash_into(h, expr);
  return h.finish();
}

// Equals hash_lexer_expr as long as `dfa_hash` returns what hash_lexer_dfa would for each DFA. The
// function must not be empty, as calling an empty std::function throws.
std::uint64_t internal::hash_lexer_expr_with(const Expr& expr, const DfaHashFn& dfa_hash) {
  platform::MultiplicativeHasher h;
  hash_into(h, expr, nullptr, KnownDfaHash{&dfa_hash});
  return h.finish();
}

// The key is the address of the wrapped expression, so that expression must stay alive and
// unchanged while this object is in use. Another expression later placed at the same address would
// get the old hash.
std::uint64_t SharedExprHashes::of(const Expr& wrapped) {
  if (const auto it = known_.find(&wrapped); it != known_.end()) return it->second;
  // Hashing can come back into `of` for nested Shared nodes and add entries to `known_`, so the
  // iterator from the lookup is not used after this point.
  const std::uint64_t value = hash(wrapped);
  known_.emplace(&wrapped, value);
  return value;
}

// The root's own hash is not stored; what gets remembered are the expressions wrapped by Shared
// nodes below it.
std::uint64_t SharedExprHashes::hash(const Expr& expr) {
  platform::MultiplicativeHasher h;
  hash_into(h, expr, this);
  return h.finish();
}

// ---- display and debug forms ----

namespace {

void append_escaped_bytes(std::string& out, const std::string& bytes) {
  platform::append_escaped_bytes(out, bytes, platform::HexCase::Upper);
}

// Gives counts rather than content, so different DFAs can print alike, and a null DFA prints the
// same as one with no states and no groups.
void append_dfa_summary(std::string& out, const SharedDfa& dfa, bool debug) {
  out += debug ? "Dfa(states=" : "<dfa states=";
  out += std::to_string(dfa ? dfa->states.size() : 0);
  out += " groups=";
  out += std::to_string(dfa ? dfa->group_id_to_u8set.size() : 0);
  out += debug ? ")" : ">";
}

// Where a shared object's text already sits: text `text` of the list being
// rendered, from `offset`. Texts are only appended to while the list is
// rendered, so a span stays valid.
struct SharedText {
  std::size_t text;
  std::size_t offset;
  std::size_t size;
};

// `current` must be the index of the string being written, because new spans are recorded against
// it. Keys are addresses, so the rendered expressions must outlive the memo.
struct DisplayMemo {
  std::vector<std::string>& texts;
  std::size_t current = 0;
  platform::FlatHashMap<std::uintptr_t, SharedText, platform::MultiplicativeHash> shared;
};

// With a memo, `out` has to be `memo->texts[memo->current]`, or the recorded offsets would point
// into the wrong string. The text is the same with and without a memo, and a Shared node leaves no
// mark of its own in it.
void display_into(std::string& out, const Expr& e, DisplayMemo* memo = nullptr) {
  switch (e.kind()) {
    case ExprKind::U8Seq:
      out += '"';
      append_escaped_bytes(out, e.as<Expr::U8Seq>()->bytes);
      out += '"';
      return;
    case ExprKind::U8Class: u8_set_display_into(out, e.as<Expr::U8Class>()->set); return;
    case ExprKind::Dfa: append_dfa_summary(out, e.as<Expr::Dfa>()->dfa, false); return;
    case ExprKind::Intersect:
    case ExprKind::Exclude: {
      const bool is_intersect = e.kind() == ExprKind::Intersect;
      const Expr& left = is_intersect ? *e.as<Expr::Intersect>()->expr : *e.as<Expr::Exclude>()->expr;
      const Expr& right =
          is_intersect ? *e.as<Expr::Intersect>()->intersect : *e.as<Expr::Exclude>()->exclude;
      out += '(';
      display_into(out, left, memo);
      out += is_intersect ? " & " : " - ";
      display_into(out, right, memo);
      out += ')';
      return;
    }
    case ExprKind::Seq:
    case ExprKind::Choice: {
      const bool is_seq = e.kind() == ExprKind::Seq;
      const auto& items = is_seq ? e.as<Expr::Seq>()->items : e.as<Expr::Choice>()->items;
      out += '(';
      // Keeps an empty Choice, "(|)", apart from an empty Seq, "()".
      if (!is_seq && items.empty()) out += '|';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += is_seq ? " " : " | ";
        display_into(out, items[i], memo);
      }
      out += ')';
      return;
    }
    case ExprKind::Repeat: {
      const auto* r = e.as<Expr::Repeat>();
      display_into(out, *r->expr, memo);
      // An exact count prints once: min 2 with max 2 gives {2}, with no max {2,} and with max 5
      // {2,5}.
      out += '{';
      out += std::to_string(r->min);
      if (!r->max) {
        out += ',';
      } else if (*r->max != r->min) {
        out += ',';
        out += std::to_string(*r->max);
      }
      out += '}';
      return;
    }
    case ExprKind::Shared: {
      const auto& inner = e.as<Expr::Shared>()->expr;
      if (!inner) return;
      if (memo == nullptr) {
        display_into(out, *inner);
        return;
      }
      const auto key = reinterpret_cast<std::uintptr_t>(inner.get());
      if (auto it = memo->shared.find(key); it != memo->shared.end()) {
        const SharedText span = it->second;
        // The span may lie in `out` itself; append copies before it frees.
        out.append(memo->texts[span.text], span.offset, span.size);
        return;
      }
      // The offset must be taken before the inner text is written. In a Seq of "a" and a shared
      // "b", the text so far is ("a" plus a space, so the span starts at 5 and has size 3 for the
      // quoted b.
      const std::size_t offset = out.size();
      display_into(out, *inner, memo);
      // Entered after rendering, when the size is known. Nested Shared nodes have by then added
      // their own spans to the same map.
      memo->shared.emplace(key, SharedText{memo->current, offset, out.size() - offset});
      return;
    }
    case ExprKind::Epsilon: out += "<epsilon>"; return;
  }
}

// Declared ahead because debug_into and debug_list call each other.
void debug_list(std::string& out, const std::vector<Expr>& items);

// Unlike the display form, this keeps Shared nodes visible, a null one as "Shared()". There is no
// memo, so a shared subtree is written out again at each place it occurs.
void debug_into(std::string& out, const Expr& e) {
  switch (e.kind()) {
    case ExprKind::U8Seq:
      out += "U8Seq(\"";
      append_escaped_bytes(out, e.as<Expr::U8Seq>()->bytes);
      out += "\")";
      return;
    case ExprKind::U8Class:
      out += "U8Class(";
      u8_set_display_into(out, e.as<Expr::U8Class>()->set);
      out += ')';
      return;
    case ExprKind::Dfa: append_dfa_summary(out, e.as<Expr::Dfa>()->dfa, true); return;
    case ExprKind::Intersect:
      out += "Intersect { expr: ";
      debug_into(out, *e.as<Expr::Intersect>()->expr);
      out += ", intersect: ";
      debug_into(out, *e.as<Expr::Intersect>()->intersect);
      out += " }";
      return;
    case ExprKind::Seq:
      out += "Seq(";
      debug_list(out, e.as<Expr::Seq>()->items);
      out += ')';
      return;
    case ExprKind::Choice:
      out += "Choice(";
      debug_list(out, e.as<Expr::Choice>()->items);
      out += ')';
      return;
    case ExprKind::Exclude:
      out += "Exclude { expr: ";
      debug_into(out, *e.as<Expr::Exclude>()->expr);
      out += ", exclude: ";
      debug_into(out, *e.as<Expr::Exclude>()->exclude);
      out += " }";
      return;
    case ExprKind::Repeat: {
      const auto* r = e.as<Expr::Repeat>();
      out += "Repeat { expr: ";
      debug_into(out, *r->expr);
      out += ", min: " + std::to_string(r->min) + ", max: ";
      out += r->max ? "Some(" + std::to_string(*r->max) + ")" : std::string("None");
      out += " }";
      return;
    }
    case ExprKind::Shared: {
      out += "Shared(";
      const auto& inner = e.as<Expr::Shared>()->expr;
      if (inner) debug_into(out, *inner);
      out += ')';
      return;
    }
    case ExprKind::Epsilon: out += "Epsilon"; return;
  }
}

void debug_list(std::string& out, const std::vector<Expr>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    debug_into(out, items[i]);
  }
  out += ']';
}

}  // namespace

std::string expr_display(const Expr& expr) {
  std::string out;
  display_into(out, expr);
  return out;
}

std::vector<std::string> expr_displays(const std::vector<const Expr*>& exprs) {
  // Sized once, before rendering: growing the vector later could move the strings while
  // display_into holds a reference to one of them.
  std::vector<std::string> texts(exprs.size());
  DisplayMemo memo{texts};
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    // A null entry leaves an empty string in its place, so results keep the indexes of the input.
    if (exprs[i] == nullptr) continue;
    memo.current = i;
    display_into(texts[i], *exprs[i], &memo);
  }
  return texts;
}

std::string expr_debug(const Expr& expr) {
  std::string out;
  debug_into(out, expr);
  return out;
}

// ---- structural queries ----

namespace {

// Null for a node that is neither Seq nor Choice, so callers either test the result or check the
// kind first.
const std::vector<Expr>* items_of(const Expr& e) {
  if (const auto* s = e.as<Expr::Seq>()) return &s->items;
  if (const auto* c = e.as<Expr::Choice>()) return &c->items;
  return nullptr;
}

}  // namespace

// Tells whether the expression matches the empty input, worked out from the tree alone except at a
// Dfa node, where the states are consulted.
bool expr_is_nullable(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::U8Seq: return e.as<Expr::U8Seq>()->bytes.empty();
    case ExprKind::U8Class: return false;
    case ExprKind::Dfa: {
      const SharedDfa& d = e.as<Expr::Dfa>()->dfa;
      if (!d || d->states.empty()) return false;
      const std::uint32_t start = 0;
      // State 0 is the start. Its epsilon closure is searched because a finalizer may sit on a
      // state reached without reading a byte; a finalizer of any group counts.
      for (std::uint32_t q : epsilon_closure(*d, std::span<const std::uint32_t>(&start, 1))) {
        if (d->states[q].finalizers.any()) return true;
      }
      return false;
    }
    case ExprKind::Intersect:
      return expr_is_nullable(*e.as<Expr::Intersect>()->expr) &&
             expr_is_nullable(*e.as<Expr::Intersect>()->intersect);
    case ExprKind::Seq:
      // Each item must be nullable, so an empty Seq is nullable, while an empty Choice below has
      // no alternative to match and is not.
      for (const Expr& item : e.as<Expr::Seq>()->items) {
        if (!expr_is_nullable(item)) return false;
      }
      return true;
    case ExprKind::Choice:
      for (const Expr& item : e.as<Expr::Choice>()->items) {
        if (expr_is_nullable(item)) return true;
      }
      return false;
    case ExprKind::Exclude:
      return expr_is_nullable(*e.as<Expr::Exclude>()->expr) &&
             !expr_is_nullable(*e.as<Expr::Exclude>()->exclude);
    case ExprKind::Repeat: {
      const auto* r = e.as<Expr::Repeat>();
      // An impossible range such as {3,1} matches nothing, not even the empty input, so this test
      // must come before the one on `min`.
      if (r->max && *r->max < r->min) return false;
      return r->min == 0 || expr_is_nullable(*r->expr);
    }
    case ExprKind::Shared: {
      const auto& inner = e.as<Expr::Shared>()->expr;
      return inner && expr_is_nullable(*inner);
    }
    case ExprKind::Epsilon: return true;
  }
  return false;
}

// Counts the tree as if shared parts were written out: a Seq of two Shared nodes over the same
// literal gives 1 + 2 + 2 = 5. A Dfa counts as one node whatever its number of states.
std::uint64_t expr_node_count(const Expr& e) {
  std::uint64_t n = 1;
  if (const auto* items = items_of(e)) {
    for (const Expr& item : *items) n += expr_node_count(item);
  } else if (const auto* x = e.as<Expr::Intersect>()) {
    n += expr_node_count(*x->expr) + expr_node_count(*x->intersect);
  } else if (const auto* x = e.as<Expr::Exclude>()) {
    n += expr_node_count(*x->expr) + expr_node_count(*x->exclude);
  } else if (const auto* r = e.as<Expr::Repeat>()) {
    n += expr_node_count(*r->expr);
  } else if (const auto* s = e.as<Expr::Shared>()) {
    if (s->expr) n += expr_node_count(*s->expr);
  }
  return n;
}

// Searches at any depth and through Shared nodes, whereas top_group_op looks just at the top.
bool expr_contains_group_op(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Intersect:
    case ExprKind::Exclude: return true;
    case ExprKind::Seq:
    case ExprKind::Choice:
      for (const Expr& item : *items_of(e)) {
        if (expr_contains_group_op(item)) return true;
      }
      return false;
    case ExprKind::Repeat: return expr_contains_group_op(*e.as<Expr::Repeat>()->expr);
    case ExprKind::Shared: {
      const auto& inner = e.as<Expr::Shared>()->expr;
      return inner && expr_contains_group_op(*inner);
    }
    default: return false;
  }
}

// The Shared node itself is enough, even when it wraps null.
bool expr_contains_shared(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Shared: return true;
    case ExprKind::Intersect:
      return expr_contains_shared(*e.as<Expr::Intersect>()->expr) ||
             expr_contains_shared(*e.as<Expr::Intersect>()->intersect);
    case ExprKind::Exclude:
      return expr_contains_shared(*e.as<Expr::Exclude>()->expr) ||
             expr_contains_shared(*e.as<Expr::Exclude>()->exclude);
    case ExprKind::Seq:
    case ExprKind::Choice:
      for (const Expr& item : *items_of(e)) {
        if (expr_contains_shared(item)) return true;
      }
      return false;
    case ExprKind::Repeat: return expr_contains_shared(*e.as<Expr::Repeat>()->expr);
    default: return false;
  }
}

namespace {

// The group operation at `e`, looking through a Shared node only when it
// wraps one.
const Expr* top_group_op(const Expr& e) {
  if (e.kind() == ExprKind::Intersect || e.kind() == ExprKind::Exclude) return &e;
  if (const auto* s = e.as<Expr::Shared>()) {
    // One wrapper is looked through, not several: a Shared around another Shared around an
    // Intersect yields null and ends the walk in split_top_level_group_op_views.
    if (s->expr && (s->expr->kind() == ExprKind::Intersect || s->expr->kind() == ExprKind::Exclude)) {
      return s->expr.get();
    }
  }
  return nullptr;
}

}  // namespace

// The views point into `expr`, which must outlive them. Right operands are kept whole, even when
// they are group operations themselves. With no operation at the top, `base` is `expr` itself,
// including any Shared wrapper.
TopLevelGroupOpViews split_top_level_group_op_views(const Expr& expr) {
  // Walk down the left operands, then append the right operands bottom-up,
  // so the operands of inner nodes come first.
  std::vector<const Expr*> chain;
  const Expr* cur = &expr;
  while (const Expr* op = top_group_op(*cur)) {
    chain.push_back(op);
    cur = op->kind() == ExprKind::Intersect ? &*op->as<Expr::Intersect>()->expr
                                            : &*op->as<Expr::Exclude>()->expr;
  }
  TopLevelGroupOpViews out;
  out.base = cur;
  // `chain` runs from the outermost operation inwards, hence the reverse walk. For ((A - B) & C) -
  // D the base is A, the exclusions are B, D and the intersections are C. Sorting into two lists
  // loses the order between the kinds but not the meaning, as (A - B) & C equals (A & C) - B.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (const auto* x = (*it)->as<Expr::Intersect>()) {
      out.intersections.push_back(&*x->intersect);
    } else {
      out.exclusions.push_back(&*(*it)->as<Expr::Exclude>()->exclude);
    }
  }
  return out;
}

// Copies what the views point to, so the result doesn't depend on the lifetime of `expr`.
TopLevelGroupOps split_top_level_group_ops(const Expr& expr) {
  const TopLevelGroupOpViews views = split_top_level_group_op_views(expr);
  TopLevelGroupOps out{*views.base, {}, {}};
  for (const Expr* x : views.exclusions) out.exclusions.push_back(*x);
  for (const Expr* x : views.intersections) out.intersections.push_back(*x);
  return out;
}

// Each entry must be a non-empty U8Seq directly, not inside a Shared node. Output matches input by
// index and duplicates are kept.
std::vector<Expr> strip_first_literal_byte(const std::vector<Expr>& literals) {
  std::vector<Expr> out;
  out.reserve(literals.size());
  for (const Expr& e : literals) {
    const auto* seq = e.as<Expr::U8Seq>();
    if (!seq || seq->bytes.empty()) {
      // This call must not return, because the code after it dereferences `seq`.
      internal_stop("internal error: entered unreachable code: literal choice was validated above");
    }
    // "ab" becomes "b", while a single byte becomes Epsilon rather than an empty U8Seq; the two
    // are nullable alike but compare unequal.
    out.push_back(seq->bytes.size() == 1 ? Expr::epsilon() : Expr::u8_seq(seq->bytes.substr(1)));
  }
  return out;
}

namespace {

// Removes any depth of nested Shared nodes. At one that wraps null it stops and returns that node,
// so the result is still a valid reference.
const Expr& through_shared(const Expr& e) {
  const Expr* cur = &e;
  while (const auto* s = cur->as<Expr::Shared>()) {
    if (!s->expr) break;
    cur = s->expr.get();
  }
  return *cur;
}

// Drops the first or last item of each expression and returns one result per input, in order. From
// Seq[a, b, c] it makes Seq[b, c] or Seq[a, b].
std::vector<Expr> strip_items(const std::vector<Expr>& exprs, bool first) {
  std::vector<Expr> out;
  out.reserve(exprs.size());
  for (const Expr& e : exprs) {
    const auto* seq = through_shared(e).as<Expr::Seq>();
    // An expression that isn't a Seq counts as a single item, so removing it leaves Epsilon, as
    // for a Seq of one item or none.
    if (!seq || seq->items.size() <= 1) {
      out.push_back(Expr::epsilon());
    } else if (seq->items.size() == 2) {
      // The one remaining item is returned bare, since a Seq of one item would compare and hash
      // differently from the item.
      out.push_back(seq->items[first ? 1 : 0]);
    } else {
      out.push_back(first ? Expr::seq({seq->items.begin() + 1, seq->items.end()})
                          : Expr::seq({seq->items.begin(), seq->items.end() - 1}));
    }
  }
  return out;
}

}  // namespace

std::vector<Expr> strip_first_items(const std::vector<Expr>& exprs) { return strip_items(exprs, true); }
std::vector<Expr> strip_last_items(const std::vector<Expr>& exprs) { return strip_items(exprs, false); }

}  // namespace quarvel::automata::lexer
