/*
 * Analyses grammar rule lists and rewrites them in place. The two fixpoint analyses, nullable and
 * non-empty, keep a count of unresolved symbols per rule and drain worklists through the shared
 * occurrence index, so a rule fires when its last symbol resolves. Right-corner splicing works on
 * a held copy of the list that records new bodies per rule and is flattened once at the end. The
 * recursion rewrite and the duplicate removal each build a new list and assign it over the old
 * one.
 */
#include "compiler/grammar/rule_helpers.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <variant>

#include "platform/flat_hash.hpp"

namespace quarvel::compiler::grammar_transforms {

NullableSet nullable_nonterminals(const RuleList& rules) { return nullable_nonterminals_below(rules, 0xFFFFFFFFu); }

namespace {

// The rules (lhs below the bound) that use each nonterminal, one entry per
// occurrence, as (nonterminal, rule index) pairs ascending: the worklists
// below visit each occurrence once, so the fixpoints cost the grammar's size
// however long their chains are.
class Occurrences {
 public:
  Occurrences(const RuleList& rules, std::uint32_t bound) {
    for (std::uint32_t r = 0; r < rules.size(); ++r) {
      if (rules[r].lhs >= bound) continue;
      // A -> B B stores the pair (B, r) twice on purpose: the analyses subtract one per visit, so
      // a single entry would leave that rule's count stuck at 1.
      for (const Symbol& symbol : rules[r].rhs)
        if (symbol.is_nonterminal()) pairs_.push_back({symbol.id, r});
    }
    std::sort(pairs_.begin(), pairs_.end());
  }
  template <typename F>
  void for_each_use(std::uint32_t nonterminal, F&& f) const {
    // Rule index 0 makes this the smallest possible pair for the nonterminal, so the search lands
    // on its first use, or on a later nonterminal's pair when it has none.
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), std::pair<std::uint32_t, std::uint32_t>{nonterminal, 0});
    for (; it != pairs_.end() && it->first == nonterminal; ++it) f(it->second);
  }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
};

}  // namespace

// Counts down, per rule, the symbols still to be shown nullable; a rule reaching zero makes its
// lhs nullable. With S -> A A and an empty rule for A, the counts start at 2 and 0; A settles, its
// two uses bring S's count to 0, and S settles too. A nonterminal whose rules all lie at or above
// the bound stays out of the set even if it has an empty rule.
NullableSet nullable_nonterminals_below(const RuleList& rules, std::uint32_t bound) {
  // Per rule, the occurrences not yet known nullable; a rule with a terminal never is.
  std::vector<std::uint32_t> open(rules.size(), 0);
  NullableSet nullable;
  std::vector<std::uint32_t> found;
  auto settle = [&](std::uint32_t lhs) {
    // The insert result lets each nonterminal into the worklist once. A second entry would
    // subtract its occurrences again and could settle a rule too early.
    if (nullable.insert(lhs).second) found.push_back(lhs);
  };
  for (std::uint32_t r = 0; r < rules.size(); ++r) {
    const Rule& rule = rules[r];
    if (rule.lhs >= bound) continue;
    const bool all_nonterminals =
        std::all_of(rule.rhs.begin(), rule.rhs.end(), [](const Symbol& s) { return s.is_nonterminal(); });
    open[r] = all_nonterminals ? static_cast<std::uint32_t>(rule.rhs.size()) : 0xFFFFFFFFu;
    if (open[r] == 0) settle(rule.lhs);
  }
  // Without an empty rule nothing is nullable, the usual case once null
  // productions are gone: no index needed.
  if (found.empty()) return nullable;
  const Occurrences uses(rules, bound);
  while (!found.empty()) {
    const std::uint32_t n = found.back();
    found.pop_back();
    uses.for_each_use(n, [&](std::uint32_t r) {
      // The marker for a rule with a terminal is tested before the decrement, because counting it
      // down would turn it into an ordinary count.
      if (open[r] != 0xFFFFFFFFu && --open[r] == 0) settle(rules[r].lhs);
    });
  }
  return nullable;
}

bool rules_equal(const RuleList& a, const RuleList& b) { return a == b; }

