/*
 * Explores the LR(1) automaton from the start item, one generation of new states at a time. Suffix
 * tables computed once per grammar feed the closure, which completes each kernel that the
 * successor step forms by moving dots over a symbol. Expanding a generation reads the item sets
 * and may run in parallel; interning its results is sequential and is where states are numbered. A
 * second closure works on cores alone, without lookaheads.
 */
#include "compiler/glr/table/lr1_item_sets.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "platform/flat_hash.hpp"

#include "compiler/glr/table/build_profile.hpp"
#include "compiler/glr/table/parallel_map.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::glr {

using grammar::Rule;
using grammar::Symbol;

namespace {

// Item and nonterminal numbers are checked here and in `rules_of`, so a bad one ends in
// `internal_stop` and not in a read past the list.
const Rule& rule_at(const AnalyzedGrammar& g, std::uint32_t rule) {
  if (rule >= g.rules.size()) internal_stop("LR(1) item names rule " + std::to_string(rule) + " outside the rule list");
  return g.rules[rule];
}

const std::vector<std::uint32_t>& rules_of(const AnalyzedGrammar& g, std::uint32_t nonterminal) {
  if (nonterminal >= g.rules_by_lhs.size()) {
    internal_stop("nonterminal " + std::to_string(nonterminal) + " outside the analysed grammar");
  }
  return g.rules_by_lhs[nonterminal];
}

std::uint32_t rhs_length(const Rule& rule) { return static_cast<std::uint32_t>(rule.rhs.size()); }

}  // namespace

