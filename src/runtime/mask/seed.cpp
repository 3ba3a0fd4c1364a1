/*
 * Works out which internal tokens each parser stack starts with, as bit words, and later ORs the
 * tokens that survive a final weight into a dense mask. Both seeding entry points rest on one
 * routine that computes the bits to take away: one wraps the outcome in an accumulator list, the
 * other writes it into the caller's buffers. Converting a whole rest runs the list form over its
 * side maps, with a memo for repeats. The graph walks carry a set of node addresses, so a node
 * reached along several paths is handled once per walk.
 */
#include "runtime/mask/seed.hpp"

#include <algorithm>

#include "compiler/glr/table/table.hpp"
#include "runtime/weight_masks.hpp"

namespace quarvel::runtime::mask {
namespace {

// An empty span counts as all zero, so a record with zero seed words ends up on the "no tokens"
// side.
bool all_words_zero(std::span<const std::uint64_t> words) {
  return std::all_of(words.begin(), words.end(), [](std::uint64_t w) { return w == 0; });
}

bool some_state_can_act(const compiler::glr::GLRTable& table, std::span<const std::uint32_t> states,
                        std::uint32_t terminal) {
  return std::any_of(states.begin(), states.end(),
                     [&](std::uint32_t p) { return parser_state_can_act(table, p, terminal); });
}

// Dereferences `seed_words` unchecked, so the caller must have ruled out null, as
// seed_accumulator_list does by returning early when n is 0.
std::optional<AccumulatorList> unchanged_seed(const Constraint& record, std::uint32_t tsid) {
  if (all_words_zero(record.seed_words->words)) return std::nullopt;
  AccumulatorList list;
  list.push_back({tsid, record.seed_words});
  return list;
}

// Null means that no words are recorded for this pair; callers then let the terminal neither
// remove nor restore tokens.
const DenseInternalMask* terminal_words(const Constraint& record, std::uint32_t s, std::uint32_t terminal) {
  auto it = record.seed_weight_masks.find({s, terminal});
  return it == record.seed_weight_masks.end() ? nullptr : it->second.get();
}

using SeedMemo = absl::InlinedVector<std::pair<TerminalsDisallowed, std::optional<AccumulatorList>>, 4>;

// The memo is keyed by side map alone, although the result also depends on the context and the
// parser state. One memo must therefore serve only one such pair. A nullopt result is remembered
// like any other.
std::optional<AccumulatorList> seed_accumulator_list_cached(const TerminalsDisallowed& side_map, SeedMemo& memo,
                                                            const SeedContext& context, std::uint32_t parser_state) {
  for (const auto& [known, result] : memo)
    if (known.same(side_map) || ds::gss::side_map_eq(known, side_map)) return result;
  std::optional<AccumulatorList> result = seed_accumulator_list(context, side_map, std::span(&parser_state, 1));
  memo.emplace_back(side_map, result);
  return result;
}

bool side_map_lists_terminals(const TerminalsDisallowed& side_map, std::uint32_t s) {
  const ds::gss::TerminalSet* set = side_map.find(s);
  return set && !set->empty();
}

}  // namespace

// Returns true only for an address not seen before. A non-empty `spilled_` doubles as the mode
// flag: the 33rd distinct address moves the 32 inline ones into the hash set, and from then on
// `inline_` is no longer consulted.
bool VisitedSet::insert(const void* address) {
  if (!spilled_.empty()) return spilled_.insert(address).second;
  if (std::find(inline_.begin(), inline_.end(), address) != inline_.end()) return false;
  if (inline_.size() < 32) {
    inline_.push_back(address);
    return true;
  }
  spilled_.insert(inline_.begin(), inline_.end());
  inline_.clear();
  return spilled_.insert(address).second;
}

// A state past the end of the table is its own internal id.
std::uint32_t internal_tsid_of(const Constraint& record, std::uint32_t tokenizer_state) {
  return tokenizer_state < record.state_to_internal_tsid.size() ? record.state_to_internal_tsid[tokenizer_state]
                                                                 : tokenizer_state;
}

// The bit rows are used only when there is one for every state; otherwise the action rows decide.
// With 10 terminals, terminal 9 tests bit 9, 0xFFFFFFFF tests bit 10, and terminal 10 is rejected.
bool parser_state_can_act(const compiler::glr::GLRTable& table, std::uint32_t parser_state, std::uint32_t terminal) {
  if (table.advance_rows.size() == table.num_states) {
    if (parser_state >= table.advance_rows.size()) return false;
    std::uint64_t bit = terminal;
    if (terminal == 0xFFFFFFFFu) bit = table.num_terminals;
    else if (terminal >= table.num_terminals) return false;
    return table.advance_rows[parser_state].contains(bit);
  }
  if (parser_state >= table.action_rows.size()) return false;
  return compiler::glr::row_action(table.action_rows[parser_state], terminal) != nullptr;
}

// First unites the words of the forbidden terminals, then clears what a permitted terminal also
// covers: forbidden bits 0110 and permitted bits 0010 leave 0100. True guarantees n words with at
// least one bit set; after false, `removed` may be empty and must not be indexed.
static bool seed_removed_words(const SeedContext& context, const TerminalsDisallowed& side_map,
                               std::span<const std::uint32_t> parser_states, std::vector<std::uint64_t>& removed) {
  const Constraint& record = *context.state.constraint;
  const std::size_t n = record.seed_words ? record.seed_words->words.size() : 0;
  removed.clear();
  const ds::gss::TerminalSet* forbidden = side_map.find(context.tokenizer_state);
  if (n == 0 || !forbidden || forbidden->empty() || parser_states.empty()) return false;
  for (std::uint32_t t : *forbidden) {
    if (record.ignore_terminal == t || !some_state_can_act(record.table, parser_states, t)) continue;
    const DenseInternalMask* words = terminal_words(record, context.tokenizer_state, t);
    if (!words) continue;
    // Sized only when a forbidden terminal has words, so still being empty after the loop means
    // that none did.
    if (removed.empty()) removed.assign(n, 0);
    // A mask may be shorter than the seed; the words past its end stay as they are.
    for (std::size_t k = 0; k < std::min(n, words->size()); ++k) removed[k] |= (*words)[k];
  }
  if (removed.empty() || all_words_zero(removed)) return false;
  for (const auto& [f, weight] : record.possible_matches) {
    // The binary search needs the forbidden set in ascending order. The ignored terminal is left
    // out here as in the first loop, so it cannot restore tokens either.
    if (record.ignore_terminal == f || std::binary_search(forbidden->begin(), forbidden->end(), f)) continue;
    if (!some_state_can_act(record.table, parser_states, f)) continue;
    const DenseInternalMask* words = terminal_words(record, context.tokenizer_state, f);
    if (!words) continue;
    for (std::size_t k = 0; k < std::min(n, words->size()); ++k) removed[k] &= ~(*words)[k];
    // This loop only clears bits, so once all are gone no later terminal can change the answer.
    if (all_words_zero(removed)) return false;
  }
  return true;
}

std::optional<AccumulatorList> seed_accumulator_list(const SeedContext& context, const TerminalsDisallowed& side_map,
                                                     std::span<const std::uint32_t> parser_states) {
  const Constraint& record = *context.state.constraint;
  const std::size_t n = record.seed_words ? record.seed_words->words.size() : 0;
  if (n == 0) return std::nullopt;
  std::vector<std::uint64_t> removed;
  // The array is shared, not copied, when nothing is removed; new words are allocated only for a
  // real difference.
  if (!seed_removed_words(context, side_map, parser_states, removed)) return unchanged_seed(record, context.tsid);
  std::vector<std::uint64_t> kept(n);
  for (std::size_t k = 0; k < n; ++k) kept[k] = record.seed_words->words[k] & ~removed[k];
  return ds::gss::single_accumulator_or_none(context.tsid, std::move(kept));
}

bool seed_words_into(const SeedContext& context, const TerminalsDisallowed& side_map,
                     std::span<const std::uint32_t> parser_states, std::vector<std::uint64_t>& removed,
                     std::vector<std::uint64_t>& out) {
  const Constraint& record = *context.state.constraint;
  // Returns before touching `out`, which then still holds its earlier contents; callers should
  // read it only after true.
  if (!record.seed_words) return false;
  const std::vector<std::uint64_t>& seed = record.seed_words->words;
  out.assign(seed.begin(), seed.end());
  if (seed_removed_words(context, side_map, parser_states, removed))
    for (std::size_t k = 0; k < out.size(); ++k) out[k] &= ~removed[k];
  return !all_words_zero(out);
}

// A rest that is itself an interface has a single annotation, so it is seeded directly, without
// memo or conversion.
std::optional<WeightedGss> weighted_rest_for_top(const SeedContext& context, std::uint32_t v, const LeveledGss& rest) {
  if (rest->is_interface()) {
    std::optional<AccumulatorList> list = seed_accumulator_list(context, rest->interface().annotation, std::span(&v, 1));
    if (!list) return std::nullopt;
    return ds::gss::new_gss_root(rest->interface().lower, std::move(*list));
  }
  // Lives for this call only, because the cached lists hold for this v and context alone.
  SeedMemo memo;
  auto convert = [&](const TerminalsDisallowed& m) { return seed_accumulator_list_cached(m, memo, context, v); };
  std::optional<WeightedGss> out = ds::gss::weighted_gss_from_plain(rest, convert);
  // A conversion that leaves no stacks is reported as none, so callers need not test for an empty
  // root.
  if (!out || ds::gss::gss_is_empty(*out)) return std::nullopt;
  return out;
}

// False for a visited node means nothing new, not a fresh verdict. That is sound within one search
// because the first hit ends it, but a `visited` set must not be reused for a different `s`.
bool side_map_has_terminals(const LeveledGss& g, VisitedSet& visited, std::uint32_t s) {
  if (!visited.insert(g.get())) return false;
  if (g->is_interface()) return side_map_lists_terminals(g->interface().annotation, s);
  const auto& b = g->branch();
  if (b.end && side_map_lists_terminals(*b.end, s)) return true;
  // The callback returns false to stop at the first hit, and the negation turns that stopped walk
  // into true.
  return !b.children.for_each_pair([&](std::uint32_t, std::uint32_t, const LeveledGss& rest) {
    return !side_map_has_terminals(rest, visited, s);
  });
}

namespace {

// A node met again returns true because its bits were already ORed in and reported on the first
// visit.
bool accumulate_into(const Constraint& record, const WeightedGss& g, const ds::Weight& weight,
                     std::span<std::uint64_t> dense, VisitedSet& visited) {
  if (!visited.insert(g.get())) return true;
  bool direct = false;
  if (g->is_interface())
    return or_weight_token_sets_into_mask(record, weight, g->interface().annotation, &record.token_set_dense_words,
                                          dense, std::nullopt, direct);
  const auto& b = g->branch();
  bool untouched = true;
  if (b.end)
    untouched = or_weight_token_sets_into_mask(record, weight, *b.end, &record.token_set_dense_words, dense,
                                               std::nullopt, direct);
  b.children.for_each_pair([&](std::uint32_t, std::uint32_t, const WeightedGss& rest) {
    // The recursive call must stay left of `&&`; on the right it would be skipped as soon as one
    // rest had written something, and later rests would be lost.
    untouched = accumulate_into(record, rest, weight, dense, visited) && untouched;
  });
  return untouched;
}

}  // namespace

bool accumulate_final_weight_tokens(const Constraint& record, const WeightedGss& g, const ds::Weight& weight,
                                    std::span<std::uint64_t> dense) {
  // A fresh set for each call, since the same nodes must be walked again for another weight.
  VisitedSet visited;
  return accumulate_into(record, g, weight, dense, visited);
}

}  // namespace quarvel::runtime::mask
