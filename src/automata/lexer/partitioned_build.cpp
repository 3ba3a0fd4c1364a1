#include "automata/lexer/partitioned_build.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <tbb/blocked_range.h>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/internal/expr_rewrite.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::automata::lexer {

namespace {

using platform::ms_since;

// Result i = f(i) whatever the pool size; a null pool runs on the caller.
// Every index is a task of its own: one partition of a key-heavy schema can
// cost a hundred times its neighbours, and a few such neighbours must not
// share a chunk.
template <typename T, typename F>
std::vector<T> ordered_map_on_pool(tbb::task_arena* pool, std::size_t n, F&& f) {
  std::vector<T> results(n);
  const auto run = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) results[i] = f(i);
  };
  if (pool == nullptr || n < 2) {
    run(0, n);
    return results;
  }
  pool->execute([&] {
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                           [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); },
                           tbb::simple_partitioner());
  });
  return results;
}

std::vector<PartitionItem> partition_items(const std::vector<std::uint32_t>& partition_ids) {
  std::map<std::uint32_t, std::vector<std::size_t>> by_id;
  for (std::size_t t = 0; t < partition_ids.size(); ++t) by_id[partition_ids[t]].push_back(t);
  std::vector<PartitionItem> items;
  for (auto& [id, terminals] : by_id) items.push_back({id, std::move(terminals)});
  return items;
}

// The outermost group operations below the top-level chain of one operand.
void collect_nested_group_ops(const Expr& e, std::vector<const Expr*>& out) {
  switch (e.kind()) {
    case ExprKind::Intersect:
    case ExprKind::Exclude: out.push_back(&e); return;
    case ExprKind::Seq:
      for (const Expr& item : e.as<Expr::Seq>()->items) collect_nested_group_ops(item, out);
      return;
    case ExprKind::Choice:
      for (const Expr& item : e.as<Expr::Choice>()->items) collect_nested_group_ops(item, out);
      return;
    case ExprKind::Repeat: collect_nested_group_ops(*e.as<Expr::Repeat>()->expr, out); return;
    case ExprKind::Shared:
      if (e.as<Expr::Shared>()->expr) collect_nested_group_ops(*e.as<Expr::Shared>()->expr, out);
      return;
    default: return;
  }
}

// Nested group operations met in two or more partitions, in order of first
// occurrence (terminal ascending, base before operands); none when there are
// none.
std::shared_ptr<SharedNestedGroupOpCache> choose_shared_group_ops(const std::vector<Expr>& exprs,
                                                                  const std::vector<std::uint32_t>& partition_ids,
                                                                  tbb::task_arena* pool) {
  // Per terminal, on the pool: its nested operations with their hashes (an
  // operation can hold a whole exclusion list and is met in many terminals).
  const std::vector<std::vector<PrehashedExpr>> per_terminal = ordered_map_on_pool<std::vector<PrehashedExpr>>(
      pool, exprs.size(), [&](std::size_t t) {
        const TopLevelGroupOpViews split = split_top_level_group_op_views(exprs[t]);
        std::vector<const Expr*> found;
        collect_nested_group_ops(*split.base, found);
        for (const Expr* x : split.exclusions) collect_nested_group_ops(*x, found);
        for (const Expr* x : split.intersections) collect_nested_group_ops(*x, found);
        std::vector<PrehashedExpr> ops;
        ops.reserve(found.size());
        for (const Expr* op : found) ops.emplace_back(*op);
        return ops;
      });
  struct Seen {
    std::uint32_t partition;
    bool several;
    std::size_t order;
  };
  // Keyed by the first occurrence in `exprs`, which outlives the map: the
  // operations are compared by content but never copied.
  platform::FlatHashMap<PrehashedExpr, Seen, LexerExprHash, LexerExprEq> seen;
  // Each occurrence with the order of its expression, for the partitions'
  // lowerings to find the chosen ones by place.
  std::vector<std::pair<const Expr*, std::size_t>> occurrences;
  for (std::size_t t = 0; t < exprs.size(); ++t) {
    for (const PrehashedExpr& op : per_terminal[t]) {
      auto [it, fresh] = seen.try_emplace(op, Seen{partition_ids[t], false, seen.size()});
      if (!fresh && it->second.partition != partition_ids[t]) it->second.several = true;
      occurrences.push_back({&op.expr, it->second.order});
    }
  }
  std::vector<std::pair<std::size_t, const PrehashedExpr*>> chosen;
  for (const auto& [key, info] : seen) {
    if (info.several) chosen.push_back({info.order, &key});
  }
  if (chosen.empty()) return nullptr;
  std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Expr> list;
  std::vector<std::size_t> hashes;
  list.reserve(chosen.size());
  hashes.reserve(chosen.size());
  // The chosen expressions are distinct, so each keeps its place in the list.
  std::vector<std::size_t> id_of_order(seen.size(), seen.size());
  for (const auto& [order, key] : chosen) {
    id_of_order[order] = list.size();
    list.push_back(key->expr);
    hashes.push_back(key->hash);
  }
  auto out = std::make_shared<SharedNestedGroupOpCache>(std::move(list), hashes);
  if (out->chosen().size() != chosen.size()) internal_stop("the chosen nested group operations are not distinct");
  for (const auto& [node, order] : occurrences) {
    if (id_of_order[order] < chosen.size()) out->note_occurrence(node, id_of_order[order]);
  }
  return out;
}

