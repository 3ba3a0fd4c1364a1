/*
 * Tests whether two terminals can trade places by comparing the support classes behind them, and
 * turns matched class lists into coordinate maps. The test walks the outgoing edges of two class
 * representatives in step and compares the output lists at the edge targets by the role members
 * play in them, not by member id. The map builder pairs class lists by position and writes each
 * pair as a swap. Both give up at the first mismatch, with false or with no result, and one
 * failing member discards the whole batch.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/batch_checks.hpp"

#include <algorithm>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_certification.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// How an output list meets the group: no member, every member, the subject alone, or some other
// selection.
enum class MemberSummary { None, All, Own, Mixed };

// A terminal past the end of the mask counts as a non-member, as does any mask value other than 1.
bool is_member(std::uint32_t t, std::span<const std::uint8_t> mask) { return t < mask.size() && mask[t] == 1; }

// With members {3, 5, 7} and subject 5, the list {2, 5} gives Own and {3, 5, 7} gives All. The
// count is compared with `members`, so that number must match the mask and a list must not repeat
// a terminal.
MemberSummary summarize(std::span<const std::uint32_t> list, std::uint32_t subject, std::span<const std::uint8_t> mask,
                        std::uint64_t members) {
  std::uint64_t count = 0;
  bool subject_seen = false;
  for (const std::uint32_t t : list) {
    if (!is_member(t, mask)) continue;
    ++count;
    subject_seen = subject_seen || t == subject;
  }
  if (count == 0) return MemberSummary::None;
  // Tested before Own, so in a group of one a list holding the subject reads as All.
  if (count == members) return MemberSummary::All;
  if (count == 1 && subject_seen) return MemberSummary::Own;
  return MemberSummary::Mixed;
}

std::uint32_t at(const std::vector<std::uint32_t>& table, std::uint64_t i) {
  if (i >= table.size()) ti_index_stop(i, table.size());
  return table[i];
}

const OutputPair& pair_at(const std::vector<OutputPair>& pairs, std::uint32_t id) {
  if (id >= pairs.size()) ti_index_stop(id, pairs.size());
  return pairs[id];
}

std::uint8_t mask_at(std::span<const std::uint8_t> mask, std::uint64_t i) {
  if (i >= mask.size()) ti_index_stop(i, mask.size());
  return mask[i];
}

}  // namespace

bool same_outputs_under_member_roles(std::span<const std::uint32_t> a_list, std::uint32_t a,
                                     std::span<const std::uint32_t> b_list, std::uint32_t b,
                                     std::span<const std::uint8_t> member_mask, std::uint64_t members) {
  // Members are judged by summary alone and skipped in the walk below, which requires the other
  // terminals to be equal and in the same order. With members {3, 5, 7}, {2, 3, 9} for 3 matches
  // {2, 5, 9} for 5: both are Own, and 2 and 9 remain on each side.
  if (summarize(a_list, a, member_mask, members) != summarize(b_list, b, member_mask, members)) return false;
  std::size_t i = 0, j = 0;
  while (true) {
    while (i < a_list.size() && is_member(a_list[i], member_mask)) ++i;
    while (j < b_list.size() && is_member(b_list[j], member_mask)) ++j;
    // Both lists must run out together; a non-member left over on one side is a difference.
    if (i == a_list.size() || j == b_list.size()) return i == a_list.size() && j == b_list.size();
    if (a_list[i++] != b_list[j++]) return false;
  }
}

bool check_support_transposition(const TiCharacterization& ch, const SupportQuotient& q, std::uint64_t x,
                                 std::uint32_t a, std::uint64_t y, std::uint32_t b,
                                 std::span<const std::uint8_t> class_mask, std::span<const std::uint8_t> member_mask,
                                 std::uint64_t members) {
  const TiTopology& t = *ch.topology;
  const std::uint32_t px = at(*q.representatives, x), py = at(*q.representatives, y);
  // The start configuration can be matched only with itself, so either both representatives are
  // the start or neither is.
  if ((px == t.start_config) != (py == t.start_config)) return false;
  // The dead configuration is given an empty row here instead of being looked up in the topology.
  const std::span<const ByteEdge> rx = px == t.dead() ? std::span<const ByteEdge>{} : t.row(px);
  const std::span<const ByteEdge> ry = py == t.dead() ? std::span<const ByteEdge>{} : t.row(py);
  if (rx.size() != ry.size()) return false;
  const std::vector<std::uint32_t>& pair_of = *ch.restricted_pair_by_config;
  const std::vector<OutputPair>& pairs = *ch.restricted_output_pairs;
  for (std::size_t k = 0; k < rx.size(); ++k) {
    // Rows are compared position by position, so the same bytes must appear in the same order.
    if (rx[k].byte != ry[k].byte) return false;
    const std::uint32_t kw = at(*q.class_of_configuration, rx[k].target);
    const std::uint32_t ku = at(*q.class_of_configuration, ry[k].target);
    // An edge back into x must face an edge back into y. If x is 4 and y is 6, targets 4 and 6 on
    // one byte agree, while 4 and 1 do not.
    if ((kw == x) != (ku == y)) return false;
    if (kw != x) {
      // An edge that leaves its class must reach the same class on both sides, and one that the
      // class mask does not mark.
      if (mask_at(class_mask, kw) != 0) return false;
      if (ku != kw || mask_at(class_mask, ku) != 0) return false;
    }
    // Outputs are read at the edge's target, not its source. Finals and futures are compared
    // separately, so a terminal final on one side and future on the other is a mismatch.
    const OutputPair& w = pair_at(pairs, at(pair_of, rx[k].target));
    const OutputPair& u = pair_at(pairs, at(pair_of, ry[k].target));
    if (!same_outputs_under_member_roles(w.finals, a, u.finals, b, member_mask, members)) return false;
    if (!same_outputs_under_member_roles(w.futures, a, u.futures, b, member_mask, members)) return false;
  }
  return true;
}

std::optional<std::vector<ScannerCoordinateMap>> build_direct_batch_witnesses(
    const TiTopology& topology, const SupportQuotient& q, const std::vector<std::vector<std::uint64_t>>& class_lists,
    std::uint64_t list_count, std::uint64_t member_count) {
  // A batch needs a class list for every member and at least one member besides the
  // representative.
  if (list_count != member_count || member_count < 2 || class_lists.size() < member_count) return std::nullopt;
  const std::uint32_t s0 = at(*q.class_of_configuration, topology.start_config);
  const std::vector<std::uint64_t>& representative = class_lists[0];
  std::vector<ScannerCoordinateMap> maps;
  for (std::uint64_t k = 1; k < member_count; ++k) {
    const std::vector<std::uint64_t>& member = class_lists[k];
    if (member.size() != representative.size()) return std::nullopt;
    TranspositionPairs pairs;
    for (std::size_t j = 0; j < member.size(); ++j) {
      const auto u = static_cast<std::uint32_t>(representative[j]), t = static_cast<std::uint32_t>(member[j]);
      // A class found at the same position in both lists stays where it is and needs no entry.
      if (u == t) continue;
      // The start's class must stay fixed, so a swap that would move it gives no result.
      if (u == s0 || t == s0) return std::nullopt;
      // Both directions are stored, which makes the map its own inverse.
      pairs.emplace_back(u, t);
      pairs.emplace_back(t, u);
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    // Sorting puts equal sources side by side. Lists {4, 5} and {6, 7} give sources 4, 5, 6, 7 and
    // pass; {4, 5} and {5, 6} give 5 twice, which would send one class to two places.
    for (std::size_t j = 1; j < pairs.size(); ++j) {
      if (pairs[j].first == pairs[j - 1].first) return std::nullopt;
    }
    if (!raw_reached_classes_kept(q, pairs)) return std::nullopt;
    maps.push_back(ScannerCoordinateMap{QuotientCoordinates{
        q.raw_state_count, q.class_of_raw_state, q.raw_representatives,
        std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(pairs.begin(), pairs.end())}});
  }
  return maps;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
