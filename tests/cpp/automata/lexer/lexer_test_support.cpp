/*
 * Provides a slow, direct matcher for expressions, along with helpers to run compiled DFAs and
 * generate random trees for the lexer tests. The matcher passes sets of end positions from node to
 * node: reference_ends gives all ends of a match from one start, and step_all carries a whole set
 * of starts through the next item. It steps Dfa nodes with its own walk, so an error in the
 * library's stepping is not repeated in the expected result. run_dfa and accepted_groups, in
 * contrast, use the library's stepping.
 */
#include "lexer_test_support.hpp"

#include <functional>

namespace quarvel::automata::lexer::testing {

namespace {

// A naive NFA-style run of a DFA node (its own closure walk, no library
// stepping): positions j where some reached state has a finalizer.
Ends dfa_node_ends(const DFA& d, const std::string& s, std::size_t i) {
  Ends out;
  if (d.states.empty()) return out;
  std::set<std::uint32_t> cur;
  std::function<void(std::uint32_t)> add = [&](std::uint32_t q) {
    // The insert doubles as a visited check, so cycles of epsilon moves end. Targets past the last
    // state are ignored.
    if (q >= d.states.size() || !cur.insert(q).second) return;
    for (std::uint32_t t : d.states[q].epsilon_targets) add(t);
  };
  add(0);
  // Ends are recorded before a byte is read, so i itself is an end if the start closure holds a
  // finalizer. The break at s.size() comes before s[j] is read.
  for (std::size_t j = i;; ++j) {
    for (std::uint32_t q : cur) {
      if (d.states[q].finalizers.any()) out.insert(j);
    }
    if (j == s.size() || cur.empty()) break;
    std::set<std::uint32_t> prev;
    // Empties cur, which add fills by reference, so the next state set starts fresh while prev
    // keeps the old one.
    prev.swap(cur);
    for (std::uint32_t q : prev) {
      for (const DfaTransition& t : d.states[q].transitions) {
        if (t.byte == static_cast<std::uint8_t>(s[j])) add(t.target);
      }
    }
  }
  return out;
}

// An empty set of starts gives an empty result, so once an item of a sequence fails, the rest
// cannot revive it.
Ends step_all(const Expr& e, const std::string& s, const Ends& from) {
  Ends out;
  for (std::size_t p : from) {
    Ends r = reference_ends(e, s, p);
    out.insert(r.begin(), r.end());
  }
  return out;
}

}  // namespace

// Returns every position where a match starting at i can end; an empty set means no match. The
// choice of "a" and "ab" on "ab" from 0 gives {1, 2}. i must not be past the end of s, and the
// pointers inside nodes must not be null.
Ends reference_ends(const Expr& e, const std::string& s, std::size_t i) {
  switch (e.kind()) {
    case ExprKind::U8Seq: {
      const std::string& b = e.as<Expr::U8Seq>()->bytes;
      if (s.compare(i, b.size(), b) == 0 && i + b.size() <= s.size()) return {i + b.size()};
      return {};
    }
    case ExprKind::U8Class:
      if (i < s.size() && e.as<Expr::U8Class>()->set.contains(static_cast<std::uint8_t>(s[i]))) return {i + 1};
      return {};
    case ExprKind::Dfa: return dfa_node_ends(*e.as<Expr::Dfa>()->dfa, s, i);
    case ExprKind::Intersect: {
      Ends a = reference_ends(*e.as<Expr::Intersect>()->expr, s, i);
      Ends b = reference_ends(*e.as<Expr::Intersect>()->intersect, s, i);
      Ends out;
      // Both sides start at i, so equal ends mean that they matched the same span.
      for (std::size_t p : a) {
        if (b.count(p)) out.insert(p);
      }
      return out;
    }
    case ExprKind::Exclude: {
      Ends a = reference_ends(*e.as<Expr::Exclude>()->expr, s, i);
      Ends b = reference_ends(*e.as<Expr::Exclude>()->exclude, s, i);
      Ends out;
      // Removes spans, not whole matches: ends {1, 2} without {2} leave {1}.
      for (std::size_t p : a) {
        if (!b.count(p)) out.insert(p);
      }
      return out;
    }
    case ExprKind::Seq: {
      // An empty sequence returns {i} and matches the empty string, whereas an empty choice
      // matches nothing.
      Ends cur = {i};
      for (const Expr& item : e.as<Expr::Seq>()->items) cur = step_all(item, s, cur);
      return cur;
    }
    case ExprKind::Choice: {
      Ends out;
      for (const Expr& item : e.as<Expr::Choice>()->items) {
        Ends r = reference_ends(item, s, i);
        out.insert(r.begin(), r.end());
      }
      return out;
    }
    case ExprKind::Repeat: {
      const auto* r = e.as<Expr::Repeat>();
      if (r->max && *r->max < r->min) return {};
      Ends cur = {i};
      for (std::uint64_t k = 0; k < r->min; ++k) cur = step_all(*r->expr, s, cur);
      // Fewer than min copies do not count, so collecting starts only after the mandatory ones.
      Ends out = cur;
      // Further copies, up to max or until no new end appears.
      for (std::uint64_t k = r->min; !r->max || k < *r->max; ++k) {
        cur = step_all(*r->expr, s, cur);
        const std::size_t before = out.size();
        out.insert(cur.begin(), cur.end());
        // Stopping is correct here: if a round adds no new end, a further copy can only lead to
        // ends already collected. For "a" repeated without limit on "aa", the ends grow from {0}
        // to {0, 1, 2}, and the next round adds nothing.
        if (out.size() == before && !r->max) break;
        if (cur.empty()) break;
        // Keeps a very large max from costing that many rounds when the ends no longer grow.
        if (k > s.size() + r->min + 2 && out.size() == before) break;
      }
      return out;
    }
    case ExprKind::Shared: return reference_ends(*e.as<Expr::Shared>()->expr, s, i);
    case ExprKind::Epsilon: return {i};
  }
  return {};
}

std::vector<std::string> all_strings(const std::string& alphabet, std::size_t max_len) {
  std::vector<std::string> out = {""};
  std::size_t from = 0;
  for (std::size_t len = 1; len <= max_len; ++len) {
    const std::size_t to = out.size();
    // Extends just the strings of the previous length. to is fixed beforehand because out grows
    // inside the loop. For "ab" and max_len 2 the result has 1 + 2 + 4 = 7 strings, shortest
    // first.
    for (std::size_t k = from; k < to; ++k) {
      for (char c : alphabet) out.push_back(out[k] + c);
    }
    from = to;
  }
  return out;
}

StateSet run_dfa(const DFA& dfa, const std::string& s) {
  const std::uint32_t start = 0;
  StateSet cur = epsilon_closure(dfa, std::span<const std::uint32_t>(&start, 1));
  for (char c : s) {
    // No state is left to step from, so the remaining bytes cannot change the outcome.
    if (cur.empty()) break;
    cur = step_states(dfa, cur, static_cast<std::uint8_t>(c));
  }
  return cur;
}

std::set<std::uint64_t> accepted_groups(const DFA& dfa, const std::string& s) {
  std::set<std::uint64_t> out;
  // Collects groups only from the states reached after the whole of s, so a group that accepts
  // just a prefix is not reported.
  for (std::uint32_t q : run_dfa(dfa, s)) dfa.states[q].finalizers.for_each([&](std::uint64_t g) { out.insert(g); });
  return out;
}

// Returns an empty string if f finishes normally. Exceptions other than InternalStop pass through
// to the caller.
std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalStop& e) {
    return e.what();
  }
  return "";
}