// The entries are compiled on the pool, smallest first. An entry that
// contains another waits for it (each entry is compiled once), and a larger
// entry never waits for a smaller one, so the waits form no cycle; the DFAs
// are minimal, so they do not depend on which job compiled them.
void prewarm(const std::shared_ptr<SharedNestedGroupOpCache>& shared, tbb::task_arena* pool, GroupDfaCache& group_dfas) {
  std::vector<std::pair<std::uint64_t, const Expr*>> order;
  for (const Expr& e : shared->chosen()) order.push_back({expr_node_count(e), &e});
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_map_on_pool<char>(pool, order.size(), [&](std::size_t i) {
    const GroupDfaCacheScope scope(&group_dfas);
    NestedGroupOpCache cache;
    cache.shared = shared;
    cache.prewarm = true;
    lower_nested_group_op_expr(*order[i].second, cache);
    return char{0};
  });
}

// Shared nodes (outside group operations) and their occurrence counts; a
// node is not descended into once counted.
void count_shared(const Expr& e, SubexprOccurrences& counts, std::vector<const Expr*>& order) {
  switch (e.kind()) {
    case ExprKind::Seq:
      for (const Expr& item : e.as<Expr::Seq>()->items) count_shared(item, counts, order);
      return;
    case ExprKind::Choice:
      for (const Expr& item : e.as<Expr::Choice>()->items) count_shared(item, counts, order);
      return;
    case ExprKind::Repeat: count_shared(*e.as<Expr::Repeat>()->expr, counts, order); return;
    case ExprKind::Shared: {
      const auto& inner = e.as<Expr::Shared>()->expr;
      if (!inner) return;
      if (expr_contains_group_op(*inner)) {
        count_shared(*inner, counts, order);
        return;
      }
      if (expr_node_count(e) < SHARED_SUBEXPR_MIN_NODES) return;
      if (++counts[e] == 1) order.push_back(&e);
      return;
    }
    default: return;
  }
}

// The Shared subexpressions met in two or more partitions, in order of
// first occurrence, with the occurrence counts of all candidates.
std::vector<Expr> choose_shared_subexprs(const std::vector<Expr>& exprs, const std::vector<std::uint32_t>& partition_ids,
                                         SubexprOccurrences& counts) {
  platform::FlatHashMap<Expr, std::pair<std::uint32_t, bool>, LexerExprHash, LexerExprEq> partitions;
  std::vector<Expr> order;
  for (std::size_t t = 0; t < exprs.size(); ++t) {
    SubexprOccurrences mine;
    std::vector<const Expr*> found;
    count_shared(exprs[t], mine, found);
    for (const Expr* e : found) {
      counts[*e] += mine[*e];
      auto [it, fresh] = partitions.try_emplace(*e, partition_ids[t], false);
      if (fresh) order.push_back(*e);
      if (!fresh && it->second.first != partition_ids[t]) it->second.second = true;
    }
  }
  std::erase_if(order, [&](const Expr& e) { return !partitions.at(e).second; });
  return order;
}