namespace {

// Where B stands as a right corner of `rhs`: the last symbol, or an earlier
// one when every symbol after it is a nullable nonterminal (never the first).
std::optional<std::size_t> right_corner_at(const SymbolList& rhs, std::uint32_t b, const NullableSet& nullable) {
  // Scanning from the end makes the rightmost B win: in x B B the answer is 2, and the B at 1 is
  // left alone even if B is nullable.
  for (std::size_t i = rhs.size(); i-- > 0;) {
    const Symbol& symbol = rhs[i];
    if (!symbol.is_nonterminal()) break;
    if (symbol.id == b) return i;
    if (!nullable.contains(symbol.id) || i == 0) break;
  }
  return std::nullopt;
}

// Replaces the one symbol at `at` and keeps what follows it: x B C with body y z gives x y z C. An
// empty body simply drops the symbol.
SymbolList spliced_body(const SymbolList& rhs, std::size_t at, const SymbolList& body) {
  SymbolList out;
  out.reserve(rhs.size() - 1 + body.size());
  out.insert(out.end(), rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), rhs.begin() + static_cast<std::ptrdiff_t>(at) + 1, rhs.end());
  return out;
}

}  // namespace

bool inline_right_corner(RuleList& rules, std::uint32_t a, std::uint32_t b, const NullableSet& nullable,
                         std::size_t limit) {
  // The list is moved into the splicer and taken back on both outcomes. A refused splice changes
  // nothing, so `take` then returns the original list.
  RightCornerSplicer splicer(std::move(rules));
  const bool fits = splicer.splice(a, b, nullable, limit);
  rules = std::move(splicer).take();
  return fits;
}

// Builds the index by counting sort, which keeps rule indices ascending within a left-hand side.
// For left-hand sides 1, 0, 1 the starts become 0, 1, 3 and `by_lhs_` becomes 1, 0, 2. The index
// stays valid for the object's life because a splice changes bodies, not a rule's place or lhs.
// The sizes are read from `rules_`, since the parameter has already been moved from.
RightCornerSplicer::RightCornerSplicer(RuleList rules)
    : rules_(std::move(rules)), spliced_(rules_.size()), size_(rules_.size()) {
  std::uint32_t count = 0;
  for (const Rule& rule : rules_) count = std::max(count, rule.lhs + 1);
  lhs_starts_.assign(std::size_t{count} + 1, 0);
  for (const Rule& rule : rules_) ++lhs_starts_[rule.lhs + 1];
  for (std::size_t n = 0; n < count; ++n) lhs_starts_[n + 1] += lhs_starts_[n];
  by_lhs_.resize(rules_.size());
  std::vector<std::uint32_t> next(lhs_starts_.begin(), lhs_starts_.end() - 1);
  for (std::uint32_t r = 0; r < rules_.size(); ++r) by_lhs_[next[rules_[r].lhs]++] = r;
}

// The pointers lead into `rules_` and `spliced_`, so a later splice that rewrites those rules
// leaves them dangling.
void RightCornerSplicer::bodies_of(std::uint32_t lhs, std::vector<const SymbolList*>& out) const {
  out.clear();
  // A nonterminal beyond the largest lhs has no rules and yields an empty list. The addition is
  // done in size_t so that the largest id does not wrap to 0.
  if (std::size_t{lhs} + 1 >= lhs_starts_.size()) return;
  for (std::uint32_t k = lhs_starts_[lhs]; k < lhs_starts_[lhs + 1]; ++k) {
    const std::uint32_t r = by_lhs_[k];
    if (spliced_[r].empty()) {
      out.push_back(&rules_[r].rhs);
    } else {
      for (const SymbolList& body : spliced_[r]) out.push_back(&body);
    }
  }
}

