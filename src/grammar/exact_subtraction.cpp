/*
 * Replaces a subtraction whose left side refers to a non-terminal rule with a reference to a
 * generated rule holding the alternatives that are left. lower_exact_subtraction_rules walks the
 * non-terminal rules twice: first to gather, per left-hand rule, the distinct sets of removed
 * alternative indexes, then to swap in the result rules built from those sets. The walks meet
 * through the key of rule name and sorted index list, so both must match against the same context,
 * taken before any rewriting. Alternatives are compared by the structure of their normalized
 * expressions, not by the languages they describe.
 */
#include "grammar/exact_subtraction.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>

#include "grammar/internal/expr_children.hpp"
#include "grammar/internal/utf8_text.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::grammar {

namespace {

// Inlining references can nest far deeper than any written expression;
// the bound keeps the recursive normalization off the end of the stack.
constexpr std::uint32_t MAX_INLINE_DEPTH = 1024;

// Normalization of one expression: groups dropped, references to
// non-terminal rules inlined (a reference met again while being expanded
// stays a reference). The tables live for one expression only.
class Normalizer {
 public:
  explicit Normalizer(const ExactSubtractionContext& context) : context_(context) {}

  // Groups, children and inlined bodies all recurse through here, so one counter bounds the whole
  // nesting: level 1024 passes, level 1025 throws. A throw leaves depth_ raised, which does not
  // matter because subtract_exact_alternatives makes a new Normalizer for each expression.
  GrammarExpr normalize(const GrammarExpr& expr) {
    if (++depth_ > MAX_INLINE_DEPTH) {
      throw ConstraintError::grammar_parse("exact alternative subtraction inlines rule references deeper than " +
                                           std::to_string(MAX_INLINE_DEPTH) + " levels");
    }
    GrammarExpr result = normalize_node(expr);
    --depth_;
    return result;
  }

 private:
  GrammarExpr normalize_node(const GrammarExpr& expr) {
    if (const auto* group = expr.as<GrammarExpr::Group>()) return normalize(*group->inner);
    if (const auto* ref = expr.as<GrammarExpr::Ref>()) return normalize_ref(ref->name);
    GrammarExpr copy = expr;
    normalize_children(copy);
    return copy;
  }

  // Terminal rules and unknown names stay references and so compare by name, while other rules
  // compare by their expanded body. For a recursive rule A: "x" A, the inner A is found in
  // expanding_ and stays a reference, which ends the recursion.
  GrammarExpr normalize_ref(const std::string& name) {
    auto terminal = context_.terminal_flags.find(name);
    auto body = context_.rule_bodies.find(name);
    if ((terminal != context_.terminal_flags.end() && terminal->second) || body == context_.rule_bodies.end()) {
      return ref_expr(name);
    }
    if (auto memo = memo_.find(name); memo != memo_.end()) return memo->second;
    if (expanding_.contains(name)) return ref_expr(name);
    expanding_.insert(name);
    GrammarExpr result = normalize(body->second);
    expanding_.erase(name);
    memo_.emplace(name, result);
    return result;
  }

  // Groups never get here: normalize_node drops them first.
  void normalize_children(GrammarExpr& expr) {
    for_each_child_expr(expr, [&](GrammarExpr& child) { child = normalize(child); });
  }