// Fills each table from the right end, since the entry at p needs the one at p + 1. For a rule
// body A b, with A nullable and FIRST(A) = {a}: first[2] is empty and nullable, first[1] = {b},
// first[0] = {a, b}, and neither of the last two is nullable. The sets have one bit more than
// there are terminals, for end of input.
std::vector<RuleSuffixTable> rule_suffix_tables(const AnalyzedGrammar& g) {
  std::vector<RuleSuffixTable> tables;
  tables.reserve(g.rules.size());
  const BitSet empty = bitset_new_zeroed(std::uint64_t{g.num_terminals} + 1);
  for (const Rule& rule : g.rules) {
    const std::size_t n = rule.rhs.size();
    RuleSuffixTable table{std::vector<BitSet>(n + 1, empty), std::vector<bool>(n + 1, false)};
    table.nullable[n] = true;
    for (std::size_t p = n; p-- > 0;) {
      const Symbol& s = rule.rhs[p];
      if (s.is_terminal()) {
        table.first[p].insert_new(terminal_bit(s.id, g.num_terminals));
        continue;
      }
      if (s.id >= g.first_sets.size()) internal_stop("nonterminal " + std::to_string(s.id) + " outside the FIRST sets");
      table.first[p] = g.first_sets[s.id];
      if (g.nullable.contains(s.id)) {
        table.first[p].union_with(table.first[p + 1]);
        table.nullable[p] = table.nullable[p + 1];
      }
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

// Runs to a fixed point over pairs of an item and the lookaheads newly added to it. For an item
// with its dot before nonterminal B, each rule of B is predicted with FIRST of what follows B,
// plus the item's own lookaheads when that rest can be empty. Bits are only added, so the loop
// ends.
LR1ItemSet lr1_closure(LR1ItemSet kernel, const AnalyzedGrammar& g, const std::vector<RuleSuffixTable>& suffixes) {
  LR1ItemSet result = std::move(kernel);
  std::deque<std::pair<LR1ItemCore, BitSet>> worklist(result.begin(), result.end());
  while (!worklist.empty()) {
    auto [core, lookahead] = std::move(worklist.front());
    worklist.pop_front();
    const Rule& rule = rule_at(g, core.rule);
    if (core.dot >= rule.rhs.size() || rule.rhs[core.dot].is_terminal()) continue;
    const RuleSuffixTable& suffix = suffixes[core.rule];
    // Index dot + 1 is valid because complete items were skipped above, and the table has an entry
    // for the empty suffix too.
    BitSet predicted_lookahead = suffix.first[core.dot + 1];
    if (suffix.nullable[core.dot + 1]) predicted_lookahead.union_with(lookahead);
    for (std::uint32_t q : rules_of(g, rule.rhs[core.dot].id)) {
      const LR1ItemCore predicted{q, 0, rhs_length(rule_at(g, q))};
      auto [it, inserted] = result.try_emplace(predicted, bitset_new_zeroed(predicted_lookahead.len));
      BitSet delta = bitset_difference(predicted_lookahead, it->second);
      // Queuing the new bits alone is enough: the earlier ones were passed on, or are still
      // queued, from the visit that added them. Without this test a recursive rule would be queued
      // for ever.
      if (!delta.any()) continue;
      it->second.union_with(delta);
      worklist.emplace_back(predicted, std::move(delta));
    }
  }
  return result;
}

// Equal item sets hash alike because the map is walked in core order. Unequal sets may collide, so
// the hash only picks a bucket and the caller compares the sets in full.
std::uint64_t item_set_hash(const LR1ItemSet& item_set) {
  platform::MultiplicativeHasher h;
  h.add_word(item_set.size());
  for (const auto& [core, lookahead] : item_set) {
    h.add_word(core.rule);
    h.add_word(core.dot);
    h.add_word(core.stack_depth);
    for (std::uint64_t w : lookahead.words) h.add_word(w);
  }
  return h.finish();
}

std::vector<LR1Successor> lr1_successors(std::uint32_t state, const std::vector<LR1ItemSet>& item_sets,
                                         const AnalyzedGrammar& g, const std::vector<RuleSuffixTable>& suffixes) {
  if (state >= item_sets.size()) internal_stop("LR(1) state " + std::to_string(state) + " outside the item sets");
  // Ordered by symbol directly, which is the order the numbering needs.
  std::map<Symbol, LR1ItemSet> kernels;
  for (const auto& [core, lookahead] : item_sets[state]) {
    const Rule& rule = rule_at(g, core.rule);
    if (core.dot >= rule.rhs.size()) continue;
    LR1ItemSet& kernel = kernels[rule.rhs[core.dot]];
    const LR1ItemCore advanced{core.rule, core.dot + 1, core.stack_depth};
    auto [it, inserted] = kernel.try_emplace(advanced, lookahead);
    if (!inserted) it->second.union_with(lookahead);
  }
  std::vector<LR1Successor> successors;
  successors.reserve(kernels.size());
  for (auto& [symbol, kernel] : kernels) {
    // For a rule S of body a b c alone in its kernels, the depth starts at 3. After a the dot is
    // 1, so an entry is pushed and the depth stays 3; after b and after c the top is replaced,
    // giving 2 and then 1, and the reduction pops one entry. A single item at dot 1 in the kernel
    // forces a push for all its items.
    const bool replace = std::none_of(kernel.begin(), kernel.end(), [](const auto& item) { return item.first.dot == 1; });
    if (replace) {
      // Lowering can make two cores equal (depths 1 and 0): their lookaheads unite.
      LR1ItemSet lowered;
      for (auto& [core, lookahead] : kernel) {
        const LR1ItemCore low{core.rule, core.dot, core.stack_depth > 0 ? core.stack_depth - 1 : 0};
        auto [it, inserted] = lowered.try_emplace(low, lookahead);
        if (!inserted) it->second.union_with(lookahead);
      }
      kernel = std::move(lowered);
    }
    // Lowering has to come before the closure: predicted items start on top of the new entry and
    // must keep their full body length as depth.
    LR1ItemSet closed = lr1_closure(std::move(kernel), g, suffixes);
    const std::uint64_t hash = item_set_hash(closed);
    successors.push_back(LR1Successor{symbol, std::move(closed), replace, hash});
  }
  return successors;
}

LR1Automaton lr1_item_sets(const AnalyzedGrammar& g, tbb::task_arena* pool) {
  if (g.rules.empty()) internal_stop("analysed grammar has no augmented start rule");
  const bool profile = compile_profile_enabled();
  const std::vector<RuleSuffixTable> suffixes = rule_suffix_tables(g);

  LR1Automaton automaton;
  LR1ItemSet start_kernel;
  // The start item of rule 0 has end of input, bit `num_terminals`, as its sole lookahead.
  BitSet end_only = bitset_new_zeroed(std::uint64_t{g.num_terminals} + 1);
  end_only.set_bit(g.num_terminals);
  start_kernel.emplace(LR1ItemCore{0, 0, rhs_length(g.rules[0])}, end_only);
  automaton.item_sets.push_back(lr1_closure(std::move(start_kernel), g, suffixes));
  automaton.transitions.emplace_back();

  platform::FlatHashMap<std::uint64_t, std::vector<std::uint32_t>> intern;
  intern[item_set_hash(automaton.item_sets[0])].push_back(0);
  std::vector<std::uint32_t> worklist{0};
  double expand_ms = 0;
  double intern_ms = 0;

  while (!worklist.empty()) {
    Stopwatch expand_clock;
    // The workers read `automaton.item_sets` while they expand, so nothing may be appended to it
    // until the whole generation is done.
    std::vector<std::vector<LR1Successor>> expanded = ordered_parallel_map<std::vector<LR1Successor>>(
        pool, worklist.size(),
        [&](std::size_t i) { return lr1_successors(worklist[i], automaton.item_sets, g, suffixes); });
    expand_ms += expand_clock.elapsed_ms();

    Stopwatch intern_clock;
    std::vector<std::uint32_t> next;
    // Walking the generation in order, and each state's successors in symbol order, is what makes
    // the numbers independent of the pool. A state reached twice within one generation is found in
    // its bucket the second time and queued once.
    for (std::size_t i = 0; i < worklist.size(); ++i) {
      for (LR1Successor& successor : expanded[i]) {
        std::vector<std::uint32_t>& bucket = intern[successor.hash];
        std::optional<std::uint32_t> target;
        for (std::uint32_t candidate : bucket) {
          if (automaton.item_sets[candidate] == successor.item_set) {
            target = candidate;
            break;
          }
        }
        if (!target) {
          if (automaton.item_sets.size() >= 0xFFFFFFFFu) internal_stop("LR(1) state count exceeds 32-bit state ids");
          target = static_cast<std::uint32_t>(automaton.item_sets.size());
          automaton.item_sets.push_back(std::move(successor.item_set));
          // Grows together with `item_sets`, so that one state number indexes both.
          automaton.transitions.emplace_back();
          bucket.push_back(*target);
          next.push_back(*target);
        }
        automaton.transitions[worklist[i]][successor.symbol] = StateTarget{*target, successor.replace};
      }
    }
    intern_ms += intern_clock.elapsed_ms();
    worklist = std::move(next);
  }

  if (profile) {
    platform::profile_line("lr1_item_sets", "states=" + std::to_string(automaton.item_sets.size()) +
                                                " expand_ms=" + platform::format_ms(expand_ms) +
                                                " intern_ms=" + platform::format_ms(intern_ms));
  }
  return automaton;
}

std::vector<LR1ItemCore> core_closure(const AnalyzedGrammar& g, const std::vector<LR1ItemCore>& cores) {
  // A predicted item is fixed by its rule, so the closure keeps a set of
  // predicted rules (a kernel item of that form counting as one) and sorts
  // its items once at the end instead of keeping a tree of them.
  std::vector<LR1ItemCore> closed(cores.begin(), cores.end());
  std::sort(closed.begin(), closed.end());
  closed.erase(std::unique(closed.begin(), closed.end()), closed.end());
  platform::FlatHashSet<std::uint32_t> predicted;
  // A kernel item with its dot at 0 but a smaller depth is not marked, because it differs from the
  // predicted item of the same rule.
  for (const LR1ItemCore& core : closed)
    if (core.dot == 0 && core.stack_depth == rhs_length(rule_at(g, core.rule))) predicted.insert(core.rule);
  // The list is its own worklist and grows during the loop, hence the index and the copy of the
  // item: `push_back` may move the storage.
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const LR1ItemCore core = closed[i];
    const Rule& rule = rule_at(g, core.rule);
    if (core.dot >= rule.rhs.size() || rule.rhs[core.dot].is_terminal()) continue;
    for (std::uint32_t q : rules_of(g, rule.rhs[core.dot].id))
      if (predicted.insert(q).second) closed.push_back(LR1ItemCore{q, 0, rhs_length(rule_at(g, q))});
  }
  std::sort(closed.begin(), closed.end());
  return closed;
}

// Since the order of the map carries over, two states have the same cores exactly when their keys
// compare equal.
std::vector<LR1ItemCore> core_key(const LR1ItemSet& item_set) {
  std::vector<LR1ItemCore> key;
  key.reserve(item_set.size());
  for (const auto& item : item_set) key.push_back(item.first);
  return key;
}

}  // namespace quarvel::compiler::glr