bool RightCornerSplicer::splice(std::uint32_t a, std::uint32_t b, const NullableSet& nullable, std::size_t limit) {
  std::vector<const SymbolList*> found;
  bodies_of(b, found);
  // Needed before the arithmetic below, where zero bodies would wrap `bodies.size() - 1`, and
  // before the rewrite, which could otherwise leave a rule with no bodies, the state that marks it
  // unchanged.
  if (found.empty()) return true;
  // Copied: A may be B's own corner and its bodies are rewritten below.
  std::vector<SymbolList> bodies;
  bodies.reserve(found.size());
  for (const SymbolList* body : found) bodies.push_back(*body);
  std::vector<const SymbolList*> own;
  bodies_of(a, own);
  std::size_t corners = 0;
  for (const SymbolList* body : own) corners += right_corner_at(*body, b, nullable).has_value();
  // Each body with a corner is replaced by one copy per body of B. With 10 rules, 2 corners and 3
  // bodies the result holds 10 + 2 * 2 = 14.
  const std::size_t total = size_ + corners * (bodies.size() - 1);
  // Decided before anything is modified, so a refusal leaves the held rules as they were. A list
  // already above the limit is refused even when A has no corner.
  if (total > limit) return false;
  if (corners == 0) return true;
  for (std::uint32_t k = lhs_starts_[a]; k < lhs_starts_[a + 1]; ++k) {
    const std::uint32_t r = by_lhs_[k];
    std::vector<SymbolList> current;
    if (spliced_[r].empty()) {
      if (!right_corner_at(rules_[r].rhs, b, nullable)) continue;
      // Moves the original body out. From here on the non-empty `spliced_[r]` is what keeps
      // readers away from the hollow `rules_[r].rhs`.
      current.push_back(std::move(rules_[r].rhs));
    } else {
      current = std::move(spliced_[r]);
    }
    std::vector<SymbolList> rewritten;
    rewritten.reserve(current.size() - 1 + bodies.size());
    for (SymbolList& rhs : current) {
      // One occurrence per body is replaced, and the inserted text is not scanned again. If a body
      // of B itself ends in B, that corner remains in the result.
      const std::optional<std::size_t> at = right_corner_at(rhs, b, nullable);
      if (!at) {
        rewritten.push_back(std::move(rhs));
        continue;
      }
      for (const SymbolList& body : bodies) rewritten.push_back(spliced_body(rhs, *at, body));
    }
    spliced_[r] = std::move(rewritten);
  }
  size_ = total;
  changed_ = true;
  return true;
}

// Spliced bodies come out at the place of the rule they replace, so the relative order of all
// other rules is kept. The held rules are moved out, which is why it is callable on an rvalue
// only.
RuleList RightCornerSplicer::take() && {
  if (!changed_) return std::move(rules_);
  RuleList out;
  out.reserve(size_);
  for (std::size_t r = 0; r < rules_.size(); ++r) {
    if (spliced_[r].empty()) {
      out.push_back(std::move(rules_[r]));
      continue;
    }
    for (SymbolList& body : spliced_[r]) out.push_back(Rule{rules_[r].lhs, std::move(body)});
  }
  return out;
}

// A -> x A | y with helper H becomes A -> y, A -> H y, H -> x, H -> H x; the string x x y is then
// derived through H y and H x y. Rules of nonterminals outside the map come first in their old
// order, followed by one group per map entry in ascending id order.
void right_to_left_recursion(RuleList& rules, const FreshHelperMap& helpers) {
  RuleList rebuilt;
  // Each input rule produces at most two output rules, so this capacity suffices.
  rebuilt.reserve(rules.size() * 2);
  // The rules of the rewritten nonterminals by (lhs, place), so each is
  // reached without another pass over the whole list.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rewritten;
  for (std::uint32_t r = 0; r < rules.size(); ++r) {
    if (helpers.contains(rules[r].lhs)) {
      rewritten.emplace_back(rules[r].lhs, r);
    } else {
      rebuilt.push_back(std::move(rules[r]));
    }
  }
  std::sort(rewritten.begin(), rewritten.end());
  auto next = rewritten.begin();
  for (const auto& [a, helper] : helpers) {
    std::vector<SymbolList> base, recursive;
    RuleList own;
    // Both the map and `rewritten` ascend by nonterminal, so one cursor serves all groups. Every
    // entry's lhs is a key of the map, so none is left behind.
    for (; next != rewritten.end() && next->first == a; ++next) {
      const Rule& rule = rules[next->second];
      own.push_back(rule);
      if (!rule.rhs.empty() && rule.rhs.back() == Symbol::nonterminal(a)) {
        recursive.emplace_back(rule.rhs.begin(), rule.rhs.end() - 1);
      } else {
        base.push_back(rule.rhs);
      }
    }
    // Without direct right recursion the helper gets no rules and A's rules keep their text,
    // though they still move behind the untouched ones.
    if (recursive.empty()) {
      rebuilt.insert(rebuilt.end(), own.begin(), own.end());
      continue;
    }
    auto prefixed = [](Symbol head, const SymbolList& tail) {
      SymbolList rhs{head};
      rhs.insert(rhs.end(), tail.begin(), tail.end());
      return rhs;
    };
    for (const SymbolList& beta : base) rebuilt.push_back(Rule{a, beta});
    for (const SymbolList& beta : base) rebuilt.push_back(Rule{a, prefixed(Symbol::nonterminal(helper), beta)});
    for (const SymbolList& alpha : recursive) rebuilt.push_back(Rule{helper, alpha});
    for (const SymbolList& alpha : recursive) {
      rebuilt.push_back(Rule{helper, prefixed(Symbol::nonterminal(helper), alpha)});
    }
  }
  rules = std::move(rebuilt);
}

