/*
 * Cuts a powerset down to what a set of tokens can reach. The edges are first spread into a dense
 * table, then one pass over the token trie flags the configurations it enters and the bytes it
 * follows out of each. The builder renumbers the flagged configurations without gaps, copies the
 * followed edges under the new numbers and records a start for each seed. The walk must finish
 * before the renumbering, which reads its flags.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/relevant_powerset_view.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/raw_start_maps.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_trie.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/trie_frontier.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// Sixteen bits leave room for a marker beside the indices 0 to 255 that up to 256 distinct active
// bytes need; eight bits would not.
constexpr std::uint16_t INACTIVE_BYTE = 0xFFFF;

// Reads the offsets at c and c + 1, so the offsets need one entry more than there are
// configurations. An inverted or overlong range stops instead of giving a bad span.
std::span<const ByteEdge> edges_of(const MappedPowerset& p, std::uint32_t c) {
  if (std::size_t{c} + 1 >= p.edge_offsets.size()) nfa_index_out_of_range(std::size_t{c} + 1, p.edge_offsets.size());
  const std::uint32_t from = p.edge_offsets[c], to = p.edge_offsets[c + 1];
  if (from > to || to > p.edges.size())
    internal_stop("range end index " + std::to_string(to) + " out of range for slice of length " +
                  std::to_string(p.edges.size()));
  return std::span(p.edges).subspan(from, to - from);
}

// What the walks keep, and the dense powerset table they step through.
struct RelevantWalk {
  const MappedPowerset& powerset;
  std::array<std::uint16_t, 256> byte_index{};
  std::vector<std::uint32_t> table;  // configuration * active bytes + index
  std::vector<std::uint8_t> relevant;
  // Indexed by configuration, then by the byte value itself and not its active index, because the
  // view is filled from edges that carry byte values.
  std::vector<std::bitset<256>> used;

  explicit RelevantWalk(const MappedPowerset& p) : powerset(p) {
    byte_index.fill(INACTIVE_BYTE);
    for (std::size_t j = 0; j < p.active_bytes.size(); ++j) byte_index[p.active_bytes[j]] = static_cast<std::uint16_t>(j);
    const std::size_t c = p.configuration_count(), t = p.active_bytes.size();
    // One row of t cells per configuration: with 3 active bytes, configuration 2 and index 1 use
    // cell 2 * 3 + 1 = 7. Cells without an edge keep NO_TARGET.
    table.assign(c * t, NO_TARGET);
    for (std::uint32_t a = 0; a < c; ++a)
      for (const ByteEdge& e : edges_of(p, a)) {
        const std::uint16_t j = byte_index[e.byte];
        // Without this stop the marker would serve as a column number and the write would land
        // outside the row.
        if (j == INACTIVE_BYTE) internal_stop("powerset edge on a byte it does not follow");
        table[std::size_t{a} * t + j] = e.target;
      }
    relevant.assign(c, 0);
    used.assign(c, {});
  }

  // One restarting walk from the seeds keeps what separate walks from the
  // seeds and from the start at every position would.
  void walk(std::span<const std::uint32_t> seeds, const TokenTrie& trie, std::uint32_t restart) {
    // The callback flags targets only, so a seed that no step enters would otherwise be dropped
    // from the view.
    for (std::uint32_t s : seeds) relevant[s] = 1;
    const std::size_t t = powerset.active_bytes.size();
    walk_trie_with_restarts(trie, seeds, restart, [&](std::uint32_t a, std::uint8_t byte) {
      const std::uint16_t j = byte_index[byte];
      if (j == INACTIVE_BYTE) return NO_TARGET;
      const std::uint32_t target = table[std::size_t{a} * t + j];
      if (target == NO_TARGET) return NO_TARGET;
      used[a].set(byte);
      relevant[target] = 1;
      return target;
    });
  }
};

// Goes through the shared map with a one-element list so that a bad seed stops with the same
// checks and wording.
std::uint32_t seed_configuration(const MappedPowerset& p, std::uint64_t raw) {
  const std::uint64_t raws[] = {raw};
  return map_raw_starts_relevant_powerset_u32(*p.start_config_by_state, p.configuration_count(), raws)[0];
}

}  // namespace

AnalysisView build_relevant_powerset_view(const MappedPowerset& powerset, std::span<const std::uint64_t> raw_seeds,
                                          std::span<const std::string_view> tokens) {
  RelevantWalk walk(powerset);
  const TokenTrie trie = build_token_trie(tokens);
  // Seeding the start configuration keeps it in the view even with no raw seeds or tokens, which
  // `initial_state` relies on.
  std::vector<std::uint32_t> seeds{powerset.start_config};
  seeds.reserve(raw_seeds.size() + 1);
  for (std::uint64_t s : raw_seeds) seeds.push_back(seed_configuration(powerset, s));
  // Several raw states may share a configuration: seeds 5, 2, 5 become 2, 5.
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  walk.walk(seeds, trie, powerset.start_config);

  const std::uint32_t c = powerset.configuration_count();
  std::vector<std::uint32_t> view_of(c, NO_TARGET);
  AnalysisView view;
  for (std::uint32_t k = 0; k < c; ++k) {
    if (!walk.relevant[k]) continue;
    // The count is read before the output is appended, so kept configurations 1, 4 and 6 become
    // view states 0, 1 and 2.
    view_of[k] = view.state_count();
    view.state_outputs.push_back(powerset.config_outputs[k]);
  }
  std::vector<std::uint32_t> table(std::size_t{view.state_count()} * 256, NO_TARGET);
  for (std::uint32_t k = 0; k < c; ++k) {
    if (view_of[k] == NO_TARGET) continue;
    for (const ByteEdge& e : edges_of(powerset, k))
      if (walk.used[k].test(e.byte)) table[std::size_t{view_of[k]} * 256 + e.byte] = view_of[e.target];
  }
  view.raw_start_map.assign(powerset.start_config_by_state->size(), NO_TARGET);
  for (std::uint64_t s : raw_seeds) {
    const std::uint32_t v = view_of[seed_configuration(powerset, s)];
    if (v == NO_TARGET)
      internal_stop("assertion `left != right` failed: raw analysis seed was not retained\n  left: " +
                    std::to_string(v) + "\n right: " + std::to_string(NO_TARGET));
    view.raw_start_map[s] = v;
  }
  view.initial_state = view_of[powerset.start_config];
  view.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  return view;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
