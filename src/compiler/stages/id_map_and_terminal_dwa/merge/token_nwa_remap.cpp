/*
 * Picks the form in which an input's tokens are rewritten, and rewrites a whole DWA cheaply when
 * its local TSIDs map to back-to-back runs. Consecutive token ids shrink to one offset and
 * consecutive TSIDs to ranges, so a weight entry turns into at most one new entry instead of being
 * expanded TSID by TSID. One pair of caches serves all weights of a DWA. The remaining functions
 * only count the expansion that a TSID map asks for and print the counts.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/token_nwa_remap.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <string>

#include "automata/weighted_u32/dwa_helpers.hpp"
#include "platform/diagnostics.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

// The map 7, 8, 9 gives 7, while 7, 9 gives none; so do an empty map and one that starts with
// UNMAPPED.
std::optional<std::uint32_t> token_map_offset(std::span<const std::uint32_t> input_token_map) {
  if (input_token_map.empty() || input_token_map.front() == UNMAPPED) return std::nullopt;
  for (std::size_t k = 1; k < input_token_map.size(); ++k) {
    const std::uint32_t previous = input_token_map[k - 1];
    // The successor of the previous entry, never UNMAPPED and never a wrap.
    if (previous == UNMAPPED - 1 || input_token_map[k] != previous + 1) return std::nullopt;
  }
  return input_token_map.front();
}

TokenRemap choose_token_remap(const IdMap& input, std::size_t index,
                              const std::optional<std::vector<std::vector<std::uint32_t>>>& input_token_maps,
                              std::span<const std::uint32_t> merged_tokens) {
  if (input_token_maps && index < input_token_maps->size()) {
    const std::vector<std::uint32_t>& map = (*input_token_maps)[index];
    if (const std::optional<std::uint32_t> offset = token_map_offset(map))
      return TokenRemap::from_offset(*offset, input.tokens.class_count());
    return token_table_from_input_map(map);
  }
  return build_token_map(input, merged_tokens);
}

// The lists {0, 1}, {2}, {3, 4, 5} give (0, 1), (2, 2), (3, 5). A gap as in {0, 2} fails, and so
// does a first list that does not begin at 0.
std::optional<std::vector<IdRun>> source_tsid_ranges(const TsidMap& source) {
  std::vector<IdRun> out;
  out.reserve(source.size());
  // Held in 64 bits, so the successor of the largest 32-bit id cannot wrap to 0 and match a later
  // list.
  std::uint64_t next = 0;
  for (const std::vector<std::uint32_t>& list : source) {
    if (list.empty() || list.front() != next) return std::nullopt;
    for (std::size_t k = 1; k < list.size(); ++k)
      if (std::uint64_t{list[k]} != std::uint64_t{list[k - 1]} + 1) return std::nullopt;
    // The list is already known to rise by 1 each step, so testing its last element keeps UNMAPPED
    // out of the whole run.
    if (list.back() == UNMAPPED) return std::nullopt;
    out.emplace_back(list.front(), list.back());
    next = std::uint64_t{list.back()} + 1;
  }
  return out;
}

ds::Weight remap_source_weight(const ds::Weight& w, std::span<const IdRun> ranges, const TokenRemap& remap,
                               WeightCache& weights, TokenSetCache& token_sets) {
  if (auto it = weights.find(w.identity()); it != weights.end()) return it->second.second;
  ds::Weight result = ds::empty_weight();
  if (!ranges.empty() && !ds::weight_is_empty(w)) {
    if (ds::weight_is_full(w)) {
      // FULL is spelled out as one bounded range, since in the merged space it would also cover
      // TSIDs and tokens outside this input. The ranges have no gaps, so first start to last end
      // covers exactly the source's TSIDs.
      ds::RangeSet image = token_remap_image(remap);
      if (!image.empty()) result = ds::weight_from_tsid_range(ranges.front().first, ranges.back().second, std::move(image));
    } else {
      ds::WeightBuilder builder;
      for (const ds::WeightEntry& e : w->entries()) {
        if (e.start >= ranges.size() || e.end >= ranges.size()) continue;
        ds::TokenSet image = remap_token_set(remap, e.tokens, token_sets);
        if (image->empty()) continue;
        // One entry is enough because the runs from `e.start` to `e.end` touch each other: with
        // ranges (0, 1), (2, 2), (3, 5), the local entry 1..2 becomes 2..5.
        builder.push(ranges[e.start].first, ranges[e.end].second, std::move(image));
      }
      result = builder.finish();
    }
  }
  // The cache stores `w` next to the result, so a handle to the old weight remains while its
  // identity serves as key, even after the DWA's own weight has been overwritten.
  weights.emplace(w.identity(), std::make_pair(w, result));
  return result;
}

// Erasing comes last, in a pass of its own, so no transition map changes while its entries are
// being walked. The caches span all states, so a weight shared by a final state and a move is
// rewritten once.
void remap_source_dwa(std::vector<automata::DwaState>& states, std::span<const IdRun> ranges,
                      const TokenRemap& remap) {
  WeightCache weights;
  TokenSetCache token_sets;
  for (automata::DwaState& s : states) {
    if (!s.final_weight) continue;
    s.final_weight = remap_source_weight(*s.final_weight, ranges, remap, weights, token_sets);
    if (ds::weight_is_empty(*s.final_weight)) s.final_weight.reset();
  }
  for (automata::DwaState& s : states)
    for (auto& [label, move] : s.transitions) move.weight = remap_source_weight(move.weight, ranges, remap, weights, token_sets);
  for (automata::DwaState& s : states)
    absl::erase_if(s.transitions, [](const auto& entry) { return ds::weight_is_empty(entry.second.weight); });
}

void record_remap_detail(const ds::Weight& w, const TsidMap& tsids, RemapDetailCounters& counters) {
  if (ds::weight_is_empty(w) || !counters.counted.insert(w.identity()).second) return;
  ++counters.unique_weights;
  if (ds::weight_is_full(w)) {
    ++counters.full_weights;
    // FULL touches every local TSID, so its expansion is the length of all lists together; it
    // leaves the per-entry counters alone.
    for (const std::vector<std::uint32_t>& list : tsids) counters.global_tsid_expansions += list.size();
    return;
  }
  counters.compact_entries += w->size();
  for (const ds::WeightEntry& e : w->entries()) {
    // The entry 2..5 has span 4. An end below the start counts as 1, which keeps the unsigned
    // subtraction from wrapping.
    const std::uint64_t span = e.end < e.start ? 1 : std::uint64_t{e.end} - e.start + 1;
    counters.local_tsid_visits += span;
    counters.max_local_entry_span = std::max(counters.max_local_entry_span, span);
    std::uint64_t expansion = 0;
    // The 64-bit counter lets the loop end even if `e.end` is the largest 32-bit value. TSIDs past
    // the map add to the span above but not to the expansion.
    for (std::uint64_t u = e.start; u <= e.end && u < tsids.size(); ++u) expansion += tsids[u].size();
    counters.global_tsid_expansions += expansion;
    counters.max_global_entry_expansion = std::max(counters.max_global_entry_expansion, expansion);
  }
}

RemapDetailCounters remap_detail_of(const automata::Dwa& dwa, const TsidMap& tsids) {
  RemapDetailCounters counters;
  for (const ds::Weight* w : automata::weighted_u32::collect_dwa_weights(dwa)) record_remap_detail(*w, tsids, counters);
  return counters;
}

void print_remap_detail(std::size_t input, const RemapDetailCounters& c) {
  // The casts make each argument match `%llu`, since `std::uint64_t` is `unsigned long` on some
  // platforms.
  platform::profile_linef("token_nwa_remap_detail",
                          "input=%zu unique_weights=%llu full_weights=%llu compact_entries=%llu local_tsid_visits=%llu "
                          "global_tsid_expansions=%llu max_local_entry_span=%llu max_global_entry_expansion=%llu",
                          input, static_cast<unsigned long long>(c.unique_weights),
                          static_cast<unsigned long long>(c.full_weights),
                          static_cast<unsigned long long>(c.compact_entries),
                          static_cast<unsigned long long>(c.local_tsid_visits),
                          static_cast<unsigned long long>(c.global_tsid_expansions),
                          static_cast<unsigned long long>(c.max_local_entry_span),
                          static_cast<unsigned long long>(c.max_global_entry_expansion));
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