NonterminalFlags::NonterminalFlags(const NullableSet& set) {
  // The largest member is read next, and an empty set has none. With no flags stored, `contains`
  // answers false for every id.
  if (set.empty()) return;
  flags_.assign(std::size_t{*set.rbegin()} + 1, 0);
  for (std::uint32_t id : set) flags_[id] = 1;
}

// With A, B and C nullable, A B x C gives the single run (0, 1): x closes the first run, and C
// alone is too short to count.
std::vector<SymbolRun> nullable_runs(const SymbolList& rhs, const NonterminalFlags& nullable) {
  std::vector<SymbolRun> runs;
  std::optional<std::uint64_t> first;
  auto close = [&](std::uint64_t end_exclusive) {
    if (first && end_exclusive - *first >= 2) runs.emplace_back(*first, end_exclusive - 1);
    first.reset();
  };
  for (std::uint64_t i = 0; i < rhs.size(); ++i) {
    if (rhs[i].is_nonterminal() && nullable.contains(rhs[i].id)) {
      if (!first) first = i;
    } else {
      close(i);
    }
  }
  // A run reaching the end of the rule has no following symbol to close it.
  close(rhs.size());
  return runs;
}

std::vector<SymbolRun> nullable_runs(const SymbolList& rhs, const NullableSet& nullable) {
  // Builds the flags anew on each call; a scan over many rules should build them once and use the
  // other overload.
  return nullable_runs(rhs, NonterminalFlags(nullable));
}

// With S -> A B, A -> x and an empty rule for B, A and B are productive at once but only A is
// non-empty. A's entry marks S's rule as yielding, the two productive entries bring its count from
// 2 to 0, and S fires as both. The result is A and S.
NullableSet non_empty_deriving_nonterminals(const RuleList& rules, std::uint32_t bound) {
  // A rule makes its lhs productive once every nonterminal of it is, and
  // non-empty once, besides, it holds a terminal or a non-empty nonterminal.
  // Flags by nonterminal id while the worklists run, since every firing rule
  // would search an ordered set; the set is filled once at the end.
  std::vector<std::uint32_t> open(rules.size(), 0);
  std::vector<char> yields(rules.size(), 0);
  std::uint32_t count = 0;
  for (const Rule& rule : rules) {
    if (rule.lhs < bound) count = std::max(count, rule.lhs + 1);
  }
  std::vector<char> productive(count, 0), non_empty(count, 0);
  std::vector<std::uint32_t> newly_productive, newly_non_empty;
  // May run more than once for the same rule, first when it becomes productive and again when it
  // is found to yield. The flags keep each nonterminal from entering either worklist twice.
  auto fire = [&](std::uint32_t r) {
    const std::uint32_t lhs = rules[r].lhs;
    if (!productive[lhs]) {
      productive[lhs] = 1;
      newly_productive.push_back(lhs);
    }
    if (yields[r] && !non_empty[lhs]) {
      non_empty[lhs] = 1;
      newly_non_empty.push_back(lhs);
    }
  };
  for (std::uint32_t r = 0; r < rules.size(); ++r) {
    const Rule& rule = rules[r];
    if (rule.lhs >= bound) continue;
    for (const Symbol& symbol : rule.rhs) {
      if (symbol.is_terminal()) {
        yields[r] = 1;
      } else {
        ++open[r];
      }
    }
    if (open[r] == 0) fire(r);
  }
  const Occurrences uses(rules, bound);
  while (!newly_productive.empty() || !newly_non_empty.empty()) {
    if (!newly_non_empty.empty()) {
      const std::uint32_t n = newly_non_empty.back();
      newly_non_empty.pop_back();
      uses.for_each_use(n, [&](std::uint32_t r) {
        yields[r] = 1;
        // Whichever condition is met last fires the rule: here the yield arrives after the count
        // reached 0, while the decrement below handles the opposite order.
        if (open[r] == 0) fire(r);
      });
      continue;
    }
    const std::uint32_t n = newly_productive.back();
    newly_productive.pop_back();
    uses.for_each_use(n, [&](std::uint32_t r) {
      if (--open[r] == 0) fire(r);
    });
  }
  NullableSet result;
  for (std::uint32_t n = 0; n < count; ++n) {
    // Ids ascend, so the end position is the right hint for each insert.
    if (non_empty[n]) result.insert(result.end(), n);
  }
  return result;
}

