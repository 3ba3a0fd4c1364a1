/*
 * Merges states whose partly defined coordinates are compatible, one position-0 class at a time.
 * The entry point checks the input, splits the states into blocks and picks one key encoding for
 * the whole run; the block packer then groups states by key, finds the groups nothing else extends
 * and attaches the remaining groups to them. Both encodings offer the same static operations, so
 * the packer is written once as a template. Blocks append their classes to one shared list, which
 * is sorted and numbered only at the end, so class numbers do not depend on block order.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/position_pack.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <type_traits>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;

using platform::ms_between;

// Enumerating every restriction costs 2^d - 1 lookups per group; past this
// many defined coordinates the pairwise comparison is cheaper.
constexpr std::uint32_t MAX_ENUMERATED_COORDINATES = 8;

// Four 16-bit lanes; 0xFFFF is undefined (an inactive class truncates to it).
struct PackedEncoding {
  using Key = std::uint64_t;
  using Hash = platform::MultiplicativeHash;
  // All bits of a lane are set, which lets undefine clear a coordinate with a single OR.
  static constexpr std::uint64_t UNDEFINED = 0xFFFF;

  static std::uint64_t lane(Key k, std::uint32_t i) { return (k >> (16 * i)) & 0xFFFF; }

  // Later rows fill the lanes from the bottom and the tail takes the next one. With three rows,
  // lanes 0 and 1 hold rows 1 and 2, lane 2 the tail and lane 3 stays undefined; with one row, the
  // tail sits in lane 0. Row 0 is left out because it is equal throughout a block.
  static Key coordinates(std::span<const PositionPartition> positions, std::span<const std::uint8_t> tail,
                         std::uint32_t s) {
    const std::size_t p = positions.size();
    Key k = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      std::uint64_t v = UNDEFINED;
      if (i + 1 < p) v = positions[i + 1].class_by_state[s] & 0xFFFF;
      // The state id fits the lane and differs from UNDEFINED because packed_encoding_fits demands
      // fewer than 0xFFFF states.
      if (i + 1 == p) v = tail[s] ? s : UNDEFINED;
      k |= v << (16 * i);
    }
    return k;
  }
  static std::uint32_t defined_indices(const Key& k, std::array<std::uint32_t, 64>& out) {
    std::uint32_t d = 0;
    for (std::uint32_t i = 0; i < 4; ++i)
      if (lane(k, i) != UNDEFINED) out[d++] = i;
    return d;
  }
  static Key undefine(Key k, std::uint32_t i) { return k | (UNDEFINED << (16 * i)); }
  // True when x agrees with y wherever y is defined; x may define more. With - for undefined,
  // (5,7) extends (5,-) but not the reverse, and any key extends one that is wholly undefined.
  static bool extends(const Key& x, const Key& y) {
    for (std::uint32_t i = 0; i < 4; ++i)
      if (lane(y, i) != UNDEFINED && lane(y, i) != lane(x, i)) return false;
    return true;
  }
};

struct GenericHash {
  std::size_t operator()(const GenericCoordinates& key) const {
    platform::MultiplicativeHasher h;
    h.add_word(key.size());
    for (std::uint32_t v : key) h.add_word(v);
    return platform::fold_for_table(h.finish());
  }
};

// Compares the common prefix only, so callers need keys of equal length for a full answer;
// is_maximal_generic_group checks this before calling.
bool generic_extends(const GenericCoordinates& x, const GenericCoordinates& y) {
  const std::size_t common = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < common; ++i)
    if (y[i] != NO_CLASS && y[i] != x[i]) return false;
  return true;
}

struct GenericEncoding {
  using Key = GenericCoordinates;
  using Hash = GenericHash;

  static Key coordinates(std::span<const PositionPartition> positions, std::span<const std::uint8_t> tail,
                         std::uint32_t s) {
    Key k;
    for (std::size_t p = 1; p < positions.size(); ++p) k.push_back(positions[p].class_by_state[s]);
    k.push_back(tail[s] ? s : NO_CLASS);
    return k;
  }
  // The returned count covers all defined coordinates even when the array is full. Past 64 the
  // indices are incomplete, but pack_block then only compares the count with its limit and does
  // not enumerate.
  static std::uint32_t defined_indices(const Key& k, std::array<std::uint32_t, 64>& out) {
    std::uint32_t d = 0;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (k[i] == NO_CLASS) continue;
      if (d < out.size()) out[d] = i;
      ++d;
    }
    return d;
  }
  static Key undefine(Key k, std::uint32_t i) {
    k[i] = NO_CLASS;
    return k;
  }
  static bool extends(const Key& x, const Key& y) { return generic_extends(x, y); }
};

// The counters are kept on every run, while the times stay 0 unless profiling is on.
struct PackCounts {
  std::uint64_t groups = 0, max_groups_per_block = 0, maximal_groups = 0, strict_restrictions = 0,
                nonmaximal_extension_scans = 0;
  double group_ms = 0, maximal_ms = 0, extension_ms = 0, assign_ms = 0;
};

struct FinalClass {
  std::uint32_t representative = 0;
  std::vector<std::uint32_t> members;
};

template <typename Encoding>
struct Group {
  std::vector<std::uint32_t> members;
  typename Encoding::Key key;
  std::uint32_t first_state = 0;
};

class Timer {
 public:
  explicit Timer(bool on) : on_(on), last_(on ? Clock::now() : Clock::time_point{}) {}
  // Adds the time since the previous lap to `into`.
  void lap(double& into) {
    if (!on_) return;
    const Clock::time_point now = Clock::now();
    into += ms_between(last_, now);
    last_ = now;
  }

 private:
  bool on_;
  Clock::time_point last_;
};

// Marks groups that another group extends by working downwards: it undefines each nonempty subset
// of a group's defined coordinates and looks up the result. For (5,7) the masks 1, 2 and 3 give
// (-,7), (5,-) and (-,-). The mask starts at 1 so that a group does not mark itself. A wholly
// undefined key has no restrictions to try.
template <typename Encoding>
std::vector<std::size_t> nonmaximal_by_enumeration(
    const std::vector<Group<Encoding>>& groups,
    const platform::FlatHashMap<typename Encoding::Key, std::size_t, typename Encoding::Hash>& index,
    PackCounts& counts) {
  std::vector<std::size_t> nonmaximal(groups.size(), 0);
  std::array<std::uint32_t, 64> defined{};
  for (const Group<Encoding>& g : groups) {
    const std::uint32_t d = Encoding::defined_indices(g.key, defined);
    for (std::uint64_t mask = 1; mask < (std::uint64_t{1} << d); ++mask) {
      typename Encoding::Key restriction = g.key;
      // Bit j selects the j-th defined coordinate, not lane j, so no mask is spent on coordinates
      // that are already undefined.
      for (std::uint32_t j = 0; j < d; ++j)
        if (mask >> j & 1) restriction = Encoding::undefine(std::move(restriction), defined[j]);
      ++counts.strict_restrictions;
      // The mark goes to the restricted group that was found, not to g, which is the one extending
      // it.
      if (auto it = index.find(restriction); it != index.end()) nonmaximal[it->second] = 1;
    }
  }
  return nonmaximal;
}

// Which maximal group each group of a block joins. Under enumeration the
// maximal groups map to themselves and each other group costs one counted
// scan; without it every group scans, uncounted.
template <typename Encoding>
std::vector<std::size_t> choose_maximal_extension(const std::vector<Group<Encoding>>& groups,
                                                  std::span<const std::size_t> maximal,
                                                  std::span<const std::size_t> nonmaximal, bool enumerated,
                                                  PackCounts& counts) {
  std::vector<std::size_t> chosen(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (enumerated && !nonmaximal[g]) {
      chosen[g] = g;
      continue;
    }
    if (enumerated) ++counts.nonmaximal_extension_scans;
    // The first match wins, so the caller must pass maximal sorted by first state. In the scan
    // without enumeration a maximal group finds itself, since no other key extends its own.
    const auto it = std::find_if(maximal.begin(), maximal.end(), [&](std::size_t h) {
      return Encoding::extends(groups[h].key, groups[g].key);
    });
    // A group of largest defined count among those extending g is maximal.
    if (it == maximal.end()) internal_stop("every partial signature must have a maximal extension");
    chosen[g] = *it;
  }
  return chosen;
}

// Packs one block into classes. Suppose states 1, 2 and 4 have keys (5,-), (5,7) and (5,9): the
// last two groups are maximal, and state 1 joins the group of state 2, the first that extends its
// key. The result is the classes {1,2} and {4}, the former represented by 2, so a representative
// need not be the smallest member.
template <typename Encoding>
void pack_block(std::span<const std::uint32_t> block, std::span<const PositionPartition> positions,
                std::span<const std::uint8_t> tail, bool profiling, PackCounts& counts,
                std::vector<FinalClass>& classes) {
  // A lone state has nothing to merge with; the counters are still updated so that the profile
  // totals include it.
  if (block.size() == 1) {
    classes.push_back({block.front(), {block.front()}});
    ++counts.groups;
    ++counts.maximal_groups;
    counts.max_groups_per_block = std::max<std::uint64_t>(counts.max_groups_per_block, 1);
    return;
  }
  Timer timer(profiling);
  std::vector<Group<Encoding>> groups;
  platform::FlatHashMap<typename Encoding::Key, std::size_t, typename Encoding::Hash> index;
  for (std::uint32_t s : block) {
    typename Encoding::Key key = Encoding::coordinates(positions, tail, s);
    // The stored index is the size before the push, so it names the slot the new group takes. The
    // map copies the key, which leaves it available to move into the group.
    auto [it, inserted] = index.try_emplace(key, groups.size());
    // The block lists states in ascending order, so the state that opens a group is its smallest.
    if (inserted) groups.push_back({{}, std::move(key), s});
    groups[it->second].members.push_back(s);
  }
  counts.groups += groups.size();
  counts.max_groups_per_block = std::max<std::uint64_t>(counts.max_groups_per_block, groups.size());
  timer.lap(counts.group_ms);

  bool enumerated = true;
  std::vector<std::size_t> nonmaximal;
  // The packed encoding has four lanes, below the enumeration limit, so only generic keys need
  // this test.
  if constexpr (std::is_same_v<Encoding, GenericEncoding>) {
    std::array<std::uint32_t, 64> scratch{};
    // One group above the limit switches the whole block to pairwise comparison, because both
    // later steps take a single mode for all groups.
    for (const Group<Encoding>& g : groups)
      if (Encoding::defined_indices(g.key, scratch) > MAX_ENUMERATED_COORDINATES) enumerated = false;
    if (!enumerated) {
      std::vector<GenericPackGroup> generic;
      generic.reserve(groups.size());
      // Member lists are left empty because the maximality check reads only the keys.
      for (const Group<Encoding>& g : groups) generic.push_back({{}, g.key, g.first_state});
      nonmaximal.assign(groups.size(), 0);
      for (std::size_t g = 0; g < groups.size(); ++g) nonmaximal[g] = !is_maximal_generic_group(generic, g);
    }
  }
  if (enumerated) nonmaximal = nonmaximal_by_enumeration<Encoding>(groups, index, counts);
  std::vector<std::size_t> maximal;
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (!nonmaximal[g]) maximal.push_back(g);
  // This order settles ties: a group that several maximal groups extend goes to the one with the
  // smallest first state.
  std::sort(maximal.begin(), maximal.end(),
            [&](std::size_t a, std::size_t b) { return groups[a].first_state < groups[b].first_state; });
  counts.maximal_groups += maximal.size();
  timer.lap(counts.maximal_ms);

  const std::vector<std::size_t> chosen =
      choose_maximal_extension<Encoding>(groups, maximal, nonmaximal, enumerated, counts);
  timer.lap(counts.extension_ms);

  // The initial 0 is not read for nonmaximal groups, since chosen names maximal groups only.
  std::vector<std::size_t> class_of_group(groups.size(), 0);
  for (std::size_t h : maximal) {
    class_of_group[h] = classes.size();
    classes.push_back({groups[h].first_state, {}});
  }
  // Members are appended group by group, so a class may be out of order here; finalize_classes
  // sorts it.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<std::uint32_t>& into = classes[class_of_group[chosen[g]]].members;
    into.insert(into.end(), groups[g].members.begin(), groups[g].members.end());
  }
  timer.lap(counts.assign_ms);
}

// Four rows are the limit because the three after the first plus the tail fill the four lanes. At
// most 0xFFFE classes per row keeps ids below the count from reaching the undefined value 0xFFFF.
// Row 0 is not tested, as it forms blocks and takes no lane.
bool packed_encoding_fits(std::span<const PositionPartition> positions, std::uint64_t n) {
  if (positions.size() > 4 || n >= 0xFFFF) return false;
  for (std::size_t p = 1; p < positions.size(); ++p)
    if (positions[p].classes > 0xFFFE) return false;
  return true;
}

// Sorting by representative comes first because the numbers are handed out in loop order.
// Representatives are distinct, since a state belongs to one group of one block, so the order has
// no ties.
StatePartition finalize_classes(std::vector<FinalClass> classes, std::uint64_t n) {
  std::sort(classes.begin(), classes.end(),
            [](const FinalClass& a, const FinalClass& b) { return a.representative < b.representative; });
  StatePartition out;
  out.class_by_state.assign(n, NO_CLASS);
  for (FinalClass& c : classes) {
    std::sort(c.members.begin(), c.members.end());
    // The states are labelled before this class is appended, while class_count still equals the
    // index it will get.
    for (std::uint32_t s : c.members) out.class_by_state[s] = out.class_count();
    out.representatives.push_back(c.representative);
    out.members.push_back(std::move(c.members));
  }
  return out;
}

}  // namespace

// Compares group g with all others, so checking a whole block is quadratic in its groups but does
// not grow with the number of coordinate subsets.
bool is_maximal_generic_group(std::span<const GenericPackGroup> groups, std::size_t g) {
  if (g >= groups.size()) index_out_of_range(g, groups.size());
  const GenericCoordinates& mine = groups[g].key;
  for (std::size_t h = 0; h < groups.size(); ++h) {
    if (h == g) continue;
    const GenericCoordinates& theirs = groups[h].key;
    // Grouping gives every group of a block its own key, all of the block's
    // coordinate count, so the cover rule's cases of equal lists and of no
    // common position cannot come up.
    if (theirs.size() != mine.size() || mine.empty())
      internal_stop("pack groups of a block must have keys of one nonzero length");
    // Two equal keys would extend each other, and neither group would count as maximal.
    if (theirs == mine) internal_stop("pack groups of a block must have distinct keys");
    if (generic_extends(theirs, mine)) return false;
  }
  return true;
}

StatePartition global_token_position_pack(std::span<const PositionPartition> positions,
                                          std::span<const std::uint8_t> tail) {
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  const Clock::time_point start = Clock::now();
  if (positions.empty()) internal_stop("position-one partition must exist");
  const PositionPartition& first = positions.front();
  const std::uint64_t n = first.class_by_state.size();
  check_equal_lengths(tail.size(), n);
  // A state without a position-0 class would belong to no block and so end up in no class.
  if (std::any_of(first.class_by_state.begin(), first.class_by_state.end(),
                  [](std::uint32_t c) { return c == NO_CLASS; }))
    internal_stop("assertion failed: first.class_by_state.iter().all(|&class| class != u32::MAX)");
  // Checked here because the encodings index these rows by state without a bounds check.
  for (std::size_t p = 1; p < positions.size(); ++p) check_equal_lengths(positions[p].class_by_state.size(), n);

  std::vector<std::vector<std::uint32_t>> blocks(first.classes);
  // Walking the states upwards leaves each block ascending, which pack_block relies on when it
  // takes the first state of a group as its smallest.
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t c = first.class_by_state[s];
    if (c >= blocks.size()) index_out_of_range(c, blocks.size());
    blocks[c].push_back(s);
  }
  const bool packed = packed_encoding_fits(positions, n);
  PackCounts counts;
  std::vector<FinalClass> classes;
  for (const std::vector<std::uint32_t>& block : blocks) {
    if (block.empty()) continue;
    if (packed) {
      pack_block<PackedEncoding>(block, positions, tail, profiling, counts, classes);
    } else {
      pack_block<GenericEncoding>(block, positions, tail, profiling, counts, classes);
    }
  }
  const Clock::time_point finalize_start = Clock::now();
  StatePartition out = finalize_classes(std::move(classes), n);
  if (profiling) {
    const Clock::time_point end = Clock::now();
    using platform::format_ms;
    // later_coordinates prints the row count unchanged: dropping the first row and adding the tail
    // cancel out.
    platform::profile_line(
        "global_token_position_pack",
        "states=" + std::to_string(n) + " first_classes=" + std::to_string(first.classes) +
            " later_coordinates=" + std::to_string(positions.size()) + " groups=" + std::to_string(counts.groups) +
            " max_groups_per_block=" + std::to_string(counts.max_groups_per_block) +
            " maximal_groups=" + std::to_string(counts.maximal_groups) +
            " strict_restrictions=" + std::to_string(counts.strict_restrictions) +
            " nonmaximal_extension_scans=" + std::to_string(counts.nonmaximal_extension_scans) +
            " group_ms=" + format_ms(counts.group_ms) + " maximal_ms=" + format_ms(counts.maximal_ms) +
            " extension_ms=" + format_ms(counts.extension_ms) + " assign_ms=" + format_ms(counts.assign_ms) +
            " finalize_ms=" + format_ms(ms_between(finalize_start, end)) +
            " total_ms=" + format_ms(ms_between(start, end)));
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
