/*
 * Takes empty bodies out of a rule list in two phases. The first replaces a run of nullable
 * symbols with one fresh nonterminal that derives either nothing or a non-empty part of the run,
 * described by a small tree of rules. The second writes out each rule once for every choice of
 * nullable positions to leave out and drops the empty bodies. The order keeps the second phase
 * affordable, because its work doubles with every nullable position and a whole run now counts as
 * one. TreeContext carries the id counter, the output and the memo through the mutually recursive
 * tree builders.
 */
#include "compiler/grammar/null_productions.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include "compiler/grammar/rule_helpers.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

constexpr std::string_view NULL_PRODUCTIONS_PASS = "inline_null_productions";

// " key=value" pairs in the order given.
class Detail {
 public:
  Detail& add(std::string_view key, std::uint64_t value) {
    text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += std::to_string(value);
    return *this;
  }
  Detail& literal(std::string_view text) {
    text_ += text;
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

void stage_line(bool profiling, std::string_view stage, double ms, std::size_t before, std::size_t after,
                const Detail& detail) {
  if (!profiling) return;
  std::string body = " ms=" + platform::format_ms(ms) + " rules_before=" + std::to_string(before) +
                     " rules_after=" + std::to_string(after) + detail.text();
  rewrite_profile_line(NULL_PRODUCTIONS_PASS, stage, body);
}

struct TreeContext {
  std::uint32_t fresh;
  // This has to be a different list from the input: bodies_by_lhs points into the input rules, and
  // appending there could move them.
  RuleList& output;
  const NullableSet& nullable;
  const NullableSet& non_empty;
  // By lhs: the bodies of the input rules, which outlive the context.
  const std::vector<std::vector<const SymbolList*>>& bodies_by_lhs;
  // Maps a nullable nonterminal to the fresh one that stands for its non-empty strings. It lives
  // for one compress phase, so runs in different rules share a variant.
  absl::btree_map<std::uint32_t, std::uint32_t> variant_memo;

  std::uint32_t take_fresh() {
    // Stops before the counter could wrap to 0 and hand out an id that is already in use.
    if (fresh == 0xFFFFFFFFu) internal_stop("null-production inlining ran out of nonterminal ids");
    return fresh++;
  }
};

std::optional<std::uint32_t> build_optional_tree(const SymbolList& symbols, TreeContext& context);

// Gives a symbol for what the input derives apart from the empty string: the symbol itself if it
// cannot be empty, nothing if it has no non-empty string, otherwise a fresh variant whose rules
// are appended to the output.
std::optional<Symbol> non_empty_variant(const Symbol& symbol, TreeContext& context) {
  if (symbol.is_terminal() || !context.nullable.contains(symbol.id)) return symbol;
  if (!context.non_empty.contains(symbol.id)) return std::nullopt;
  if (auto memo = context.variant_memo.find(symbol.id); memo != context.variant_memo.end()) {
    return Symbol::nonterminal(memo->second);
  }
  if (symbol.id >= context.bodies_by_lhs.size() || context.bodies_by_lhs[symbol.id].empty()) return std::nullopt;
  const std::uint32_t variant = context.take_fresh();
  // Entered before the bodies are visited, so a nonterminal that occurs in its own bodies finds
  // its variant instead of recursing without end. For A -> A A | a with A nullable, the variant V
  // gets V -> N and V -> a, where the tree node N has V, V and V V as bodies.
  context.variant_memo[symbol.id] = variant;
  bool appended = false;
  for (const SymbolList* listed : context.bodies_by_lhs[symbol.id]) {
    const SymbolList& body = *listed;
    if (body.empty()) continue;
    bool all_nullable = true;
    for (const Symbol& s : body) {
      if (!s.is_nonterminal() || !context.nullable.contains(s.id)) all_nullable = false;
    }
    // A body made up of nullable symbols could itself be empty, so it goes through a tree that
    // excludes that case. A body with a terminal or a non-nullable nonterminal cannot be empty and
    // is copied as it stands; nullable symbols inside it are left for the exhaustive phase.
    if (all_nullable) {
      if (auto root = build_optional_tree(body, context)) {
        context.output.push_back(Rule{variant, {Symbol::nonterminal(*root)}});
        appended = true;
      }
    } else {
      context.output.push_back(Rule{variant, body});
      appended = true;
    }
  }
  // A variant without rules must not be found by later lookups, so its memo entry is withdrawn;
  // the id it took is not given back.
  if (!appended) {
    context.variant_memo.erase(symbol.id);
    return std::nullopt;
  }
  return Symbol::nonterminal(variant);
}

// Trees over the variants Y: a node per one or two elements, otherwise the
// first element alone and the rest, so k elements cost O(k) nodes.
std::optional<std::uint32_t> tree_over(const SymbolList& items, TreeContext& context) {
  // The mask starts at 1 to leave out the empty choice. Two items X and Y give the node the bodies
  // X, Y and X Y, in that order; a single item gives just X.
  if (items.size() <= 2) {
    const std::uint32_t node = context.take_fresh();
    for (std::uint32_t mask = 1; mask < (1u << items.size()); ++mask) {
      SymbolList rhs;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (mask & (1u << i)) rhs.push_back(items[i]);
      }
      context.output.push_back(Rule{node, std::move(rhs)});
    }
    return node;
  }
  // For X, Y, Z the head gets X, the rest gets Y, Z and Y Z, and the node above them gets head,
  // rest and head rest. That is 3 nodes and 7 rules; at 10 elements it is 35 rules, against 1,023
  // non-empty subsets.
  auto head = tree_over(SymbolList{items.front()}, context);
  auto rest = tree_over(SymbolList(items.begin() + 1, items.end()), context);
  if (!head || !rest) internal_stop("nonempty chunk should have a nonnullable tree");
  return tree_over(SymbolList{Symbol::nonterminal(*head), Symbol::nonterminal(*rest)}, context);
}

std::optional<std::uint32_t> build_optional_tree(const SymbolList& symbols, TreeContext& context) {
  SymbolList variants;
  for (const Symbol& symbol : symbols) {
    if (auto variant = non_empty_variant(symbol, context)) variants.push_back(*variant);
  }
  // Symbols without a non-empty form were skipped above. If none is left, the whole sequence can
  // derive only the empty string and the caller has nothing to attach.
  if (variants.empty()) return std::nullopt;
  return tree_over(variants, context);
}

// Empty when no rule holds a run: the rules stand as they are.
std::optional<RuleList> compress_phase(const RuleList& rules, std::uint32_t bound) {
  const bool profiling = rewrite_profiling_enabled();
  constexpr std::string_view PHASE = "compress_nullable_runs_with_optional_tree";
  const std::size_t input_count = rules.size();
  StageTimer phase_timer(profiling), timer(profiling);

  const NullableSet nullable = nullable_nonterminals_below(rules, bound);
  stage_line(profiling, "compress_compute_nullable", timer.elapsed_ms(), input_count, input_count,
             Detail().add("nullable_count", nullable.size()));
  if (nullable.empty()) {
    stage_line(profiling, PHASE, phase_timer.elapsed_ms(), input_count, input_count,
               Detail()
                   .add("nullable_count", 0)
                   .add("run_count", 0)
                   .add("max_run_len", 0)
                   .add("output_rules", input_count)
                   .literal(" shortcut=nullable_empty"));
    return std::nullopt;
  }

  timer.restart();
  const NonterminalFlags nullable_flags(nullable);
  std::uint64_t run_count = 0, max_run_len = 0;
  for (const Rule& rule : rules) {
    for (const auto& [first, last] : nullable_runs(rule.rhs, nullable_flags)) {
      ++run_count;
      // The bounds of a run are inclusive at both ends, hence the + 1 here and again where the run
      // is cut out.
      max_run_len = std::max(max_run_len, last - first + 1);
    }
  }
  auto run_detail = [&] {
    return Detail().add("nullable_count", nullable.size()).add("run_count", run_count).add("max_run_len", max_run_len);
  };
  stage_line(profiling, "compress_run_scan", timer.elapsed_ms(), input_count, input_count, run_detail());
  if (run_count == 0) {
    stage_line(profiling, PHASE, phase_timer.elapsed_ms(), input_count, input_count,
               Detail()
                   .add("nullable_count", nullable.size())
                   .add("run_count", 0)
                   .add("max_run_len", 0)
                   .add("output_rules", input_count)
                   .literal(" shortcut=no_runs"));
    return std::nullopt;
  }

  timer.restart();
  const NullableSet non_empty = non_empty_deriving_nonterminals(rules, bound);
  stage_line(profiling, "compress_compute_nonempty_productive", timer.elapsed_ms(), input_count, input_count,
             run_detail().add("nonempty_productive_count", non_empty.size()));

  timer.restart();
  std::vector<std::vector<const SymbolList*>> bodies_by_lhs;
  std::size_t lhs_count = 0;
  for (const Rule& rule : rules) {
    if (rule.lhs >= bodies_by_lhs.size()) bodies_by_lhs.resize(std::size_t{rule.lhs} + 1);
    // Adds 1 when a left-hand side receives its first body, so it counts distinct left-hand sides
    // without a separate set.
    lhs_count += bodies_by_lhs[rule.lhs].empty();
    bodies_by_lhs[rule.lhs].push_back(&rule.rhs);
  }
  stage_line(profiling, "compress_build_by_lhs", timer.elapsed_ms(), input_count, input_count,
             run_detail().add("lhs_count", lhs_count));

  timer.restart();
  RuleList output;
  TreeContext context{nonterminal_count_at_least_one(rules), output, nullable, non_empty, bodies_by_lhs, {}};
  if (rules.empty()) context.fresh = 1;
  for (const Rule& rule : rules) {
    const auto runs = nullable_runs(rule.rhs, nullable_flags);
    if (runs.empty()) {
      output.push_back(rule);
      continue;
    }
    SymbolList rhs = rule.rhs;
    // Runs are replaced from right to left, so that the positions of those still to come stay
    // valid. In a A B c C D with runs 1 to 2 and 4 to 5, replacing the second first leaves the
    // first where it was.
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
      const auto first = static_cast<std::ptrdiff_t>(run->first);
      const auto last = static_cast<std::ptrdiff_t>(run->second);
      SymbolList cut(rhs.begin() + first, rhs.begin() + last + 1);
      rhs.erase(rhs.begin() + first, rhs.begin() + last + 1);
      // The tree derives only non-empty strings, so the wrapper's second, empty body supplies the
      // remaining choice. Without a tree the run can only be empty, and cutting it out is all that
      // is needed.
      if (auto root = build_optional_tree(cut, context)) {
        const std::uint32_t wrapper = context.take_fresh();
        output.push_back(Rule{wrapper, {Symbol::nonterminal(*root)}});
        output.push_back(Rule{wrapper, {}});
        rhs.insert(rhs.begin() + first, Symbol::nonterminal(wrapper));
      }
    }
    output.push_back(Rule{rule.lhs, std::move(rhs)});
  }
  stage_line(profiling, "compress_tree_build_and_emit", timer.elapsed_ms(), input_count, output.size(),
             run_detail().add("output_rules", output.size()).add("fresh_nt_upper_bound", context.fresh));