namespace {

// Expansion of single-body nonterminals for the dedup keys.
class SingleBodyExpander {
 public:
  // Holds a reference to the list, so the rules must stay in place and unchanged while the
  // expander is used.
  explicit SingleBodyExpander(const RuleList& rules) : rules_(rules) {
    const std::uint32_t count = ::quarvel::grammar::nonterminal_count(rules);
    first_rule_.assign(count, std::nullopt);
    multi_body_.assign(count, false);
    rule_count_.assign(count, 0);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const Rule& rule = rules[i];
      ++rule_count_[rule.lhs];
      if (!first_rule_[rule.lhs]) {
        first_rule_[rule.lhs] = i;
      } else if (rules[*first_rule_[rule.lhs]].rhs != rule.rhs) {
        multi_body_[rule.lhs] = true;
      }
    }
    state_.assign(count, Visit::Unvisited);
    memo_.resize(count);
    for (std::uint32_t n = 0; n < count; ++n) {
      if (single_body(n)) terminates(n);
    }
  }

  std::uint64_t rule_count(std::uint32_t n) const { return rule_count_[n]; }
  bool expandable(std::uint32_t n) const { return n < state_.size() && state_[n] == Visit::Fine && single_body(n); }

  // Appends the symbol to `out`, or its full expansion when it has one. The recursion ends because
  // only nonterminals proven free of single-body cycles are expandable. Leaving a symbol
  // unexpanded is harmless for correctness: a single-body nonterminal derives exactly what its
  // body derives, so equal keys still mean equal strings, and at worst a duplicate goes unnoticed.
  void expand_symbol(const Symbol& symbol, SymbolList& out) {
    if (!symbol.is_nonterminal() || !expandable(symbol.id)) {
      out.push_back(symbol);
      return;
    }
    Memo& memo = memo_[symbol.id];
    if (std::holds_alternative<std::monostate>(memo)) {
      SymbolList scratch;
      for (const Symbol& inner : rules_[*first_rule_[symbol.id]].rhs) {
        expand_symbol(inner, scratch);
        if (scratch.size() > MAX_EXPANSION_SYMBOLS) {
          // Remembers the failure so that later uses do not repeat the long expansion; the
          // nonterminal then stands for itself.
          memo_[symbol.id] = TooLong{};
          out.push_back(symbol);
          return;
        }
      }
      out.insert(out.end(), scratch.begin(), scratch.end());
      memo_[symbol.id] = std::move(scratch);
      return;
    }
    if (const auto* expansion = std::get_if<SymbolList>(&memo)) {
      // A stored expansion that would carry `out` past the limit is not appended, and the symbol
      // itself goes in instead.
      if (out.size() + expansion->size() <= MAX_EXPANSION_SYMBOLS) {
        out.insert(out.end(), expansion->begin(), expansion->end());
        return;
      }
    }
    out.push_back(symbol);
  }

 private:
  enum class Visit : std::uint8_t { Unvisited, InProgress, Fine, Bad };
  struct TooLong {};
  using Memo = std::variant<std::monostate, TooLong, SymbolList>;

  bool single_body(std::uint32_t n) const { return n < first_rule_.size() && first_rule_[n] && !multi_body_[n]; }

