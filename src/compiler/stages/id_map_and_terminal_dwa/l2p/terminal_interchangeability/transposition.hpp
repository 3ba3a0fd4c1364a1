// The exchange of two terminals in the outputs of a characterization: in a
// sorted terminal set, in restricted output pairs (with fresh ids, after the
// existing ones, for pairs that do not exist yet), and in the signature row
// of a configuration, together with the lookup of a row among a round's
// classes.
//
// Guarantees: a transposition context hands out dense fresh ids, one per
// distinct new pair, and remembers every answer; the row lookup decides by
// exact comparison with each candidate's own row, never by the hash alone.
//
// Callers: the exact pair check and pair certification.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "absl/container/inlined_vector.h"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

TerminalList substitute_terminal_in_set(const TerminalList& set,
                                        std::optional<std::pair<std::uint32_t, std::uint32_t>> transposition);
// substitute_terminal_in_set(from, {a, b}) == to, without building the set.
bool equal_after_exchange(const TerminalList& from, const TerminalList& to, std::uint32_t a, std::uint32_t b);

struct SupportTransposition {
  absl::InlinedVector<std::pair<OutputPair, std::uint32_t>, 4> extra_pairs;
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 16> memo;
  // Answers by pair id once `keep_answers_by_pair` sized it (NO_RAW_STATE
  // while unknown): a context that many row walks share finds each answer
  // in one step where the memo is searched from its start.
  std::vector<std::uint32_t> answers;
  const std::vector<OutputPair>* base_pairs = nullptr;
  const absl::flat_hash_map<OutputPair, std::uint32_t, OutputPairHash>* pair_lookup = nullptr;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

// A transposition of a and b over the characterization's restricted pairs.
SupportTransposition support_transposition_of(const TiCharacterization& ch, std::uint32_t a, std::uint32_t b);
std::uint32_t apply_support_transposition(SupportTransposition& context, std::uint32_t pair);
// Gives the context its table of answers by pair id.
void keep_answers_by_pair(SupportTransposition& context);

struct RowEntry {
  std::uint32_t label;
  std::uint32_t pair;
  std::uint8_t byte;
  bool operator==(const RowEntry&) const = default;
  auto operator<=>(const RowEntry&) const = default;
};
using SignatureRow = absl::InlinedVector<RowEntry, 8>;

// The signature row of c under `labels`, pairs as they are (`transposition`
// null) or exchanged.
SignatureRow signature_row(const TiCharacterization& ch, std::uint32_t c, std::span<const std::uint32_t> labels,
                           SupportTransposition* transposition);
SignatureRow transpose_output_row(const TiCharacterization& ch, std::uint32_t c, std::span<const std::uint32_t> labels,
                                  SupportTransposition& transposition);
std::uint64_t signature_row_hash(const SignatureRow& row);
std::optional<std::uint32_t> lookup_output_row_class(const TiCharacterization& ch, const CanonicalRound& index,
                                                     std::span<const std::uint32_t> labels, const SignatureRow& row);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
