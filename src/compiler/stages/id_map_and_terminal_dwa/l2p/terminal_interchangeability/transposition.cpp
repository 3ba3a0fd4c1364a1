/*
 * Applies the exchange of two terminals to sorted terminal sets, to output pairs and to signature
 * rows, and finds which class of a round a row belongs to. Work on pairs goes through one
 * `SupportTransposition`, which borrows the characterization's pairs and gathers answers and fresh
 * pair ids as rows are walked. Fresh ids mean something only within the context that issued them,
 * so rows that are to be compared with each other need the same context. A row built here is
 * hashed to find candidates, and each candidate's row is then rebuilt and compared.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transposition.hpp"

#include <algorithm>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// Binary search, so `set` must be in ascending order.
bool holds(const TerminalList& set, std::uint32_t t) { return std::binary_search(set.begin(), set.end(), t); }

}  // namespace

// Returns the set with the two terminals exchanged, still sorted. With {2, 5, 9} and the pair (5,
// 7), 5 goes and 7 comes in, giving {2, 7, 9}.
TerminalList substitute_terminal_in_set(const TerminalList& set,
                                        std::optional<std::pair<std::uint32_t, std::uint32_t>> transposition) {
  if (!transposition || transposition->first == transposition->second) return set;
  const auto [a, b] = *transposition;
  const bool has_a = holds(set, a), has_b = holds(set, b);
  // Holding both or neither, the set maps onto itself.
  if (has_a == has_b) return set;
  const std::uint32_t gone = has_a ? a : b, added = has_a ? b : a;
  TerminalList out = set;
  out.erase(std::lower_bound(out.begin(), out.end(), gone));
  // Searched only after the erase, which shifts later elements and would leave an earlier position
  // stale.
  const auto at = std::lower_bound(out.begin(), out.end(), added);
  if (at != out.end() && *at == added) internal_stop("the replacement terminal must be absent");
  out.insert(at, added);
  return out;
}

bool equal_after_exchange(const TerminalList& from, const TerminalList& to, std::uint32_t a, std::uint32_t b) {
  if (from.size() != to.size()) return false;
  const bool has_a = holds(from, a), has_b = holds(from, b);
  if (a == b || has_a == has_b) return std::equal(from.begin(), from.end(), to.begin());
  const std::uint32_t gone = has_a ? a : b, added = has_a ? b : a;
  // From here on each list holds its own terminal to skip and lacks the other's, so the walk skips
  // at most one element per list.
  if (!holds(to, added) || holds(to, gone)) return false;
  // Equal once `gone` is skipped in one list and `added` in the other.
  auto i = from.begin(), j = to.begin();
  // With from {1, 3, 8}, to {1, 8, 9} and the pair (3, 9), the 1s match, 3 is skipped, the 8s
  // match, 9 is skipped, and both lists end together: equal.
  while (true) {
    if (i != from.end() && *i == gone) ++i;
    if (j != to.end() && *j == added) ++j;
    if (i == from.end() || j == to.end()) return i == from.end() && j == to.end();
    if (*i != *j) return false;
    ++i;
    ++j;
  }
}

// The context points into `ch`, which has to outlive it.
SupportTransposition support_transposition_of(const TiCharacterization& ch, std::uint32_t a, std::uint32_t b) {
  SupportTransposition t;
  t.base_pairs = ch.restricted_output_pairs.get();
  t.pair_lookup = &ch.restricted_pair_ids;
  t.left = a;
  t.right = b;
  return t;
}

// Needs `base_pairs` to be set. With no base pairs the table stays empty and answers keep going to
// the memo.
void keep_answers_by_pair(SupportTransposition& context) {
  context.answers.assign(context.base_pairs->size(), NO_RAW_STATE);
}

namespace {

std::uint32_t remember(SupportTransposition& context, std::uint32_t pair, std::uint32_t answer) {
  if (context.answers.empty()) {
    context.memo.emplace_back(pair, answer);
  } else {
    context.answers[pair] = answer;
  }
  return answer;
}

}  // namespace

// Maps a pair id to the id of its exchanged pair. Only ids of base pairs are valid input; a fresh
// id handed out here is a result and ends in the index stop if passed back in.
std::uint32_t apply_support_transposition(SupportTransposition& context, std::uint32_t pair) {
  if (pair < context.answers.size() && context.answers[pair] != NO_RAW_STATE) return context.answers[pair];
  for (const auto& [from, to] : context.memo) {
    if (from == pair) return to;
  }
  const std::vector<OutputPair>& base = *context.base_pairs;
  if (pair >= base.size()) ti_index_stop(pair, base.size());
  const OutputPair& p = base[pair];
  const std::uint32_t a = context.left, b = context.right;
  // Neither set changes, so the pair keeps its id and no set is built. This also covers equal
  // terminals.
  if (holds(p.finals, a) == holds(p.finals, b) && holds(p.futures, a) == holds(p.futures, b)) {
    return remember(context, pair, pair);
  }
  const OutputPair q{substitute_terminal_in_set(p.finals, std::pair{a, b}),
                     substitute_terminal_in_set(p.futures, std::pair{a, b})};
  std::optional<std::uint32_t> result;
  if (context.pair_lookup && !context.pair_lookup->empty()) {
    const auto found = context.pair_lookup->find(q);
    if (found != context.pair_lookup->end()) result = found->second;
  }
  if (!result) {
    // Each extra pair is stored once, so at most one entry can match.
    for (const auto& [extra, id] : context.extra_pairs) {
      if (extra == q) result = id;
    }
  }
  if (!result) {
    // Taken before the insertion, which keeps ids dense: with 10 base pairs the first new pair
    // gets 10, the next 11.
    result = static_cast<std::uint32_t>(base.size() + context.extra_pairs.size());
    context.extra_pairs.emplace_back(q, *result);
  }
  return remember(context, pair, *result);
}

// An edge with pair 0 into the dead label is dropped, so it counts the same as a missing edge. The
// test uses the pair after the exchange. An edge into the dead label with another pair stays in
// the row.
SignatureRow signature_row(const TiCharacterization& ch, std::uint32_t c, std::span<const std::uint32_t> labels,
                           SupportTransposition* transposition) {
  const TiTopology& t = *ch.topology;
  if (t.dead() >= labels.size()) ti_index_stop(t.dead(), labels.size());
  const std::uint32_t dead_label = labels[t.dead()];
  const std::vector<std::uint32_t>& pairs = *ch.restricted_pair_by_config;
  SignatureRow row;
  if (c == t.dead()) return row;
  for (const ByteEdge& e : t.row(c)) {
    if (e.target >= pairs.size()) ti_index_stop(e.target, pairs.size());
    const std::uint32_t pair = transposition ? apply_support_transposition(*transposition, pairs[e.target])
                                             : pairs[e.target];
    if (e.target >= labels.size()) ti_index_stop(e.target, labels.size());
    const std::uint32_t label = labels[e.target];
    if (pair == 0 && label == dead_label) continue;
    row.push_back({label, pair, e.byte});
  }
  return row;
}

SignatureRow transpose_output_row(const TiCharacterization& ch, std::uint32_t c, std::span<const std::uint32_t> labels,
                                  SupportTransposition& transposition) {
  return signature_row(ch, c, labels, &transposition);
}

// Entries are absorbed in row order and the length last, so equal rows hash equally.
std::uint64_t signature_row_hash(const SignatureRow& row) {
  std::uint64_t s = 0x2d3583d74f1a6e9bULL;
  for (const RowEntry& e : row) s = ti_absorb(ti_absorb(ti_absorb(s, e.byte), e.label), e.pair);
  return ti_absorb(s, row.size());
}

// `labels` must be the labelling `row` was built with, because each candidate's row is rebuilt
// under it, with its pairs unexchanged.
std::optional<std::uint32_t> lookup_output_row_class(const TiCharacterization& ch, const CanonicalRound& index,
                                                     std::span<const std::uint32_t> labels, const SignatureRow& row) {
  const auto found = index.signature_table.find(signature_row_hash(row));
  if (found == index.signature_table.end()) return std::nullopt;
  for (const std::uint32_t k : found->second) {
    if (k >= index.representatives.size()) ti_index_stop(k, index.representatives.size());
    if (signature_row(ch, index.representatives[k], labels, nullptr) == row) return k;
  }
  return std::nullopt;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