  // Iterative walk: a chain of single-body nonterminals may be long.
  bool terminates(std::uint32_t root) {
    struct Frame {
      std::uint32_t node;
      std::size_t next;
    };
    std::vector<Frame> stack;
    // Returns an answer when the node is already decided, or nothing after pushing it for a visit.
    // A nonterminal with several bodies counts as fine because expansion stops there. Meeting a
    // node still in progress means a cycle: with N -> a M and M -> N, both end up Bad.
    auto enter = [&](std::uint32_t n) -> std::optional<bool> {
      if (!single_body(n)) return true;
      switch (state_[n]) {
        case Visit::Fine: return true;
        case Visit::InProgress:
        case Visit::Bad: return false;
        case Visit::Unvisited: break;
      }
      state_[n] = Visit::InProgress;
      stack.push_back(Frame{n, 0});
      return std::nullopt;
    };
    if (auto settled = enter(root)) return *settled;
    bool child_result = true;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (!child_result) {
        state_[frame.node] = Visit::Bad;
        stack.pop_back();
        continue;  // the failure propagates to the parent frame
      }
      const SymbolList& rhs = rules_[*first_rule_[frame.node]].rhs;
      if (frame.next == rhs.size()) {
        state_[frame.node] = Visit::Fine;
        stack.pop_back();
        child_result = true;
        continue;
      }
      // The symbol is copied and the position advanced before `enter`, whose push may reallocate
      // the stack and invalidate `frame`.
      const Symbol symbol = rhs[frame.next++];
      if (!symbol.is_nonterminal()) continue;
      if (auto settled = enter(symbol.id)) child_result = *settled;
    }
    return child_result;
  }

  const RuleList& rules_;
  // Index of the first rule per nonterminal, whose right-hand side serves as the body to expand;
  // empty when the nonterminal has no rule.
  std::vector<std::optional<std::size_t>> first_rule_;
  std::vector<bool> multi_body_;
  std::vector<std::uint64_t> rule_count_;
  std::vector<Visit> state_;
  // Filled on first use: monostate means not yet computed. The vector is not resized after
  // construction, so references into it survive the recursion.
  std::vector<Memo> memo_;
};

}  // namespace

// Compares rules by their expanded form. With N -> a, the rules A -> N x and A -> a x share the
// key A -> a x, so the later one goes. The lhs is part of the key, so equal bodies under different
// nonterminals are both kept.
void dedup_rules(RuleList& rules) {
  SingleBodyExpander expander(rules);
  // A rule whose right-hand side needs no expansion is its own key; only
  // expanded keys are stored, in a deque so that they never move.
  std::deque<Rule> expanded_keys;
  platform::FlatHashSet<const Rule*, RuleAtHash, RuleAtEq> seen;
  seen.reserve(rules.size());
  std::vector<bool> remove(rules.size(), false);
  bool any_removed = false;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    // The only rule of its nonterminal cannot repeat another, so its expansion is skipped.
    if (expander.rule_count(rule.lhs) == 1) continue;
    bool needs_expansion = false;
    for (const Symbol& symbol : rule.rhs) {
      if (symbol.is_nonterminal() && expander.expandable(symbol.id)) needs_expansion = true;
    }
    const Rule* key = &rule;
    if (needs_expansion) {
      Rule expanded{rule.lhs, {}};
      bool too_long = false;
      for (const Symbol& symbol : rule.rhs) {
        expander.expand_symbol(symbol, expanded.rhs);
        if (expanded.rhs.size() > MAX_EXPANSION_SYMBOLS) {
          too_long = true;
          break;
        }
      }
      // When the expansion is too long the rule is compared in its written form, so only a literal
      // repeat of it can match.
      if (!too_long) key = &expanded_keys.emplace_back(std::move(expanded));
    }
    if (!seen.insert(key).second) {
      remove[i] = true;
      any_removed = true;
    }
  }
  if (!any_removed) return;
  // Rules are moved only now, since `seen` holds pointers into the list that must stay readable
  // during the whole scan.
  RuleList kept;
  kept.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!remove[i]) kept.push_back(std::move(rules[i]));
  }
  rules = std::move(kept);
}

}  // namespace quarvel::compiler::grammar_transforms
