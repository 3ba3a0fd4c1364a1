/*
 * Builds a DWA in which every member terminal can stand beside its representative. The transport
 * modes are first cut down to those that matter at the start, then placed in groups so that no two
 * modes of a group enter with overlapping weights. Each group owns a full copy of the
 * representative states, state `s` of group `g` at number 1 + g * states + s, and the new start at
 * 0 leads into the copies. plan_copies must settle which modes and weights enter a copy before
 * build_copy lifts that state's weights, since the lift depends on them. One lifter serves all
 * phases and keeps its memos between them.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/representative_expansion.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/btree_map.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/post_dwa_lifter.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::Dwa;
using automata::DwaState;
using automata::WeightedTarget;
using Clock = std::chrono::steady_clock;
using platform::format_ms;

// Labels with this bit are copied like others but never looked up in the member table.
constexpr std::uint32_t TOP_BIT = 0x80000000u;

// While off, it never reads the clock and reports 0, so the build code can take times without
// testing the switch at each step.
class PhaseClock {
 public:
  explicit PhaseClock(bool on) : on_(on), start_(on ? Clock::now() : Clock::time_point{}) {}
  bool on() const { return on_; }
  Clock::time_point now() const { return on_ ? Clock::now() : Clock::time_point{}; }
  double since(Clock::time_point t) const {
    return on_ ? std::chrono::duration<double, std::milli>(Clock::now() - t).count() : 0.0;
  }
  double total() const { return since(start_); }

 private:
  bool on_;
  Clock::time_point start_;
};

// Representative -> (member, mode) of the modes that reconstruct its
// members, in mode order.
using MemberTable = absl::btree_map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

// Meant for modes from 1 up; mode 0 reconstructs nothing and would stop here.
const std::pair<std::uint32_t, std::uint32_t>& reconstructed(const TransportMode& mode) {
  if (!mode.reconstructs) internal_stop("non-ordinary TI transport mode must reconstruct one member");
  return *mode.reconstructs;
}

// Mode 0 must be the ordinary one, because the loops over member modes here and in
// start_candidates begin at 1 and would otherwise skip a member.
MemberTable member_table_of(const std::vector<TransportMode>& modes) {
  if (modes.empty()) internal_stop("post-DWA TI expansion needs the ordinary transport mode");
  if (const auto& first = modes[0].reconstructs) {
    internal_stop("assertion `left == right` failed: the first TI transport mode must be ordinary\n  left: Some((" +
                  std::to_string(first->first) + ", " + std::to_string(first->second) + "))\n right: None");
  }
  MemberTable table;
  for (std::uint32_t k = 1; k < modes.size(); ++k) {
    const auto& [representative, member] = reconstructed(modes[k]);
    // The pair changes its shape: mode 3 reconstructing member 9 of representative 5 is filed as
    // (9, 3) under 5. Modes are visited in ascending order, which keeps each list in mode order.
    table[representative].emplace_back(member, k);
  }
  return table;
}

// Mode 0, then every mode whose representative labels a start transition.
std::vector<std::uint32_t> start_candidates(const std::vector<TransportMode>& modes, const DwaState& start) {
  std::vector<std::uint32_t> candidates{0};
  for (std::uint32_t k = 1; k < modes.size(); ++k) {
    if (start.transitions.contains(reconstructed(modes[k]).first)) candidates.push_back(k);
  }
  return candidates;
}

// Counts (TSID, token) pairs: an entry over TSIDs 4 to 6 with 10 tokens adds 30. The range is
// widened before the subtraction and the product taken in 128 bits, so that wide ranges cannot
// wrap. Entries that overlapped would be counted twice.
unsigned __int128 weight_size(const ds::Weight& w) {
  unsigned __int128 size = 0;
  for (const ds::WeightEntry& e : w->entries()) {
    size += static_cast<unsigned __int128>(std::uint64_t{e.end} - e.start + 1) * e.tokens->count();
  }
  return size;
}

// Group 0 exists from the beginning and holds the ordinary mode; member groups come after it. A
// mode without a group number takes no part in the expansion.
struct Grouping {
  std::vector<std::vector<std::uint32_t>> groups{{0}};
  std::vector<std::optional<std::uint32_t>> group_of;  // per mode
  // Entry weights of member groups by mode list.
  platform::FlatHashMap<std::vector<std::uint32_t>, ds::Weight, ModeListHash> entry_cache;
};

// group_of must already span all modes, since only `groups` is enlarged here.
void place_all_members(Grouping& grouping, const std::vector<MemberStartLift>& lifts, std::uint32_t group) {
  if (grouping.groups.size() <= group) grouping.groups.resize(group + 1);
  for (const MemberStartLift& lift : lifts) {
    grouping.groups[group].push_back(lift.mode);
    grouping.group_of[lift.mode] = group;
  }
}

// Member modes whose start lifts share a (TSID, token) pair never share a
// group: a pair in a copy must have entered through one mode only.
Grouping group_member_modes(const Dwa& representative, const std::vector<MemberStartLift>& lifts,
                            std::size_t mode_count, TiPostDwaLifter& lifter) {
  // A cheap test for the common case comes first: if all lifts are pairwise disjoint, they share
  // one group, or even join the ordinary mode. Otherwise the lifts are spread over groups one by
  // one.
  Grouping grouping;
  grouping.group_of.assign(mode_count, std::nullopt);
  grouping.group_of[0] = 0;
  std::vector<ds::Weight> starts;
  unsigned __int128 sizes = 0;
  bool any_full = false;
  for (const MemberStartLift& lift : lifts) {
    starts.push_back(lift.weight);
    sizes += weight_size(lift.weight);
    any_full = any_full || ds::weight_is_full(lift.weight);
  }
  const ds::Weight united = ds::union_weights(std::span<const ds::Weight>(starts));
  // The sizes add up to the size of the union exactly when no pair is counted twice: 30 and 20
  // pairs uniting to 50 are disjoint, uniting to 45 they share 5. Full weights are kept out of
  // this comparison and take the path below.
  if (!ds::weight_is_full(united) && !any_full && sizes == weight_size(united)) {
    bool beside_ordinary = true;
    // Members may enter group 0 only if no ordinary start weight meets theirs, as a pair in that
    // copy could otherwise have come from either side. Joining pays off in states: with 100
    // representative states, one group gives 101 and two give 201.
    for (const auto& [label, move] : representative.states[representative.start_state].transitions) {
      beside_ordinary = beside_ordinary && ds::weights_are_disjoint(lift_base_weight(lifter, move.weight), united);
    }
    if (beside_ordinary) {
      place_all_members(grouping, lifts, 0);
    } else if (!lifts.empty()) {
      place_all_members(grouping, lifts, 1);
      // plan_copies looks entries up by mode list. A state that all members reach has this same
      // list, in lift order, and finds its union ready.
      grouping.entry_cache.emplace(grouping.groups[1], united);
    }
    return grouping;
  }
  // First fit in lift order. The entry for group 0 is a placeholder that keeps the indices
  // aligned; the search starts at 1, so no member joins the ordinary mode on this path. Lifts {a},
  // {a, b}, {c} go to groups 1, 2 and 1.
  std::vector<ds::Weight> group_weights{ds::empty_weight()};
  for (const MemberStartLift& lift : lifts) {
    std::size_t g = 1;
    while (g < grouping.groups.size() && !ds::weights_are_disjoint(lift.weight, group_weights[g])) ++g;
    if (g == grouping.groups.size()) {
      grouping.groups.emplace_back();
      group_weights.push_back(ds::empty_weight());
    }
    // The group's weight must grow with each member, or a later lift would be tested against the
    // earlier ones only in part.
    group_weights[g] = ds::union_two_weights(group_weights[g], lift.weight);
    grouping.groups[g].push_back(lift.mode);
    grouping.group_of[lift.mode] = static_cast<std::uint32_t>(g);
  }
  return grouping;
}

// The states reachable from each start target, ascending. Only start
// targets enter copies, so the walks start there alone: no table over all
// pairs of states is needed.
class StartReach {
 public:
  explicit StartReach(const Dwa& dwa) : dwa_(dwa), mark_(dwa.states.size(), 0) {}

  const std::vector<std::uint32_t>& from(std::uint32_t target) {
    // Called for its bounds check alone; the walk below indexes the states unchecked.
    ti_at(dwa_.states, target);
    // Each target is walked once. The returned reference lasts only until the next new target,
    // because a B-tree map moves its elements when it inserts.
    const auto [it, fresh] = reach_.try_emplace(target);
    if (fresh) it->second = walk(target);
    return it->second;
  }

 private:
  std::vector<std::uint32_t> walk(std::uint32_t origin) {
    // Raised before the first use, so the initial marks of 0 never count as visited.
    ++epoch_;
    std::vector<std::uint32_t> reached, stack{origin};
    const auto n = static_cast<std::uint32_t>(dwa_.states.size());
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      // A state can be pushed by several predecessors before it is popped, so the test belongs
      // here and not only at the push.
      if (mark_[s] == epoch_) continue;
      mark_[s] = epoch_;
      reached.push_back(s);
      for (const auto& [label, move] : dwa_.states[s].transitions) {
        // Targets outside the DWA are passed over in the walk; build_copy stops on them if the
        // transition survives the lift.
        if (move.target < n) stack.push_back(move.target);
      }
    }
    std::sort(reached.begin(), reached.end());
    return reached;
  }

  const Dwa& dwa_;
  std::vector<std::uint32_t> mark_;
  std::uint32_t epoch_ = 0;
  absl::btree_map<std::uint32_t, std::vector<std::uint32_t>> reach_;
};

// What enters the copy of one state in one group: the modes, the entry of
// each (pairwise disjoint), their union and the mode-set id.
struct CopyPlan {
  // `modes` and `mode_entries` run in parallel. An empty mode list means that nothing enters the
  // copy, and such a plan gets no mode-set id.
  std::vector<std::uint32_t> modes;
  std::vector<ds::Weight> mode_entries;
  ds::Weight entry = ds::empty_weight();
  std::optional<std::uint64_t> mode_set;
};
using CopyPlans = std::vector<std::vector<CopyPlan>>;  // [group][state]

// Ids in visiting order (group, then state); an id stands for one mode
// list with its entries, the key of the lifter's mode-set memo.
void intern_mode_sets(CopyPlans& copies) {
  platform::FlatHashMap<std::vector<std::uint64_t>, std::uint64_t, U64ListHash> ids;
  for (std::vector<CopyPlan>& group : copies) {
    for (CopyPlan& copy : group) {
      if (copy.modes.empty()) continue;
      // The key is the mode list followed by one weight identity per mode, so modes 2 and 5 with
      // identities 70 and 81 give {2, 5, 70, 81}. Both halves have the same length, which keeps
      // different plans from producing one key.
      std::vector<std::uint64_t> key(copy.modes.begin(), copy.modes.end());
      for (const ds::Weight& e : copy.mode_entries) key.push_back(e.identity());
      // The size is taken before the insertion, so new keys are numbered 0, 1, 2 and so on, while
      // a known key returns its earlier id.
      copy.mode_set = ids.try_emplace(std::move(key), ids.size()).first->second;
    }
  }
}

// Many states are reached from the same start targets: their lists of
// entries repeat, and each distinct list is united once.
class EntryUnions {
 public:
  // The key keeps the order of the list, so the same weights in another order are united again, at
  // the cost of time only. An empty list is a valid key as well.
  ds::Weight of(const std::vector<ds::Weight>& weights) {
    std::vector<std::uint64_t> key;
    key.reserve(weights.size());
    for (const ds::Weight& w : weights) key.push_back(w.identity());
    const auto [it, fresh] = memo_.try_emplace(std::move(key));
    if (fresh) it->second = ds::union_weights(std::span<const ds::Weight>(weights));
    return it->second;
  }

 private:
  // Keyed by identities: the keyed weights live in the plans, which outlive
  // the memo.
  WeightUnionByKeyMemo memo_;
};

// For every state, collects the weights of the start transitions through which it can be reached:
// base lifts for the ordinary mode, start lifts for the members. Their unions then become the
// entries of the copies.
CopyPlans plan_copies(const Dwa& representative, const std::vector<MemberStartLift>& lifts, Grouping& grouping,
                      StartReach& reach, TiPostDwaLifter& lifter) {
  const std::size_t states = representative.states.size();
  CopyPlans copies(grouping.groups.size(), std::vector<CopyPlan>(states));
  std::vector<std::vector<ds::Weight>> ordinary_entries(states);
  for (const auto& [label, move] : representative.states[representative.start_state].transitions) {
    const ds::Weight base = lift_base_weight(lifter, move.weight);
    // A start transition that lifts to nothing brings no state to life, just as build_new_start
    // leaves it out.
    if (ds::weight_is_empty(base)) continue;
    for (const std::uint32_t s : reach.from(move.target)) ordinary_entries[s].push_back(base);
  }
  for (const MemberStartLift& lift : lifts) {
    const std::optional<std::uint32_t> g = ti_at(grouping.group_of, lift.mode);
    if (!g) internal_stop("active TI member mode must belong to one direct suffix group");
    for (const std::uint32_t s : reach.from(lift.target)) {
      // Modes are appended in lift order for every state, which lets equal sets of modes appear as
      // equal lists in the caches below.
      copies[*g][s].modes.push_back(lift.mode);
      copies[*g][s].mode_entries.push_back(lift.weight);
    }
  }
  EntryUnions unions;
  for (std::size_t s = 0; s < states; ++s) {
    CopyPlan& copy = copies[0][s];
    if (ordinary_entries[s].empty() && copy.modes.empty()) continue;
    // In group 0 the ordinary mode comes last, after any members placed there. It is listed even
    // when only members reach the state; its entry is then the union of no weights.
    copy.modes.push_back(0);
    copy.mode_entries.push_back(unions.of(ordinary_entries[s]));
    copy.entry = unions.of(copy.mode_entries);
  }
  for (std::size_t g = 1; g < copies.size(); ++g) {
    for (CopyPlan& copy : copies[g]) {
      if (copy.modes.empty()) continue;
      // The mode list alone is enough as a key here: each member mode brings the same start lift
      // to every state it reaches, so equal lists mean equal entries.
      const auto [it, fresh] = grouping.entry_cache.try_emplace(copy.modes);
      if (fresh) it->second = unions.of(copy.mode_entries);
      copy.entry = it->second;
    }
  }
  // Has to come last, since the ids are formed from the finished entry lists and build_copy
  // refuses a plan without one.
  intern_mode_sets(copies);
  return copies;
}

struct BuildCounters {
  std::uint64_t final_lift_calls = 0, transition_lift_calls = 0, raw_label_inserts = 0;
  double final_lift_ms = 0, transition_lift_ms = 0, raw_label_insert_ms = 0;
};

struct CopyInputs {
  const Dwa& representative;
  const MemberTable& members;
  TiPostDwaLifter& lifter;
  const PhaseClock& clock;
  BuildCounters& counters;
};

// Gives every member of the class the transition its representative just got, with the same target
// and weight. The members of a label that represents nobody are simply absent from the table.
void insert_member_moves(const CopyInputs& in, DwaState& copy, std::uint32_t label, const WeightedTarget& move) {
  const auto it = in.members.find(label);
  if (it == in.members.end()) return;
  const Clock::time_point t = in.clock.now();
  for (const auto& [member, mode] : it->second) {
    // A label already present means that the member is also a label of its own or belongs to a
    // second class. If the member's label is copied after this insertion, the check in build_copy
    // catches it instead.
    if (!copy.transitions.try_emplace(member, move).second) {
      internal_stop("one raw member must belong to exactly one TI representative class");
    }
    ++in.counters.raw_label_inserts;
  }
  in.counters.raw_label_insert_ms += in.clock.since(t);
}

// Copies one representative state for one group, with each weight narrowed to what the group's
// modes can carry there.
DwaState build_copy(const CopyInputs& in, std::uint32_t group, std::uint32_t s, const CopyPlan& plan) {
  if (!plan.mode_set) internal_stop("active suffix state must have a mode-set id");
  const auto states = static_cast<std::uint32_t>(in.representative.states.size());
  const auto lift = [&](const ds::Weight& w) {
    return lift_group_weight(in.lifter, w, *plan.mode_set, plan.modes, plan.mode_entries, plan.entry);
  };
  const DwaState& source = in.representative.states[s];
  DwaState copy;
  if (source.final_weight) {
    const Clock::time_point t = in.clock.now();
    copy.final_weight = lift(*source.final_weight);
    ++in.counters.final_lift_calls;
    in.counters.final_lift_ms += in.clock.since(t);
  }
  for (const auto& [label, move] : source.transitions) {
    const Clock::time_point t = in.clock.now();
    ds::Weight lifted = lift(move.weight);
    ++in.counters.transition_lift_calls;
    in.counters.transition_lift_ms += in.clock.since(t);
    // An empty lift means that no mode of this group can take the transition, so neither it nor
    // its member transitions are created.
    if (ds::weight_is_empty(lifted)) continue;
    if (move.target >= states) ti_index_stop(move.target, states);
    // Transitions stay within their group: with 10 representative states, target 3 in group 2
    // becomes 1 + 20 + 3 = 24.
    const WeightedTarget target{move.target + 1 + group * states, std::move(lifted)};
    if (!copy.transitions.try_emplace(label, target).second) {
      internal_stop("representative DWA must be deterministic before TI expansion");
    }
    // Copies of the old start get no member transitions; the members' first steps are made in
    // build_new_start, each lifted by its own mode.
    if (s != in.representative.start_state && (label & TOP_BIT) == 0) insert_member_moves(in, copy, label, target);
  }
  return copy;
}

// Ordinary start transitions lead into group 0. Each member transition takes the weight of its
// representative's transition, lifted by the member's mode, and leads into the group of that mode,
// so the first step decides which copy is entered.
DwaState build_new_start(const CopyInputs& in, const Grouping& grouping) {
  const DwaState& start = in.representative.states[in.representative.start_state];
  const auto states = static_cast<std::uint32_t>(in.representative.states.size());
  DwaState fresh;
  for (const auto& [label, move] : start.transitions) {
    ds::Weight base = lift_base_weight(in.lifter, move.weight);
    if (ds::weight_is_empty(base)) continue;
    if (!fresh.transitions.try_emplace(label, WeightedTarget{move.target + 1, std::move(base)}).second) {
      internal_stop("representative initial DWA edge labels must be unique");
    }
  }
  for (const auto& [representative, list] : in.members) {
    // A representative that labels no start transition has nothing to hand to its members here;
    // they appear only further inside the copies.
    const auto edge = start.transitions.find(representative);
    if (edge == start.transitions.end()) continue;
    for (const auto& [member, mode] : list) {
      const std::optional<std::uint32_t> g = ti_at(grouping.group_of, mode);
      // Modes the activity filter dropped have no group. They must be passed over before the lift,
      // because the lifter may have given up their data by then.
      if (!g) continue;
      ds::Weight lifted = lift_mode_weight(in.lifter, edge->second.weight, mode);
      if (ds::weight_is_empty(lifted)) continue;
      const WeightedTarget target{edge->second.target + *g * states + 1, std::move(lifted)};
      if (!fresh.transitions.try_emplace(member, target).second) {
        internal_stop("one raw member must belong to exactly one TI representative class");
      }
    }
  }
  if (start.final_weight) fresh.final_weight = lift_base_weight(in.lifter, *start.final_weight);
  return fresh;
}

struct PhaseTimes {
  double coordinate_setup_ms = 0, active_filter_ms = 0, pre_reach_ms = 0, reach_ms = 0, entryw_ms = 0,
         shared_build_ms = 0;
  double grouping_ms() const { return pre_reach_ms + reach_ms + entryw_ms; }
};

// Group 0 is left out of the member figures, so when all members joined the ordinary mode the line
// shows 0 member groups.
void print_group_lines(const PhaseTimes& times, std::uint64_t core_states, std::uint64_t active_modes,
                       const Grouping& grouping) {
  platform::profile_line("ti_post_dwa_grouping_split",
                         "pre_reach_ms=" + format_ms(times.pre_reach_ms) + " reach_ms=" + format_ms(times.reach_ms) +
                             " entryw_ms=" + format_ms(times.entryw_ms) + " total_ms=" + format_ms(times.grouping_ms()));
  std::uint64_t largest = 0;
  for (std::size_t g = 1; g < grouping.groups.size(); ++g) {
    largest = std::max<std::uint64_t>(largest, grouping.groups[g].size());
  }
  const std::uint64_t groups = grouping.groups.size();
  platform::profile_line("ti_post_dwa_direct_groups",
                         "core_states=" + std::to_string(core_states) + " active_modes=" + std::to_string(active_modes) +
                             " member_groups=" + std::to_string(groups - 1) +
                             " largest_member_group=" + std::to_string(largest) +
                             " direct_states_before_follow=" + std::to_string(groups * core_states + 1));
}

void print_detail_line(const PhaseTimes& times, const BuildCounters& c, const TiPostDwaLifter& lifter) {
  const TiPostDwaLifterFigures f = post_dwa_lifter_figures(lifter);
  platform::profile_line(
      "ti_post_dwa_direct_detail",
      "coordinate_setup_ms=" + format_ms(times.coordinate_setup_ms) +
          " active_filter_ms=" + format_ms(times.active_filter_ms) + " grouping_ms=" + format_ms(times.grouping_ms()) +
          " shared_build_ms=" + format_ms(times.shared_build_ms) +
          " final_lift_calls=" + std::to_string(c.final_lift_calls) + " final_lift_ms=" + format_ms(c.final_lift_ms) +
          " transition_lift_calls=" + std::to_string(c.transition_lift_calls) +
          " transition_lift_ms=" + format_ms(c.transition_lift_ms) +
          " raw_label_inserts=" + std::to_string(c.raw_label_inserts) +
          " raw_label_insert_ms=" + format_ms(c.raw_label_insert_ms) + " base_lifts=" + std::to_string(f.base_lifts) +
          " mode_lifts=" + std::to_string(f.mode_lifts) + " group_lifts=" + std::to_string(f.group_lifts) +
          " coordinate_plans=" + std::to_string(f.coordinate_plans) +
          " group_base_ms=" + format_ms(lifter.group_base_ms) + " group_plan_ms=" + format_ms(lifter.group_plan_ms) +
          " group_signature_ms=" + format_ms(lifter.group_signature_ms) +
          " group_apply_ms=" + format_ms(lifter.group_apply_ms));
}

}  // namespace

// The phases depend on each other in this order: the lifter serves the filter, the filter decides
// which modes are lifted, the lifts decide the groups, and the groups fix the state count that is
// checked before anything is allocated.
Dwa expand_representative_dwa(const Dwa& representative, const IdMap& ordinary, const StatePartition& transport_quotient,
                              const std::vector<TransportMode>& modes, std::uint64_t max_states) {
  const PhaseClock clock(platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING"));
  PhaseTimes times;
  const MemberTable members = member_table_of(modes);
  const auto states = static_cast<std::uint32_t>(representative.states.size());
  const DwaState& start = ti_at(representative.states, representative.start_state);
  const std::vector<std::uint32_t> candidates = start_candidates(modes, start);
  const std::span<const std::uint32_t> classes = ordinary.states.original_to_internal;
  const std::span<const std::uint32_t> sources = transport_quotient.representatives;
  TiPostDwaLifter lifter = build_ti_post_dwa_lifter(classes, sources, modes, candidates);
  times.coordinate_setup_ms = clock.total();

  Clock::time_point step = clock.now();
  const std::vector<std::uint32_t> active = keep_active_member_modes(candidates, modes, start, lifter);
  // Deviations kept for modes that will never be lifted cost memory only.
  if (active != candidates) keep_served_modes(lifter, active);
  times.active_filter_ms = clock.since(step);

  step = clock.now();
  // Skipping the first element drops the ordinary mode, which has to lead the active list as it
  // leads the candidates.
  const std::vector<MemberStartLift> lifts =
      collect_member_start_lifts(std::span<const std::uint32_t>(active).subspan(1), modes, start, lifter);
  Grouping grouping = group_member_modes(representative, lifts, modes.size(), lifter);
  const std::uint64_t group_count = grouping.groups.size();
  // Tested before the walks and the allocation. Three groups over 1000 states need 3001 states;
  // the product is formed in 64 bits, and passing the limit raises a compilation error instead of
  // an internal stop.
  if (group_count * states + 1 > max_states) {
    throw ConstraintError::compilation("TI expansion is too large to compile (more than " +
                                       std::to_string(max_states) + " automaton states)");
  }
  times.pre_reach_ms = clock.since(step);
  step = clock.now();
  StartReach reach(representative);
  // Walks all start targets ahead of plan_copies, which then finds them stored; this also keeps
  // the walking time apart from the time spent on unions.
  for (const auto& [label, move] : start.transitions) reach.from(move.target);
  times.reach_ms = clock.since(step);
  step = clock.now();
  const CopyPlans copies = plan_copies(representative, lifts, grouping, reach, lifter);
  times.entryw_ms = clock.since(step);
  if (clock.on()) print_group_lines(times, states, active.size(), grouping);

  step = clock.now();
  BuildCounters counters;
  const CopyInputs in{representative, members, lifter, clock, counters};
  Dwa expanded;
  // All slots are created at once, because targets are computed by arithmetic and may point at a
  // copy that has not been built yet.
  expanded.states.resize(group_count * states + 1);
  for (std::uint32_t g = 0; g < group_count; ++g) {
    for (std::uint32_t s = 0; s < states; ++s) {
      const CopyPlan& plan = copies[g][s];
      // Copies that nothing enters stay as blank states. Removing them would shift the numbers
      // that the other transitions rely on.
      if (plan.modes.empty() || ds::weight_is_empty(plan.entry)) continue;
      expanded.states[1 + g * states + s] = build_copy(in, g, s, plan);
    }
  }
  expanded.states[0] = build_new_start(in, grouping);
  expanded.start_state = 0;
  times.shared_build_ms = clock.since(step);
  if (clock.on()) print_detail_line(times, counters, lifter);
  return expanded;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
