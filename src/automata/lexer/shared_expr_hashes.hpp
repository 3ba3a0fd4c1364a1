// A second structural hash of lexer expressions for passes that hash many
// expressions sharing large parts: it agrees with `lexer_expr_eq` (equal
// expressions hash alike), but its values are not those of
// `hash_lexer_expr`, so it keys only the maps of the pass that holds it. A
// Shared node enters by the hash of the expression it wraps, taken once per
// wrapped object while the memo lives: the key lists that many terminals
// wrap in their exclusions are walked once, not once per terminal. The
// wrapped objects must outlive the memo, which is neither locked nor shared
// between threads.
//
// Caller: the grammar's terminal compaction.
#pragma once

#include <cstdint>

#include "automata/lexer/expr.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::automata::lexer {

class SharedExprHashes {
 public:
  std::uint64_t hash(const Expr& expr);
  // The hash of a Shared node's wrapped expression, by its address.
  std::uint64_t of(const Expr& wrapped);

 private:
  platform::FlatHashMap<const Expr*, std::uint64_t> known_;
};

}  // namespace quarvel::automata::lexer
