/*
 * Groups raw lexer states by what can be observed from their start configurations. Blocks of the
 * current partition are mapped to configurations through their representatives, labelled with the
 * output classes of those configurations, and the labels are then split either by a limited number
 * of synchronous rounds or by the signature-group fixpoint. The final labels say which blocks end
 * up in one class. A separate walk compares an already settled topology with a new powerset and
 * tells whether its partition can be kept without another run.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/restricted_worklist.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <tuple>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/raw_start_maps.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/signature_groups.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;

// Checks array lengths, not the indices stored in them; those are tested where they are used. The
// offsets must outnumber the configurations because a row ends at entry c + 1. Output classes may
// be longer than the configuration list, but not shorter.
void check_inputs(std::uint32_t n, const PowersetTopology& t) {
  check_equal_lengths(t.start_config_by_state.size(), n);
  if (t.output_class_by_config.size() < t.configurations.size())
    internal_stop("assertion failed: output_class_by_config.len() >= configurations.len()");
  if (t.edge_offsets.size() <= t.configurations.size())
    internal_stop("assertion failed: edge_offsets.len() > configurations.len()");
  if (t.active_state_mask != nullptr) check_equal_lengths(t.active_state_mask->size(), t.start_config_by_state.size());
}

// Does not test c itself: callers pass it through `is_live` first, and the length check on the
// offsets then covers c + 1.
std::span<const ByteEdge> topology_edges_of(const PowersetTopology& t, std::uint32_t c) {
  const std::uint32_t lo = t.edge_offsets[c], hi = t.edge_offsets[c + 1];
  if (hi > t.edges.size()) nfa_index_out_of_range(hi, t.edges.size());
  if (lo > hi) nfa_index_out_of_range(lo, hi);
  return t.edges.subspan(lo, hi - lo);
}

// Works on a sorted copy, so the caller's labels keep their order: 4, 1, 4 counts as 2.
std::uint32_t distinct_labels(std::span<const std::uint32_t> labels) {
  std::vector<std::uint32_t> sorted(labels.begin(), labels.end());
  std::sort(sorted.begin(), sorted.end());
  return static_cast<std::uint32_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

// One synchronous round: every configuration named by the labels of its
// (flagged) members, then every class keyed by its label and the names its
// edges reach. Classes without and with one edge use small keys.
class BoundedRound {
 public:
  // Keeps references and a pointer, so the arguments must outlive the object. A null `live` means
  // that each configuration counts as live.
  BoundedRound(const PowersetTopology& t, const CandidateBlocks& blocks, std::span<const std::uint32_t> config_of_class,
               const std::vector<std::uint8_t>* live)
      : t_(t), blocks_(blocks), config_of_class_(config_of_class), live_(live) {}

  // Names are computed from the old labels before a new one is given out, so the result doesn't
  // depend on the order of the classes. The old label is part of each key, so a round can split
  // classes but never rejoin them. New labels count up from 0 by first appearance.
  std::vector<std::uint32_t> next(std::span<const std::uint32_t> labels) {
    name_configurations(labels);
    // The three maps draw from one counter, so keys of different shapes never get the same label.
    // That matches their meaning, since rows with a different number of kept edges differ.
    platform::FlatHashMap<std::uint32_t, std::uint32_t> bare;
    platform::FlatHashMap<std::array<std::uint32_t, 3>, std::uint32_t> single;
    platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> several;
    std::uint32_t next_label = 0;
    std::vector<std::uint32_t> out(labels.size());
    absl::InlinedVector<ByteEdge, 8> kept;
    std::vector<std::uint32_t> key;
    for (std::size_t j = 0; j < labels.size(); ++j) {
      const std::uint32_t c = config_of_class_[j];
      kept.clear();
      // Edges into dead configurations are dropped, so a class that has one reads the same as a
      // class with no edge on that byte.
      if (is_live(c))
        for (const ByteEdge& e : topology_edges_of(t_, c))
          if (is_live(e.target)) kept.push_back(e);
      const std::uint32_t l = labels[j];
      if (kept.empty()) {
        out[j] = bare.try_emplace(l, next_label).first->second;
      } else if (kept.size() == 1) {
        const std::array<std::uint32_t, 3> k{l, kept[0].byte, name_[kept[0].target]};
        out[j] = single.try_emplace(k, next_label).first->second;
      } else {
        // Pairs follow the order of the edge row, so two classes match only if their rows list the
        // bytes in the same order. Adding 1 to bytes and names keeps distinct values distinct.
        key.assign({l});
        for (const ByteEdge& e : kept) {
          key.push_back(std::uint32_t{e.byte} + 1);
          key.push_back(name_[e.target] + 1);
        }
        out[j] = several.try_emplace(key, next_label).first->second;
      }
      // Earlier labels are all smaller than `next_label`, so equality means that the key was new.
      // With old labels 0, 0, 1, where just the second class has an edge, the results are 0, 1, 2.
      if (out[j] == next_label) ++next_label;
    }
    return out;
  }

 private:
  bool is_live(std::uint32_t c) const {
    if (c >= t_.configurations.size()) nfa_index_out_of_range(c, t_.configurations.size());
    return live_ == nullptr || (*live_)[c] != 0;
  }

  // Labels belong to blocks, not raw states, so a member is first taken to its block.
  std::uint32_t label_of_member(std::span<const std::uint32_t> labels, std::uint32_t m) const {
    if (m >= blocks_.block_of.size()) nfa_index_out_of_range(m, blocks_.block_of.size());
    return labels[blocks_.block_of[m]];
  }

  // Gives equal names to configurations whose counted members carry the same set of labels.
  // One-label sets use the label itself; other sets are numbered from `base`, above the highest
  // label, so the two ranges can't meet. With labels up to 2, the sets {0, 2} and {1, 2} become 3
  // and 4, while {1, 1} stays 1.
  void name_configurations(std::span<const std::uint32_t> labels) {
    std::uint32_t base = 0;
    for (std::uint32_t l : labels) base = std::max(base, l + 1);
    platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> sets;
    name_.assign(t_.configurations.size(), 0);
    std::vector<std::uint32_t> seen;
    for (std::size_t c = 0; c < t_.configurations.size(); ++c) {
      const Configuration& members = t_.configurations[c];
      // The mask isn't consulted here: if the sole member is unflagged the configuration is dead,
      // and `next` drops the edges that would read its name.
      if (members.size() == 1) {
        name_[c] = label_of_member(labels, members[0]);
        continue;
      }
      seen.clear();
      for (std::uint32_t m : members) {
        // Looked up before the mask test because the lookup also range-checks m, which then
        // indexes the mask.
        const std::uint32_t l = label_of_member(labels, m);
        if (t_.active_state_mask == nullptr || (*t_.active_state_mask)[m] != 0) seen.push_back(l);
      }
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      if (seen.size() == 1) {
        name_[c] = seen[0];
        continue;
      }
      const auto fresh = static_cast<std::uint32_t>(sets.size());
      name_[c] = base + sets.try_emplace(seen, fresh).first->second;
    }
  }

  const PowersetTopology& t_;
  const CandidateBlocks& blocks_;
  std::span<const std::uint32_t> config_of_class_;
  const std::vector<std::uint8_t>* live_;
  std::vector<std::uint32_t> name_;
};

// With k = 0 the output classes come back unchanged. A large k costs little: each round that isn't
// stable adds at least one class, so 5 blocks starting with 2 labels need at most 3 splitting
// rounds and a stable one.
std::vector<std::uint32_t> bounded_labels(const PowersetTopology& t, const CandidateBlocks& blocks,
                                          std::span<const std::uint32_t> config_of_class,
                                          std::vector<std::uint32_t> labels, std::uint64_t k) {
  std::vector<std::uint8_t> live;
  if (t.active_state_mask != nullptr) live = any_member_marked(t.configurations, *t.active_state_mask);
  BoundedRound round(t, blocks, config_of_class, t.active_state_mask != nullptr ? &live : nullptr);
  for (std::uint64_t r = 0; r < k; ++r) {
    std::vector<std::uint32_t> next = round.next(labels);
    // Must be worked out before the move replaces `labels`. Once the partition stands still, later
    // rounds would build the same groups, so stopping early loses nothing.
    const bool stable = same_partition_labels(labels, next);
    labels = std::move(next);
    if (stable) break;
  }
  return labels;
}

constexpr std::uint32_t NO_IMAGE = 0xffffffffu;

// The walk behind `restricted_observation_carries_over`: the settled
// topology's configurations in the order they are first met, each with the
// configuration of the powerset it stands for.
class TopologyCorrespondence {
 public:
  TopologyCorrespondence(const PowersetTopology& settled, const MappedPowerset& powerset)
      : a_(settled), b_configs_(*powerset.configurations), b_(powerset) {}

  // Array shapes are tested first and give false instead of a stop. Start configurations are then
  // paired state by state, their edges compared, and last the members of each configuration met on
  // the way.
  bool holds(std::uint32_t n) {
    const std::vector<std::uint32_t>& b_start = *b_.start_config_by_state;
    if (a_.start_config_by_state.size() != n || b_start.size() != n) return false;
    if (a_.output_class_by_config.size() < a_.configurations.size()) return false;
    if (a_.edge_offsets.size() <= a_.configurations.size() || b_.edge_offsets.size() <= b_configs_.size()) return false;
    if (a_.active_state_mask != nullptr && a_.active_state_mask->size() < n) return false;
    if (b_.config_outputs.size() < b_configs_.size()) return false;
    image_.assign(a_.configurations.size(), NO_IMAGE);
    live_.assign(a_.configurations.size(), UNKNOWN);
    // Per settled output class, the first powerset configuration standing
    // for it: every other must show the same outputs, and no two classes
    // may share theirs.
    std::vector<std::uint32_t> first_of_class;
    // Holds one pointer for each settled class seen, pointing into the powerset's outputs.
    std::vector<const StateOutputs*> class_outputs;
    for (std::uint32_t s = 0; s < n; ++s) {
      const std::uint32_t c = a_.start_config_by_state[s], d = b_start[s];
      if (!correspond(c, d)) return false;
      // `correspond` has already bounded c and d, which makes this lookup and the output reads
      // below valid.
      const std::uint32_t x = a_.output_class_by_config[c];
      // Class numbers may turn up in any order: meeting class 3 first makes four slots, with 0 to
      // 2 still unset.
      if (x >= first_of_class.size()) first_of_class.resize(std::size_t{x} + 1, NO_IMAGE);
      if (first_of_class[x] == NO_IMAGE) {
        first_of_class[x] = d;
        class_outputs.push_back(&b_.config_outputs[d]);
      } else if (first_of_class[x] != d && b_.config_outputs[first_of_class[x]] != b_.config_outputs[d]) {
        return false;
      }
    }
    // If two settled classes showed the same outputs here, the powerset would start them as one
    // class and its fixpoint could come out coarser than the settled partition.
    if (!distinct_outputs(class_outputs)) return false;
    // A signature reads the edges of a class's start configuration and the
    // members of their targets, nothing further.
    const std::size_t starts = met_.size();
    // `same_edges` appends newly met targets to `met_`. The bound fixed beforehand keeps their own
    // edges out of the comparison, and indexing stays valid when the vector reallocates.
    for (std::size_t i = 0; i < starts; ++i)
      if (!same_edges(met_[i])) return false;
    return std::all_of(met_.begin(), met_.end(), [&](std::uint32_t c) { return same_members(c); });
  }

 private:
  static constexpr std::uint8_t UNKNOWN = 2;

  // Pairs c with the first d it meets and afterwards accepts that d alone. The pairing is checked
  // in one direction: two settled configurations may share a d, and `same_members` then holds both
  // to its member list.
  bool correspond(std::uint32_t c, std::uint32_t d) {
    if (c >= a_.configurations.size() || d >= b_configs_.size()) return false;
    if (image_[c] == NO_IMAGE) {
      image_[c] = d;
      met_.push_back(c);
      return true;
    }
    return image_[c] == d;
  }

  // Sorting by finals, then futures, brings equal outputs side by side, so one pass over
  // neighbours finds a duplicate. The caller's vector is left reordered.
  static bool distinct_outputs(std::vector<const StateOutputs*>& outputs) {
    const auto key = [](const StateOutputs* o) { return std::tie(o->finals, o->futures); };
    std::sort(outputs.begin(), outputs.end(), [&](const StateOutputs* l, const StateOutputs* r) { return key(l) < key(r); });
    return std::adjacent_find(outputs.begin(), outputs.end(), [](const StateOutputs* l, const StateOutputs* r) {
             return *l == *r;
           }) == outputs.end();
  }

  bool counted(std::uint32_t m) const {
    return a_.active_state_mask == nullptr || (m < a_.active_state_mask->size() && (*a_.active_state_mask)[m] != 0);
  }

  // The answer is computed at first use and kept, since many edges can lead to the same
  // configuration. An index past the end reads as dead.
  bool live(std::uint32_t c) {
    if (c >= live_.size()) return false;
    if (live_[c] == UNKNOWN) {
      const Configuration& members = a_.configurations[c];
      live_[c] = std::any_of(members.begin(), members.end(), [&](std::uint32_t m) { return counted(m); }) ? 1 : 0;
    }
    return live_[c] != 0;
  }

  static std::span<const ByteEdge> row(std::span<const std::uint32_t> offsets, std::span<const ByteEdge> edges,
                                       std::uint32_t c) {
    const std::uint32_t lo = offsets[c], hi = offsets[c + 1];
    if (lo > hi || hi > edges.size()) return {};
    return edges.subspan(lo, hi - lo);
  }

  // Walks both lists in step, skipping uncounted members on the settled side only, so both must be
  // in the same order. Settled members 2, 5, 7 with 5 unflagged match 2, 7; against 2, 7, 9 the
  // walk ends at j = 2 of 3 and answers false.
  bool same_members(std::uint32_t c) const {
    const Configuration& theirs = b_configs_[image_[c]];
    std::size_t j = 0;
    for (const std::uint32_t m : a_.configurations[c]) {
      if (!counted(m)) continue;
      if (j == theirs.size() || theirs[j] != m) return false;
      ++j;
    }
    return j == theirs.size();
  }

  // A target out of range isn't called empty, so it isn't skipped and the comparison in
  // `same_edges` fails on it.
  bool b_target_empty(const ByteEdge& e) const {
    return e.target < b_configs_.size() && b_configs_[e.target].empty();
  }

  // The edges into configurations with counted members, bytes in order and
  // targets corresponding; a configuration without counted members signs
  // empty on either side.
  bool same_edges(std::uint32_t c) {
    // A dead configuration passes whatever edges its counterpart has; `same_members` later
    // requires that counterpart to have no members.
    if (!live(c)) return true;
    const std::span<const ByteEdge> b_row = row(b_.edge_offsets, b_.edges, image_[c]);
    std::size_t k = 0;
    for (const ByteEdge& e : row(a_.edge_offsets, a_.edges, c)) {
      if (!live(e.target)) continue;
      while (k < b_row.size() && b_target_empty(b_row[k])) ++k;
      if (k == b_row.size() || b_row[k].byte != e.byte || !correspond(e.target, b_row[k].target)) return false;
      ++k;
    }
    while (k < b_row.size() && b_target_empty(b_row[k])) ++k;
    // An edge left over here is a step into a non-empty configuration that the settled side lacks.
    return k == b_row.size();
  }

  const PowersetTopology& a_;
  const std::vector<Configuration>& b_configs_;
  const MappedPowerset& b_;
  std::vector<std::uint32_t> image_;
  std::vector<std::uint8_t> live_;
  // Start configurations come first, then edge targets, each settled configuration once.
  std::vector<std::uint32_t> met_;
};

}  // namespace

// The lengths are checked first because the later lookups depend on them. `k` matters in bounded
// mode only; otherwise refinement runs to its fixpoint. A null `current` is passed on to the block
// seeding.
StatePartition nfa_restricted_worklist(std::uint32_t n, const StatePartition* current, bool bounded, std::uint64_t k,
                                       const PowersetTopology& topology) {
  check_inputs(n, topology);
  const CandidateBlocks blocks = seed_candidate_blocks(n, current);
  const std::vector<std::uint32_t> config_of_class =
      map_raw_representatives_prebuilt(topology.start_config_by_state, topology.configurations.size(),
                                       blocks.representatives);
  std::vector<std::uint32_t> labels;
  labels.reserve(config_of_class.size());
  // The mapping has already stopped on ids beyond the configuration list, and the output classes
  // are at least as long as that list.
  for (std::uint32_t c : config_of_class) labels.push_back(topology.output_class_by_config[c]);

  if (bounded) {
    labels = bounded_labels(topology, blocks, config_of_class, std::move(labels), k);
  } else {
    const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
    const Clock::time_point start = Clock::now();
    labels = refine_signature_groups(labels, config_of_class, topology.configurations, blocks.block_of,
                                     topology.active_state_mask, topology.edge_offsets, topology.edges);
    if (profiling) {
      // Counted before the clock is read again, so the reported time includes this count.
      const std::uint32_t classes = distinct_labels(labels);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      platform::profile_line("nfa_restricted_worklist",
                             "states=" + std::to_string(n) + " candidates=" + std::to_string(blocks.blocks.size()) +
                                 " configs=" + std::to_string(topology.configurations.size()) +
                                 " edges=" + std::to_string(topology.edges.size()) +
                                 " classes=" + std::to_string(classes) + " total_ms=" + platform::format_ms(ms));
    }
  }
  return partition_from_block_classes(blocks.blocks, blocks.representatives, labels, n);
}

// Configurations with equal finals and futures share a number: outputs A, B, A give 0, 1, 0.
// `fresh` is the map size before insertion and is ignored when the pair is already known.
std::vector<std::uint32_t> powerset_output_classes(const MappedPowerset& powerset) {
  platform::FlatHashMap<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>, std::uint32_t> ids;
  std::vector<std::uint32_t> out;
  out.reserve(powerset.config_outputs.size());
  for (const ViewStateOutputs& o : powerset.config_outputs) {
    const auto fresh = static_cast<std::uint32_t>(ids.size());
    out.push_back(ids.try_emplace(std::make_pair(o.finals, o.futures), fresh).first->second);
  }
  return out;
}

bool restricted_observation_carries_over(std::uint32_t n, const SettledRestrictedObservation& settled,
                                         const MappedPowerset& powerset) {
  // Must come before the correspondence is built, since its constructor dereferences
  // `configurations` and `holds` dereferences the start map.
  if (!powerset.configurations || !powerset.start_config_by_state) return false;
  return TopologyCorrespondence(settled.topology, powerset).holds(n);
}

// The topology only views its arrays, so `outputs` has to stay alive until the inner call returns.
// Both shared arrays of the powerset must be present.
StatePartition nfa_restricted_worklist(std::uint32_t n, const StatePartition* current, bool bounded, std::uint64_t k,
                                       const MappedPowerset& powerset) {
  const std::vector<std::uint32_t> outputs = powerset_output_classes(powerset);
  const PowersetTopology topology{.start_config_by_state = *powerset.start_config_by_state,
                                  .configurations = *powerset.configurations,
                                  .output_class_by_config = outputs,
                                  .active_state_mask = nullptr,
                                  .edge_offsets = powerset.edge_offsets,
                                  .edges = powerset.edges};
  return nfa_restricted_worklist(n, current, bounded, k, topology);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
