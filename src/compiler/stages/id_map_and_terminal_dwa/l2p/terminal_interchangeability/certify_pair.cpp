/*
 * Decides whether terminals r and m can be exchanged, running cheap rejections before the costly
 * proof. A pair must first keep the observed output pairs closed under the swap; equal observation
 * lists then settle it with the canonical identity, and otherwise an optional first-round test may
 * reject it before a mapping between support classes is sought and verified. The checks share a
 * scratch object whose marks are reset by epoch, and they read tables that must be built
 * beforehand: the canonical identity, the first-round class sizes and the reusable support
 * quotient. New verdicts travel back in the certificate, since the memo tables are passed in as
 * read-only.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/certify_pair.hpp"

#include <algorithm>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/exact_pair_check.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transposition.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// Binary search, so the terminal list must be in ascending order.
bool holds(const TerminalList& set, std::uint32_t t) { return std::binary_search(set.begin(), set.end(), t); }

std::uint32_t at(const std::vector<std::uint32_t>& table, std::uint64_t i) {
  if (i >= table.size()) ti_index_stop(i, table.size());
  return table[i];
}

const std::vector<std::uint32_t>& list_of(const SharedU32Lists& lists, std::uint32_t t) {
  if (t >= lists->size()) ti_index_stop(t, lists->size());
  return (*lists)[t];
}

void count_class(PairScratch& scratch, std::uint32_t c) {
  for (auto& [k, n] : scratch.class_counts) {
    if (k == c) {
      ++n;
      return;
    }
  }
  scratch.class_counts.emplace_back(c, 1);
}

// Gathers the configurations whose rows the swap may change, then tests them against round 1. The
// r_support entries enter the worklist as given, whereas for m the predecessors of its observing
// configurations are added; the shared marks keep a configuration from entering twice.
bool first_round_passes(TiCharacterization& ch, PairScratch& scratch, std::uint32_t r,
                        std::span<const std::uint32_t> r_support, std::uint32_t m) {
  scratch.state_marks.next();
  scratch.worklist.clear();
  for (const std::uint32_t s : r_support) {
    if (scratch.state_marks.mark(s)) scratch.worklist.push_back(s);
  }
  append_unmarked_predecessors(ch, m, scratch.state_marks, scratch.worklist);
  SupportTransposition exchange = support_transposition_of(ch, r, m);
  return first_round_worklist_passes(ch, scratch, exchange, "first-round counts pre-built");
}

}  // namespace

// Does not start a new epoch itself, so the caller must do so first and can then gather several
// sources into one list without duplicates.
void append_unmarked_predecessors(const TiCharacterization& ch, std::uint32_t terminal, EpochMarks& marks,
                                  std::vector<std::uint32_t>& out) {
  for (const SharedU32Lists* index : {&ch.final_index, &ch.future_index}) {
    for (const std::uint32_t x : list_of(*index, terminal)) {
      for (const std::uint32_t s : ch.predecessors->at(x)) {
        if (marks.mark(s)) out.push_back(s);
      }
    }
  }
}

// Swaps r and m in each observed pair that holds either one and requires the result to be observed
// too. If ({r}, {}) was seen, ({m}, {}) must have been seen as well. When exchanges is given it is
// filled along the way, so after a false return it may hold a partial list.
bool output_pairs_close(const TiCharacterization& ch, EpochMarks& marks, std::uint32_t r, std::uint32_t m,
                        OutputIdExchanges* exchanges) {
  marks.next();
  for (const std::uint32_t t : {r, m}) {
    if (t >= ch.terminal_observed_pairs.size()) ti_index_stop(t, ch.terminal_observed_pairs.size());
    for (const std::uint32_t k : ch.terminal_observed_pairs[t]) {
      // A pair that holds both terminals is listed under each of them; the mark makes sure it is
      // handled once.
      if (!marks.mark(k)) continue;
      const OutputPair& p = ch.observed_pairs[k];
      // With both or neither terminal on each side the swap gives back the same pair, as for ({r,
      // m}, {}), so no lookup is needed.
      if (holds(p.finals, r) == holds(p.finals, m) && holds(p.futures, r) == holds(p.futures, m)) continue;
      const OutputPair q{substitute_terminal_in_set(p.finals, std::pair{r, m}),
                         substitute_terminal_in_set(p.futures, std::pair{r, m})};
      const auto found = ch.restricted_pair_ids.find(q);
      if (found == ch.restricted_pair_ids.end()) return false;
      // Having an id is not enough, as the id table may contain pairs that were not observed; the
      // seen flag must be 1.
      if (found->second >= ch.observed_pair_seen.size() || ch.observed_pair_seen[found->second] != 1) return false;
      if (exchanges) exchanges->emplace_back(at(ch.observed_pair_ids, k), found->second);
    }
  }
  return true;
}

// Tests whether swapping the terminals maps round 1 onto itself. Each worklist row is rewritten
// with the exchange and must land in an existing class, the start configuration must keep its
// class, and no class may disappear.
bool first_round_worklist_passes(const TiCharacterization& ch, PairScratch& scratch, SupportTransposition& exchange,
                                 std::string_view missing_counts_message) {
  scratch.class_counts.clear();
  scratch.image_classes.clear();
  if (ch.rounds.size() < 2) ti_index_stop(1, ch.rounds.size());
  if (!ch.first_round_class_sizes) internal_stop(std::string(missing_counts_message));
  const CanonicalRound& round1 = ch.rounds[1];
  const std::uint32_t root = ch.topology->start_config;
  const std::uint32_t root_class = at(round1.labels, root);
  // Stays at the root's own class when the root is not on the worklist, because then its row is
  // not affected by the swap.
  std::uint32_t root_image = root_class;
  for (const std::uint32_t w : scratch.worklist) {
    count_class(scratch, at(round1.labels, w));
    const SignatureRow row = transpose_output_row(ch, w, ch.rounds[0].labels, exchange);
    const std::optional<std::uint32_t> c = lookup_output_row_class(ch, round1, ch.rounds[0].labels, row);
    if (!c) return false;
    if (std::find(scratch.image_classes.begin(), scratch.image_classes.end(), *c) == scratch.image_classes.end()) {
      scratch.image_classes.push_back(*c);
    }
    if (w == root) root_image = *c;
  }
  if (root_image != root_class) return false;
  for (const auto& [c, n] : scratch.class_counts) {
    // A class with members outside the worklist survives through them. With size 3 and 2 members
    // on the worklist nothing more is needed; with all 3 there, some rewritten row must land in
    // the class again.
    if (n < at(*ch.first_round_class_sizes, c)) continue;
    if (std::find(scratch.image_classes.begin(), scratch.image_classes.end(), c) == scratch.image_classes.end()) {
      return false;
    }
  }
  return true;
}

// Raising the epoch invalidates all marks without touching the array. When the counter wraps to 0,
// marks from earlier epochs could look current, so the array is cleared and counting resumes at 1;
// 0 is kept to mean unmarked.
void EpochMarks::next() {
  if (++epoch == 0) {
    std::fill(marks.begin(), marks.end(), 0);
    epoch = 1;
  }
}

bool EpochMarks::mark(std::uint64_t i) {
  if (i >= marks.size()) ti_index_stop(i, marks.size());
  if (marks[i] == epoch) return false;
  marks[i] = epoch;
  return true;
}

// The mark arrays are sized for this characterization: one slot per configuration position and one
// per observed pair. Scratch made for one characterization does not fit another of a different
// size.
PairScratch make_pair_scratch(const TiCharacterization& ch) {
  PairScratch scratch;
  scratch.state_marks.marks.assign(std::size_t{ch.topology->discovery_states} + 1, 0);
  scratch.output_marks.marks.assign(ch.observed_pairs.size(), 0);
  return scratch;
}

// Must run before first_round_worklist_passes, which stops when the sizes are absent. It builds
// round 1 if needed and counts the configurations below discovery_states.
void build_first_round_counts(TiCharacterization& ch) {
  canonical_identity_round(ch, 1);
  const CanonicalRound& round1 = ch.rounds[1];
  std::vector<std::uint32_t> sizes(round1.class_count(), 0);
  for (std::uint32_t c = 0; c < ch.topology->discovery_states; ++c) ++sizes[round1.labels[c]];
  ch.first_round_class_sizes = std::move(sizes);
}

// Union of both index lists, ascending and without repeats: {2, 5} and {1, 5} give {1, 2, 5}.
std::vector<std::uint32_t> collect_terminal_support(const TiCharacterization& ch, std::uint32_t terminal) {
  std::vector<std::uint32_t> out = list_of(ch.final_index, terminal);
  const std::vector<std::uint32_t>& future = list_of(ch.future_index, terminal);
  out.insert(out.end(), future.begin(), future.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool same_observation_lists(const TiCharacterization& ch, std::uint32_t a, std::uint32_t b) {
  return list_of(ch.final_index, a) == list_of(ch.final_index, b) &&
         list_of(ch.future_index, a) == list_of(ch.future_index, b);
}

// Checks a proposed class mapping on the part of the quotient the two terminals can influence, and
// turns it into a witness only if the start class stays fixed, the edges agree and the classes
// reached by raw states are kept.
std::optional<ScannerCoordinateMap> verify_support_transposition_cone(TiCharacterization& ch, std::uint32_t r,
                                                                      std::uint32_t m,
                                                                      const TranspositionPairs& correspondence) {
  if (!ch.reusable_support_quotient) internal_stop("support quotient pre-built");
  const SupportQuotient& q = *ch.reusable_support_quotient;
  ensure_terminal_quotient_support(ch, r);
  ensure_terminal_quotient_support(ch, m);
  std::vector<std::uint32_t> cone;
  std::vector<bool> in_cone(q.class_count(), false);
  const auto add = [&](std::uint32_t c) {
    if (c >= in_cone.size()) ti_index_stop(c, in_cone.size());
    if (in_cone[c]) return;
    in_cone[c] = true;
    cone.push_back(c);
  };
  for (const std::uint32_t t : {r, m}) {
    for (const SupportEntry& e : *(*ch.terminal_quotient_supports)[t]) add(e.support_class);
  }
  // Indexed on purpose: add appends to cone while it is being walked, which could invalidate
  // iterators, and the new entries must be visited too for the closure to be complete.
  for (std::size_t i = 0; i < cone.size(); ++i) {
    for (const std::uint32_t p : q.predecessor_classes(cone[i])) add(p);
  }
  const TiTopology& t = *ch.topology;
  const std::uint32_t root = at(*q.class_of_configuration, t.start_config);
  if (transposed_class(correspondence, root) != root) return std::nullopt;
  // The cone is closed under predecessors, so these are every row that can
  // lead to an output of either terminal.
  const std::vector<std::uint64_t> seeds(cone.begin(), cone.end());
  if (!check_sparse_edge_union(ch, q, r, m, seeds, correspondence)) return std::nullopt;
  if (!raw_reached_classes_kept(q, correspondence)) return std::nullopt;
  auto overrides = std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(correspondence.begin(),
                                                                                                 correspondence.end());
  return ScannerCoordinateMap{QuotientCoordinates{q.raw_state_count, q.class_of_raw_state, q.raw_representatives,
                                                  std::move(overrides)}};
}

std::optional<ScannerCoordinateMap> certify_support_transposition(TiCharacterization& ch, std::uint32_t r,
                                                                  std::uint32_t m) {
  ensure_terminal_quotient_support(ch, r);
  ensure_terminal_quotient_support(ch, m);
  const TerminalQuotientSupport& sr = *(*ch.terminal_quotient_supports)[r];
  const TerminalQuotientSupport& sm = *(*ch.terminal_quotient_supports)[m];
  // The mapping read directly from the support differences is tried first. If it is absent or
  // fails verification the search runs, and its result has to pass the same verification.
  if (const std::optional<TranspositionPairs> direct = pair_support_differences(sr, sm)) {
    if (std::optional<ScannerCoordinateMap> map = verify_support_transposition_cone(ch, r, m, *direct)) return map;
  }
  const std::optional<TranspositionPairs> searched = search_support_transposition(ch, r, m, sr, sm);
  if (!searched) return std::nullopt;
  return verify_support_transposition_cone(ch, r, m, *searched);
}

PairCertificate certify_pair(TiCharacterization& ch, PairScratch& scratch, std::uint32_t r,
                             std::span<const std::uint32_t> r_support, std::uint32_t m,
                             const absl::flat_hash_map<TerminalPair, std::uint8_t>& first_round_verdicts,
                             const absl::flat_hash_set<TerminalPair>& closed_output_pairs) {
  PairCertificate cert;
  // Ordering the two ids gives both directions one memo entry: (7, 3) and (3, 7) both become (3,
  // 7).
  const TerminalPair key{std::min(r, m), std::max(r, m)};
  cert.closed_key = key;
  cert.first_round_key = key;
  if (closed_output_pairs.contains(key)) {
    cert.closed_hit = true;
  } else {
    if (!output_pairs_close(ch, scratch.output_marks, r, m, nullptr)) {
      cert.outcome = PairOutcome::OutputRejected;
      return cert;
    }
    cert.output_filter_passed = true;
  }
  // Terminals observed at exactly the same configurations need no class mapping, so the canonical
  // identity serves as witness and the later checks are skipped.
  if (same_observation_lists(ch, r, m)) {
    if (!ch.canonical_identity) internal_stop("canonical identity map pre-built before certification loop");
    cert.outcome = PairOutcome::SameObservations;
    cert.witness = *ch.canonical_identity;
    return cert;
  }
  // This stage can only reject. A memo value of 0 ends the attempt, while a pass, remembered or
  // fresh, still has to be certified below. Only a verdict computed here is written to the
  // certificate.
  if (ti_exact_pair_fallback_enabled(ch)) {
    const auto memo = first_round_verdicts.find(key);
    if (memo != first_round_verdicts.end()) {
      if (memo->second == 0) {
        cert.outcome = PairOutcome::FirstRoundRejected;
        return cert;
      }
    } else if (!first_round_passes(ch, scratch, r, r_support, m)) {
      cert.outcome = PairOutcome::FirstRoundRejected;
      cert.first_round_verdict = 0;
      return cert;
    } else {
      cert.first_round_verdict = 1;
    }
  }
  cert.witness = certify_support_transposition(ch, r, m);
  cert.outcome = cert.witness ? PairOutcome::TranspositionCertified : PairOutcome::TranspositionFailed;
  return cert;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
