/*
 * Condenses a terminal's cone into a short list of 64-bit colours, so that terminals with alike
 * surroundings get equal lists without a pairwise comparison. terminal_cone_record finds the cone,
 * terminal_cone_signature picks the one-class or the general routine, and both run class_colour
 * for two rounds, which calls row_hash for the output at each edge's target. Summaries from
 * output_pair_summaries spare row_hash the list scans, but must be built from the same mask as the
 * one passed along. Colours are hashes, so equal signatures suggest likeness and do not prove it.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_signature.hpp"

#include <algorithm>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_certification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/class_positions.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// Also the hash of a list without non-mask terminals, so both ways of building a view must start
// from it.
constexpr std::uint64_t NON_MASK_LIST_START = 0xBB67AE8584CAA73BULL;
constexpr std::uint64_t ROW_HASH_START = 0xC931C81DBE3B9A2CULL;
// Indexed by round number, which ties the loops below to rounds 0 and 1.
constexpr std::uint64_t ROUND_START[2] = {0x890AED3A20C612D8ULL, 0x59C9EFA7F838CF9ULL};

bool in_mask(std::span<const std::uint8_t> mask, std::uint32_t t) { return t < mask.size() && mask[t] != 0; }

// Keeps in-mask terminals as counts and the remaining ones as a hash of their ids. With mask {3,
// 5}, the list [3, 5, 7] looks the same to subject 3 as to subject 5: self 1, others 1, non_mask
// 1.
struct ListView {
  std::uint64_t self = 0;
  std::uint64_t others = 0;
  std::uint64_t non_mask = 0;
  std::uint64_t non_mask_hash = NON_MASK_LIST_START;
};

ListView view_list(const TerminalList& list, std::uint32_t subject, std::span<const std::uint8_t> mask) {
  ListView view;
  for (const std::uint32_t t : list) {
    // Checked before the mask, so the subject is never counted among the others.
    if (t == subject) {
      view.self = 1;
    } else if (in_mask(mask, t)) {
      ++view.others;
    } else {
      ++view.non_mask;
      // Adding 1 makes terminal 0 absorb a nonzero word. The terminals are absorbed in list order,
      // so equal sets need equal order to hash alike.
      view.non_mask_hash = ti_absorb(view.non_mask_hash, std::uint64_t{t} + 1);
    }
  }
  return view;
}

// Rebuilds the view of view_list from stored counts. The binary search needs an ascending list,
// and the subject must belong to the summarized mask, because in_mask_count is expected to include
// it: a count of 2 with the subject present gives self 1 and others 1.
ListView view_summary(const TerminalList& list, std::uint32_t subject, std::uint32_t in_mask_count,
                      std::uint32_t non_mask, std::uint64_t non_mask_hash) {
  ListView view;
  view.self = std::binary_search(list.begin(), list.end(), subject) ? 1 : 0;
  view.others = in_mask_count - view.self;
  view.non_mask = non_mask;
  view.non_mask_hash = non_mask_hash;
  return view;
}

std::uint64_t row_hash(const TiCharacterization& ch, std::uint32_t configuration, std::uint32_t subject,
                       std::span<const std::uint8_t> group_mask,
                       const std::optional<std::span<const OutputPairSummary>>& summaries) {
  const std::uint32_t id = ti_at(*ch.restricted_pair_by_config, configuration);
  const OutputPair& pair = ti_at(*ch.restricted_output_pairs, id);
  ListView finals, futures;
  // Both branches have to yield equal views, or signatures made with and without summaries could
  // not be compared.
  if (summaries) {
    const OutputPairSummary& s = ti_at(*summaries, id);
    finals = view_summary(pair.finals, subject, s.final_in_mask, s.final_non_mask, s.final_non_mask_hash);
    futures = view_summary(pair.futures, subject, s.future_in_mask, s.future_non_mask, s.future_non_mask_hash);
  } else {
    finals = view_list(pair.finals, subject, group_mask);
    futures = view_list(pair.futures, subject, group_mask);
  }
  std::uint64_t h = ROW_HASH_START;
  // The order of these nine words is part of the hash; finals and futures are absorbed in
  // different places, so swapping them generally changes the result.
  for (const std::uint64_t w : {finals.self, finals.others, finals.non_mask, finals.non_mask_hash, std::uint64_t{1},
                                futures.self, futures.others, futures.non_mask, futures.non_mask_hash}) {
    h = ti_absorb(h, w);
  }
  return h;
}

// One class's colour in one round. `local` gives the cone position of a
// target class inside the cone, `previous` the colours of the round before.
template <class Local>
std::uint64_t class_colour(const TiCharacterization& ch, const SupportQuotient& q, std::uint64_t support_class,
                           int round, Local&& local, std::span<const std::uint64_t> previous, std::uint32_t subject,
                           std::span<const std::uint8_t> group_mask,
                           const std::optional<std::span<const OutputPairSummary>>& summaries) {
  const TiTopology& topology = *ch.topology;
  const std::uint32_t representative = ti_at(*q.representatives, support_class);
  std::uint64_t h = ti_absorb(ROUND_START[round], representative == topology.start_config ? 1 : 0);
  for (const ByteEdge& edge : topology.row(representative)) {
    const std::uint32_t target_class = ti_at(*q.class_of_configuration, edge.target);
    h = ti_absorb(h, std::uint64_t{edge.byte} + 1);
    if (const std::optional<std::uint64_t> position = local(target_class)) {
      // A target inside the cone contributes its previous colour, one outside its class id plus 1.
      // The 0 or 1 absorbed first separates the two cases.
      h = ti_absorb(ti_absorb(h, 0), ti_at(previous, *position));
    } else {
      h = ti_absorb(ti_absorb(h, 1), std::uint64_t{target_class} + 1);
    }
    h = ti_absorb(h, row_hash(ch, edge.target, subject, group_mask, summaries));
  }
  return h;
}

ConeSignature singleton_cone_signature(const TiCharacterization& ch, const SupportQuotient& q, std::uint64_t c,
                                       std::uint32_t subject, std::span<const std::uint8_t> group_mask,
                                       const std::optional<std::span<const OutputPairSummary>>& summaries) {
  const auto local = [c](std::uint64_t target) -> std::optional<std::uint64_t> {
    // The only position in a one-class cone is 0, so a self-loop reads the colour of the round
    // before.
    if (target == c) return 0;
    return std::nullopt;
  };
  std::uint64_t colour = 0;
  for (const int round : {0, 1}) {
    // The span looks at `colour` itself, which still holds the old value until the call has
    // returned.
    colour = class_colour(ch, q, c, round, local, std::span(&colour, 1), subject, group_mask, summaries);
  }
  // Same layout as the general result, size first and then colours. One class cannot tie, so its
  // order is always given.
  return {{1, colour}, absl::InlinedVector<std::uint64_t, 8>{c}};
}

ConeSignature general_cone_signature(const TiCharacterization& ch, const SupportQuotient& q,
                                     std::span<const std::uint64_t> cone, std::uint32_t subject,
                                     std::span<const std::uint8_t> group_mask,
                                     const std::optional<std::span<const OutputPairSummary>>& summaries) {
  const ClassPositions positions(cone);
  const auto local = [&](std::uint64_t target) { return positions.find(target); };
  absl::InlinedVector<std::uint64_t, 8> previous(cone.size(), 0), colours(cone.size(), 0);
  for (const int round : {0, 1}) {
    for (std::size_t i = 0; i < cone.size(); ++i) {
      colours[i] = class_colour(ch, q, cone[i], round, local, previous, subject, group_mask, summaries);
    }
    // Copied only after the whole round, so that all classes of a round see colours of the
    // previous one and the result does not depend on cone order.
    previous = colours;
  }
  absl::InlinedVector<std::uint64_t, 8> order(cone.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ties may come out in either order; the signature is the same then, and the class order is
  // withheld below. For cone 10, 11, 12 with colours 9, 4, 6 the signature is 3, 4, 6, 9 and the
  // classes are 11, 12, 10.
  std::sort(order.begin(), order.end(), [&](std::uint64_t l, std::uint64_t r) { return colours[l] < colours[r]; });
  ConeSignature out;
  out.signature.push_back(cone.size());
  bool tied = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    out.signature.push_back(colours[order[i]]);
    // Equal colours are neighbours after the sort, so comparing with the previous entry finds
    // every tie.
    tied = tied || (i > 0 && colours[order[i]] == colours[order[i - 1]]);
  }
  // On a tie canonical_classes stays unset. An empty cone has no tie and gets an empty list with
  // signature 0.
  if (!tied) {
    out.canonical_classes.emplace();
    for (const std::uint64_t i : order) out.canonical_classes->push_back(cone[i]);
  }
  return out;
}

}  // namespace

// Produces one summary per output pair in table order, since row_hash looks them up by pair id.
std::vector<OutputPairSummary> output_pair_summaries(const TiCharacterization& ch,
                                                     std::span<const std::uint8_t> group_mask) {
  std::vector<OutputPairSummary> out;
  out.reserve(ch.restricted_output_pairs->size());
  for (const OutputPair& pair : *ch.restricted_output_pairs) {
    // No subject: members of the group are all counted in the mask.
    const ListView finals = view_list(pair.finals, NO_SUBJECT, group_mask);
    const ListView futures = view_list(pair.futures, NO_SUBJECT, group_mask);
    // The fields are filled by position, finals before futures, so this order must follow the
    // struct's declaration.
    out.push_back({finals.non_mask_hash, static_cast<std::uint32_t>(finals.others),
                   static_cast<std::uint32_t>(finals.non_mask), futures.non_mask_hash,
                   static_cast<std::uint32_t>(futures.others), static_cast<std::uint32_t>(futures.non_mask)});
  }
  return out;
}

ConeSignature terminal_cone_signature(const TiCharacterization& ch, const SupportQuotient& q,
                                      std::span<const std::uint64_t> cone, std::uint32_t subject,
                                      std::span<const std::uint8_t> group_mask,
                                      std::optional<std::span<const OutputPairSummary>> summaries) {
  // The shortcut gives the same signature as the general routine while avoiding the position table
  // and the sort. The setting is looked up only for one-class cones, because the size is tested
  // first.
  if (cone.size() == 1 && !platform::setting_present_fresh("QUARVEL_TI_DISABLE_SINGLETON_CONE_FAST")) {
    return singleton_cone_signature(ch, q, cone[0], subject, group_mask, summaries);
  }
  return general_cone_signature(ch, q, cone, subject, group_mask, summaries);
}

ConeRecord terminal_cone_record(const TiCharacterization& ch, const SupportQuotient& q, std::uint32_t terminal,
                                std::span<const std::uint8_t> group_mask,
                                std::optional<std::span<const OutputPairSummary>> summaries) {
  ConeRecord record;
  // The cone must be stored before the next step, which reads it from the record. The terminal
  // itself acts as the subject of its signature.
  record.cone = ti_cone_components(ch, q, terminal);
  record.signature = terminal_cone_signature(ch, q, record.cone, terminal, group_mask, summaries);
  record.terminal = terminal;
  return record;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
