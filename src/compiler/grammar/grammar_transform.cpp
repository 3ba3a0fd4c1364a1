/*
 * Runs the grammar rewrites in a fixed order on one GrammarDef, taken by value and returned, so
 * each stage works on what the previous one left. Two values cross stage boundaries: the protected
 * set, collected once after normalization and used by both inlining stages, and the length limit
 * m, used by the splitting and by the inlining after it. Whether the first merge reached a
 * fixpoint and whether anything was rewritten since then decide if the second merge runs.
 * Splitting draws its new nonterminals from one counter that begins at the grammar's nonterminal
 * count.
 */
#include "compiler/grammar/grammar_transform.hpp"

#include <algorithm>
#include <string>

#include "compiler/grammar/grammar_graphs.hpp"
#include "compiler/grammar/merge_identical.hpp"
#include "compiler/grammar/normalize.hpp"
#include "compiler/grammar/rule_helpers.hpp"
#include "compiler/grammar/single_use_inlining.hpp"
#include "compiler/grammar/terminal_passes.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

// The largest 32-bit value is refused because stepping past it would wrap the counter to 0, and
// ids already in use would be handed out again.
std::uint32_t take_fresh(std::uint32_t& counter) {
  if (counter == 0xFFFFFFFFu) internal_stop("reduction-length bound ran out of nonterminal ids");
  return counter++;
}

// Emits the prefix chain for lhs -> rhs (longer than m) into `out`.
void split_long_rule(std::uint32_t lhs, const SymbolList& rhs, std::uint64_t m, const std::string& base,
                     std::uint32_t& counter, GrammarDef& grammar, RuleList& out) {
  // Needs m of at least 2 and a body longer than m. With m = 3 and eight symbols s1 to s8 the
  // result is prefix_1 -> s1 s2 s3, prefix_2 -> prefix_1 s4 s5, prefix_3 -> prefix_2 s6 s7 and lhs
  // -> prefix_3 s8.
  const std::size_t length = rhs.size();
  std::uint32_t prefix = take_fresh(counter);
  grammar.nonterminal_names.try_emplace(prefix, base + "__prefix_1");
  out.push_back(Rule{prefix, SymbolList(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(m))});
  std::size_t consumed = m;
  // Each link spends one of its m places on the previous prefix, hence the step of m - 1. A link
  // is made only while more than m - 1 symbols remain, so at least one symbol is left for the
  // closing rule.
  for (std::uint64_t k = 2; length - consumed > m - 1; ++k) {
    const std::uint32_t next = take_fresh(counter);
    grammar.nonterminal_names.try_emplace(next, base + "__prefix_" + std::to_string(k));
    SymbolList body{Symbol::nonterminal(prefix)};
    body.insert(body.end(), rhs.begin() + static_cast<std::ptrdiff_t>(consumed),
                rhs.begin() + static_cast<std::ptrdiff_t>(consumed + m - 1));
    out.push_back(Rule{next, std::move(body)});
    consumed += m - 1;
    prefix = next;
  }
  SymbolList last{Symbol::nonterminal(prefix)};
  last.insert(last.end(), rhs.begin() + static_cast<std::ptrdiff_t>(consumed), rhs.end());
  out.push_back(Rule{lhs, std::move(last)});
}

// The timer starts at construction, so the object has to be built just before the stage's work and
// `finish` called right after it.
struct StageLine {
  bool profiling;
  std::string_view stage;
  std::size_t rules_before;
  StageTimer timer;

  StageLine(bool on, std::string_view name, std::size_t before) : profiling(on), stage(name), rules_before(before), timer(on) {}
  void finish(std::size_t rules_after, std::string_view extra = {}) const {
    if (!profiling) return;
    rewrite_profile_line("grammar_transform", stage,
                         " ms=" + platform::format_ms(timer.elapsed_ms()) + " rules_before=" +
                             std::to_string(rules_before) + " rules_after=" + std::to_string(rules_after) +
                             std::string(extra));
  }
};