DFA blank_dfa(std::size_t n, std::size_t groups) {
  DFA d;
  d.states.resize(n);
  d.group_id_to_u8set.assign(groups, U8Set{});
  for (DfaState& s : d.states) {
    // Both sets are sized to groups even though empty, since set length takes part in DFA
    // equality.
    s.finalizers = bitset_new_zeroed(groups);
    s.possible_future = bitset_new_zeroed(groups);
  }
  return d;
}

Expr RandomExprs::make(int depth) {
  static const std::string alphabet = "abc\xF0";
  const std::uint32_t leaf_kinds = 4;
  // At depth 0 only the four leaf kinds can be drawn, which ends the recursion. Otherwise k runs
  // from 0 to 10, and 10 falls to the default, a sequence of two.
  const std::uint32_t k = depth <= 0 ? pick(leaf_kinds) : pick(leaf_kinds + 7);
  const auto byte = [&] { return alphabet[pick(alphabet.size())]; };
  switch (k) {
    case 0: {
      std::string b;
      for (std::uint32_t n = pick(3); n > 0; --n) b += byte();
      return Expr::u8_seq(b);
    }
    case 1: {
      U8Set set;
      for (char c : alphabet) {
        if (pick(2)) set.insert(static_cast<std::uint8_t>(c));
      }
      return Expr::u8_class(set);
    }
    case 2: return Expr::epsilon();
    case 3: {
      // A small Dfa node, sometimes with an epsilon move and two groups.
      DFA d = compile_plan(GroupOpLowering{{Expr::u8_seq(std::string(1, byte())), Expr::u8_seq(std::string(2, byte()))},
                                           std::nullopt, {}, {}, 2});
      // The extra move puts the last state into the start closure, so the node may match in ways
      // its two literals alone would not.
      if (pick(2) && d.states.size() > 1) d.states[0].epsilon_targets.push_back(static_cast<std::uint32_t>(d.states.size() - 1));
      return Expr::dfa(std::make_shared<const DFA>(std::move(d)));
    }
    case 4: return Expr::intersect(make(depth - 1), make(depth - 1));
    case 5: return Expr::exclude(make(depth - 1), make(depth - 1));
    case 6: {
      std::vector<Expr> items;
      // Zero to three items, so empty sequences, and likewise empty choices below, also occur.
      for (std::uint32_t n = pick(4); n > 0; --n) items.push_back(make(depth - 1));
      return Expr::seq(std::move(items));
    }
    case 7: {
      std::vector<Expr> items;
      for (std::uint32_t n = pick(4); n > 0; --n) items.push_back(make(depth - 1));
      return Expr::choice(std::move(items));
    }
    case 8: {
      const std::uint64_t min = pick(3);
      std::optional<std::uint64_t> max;
      // Values 0 and 3 leave max unset, meaning no upper limit. In the m == 2 case a min of 0 is
      // kept apart because 0 - 1 would wrap to a huge bound.
      const std::uint32_t m = pick(4);
      if (m == 1) max = min + pick(3);
      if (m == 2) max = min == 0 ? 0 : min - 1;  // max < min: nothing
      return Expr::repeat(make(depth - 1), min, max);
    }
    case 9: return Expr::shared(make(depth - 1));
    default: return Expr::seq({make(depth - 1), make(depth - 1)});
  }
}

}  // namespace quarvel::automata::lexer::testing
