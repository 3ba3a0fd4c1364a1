/*
 * Turns terminal expressions into a flat list of groups free of group operations, by a recursion
 * between lowering and compiling. The lowering splits off a terminal's top-level chain and
 * rewrites the remaining parts; the rewrite asks for a DFA at each group operation it meets, and a
 * DFA not yet known is made by lowering and compiling that operation as a terminal of its own. The
 * operands get smaller at each level, which ends the recursion. One cache object is passed down
 * through a lowering, while the shared cache behind it serves several threads and has to be filled
 * before jobs without `prewarm` read it.
 */
#include "automata/lexer/nested_group_ops.hpp"

#include <chrono>

#include "automata/lexer/internal/expr_rewrite.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::automata::lexer {

namespace {

using platform::ms_since;

// The DFA of one group-op node, lowered and compiled on its own.
SharedDfa compile_group_op_node(const Expr& node, NestedGroupOpCache& cache) {
  // As the only terminal of this lowering, the node has its own operation chain split into
  // internal groups instead of being rewritten to a Dfa node. Only operations inside its operands
  // come back to `group_op_dfa`, so the node never asks for itself.
  GroupOpLowering plan = lower_nested_group_ops_with_cache(std::vector<const Expr*>{&node}, std::nullopt, cache);
  return std::make_shared<const DFA>(compile_plan(std::move(plan)));
}

// Looks by place in the shared cache, then by content in the local table, then by content in the
// shared cache, and compiles last. A chosen expression returns before the compile, which is what
// keeps it out of `local`.
SharedDfa group_op_dfa(const Expr& node, NestedGroupOpCache& cache) {
  // A chosen operation met where the choice saw it is found by its place:
  // an operation can hold a whole exclusion list, and hashing it again
  // costs as much as the choice did. The local table never holds a chosen
  // expression, so it is no use asking it first.
  if (cache.shared) {
    if (const std::optional<std::size_t> id = cache.shared->chosen_at(&node)) {
      return cache.shared->get(*id, cache.prewarm, cache.shared);
    }
  }
  // One hash serves the local lookup, the shared lookup and the insertion below.
  const PrehashedExpr key(node);
  if (auto it = cache.local.find(key); it != cache.local.end()) {
    ++cache.cache_hits;
    return it->second;
  }
  if (cache.shared) {
    if (const std::optional<std::size_t> id = cache.shared->chosen_id(key)) {
      return cache.shared->get(*id, cache.prewarm, cache.shared);
    }
  }
  // Counts compiles made here; an operation served by the shared cache is neither a hit nor a
  // miss.
  ++cache.cache_misses;
  const auto start = std::chrono::steady_clock::now();
  SharedDfa dfa = compile_group_op_node(node, cache);
  const double ms = ms_since(start);
  // The time includes operations compiled further down with the same cache, which have added their
  // own already: an outer compile of 10 ms with 4 ms spent on an inner one adds 14 in total, and
  // the maximum becomes 10.
  cache.compiled_ms += ms;
  if (ms > cache.max_compile_ms) cache.max_compile_ms = ms;
  // Inserted after the compile, which may itself have added entries to `local`; no iterator is
  // held across it.
  cache.local.emplace(HashedExpr(key), dfa);
  return dfa;
}

// The rewritten expression, or none when nothing below `e` changes (so
// unchanged subtrees, shared ones in particular, are never copied).
std::optional<Expr> rewrite(const Expr& e, NestedGroupOpCache& cache) {
  switch (e.kind()) {
    case ExprKind::U8Seq:
    case ExprKind::U8Class:
    case ExprKind::Dfa:
    case ExprKind::Epsilon: return std::nullopt;
    case ExprKind::Intersect:
    // The walk stops at the outermost operation. Those inside it are met when its operands are
    // lowered for the compile.
    case ExprKind::Exclude: return Expr::dfa(group_op_dfa(e, cache));
    case ExprKind::Seq:
    case ExprKind::Choice:
    case ExprKind::Repeat:
      return internal::rewrite_children(e, [&](const Expr& child) { return rewrite(child, cache); });
    case ExprKind::Shared: {
      // The Shared node stays when its wrapped expression is unchanged. A
      // rewrite that returns an expression has turned a group operation
      // into a Dfa node, so it never equals the wrapped one.
      const auto& inner = e.as<Expr::Shared>()->expr;
      if (!inner) return std::nullopt;
      // A changed result comes back without its Shared wrapper: Shared(Seq(a, Exclude)) becomes
      // Seq(a, Dfa).
      return rewrite(*inner, cache);
    }
  }
  return std::nullopt;
}

}  // namespace

