/*
 * Walks predecessor classes backwards to find the classes that lead to a terminal, then decides
 * whether several terminals behave alike by flattening graph fragments into integer lists and
 * comparing them. check_candidate_cone drives the sequence: cones, their intersection, private
 * remainders, the two byte masks, the shared part, then one canonical encoding per member that has
 * to equal the first. append_class_edges and append_observed_output_shape do the encoding, and
 * check_candidate_hyperedges reuses them for an order chosen by the caller. The set operations
 * need ascending cones, which ti_cone_components delivers.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_certification.hpp"

#include <algorithm>
#include <iterator>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/class_positions.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// The role is the first word written for a terminal list, so the three values must stay distinct
// for unlike lists to encode differently.
enum : std::uint64_t { ROLE_NONE = 0, ROLE_ALL = 1, ROLE_SUBJECT_ONLY = 2 };

// Splits the list into members, which are only counted, and other terminals, which keep their ids.
// With members {3, 5} and subject 3, the list [3, 7] appends 2, 1, 7 and [3, 5, 7] appends 1, 1,
// 7, while [5] fails because it holds a member other than the subject but not all of them.
bool append_list_shape(const TerminalList& list, std::uint32_t subject, std::span<const std::uint8_t> member_mask,
                       std::size_t member_count, std::vector<std::uint64_t>& out) {
  std::size_t members = 0;
  bool subject_seen = false;
  absl::InlinedVector<std::uint32_t, 4> rest;
  for (const std::uint32_t t : list) {
    // A terminal past the end of the mask counts as a non-member; the size test has to come first
    // to keep the read in range.
    if (t < member_mask.size() && member_mask[t] != 0) {
      ++members;
      subject_seen = subject_seen || t == subject;
    } else {
      rest.push_back(t);
    }
  }
  std::uint64_t role;
  if (members == 0) {
    role = ROLE_NONE;
  } else if (members == member_count) {
    role = ROLE_ALL;
  } else if (members == 1 && subject_seen) {
    role = ROLE_SUBJECT_ONLY;
  } else {
    return false;
  }
  out.push_back(role);
  // The length goes before the ids so that the words of this list cannot be mistaken for those of
  // the next one appended.
  out.push_back(rest.size());
  out.insert(out.end(), rest.begin(), rest.end());
  return true;
}

// Goes from configuration to pair id to pair, so configurations with the same id share one entry.
// The reference points into the characterization's table and lives no longer than that table.
const OutputPair& pair_at_configuration(const TiCharacterization& ch, std::uint32_t configuration) {
  return ti_at(*ch.restricted_output_pairs, ti_at(*ch.restricted_pair_by_config, configuration));
}

// A class's start flag, its representative's edge count and, per edge, the
// byte, the target (0 and a local value inside `local`, else 1 and the
// class id, refused when `forbidden` marks it) and the target's output
// shape under `subject`.
template <class LocalValue>
bool append_class_edges(const TiCharacterization& ch, const SupportQuotient& q, std::uint64_t support_class,
                        const ClassPositions& local, LocalValue&& local_value, std::span<const std::uint8_t> forbidden,
                        std::uint32_t subject, std::span<const std::uint8_t> member_mask, std::size_t member_count,
                        std::vector<std::uint64_t>& out) {
  const TiTopology& topology = *ch.topology;
  // One configuration stands for the whole class: just its row and its start flag enter the
  // encoding.
  const std::uint32_t representative = ti_at(*q.representatives, support_class);
  const std::span<const ByteEdge> row = topology.row(representative);
  out.push_back(representative == topology.start_config ? 1 : 0);
  out.push_back(row.size());
  for (const ByteEdge& edge : row) {
    out.push_back(edge.byte);
    const std::uint32_t target_class = ti_at(*q.class_of_configuration, edge.target);
    if (const std::optional<std::uint64_t> position = local.find(target_class)) {
      // The tag 0 or 1 keeps the two kinds of target apart; without it local value 5 and outside
      // class id 5 would encode the same.
      out.push_back(0);
      out.push_back(local_value(*position));
    } else {
      // Reached only for targets outside `local`, so a part's own classes may be marked in the
      // same mask without being refused.
      if (ti_at(forbidden, target_class) != 0) return false;
      out.push_back(1);
      out.push_back(target_class);
    }
    if (!append_observed_output_shape(pair_at_configuration(ch, edge.target), subject, member_mask, member_count,
                                      out)) {
      return false;
    }
  }
  return true;
}

// Both inputs must be ascending, and the result is ascending too, so it can be fed back in for the
// next member.
TerminalCone intersect(const TerminalCone& left, const TerminalCone& right) {
  TerminalCone out;
  std::set_intersection(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
  return out;
}

// No common class steps into a private part, and every output it reaches
// holds no member or all of them.
bool common_part_alike(const TiCharacterization& ch, const SupportQuotient& q, const TerminalCone& common,
                       std::span<const std::uint8_t> private_mask, std::span<const std::uint8_t> member_mask,
                       std::size_t member_count) {
  const TiTopology& topology = *ch.topology;
  std::vector<std::uint64_t> scratch;
  for (const std::uint64_t c : common) {
    for (const ByteEdge& edge : topology.row(ti_at(*q.representatives, c))) {
      if (ti_at(private_mask, ti_at(*q.class_of_configuration, edge.target)) != 0) return false;
      scratch.clear();
      // The words in scratch are thrown away; what counts is whether the shape can be encoded.
      // With members {3, 5} and no subject, a reached list [3] rejects the candidate, while [3, 5]
      // and [7] pass.
      if (!append_observed_output_shape(pair_at_configuration(ch, edge.target), NO_SUBJECT, member_mask,
                                        member_count, scratch)) {
        return false;
      }
    }
  }
  return true;
}

// The encoding names private classes by colour, which lets it match across members; `classes`
// keeps the real ids in the same order as the encoded blocks.
struct CanonicalPart {
  std::vector<std::uint64_t> encoding;
  std::vector<std::uint64_t> classes;
};

// Colour refinement of one member's private part, at most |P| + 1 rounds;
// the part must end rigid (pairwise distinct colours).
std::optional<CanonicalPart> canonical_private_part(const TiCharacterization& ch, const SupportQuotient& q,
                                                    std::span<const std::uint64_t> part, std::uint32_t member,
                                                    std::span<const std::uint8_t> private_mask,
                                                    std::span<const std::uint8_t> member_mask,
                                                    std::size_t member_count) {
  const ClassPositions positions(part);
  std::vector<std::uint64_t> colours(part.size(), 0);
  std::vector<std::vector<std::uint64_t>> signatures(part.size());
  std::vector<std::vector<std::uint64_t>> distinct;
  for (std::size_t round = 0; round <= part.size(); ++round) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      signatures[i].clear();
      // Targets inside the part are written as their current colour, not as id or position, so the
      // result does not depend on how the part was numbered. The mask covers the private classes
      // of all members, so an edge into another member's part ends the attempt.
      if (!append_class_edges(
              ch, q, part[i], positions, [&](std::uint64_t position) { return colours[position]; }, private_mask,
              member, member_mask, member_count, signatures[i])) {
        return std::nullopt;
      }
    }
    distinct = signatures;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::uint64_t> next(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
      // The new colour is the rank of the signature among the distinct ones. Three classes with
      // signatures B, A, B, where A sorts before B, get colours 1, 0, 1.
      next[i] = static_cast<std::uint64_t>(std::lower_bound(distinct.begin(), distinct.end(), signatures[i]) -
                                           distinct.begin());
    }
    // Compared before the move below overwrites the old colours. On a stable round the signatures
    // were built from the same colours they rank to.
    const bool stable = next == colours;
    colours = std::move(next);
    if (stable) break;
  }
  // Fewer distinct signatures than classes means a tie, which leaves no unique order to match
  // against other members.
  if (distinct.size() != part.size()) return std::nullopt;
  // Distinct colours are the ranks of distinct signatures: ordering by
  // colour is the sorted signature list.
  std::vector<std::size_t> order(part.size());
  // The colours are now a permutation of 0 to size - 1, so each slot is written once: colours 2,
  // 0, 1 give the order 1, 2, 0.
  for (std::size_t i = 0; i < part.size(); ++i) order[colours[i]] = i;
  CanonicalPart out;
  // An empty part encodes as the single word 0, so members without private classes match one
  // another.
  out.encoding.push_back(part.size());
  for (const std::size_t i : order) {
    out.encoding.push_back(signatures[i].size());
    out.encoding.insert(out.encoding.end(), signatures[i].begin(), signatures[i].end());
    out.classes.push_back(part[i]);
  }
  return out;
}

}  // namespace

// Seeds the cone with the classes of direct predecessors of the observing configurations, then
// closes it under predecessor classes. An observing configuration's own class gets in only if it
// also has an edge that leads to an observer.
TerminalCone ti_cone_components(const TiCharacterization& ch, const SupportQuotient& q, std::uint32_t terminal) {
  const std::vector<std::uint32_t>& finals = ti_at(*ch.final_index, terminal);
  const std::vector<std::uint32_t>& futures = ti_at(*ch.future_index, terminal);
  GrowingClassSet<8> cone;
  for (const std::vector<std::uint32_t>* observing : {&finals, &futures}) {
    for (const std::uint32_t c : *observing) {
      for (const std::uint32_t p : ch.predecessors->at(c)) cone.insert(ti_at(*q.class_of_configuration, p));
    }
  }
  // The size is read again on each pass because the loop appends to the set it walks; newly found
  // classes are expanded in turn until none are added.
  for (std::size_t i = 0; i < cone.size(); ++i) {
    for (const std::uint32_t p : q.predecessor_classes(cone[i])) cone.insert(p);
  }
  TerminalCone out = cone.take();
  std::sort(out.begin(), out.end());
  return out;
}

bool append_observed_output_shape(const OutputPair& pair, std::uint32_t subject,
                                  std::span<const std::uint8_t> member_mask, std::size_t member_count,
                                  std::vector<std::uint64_t>& out) {
  return append_list_shape(pair.finals, subject, member_mask, member_count, out) &&
         append_list_shape(pair.futures, subject, member_mask, member_count, out);
}

std::optional<ConeCorrespondence> check_candidate_cone(const TiCharacterization& ch, const SupportQuotient& q,
                                                       std::span<const std::uint32_t> members) {
  std::vector<TerminalCone> cones;
  cones.reserve(members.size());
  for (const std::uint32_t m : members) cones.push_back(ti_cone_components(ch, q, m));
  // A comparison needs two members, and this return also protects the read of cones[0] below.
  if (members.size() < 2) return std::nullopt;
  TerminalCone common = cones[0];
  for (std::size_t i = 1; i < cones.size(); ++i) common = intersect(common, cones[i]);
  std::vector<std::vector<std::uint64_t>> parts(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::set_difference(cones[i].begin(), cones[i].end(), common.begin(), common.end(),
                        std::back_inserter(parts[i]));
  }
  std::vector<std::uint8_t> private_mask(q.class_count(), 0);
  for (const std::vector<std::uint64_t>& part : parts) {
    for (const std::uint64_t c : part) {
      // With three or more members a class can lie in two cones but not in all. Cones {1, 2}, {1,
      // 2} and {1, 3} share {1} and leave class 2 in two private parts, which rejects the
      // candidate.
      if (ti_at(private_mask, c) != 0) return std::nullopt;
      private_mask[c] = 1;
    }
  }
  std::vector<std::uint8_t> member_mask(ch.terminal_count(), 0);
  for (const std::uint32_t m : members) {
    if (m >= member_mask.size()) ti_index_stop(m, member_mask.size());
    member_mask[m] = 1;
  }
  // members.size() serves as the member count from here on, so the list must not name a terminal
  // twice. Both masks have to be complete before this call.
  if (!common_part_alike(ch, q, common, private_mask, member_mask, members.size())) return std::nullopt;
  ConeCorrespondence correspondence;
  std::vector<std::uint64_t> reference;
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::optional<CanonicalPart> canonical =
        canonical_private_part(ch, q, parts[i], members[i], private_mask, member_mask, members.size());
    if (!canonical) return std::nullopt;
    if (i == 0) {
      // Equality is transitive, so matching every later member against the first one is enough.
      reference = std::move(canonical->encoding);
    } else if (canonical->encoding != reference) {
      return std::nullopt;
    }
    correspondence.push_back(std::move(canonical->classes));
  }
  return correspondence;
}

// Writes a target inside `classes` as its position in the caller's order, where the canonical
// routine writes a colour, so one pass suffices. An edge to a class outside the list that
// exclusion_mask marks gives an empty result, as does an output that cannot be encoded.
std::optional<std::vector<std::uint64_t>> check_candidate_hyperedges(
    const TiCharacterization& ch, const SupportQuotient& q, std::span<const std::uint64_t> classes,
    std::uint32_t subject, std::span<const std::uint8_t> member_mask, std::size_t member_count,
    std::span<const std::uint8_t> exclusion_mask) {
  const ClassPositions positions(classes);
  std::vector<std::uint64_t> out{classes.size()};
  for (const std::uint64_t c : classes) {
    if (!append_class_edges(
            ch, q, c, positions, [](std::uint64_t position) { return position; }, exclusion_mask, subject,
            member_mask, member_count, out)) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