  const ExactSubtractionContext& context_;
  platform::FlatHashSet<std::string> expanding_;
  // A body cached while an outer rule is still being expanded may contain a bare reference to that
  // rule. Its form then depends on where the expansion began, so the cache must not be carried
  // over to another expression.
  platform::FlatHashMap<std::string, GrammarExpr> memo_;
  std::uint32_t depth_ = 0;
};

// Flattens the right side into single alternatives. A reference is opened one level only: for B: C
// | "x" the results are the reference C and "x", and C is expanded later by the Normalizer as one
// alternative. Terminal rules are opened as well, since their flag is not consulted here.
void collect_subtrahends(const ExactSubtractionContext& context, const GrammarExpr& right,
                         std::vector<GrammarExpr>& out) {
  if (const auto* ref = right.as<GrammarExpr::Ref>()) {
    auto body = context.rule_bodies.find(ref->name);
    if (body == context.rule_bodies.end()) {
      throw ConstraintError::grammar_parse("unknown rule referenced in exact alternative subtraction: " + ref->name);
    }
    for (auto& alt : alternatives_of(body->second)) out.push_back(std::move(alt));
  } else if (const auto* group = right.as<GrammarExpr::Group>()) {
    for (auto& alt : alternatives_of(*group->inner)) out.push_back(std::move(alt));
  } else if (const auto* choice = right.as<GrammarExpr::Choice>()) {
    for (const auto& alt : choice->alternatives) collect_subtrahends(context, alt, out);
  } else {
    out.push_back(right);
  }
}

// Generated names: base, base_1, base_2, ... per base, skipping used names.
class FreshNames {
 public:
  explicit FreshNames(const std::vector<NamedRule>& rules) {
    for (const auto& rule : rules) used_.insert(rule.name);
  }
  // The counter is kept per base, so a later call goes on from the last number instead of trying
  // again from the start. With a grammar rule already named b, the first call for b returns b_1.
  // Returned names join used_, which also keeps names from different bases apart.
  std::string fresh_rule_name(const std::string& base) {
    while (true) {
      std::uint64_t n = counters_[base]++;
      std::string candidate = n == 0 ? base : base + "_" + std::to_string(n);
      if (used_.insert(candidate).second) return candidate;
    }
  }

 private:
  platform::FlatHashSet<std::string> used_;
  platform::FlatHashMap<std::string, std::uint64_t> counters_;
};

// The generated rules of one lhs: its parts, the shared union tree and one
// result rule per variant.
class LhsLowering {
 public:
  // The references to names and generated are shared by the lowerings of all left-hand rules,
  // which keeps their rule names distinct, so both objects must outlive this one.
  LhsLowering(FreshNames& names, std::vector<NamedRule>& generated, const std::string& lhs)
      : names_(names), generated_(generated), stem_(sanitize_rule_name(lhs)) {
    if (stem_.empty()) stem_ = "rule";
  }

  // Call once per object, because build_parts appends to part_rules_. The removed lists must be
  // sorted and must index the alternatives of this same body.
  void lower(const GrammarExpr& body, const std::vector<std::vector<std::uint32_t>>& variants,
             const std::string& lhs, ExactSubtractionResults& results) {
    std::vector<GrammarExpr> alternatives = alternatives_of(body);
    build_parts(alternatives, variants);
    for (const auto& removed : variants) {
      std::vector<std::string> nodes;
      // The root segment is the same for each variant, so equal segments recur and their tree
      // rules can be shared.
      for (auto [s, e] : kept_runs(removed)) cover_kept_run(s, e, 0, part_rules_.size(), nodes);
      std::vector<GrammarExpr> refs;
      for (const auto& node : nodes) refs.push_back(ref_expr(node));
      // When a variant removes all alternatives there are no nodes, and the body is a choice built
      // from an empty list.
      GrammarExpr result_body = refs.size() == 1 ? std::move(refs.front()) : choice_expr(std::move(refs));
      std::string name = names_.fresh_rule_name("__exact_sub_" + stem_ + "_result");
      add_rule(name, std::move(result_body));
      results[{lhs, removed}] = name;
    }
  }

 private:
  // Groups alternatives removed by exactly the same variants, so that a variant keeps or drops a
  // part as a whole. With four alternatives and variants {1} and {1,2}, alternatives 0 and 3 are
  // in neither list, 1 is in both and 2 only in the second, giving the parts {0,3}, {1} and {2}.
  void build_parts(const std::vector<GrammarExpr>& alternatives,
                   const std::vector<std::vector<std::uint32_t>>& variants) {
    std::map<std::vector<std::uint32_t>, std::size_t> part_of_membership;
    std::vector<std::vector<std::uint32_t>> parts;
    for (std::uint32_t a = 0; a < alternatives.size(); ++a) {
      std::vector<std::uint32_t> membership;
      for (std::uint32_t j = 0; j < variants.size(); ++j) {
        const auto& removed = variants[j];
        if (std::binary_search(removed.begin(), removed.end(), a)) membership.push_back(j);
      }
      // parts.size() is read before the new part is appended, so it is the index that part will
      // get.
      auto [entry, inserted] = part_of_membership.try_emplace(membership, parts.size());
      if (inserted) parts.emplace_back();
      parts[entry->second].push_back(a);
    }
    for (const auto& part : parts) {
      std::vector<GrammarExpr> members;
      for (auto a : part) members.push_back(alternatives[a]);
      GrammarExpr body = members.size() == 1 ? std::move(members.front()) : choice_expr(std::move(members));
      std::string name = names_.fresh_rule_name("__exact_sub_" + stem_ + "_part");
      add_rule(name, std::move(body));
      part_rules_.push_back(name);
      part_first_alternative_.push_back(part.front());
    }
  }

