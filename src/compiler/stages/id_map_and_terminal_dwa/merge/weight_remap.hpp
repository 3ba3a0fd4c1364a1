// Rewriting weights from one input's local ids into the ids of the unified
// global id map: the per-input translation tables, the rewrite of one
// weight, of every weight of a DWA (`terminal_weight_remap`) and of an NWA
// in place (`remap_nwa_weights`), and the run form of an injective token
// table that the reconcile uses (`token_table_runs`).
//
// A local TSID becomes the global TSIDs inside it (`TsidMap`, ascending);
// a local internal token becomes the global internal tokens that stand for
// it (`TokenRemap`: a table, or a plain offset when the unified map
// concatenated the input's classes unchanged). A rewritten weight denotes
// the same (lexer state, token) pairs. EMPTY stays EMPTY; FULL becomes the
// explicit weight over every global TSID with the remap's image, EMPTY when
// either is empty. Rewrites drop what becomes EMPTY: a final weight, a
// transition, an NWA pair, a label without pairs.
//
// Caches are keyed by identity and hold their keys, so an address never
// stands for two records during a call. Every weight and token set built
// is interned. Local TSIDs beyond the TSID map and local tokens beyond a
// table are ignored; a token id pushed past 32 bits by an offset stops
// with "global token offset overflow".
//
// Callers: every merge of this folder and the reconcile.
#pragma once

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "automata/automaton_model.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

using TsidMap = std::vector<std::vector<std::uint32_t>>;
using IdRun = std::pair<std::uint32_t, std::uint32_t>;  // inclusive
using IdRunList = absl::InlinedVector<IdRun, 1>;
using TsidRuns = std::vector<IdRunList>;

struct TokenRemap {
  enum class Form : std::uint8_t { Table, Offset };
  Form form = Form::Table;
  std::vector<std::vector<std::uint32_t>> table;  // Table
  std::uint32_t offset = 0;                       // Offset
  std::uint32_t count = 0;                        // Offset: local token count

  static TokenRemap from_table(std::vector<std::vector<std::uint32_t>> table) {
    TokenRemap r;
    r.table = std::move(table);
    return r;
  }
  static TokenRemap from_offset(std::uint32_t offset, std::uint32_t count) {
    TokenRemap r;
    r.form = Form::Offset;
    r.offset = offset;
    r.count = count;
    return r;
  }
};

// Identity caches; each entry keeps its source alive (first), then the result.
using TokenSetCache = platform::FlatHashMap<std::uintptr_t, std::pair<ds::TokenSet, ds::TokenSet>>;
using WeightCache = platform::FlatHashMap<std::uintptr_t, std::pair<ds::Weight, ds::Weight>>;

// The stop of an index check in the merges: "index out of range: <what>
// index <i> but the length is <n>".
[[noreturn]] void merge_index_stop(const char* what, std::uint64_t index, std::uint64_t length);

TsidMap build_tsid_map(const IdMap& input, const IdMap& unified);
TokenRemap build_token_map(const IdMap& input, std::span<const std::uint32_t> unified_tokens);
// One one-element list per local token, an empty list for UNMAPPED.
TokenRemap token_table_from_input_map(std::span<const std::uint32_t> input_token_map);
// The table of input `index`: its entry of `input_token_maps` when there is
// one, else `build_token_map` against the unified tokens.
TokenRemap input_token_table(const IdMap& input, const IdMap& unified,
                             const std::optional<std::vector<std::vector<std::uint32_t>>>& input_token_maps,
                             std::size_t index);
TsidRuns tsid_runs(const TsidMap& map);

ds::RangeSet token_remap_image(const TokenRemap& remap);
ds::TokenSet remap_token_set(const TokenRemap& remap, const ds::TokenSet& set, TokenSetCache& cache);
ds::Weight remap_weight(const ds::Weight& w, const TsidMap& tsids, const TokenRemap& remap,
                        std::uint32_t global_tsid_count, TokenSetCache& cache);
ds::Weight remap_weight_cached(const ds::Weight& w, const TsidMap& tsids, const TsidRuns& runs,
                               const TokenRemap& remap, std::uint32_t global_tsid_count, WeightCache& weights,
                               TokenSetCache& token_sets);

// Writes the terminal_weight_remap profile line when compile profiling is on.
void terminal_weight_remap(std::vector<automata::DwaState>& states, const TsidMap& tsids, const TokenRemap& remap,
                           std::uint32_t global_tsid_count);
void remap_nwa_weights(std::vector<automata::NwaState>& states, const TsidMap& tsids, const TokenRemap& remap,
                       std::uint32_t global_tsid_count);

// Per list its maximal runs of consecutive values, and whether all values,
// read list by list, strictly increase; none when a value is not below
// `target_count` or occurs twice.
struct TokenTableRuns {
  std::vector<IdRunList> runs;
  bool increasing = true;
};
std::optional<TokenTableRuns> token_table_runs(std::span<const std::vector<std::uint32_t>> lists,
                                               std::uint64_t target_count);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