SharedNestedGroupOpCache::SharedNestedGroupOpCache(std::vector<Expr> chosen) {
  std::vector<std::size_t> hashes;
  hashes.reserve(chosen.size());
  // Hashed before `place` moves the expressions out of the list.
  for (const Expr& e : chosen) hashes.push_back(static_cast<std::size_t>(hash_lexer_expr(e)));
  place(std::move(chosen), hashes);
}

SharedNestedGroupOpCache::SharedNestedGroupOpCache(std::vector<Expr> chosen, const std::vector<std::size_t>& hashes) {
  place(std::move(chosen), hashes);
}

void SharedNestedGroupOpCache::place(std::vector<Expr> chosen, const std::vector<std::size_t>& hashes) {
  if (hashes.size() != chosen.size()) internal_stop("the chosen nested group operations and their hashes differ in count");
  // Reserved whole, so the entries the index refers to never move.
  chosen_.reserve(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    // `hashes` is indexed by input position, ids by kept entries: for the input A, B, A, C the ids
    // are A 0, B 1 and C 2, and C's hash is `hashes[3]`.
    if (chosen_index_.contains(internal::ExprHashView{chosen[i], hashes[i]})) continue;
    chosen_.push_back(std::move(chosen[i]));
    // The key must refer to the entry in `chosen_`, because the list passed in is gone after this
    // call.
    chosen_index_.emplace(internal::ExprHashView{chosen_.back(), hashes[i]}, chosen_.size() - 1);
  }
  // The entries no longer move: their places serve the lookups by place.
  for (std::size_t id = 0; id < chosen_.size(); ++id) chosen_at_.emplace(&chosen_[id], id);
}

// Compares addresses only, so an equal expression stored elsewhere gives none and the caller has
// to fall back on `chosen_id`. It takes no lock.
std::optional<std::size_t> SharedNestedGroupOpCache::chosen_at(const Expr* node) const {
  const auto it = chosen_at_.find(node);
  if (it == chosen_at_.end()) return std::nullopt;
  return it->second;
}

void SharedNestedGroupOpCache::note_occurrence(const Expr* node, std::size_t id) {
  if (id >= chosen_.size()) internal_stop("expression is not in the shared nested group-op cache");
  chosen_at_.emplace(node, id);
}

std::optional<std::size_t> SharedNestedGroupOpCache::chosen_id(const PrehashedExpr& expr) const {
  const auto it = chosen_index_.find(expr);
  if (it == chosen_index_.end()) return std::nullopt;
  return it->second;
}

// `mutex_` covers the entry table only, and the compile runs outside it under the entry's own once
// flag. Different entries can thus compile at the same time, and a compile that meets another
// chosen operation can call `get` again without locking `mutex_` twice.
SharedDfa SharedNestedGroupOpCache::get(std::size_t id, bool prewarm,
                                        const std::shared_ptr<SharedNestedGroupOpCache>& self) {
  if (id >= chosen_.size()) internal_stop("expression is not in the shared nested group-op cache");
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      if (!prewarm) internal_stop("shared nested group-op cache must be prewarmed before parallel compilation");
      it = entries_.emplace(id, std::make_shared<Entry>()).first;
    }
    // The copied pointer keeps the entry usable after the unlock, whatever other threads then
    // insert into the table.
    entry = it->second;
  }
  // The acquire load pairs with the release store below, so a thread that reads true also sees the
  // finished `dfa`. Without `prewarm`, an entry still being compiled stops just like a missing
  // one.
  if (!entry->ready.load(std::memory_order_acquire)) {
    if (!prewarm) internal_stop("shared nested group-op cache must be prewarmed before parallel compilation");
    // Threads arriving during the compile wait here until the DFA is stored.
    std::call_once(entry->once, [&] {
      NestedGroupOpCache inner;
      inner.shared = self;
      // Chosen operations inside this one may not be compiled yet; with the flag off, the nested
      // `get` would stop on them.
      inner.prewarm = true;
      entry->dfa = compile_group_op_node(chosen_[id], inner);
      entry->ready.store(true, std::memory_order_release);
    });
  }
  return entry->dfa;
}

// Unlike the lowering of a terminal list, this also replaces an operation at the root, which is
// how the prewarm pass gets each chosen expression compiled.
Expr lower_nested_group_op_expr(Expr expr, NestedGroupOpCache& cache) {
  std::optional<Expr> r = rewrite(expr, cache);
  return r ? std::move(*r) : std::move(expr);
}

namespace {

// `lower_nested_group_op_expr` of a copy of `expr`, copying it only when
// nothing below it changes.
Expr lowered_copy(const Expr& expr, NestedGroupOpCache& cache) {
  std::optional<Expr> r = rewrite(expr, cache);
  return r ? std::move(*r) : expr;
}

}  // namespace