  timer.restart();
  const std::size_t emitted = output.size();
  // Trees can emit the same rule twice, for instance when both items of a node are the same
  // variant.
  dedup_rules(output);
  stage_line(profiling, "compress_final_dedup_rules", timer.elapsed_ms(), emitted, output.size(),
             run_detail().add("output_rules", output.size()));
  stage_line(profiling, PHASE, phase_timer.elapsed_ms(), input_count, output.size(),
             run_detail().add("output_rules", output.size()));
  return output;
}

// Keeps a rule and adds its shortened forms. With A and C nullable, S -> A b C has positions 0 and
// 2, and the masks 1, 2 and 3 add b C, A b and b.
RuleList exhaustive_phase(RuleList rules) {
  const bool profiling = rewrite_profiling_enabled();
  constexpr std::string_view PHASE = "inline_null_productions_exhaustive";
  const std::size_t count = rules.size();
  StageTimer phase_timer(profiling), timer(profiling);

  // The bound is counted from the rules at hand, because the compress phase may have added fresh
  // ids above the one the caller passed, and its wrappers are nullable.
  const NullableSet nullable = nullable_nonterminals_below(rules, nonterminal_count_at_least_one(rules));
  stage_line(profiling, "exhaustive_compute_nullable", timer.elapsed_ms(), count, count,
             Detail().add("nullable_count", nullable.size()));
  if (nullable.empty()) {
    stage_line(profiling, PHASE, phase_timer.elapsed_ms(), count, count,
               Detail()
                   .add("nullable_count", 0)
                   .add("scanned_rules", 0)
                   .add("total_nullable_positions", 0)
                   .add("max_nullable_positions", 0)
                   .add("output_rules", count)
                   .literal(" shortcut=nullable_empty"));
    return rules;
  }

  timer.restart();
  const NonterminalFlags nullable_flags(nullable);
  std::vector<std::vector<std::size_t>> positions(rules.size());
  std::uint64_t total = 0, largest = 0;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    for (std::size_t i = 0; i < rules[r].rhs.size(); ++i) {
      const Symbol& symbol = rules[r].rhs[i];
      if (symbol.is_nonterminal() && nullable_flags.contains(symbol.id)) positions[r].push_back(i);
    }
    total += positions[r].size();
    largest = std::max<std::uint64_t>(largest, positions[r].size());
  }
  auto scan_detail = [&] {
    return Detail()
        .add("nullable_count", nullable.size())
        .add("scanned_rules", count)
        .add("total_nullable_positions", total)
        .add("max_nullable_positions", largest);
  };
  stage_line(profiling, "exhaustive_nullable_position_scan", timer.elapsed_ms(), count, count, scan_detail());

  timer.restart();
  // Rules are named by address while duplicates are found: a rule is its own
  // first variant and stays in `rules`; the other variants live in a deque,
  // which never moves them. The survivors are moved out in order at the end.
  std::deque<Rule> variants;
  std::vector<Rule*> kept;
  kept.reserve(rules.size());
  platform::FlatHashSet<const Rule*, RuleAtHash, RuleAtEq> seen;
  seen.reserve(rules.size());
  std::vector<bool> dropped;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    Rule& rule = rules[r];
    const std::size_t n = positions[r].size();
    // Tested before the loop below, which runs through 2 to the power of n masks and shifts by n.
    if (n > MAX_NULLABLE_POSITIONS) {
      internal_stop("production for NT " + std::to_string(rule.lhs) + " has " + std::to_string(n) +
                    " nullable positions; refusing power-set");
    }
    // Null productions disappear here: an empty body is not kept. A rule equal to an earlier one,
    // or to an earlier rule's variant, is passed over as well, so the first occurrence sets the
    // order.
    if (!rule.rhs.empty() && seen.insert(&rule).second) kept.push_back(&rule);
    dropped.assign(rule.rhs.size(), false);
    for (std::uint64_t mask = 1; mask < (std::uint64_t{1} << n); ++mask) {
      std::fill(dropped.begin(), dropped.end(), false);
      for (std::size_t k = 0; k < n; ++k) {
        if (mask & (std::uint64_t{1} << k)) dropped[positions[r][k]] = true;
      }
      Rule variant{rule.lhs, {}};
      for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
        if (!dropped[i]) variant.rhs.push_back(rule.rhs[i]);
      }
      // The lookup may use the address of the local variant, but the set must not hold it, since
      // the local dies with this turn of the loop. A new variant is moved into the deque first and
      // inserted under its lasting address.
      if (variant.rhs.empty() || seen.contains(&variant)) continue;
      Rule& stored = variants.emplace_back(std::move(variant));
      seen.insert(&stored);
      kept.push_back(&stored);
    }
  }
  // The set hashes and compares the rules its pointers lead to, so it is emptied before those
  // rules are moved out from under it.
  seen.clear();
  RuleList output;
  output.reserve(kept.size());
  for (Rule* rule : kept) output.push_back(std::move(*rule));
  stage_line(profiling, "exhaustive_powerset_emit_and_dedup", timer.elapsed_ms(), count, output.size(),
             scan_detail().add("output_rules", output.size()));
  stage_line(profiling, PHASE, phase_timer.elapsed_ms(), count, output.size(),
             scan_detail().add("output_rules", output.size()));
  return output;
}