std::optional<Expr> substitute_shared(const Expr& e, const SharedSubexprDfaCache& cache) {
  switch (e.kind()) {
    case ExprKind::Seq:
    case ExprKind::Choice:
    case ExprKind::Repeat:
      return internal::rewrite_children(e, [&](const Expr& child) { return substitute_shared(child, cache); });
    case ExprKind::Shared: {
      if (auto it = cache.find(e); it != cache.end()) return Expr::dfa(it->second);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// `terminals` ascends, so the renamed ids ascend too.
GroupSet to_terminal_ids(const GroupSet& local, const std::vector<std::size_t>& terminals, std::uint64_t n) {
  std::vector<std::uint32_t> ids;
  ids.reserve(local.popcount());
  local.for_each([&](std::uint64_t g) {
    if (terminals[g] >= n) internal_stop("index out of bounds: partition terminal is out of range of the terminal list");
    ids.push_back(static_cast<std::uint32_t>(terminals[g]));
  });
  return GroupSet::from_sorted_ids(n, std::move(ids));
}

// For each partition, the first partition whose terminals are equal to its
// own, expression by expression (itself when none is). Such partitions
// compile to one DFA: its groups are numbered by position in the list, and
// the build depends only on the expressions (the shared caches are keyed by
// content and their DFAs are minimal). Object schemas repeat key literals
// across many partitions, so each distinct list is compiled once.
std::vector<std::size_t> first_equal_partitions(const std::vector<Expr>& exprs, const std::vector<PartitionItem>& items,
                                                tbb::task_arena* pool) {
  const std::vector<std::size_t> hashes = ordered_map_on_pool<std::size_t>(pool, items.size(), [&](std::size_t i) {
    platform::MultiplicativeHasher h;
    for (std::size_t t : items[i].terminals) h.add_word(LexerExprHash{}(exprs[t]));
    h.add_word(items[i].terminals.size());
    return static_cast<std::size_t>(h.finish());
  });
  const auto same = [&](std::size_t a, std::size_t b) {
    const std::vector<std::size_t>& x = items[a].terminals;
    const std::vector<std::size_t>& y = items[b].terminals;
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [&](std::size_t s, std::size_t t) { return s == t || lexer_expr_eq(exprs[s], exprs[t]); });
  };
  // Hash to the first partitions met with it, in partition order.
  platform::FlatHashMap<std::size_t, std::vector<std::size_t>> firsts;
  std::vector<std::size_t> first(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::vector<std::size_t>& known = firsts[hashes[i]];
    const auto it = std::find_if(known.begin(), known.end(), [&](std::size_t k) { return same(k, i); });
    if (it != known.end()) {
      first[i] = *it;
    } else {
      first[i] = i;
      known.push_back(i);
    }
  }
  return first;
}

// Renames sets of one partition to terminal ids. A partition's states
// mostly hold a few distinct sets (most of them nothing, or the one group
// of a single-terminal partition), so the last few renamings are kept and a
// set met again is copied instead of being renamed member by member.
class TerminalIdRenamer {
 public:
  TerminalIdRenamer(const std::vector<std::size_t>& terminals, std::size_t n) : terminals_(terminals), n_(n) {}

  // Replaces `set` by its renaming; a set met again is copied over it, with
  // no second set made on the way.
  void rename(GroupSet& set) {
    // A partition of one terminal (most of a schema's key lists) holds two
    // sets only, told apart without a comparison.
    if (terminals_.size() == 1 && set.len() == 1) {
      std::optional<GroupSet>& known = single_[set.any() ? 1 : 0];
      if (!known) known = to_terminal_ids(set, terminals_, n_);
      set = *known;
      return;
    }
    for (const Renamed& r : recent_) {
      if (r.local == set) {
        set = r.renamed;
        return;
      }
    }
    GroupSet renamed = to_terminal_ids(set, terminals_, n_);
    if (recent_.size() < RECENT) {
      recent_.push_back({set, renamed});
    } else {
      recent_[next_] = {set, renamed};
      next_ = (next_ + 1) % RECENT;
    }
    set = std::move(renamed);
  }

 private:
  struct Renamed {
    GroupSet local;
    GroupSet renamed;
  };
  static constexpr std::size_t RECENT = 4;
  const std::vector<std::size_t>& terminals_;
  std::size_t n_;
  std::vector<Renamed> recent_;
  std::size_t next_ = 0;
  std::optional<GroupSet> single_[2];
};

// The sets that name a one-terminal partition's group by its terminal id.
SingleGroupNaming terminal_naming(const std::vector<std::size_t>& terminals, std::size_t n) {
  GroupSet group(1);
  group.insert(0);
  return {to_terminal_ids(GroupSet(1), terminals, n), to_terminal_ids(group, terminals, n)};
}

// A partition DFA's states with their groups renamed to terminal ids.
void rename_state_groups(DFA& dfa, const std::vector<std::size_t>& terminals, std::size_t n) {
  TerminalIdRenamer renamer(terminals, n);
  for (DfaState& s : dfa.states) {
    renamer.rename(s.finalizers);
    renamer.rename(s.possible_future);
  }
}

// The start bytes of a partition's groups, entered under their terminal ids.
void add_terminal_start_bytes(const DFA& dfa, const std::vector<std::size_t>& terminals, std::vector<U8Set>& bytes) {
  for (std::size_t g = 0; g < dfa.group_id_to_u8set.size(); ++g) {
    bytes[terminals[g]] = bytes[terminals[g]] | dfa.group_id_to_u8set[g];
  }
}

// A partition DFA with its groups renamed to terminal ids (for the merge,
// which needs both sides over all terminals).
DFA to_terminal_groups(DFA dfa, const std::vector<std::size_t>& terminals, std::size_t n) {
  rename_state_groups(dfa, terminals, n);
  std::vector<U8Set> bytes(n);
  add_terminal_start_bytes(dfa, terminals, bytes);
  dfa.group_id_to_u8set = std::move(bytes);
  return dfa;
}

std::vector<DFA> merge_adaptively(std::vector<DFA> parts) {
  std::vector<DFA> roots;
  DFA current = std::move(parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t limit =
        std::min(ADAPTIVE_MERGE_STATE_CAP, ADAPTIVE_MERGE_GROWTH * (current.states.size() + parts[i].states.size()));
    std::optional<DFA> merged = merge_lexer_dfas(current, parts[i], limit);
    if (merged) {
      current = std::move(*merged);
    } else {
      roots.push_back(std::move(current));
      current = std::move(parts[i]);
    }
  }
  roots.push_back(std::move(current));
  return roots;
}

// Roots keep their own group numbering until here, so that no table of all
// terminals is made per root, unless they were named as they were built.
// The others are renamed on the pool first: a key-heavy schema has
// thousands of states per root, each renamed apart.
DFA structured_dispatch(std::vector<PartitionDfa> roots, std::size_t n, tbb::task_arena* pool) {
  ordered_map_on_pool<char>(pool, roots.size(), [&](std::size_t r) {
    if (!roots[r].terminals.empty() && !roots[r].named) rename_state_groups(roots[r].dfa, roots[r].terminals, n);
    return char{0};
  });
  DFA out;
  out.group_id_to_u8set.assign(n, U8Set{});
  // Reserved whole: a key-heavy schema's roots hold a hundred thousand
  // states, each moved once.
  std::size_t total = 1;
  for (const PartitionDfa& root : roots) total += root.dfa.state_count();
  out.states.reserve(total);
  out.states.emplace_back();
  DfaState dispatch;
  dispatch.finalizers = GroupSet(n);
  dispatch.possible_future = GroupSet(n);
  std::uint32_t offset = 1;
  for (PartitionDfa& root : roots) {
    dispatch.epsilon_targets.push_back(offset);
    dispatch.finalizers.union_with(root.dfa.states[0].finalizers);
    dispatch.possible_future.union_with(root.dfa.states[0].possible_future);
    if (root.terminals.empty()) {
      // A group can start only below state 0, so its future names it.
      root.dfa.states[0].possible_future.for_each([&](std::uint64_t g) {
        out.group_id_to_u8set[g] = out.group_id_to_u8set[g] | root.dfa.group_id_to_u8set[g];
      });
    } else {
      add_terminal_start_bytes(root.dfa, root.terminals, out.group_id_to_u8set);
    }
    for (DfaState& s : root.dfa.states) {
      for (DfaTransition& t : s.transitions) t.target += offset;
      out.states.push_back(std::move(s));
    }
    offset += root.dfa.state_count();
  }
  out.states[0] = std::move(dispatch);
  return out;
}

}  // namespace

PartitionDfa compile_partition(const PartitionItem& item, const PartitionJobInputs& inputs) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Expr>& all = *inputs.exprs;
  // The terminals are read in place; only a substituted one is new.
  std::vector<Expr> substituted;
  substituted.reserve(item.terminals.size());
  std::vector<const Expr*> exprs;
  std::optional<std::vector<std::string>> labels;
  if (inputs.labels && *inputs.labels) labels.emplace();
  for (std::size_t p : item.terminals) {
    if (p >= all.size()) internal_stop("index out of bounds: partition terminal is out of range of the terminal list");
    std::optional<Expr> changed;
    if (inputs.subexpr_dfas && !inputs.subexpr_dfas->empty()) changed = substitute_shared(all[p], *inputs.subexpr_dfas);
    if (changed) {
      substituted.push_back(std::move(*changed));
      exprs.push_back(&substituted.back());
    } else {
      exprs.push_back(&all[p]);
    }
    if (labels) labels->push_back((**inputs.labels)[p]);
  }
  DFA dfa;
  bool named = false;
  {
    const GroupDfaCacheScope scope(inputs.group_dfas);
    NestedGroupOpCache cache;
    cache.shared = inputs.shared_cache;
    GroupOpLowering plan = lower_nested_group_ops_with_cache(exprs, labels, cache);
    // A partition of one terminal (each of a schema's keys, in a lexer of
    // singletons) is named as it is built: its hundred thousand sets are
    // then made once, and the dispatch renames none of them.
    named = inputs.name_over != 0 && item.terminals.size() == 1 &&
            std::min(plan.visible_groups, plan.exprs.size()) == 1;
    dfa = named ? compile_plan_named(std::move(plan), terminal_naming(item.terminals, inputs.name_over))
                : compile_plan(std::move(plan));
  }
  if (inputs.profile) {
    platform::profile_line("tokenizer", "partition_compile partition=" + std::to_string(item.partition) +
                                            " terminals=" + std::to_string(item.terminals.size()) +
                                            " states=" + std::to_string(dfa.state_count()) +
                                            " transitions=" + std::to_string(dfa.transition_count()) +
                                            " total_ms=" + platform::format_ms(ms_since(start)));
  }
  return {item.terminals, std::move(dfa), named};
}

