#include "grammar/grammar_def.hpp"

#include <algorithm>

#include "platform/errors.hpp"

namespace quarvel::grammar {

std::uint32_t nonterminal_count(const std::vector<Rule>& rules) {
  std::uint64_t count = 0;
  for (const Rule& rule : rules) {
    count = std::max<std::uint64_t>(count, std::uint64_t{rule.lhs} + 1);
    for (const Symbol& symbol : rule.rhs) {
      if (symbol.is_nonterminal()) count = std::max<std::uint64_t>(count, std::uint64_t{symbol.id} + 1);
    }
  }
  // Id 0xFFFFFFFF as a nonterminal would wrap the count; no lowering produces
  // it, and analysis must not index with a wrapped count.
  if (count > 0xFFFFFFFFu) internal_stop("nonterminal id 4294967295 leaves no room for the augmented start");
  return static_cast<std::uint32_t>(count);
}

}  // namespace quarvel::grammar
