/*
 * Turns raw lexer state ids into start ids of a view or powerset by table lookup, one result per
 * request in request order. The four view entry points share one template and differ in result
 * width and in the message set they pass; the prebuilt maps have their own loop because its
 * messages name the raw state and the configuration. Both loops test each id in the same order:
 * index inside the table, entry not NO_TARGET, entry below the count. A failed test stops the
 * call, so no partial list is returned.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/raw_start_maps.hpp"

#include <string>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// The texts stand in the order the loop tests for them, one set for each kind of view, so that a
// single template can report in its caller's terms.
struct MapMessages {
  const char* outside_domain;
  const char* not_seeded;
  const char* invalid_state;
};

constexpr MapMessages BOUNDED{"raw state is outside bounded NFA analysis domain",
                              "raw state was not seeded into bounded NFA analysis",
                              "bounded raw-start map produced an invalid view state"};
constexpr MapMessages RELEVANT_POWERSET{"raw state is outside relevant-powerset domain",
                                        "relevant-powerset view must map every raw lexer state",
                                        "relevant-powerset raw-start map produced an invalid view state"};

// Both callers arrive with `value` equal to NO_TARGET, so the two sides print the same number and
// the message alone tells the cases apart.
[[noreturn]] void not_equal_stop(const char* message, std::uint32_t value) {
  internal_stop(std::string("assertion `left != right` failed: ") + message + "\n  left: " + std::to_string(value) +
                "\n right: " + std::to_string(NO_TARGET));
}

// `Out` sets the result width and nothing else: table entries are 32 bits wide, so both
// instantiations hold them without loss.
template <typename Out>
std::vector<Out> map_raw_states(std::span<const std::uint32_t> table, std::uint64_t view_states,
                                std::span<const std::uint64_t> raws, const MapMessages& messages) {
  std::vector<Out> out;
  out.reserve(raws.size());
  for (std::uint64_t r : raws) {
    if (r >= table.size()) internal_stop(messages.outside_domain);
    const std::uint32_t v = table[r];
    // Comes before the range test so that an unseeded state is reported as unseeded and not as an
    // invalid view state.
    if (v == NO_TARGET) not_equal_stop(messages.not_seeded, v);
    if (v >= view_states) internal_stop(messages.invalid_state);
    out.push_back(v);
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> map_raw_starts_bounded(const AnalysisView& view, std::span<const std::uint64_t> raws) {
  return map_raw_states<std::uint64_t>(view.raw_start_map, view.state_count(), raws, BOUNDED);
}

std::vector<std::uint32_t> map_raw_starts_bounded_u32(const AnalysisView& view, std::span<const std::uint64_t> raws) {
  return map_raw_states<std::uint32_t>(view.raw_start_map, view.state_count(), raws, BOUNDED);
}

std::vector<std::uint64_t> map_raw_starts_relevant_powerset(std::span<const std::uint32_t> raw_to_view,
                                                            std::uint64_t view_states,
                                                            std::span<const std::uint64_t> raws) {
  return map_raw_states<std::uint64_t>(raw_to_view, view_states, raws, RELEVANT_POWERSET);
}

std::vector<std::uint32_t> map_raw_starts_relevant_powerset_u32(std::span<const std::uint32_t> raw_to_view,
                                                                std::uint64_t view_states,
                                                                std::span<const std::uint64_t> raws) {
  return map_raw_states<std::uint32_t>(raw_to_view, view_states, raws, RELEVANT_POWERSET);
}

std::vector<std::uint32_t> map_raw_representatives_prebuilt(std::span<const std::uint32_t> start_config_by_state,
                                                            std::uint64_t configurations,
                                                            std::span<const std::uint64_t> representatives) {
  std::vector<std::uint32_t> out;
  out.reserve(representatives.size());
  for (std::uint64_t r : representatives) {
    if (r >= start_config_by_state.size()) nfa_index_out_of_range(r, start_config_by_state.size());
    const std::uint32_t v = start_config_by_state[r];
    if (v == NO_TARGET)
      not_equal_stop(("prebuilt powerset omitted candidate raw representative " + std::to_string(r)).c_str(), v);
    if (v >= configurations)
      internal_stop("prebuilt powerset mapped raw representative " + std::to_string(r) + " to invalid configuration " +
                    std::to_string(v));
    out.push_back(v);
  }
  return out;
}

// Dereferences `start_config_by_state`, so the powerset must hold one. The configuration count
// becomes the exclusive upper bound for the mapped ids.
std::vector<std::uint32_t> map_raw_representatives_prebuilt(const MappedPowerset& powerset,
                                                            std::span<const std::uint64_t> representatives) {
  return map_raw_representatives_prebuilt(*powerset.start_config_by_state, powerset.configuration_count(),
                                          representatives);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
