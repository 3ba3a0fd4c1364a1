/*
 * Partition refinement over scanner configurations, with each new round computed from the labels
 * of the one before. A round groups configurations by the sequence of edges they show under those
 * labels, using a 64-bit signature to find candidate classes and a full comparison to settle them.
 * Rounds collect in the characterization, which must already hold round 0, and stable_round
 * extends them until two neighbours describe the same partition. The canonical identity then turns
 * that partition into a coordinate map, and both the stable round number and the map are cached in
 * the characterization for later calls.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <string>

#include "absl/container/flat_hash_map.h"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// The cursor-based signature and the inlined one in full_round both start from this value, so
// either kind of round produces the same key for the same visible row.
constexpr std::uint64_t SIGNATURE_START = 0x2d3583d74f1a6e9bULL;

std::uint32_t label_at(std::span<const std::uint32_t> labels, std::uint32_t c) {
  if (c >= labels.size()) ti_index_stop(c, labels.size());
  return labels[c];
}

// An edge as the previous round sees it: the target appears through its class label and its
// restricted pair id, so edges to different targets compare equal when both of these agree.
struct VisibleEdge {
  std::uint8_t byte;
  std::uint32_t label, pair;
  bool operator==(const VisibleEdge&) const = default;
};

// The visible edges of one row, one at a time, so that two rows compare
// without being copied out.
class VisibleCursor {
 public:
  // Holds a reference and a span into its arguments, so the characterization and the labels must
  // outlive the cursor. The dead configuration gets no row, which makes it compare equal to a
  // configuration whose edges are all hidden.
  VisibleCursor(const TiCharacterization& ch, std::uint32_t c, std::span<const std::uint32_t> labels)
      : labels_(labels), pairs_(*ch.restricted_pair_by_config) {
    const TiTopology& t = *ch.topology;
    dead_label_ = label_at(labels, t.dead());
    if (c != t.dead()) row_ = t.row(c);
  }
  // The next visible edge, false past the row's end.
  bool next(VisibleEdge& out) {
    while (at_ < row_.size()) {
      const ByteEdge& e = row_[at_++];
      const std::uint32_t label = label_at(labels_, e.target);
      if (e.target >= pairs_.size()) ti_index_stop(e.target, pairs_.size());
      const std::uint32_t pair = pairs_[e.target];
      // Both tests are needed. While all configurations still share label 0, a target with pair 3
      // must stay visible as (byte, 0, 3); hiding by label alone would lose that output.
      if (label == dead_label_ && pair == 0) continue;
      out = {e.byte, label, pair};
      return true;
    }
    return false;
  }

 private:
  std::span<const std::uint32_t> labels_;
  const std::vector<std::uint32_t>& pairs_;
  std::uint32_t dead_label_ = 0;
  std::span<const ByteEdge> row_;
  std::size_t at_ = 0;
};

// Calls `f(byte, target label, target pair)` for every visible edge of c
// until `f` returns false.
template <class F>
void for_each_visible(const TiCharacterization& ch, std::uint32_t c, std::span<const std::uint32_t> labels, F&& f) {
  VisibleCursor cursor(ch, c, labels);
  VisibleEdge e{};
  while (cursor.next(e)) {
    if (!f(e.byte, e.label, e.pair)) return;
  }
}

// The class of x in `round`, opening one when no class matches.
void classify(const TiCharacterization& ch, CanonicalRound& round, std::uint32_t x, std::uint64_t signature,
              std::span<const std::uint32_t> labels, std::vector<std::uint32_t>& new_labels_of) {
  // A signature not met before gets an empty candidate list here, so the loop finds nothing and a
  // class is opened. Two different rows with one signature simply leave two ids in the list.
  absl::InlinedVector<std::uint32_t, 1>& candidates = round.signature_table[signature];
  for (const std::uint32_t k : candidates) {
    if (same_transition_signature(ch, x, round.representatives[k], labels)) {
      new_labels_of.push_back(k);
      return;
    }
  }
  // The id is the number of classes opened so far, which numbers them 0, 1, 2 in order of first
  // appearance and keeps ids usable as indexes into representatives.
  const auto k = static_cast<std::uint32_t>(round.representatives.size());
  round.representatives.push_back(x);
  candidates.push_back(k);
  new_labels_of.push_back(k);
}

// Classifies one representative per class of the fine support quotient and copies its label to the
// other members. With class_label {0, 1, 0} and class_of_configuration {0, 2, 1} the labels become
// {0, 0, 1}. This relies on the quotient listing its representatives in class id order.
CanonicalRound fine_round(const TiCharacterization& ch, std::span<const std::uint32_t> labels) {
  const SupportQuotient& q = *ch.fine_support_quotient->quotient;
  CanonicalRound round;
  std::vector<std::uint32_t> class_label;
  class_label.reserve(q.representatives->size());
  for (const std::uint32_t r : *q.representatives) {
    classify(ch, round, r, configuration_signature(ch, r, labels), labels, class_label);
  }
  round.labels.reserve(q.class_of_configuration->size());
  for (const std::uint32_t k : *q.class_of_configuration) {
    if (k >= class_label.size()) ti_index_stop(k, class_label.size());
    round.labels.push_back(class_label[k]);
  }
  return round;
}

// A round over every configuration reads each row once: its visible edges
// go into one buffer that gives the signature and is compared with the rows
// kept for the classes opened so far, where a cursor per comparison would
// read both rows again.
CanonicalRound full_round(const TiCharacterization& ch, std::span<const std::uint32_t> labels,
                          std::vector<std::uint64_t>& signatures) {
  const TiTopology& t = *ch.topology;
  const std::size_t domain = std::size_t{t.discovery_states} + 1;
  const std::vector<std::uint32_t>& pairs = *ch.restricted_pair_by_config;
  // These two checks cover the whole domain once, so inside the loop a target needs a single bound
  // check before both tables are read.
  if (labels.size() < domain) ti_index_stop(domain - 1, labels.size());
  if (pairs.size() < domain) ti_index_stop(domain - 1, pairs.size());
  const std::uint32_t dead_label = labels[t.dead()];
  signatures.assign(domain, 0);
  CanonicalRound round;
  round.labels.reserve(domain);
  std::vector<VisibleEdge> row, kept;
  // Class k owns the edges of kept from kept_start[k] up to kept_start[k + 1]; the leading 0 gives
  // class 0 its lower bound. Two classes with 2 and 3 visible edges give {0, 2, 5}.
  std::vector<std::uint32_t> kept_start{0};
  for (std::uint32_t c = 0; c < domain; ++c) {
    row.clear();
    std::uint64_t s = SIGNATURE_START;
    if (c != t.dead()) {
      for (const ByteEdge& e : t.row(c)) {
        if (e.target >= domain) ti_index_stop(e.target, domain);
        const std::uint32_t label = labels[e.target], pair = pairs[e.target];
        if (label == dead_label && pair == 0) continue;
        row.push_back({e.byte, label, pair});
        s = ti_absorb(ti_absorb(ti_absorb(s, e.byte), label), pair);
      }
    }
    // The length is absorbed last, just as configuration_signature does with its count. The order
    // of fields and this final step must stay the same in both functions.
    s = ti_absorb(s, row.size());
    signatures[c] = s;
    absl::InlinedVector<std::uint32_t, 1>& candidates = round.signature_table[s];
    std::uint32_t found = NO_RAW_STATE;
    for (const std::uint32_t k : candidates) {
      const auto from = kept.begin() + kept_start[k], to = kept.begin() + kept_start[k + 1];
      // The four-iterator form also compares lengths, so a row that is a prefix of a kept row does
      // not match it.
      if (std::equal(row.begin(), row.end(), from, to)) {
        found = k;
        break;
      }
    }
    // Configurations are visited in ascending order, so the one that opens a class is its lowest
    // member, and its row is the one kept for later comparisons.
    if (found == NO_RAW_STATE) {
      found = static_cast<std::uint32_t>(round.representatives.size());
      round.representatives.push_back(c);
      candidates.push_back(found);
      kept.insert(kept.end(), row.begin(), row.end());
      kept_start.push_back(static_cast<std::uint32_t>(kept.size()));
    }
    round.labels.push_back(found);
  }
  return round;
}

}  // namespace

// For a fixed state each step here is reversible (addition, rotation, xor, an odd multiplier, a
// xor shift), so two different values never collide within one call. Collisions can arise only
// over longer sequences, which is why callers that need exact classes still compare rows.
std::uint64_t ti_absorb(std::uint64_t state, std::uint64_t value) {
  std::uint64_t z = (state ^ std::rotl(value + 0x9e3779b97f4a7c15ULL, 17)) * 0x517cc1b727220a95ULL;
  return z ^ (z >> 29);
}

std::uint64_t configuration_signature(const TiCharacterization& ch, std::uint32_t c,
                                      std::span<const std::uint32_t> labels) {
  std::uint64_t s = SIGNATURE_START;
  std::uint64_t count = 0;
  for_each_visible(ch, c, labels, [&](std::uint8_t b, std::uint32_t l, std::uint32_t p) {
    s = ti_absorb(ti_absorb(ti_absorb(s, b), l), p);
    ++count;
    return true;
  });
  return ti_absorb(s, count);
}

// Walks both rows in lockstep and skips hidden edges on each side independently, so hidden edges
// at different places do not matter. Visible edges must come in the same order in both rows to
// match.
bool same_transition_signature(const TiCharacterization& ch, std::uint32_t a, std::uint32_t b,
                               std::span<const std::uint32_t> labels) {
  VisibleCursor from_a(ch, a, labels), from_b(ch, b, labels);
  VisibleEdge edge_a{}, edge_b{};
  while (true) {
    const bool more_a = from_a.next(edge_a), more_b = from_b.next(edge_b);
    // One row ended before the other. This test must come before the edges are compared, because a
    // cursor that returns false leaves its edge with the previous contents.
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (!(edge_a == edge_b)) return false;
  }
}

// Appends rounds until index target exists and returns at once when it already does. Round 0 must
// be present, since each new round reads the labels at k - 1.
void canonical_identity_round(TiCharacterization& ch, std::uint64_t target) {
  while (ch.rounds.size() <= target) {
    const std::size_t k = ch.rounds.size();
    std::vector<std::uint64_t> signatures = std::move(ch.last_signatures);
    ch.last_signatures.clear();
    const auto started = std::chrono::steady_clock::now();
    // This reference points into ch.rounds, and the push_back at the end of the iteration may move
    // the elements, so it must not be used after that.
    const std::vector<std::uint32_t>& labels = ch.rounds[k - 1].labels;
    // Full rounds give what the incremental recomputation would: classes
    // depend only on the visible sequences under the previous labels.
    CanonicalRound round = ch.fine_support_quotient ? fine_round(ch, labels) : full_round(ch, labels, signatures);
    ch.last_signatures = std::move(signatures);
    if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      platform::profile_line("terminal_interchangeability",
                             "canonical_identity_round=" + std::to_string(k) +
                                 " classes=" + std::to_string(round.class_count()) +
                                 " elapsed_ms=" + platform::format_ms(ms));
    }
    ch.rounds.push_back(std::move(round));
  }
}

std::uint64_t stable_round(TiCharacterization& ch) {
  if (ch.stable_round) return *ch.stable_round;
  // Rounds only split classes, so n + 1 configurations allow at most n splits before a round
  // repeats. For n = 3 that is round 4 at the latest, well inside the limit of 8.
  const std::uint64_t limit = 2 * std::uint64_t{ch.topology->discovery_states} + 2;
  for (std::uint64_t k = 1; k <= limit; ++k) {
    canonical_identity_round(ch, k);
    // The returned k is the later of the two equal rounds, so round k - 1 exists as well, which
    // get_or_build_canonical_identity relies on.
    if (same_equality_partition_u32(ch.rounds[k - 1].labels, ch.rounds[k].labels)) {
      ch.stable_round = k;
      return k;
    }
  }
  internal_stop("canonical terminal interchangeability characterization did not stabilize within " +
                std::to_string(limit) + " rounds");
}

namespace {

// The labels are almost always class ids numbered from 0, so two tables by
// label answer where a hash map would hash every position twice.
bool same_dense_equality_partition(std::span<const std::uint32_t> first, std::span<const std::uint32_t> second,
                                   std::uint32_t first_max, std::uint32_t second_max) {
  // Both directions are needed to tell a partition from a merge. For {0, 1} against {0, 0} the
  // forward table accepts both positions, and only the backward table sees that 0 already stands
  // for another label.
  std::vector<std::uint32_t> forward(std::size_t{first_max} + 1, NO_RAW_STATE);
  std::vector<std::uint32_t> backward(std::size_t{second_max} + 1, NO_RAW_STATE);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const std::uint32_t f = first[i], s = second[i];
    if (forward[f] == NO_RAW_STATE) {
      forward[f] = s;
    } else if (forward[f] != s) {
      return false;
    }
    if (backward[s] == NO_RAW_STATE) {
      backward[s] = f;
    } else if (backward[s] != f) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool same_equality_partition_u32(std::span<const std::uint32_t> first, std::span<const std::uint32_t> second) {
  const std::size_t n = std::min(first.size(), second.size());
  first = first.first(n);
  second = second.first(n);
  // An empty prefix agrees trivially, and returning here keeps the max_element results below from
  // being dereferenced on an empty range.
  if (n == 0) return true;
  const std::uint32_t first_max = *std::max_element(first.begin(), first.end());
  const std::uint32_t second_max = *std::max_element(second.begin(), second.end());
  // Limits each table to at most 2n entries. With n = 4 a largest label of 7 still takes the dense
  // path, while 8 goes to the hash maps.
  if (first_max < 2 * n && second_max < 2 * n) return same_dense_equality_partition(first, second, first_max, second_max);
  absl::flat_hash_map<std::uint32_t, std::uint32_t> forward, backward;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [f, f_new] = forward.try_emplace(first[i], second[i]);
    if (!f_new && f->second != second[i]) return false;
    const auto [b, b_new] = backward.try_emplace(second[i], first[i]);
    if (!b_new && b->second != first[i]) return false;
  }
  return true;
}

namespace {

// Round s - 1 and round s must have the same classes, seen through the
// representatives of round s.
void check_stable_classes(const CanonicalRound& before, const CanonicalRound& stable) {
  // Each stable representative links its class before with its class after, and the links must
  // form a one-to-one mapping. If before is {0, 0, 1} and stable is {0, 1, 2}, the second
  // representative finds class 0 already linked to 0 instead of 1, and the split is reported.
  std::vector<std::uint32_t> after_of(before.class_count(), NO_RAW_STATE), before_of(stable.class_count(), NO_RAW_STATE);
  for (std::uint32_t j = 0; j < stable.class_count(); ++j) {
    const std::uint32_t r = stable.representatives[j];
    const std::uint32_t a = label_at(before.labels, r), b = label_at(stable.labels, r);
    if (a >= after_of.size()) ti_index_stop(a, after_of.size());
    if (after_of[a] != NO_RAW_STATE && after_of[a] != b) {
      ti_check_equal(after_of[a], b, "stable TI quotient split an identity class");
    }
    if (before_of[b] != NO_RAW_STATE && before_of[b] != a) {
      ti_check_equal(before_of[b], a, "stable TI quotient merged identity classes");
    }
    after_of[a] = b;
    before_of[b] = a;
  }
  for (const std::uint32_t x : after_of) {
    if (x == NO_RAW_STATE) internal_stop("stable TI quotient omitted an identity class");
  }
  for (const std::uint32_t x : before_of) {
    if (x == NO_RAW_STATE) internal_stop("stable TI quotient omitted an identity class");
  }
}

ScannerCoordinateMap powerset_identity(const TiTopology& t, const std::vector<std::uint32_t>& labels,
                                       std::uint32_t classes) {
  if (!t.raw_to_config) internal_stop("NFA TI topology must retain raw-to-config states");
  const std::vector<std::uint32_t>& raw_to_config = *t.raw_to_config;
  // The lowest raw state of each class becomes its representative. With raw_to_config {2, 0, 2}
  // and labels {0, 1, 1}, raw_of_class is {1, 0} and the table is {0, 1, 0}. A class that no raw
  // state maps to stays unset, which is fine because the table never looks it up.
  std::vector<std::uint32_t> raw_of_class(classes, NO_RAW_STATE);
  for (std::uint32_t i = 0; i < t.raw_states; ++i) {
    const std::uint32_t k = label_at(labels, raw_to_config[i]);
    if (k >= classes) ti_index_stop(k, classes);
    if (raw_of_class[k] == NO_RAW_STATE) raw_of_class[k] = i;
  }
  std::vector<std::uint32_t> table(t.raw_states);
  for (std::uint32_t i = 0; i < t.raw_states; ++i) {
    table[i] = raw_of_class[label_at(labels, raw_to_config[i])];
    if (table[i] == NO_RAW_STATE) {
      internal_stop("identity TI quotient must retain a raw coordinate for every raw source class");
    }
  }
  return {DirectCoordinates{std::make_shared<const std::vector<std::uint32_t>>(std::move(table))}};
}

}  // namespace

ScannerCoordinateMap get_or_build_canonical_identity(TiCharacterization& ch) {
  if (ch.canonical_identity) return *ch.canonical_identity;
  const std::uint64_t s = stable_round(ch);
  // The quotient may already exist without the identity, so it is tested separately. The labels
  // and representatives are copied into shared ownership, which leaves the stored rounds
  // untouched.
  if (!ch.canonical_quotient) {
    check_stable_classes(ch.rounds[s - 1], ch.rounds[s]);
    ch.canonical_quotient = CanonicalQuotient{std::make_shared<const std::vector<std::uint32_t>>(ch.rounds[s].labels),
                                              std::make_shared<const std::vector<std::uint32_t>>(ch.rounds[s].representatives)};
  }
  const CanonicalQuotient& q = *ch.canonical_quotient;
  const TiTopology& t = *ch.topology;
  // Topologies that carry config_final_terminals go through raw_to_config and get a direct table.
  // The others get a quotient map whose last member stays null, because the identity swaps no
  // classes.
  if (t.config_final_terminals) {
    ch.canonical_identity = powerset_identity(t, *q.stable_labels, static_cast<std::uint32_t>(q.stable_representatives->size()));
  } else {
    RawLift lift = lift_to_raw_states(t, *q.stable_labels, *q.stable_representatives);
    ch.canonical_identity = ScannerCoordinateMap{QuotientCoordinates{
        lift.count, std::make_shared<const std::vector<std::uint32_t>>(std::move(lift.values)),
        std::make_shared<const std::vector<std::uint32_t>>(std::move(lift.list)), nullptr}};
  }
  return *ch.canonical_identity;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
