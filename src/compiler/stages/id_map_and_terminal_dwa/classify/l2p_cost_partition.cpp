/*
 * Splits a vocabulary into a fixed number of token lists with a low estimated cost, and scores
 * lists made elsewhere with the same model. The classification byte sets are first inverted into
 * tables from byte to terminals, from which each token gets its terminal set. Tokens with equal
 * sets are grouped, the groups ordered by weight, and each group placed whole into the partition
 * that gives the best objective at that moment. Earlier placements are not revisited. Costs and
 * score are then computed again from the finished partitions.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_cost_partition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

struct SignatureGroup {
  ds::BitSet signature;
  std::vector<std::uint32_t> tokens;
};

// The sets stay none until the first group arrives. An empty intersection in their place would
// remain empty whatever was added.
struct WorkingPartition {
  std::vector<std::uint32_t> tokens;
  std::optional<ds::BitSet> intersection;
  std::optional<ds::BitSet> unite;
};

std::uint64_t popcount_or_zero(const std::optional<ds::BitSet>& set) { return set ? set->popcount() : 0; }

// Unites the table lists of the marked bytes. Ids in the table must be below n, the length of the
// result.
ds::BitSet terminals_of_byte_lists(const std::array<std::vector<std::uint32_t>, 256>& table,
                                   const std::array<bool, 256>& bytes, std::uint32_t n) {
  ds::BitSet out = ds::bitset_new_zeroed(n);
  for (std::size_t b = 0; b < 256; ++b) {
    if (bytes[b]) {
      for (std::uint32_t t : table[b]) out.insert(t);
    }
  }
  return out;
}

// Flattens the allowed pairs into one set that holds both sides. With ends {1, 2}, starts {3} and
// 3 disallowed after 2, terminal 1 contributes itself and 3, while 2 is left with no follower and
// adds nothing: the result is {1, 3}.
ds::BitSet token_l2p_set(std::string_view bytes, const std::array<std::vector<std::uint32_t>, 256>& end_table,
                         const std::array<std::vector<std::uint32_t>, 256>& start_table,
                         const DisallowedFollows& disallowed, std::uint32_t n) {
  std::array<bool, 256> distinct{};
  // The unsigned loop variable keeps bytes from 128 up from becoming negative indexes.
  for (unsigned char c : bytes) distinct[c] = true;
  const ds::BitSet ends = terminals_of_byte_lists(end_table, distinct, n);
  const ds::BitSet starts = terminals_of_byte_lists(start_table, distinct, n);
  ds::BitSet out = ds::bitset_new_zeroed(n);
  ends.for_each([&](std::uint64_t a) {
    auto it = disallowed.find(static_cast<std::uint32_t>(a));
    const ds::BitSet allowed = it == disallowed.end() ? starts : ds::bitset_difference(starts, it->second);
    if (allowed.is_empty()) return;
    out.insert(a);
    out.union_with(allowed);
  });
  return out;
}

// The ordered map yields ascending token ids, so groups are numbered by first appearance and their
// tokens stay sorted. The hash map serves only for lookup; its iteration order never reaches the
// result.
std::vector<SignatureGroup> signature_groups(const TokenL2pTerminals& sets) {
  std::vector<SignatureGroup> groups;
  platform::FlatHashMap<ds::BitSet, std::size_t, ds::BitSetHash> index;
  for (const auto& [token, set] : sets) {
    auto [it, fresh] = index.emplace(set, groups.size());
    if (fresh) groups.push_back({set, {}});
    groups[it->second].tokens.push_back(token);
  }
  return groups;
}

// Weight is terminals times tokens: 3 terminals on 4 tokens (12) go before 5 terminals on 2 tokens
// (10). Equal weights put the larger set first. The token count can decide only between empty
// sets, since otherwise equal weight and popcount imply equal counts.
void order_groups(std::vector<SignatureGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const SignatureGroup& a, const SignatureGroup& b) {
    const std::uint64_t pa = a.signature.popcount(), pb = b.signature.popcount();
    const std::uint64_t wa = pa * a.tokens.size(), wb = pb * b.tokens.size();
    if (wa != wb) return wa > wb;
    if (pa != pb) return pa > pb;
    return a.tokens.size() > b.tokens.size();
  });
}

// The defaults lose to any finite candidate, so the first partition tried is taken as the initial
// best.
struct Candidate {
  double objective = std::numeric_limits<double>::infinity();
  double cost = std::numeric_limits<double>::infinity();
  std::uint64_t popcount = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t tokens = std::numeric_limits<std::uint64_t>::max();

  // Under the Max objective many placements leave the largest cost unchanged; the later keys then
  // decide.
  bool better_than(const Candidate& best) const {
    if (objective != best.objective) return objective < best.objective;
    if (cost != best.cost) return cost < best.cost;
    if (popcount != best.popcount) return popcount < best.popcount;
    return tokens < best.tokens;
  }
};

// Tries each group in every partition and keeps the best. With costs {12, 0} under Size and Max, a
// group of 5 terminals and 2 tokens costs 10 in the empty partition. If joining the first made 2
// shared terminals on 6 tokens, the cost there would be 12. Both objectives are 12, so the lower
// cost 10 picks the empty one.
void assign_groups(std::vector<WorkingPartition>& parts, const std::vector<SignatureGroup>& groups, L2pCostFn fn,
                   L2pCostObjective objective) {
  std::vector<double> costs(parts.size(), 0.0);
  for (const SignatureGroup& g : groups) {
    Candidate best;
    std::size_t best_k = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const WorkingPartition& p = parts[k];
      const ds::BitSet inter = p.intersection ? ds::bitset_and(*p.intersection, g.signature) : g.signature;
      const ds::BitSet uni = p.unite ? ds::bitset_or(*p.unite, g.signature) : g.signature;
      Candidate c;
      c.tokens = p.tokens.size() + g.tokens.size();
      // The tie-break uses the intersection even under UnionSize; only the cost switches to the
      // union.
      c.popcount = inter.popcount();
      c.cost = l2p_partition_cost(fn, fn == L2pCostFn::UnionSize ? uni.popcount() : c.popcount, c.tokens);
      const double saved = costs[k];
      // Puts the trial cost in place so that the objective sees all partitions, then restores the
      // old value for the next trial.
      costs[k] = c.cost;
      c.objective = l2p_cost_objective(objective, costs);
      costs[k] = saved;
      if (c.better_than(best)) {
        best = c;
        best_k = k;
      }
    }
    WorkingPartition& p = parts[best_k];
    p.intersection = p.intersection ? ds::bitset_and(*p.intersection, g.signature) : g.signature;
    p.unite = p.unite ? ds::bitset_or(*p.unite, g.signature) : g.signature;
    p.tokens.insert(p.tokens.end(), g.tokens.begin(), g.tokens.end());
    costs[best_k] = best.cost;
  }
}

}  // namespace

// For x = 3 and n = 4, Size gives 12, SizeLog about 4.16 and LogLog about 1.52. A single token
// costs 0 under both logarithmic forms, as log 1 is 0.
double l2p_partition_cost(L2pCostFn fn, std::uint64_t x, std::uint64_t n) {
  // Must precede the logarithms: log 0 is minus infinity, and multiplied by log 1 it would give
  // NaN.
  if (x == 0 || n == 0) return 0.0;
  const double dx = static_cast<double>(x), dn = static_cast<double>(n);
  switch (fn) {
    case L2pCostFn::Size:
    case L2pCostFn::UnionSize: return dx * dn;
    case L2pCostFn::SizeLog: return dx * std::log(dn);
    case L2pCostFn::LogLog: return std::log(dx) * std::log(dn);
  }
  return 0.0;
}

double l2p_cost_objective(L2pCostObjective objective, const std::vector<double>& costs) {
  if (objective == L2pCostObjective::Sum) {
    // Negative zero is the exact neutral element of floating-point addition; starting from +0.0
    // would turn a sum of negative zeros positive.
    double sum = -0.0;
    for (double c : costs) sum += c;
    return sum;
  }
  double largest = 0.0;
  for (double c : costs) {
    if (c > largest) largest = c;  // NaN never compares greater
  }
  return largest;
}

L2pCostPartition compute_l2p_cost_partition(const ds::Vocab& vocab, const ClassificationByteSets& sets,
                                            const DisallowedFollows& disallowed, std::uint32_t n,
                                            std::uint64_t num_partitions, L2pCostFn fn,
                                            L2pCostObjective objective) {
  if (sets.first_bytes.size() < n || sets.last_bytes.size() < n) {
    internal_stop("classification byte sets hold fewer terminals than the L2P-cost partition needs");
  }
  // Inverts the per-terminal byte sets once, so that a token looks up only the bytes it contains.
  std::array<std::vector<std::uint32_t>, 256> end_table, start_table;
  for (std::size_t b = 0; b < 256; ++b) {
    for (std::uint32_t t = 0; t < n; ++t) {
      if (l1::byte_set_contains(sets.last_bytes[t], b)) end_table[b].push_back(t);
      if (l1::byte_set_contains(sets.first_bytes[t], b)) start_table[b].push_back(t);
    }
  }
  L2pCostPartition out;
  for (const ds::VocabEntry& e : vocab.entries()) {
    out.token_l2p_terminals.emplace(e.token_id, token_l2p_set(e.bytes, end_table, start_table, disallowed, n));
  }
  std::vector<SignatureGroup> groups = signature_groups(out.token_l2p_terminals);
  order_groups(groups);
  // Zero partitions become one, since assign_groups writes to parts[0] even when it has nothing to
  // compare.
  std::vector<WorkingPartition> parts(std::max<std::uint64_t>(num_partitions, 1));
  assign_groups(parts, groups, fn, objective);
  // Larger partitions come first. Unused ones stay in the result as empty lists at the end, so the
  // number of partitions holds.
  std::stable_sort(parts.begin(), parts.end(), [](const WorkingPartition& a, const WorkingPartition& b) {
    return a.tokens.size() > b.tokens.size();
  });
  for (WorkingPartition& p : parts) {
    const std::uint64_t x = fn == L2pCostFn::UnionSize ? popcount_or_zero(p.unite) : popcount_or_zero(p.intersection);
    // Reads the token count before the list is moved out below. The costs are worked out after the
    // sort, so index i means the same partition in all three vectors.
    out.estimated_costs.push_back(l2p_partition_cost(fn, x, p.tokens.size()));
    out.estimated_l2p_terminals.push_back(popcount_or_zero(p.intersection));
    out.partitions.push_back(std::move(p.tokens));
  }
  out.objective_score = l2p_cost_objective(objective, out.estimated_costs);
  return out;
}

L2pCostPartition partition_vocab_l2p_cost(const ds::Vocab& vocab, const ClassificationByteSets& sets,
                                          const DisallowedFollows& disallowed, std::uint32_t n,
                                          std::uint64_t num_partitions, L2pCostFn fn, L2pCostObjective objective) {
  L2pCostPartition out = compute_l2p_cost_partition(vocab, sets, disallowed, n, num_partitions, fn, objective);
  out.token_l2p_terminals.clear();
  return out;
}

// Keeps the order of the given lists. An id without a terminal set does not narrow the
// intersection or widen the union, but it still counts as a token in the cost.
L2pPartitionScore score_token_partition(const std::vector<std::vector<std::uint32_t>>& lists,
                                        const TokenL2pTerminals& token_l2p_terminals, L2pCostFn fn,
                                        L2pCostObjective objective) {
  L2pPartitionScore out;
  for (const std::vector<std::uint32_t>& ids : lists) {
    std::optional<ds::BitSet> inter, uni;
    for (std::uint32_t id : ids) {
      auto it = token_l2p_terminals.find(id);
      if (it == token_l2p_terminals.end()) continue;
      inter = inter ? ds::bitset_and(*inter, it->second) : it->second;
      uni = uni ? ds::bitset_or(*uni, it->second) : it->second;
    }
    const std::uint64_t x = fn == L2pCostFn::UnionSize ? popcount_or_zero(uni) : popcount_or_zero(inter);
    out.estimated_costs.push_back(l2p_partition_cost(fn, x, ids.size()));
    out.estimated_l2p_terminals.push_back(popcount_or_zero(inter));
  }
  out.objective_score = l2p_cost_objective(objective, out.estimated_costs);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
