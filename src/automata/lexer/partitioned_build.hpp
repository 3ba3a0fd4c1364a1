// The lexer build: terminal expressions (terminal-id order) with one lexer
// partition id each become the tokenizer's DFA, whose group ids are the
// terminal ids.
//
// Shapes and numbering:
// - one distinct partition id (or no terminal): `lower_nested_group_ops` and
//   `compile_plan` over all terminals; a deterministic DFA numbered as every
//   compiled DFA (state 0 the start, breadth-first by ascending byte);
// - two or more: one partition job per partition id, ascending, each
//   compiling its terminals (ascending id) into a DFA whose group g is the
//   partition's g-th terminal. With the adaptive switch on, the partition
//   DFAs are merged left to right by product construction while a merge
//   stays small (at most `ADAPTIVE_MERGE_GROWTH` times the two inputs'
//   states, and at most `ADAPTIVE_MERGE_STATE_CAP`); a merge that does not
//   fit starts a new root. One root is returned as it is (and equals the
//   single-partition DFA, minimal DFAs being canonical). Several roots
//   (always, with adaptive off) form a structured dispatch: state 0 has no
//   byte transition and one epsilon target per root, in root order; root r
//   occupies the states after those of roots 0..r-1, its own numbering
//   shifted by 1 + their state count. State 0's finalizer and
//   possible-future sets are the unions of its roots' sets (it stands for
//   its closure).
// `Shared` subexpressions without group operations, of at least
// `SHARED_SUBEXPR_MIN_NODES` nodes, that occur in two or more partitions are
// compiled once (`compile_shared_subexpr_dfa`, on the pool) into the
// shared-subexpression DFA cache; the partition jobs replace them, outside
// group operations, by `Dfa` nodes of the cached DFA. The language does not
// change, so neither does the (canonical) DFA, only the work.
// Nested group operations that occur in two or more partitions go to a
// shared nested group-op cache, prewarmed (ascending node count, stable)
// before the jobs start. The jobs run on `pool` (nullptr = the caller) and
// their results are collected in partition order, so the DFA never depends
// on the pool size.
//
// Callers: the tokenizer build of the compile driver, the vocabulary
// partition lexers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/expr.hpp"
#include "automata/lexer/nested_group_ops.hpp"

namespace quarvel::automata::lexer {

inline constexpr std::size_t ADAPTIVE_MERGE_GROWTH = 2;
inline constexpr std::size_t ADAPTIVE_MERGE_STATE_CAP = 1u << 16;

inline constexpr std::uint64_t SHARED_SUBEXPR_MIN_NODES = 8;

using SharedSubexprDfaCache = platform::FlatHashMap<Expr, SharedDfa, LexerExprHash, LexerExprEq>;
using SubexprOccurrences = platform::FlatHashMap<Expr, std::uint64_t, LexerExprHash, LexerExprEq>;

struct SharedSubexprDfaEntry {
  Expr expr;
  SharedDfa dfa;
  std::uint64_t size = 0;
  std::uint64_t occurrences = 0;
  double compile_ms = 0;
};

SharedSubexprDfaEntry compile_shared_subexpr_dfa(Expr expr, const SubexprOccurrences& candidates);

struct PartitionItem {
  std::uint32_t partition = 0;
  std::vector<std::size_t> terminals;  // ascending positions
};

struct PartitionDfa {
  std::vector<std::size_t> terminals;
  DFA dfa;
  // The sets already name the partition's one terminal by its id (over all
  // terminals); `group_id_to_u8set` stays the partition's own.
  bool named = false;
};

// Read-only inputs shared by the partition jobs of one build.
struct PartitionJobInputs {
  const std::vector<Expr>* exprs = nullptr;
  const std::optional<std::vector<std::string>>* labels = nullptr;
  std::shared_ptr<SharedNestedGroupOpCache> shared_cache;
  const SharedSubexprDfaCache* subexpr_dfas = nullptr;
  bool profile = false;
  GroupDfaCache* group_dfas = nullptr;
  // Name a one-terminal partition's sets by terminal id while its states are
  // made (`PartitionDfa::named`), over this many terminals; 0: never.
  std::uint64_t name_over = 0;
};

PartitionDfa compile_partition(const PartitionItem& item, const PartitionJobInputs& inputs);

// Stops with "one lexer partition id is required per terminal" or "one
// profile label is required per terminal" on a length mismatch.
DFA partitioned_build(const std::vector<Expr>& exprs, const std::optional<std::vector<std::string>>& labels,
                      const std::vector<std::uint32_t>& partition_ids, bool adaptive,
                      tbb::task_arena* pool = nullptr);

// QUARVEL_LEXER_ADAPTIVE as a strict boolean, on when unset.
bool lexer_adaptive_enabled();

}  // namespace quarvel::automata::lexer