  // Returns half-open ranges of neighbouring kept parts: kept, kept, removed, kept gives [0,2) and
  // [3,4). Testing a part's first alternative is enough, as its members share the same membership.
  std::vector<std::pair<std::size_t, std::size_t>> kept_runs(const std::vector<std::uint32_t>& removed) const {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t p = 0; p < part_rules_.size(); ++p) {
      bool kept = !std::binary_search(removed.begin(), removed.end(), part_first_alternative_[p]);
      if (!kept) continue;
      if (!runs.empty() && runs.back().second == p) {
        runs.back().second = p + 1;
      } else {
        runs.emplace_back(p, p + 1);
      }
    }
    return runs;
  }

  // Covers the run [s,e) with the largest tree segments that fit inside it. For the run [1,4)
  // under the root [0,4), the half [0,2) overlaps in part and yields part 1, while [2,4) fits
  // whole and yields one tree rule. The midpoint must be computed as in segment_rule, or the
  // segments asked for would not match the shared tree.
  void cover_kept_run(std::size_t s, std::size_t e, std::size_t lo, std::size_t hi, std::vector<std::string>& out) {
    if (e <= lo || hi <= s) return;
    if (s <= lo && hi <= e) {
      out.push_back(segment_rule(lo, hi));
      return;
    }
    std::size_t mid = lo + (hi - lo) / 2;
    cover_kept_run(s, e, lo, mid, out);
    cover_kept_run(s, e, mid, hi, out);
  }

  // Builds the union rule for [lo,hi) on first request and reuses it for later variants. A single
  // part needs no union and returns its own rule. The range must not be empty.
  std::string segment_rule(std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) return part_rules_.at(lo);
    if (auto memo = tree_rules_.find({lo, hi}); memo != tree_rules_.end()) return memo->second;
    std::size_t mid = lo + (hi - lo) / 2;
    std::string left = segment_rule(lo, mid);
    std::string right = segment_rule(mid, hi);
    std::string name = names_.fresh_rule_name("__exact_sub_" + stem_ + "_tree");
    add_rule(name, choice_expr({ref_expr(left), ref_expr(right)}));
    tree_rules_.emplace(std::make_pair(lo, hi), name);
    return name;
  }

  void add_rule(const std::string& name, GrammarExpr body) {
    generated_.push_back(NamedRule{name, std::move(body), false, true});
  }

  FreshNames& names_;
  std::vector<NamedRule>& generated_;
  std::string stem_;
  std::vector<std::string> part_rules_;
  std::vector<std::uint32_t> part_first_alternative_;
  std::map<std::pair<std::size_t, std::size_t>, std::string> tree_rules_;
};

}  // namespace

ExactSubtractionContext build_exact_subtraction_context(const std::vector<NamedRule>& rules) {
  ExactSubtractionContext context;
  for (const auto& rule : rules) {
    context.rule_bodies.insert_or_assign(rule.name, rule.body);
    context.terminal_flags.insert_or_assign(rule.name, rule.terminal);
  }
  return context;
}

// An empty result means the expression is not of this form and is left as it is. A match with an
// empty removed list is still a match, and gets a result rule that keeps all alternatives.
std::optional<ExactSubtraction> subtract_exact_alternatives(const ExactSubtractionContext& context,
                                                            const GrammarExpr& expr) {
  const auto* sub = expr.as<GrammarExpr::Subtract>();
  if (!sub) return std::nullopt;
  const auto* lhs = strip_groups(*sub->left).as<GrammarExpr::Ref>();
  if (!lhs) return std::nullopt;
  auto terminal = context.terminal_flags.find(lhs->name);
  if (terminal == context.terminal_flags.end() || terminal->second) return std::nullopt;
  auto body = context.rule_bodies.find(lhs->name);
  // Cannot happen with a context from build_exact_subtraction_context, which fills both maps for
  // each rule.
  if (body == context.rule_bodies.end()) {
    throw ConstraintError::grammar_parse("unknown nonterminal referenced in exact alternative subtraction: " +
                                         lhs->name);
  }
  std::vector<GrammarExpr> candidates;
  for (const auto& alt : alternatives_of(body->second)) candidates.push_back(Normalizer(context).normalize(alt));
  std::vector<GrammarExpr> subtrahends;
  collect_subtrahends(context, *sub->right, subtrahends);
  std::vector<std::uint32_t> remaining(candidates.size());
  for (std::uint32_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
  ExactSubtraction result{lhs->name, {}};
  // Each subtrahend removes at most one equal candidate, the first still remaining. From a | b |
  // a, subtracting a removes index 0, and subtracting a | a removes 0 and 2. A subtrahend equal to
  // no remaining candidate removes nothing.
  for (const auto& subtrahend : subtrahends) {
    GrammarExpr normalized = Normalizer(context).normalize(subtrahend);
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      if (candidates[*it] == normalized) {
        result.removed.push_back(*it);
        remaining.erase(it);
        break;
      }
    }
  }
  // Indexes were added in subtrahend order. Sorting makes equal sets compare equal as keys, so A -
  // (x | y) and A - (y | x) share one result rule, and the binary searches in LhsLowering depend
  // on it.
  std::sort(result.removed.begin(), result.removed.end());
  return result;
}