// Merging until a run leaves the rule count unchanged; every changing run
// removes at least one rule, so the rule count bounds the runs. True when
// the last run merged nothing: the rules are then a fixpoint of the merge.
bool merge_loop(GrammarDef& grammar, bool profiling, std::string_view pass) {
  for (std::uint64_t run = 1;; ++run) {
    StageLine line(profiling, "merge_identical_nonterminals", grammar.rules.size());
    const std::size_t before = grammar.rules.size();
    std::optional<RuleList> merged = merged_identical_nonterminals(grammar.rules, grammar.start);
    if (merged) grammar.rules = std::move(*merged);
    line.finish(grammar.rules.size(), " pass=" + std::string(pass) + " iteration=" + std::to_string(run));
    if (!merged) return true;
    if (grammar.rules.size() == before) return false;
  }
}

// Nullability and left recursion are judged on the rules as the right-recursion pass left them, so
// that pass has to come first. The full normalization is repeated only when a left-corner cycle
// through two or more nonterminals shows up.
void post_merge_normalize(GrammarDef& grammar) {
  std::uint32_t next_id = nonterminal_count_at_least_one(grammar.rules);
  eliminate_right_recursion(grammar.rules, next_id);
  const NullableSet nullable = nullable_nonterminals(grammar.rules);
  if (has_indirect_left_recursion(grammar.rules, nullable)) normalize_grammar(grammar, grammar.start);
}

}  // namespace

// Values 0 and 1 are accepted, and `bound_runtime_reduction_length` then splits nothing. A lone
// "+" and a second sign both give the default.
std::uint64_t parse_max_runtime_reduction_len(const std::optional<std::string>& value) {
  if (!value) return DEFAULT_MAX_RUNTIME_REDUCTION_LEN;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return DEFAULT_MAX_RUNTIME_REDUCTION_LEN;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return DEFAULT_MAX_RUNTIME_REDUCTION_LEN;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since the wrapped result could look valid. At
    // 1844674407370955161 a next digit 5 still fits, giving the largest 64-bit value, while a 6
    // lowers the quotient to 1844674407370955160 and is rejected.
    if (result > (~std::uint64_t{0} - digit) / 10) return DEFAULT_MAX_RUNTIME_REDUCTION_LEN;
    result = result * 10 + digit;
  }
  return result;
}

bool bound_runtime_reduction_length(GrammarDef& grammar, std::uint64_t m) {
  // Below 2 a chain link would have no room for a new symbol beside its prefix, and the splitting
  // loop would never advance.
  if (m < 2) return false;
  if (std::none_of(grammar.rules.begin(), grammar.rules.end(), [&](const Rule& rule) { return rule.rhs.size() > m; }))
    return false;
  std::uint32_t counter = ::quarvel::grammar::nonterminal_count(grammar.rules);
  RuleList out;
  out.reserve(grammar.rules.size());
  for (Rule& rule : grammar.rules) {
    if (rule.rhs.size() <= m) {
      out.push_back(std::move(rule));
      continue;
    }
    auto named = grammar.nonterminal_names.find(rule.lhs);
    // A copy, so names added below cannot disturb it. Two long alternatives of one nonterminal
    // share this base and get equal names under different ids.
    const std::string base = named != grammar.nonterminal_names.end() ? named->second : "N" + std::to_string(rule.lhs);
    // Splitting X -> X a b c directly would put X at the start of the first prefix and a prefix at
    // the start of X, turning direct left recursion into indirect. Moving everything after X into
    // a tail keeps the recursion direct.
    if (rule.rhs.front() == Symbol::nonterminal(rule.lhs)) {
      const std::uint32_t tail = take_fresh(counter);
      grammar.nonterminal_names[tail] = base + "__tail";
      out.push_back(Rule{rule.lhs, {Symbol::nonterminal(rule.lhs), Symbol::nonterminal(tail)}});
      SymbolList rest(rule.rhs.begin() + 1, rule.rhs.end());
      // The body had more than m symbols, so the rest has at least m. Only a body of exactly m + 1
      // symbols gets by without a chain.
      if (rest.size() <= m) {
        out.push_back(Rule{tail, std::move(rest)});
      } else {
        split_long_rule(tail, rest, m, base, counter, grammar, out);
      }
      continue;
    }
    split_long_rule(rule.lhs, rule.rhs, m, base, counter, grammar, out);
  }
  grammar.rules = std::move(out);
  return true;
}

