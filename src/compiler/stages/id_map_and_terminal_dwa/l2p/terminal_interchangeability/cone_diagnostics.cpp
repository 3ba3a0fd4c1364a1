/*
 * Measures how often the cone certificate and the cone signatures agree with candidate groups and
 * final classes, and renders the counts as tagged text lines. The dump functions pass on what the
 * line builders return, so the builders can be used without printing. Each public builder first
 * obtains the support quotient, which is why it takes a mutable characterization; the helpers then
 * read both as const. Certification is rerun here for its yes or no answer, and the correspondence
 * it produces is dropped.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_diagnostics.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_certification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/direct_petal_batches.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/batch_phase_support.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// Marks a terminal that no final class lists. Two such terminals compare equal, which matters for
// the purity test below.
inline constexpr std::uint32_t NO_REPRESENTATIVE = 0xFFFFFFFFu;

// The values 3 and 1 give "[3, 1]", and an empty list gives "[]".
std::string bracketed(std::span<const std::uint64_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  out += "]";
  return out;
}

// False for fewer than two members, since the certificate has nothing to compare then.
bool cone_certified(const TiCharacterization& ch, const SupportQuotient& q, std::span<const std::uint32_t> members) {
  return check_candidate_cone(ch, q, members).has_value();
}

// Inverts the partition into a table from terminal to class key. With six terminals and one class
// 2 holding {2, 5}, entries 2 and 5 become 2 and the rest keep the marker.
std::vector<std::uint32_t> final_representatives(const TerminalInterchangeabilityPartition& partition,
                                                 std::size_t terminals) {
  std::vector<std::uint32_t> table(terminals, NO_REPRESENTATIVE);
  for (const auto& [key, members] : partition.classes) {
    for (const std::uint32_t m : members) {
      // The table is sized by the terminal count, so a larger member has to stop here before the
      // write.
      if (m >= table.size()) ti_index_stop(m, table.size());
      table[m] = key;
    }
  }
  return table;
}

// How well equal cone signatures predict the final classes and the cone
// certificate, over the saved candidate groups.
TiDumpLine generic_cone_groups_line(const TiCharacterization& ch, const SupportQuotient& q,
                                    std::span<const TerminalGroup> saved_groups,
                                    const TerminalInterchangeabilityPartition& partition) {
  const std::vector<std::uint32_t> representative = final_representatives(partition, ch.terminal_count());
  std::uint64_t predicted_groups = 0, predicted_members = 0, certified_groups = 0, certified_members = 0,
                impure_groups = 0, exact_final_groups = 0;
  for (const TerminalGroup& group : saved_groups) {
    // The map is built anew for each saved group, so equal signatures in different groups are not
    // merged.
    std::map<absl::InlinedVector<std::uint64_t, 8>, TerminalGroup> by_signature;
    for (const ConeRecord& record : petal_records(ch, q, group, 0, nullptr)) {
      by_signature[record.signature.signature].push_back(record.terminal);
    }
    for (const auto& [key, members] : by_signature) {
      // A signature held by one terminal predicts no interchange and is left out of all six
      // counters.
      if (members.size() < 2) continue;
      ++predicted_groups;
      predicted_members += members.size();
      const std::uint32_t first = ti_at(representative, members[0]);
      const bool pure = std::all_of(members.begin(), members.end(),
                                    [&](std::uint32_t m) { return ti_at(representative, m) == first; });
      if (!pure) {
        ++impure_groups;
      } else if (const auto found = partition.classes.find(first);
                 found != partition.classes.end() && found->second.size() == members.size()) {
        ++exact_final_groups;
      }
      // Asked whether or not the group is pure, so one group can count as both impure and
      // certified.
      if (cone_certified(ch, q, members)) {
        ++certified_groups;
        certified_members += members.size();
      }
    }
  }
  return {"ti_generic_cone_groups",
          "predicted_groups=" + std::to_string(predicted_groups) + " predicted_members=" +
              std::to_string(predicted_members) + " certified_groups=" + std::to_string(certified_groups) +
              " certified_members=" + std::to_string(certified_members) + " impure_groups=" +
              std::to_string(impure_groups) + " exact_final_groups=" + std::to_string(exact_final_groups)};
}

// Sizes of the groups of members whose petals meet, directly or through
// other members, largest first.
std::vector<std::uint64_t> petal_overlap_component_sizes(std::span<const std::vector<std::uint64_t>> petals) {
  // A union-find over member indices. Petals {1, 2}, {2, 3}, {9} and {} give 2, 1, 1: the first
  // two meet in class 2, and the empty petal forms a component of its own.
  std::vector<std::size_t> parent(petals.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  const auto find = [&](std::size_t x) {
    while (parent[x] != x) {
      // Points x at its grandparent while climbing, which shortens the path for later lookups.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  // Joining each member with the first member that holds a class gives the
  // components of "some pair of petals shares a class" without pairwise
  // comparisons.
  platform::FlatHashMap<std::uint64_t, std::size_t, platform::MultiplicativeHash> first_holder;
  for (std::size_t i = 0; i < petals.size(); ++i) {
    for (const std::uint64_t c : petals[i]) {
      // try_emplace leaves an existing entry alone, so the map keeps the first holder and later
      // holders are joined to it.
      const auto [it, inserted] = first_holder.try_emplace(c, i);
      if (inserted) continue;
      const std::size_t a = find(it->second), b = find(i);
      // The smaller root becomes the parent, so links always lead to lower indices and cannot form
      // a cycle.
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  std::vector<std::uint64_t> sizes(petals.size(), 0);
  for (std::size_t i = 0; i < petals.size(); ++i) ++sizes[find(i)];
  // Roots count at least themselves, so the zeros dropped here belong to members that were merged
  // into another root.
  sizes.erase(std::remove(sizes.begin(), sizes.end(), 0), sizes.end());
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  return sizes;
}

TiDumpLine cone_line(const TiCharacterization& ch, const SupportQuotient& q, std::uint32_t key,
                     const absl::btree_set<std::uint32_t>& class_members) {
  const std::vector<std::uint32_t> members(class_members.begin(), class_members.end());
  std::vector<std::vector<std::uint64_t>> cones;
  for (const std::uint32_t m : members) {
    const TerminalCone cone = ti_cone_components(ch, q, m);
    cones.emplace_back(cone.begin(), cone.end());
  }
  const std::vector<std::uint64_t> common = classes_in_every_cone(cones);
  // The petals are what remains of each cone once the classes common to all of them are taken out,
  // so this list has to be computed first.
  const std::vector<std::vector<std::uint64_t>> petals = sorted_set_difference(cones, common);
  std::vector<std::uint64_t> sizes;
  for (const auto& cone : cones) sizes.push_back(cone.size());
  // Minimum, median and maximum are read by position below, so the sizes must be sorted. For an
  // even count the median is the upper middle one: 2, 4, 6, 8 gives 6. front() and back() need at
  // least one member, which the caller's size check ensures.
  std::sort(sizes.begin(), sizes.end());
  return {"ti_cones", "representative=" + std::to_string(key) + " members=" + std::to_string(members.size()) +
                          " cone_min=" + std::to_string(sizes.front()) +
                          " cone_median=" + std::to_string(sizes[members.size() / 2]) +
                          " cone_max=" + std::to_string(sizes.back()) + " common=" + std::to_string(common.size()) +
                          " petal_overlap_components=" + bracketed(petal_overlap_component_sizes(petals)) +
                          " batch_certified=" + platform::format_bool(cone_certified(ch, q, members))};
}

}  // namespace

bool ti_cone_dump_requested() { return platform::setting_present_fresh(TI_CONE_DUMP_VARIABLE); }

// Tries the certificate on each saved group as a whole and lists the sizes of those it rejects,
// largest first.
TiDumpLine candidate_batch_dump_line(TiCharacterization& ch, std::span<const TerminalGroup> saved_groups) {
  const SupportQuotient& q =
      ti_support_quotient_or_stop(ch, "support quotient initialized for candidate batch diagnostics");
  std::uint64_t members = 0, certified_groups = 0, certified_members = 0;
  std::vector<std::uint64_t> failed_sizes;
  for (const TerminalGroup& group : saved_groups) {
    members += group.size();
    if (cone_certified(ch, q, group)) {
      ++certified_groups;
      certified_members += group.size();
    } else {
      // A group with a single terminal lands here as size 1, because the certificate requires two
      // members.
      failed_sizes.push_back(group.size());
    }
  }
  std::sort(failed_sizes.begin(), failed_sizes.end(), std::greater<>());
  return {"ti_candidate_batches", "groups=" + std::to_string(saved_groups.size()) +
                                      " members=" + std::to_string(members) +
                                      " certified_groups=" + std::to_string(certified_groups) +
                                      " certified_members=" + std::to_string(certified_members) +
                                      " failed_sizes=" + bracketed(failed_sizes)};
}

std::vector<TiDumpLine> cone_diagnostic_lines(TiCharacterization& ch,
                                              const std::optional<std::vector<TerminalGroup>>& saved_groups,
                                              const TerminalInterchangeabilityPartition& partition) {
  const SupportQuotient& q = ti_support_quotient_or_stop(ch, "support quotient initialized for cone diagnostics");
  std::vector<TiDumpLine> lines;
  // A missing list drops the line altogether, while a present but empty one still yields a line
  // with zero counts.
  if (saved_groups) lines.push_back(generic_cone_groups_line(ch, q, *saved_groups, partition));
  for (const auto& [key, members] : partition.classes) {
    if (members.size() > 1) lines.push_back(cone_line(ch, q, key, members));
  }
  return lines;
}

// Does not check the setting before doing the work, so callers should ask ti_cone_dump_requested
// first to avoid paying for the certificates.
void dump_ti_candidate_batches(TiCharacterization& ch, std::span<const TerminalGroup> saved_groups) {
  const TiDumpLine line = candidate_batch_dump_line(ch, saved_groups);
  platform::dump_line(TI_CONE_DUMP_VARIABLE, line.tag, line.text);
}

void dump_ti_cone_diagnostics(TiCharacterization& ch, const std::optional<std::vector<TerminalGroup>>& saved_groups,
                              const TerminalInterchangeabilityPartition& partition) {
  // All lines are computed before the first one is printed.
  for (const TiDumpLine& line : cone_diagnostic_lines(ch, saved_groups, partition)) {
    platform::dump_line(TI_CONE_DUMP_VARIABLE, line.tag, line.text);
  }
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
