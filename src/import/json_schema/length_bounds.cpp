/*
 * Works out, for a lexer expression, a lower and an upper bound on the byte length of its matches,
 * and the positions where a match that starts at a given byte can end. All three walk the
 * expression tree recursively; the end search also uses the lower bound to limit open repeats. An
 * empty optional means "no bound known" for the upper bound and "cannot be decided" for the ends,
 * which is different from an empty list of ends, meaning no match.
 */
#include "import/json_schema/length_bounds.hpp"

#include <algorithm>
#include <limits>

#include "platform/saturating.hpp"

namespace quarvel::import::json_schema {
namespace {

using automata::lexer::Expr;
using Ends = std::vector<std::uint64_t>;
using MaybeEnds = std::optional<Ends>;

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

using platform::saturating_add;
using platform::saturating_mul;
// Upper bounds use checked arithmetic where lower bounds saturate: a lower bound cut off at the
// largest value is still true, but an upper bound cut off there would claim too little, so
// overflow has to become "no bound".
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > SATURATED - b) return std::nullopt;
  return a + b;
}
// The zero test protects the division. With a = 3 the quotient is 6148914691236517205: that b
// still fits exactly, and one more gives no value.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > SATURATED / a) return std::nullopt;
  return a * b;
}

// Sorting comes first because `std::unique` drops only neighbouring duplicates: {5, 3, 5} becomes
// {3, 5}. The fixed order also lets `repeat_match_ends` compare two position lists with a plain
// ==.
void sort_unique(Ends& ends) {
  if (ends.size() <= 20) {
    for (std::size_t i = 1; i < ends.size(); ++i) {
      for (std::size_t j = i; j > 0 && ends[j - 1] > ends[j]; --j) std::swap(ends[j - 1], ends[j]);
    }
  } else {
    std::sort(ends.begin(), ends.end());
  }
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
}

// The union of the ends of `expr` from every position of `from`.
MaybeEnds ends_from_all(const Expr& expr, std::string_view bytes, const Ends& from) {
  Ends next;
  for (std::uint64_t p : from) {
    // One undecided start makes the whole union undecided, since a partial list would pass for a
    // complete one.
    MaybeEnds ends = expr_match_ends(expr, bytes, p);
    if (!ends) return std::nullopt;
    next.insert(next.end(), ends->begin(), ends->end());
  }
  sort_unique(next);
  return next;
}

// After round k, `current` holds the positions reached by exactly k copies, and rounds from the
// minimum count on add theirs to the result. For "ab" repeated at least once without a maximum,
// over "ababx" from 0, the bound is 5 / 2 = 2 rounds, which give {2} and {4}, so the result is {2,
// 4}.
MaybeEnds repeat_match_ends(const Expr::Repeat& repeat, std::string_view bytes, std::uint64_t p) {
  const std::uint64_t n = bytes.size();
  const std::uint64_t m = expr_min_length(*repeat.expr);
  // An open repeat of an item that may be empty has no byte-based limit on its rounds, so it stays
  // undecided. This return also keeps the division below from dividing by zero.
  if (m == 0 && !repeat.max) return std::nullopt;
  const std::uint64_t bound = repeat.max ? *repeat.max : (p > n ? 0 : (n - p) / m);
  Ends result;
  if (repeat.min == 0) result.push_back(p);
  Ends current{p};
  for (std::uint64_t k = 1; k <= bound; ++k) {
    MaybeEnds next = ends_from_all(*repeat.expr, bytes, current);
    if (!next) return std::nullopt;
    if (next->empty()) break;
    // Once a step gives the same positions again every later step does too,
    // so the step at the minimum count (when within the bound) adds them.
    if (*next == current) {
      // If the positions settle before the minimum count, nothing has been added yet, so they are
      // added here; if they were added before, the final `sort_unique` removes the repeats. A
      // minimum above the bound can never be reached and adds nothing.
      if (repeat.min <= bound) result.insert(result.end(), current.begin(), current.end());
      break;
    }
    current = std::move(*next);
    if (k >= repeat.min) result.insert(result.end(), current.begin(), current.end());
  }
  sort_unique(result);
  return result;
}

}  // namespace

// The result may be below the true shortest match but must not exceed it: `repeat_match_ends`
// divides by it, and too large a value would cut off rounds that can match.
std::uint64_t expr_min_length(const Expr& expr) {
  return std::visit(
      [](const auto& node) -> std::uint64_t {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Expr::U8Seq>) {
          return node.bytes.size();
        } else if constexpr (std::is_same_v<T, Expr::U8Class>) {
          return 1;
        } else if constexpr (std::is_same_v<T, Expr::Epsilon>) {
          return 0;
        } else if constexpr (std::is_same_v<T, Expr::Dfa>) {
          return automata::lexer::shortest_match_len(*node.dfa).value_or(0);
        } else if constexpr (std::is_same_v<T, Expr::Intersect>) {
          // A match has to satisfy both sides, so minimums of 2 and 5 give 5, even if the shortest
          // common match is longer.
          return std::max(expr_min_length(*node.expr), expr_min_length(*node.intersect));
        } else if constexpr (std::is_same_v<T, Expr::Exclude>) {
          return expr_min_length(*node.expr);
        } else if constexpr (std::is_same_v<T, Expr::Seq>) {
          std::uint64_t sum = 0;
          for (const auto& item : node.items) sum = saturating_add(sum, expr_min_length(item));
          return sum;
        } else if constexpr (std::is_same_v<T, Expr::Choice>) {
          // Without this return an empty choice would report the starting value `SATURATED`.
          if (node.items.empty()) return 0;
          std::uint64_t least = SATURATED;
          for (const auto& item : node.items) least = std::min(least, expr_min_length(item));
          return least;
        } else if constexpr (std::is_same_v<T, Expr::Repeat>) {
          return saturating_mul(expr_min_length(*node.expr), node.min);
        } else {
          return expr_min_length(*node.expr);  // Shared
        }
      },
      expr.node);
}

