/*
 * Builds the merged id map in one pass over keyed lexer states. Lexer states are grouped by their
 * tuple of local TSIDs, the groups are renumbered if an order applies, and the tuples are then
 * read back to give each input its TSID map. Tokens are joined separately, by concatenation.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/fast_disjoint_id_map.hpp"

#include <string>
#include <string_view>

#include "compiler/stages/id_map_and_terminal_dwa/merge/unified_id_map.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

// Inverts the class keys. With keys (0,1), (1,1) and (0,UNMAPPED), input 0 gets 0 to {0,2} and 1
// to {1}, while input 1 gets 1 to {0,1}. Walking g upwards keeps each list ascending.
std::vector<TsidMap> tsid_maps_of(std::span<const IdMap* const> inputs, const KeyedClasses& tsids) {
  std::vector<TsidMap> maps;
  maps.reserve(inputs.size());
  for (const IdMap* input : inputs) maps.emplace_back(input->states.class_count());
  for (std::uint32_t g = 0; g < tsids.keys.size(); ++g) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::uint32_t local = tsids.keys[g][i];
      // As in every TSID map: a state without a TSID in this input takes
      // nothing from it.
      if (local == UNMAPPED) continue;
      if (local >= maps[i].size()) merge_index_stop("local TSID", local, maps[i].size());
      maps[i][local].push_back(g);
    }
  }
  return maps;
}

// A permutation of 0..count-1 written as comma-separated decimals.
std::optional<std::vector<std::size_t>> parse_order(std::string_view text, std::size_t count) {
  std::vector<std::size_t> order;
  std::vector<bool> used(count, false);
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    const std::string_view piece = text.substr(begin, comma == std::string_view::npos ? text.npos : comma - begin);
    const std::optional<std::uint64_t> value = platform::parse_unsigned_decimal(piece);
    if (!value || *value >= count || used[*value]) return std::nullopt;
    used[*value] = true;
    order.push_back(static_cast<std::size_t>(*value));
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the text length, which `substr` accepts, giving an empty
    // last piece.
    begin = comma + 1;
  }
  // Catches lists that are too short: "0,1" for three inputs passes each check in the loop.
  if (order.size() != count) return std::nullopt;
  return order;
}

}  // namespace

// A setting that does not parse falls through to the source rule. With four inputs and source 2
// that gives 2,0,1,3.
std::optional<std::vector<std::size_t>> token_nwa_tsid_order(std::size_t input_count, std::uint64_t source) {
  if (const std::optional<std::string> text =
          platform::read_unicode_setting_fresh("QUARVEL_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER")) {
    if (std::optional<std::vector<std::size_t>> order = parse_order(*text, input_count)) return order;
  }
  if (source >= input_count) return std::nullopt;
  std::vector<std::size_t> order{static_cast<std::size_t>(source)};
  for (std::size_t i = 0; i < input_count; ++i)
    if (i != source) order.push_back(i);
  return order;
}

FastDisjointIdMap build_fast_disjoint_id_map(std::span<const IdMap* const> inputs, std::uint64_t lexer_state_count,
                                             std::uint32_t max_token_id, std::uint64_t source) {
  KeyedClasses tsids = key_lexer_states(inputs, lexer_state_count);
  // Sorting changes the class numbers that `tsid_maps_of` writes down, so it must come first.
  if (const std::optional<std::vector<std::size_t>> order = token_nwa_tsid_order(inputs.size(), source))
    tsids.sort_by_keys(*order);
  FastDisjointIdMap out;
  out.tsid_maps = tsid_maps_of(inputs, tsids);
  out.id_map.states = std::move(tsids.map);
  out.id_map.tokens = concatenate_disjoint_tokens(inputs, max_token_id, out.input_token_maps);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