GrammarDef grammar_transform(GrammarDef grammar) {
  const bool profiling = rewrite_profiling_enabled();
  TerminalIdSet nullable_terminals;
  {
    StageLine line(profiling, "nullable_terminals_for_grammar", grammar.rules.size());
    nullable_terminals = nullable_terminals_for_grammar(grammar.terminals);
    line.finish(grammar.rules.size(), " nullable_terminals=" + std::to_string(nullable_terminals.size()));
  }
  {
    StageLine line(profiling, "expand_nullable_terminals", grammar.rules.size());
    expand_nullable_terminals(grammar, nullable_terminals);
    line.finish(grammar.rules.size(), " nullable_terminals=" + std::to_string(nullable_terminals.size()));
  }
  {
    StageLine line(profiling, "normalize_grammar", grammar.rules.size());
    normalize_grammar(grammar, grammar.start);
    line.finish(grammar.rules.size());
  }
  ProtectedSet protected_set;
  {
    StageLine line(profiling, "collect_protected_nonterminals", grammar.rules.size());
    protected_set = collect_protected_nonterminals(grammar);
    line.finish(grammar.rules.size(), " protected_nonterminals=" + std::to_string(protected_set.size()));
  }
  {
    StageLine line(profiling, "inline_single_use_nonterminals", grammar.rules.size());
    inline_single_use_nonterminals(grammar, protected_set);
    line.finish(grammar.rules.size(), " pass=pre_bound");
  }
  const bool merged_to_fixpoint = merge_loop(grammar, profiling, "pre_bound");
  const std::uint64_t m =
      parse_max_runtime_reduction_len(platform::read_setting_fresh("QUARVEL_MAX_RUNTIME_REDUCTION_LEN"));
  const std::string bound_text = " max_reduction_len=" + std::to_string(m);
  bool rewritten = false;
  {
    StageLine line(profiling, "bound_runtime_reduction_length", grammar.rules.size());
    // The call stands to the right of |=, which does not short-circuit, so the stage runs whatever
    // `rewritten` already holds.
    rewritten |= bound_runtime_reduction_length(grammar, m);
    line.finish(grammar.rules.size(), bound_text);
  }
  {
    StageLine line(profiling, "inline_post_bound_single_use_nonterminals", grammar.rules.size());
    rewritten |= inline_post_bound_single_use_nonterminals(grammar, protected_set, m);
    line.finish(grammar.rules.size(), bound_text);
  }
  // Rules that the merge left alone and nothing rewrote since would merge
  // nothing again.
  if (merged_to_fixpoint && !rewritten) {
    StageLine line(profiling, "merge_identical_nonterminals", grammar.rules.size());
    line.finish(grammar.rules.size(), " pass=post_bound skipped=fixpoint");
  } else {
    merge_loop(grammar, profiling, "post_bound");
  }
  {
    StageLine line(profiling, "post_merge_normalize", grammar.rules.size());
    post_merge_normalize(grammar);
    line.finish(grammar.rules.size(), " pass=post_merge");
  }
  {
    StageLine line(profiling, "compact_unused_terminals", grammar.rules.size());
    compact_unused_terminals(grammar);
    line.finish(grammar.rules.size());
  }
  return grammar;
}

}  // namespace quarvel::compiler::grammar_transforms