// A matched subtraction is not searched further, since the rewrite replaces it as a whole.
void collect_exact_subtractions(ExactSubtractionVariants& variants, const ExactSubtractionContext& context,
                                const GrammarExpr& expr) {
  if (auto match = subtract_exact_alternatives(context, expr)) {
    auto& lists = variants[match->lhs];
    if (std::find(lists.begin(), lists.end(), match->removed) == lists.end()) lists.push_back(match->removed);
    return;
  }
  for_each_child_expr(expr, [&](const GrammarExpr& child) { collect_exact_subtractions(variants, context, child); });
}

// The match is computed again rather than remembered from the collecting walk, so context must
// still hold the bodies used then. With nonterminal false the walk changes nothing.
void rewrite_exact_subtractions(GrammarExpr& expr, bool nonterminal, const ExactSubtractionContext& context,
                                const ExactSubtractionResults& results) {
  if (nonterminal) {
    if (auto match = subtract_exact_alternatives(context, expr)) {
      auto result = results.find({match->lhs, match->removed});
      if (result != results.end()) {
        expr = ref_expr(result->second);
        return;
      }
    }
  }
  for_each_child_expr(expr, [&](GrammarExpr& child) { rewrite_exact_subtractions(child, nonterminal, context, results); });
}

void lower_exact_subtraction_rules(NamedGrammar& grammar) {
  ExactSubtractionContext context = build_exact_subtraction_context(grammar.rules);
  ExactSubtractionVariants variants;
  for (const auto& rule : grammar.rules) {
    if (!rule.terminal) collect_exact_subtractions(variants, context, rule.body);
  }
  if (variants.empty()) return;

  FreshNames names(grammar.rules);
  std::vector<NamedRule> generated;
  ExactSubtractionResults results;
  for (const auto& [lhs, lists] : variants) {
    auto body = context.rule_bodies.find(lhs);
    if (body == context.rule_bodies.end()) internal_stop("lhs rule must exist while lowering exact subtractions");
    LhsLowering(names, generated, lhs).lower(body->second, lists, lhs, results);
  }
  // Rewrite copies first, so that a failure leaves the grammar as it was.
  std::vector<NamedRule> rewritten = grammar.rules;
  for (auto& rule : rewritten) {
    if (!rule.terminal) rewrite_exact_subtractions(rule.body, true, context, results);
  }
  for (auto& rule : generated) rewritten.push_back(std::move(rule));
  grammar.rules = std::move(rewritten);
}

// An absent value or one that is not valid UTF-8 counts as off.
bool exact_subtraction_switch_on(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return false;
  return platform::parse_lenient_bool(value);
}

// Each decoded sequence gives one character, so "a-é1" becomes "a__1". Different names can
// collapse to the same result, such as "a-b" and "a.b", and FreshNames then tells the generated
// rules apart.
std::string sanitize_rule_name(const std::string& name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::uint32_t cp = 0;
    std::size_t length = 0;
    bool valid = decode_utf8_sequence(name, pos, cp, length);
    bool alnum = valid && ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'));
    out.push_back(alnum ? static_cast<char>(cp) : '_');
    // The loop ends only if the decoder also reports a length above zero for invalid bytes,
    // because length starts at 0.
    pos += length;
  }
  return out;
}

}  // namespace quarvel::grammar
