// The weight lifter of the post-DWA expansion: it carries a weight of the
// representative DWA, keyed by ordinary TSIDs (the classes of the ordinary
// state quotient), to the final TSIDs (the classes of the transport
// coordinate quotient), as one transport mode or a set of modes reads it.
//
// Setup fixes, per final TSID, its ordinary class (that of the TSID's
// representative raw state, -1 when it has none), the runs of consecutive
// final TSIDs with one class, and per served member mode the final TSIDs
// where the mode reads another class (its deviations). The base lift (the
// ordinary mode) walks the weight's entries and the runs together and never
// steps back, so it is right only while run classes never decrease along
// the final TSIDs; setup checks that and stops the compile otherwise, since
// a silent base lift would drop token sets. The driver's reordering of the
// transport coordinate quotient by ordinary class gives that order.
//
// A mode-set lift reads each (TSID, token) pair through the mode that owns
// it: a copy of the representative states serves several member modes whose
// start lifts are pairwise disjoint, and each pair entered through exactly
// one of them. So the lift of a mode list takes one entry weight per mode
// and gives, per final TSID, the union over the modes of what the mode's
// reading gives there intersected with that mode's entry. Uniting the
// readings first and intersecting with the union of the entries would let
// one mode's pair take another mode's token set.
//
// Every lift is memoized by weight identity (weights are interned); the
// memo tables hold the keys' handles, so no identity is reused while the
// lifter lives. A lifter belongs to one expansion on one thread.
//
// Callers: the expansion of the representative DWA.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "automata/automaton_model.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_mode.hpp"
#include "ds/weight.hpp"
#include "ds/weight_rewrites.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct ModeDeviation {
  std::uint32_t tsid;
  std::int32_t klass;  // -1: the mode's coordinate has no ordinary class
};

// The final TSIDs at which some mode of one list deviates, grouped by the
// class each mode of the list reads there.
struct GroupCoordinatePlan {
  // Distinct classes read by the plan, ascending as unsigned (-1 last).
  std::vector<std::uint32_t> plan_classes;
  struct Signature {
    std::uint32_t base;  // position of the TSIDs' ordinary class
    absl::InlinedVector<std::uint32_t, 4> mode_classes;  // per mode of the list, a position
    std::vector<std::uint32_t> tsids;                      // ascending
  };
  std::vector<Signature> signatures;  // in order of first appearance
};

struct LiftKey {
  std::uintptr_t weight = 0;
  std::uint64_t second = 0;
  std::uintptr_t third = 0;
  friend bool operator==(const LiftKey&, const LiftKey&) = default;
};
struct LiftKeyHash {
  std::size_t operator()(const LiftKey& key) const;
};
struct ModeListHash {
  std::size_t operator()(const std::vector<std::uint32_t>& modes) const;
};
// A lifted weight with the handles that pin its key's identities.
struct LiftedWeight {
  ds::Weight weight, entry, result;
};

struct TiPostDwaLifter {
  std::vector<std::int32_t> final_classes;  // per final TSID
  std::vector<ds::CoordinateRun> coordinate_runs;
  std::vector<std::vector<ModeDeviation>> mode_deviations;  // per mode; sorted by TSID
  std::vector<std::uint8_t> served;                          // per mode
  bool timing = false;

  platform::FlatHashMap<LiftKey, LiftedWeight, LiftKeyHash> base_cache, mode_cache, group_cache;
  platform::FlatHashMap<std::vector<std::uint32_t>, GroupCoordinatePlan, ModeListHash> coordinate_plans;
  double group_base_ms = 0, group_plan_ms = 0, group_signature_ms = 0, group_apply_ms = 0;
};

// `ordinary_classes`: the ordinary TSID per raw lexer state (UNMAPPED for
// none); `final_sources`: the representative raw state per final TSID;
// `serve`: the modes to lift for, mode 0 first. Prints the two lifter
// profile lines under QUARVEL_PROFILE_L2P_TIMING.
TiPostDwaLifter build_ti_post_dwa_lifter(std::span<const std::uint32_t> ordinary_classes,
                                         std::span<const std::uint32_t> final_sources,
                                         const std::vector<TransportMode>& modes, std::span<const std::uint32_t> serve);

// Serves only `serve` (a subset of what the lifter serves, mode 0 first)
// from now on, as a lifter built for it would, keeping the lifts already
// made through the modes that stay; prints the two lifter profile lines
// again.
void keep_served_modes(TiPostDwaLifter& lifter, std::span<const std::uint32_t> serve);

ds::Weight lift_base_weight(TiPostDwaLifter& lifter, const ds::Weight& weight);
// Mode 0 reads as the base lift; any other mode must be served.
ds::Weight lift_mode_weight(TiPostDwaLifter& lifter, const ds::Weight& weight, std::uint32_t mode);
// `mode_entries[i]` is the entry weight of `modes[i]`, pairwise disjoint,
// and `entry` their union. `mode_set` must stand for one list of modes with
// its entries (it keys the memo with the weight and `entry`).
ds::Weight lift_group_weight(TiPostDwaLifter& lifter, const ds::Weight& weight, std::uint64_t mode_set,
                             std::span<const std::uint32_t> modes, std::span<const ds::Weight> mode_entries,
                             const ds::Weight& entry);

// Mode 0, then each member mode whose representative's start transition
// lifts to a non-empty weight through it, in list order.
std::vector<std::uint32_t> keep_active_member_modes(std::span<const std::uint32_t> candidates,
                                                    const std::vector<TransportMode>& modes,
                                                    const automata::DwaState& start, TiPostDwaLifter& lifter);

struct MemberStartLift {
  std::uint32_t mode;
  std::uint32_t target;  // of the start transition labelled by the mode's representative
  ds::Weight weight;     // that transition's weight read through the mode
};
std::vector<MemberStartLift> collect_member_start_lifts(std::span<const std::uint32_t> member_modes,
                                                        const std::vector<TransportMode>& modes,
                                                        const automata::DwaState& start, TiPostDwaLifter& lifter);

struct TiPostDwaLifterFigures {
  std::uint64_t base_lifts = 0, mode_lifts = 0, group_lifts = 0, coordinate_plans = 0;
};
TiPostDwaLifterFigures post_dwa_lifter_figures(const TiPostDwaLifter& lifter);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
