/*
 * Moves weights from one input's id space into the unified one. Translation tables come first:
 * they list global TSIDs under the local TSID that holds them, and global tokens under each local
 * token. Each weight entry then has its token set translated and spread over the global TSIDs of
 * its range, and the pieces are ordered by TSID before the weight builder sees them. The two
 * whole-automaton passes own the caches, so a weight shared between states is translated once per
 * pass.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/weight_remap.hpp"

#include <algorithm>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

constexpr std::uint64_t U32_LIMIT = 0xFFFFFFFFull;

std::uint32_t shifted(std::uint32_t value, std::uint32_t offset) {
  const std::uint64_t v = std::uint64_t{value} + offset;
  if (v > U32_LIMIT) internal_stop("global token offset overflow");
  return static_cast<std::uint32_t>(v);
}

// The zero check comes first because the last TSID is computed as the count minus one, which would
// wrap to the largest u32.
ds::Weight full_replacement(const TokenRemap& remap, std::uint32_t global_tsid_count) {
  ds::RangeSet image = token_remap_image(remap);
  if (global_tsid_count == 0 || image.empty()) return ds::empty_weight();
  return ds::weight_from_tsid_range(0, global_tsid_count - 1, std::move(image));
}

using TsidSetPair = std::pair<std::uint32_t, ds::TokenSet>;

}  // namespace

void merge_index_stop(const char* what, std::uint64_t index, std::uint64_t length) {
  internal_stop(std::string("index out of range: ") + what + " index " + std::to_string(index) + " but the length is " +
                std::to_string(length));
}

// Asks only the representative of each global class, which is enough because the members of a
// class share their local TSID in every input. The ascending loop keeps each list ascending. If
// the representatives of classes 0, 1 and 2 have local TSIDs 0, 1 and 0, the map is [[0, 2], [1]].
TsidMap build_tsid_map(const IdMap& input, const IdMap& unified) {
  TsidMap map(input.states.class_count());
  const ClassMap& global = unified.states;
  for (std::uint32_t g = 0; g < global.class_count(); ++g) {
    const std::uint32_t r = global.representatives[g];
    // A global class whose states have no TSID in this input (the
    // special-token family maps lexer state 0 only) takes nothing from it.
    const std::uint32_t local = input.states.class_of(r);
    if (local == UNMAPPED) continue;
    if (local >= map.size()) merge_index_stop("local TSID", local, map.size());
    map[local].push_back(g);
  }
  return map;
}

// Joins the two numberings through the vocabulary token and skips a token that either side leaves
// unmapped. Range sets collect the targets because several tokens of one local class can lead to
// the same global class. Local classes [0, 0, 1] against unified classes [5, 5, 3] give the table
// [[5], [3]].
TokenRemap build_token_map(const IdMap& input, std::span<const std::uint32_t> unified_tokens) {
  std::vector<ds::RangeSet> sets(input.tokens.class_count());
  const auto& list = input.tokens.original_to_internal;
  for (std::uint64_t t = 0; t < list.size(); ++t) {
    const std::uint32_t c = list[t];
    if (c == UNMAPPED || t >= unified_tokens.size() || unified_tokens[t] == UNMAPPED) continue;
    if (c >= sets.size()) merge_index_stop("local internal token", c, sets.size());
    sets[c].insert(unified_tokens[t]);
  }
  std::vector<std::vector<std::uint32_t>> table(sets.size());
  for (std::size_t c = 0; c < sets.size(); ++c)
    for (const ds::TokenRange& r : sets[c].ranges())
      for (std::uint64_t v = r.start; v <= r.end; ++v) table[c].push_back(static_cast<std::uint32_t>(v));
  return TokenRemap::from_table(std::move(table));
}

TokenRemap token_table_from_input_map(std::span<const std::uint32_t> input_token_map) {
  std::vector<std::vector<std::uint32_t>> table(input_token_map.size());
  for (std::size_t c = 0; c < input_token_map.size(); ++c)
    if (input_token_map[c] != UNMAPPED) table[c].push_back(input_token_map[c]);
  return TokenRemap::from_table(std::move(table));
}

TokenRemap input_token_table(const IdMap& input, const IdMap& unified,
                             const std::optional<std::vector<std::vector<std::uint32_t>>>& input_token_maps,
                             std::size_t index) {
  if (input_token_maps && index < input_token_maps->size()) return token_table_from_input_map((*input_token_maps)[index]);
  return build_token_map(input, unified.tokens.original_to_internal);
}

TsidRuns tsid_runs(const TsidMap& map) {
  TsidRuns runs(map.size());
  for (std::size_t u = 0; u < map.size(); ++u) {
    for (std::uint32_t g : map[u]) {
      IdRunList& list = runs[u];
      // The test for the largest u32 keeps the plus one from wrapping to 0, which would glue a
      // following 0 to the run. The ids 0, 1, 2, 5 become the runs (0, 2) and (5, 5).
      const bool extends = !list.empty() && list.back().second != 0xFFFFFFFFu && g == list.back().second + 1;
      if (extends) {
        list.back().second = g;
      } else {
        list.emplace_back(g, g);
      }
    }
  }
  return runs;
}

ds::RangeSet token_remap_image(const TokenRemap& remap) {
  ds::RangeSet image;
  if (remap.form == TokenRemap::Form::Offset) {
    if (remap.count == 0) return image;
    const std::uint64_t last = std::uint64_t{remap.offset} + remap.count - 1;
    if (last > U32_LIMIT) internal_stop("global token offset overflow");
    return ds::RangeSet::range(remap.offset, static_cast<std::uint32_t>(last));
  }
  for (const auto& list : remap.table)
    for (std::uint32_t g : list) image.insert(g);
  return image;
}

// The cache key is the source set alone, without the remap, so one cache must serve a single
// remap; with another table it would return images made by the first.
ds::TokenSet remap_token_set(const TokenRemap& remap, const ds::TokenSet& set, TokenSetCache& cache) {
  if (auto it = cache.find(set.identity()); it != cache.end()) return it->second.second;
  ds::RangeSet out;
  if (remap.form == TokenRemap::Form::Offset) {
    for (const ds::TokenRange& r : set->ranges()) {
      const std::uint32_t a = shifted(r.start, remap.offset);
      const std::uint32_t b = shifted(r.end, remap.offset);
      out.append_joining(a, b);
    }
  } else {
    for (const ds::TokenRange& r : set->ranges()) {
      // Neighbouring local tokens can map to global tokens in any order, so each goes through
      // insert and not an append. The 64-bit counter lets a range that ends at the largest u32
      // finish.
      for (std::uint64_t t = r.start; t <= r.end && t < remap.table.size(); ++t)
        for (std::uint32_t g : remap.table[t]) out.insert(g);
    }
  }
  ds::TokenSet result = ds::intern_token_set(std::move(out));
  cache.emplace(set.identity(), std::make_pair(set, result));
  return result;
}

// Expands each entry to pairs of one global TSID and a token set, then sorts and joins them. It
// copes with maps whose lists overlap, so remap_weight_cached can fall back to it.
ds::Weight remap_weight(const ds::Weight& w, const TsidMap& tsids, const TokenRemap& remap,
                        std::uint32_t global_tsid_count, TokenSetCache& cache) {
  if (ds::weight_is_empty(w)) return w;
  if (ds::weight_is_full(w)) return full_replacement(remap, global_tsid_count);
  std::vector<TsidSetPair> pairs;
  for (const ds::WeightEntry& e : w->entries()) {
    ds::TokenSet image = remap_token_set(remap, e.tokens, cache);
    if (image->empty()) continue;
    for (std::uint64_t u = e.start; u <= e.end && u < tsids.size(); ++u)
      for (std::uint32_t g : tsids[u])
        if (g < global_tsid_count) pairs.emplace_back(g, image);
  }
  if (pairs.empty()) return ds::empty_weight();
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sets of one global TSID are united before runs form.
  std::vector<TsidSetPair> joined;
  for (TsidSetPair& p : pairs) {
    // Sorting has put equal TSIDs side by side, so comparing with the last joined pair finds every
    // duplicate. If TSID 4 arrives with {1} and again with {2}, it ends up with {1, 2}.
    if (!joined.empty() && joined.back().first == p.first) {
      if (!ds::same_token_set(joined.back().second, p.second))
        joined.back().second = ds::union_token_sets(joined.back().second, p.second);
      continue;
    }
    joined.push_back(std::move(p));
  }
  ds::WeightBuilder builder;
  for (TsidSetPair& p : joined) builder.push(p.first, p.first, std::move(p.second));
  return builder.finish();
}

// Works on whole runs of global TSIDs as long as they do not overlap. The runs must be built from
// the same map as tsids, and its ids must lie below global_tsid_count, since runs are pushed
// uncut. Only the weight's identity is the cache key, so a cache is valid for one combination of
// map, remap and TSID count.
ds::Weight remap_weight_cached(const ds::Weight& w, const TsidMap& tsids, const TsidRuns& runs,
                               const TokenRemap& remap, std::uint32_t global_tsid_count, WeightCache& weights,
                               TokenSetCache& token_sets) {
  if (auto it = weights.find(w.identity()); it != weights.end()) return it->second.second;
  ds::Weight result;
  if (ds::weight_is_empty(w)) {
    result = w;
  } else if (ds::weight_is_full(w)) {
    result = full_replacement(remap, global_tsid_count);
  } else {
    absl::InlinedVector<std::pair<IdRun, ds::TokenSet>, 16> pairs;
    for (const ds::WeightEntry& e : w->entries()) {
      ds::TokenSet image = remap_token_set(remap, e.tokens, token_sets);
      if (image->empty()) continue;
      for (std::uint64_t u = e.start; u <= e.end && u < runs.size(); ++u)
        for (const IdRun& run : runs[u]) pairs.emplace_back(run, image);
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
    bool disjoint = true;
    // With runs sorted by start, each one ending before the next begins proves that none overlap.
    // (0, 2) and (3, 5) pass, while (0, 2) and (2, 4) share TSID 2 and fail.
    for (std::size_t i = 1; i < pairs.size() && disjoint; ++i) disjoint = pairs[i - 1].first.second < pairs[i].first.first;
    if (!disjoint) {
      // Overlapping runs may carry different token sets for one TSID, so the weight is redone TSID
      // by TSID, where such sets are united. The token images are already cached and are not
      // rebuilt.
      result = remap_weight(w, tsids, remap, global_tsid_count, token_sets);
    } else {
      ds::WeightBuilder builder;
      for (auto& [run, set] : pairs) builder.push(run.first, run.second, std::move(set));
      result = builder.finish();
    }
  }
  weights.emplace(w.identity(), std::make_pair(w, result));
  return result;
}

void terminal_weight_remap(std::vector<automata::DwaState>& states, const TsidMap& tsids, const TokenRemap& remap,
                           std::uint32_t global_tsid_count) {
  const bool profile = compile_profiling_enabled();
  const TsidRuns runs = tsid_runs(tsids);
  WeightCache weights;
  TokenSetCache token_sets;
  std::uint64_t transitions = 0, seen = 0;
  for (const automata::DwaState& s : states) transitions += s.transitions.size();
  for (automata::DwaState& s : states) {
    if (s.final_weight) {
      ++seen;
      s.final_weight = remap_weight_cached(*s.final_weight, tsids, runs, remap, global_tsid_count, weights, token_sets);
      if (ds::weight_is_empty(*s.final_weight)) s.final_weight.reset();
    }
    for (auto& [label, move] : s.transitions) {
      ++seen;
      move.weight = remap_weight_cached(move.weight, tsids, runs, remap, global_tsid_count, weights, token_sets);
    }
    // Erasing waits until all moves of the state are rewritten, because removing entries inside
    // the loop could invalidate its iteration.
    absl::erase_if(s.transitions, [](const auto& entry) { return ds::weight_is_empty(entry.second.weight); });
  }
  if (profile) {
    // Each weight seen either added a cache entry or hit one, so 10 seen with 3 unique make 7
    // hits.
    const std::uint64_t unique = weights.size();
    platform::profile_line("terminal_weight_remap",
                           "states=" + std::to_string(states.size()) + " transitions=" + std::to_string(transitions) +
                               " weights_seen=" + std::to_string(seen) + " unique_weights=" + std::to_string(unique) +
                               " weight_cache_hits=" + std::to_string(seen > unique ? seen - unique : 0) +
                               " unique_token_sets=" + std::to_string(token_sets.size()));
  }
}

// One memo serves final, labelled and epsilon weights alike. Each miss goes straight to
// remap_weight, so no TSID runs are needed.
void remap_nwa_weights(std::vector<automata::NwaState>& states, const TsidMap& tsids, const TokenRemap& remap,
                       std::uint32_t global_tsid_count) {
  WeightCache memo;
  TokenSetCache token_sets;
  const auto rewrite = [&](const ds::Weight& w) {
    if (auto it = memo.find(w.identity()); it != memo.end()) return it->second.second;
    ds::Weight out = remap_weight(w, tsids, remap, global_tsid_count, token_sets);
    memo.emplace(w.identity(), std::make_pair(w, out));
    return out;
  };
  const auto empty_pair = [](const automata::WeightedTarget& p) { return ds::weight_is_empty(p.weight); };
  for (automata::NwaState& s : states) {
    if (s.final_weight) {
      s.final_weight = rewrite(*s.final_weight);
      if (ds::weight_is_empty(*s.final_weight)) s.final_weight.reset();
    }
    for (auto& [label, pairs] : s.transitions) {
      for (automata::WeightedTarget& p : pairs) p.weight = rewrite(p.weight);
      std::erase_if(pairs, empty_pair);
    }
    // Labels go after their pairs have been pruned, since only then is it known which lists are
    // empty.
    absl::erase_if(s.transitions, [](const auto& entry) { return entry.second.empty(); });
    for (automata::WeightedTarget& p : s.epsilon) p.weight = rewrite(p.weight);
    std::erase_if(s.epsilon, empty_pair);
  }
}

// The marks are shared by all lists, so a value repeated in another list is refused too, and
// success means the table is injective. The lists [0, 1], [3], [2] give one run each and clear the
// increasing flag, because 2 follows 3.
std::optional<TokenTableRuns> token_table_runs(std::span<const std::vector<std::uint32_t>> lists,
                                               std::uint64_t target_count) {
  std::vector<bool> seen(target_count, false);
  TokenTableRuns out;
  out.runs.resize(lists.size());
  bool any = false;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    IdRunList& runs = out.runs[i];
    for (std::uint32_t v : lists[i]) {
      if (v >= target_count || seen[v]) return std::nullopt;
      seen[v] = true;
      // The previous value carries over from list to list. The any flag exempts the very first
      // value, which would otherwise fail against the initial 0 when it is 0 itself.
      if (any && v <= previous) out.increasing = false;
      any = true;
      previous = v;
      if (!runs.empty() && runs.back().second != 0xFFFFFFFFu && v == runs.back().second + 1) {
        runs.back().second = v;
      } else {
        runs.emplace_back(v, v);
      }
    }
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