SharedSubexprDfaEntry compile_shared_subexpr_dfa(Expr expr, const SubexprOccurrences& candidates) {
  SharedSubexprDfaEntry out;
  out.size = expr_node_count(expr);
  if (auto it = candidates.find(expr); it != candidates.end()) out.occurrences = it->second;
  const auto start = std::chrono::steady_clock::now();
  out.dfa = std::make_shared<const DFA>(compile_expr_dfa(expr));
  out.compile_ms = ms_since(start);
  out.expr = std::move(expr);
  return out;
}

DFA partitioned_build(const std::vector<Expr>& exprs, const std::optional<std::vector<std::string>>& labels,
                      const std::vector<std::uint32_t>& partition_ids, bool adaptive, tbb::task_arena* pool) {
  if (partition_ids.size() != exprs.size()) internal_stop("one lexer partition id is required per terminal");
  if (labels && labels->size() != exprs.size()) internal_stop("one profile label is required per terminal");
  static const bool profile = platform::presence_flag_setting("QUARVEL_PROFILE_TOKENIZER_TIMING");
  std::vector<PartitionItem> items = partition_items(partition_ids);
  GroupDfaCache group_dfas;
  if (items.size() < 2) {
    const GroupDfaCacheScope scope(&group_dfas);
    return compile_plan(lower_nested_group_ops(exprs, labels));
  }

  SubexprOccurrences occurrences;
  std::vector<Expr> subexprs = choose_shared_subexprs(exprs, partition_ids, occurrences);
  std::vector<SharedSubexprDfaEntry> entries = ordered_map_on_pool<SharedSubexprDfaEntry>(
      pool, subexprs.size(), [&](std::size_t i) {
        const GroupDfaCacheScope scope(&group_dfas);
        return compile_shared_subexpr_dfa(subexprs[i], occurrences);
      });
  SharedSubexprDfaCache subexpr_dfas;
  for (SharedSubexprDfaEntry& e : entries) {
    if (profile) {
      platform::profile_line("tokenizer", "shared_subexpr_dfa_entry size=" + std::to_string(e.size) +
                                              " occurrences=" + std::to_string(e.occurrences) +
                                              " states=" + std::to_string(e.dfa->state_count()) +
                                              " transitions=" + std::to_string(e.dfa->transition_count()) +
                                              " compile_ms=" + platform::format_ms(e.compile_ms));
    }
    subexpr_dfas.emplace(std::move(e.expr), std::move(e.dfa));
  }

  // The merges of the adaptive build compare sets over all terminals only
  // once both sides are renamed, so only the dispatch takes named roots.
  PartitionJobInputs inputs{&exprs, &labels, choose_shared_group_ops(exprs, partition_ids, pool), &subexpr_dfas, profile,
                            &group_dfas, adaptive ? 0 : exprs.size()};
  if (inputs.shared_cache) prewarm(inputs.shared_cache, pool, group_dfas);
  const std::vector<std::size_t> first = first_equal_partitions(exprs, items, pool);
  std::vector<std::size_t> distinct;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (first[i] == i) distinct.push_back(i);
  }
  std::vector<PartitionDfa> built = ordered_map_on_pool<PartitionDfa>(
      pool, distinct.size(), [&](std::size_t k) { return compile_partition(items[distinct[k]], inputs); });
  std::vector<std::size_t> slot(items.size());
  for (std::size_t k = 0; k < distinct.size(); ++k) slot[distinct[k]] = k;
  std::vector<PartitionDfa> compiled(items.size());
  // Copies first, while every distinct DFA is still in place.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (first[i] == i) continue;
    const PartitionDfa& original = built[slot[first[i]]];
    compiled[i] = {items[i].terminals, original.dfa, original.named};
    // Named after the first partition's terminal: renamed to its own.
    if (original.named) name_single_group(compiled[i].dfa, terminal_naming(items[i].terminals, exprs.size()));
  }
  for (std::size_t k = 0; k < distinct.size(); ++k) compiled[distinct[k]] = std::move(built[k]);

  if (!adaptive) return structured_dispatch(std::move(compiled), exprs.size(), pool);
  std::vector<DFA> parts;
  parts.reserve(compiled.size());
  for (PartitionDfa& p : compiled) parts.push_back(to_terminal_groups(std::move(p.dfa), p.terminals, exprs.size()));
  std::vector<DFA> roots = merge_adaptively(std::move(parts));
  if (roots.size() == 1) return std::move(roots[0]);
  // Merged roots are already over all terminals (empty terminal lists).
  std::vector<PartitionDfa> merged;
  merged.reserve(roots.size());
  for (DFA& root : roots) merged.push_back({{}, std::move(root)});
  return structured_dispatch(std::move(merged), exprs.size(), pool);
}

bool lexer_adaptive_enabled() {
  static const bool on = platform::strict_bool_setting("QUARVEL_LEXER_ADAPTIVE", true);
  return on;
}

}  // namespace quarvel::automata::lexer
