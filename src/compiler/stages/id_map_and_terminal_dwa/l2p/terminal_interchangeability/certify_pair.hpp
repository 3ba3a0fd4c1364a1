// The pair test of a representative and a member, a cascade from cheap to
// expensive: the output-pair filter (every output the two terminals make
// asymmetric must, exchanged, be an observed output), equal observation
// lists (the canonical identity is the witness), the first round (while the
// exact pair fallback is on: the exchanged rows of the states around the
// two terminals must be rows of round 1, covering every round-1 class they
// fill), and the support transposition, verified over the cone of the two
// supports.
//
// Guarantees: a certificate settles the pair and carries the memo entries
// it computed instead of writing the memo tables; a witness is only given
// when the exchange was certified, and never names a placeholder raw
// state.
//
// Callers: discovery's pair phase.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_certification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transposition.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

enum class PairOutcome { OutputRejected, FirstRoundRejected, SameObservations, TranspositionCertified, TranspositionFailed };

struct PairCertificate {
  PairOutcome outcome = PairOutcome::TranspositionFailed;
  std::optional<ScannerCoordinateMap> witness;
  bool output_filter_passed = false;
  TerminalPair closed_key;
  TerminalPair first_round_key;
  std::uint8_t first_round_verdict = 2;  // 0 rejected, 1 passed, 2 not computed here
  bool closed_hit = false;
};

// Epoch-stamped marks: raising the epoch empties them.
struct EpochMarks {
  std::vector<std::uint32_t> marks;
  std::uint32_t epoch = 0;
  void next();
  // True when `i` was not yet marked in this epoch (and marks it).
  bool mark(std::uint64_t i);
};

struct PairScratch {
  EpochMarks state_marks;
  EpochMarks output_marks;
  std::vector<std::uint32_t> worklist;
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 16> class_counts;
  absl::InlinedVector<std::uint32_t, 16> image_classes;
};

PairScratch make_pair_scratch(const TiCharacterization& ch);

// Appends, in order, the predecessors of the terminal's final and then its
// future configurations that `marks` has not seen yet (marking them).
void append_unmarked_predecessors(const TiCharacterization& ch, std::uint32_t terminal, EpochMarks& marks,
                                  std::vector<std::uint32_t>& out);

// (output id, output id with the two terminals exchanged).
using OutputIdExchanges = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 16>;

// Every observed output pair holding r or m that the exchange makes
// asymmetric maps onto an observed output pair; `exchanges`, when given,
// receives each such pair's output ids.
bool output_pairs_close(const TiCharacterization& ch, EpochMarks& marks, std::uint32_t r, std::uint32_t m,
                        OutputIdExchanges* exchanges);
// The first-round judgement of the configurations in `scratch.worklist`:
// each exchanged row is a row of round 1, the start keeps its class, and
// every round-1 class the worklist holds whole is an image. Round 1 and the
// first-round counts must exist (the latter stops with the given message).
bool first_round_worklist_passes(const TiCharacterization& ch, PairScratch& scratch, SupportTransposition& exchange,
                                 std::string_view missing_counts_message);

// Per class of round 1, its configurations, the dead one not counted.
void build_first_round_counts(TiCharacterization& ch);
// The sorted union of the terminal's two observation lists.
std::vector<std::uint32_t> collect_terminal_support(const TiCharacterization& ch, std::uint32_t terminal);
bool same_observation_lists(const TiCharacterization& ch, std::uint32_t a, std::uint32_t b);

// The cone form: the rows of every class that reaches either support must
// match under the correspondence (class -> image, others fixed).
std::optional<ScannerCoordinateMap> verify_support_transposition_cone(TiCharacterization& ch, std::uint32_t r,
                                                                      std::uint32_t m,
                                                                      const TranspositionPairs& correspondence);
std::optional<ScannerCoordinateMap> certify_support_transposition(TiCharacterization& ch, std::uint32_t r,
                                                                  std::uint32_t m);

PairCertificate certify_pair(TiCharacterization& ch, PairScratch& scratch, std::uint32_t r,
                             std::span<const std::uint32_t> r_support, std::uint32_t m,
                             const absl::flat_hash_map<TerminalPair, std::uint8_t>& first_round_verdicts,
                             const absl::flat_hash_set<TerminalPair>& closed_output_pairs);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