// Takes the rules by value: when the compress phase leaves them alone, the
// exhaustive phase moves them instead of copying every body.
RuleList inline_null_productions_of(RuleList rules, std::uint32_t bound) {
  const bool profiling = rewrite_profiling_enabled();
  StageTimer timer(profiling);
  const std::size_t input_count = rules.size();
  std::optional<RuleList> compressed = compress_phase(rules, bound);
  if (compressed) rules = std::move(*compressed);
  // Taken before the move in the next line, after which the list can no longer be relied on to
  // have a size.
  const std::size_t preprocessed_count = rules.size();
  RuleList output = exhaustive_phase(std::move(rules));
  stage_line(profiling, NULL_PRODUCTIONS_PASS, timer.elapsed_ms(), input_count, output.size(),
             Detail().add("preprocessed_rules", preprocessed_count).add("output_rules", output.size()));
  return output;
}

}  // namespace

RuleList inline_null_productions(const RuleList& rules, std::uint32_t bound) {
  // The parameter is taken by value, so this call copies the list and the caller's rules stay as
  // they are; the in-place form below moves them instead.
  return inline_null_productions_of(rules, bound);
}

void inline_null_productions_in_place(RuleList& rules, std::uint32_t& next_nonterminal_id) {
  rules = inline_null_productions_of(std::move(rules), next_nonterminal_id);
  // Counted from the result, so that the caller's next id lies beyond the wrappers, variants and
  // tree nodes still in the rules.
  next_nonterminal_id = nonterminal_count_at_least_one(rules);
}

}  // namespace quarvel::compiler::grammar_transforms