std::optional<std::uint64_t> expr_max_length(const Expr& expr) {
  using Bound = std::optional<std::uint64_t>;
  return std::visit(
      [](const auto& node) -> Bound {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Expr::U8Seq>) {
          return node.bytes.size();
        } else if constexpr (std::is_same_v<T, Expr::U8Class>) {
          return 1;
        } else if constexpr (std::is_same_v<T, Expr::Epsilon>) {
          return 0;
        } else if constexpr (std::is_same_v<T, Expr::Dfa>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Expr::Intersect>) {
          Bound a = expr_max_length(*node.expr);
          Bound b = expr_max_length(*node.intersect);
          // One bounded side is enough, because a common match must fit within both.
          if (a && b) return std::min(*a, *b);
          return a ? a : b;
        } else if constexpr (std::is_same_v<T, Expr::Exclude>) {
          return expr_max_length(*node.expr);
        } else if constexpr (std::is_same_v<T, Expr::Seq>) {
          std::uint64_t sum = 0;
          for (const auto& item : node.items) {
            Bound b = expr_max_length(item);
            if (!b) return std::nullopt;
            Bound next = checked_add(sum, *b);
            if (!next) return std::nullopt;
            sum = *next;
          }
          return sum;
        } else if constexpr (std::is_same_v<T, Expr::Choice>) {
          std::uint64_t greatest = 0;
          for (const auto& item : node.items) {
            Bound b = expr_max_length(item);
            if (!b) return std::nullopt;
            greatest = std::max(greatest, *b);
          }
          return greatest;
        } else if constexpr (std::is_same_v<T, Expr::Repeat>) {
          Bound b = expr_max_length(*node.expr);
          if (!b) return std::nullopt;
          // Without a maximum count, only an item that is always empty keeps the repeat bounded.
          if (!node.max) return *b == 0 ? Bound(0) : std::nullopt;
          return checked_mul(*b, *node.max);
        } else {
          return expr_max_length(*node.expr);  // Shared
        }
      },
      expr.node);
}

// Lists come back in ascending order without duplicates, and positions are offsets from the start
// of `bytes`, not from `p`.
MaybeEnds expr_match_ends(const Expr& expr, std::string_view bytes, std::uint64_t p) {
  const std::uint64_t n = bytes.size();
  return std::visit(
      [&](const auto& node) -> MaybeEnds {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Expr::U8Seq>) {
          const std::uint64_t len = node.bytes.size();
          // Testing p > n first keeps n - p from wrapping around and `substr` from throwing.
          if (p > n || len > n - p || bytes.substr(p, len) != node.bytes) return Ends{};
          return Ends{p + len};
        } else if constexpr (std::is_same_v<T, Expr::U8Class>) {
          if (p < n && node.set.contains(static_cast<std::uint8_t>(bytes[p]))) return Ends{p + 1};
          return Ends{};
        } else if constexpr (std::is_same_v<T, Expr::Epsilon>) {
          return Ends{p};
        } else if constexpr (std::is_same_v<T, Expr::Dfa>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Expr::Intersect> || std::is_same_v<T, Expr::Exclude>) {
          const Expr& right = [&]() -> const Expr& {
            if constexpr (std::is_same_v<T, Expr::Intersect>) return *node.intersect;
            else return *node.exclude;
          }();
          MaybeEnds left = expr_match_ends(*node.expr, bytes, p);
          if (!left) return std::nullopt;
          MaybeEnds other = expr_match_ends(right, bytes, p);
          if (!other) return std::nullopt;
          constexpr bool keep_shared = std::is_same_v<T, Expr::Intersect>;
          Ends out;
          // With left ends {2, 4} and right ends {4}, an intersection keeps {4} and an exclusion
          // keeps {2}.
          for (std::uint64_t q : *left) {
            bool shared = std::find(other->begin(), other->end(), q) != other->end();
            if (shared == keep_shared) out.push_back(q);
          }
          return out;
        } else if constexpr (std::is_same_v<T, Expr::Seq>) {
          Ends current{p};
          for (const auto& item : node.items) {
            MaybeEnds next = ends_from_all(item, bytes, current);
            if (!next) return std::nullopt;
            // Once no position is left the sequence fails for certain, so later items are not
            // looked at, not even one that would be undecided.
            if (next->empty()) return Ends{};
            current = std::move(*next);
          }
          return current;
        } else if constexpr (std::is_same_v<T, Expr::Choice>) {
          Ends out;
          for (const auto& item : node.items) {
            MaybeEnds ends = expr_match_ends(item, bytes, p);
            if (!ends) return std::nullopt;
            out.insert(out.end(), ends->begin(), ends->end());
          }
          sort_unique(out);
          return out;
        } else if constexpr (std::is_same_v<T, Expr::Repeat>) {
          return repeat_match_ends(node, bytes, p);
        } else {
          return expr_match_ends(*node.expr, bytes, p);  // Shared
        }
      },
      expr.node);
}

}  // namespace quarvel::import::json_schema