GroupOpLowering lower_nested_group_ops_with_cache(const std::vector<Expr>& exprs,
                                                  const std::optional<std::vector<std::string>>& labels,
                                                  NestedGroupOpCache& cache) {
  // Pointers keep the addresses of the caller's nodes, which the lookups by place depend on.
  std::vector<const Expr*> views;
  views.reserve(exprs.size());
  for (const Expr& e : exprs) views.push_back(&e);
  return lower_nested_group_ops_with_cache(views, labels, cache);
}

// Works in two passes, since all visible groups must come before the first internal one. For A
// excluding x and y, and B intersecting z, `exprs` becomes A, B, x, y, z, with exclusions {0: {2,
// 3}} and intersections {1: {4}}.
GroupOpLowering lower_nested_group_ops_with_cache(const std::vector<const Expr*>& exprs,
                                                  const std::optional<std::vector<std::string>>& labels,
                                                  NestedGroupOpCache& cache) {
  const std::size_t n = exprs.size();
  if (labels && labels->size() != n) {
    internal_stop("visible profile labels must match expression count (" + std::to_string(labels->size()) +
                  " labels, " + std::to_string(n) + " expressions)");
  }
  GroupOpLowering out;
  out.visible_groups = n;
  if (labels) out.profile_labels.emplace();
  std::vector<std::vector<Expr>> exclusions(n), intersections(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The split points into the caller's expression, which has to stay alive and unchanged until
    // its parts are lowered.
    const TopLevelGroupOpViews split = split_top_level_group_op_views(*exprs[i]);
    Expr base = lowered_copy(*split.base, cache);
    for (const Expr* x : split.exclusions) exclusions[i].push_back(lowered_copy(*x, cache));
    for (const Expr* x : split.intersections) intersections[i].push_back(lowered_copy(*x, cache));
    // Checked after the rewrite and before `base` is moved away: an operation still present here
    // was not turned into a Dfa node.
    if (expr_contains_group_op(base)) {
      internal_stop("Expr::Exclude and Expr::Intersect are currently only supported at the top level of a terminal expression");
    }
    for (const Expr& x : exclusions[i]) {
      if (expr_contains_group_op(x)) internal_stop("nested Expr::Exclude/Expr::Intersect inside an exclusion branch is not supported");
    }
    for (const Expr& x : intersections[i]) {
      if (expr_contains_group_op(x)) internal_stop("nested Expr::Exclude/Expr::Intersect inside an intersection branch is not supported");
    }
    out.exprs.push_back(std::move(base));
    // Asks the original expression, since the rewrite can drop Shared nodes.
    if (labels) out.profile_labels->push_back({(*labels)[i], "visible", expr_contains_shared(*exprs[i])});
  }
  std::uint32_t next = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto append = [&](std::vector<Expr>& operands, const char* suffix, const char* origin,
                            std::map<std::uint32_t, std::set<std::uint32_t>>& map) {
      for (std::size_t k = 0; k < operands.size(); ++k) {
        if (labels) {
          // Reads the operand before the move below empties it. `k` starts at 0 for each terminal
          // and each kind, giving `::exclude#0` and `::intersect#0` side by side.
          out.profile_labels->push_back(
              {(*labels)[i] + suffix + std::to_string(k), origin, expr_contains_shared(operands[k])});
        }
        out.exprs.push_back(std::move(operands[k]));
        // `next` starts at n and grows with each push, so the id equals the operand's index in
        // `out.exprs`. A terminal without operands gets no map entry.
        map[static_cast<std::uint32_t>(i)].insert(next++);
      }
    };
    append(exclusions[i], "::exclude#", "internal_exclusion", out.exclusions);
    append(intersections[i], "::intersect#", "internal_intersection", out.intersections);
  }
  return out;
}

GroupOpLowering lower_nested_group_ops(const std::vector<Expr>& exprs,
                                       const std::optional<std::vector<std::string>>& labels,
                                       std::shared_ptr<SharedNestedGroupOpCache> shared) {
  // `prewarm` stays off here, so the chosen expressions of a given `shared` must be compiled
  // beforehand.
  NestedGroupOpCache cache;
  cache.shared = std::move(shared);
  GroupOpLowering out = lower_nested_group_ops_with_cache(exprs, labels, cache);
  // Read once per process; a later change of the setting has no effect.
  static const bool timing = platform::presence_flag_setting("QUARVEL_PROFILE_TOKENIZER_TIMING");
  if (timing && cache.cache_misses > 0) {
    platform::profile_line("tokenizer", "nested_group_ops cache_entries=" + std::to_string(cache.local.size()) +
                                            " cache_hits=" + std::to_string(cache.cache_hits) +
                                            " cache_misses=" + std::to_string(cache.cache_misses) +
                                            " compiled_ms=" + platform::format_ms(cache.compiled_ms) +
                                            " max_compile_ms=" + platform::format_ms(cache.max_compile_ms));
  }
  return out;
}

}  // namespace quarvel::automata::lexer
