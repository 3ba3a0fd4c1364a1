/*
 * Turns terminal expressions into finite lists of byte strings, then scans vocabulary tokens for
 * places where one candidate's literal ends and an allowed follower's literal begins. Expansion
 * recurses with two counters shared by the whole recursion, and a refusal travels up as none. The
 * sorted lists fill a trie of whole literals and a trie of their tails, in which a candidate is
 * one bit of a 64-bit mask, numbered by its position in the candidate list. The scan walks a token
 * from left to right through both tries and stops early once no candidate is left to find.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/finite_literals.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using automata::lexer::Expr;

// std::string compares bytes as unsigned char, so the empty string comes first and the signedness
// of char plays no part. std::unique drops only equal neighbours, hence the sort before it.
void sort_distinct_literals(LiteralSet& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Charges one leaf to the caller's counters. A refusal does not roll them back, so they mean
// nothing after none. Epsilon passes an empty string, which costs a leaf but no bytes.
std::optional<LiteralSet> leaf(std::string bytes, std::uint64_t& leaf_count, std::uint64_t& leaf_bytes) {
  if (leaf_count == UINT64_MAX) return std::nullopt;
  ++leaf_count;
  // Compares with the room that is left, because the sum itself could wrap round and slip under
  // the limit below.
  if (bytes.size() > UINT64_MAX - leaf_bytes) return std::nullopt;
  leaf_bytes += bytes.size();
  if (leaf_count > LITERAL_MAX_LEAVES || leaf_bytes > LITERAL_MAX_LEAF_BYTES) return std::nullopt;
  return LiteralSet{std::move(bytes)};
}

// Builds the cross product from left to right: {a, b} followed by {c, d} gives ac, ad, bc, bd. An
// item with an empty list empties the product, yet later items are still expanded and can still
// refuse.
std::optional<LiteralSet> expand_seq(const std::vector<Expr>& items, std::uint64_t& leaf_count,
                                     std::uint64_t& leaf_bytes) {
  // One empty string is the neutral start of concatenation; starting from an empty list would keep
  // the product empty. A Seq without items therefore yields the empty string.
  LiteralSet acc{std::string()};
  for (const Expr& item : items) {
    std::optional<LiteralSet> part = expand_finite_literals(item, leaf_count, leaf_bytes);
    if (!part) return std::nullopt;
    // Both factors are at most 256 here, so the product cannot overflow.
    if (acc.size() * part->size() > LITERAL_MAX_STRINGS) return std::nullopt;
    LiteralSet next;
    next.reserve(acc.size() * part->size());
    for (const std::string& a : acc) {
      for (const std::string& l : *part) next.push_back(a + l);
    }
    acc = std::move(next);
  }
  // Different splits can give the same string: {a, aa} twice yields aaa two ways. Duplicates go
  // only here, so the limit above counted 4 strings where 3 remain.
  sort_distinct_literals(acc);
  return acc;
}

// Joins the branches' lists. The limit is tested before duplicates go, so two branches with the
// same 200 strings are refused although 200 would remain. A Choice without items gives an empty
// list, not none; terminal_literal_set turns that into none.
std::optional<LiteralSet> expand_choice(const std::vector<Expr>& items, std::uint64_t& leaf_count,
                                        std::uint64_t& leaf_bytes) {
  LiteralSet acc;
  for (const Expr& item : items) {
    std::optional<LiteralSet> part = expand_finite_literals(item, leaf_count, leaf_bytes);
    if (!part) return std::nullopt;
    acc.insert(acc.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
    if (acc.size() > LITERAL_MAX_STRINGS) return std::nullopt;
  }
  sort_distinct_literals(acc);
  return acc;
}

// Dense byte tries of at most 65535 nodes, node 0 the root.
constexpr std::uint16_t NO_CHILD = 0xFFFF;

// Nodes refer to each other by 16-bit index. With at most 65535 nodes the highest index is 65534,
// so NO_CHILD cannot name a real node. A child is created after its parent and so has the larger
// index, on which build_literal_tries relies.
struct ByteTrie {
  std::vector<std::array<std::uint16_t, 256>> children;
  std::vector<std::uint64_t> mask;  // end (prefix trie) or tail (suffix trie)

  ByteTrie() { add_node(); }
  void add_node() {
    children.emplace_back();
    children.back().fill(NO_CHILD);
    mask.push_back(0);
  }
  // The node of `s`, created as needed; none when the trie is full.
  std::optional<std::uint32_t> insert(std::string_view s) {
    std::uint32_t node = 0;
    for (unsigned char b : s) {
      std::uint16_t child = children[node][b];
      if (child == NO_CHILD) {
        // The nodes made so far stay behind on refusal; build_literal_tries then drops both tries.
        if (children.size() >= LITERAL_TRIE_MAX_NODES) return std::nullopt;
        child = static_cast<std::uint16_t>(children.size());
        children[node][b] = child;
        add_node();
      }
      node = child;
    }
    return node;
  }
  std::uint16_t child(std::uint32_t node, unsigned char b) const { return children[node][b]; }
};

struct LiteralTries {
  ByteTrie prefix;
  // Candidates with a literal that ends at this prefix node or below it.
  std::vector<std::uint64_t> subtree;
  // The same, strictly below the node: the candidates that can still go on from here.
  std::vector<std::uint64_t> strict;
  ByteTrie suffix;
};

// Puts each literal into the prefix trie and its nonempty tails into the suffix trie: "abc" adds
// "abc", "bc" and "c" there, since a token may begin in the middle of a literal. The shift by `a`
// needs at most 64 sets.
std::optional<LiteralTries> build_literal_tries(const std::vector<LiteralSet>& literal_sets) {
  LiteralTries tries;
  for (std::size_t a = 0; a < literal_sets.size(); ++a) {
    const std::uint64_t bit = std::uint64_t{1} << a;
    for (const std::string& s : literal_sets[a]) {
      std::optional<std::uint32_t> node = tries.prefix.insert(s);
      if (!node) return std::nullopt;
      tries.prefix.mask[*node] |= bit;
      for (std::size_t p = 0; p < s.size(); ++p) {
        std::optional<std::uint32_t> tail = tries.suffix.insert(std::string_view(s).substr(p));
        if (!tail) return std::nullopt;
        tries.suffix.mask[*tail] |= bit;
      }
    }
  }
  const std::size_t nodes = tries.prefix.children.size();
  tries.subtree.assign(nodes, 0);
  tries.strict.assign(nodes, 0);
  // Walks from the highest index down to the root, so the children's subtree masks are complete
  // before their parent reads them.
  for (std::size_t n = nodes; n-- > 0;) {
    for (std::uint16_t c : tries.prefix.children[n]) {
      if (c != NO_CHILD) tries.strict[n] |= tries.subtree[c];
    }
    tries.subtree[n] = tries.prefix.mask[n] | tries.strict[n];
  }
  return tries;
}

// The candidates in `mask` began at an earlier boundary inside the token and have matched the
// bytes from there down to `node`.
struct FrontierEntry {
  std::uint32_t node;
  std::uint64_t mask;
};

void or_into(std::vector<FrontierEntry>& frontier, std::uint32_t node, std::uint64_t mask) {
  for (FrontierEntry& e : frontier) {
    if (e.node == node) {
      e.mask |= mask;
      return;
    }
  }
  frontier.push_back({node, mask});
}

// Candidates with a literal that is a prefix of `rest`, or that begins with
// the whole of `rest`.
std::uint64_t starting_candidates(const LiteralTries& tries, std::string_view rest) {
  // With literals "c" and "cde", the rest "cd" collects the first on the way and the second from
  // the subtree mask at the end. If a byte has no child, only the literals completed so far count.
  std::uint64_t s = 0;
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::uint16_t c = tries.prefix.child(node, static_cast<unsigned char>(rest[i]));
    if (c == NO_CHILD) return s;
    node = c;
    s |= tries.prefix.mask[node];
  }
  return s | tries.subtree[node];
}

// Holds references to the candidates and the tries, so both must outlive the scan.
struct LiteralScan {
  LiteralScan(const std::vector<std::uint32_t>& c, const LiteralTries& t) : candidates(c), tries(t) {}

  const std::vector<std::uint32_t>& candidates;
  const LiteralTries& tries;
  // Bit b of allowed[e] says that candidate b may follow candidate e. Both are positions in
  // `candidates`, not terminal ids; `slots` is indexed by terminal id.
  std::vector<std::uint64_t> allowed;
  std::uint64_t all = 0;
  std::uint64_t found = 0;
  std::uint64_t checked_prefix_matches = 0;
  WitnessSlots slots;
  // Reused by every token.
  std::vector<FrontierEntry> frontier, next;

  // False once every candidate is found.
  bool scan_token(std::uint32_t token_id, std::string_view t);
  void record(std::uint64_t ending, std::uint64_t starting, std::uint32_t token_id, std::string_view t,
              std::size_t k, std::vector<FrontierEntry>& next);
};

// Pairs each candidate ending at k with the starters it allows and marks both sides as found. A
// slot keeps its first witness. Of several starters only the lowest gets one from this pair,
// though all are marked found.
void LiteralScan::record(std::uint64_t ending, std::uint64_t starting, std::uint32_t token_id, std::string_view t,
                         std::size_t k, std::vector<FrontierEntry>& next) {
  std::uint64_t starters = 0;
  for (std::uint64_t bits = ending; bits; bits &= bits - 1) {
    const int e = __builtin_ctzll(bits);
    const std::uint64_t a = starting & allowed[e];
    if (a == 0) continue;
    found |= a | (std::uint64_t{1} << e);
    starters |= a;
    const std::uint32_t te = candidates[e], tu = candidates[__builtin_ctzll(a)];
    // Leaves before the witness copies the token's bytes, as neither slot would take it.
    if (slots[te] && slots[tu]) continue;
    const TerminalBoundaryWitness w{token_id, std::string(t), k, te, tu};
    if (!slots[te]) slots[te] = w;
    if (!slots[tu]) slots[tu] = w;
  }
  // The starters enter at the root of the prefix trie, so the next round feeds them t[k] as their
  // first byte.
  if (starters) or_into(next, 0, starters);
}

// Tries each split of the token into t[0..k) and the rest. With literals "ab" and "cd" and token
// "bcd", k = 1 finds "b" as a tail of "ab", and the rest "cd" starts the second candidate. If the
// pair is allowed, both are found.
bool LiteralScan::scan_token(std::uint32_t token_id, std::string_view t) {
  frontier.clear();
  std::uint32_t suffix_node = 0;
  bool suffix_alive = true;
  for (std::size_t k = 1; k < t.size(); ++k) {
    const auto b = static_cast<unsigned char>(t[k - 1]);
    std::uint64_t ending = 0;
    // Follows t[0..k) as the tail of a literal. Once that path breaks, no longer piece of the same
    // token can match, so it stays dead.
    if (suffix_alive) {
      const std::uint16_t c = tries.suffix.child(suffix_node, b);
      if (c == NO_CHILD) {
        suffix_alive = false;
      } else {
        suffix_node = c;
        ending = tries.suffix.mask[c];
      }
    }
    next.clear();
    for (const FrontierEntry& e : frontier) {
      const std::uint16_t c = tries.prefix.child(e.node, b);
      if (c == NO_CHILD) continue;
      // A candidate may end here and also go on with a longer literal, so the two masks are taken
      // separately.
      ending |= e.mask & tries.prefix.mask[c];
      if (const std::uint64_t m = e.mask & tries.strict[c]) or_into(next, c, m);
    }
    if (ending) {
      ++checked_prefix_matches;
      record(ending, starting_candidates(tries, t.substr(k)), token_id, t, k, next);
      if (found == all) return false;
    }
    std::swap(frontier, next);
  }
  return true;
}

}  // namespace

std::optional<LiteralSet> expand_finite_literals(const Expr& expr, std::uint64_t& leaf_count,
                                                 std::uint64_t& leaf_bytes) {
  switch (expr.kind()) {
    case automata::lexer::ExprKind::Shared:
      return expand_finite_literals(*expr.as<Expr::Shared>()->expr, leaf_count, leaf_bytes);
    case automata::lexer::ExprKind::U8Seq: return leaf(expr.as<Expr::U8Seq>()->bytes, leaf_count, leaf_bytes);
    case automata::lexer::ExprKind::Epsilon: return leaf(std::string(), leaf_count, leaf_bytes);
    case automata::lexer::ExprKind::Seq: return expand_seq(expr.as<Expr::Seq>()->items, leaf_count, leaf_bytes);
    case automata::lexer::ExprKind::Choice: return expand_choice(expr.as<Expr::Choice>()->items, leaf_count, leaf_bytes);
    default: return std::nullopt;
  }
}

std::optional<LiteralSet> terminal_literal_set(const Expr& expr) {
  std::uint64_t leaf_count = 0, leaf_bytes = 0;
  std::optional<LiteralSet> set = expand_finite_literals(expr, leaf_count, leaf_bytes);
  if (!set) return std::nullopt;
  sort_distinct_literals(*set);
  // The list is sorted, so front() is enough to spot the empty string. Such a literal would mark
  // the trie's root, whose mask the scan does not look at.
  if (set->empty() || set->front().empty()) return std::nullopt;
  return set;
}

// Entry i of the result belongs to candidates[i]. One terminal that cannot be expanded refuses the
// whole list, as the scan needs the literals of every candidate.
std::optional<std::vector<LiteralSet>> collect_candidate_literal_sets(const std::vector<std::uint32_t>& candidates,
                                                                      const automata::lexer::Tokenizer& tokenizer) {
  const automata::lexer::SharedExprList& exprs = tokenizer.terminal_exprs();
  std::vector<LiteralSet> sets;
  for (std::uint32_t t : candidates) {
    if (!exprs || t >= exprs->size()) return std::nullopt;
    std::optional<LiteralSet> set = terminal_literal_set((*exprs)[t]);
    if (!set) return std::nullopt;
    sets.push_back(std::move(*set));
  }
  return sets;
}

// Expects literal_sets in the order of candidates, at most 64 of them, and terminal ids below n,
// because the slots and the result set are sized by n.
std::optional<TerminalPathResult> terminal_path_finite_literals(const std::vector<std::uint32_t>& candidates,
                                                                const std::vector<LiteralSet>& literal_sets,
                                                                const ds::Vocab& vocab,
                                                                const DisallowedFollows& disallowed,
                                                                std::uint32_t n) {
  std::optional<LiteralTries> tries = build_literal_tries(literal_sets);
  if (!tries) return std::nullopt;
  const std::size_t c_count = candidates.size();
  LiteralScan scan(candidates, *tries);
  // Shifting a 64-bit value by 64 is undefined, so a full set takes all ones directly. Three
  // candidates give binary 111.
  scan.all = c_count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << c_count) - 1;
  for (std::size_t a = 0; a < c_count; ++a) {
    std::uint64_t allowed = scan.all;
    for (std::size_t b = 0; b < c_count; ++b) {
      if (!follow_allowed(disallowed, candidates[a], candidates[b])) allowed &= ~(std::uint64_t{1} << b);
    }
    scan.allowed.push_back(allowed);
  }
  scan.slots.resize(n);
  const auto start = std::chrono::steady_clock::now();
  for (const ds::VocabEntry& e : vocab.entries()) {
    // A token of fewer than two bytes has no inner split. A false return means that nothing more
    // can be found, so the remaining tokens are skipped.
    if (e.bytes.size() >= 2 && !scan.scan_token(e.token_id, e.bytes)) break;
  }
  TerminalPathResult result{ds::bitset_new_zeroed(n), std::move(scan.slots)};
  for (std::size_t a = 0; a < c_count; ++a) {
    if ((scan.found >> a) & 1) result.two_plus.insert(candidates[a]);
  }
  if (compile_profiling_enabled()) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    platform::profile_line("terminal_path_finite_literals",
                           "tokens=" + std::to_string(vocab.size()) + " candidates=" + std::to_string(c_count) +
                               " trie_nodes=" + std::to_string(tries->suffix.children.size()) +
                               " checked_prefix_matches=" + std::to_string(scan.checked_prefix_matches) +
                               " two_plus=" + std::to_string(result.two_plus.popcount()) +
                               " total_ms=" + platform::format_ms(ms));
  }
  return result;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
