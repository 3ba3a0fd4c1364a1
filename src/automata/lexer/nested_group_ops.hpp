// Nested group-op lowering: rewrites a list of terminal expressions into the
// shape `compile_plan` builds. The top-level chain of `Exclude`/`Intersect`
// of each terminal becomes internal groups appended behind the visible ones
// (the returned `GroupOpLowering` says which internal group excludes from or
// intersects with which visible group); every group operation deeper in an
// expression is compiled into a DFA of its own and replaced by a `Dfa` node.
//
// Invariants of a lowering of n expressions: `visible_groups` = n; internal
// ids are n, n+1, ... in the order (terminal ascending, its exclusions, then
// its intersections); every internal id is in exactly one set of one map; no
// entry of `exprs` contains a group operation.
//
// Caches: a `NestedGroupOpCache` lives for one lowering (or one partition
// job) and compiles each nested group operation at most once, keyed by
// structural equality. A `SharedNestedGroupOpCache` is shared by the
// partition jobs of one lexer build: its chosen expressions are compiled
// once, in a prewarm pass before the jobs start; a job that demands a chosen
// expression that was not prewarmed is a broken invariant.
//
// Callers: the lexer build and its partition jobs, the common-atom
// automaton, the static classification and terminal audits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/flat_hash.hpp"

#include "automata/lexer/compile.hpp"
#include "automata/lexer/expr.hpp"

namespace quarvel::automata::lexer {

class SharedNestedGroupOpCache {
 public:
  // `chosen`: the group-op expressions placed in the cache, in list order
  // (duplicates are dropped, the first kept).
  explicit SharedNestedGroupOpCache(std::vector<Expr> chosen);
  // The same with `hashes[i]` = `hash_lexer_expr(chosen[i])`, known to a
  // caller that looked them up already: a chosen operation can hold a whole
  // key exclusion, and hashing it again costs as much as the choice did.
  SharedNestedGroupOpCache(std::vector<Expr> chosen, const std::vector<std::size_t>& hashes);

  const std::vector<Expr>& chosen() const { return chosen_; }
  // The index of `expr` in `chosen()`, if chosen: one lookup serves both the
  // test and `get`, since an expression can hold a whole key exclusion.
  std::optional<std::size_t> chosen_id(const PrehashedExpr& expr) const;
  // The same by the node's place, with no hash taken: an entry of
  // `chosen()`, or a node named by `note_occurrence`.
  std::optional<std::size_t> chosen_at(const Expr* node) const;
  // `node`, which outlives every lookup, holds chosen expression `id`
  // (before the cache is shared: lookups only read).
  void note_occurrence(const Expr* node, std::size_t id);
  // The DFA of chosen expression `id`. Compiles it on first demand when
  // `prewarm` is on; otherwise an entry not yet compiled stops.
  SharedDfa get(std::size_t id, bool prewarm, const std::shared_ptr<SharedNestedGroupOpCache>& self);

 private:
  struct Entry {
    std::once_flag once;
    std::atomic<bool> ready{false};
    SharedDfa dfa;
  };

  void place(std::vector<Expr> chosen, const std::vector<std::size_t>& hashes);

  std::vector<Expr> chosen_;
  // Refers to the entries of `chosen_` with their hashes: the entries do
  // not move once placed, so the index holds no copies.
  platform::FlatHashMap<internal::ExprHashView, std::size_t, internal::ExprHashViewHash, internal::ExprHashViewEq>
      chosen_index_;
  platform::FlatHashMap<const Expr*, std::size_t> chosen_at_;
  std::mutex mutex_;
  platform::FlatHashMap<std::size_t, std::shared_ptr<Entry>> entries_;
};

struct NestedGroupOpCache {
  platform::FlatHashMap<HashedExpr, SharedDfa, LexerExprHash, LexerExprEq> local;
  std::shared_ptr<SharedNestedGroupOpCache> shared;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  double compiled_ms = 0;
  double max_compile_ms = 0;
  bool prewarm = false;
};

// The lowering behind `lower_nested_group_ops`; `labels`, when given, holds
// one label per expression (else a stop).
GroupOpLowering lower_nested_group_ops_with_cache(const std::vector<Expr>& exprs,
                                                  const std::optional<std::vector<std::string>>& labels,
                                                  NestedGroupOpCache& cache);
// The same over expressions the caller keeps (none is copied whole: only
// the parts that the lowering keeps unchanged are).
GroupOpLowering lower_nested_group_ops_with_cache(const std::vector<const Expr*>& exprs,
                                                  const std::optional<std::vector<std::string>>& labels,
                                                  NestedGroupOpCache& cache);

// A fresh cache (sharing `shared` when given), the lowering, and the
// nested_group_ops profile line under QUARVEL_PROFILE_TOKENIZER_TIMING when
// at least one nested operation was compiled.
GroupOpLowering lower_nested_group_ops(const std::vector<Expr>& exprs,
                                       const std::optional<std::vector<std::string>>& labels = std::nullopt,
                                       std::shared_ptr<SharedNestedGroupOpCache> shared = nullptr);

// `expr` with every `Intersect`/`Exclude` node replaced by a `Dfa` node.
Expr lower_nested_group_op_expr(Expr expr, NestedGroupOpCache& cache);

}  // namespace quarvel::automata::lexer
