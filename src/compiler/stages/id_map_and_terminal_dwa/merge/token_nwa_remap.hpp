// How the token-deterministic merge rewrites one input's terminal DWA from
// its local ids into the merged id map's global ids.
//
// - `choose_token_remap`: the `Offset` form when the input's entry of
//   `input_token_maps` is one run of consecutive ids (no UNMAPPED, no wrap),
//   else the `Table` form of that entry, else `build_token_map`.
// - `source_tsid_ranges`: present when every local TSID of the source input
//   maps to one run of consecutive global TSIDs and the runs follow each
//   other from 0 in local TSID order (an input without TSIDs gives an empty
//   list); then one (start, end) per local TSID.
// - `remap_source_weight`: with such ranges and an `Offset` token remap, an
//   entry over local TSIDs s..e becomes the one entry [start of s, end of e]
//   with its tokens shifted; entries reaching TSID R or beyond (R ranges)
//   are dropped, as are entries whose tokens vanish. FULL becomes the whole
//   range with the remap's image. Each distinct weight and token set is
//   rewritten once (identity caches). `remap_source_dwa` applies it to every
//   weight and drops final weights and transitions that become EMPTY.
// - `record_remap_detail` counts, for QUARVEL_PROFILE_TOKEN_NWA_REMAP_DETAIL,
//   how much TSID expansion an input's distinct weights ask of the rewrite;
//   a weight is counted once per input, EMPTY never.
//
// Callers: the token-deterministic terminal NWA merge.
#pragma once

#include "platform/flat_hash.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "automata/automaton_model.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/weight_remap.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

// The first id of an input token map that is one run of consecutive ids.
std::optional<std::uint32_t> token_map_offset(std::span<const std::uint32_t> input_token_map);

TokenRemap choose_token_remap(const IdMap& input, std::size_t index,
                              const std::optional<std::vector<std::vector<std::uint32_t>>>& input_token_maps,
                              std::span<const std::uint32_t> merged_tokens);

std::optional<std::vector<IdRun>> source_tsid_ranges(const TsidMap& source);

// `remap` has the `Offset` form.
ds::Weight remap_source_weight(const ds::Weight& w, std::span<const IdRun> ranges, const TokenRemap& remap,
                               WeightCache& weights, TokenSetCache& token_sets);
void remap_source_dwa(std::vector<automata::DwaState>& states, std::span<const IdRun> ranges,
                      const TokenRemap& remap);

struct RemapDetailCounters {
  std::uint64_t unique_weights = 0;
  std::uint64_t full_weights = 0;
  std::uint64_t compact_entries = 0;
  std::uint64_t local_tsid_visits = 0;
  std::uint64_t global_tsid_expansions = 0;
  std::uint64_t max_local_entry_span = 0;
  std::uint64_t max_global_entry_expansion = 0;
  platform::FlatHashSet<std::uintptr_t> counted;
};

void record_remap_detail(const ds::Weight& w, const TsidMap& tsids, RemapDetailCounters& counters);
// Over the DWA's weights in `collect_dwa_weights` order.
RemapDetailCounters remap_detail_of(const automata::Dwa& dwa, const TsidMap& tsids);
// "[quarvel/profile][token_nwa_remap_detail] input=..." on standard error.
void print_remap_detail(std::size_t input, const RemapDetailCounters& counters);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
