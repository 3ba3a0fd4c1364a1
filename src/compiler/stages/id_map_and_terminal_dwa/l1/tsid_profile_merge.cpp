/*
 * Unites TSIDs that have the same token sets in the same rows, then renumbers the class map and
 * the rows in place. Sets are told apart by address, so they must be interned beforehand.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/tsid_profile_merge.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <numeric>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

std::uint64_t merge_tsid_profiles(ClassMap& state_classes, std::vector<WeightRow>& rows) {
  const std::uint32_t n = state_classes.class_count();
  if (state_classes.representatives.size() != n) internal_stop("L1 state classes with lists of different lengths");
  if (n < 2) return n;

  using Pair = std::pair<std::uint32_t, std::uint32_t>;  // (row, token-set number)
  // Rows are visited in ascending order, so equal content gives equal lists. If TSIDs 0 and 1 have
  // set A in row 0 and B in row 1, and TSID 2 has A in row 1, the profiles are (0,0)(1,1) twice
  // and (1,0), and the new numbers are 0, 0, 1.
  std::vector<std::vector<Pair>> profile(n);
  platform::FlatHashMap<const void*, std::uint32_t> number_of_set;
  for (std::uint32_t r = 0; r < rows.size(); ++r) {
    for (const auto& [tsid, set] : rows[r]) {
      if (tsid >= n) internal_stop("L1 weight row names a TSID beyond the TSID count");
      auto [it, fresh] = number_of_set.try_emplace(set.get(), static_cast<std::uint32_t>(number_of_set.size()));
      profile[tsid].push_back({r, it->second});
    }
  }
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return profile[a] < profile[b]; });
  std::vector<std::uint32_t> new_tsid(n);
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && profile[order[i]] != profile[order[i - 1]]) ++m;
    new_tsid[order[i]] = m;
  }
  ++m;
  // When no profiles coincide, the old numbers stay and the sorted order is dropped.
  if (m == n) return n;

  for (std::uint32_t& c : state_classes.original_to_internal) {
    if (c == UNMAPPED) continue;
    if (c >= n) internal_stop("L1 lexer state names a TSID beyond the TSID count");
    c = new_tsid[c];
  }
  std::vector<std::vector<std::uint32_t>> members(m);
  std::vector<std::uint32_t> representatives(m, UNMAPPED);
  // Members are joined in old TSID order, so {5,9} and {2} give {5,9,2}. The first representative
  // that isn't UNMAPPED is kept.
  for (std::uint32_t old = 0; old < n; ++old) {
    const std::uint32_t t = new_tsid[old];
    auto& list = state_classes.internal_to_originals[old];
    members[t].insert(members[t].end(), list.begin(), list.end());
    if (representatives[t] == UNMAPPED) representatives[t] = state_classes.representatives[old];
  }
  state_classes.internal_to_originals = std::move(members);
  state_classes.representatives = std::move(representatives);
  for (WeightRow& row : rows) {
    if (row.empty()) continue;
    for (auto& entry : row) entry.first = new_tsid[entry.first];
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    row.erase(std::unique(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              row.end());
  }
  return m;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
