/*
 * Computes per-start values of a token by walking it directly from each start state, and folds
 * them into a batch signature or writes them to a row. The walk records emissions in the scratch,
 * the emitting positions are gathered as targets, `suffix_position_signatures` turns these into
 * signatures, and only then can the values of emitting starts be hashed. Hashing also clears the
 * emission entries, so the next token finds the scratch ready. Skipping that last step would leak
 * old positions into the next walk.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signatures.hpp"

#include <algorithm>

#include <cctype>

#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Mixer = SignatureMixer;

// Ids at or beyond the mask's length count as not masked, and the length test comes first so that
// `contains` is not asked about them.
bool in_walk_mask(const ds::BitSet& mask, std::uint64_t o) { return o < mask.len && mask.contains(o); }

void check_state(const VocabWalkDfa& dfa, std::uint64_t s) {
  if (s >= dfa.state_count) internal_stop("index out of bounds: walk state beyond the analysis DFA");
}

// The signature of position p as the dirty start values read it.
std::uint64_t position_signature(const TrieWalkScratch& scratch, std::uint64_t p) {
  return p < scratch.position_signatures.size() ? scratch.position_signatures[p] : 0;
}

// Keeps the latest position per output and moves the one it replaces to the earlier emissions. If
// output 0 is emitted at positions 1 and 2, the first sets the dirty flag, the bit and last = 1;
// the second stores (0, 1) as earlier and sets last = 2. A repeat of the same output at the same
// position adds nothing.
void record_emission(const VocabWalkDfa& dfa, TrieWalkScratch& scratch, std::uint64_t k, std::uint64_t state,
                     std::uint32_t position) {
  for (std::uint32_t o : dfa.final_outputs[state]) {
    if (o >= scratch.outputs) continue;
    std::uint32_t& last = scratch.last_emission[k * scratch.outputs + o];
    if (last == NO_POSITION) {
      scratch.dirty[k] = 1;
      scratch.emitted_of(k)[o / 64] |= std::uint64_t{1} << (o % 64);
    } else if (last != position) {
      scratch.earlier_emissions[k].emplace_back(o, last);
    }
    last = position;
  }
}

void walk_token_group(const VocabWalkDfa& dfa, TrieWalkScratch& scratch, std::string_view token, std::uint64_t from,
                      std::uint64_t count) {
  scratch.live.clear();
  const std::uint64_t stride = std::max<std::uint64_t>(scratch.words, 1);
  // The bits and flags of this group are cleared here, but `last_emission` is not: it must already
  // hold `NO_POSITION`, or an old position would be taken for an earlier emission of this token.
  std::fill(scratch.emitted.begin() + from * stride, scratch.emitted.begin() + (from + count) * stride, 0);
  std::fill(scratch.dirty.begin() + from, scratch.dirty.begin() + from + count, 0);
  for (std::uint64_t i = from; i < from + count; ++i) {
    const std::uint64_t s = scratch.cur_state[i];
    if (s == NO_STATE64) continue;
    check_state(dfa, s);
    // Starts that are finished or have no move on the first byte end without a state and never
    // enter the live list. With an empty token the unfinished starts simply keep their state.
    if (dfa.finished[s]) {
      scratch.cur_state[i] = NO_STATE64;
    } else if (!token.empty() && dfa.step(s, static_cast<std::uint8_t>(token[0])) == NO_TARGET) {
      scratch.cur_state[i] = NO_STATE64;
    } else {
      scratch.live.push_back(static_cast<std::uint32_t>(i));
    }
  }
  if (token.empty()) return;
  // Position t is the number of bytes consumed, so emissions have positions from 1 to the token's
  // length. The live list is compacted in place: `kept` cannot overtake the read position, and the
  // order of the survivors stays the same.
  for (std::size_t t = 1; t <= token.size() && !scratch.live.empty(); ++t) {
    const auto c = static_cast<std::uint8_t>(token[t - 1]);
    std::size_t kept = 0;
    for (std::uint32_t k : scratch.live) {
      const std::uint32_t y = dfa.step(scratch.cur_state[k], c);
      if (y == NO_TARGET) {
        scratch.cur_state[k] = NO_STATE64;
        continue;
      }
      check_state(dfa, y);
      scratch.cur_state[k] = y;
      // Recorded before the finished test, so a walk that ends in a finished state still counts
      // the outputs emitted there.
      record_emission(dfa, scratch, k, y, static_cast<std::uint32_t>(t));
      if (dfa.finished[y]) {
        scratch.cur_state[k] = NO_STATE64;
        continue;
      }
      scratch.live[kept++] = k;
    }
    scratch.live.resize(kept);
  }
}

// Raising the generation makes all marks stale without touching them. At the largest value the
// marks are zeroed and counting restarts at 1, since 0 stands for never marked and an old mark
// could otherwise match again.
void bump_generation(TrieWalkScratch& scratch) {
  if (scratch.generation == 0xFFFFFFFFu) {
    std::fill(scratch.dedup_marks.begin(), scratch.dedup_marks.end(), 0);
    scratch.generation = 1;
  } else {
    ++scratch.generation;
  }
}

// Collects which outputs were emitted at which position, without duplicates. While just one
// position is known, its ids stay in a flat list with generation marks; a second position switches
// to the map. For (p 2, o 0), (p 2, o 3), (p 5, o 0) the list holds 0 and 3, then the map holds 2
// with {0, 3} and 5 with {0}.
void add_direct_target(TrieWalkScratch& scratch, std::uint64_t n, std::uint32_t o, std::uint32_t p) {
  if (p == 0 || p == NO_POSITION || p > n) return;
  if (scratch.targets.empty()) {
    scratch.targets = {p};
    scratch.single_target_position = p;
    scratch.single_target_ids.clear();
    bump_generation(scratch);
    scratch.dedup_marks[o] = scratch.generation;
    scratch.single_target_ids.push_back(o);
  } else if (scratch.targets.size() == 1 && scratch.target_map.empty() && p == scratch.single_target_position) {
    if (scratch.dedup_marks[o] != scratch.generation) scratch.single_target_ids.push_back(o);
    scratch.dedup_marks[o] = scratch.generation;
  } else {
    // The first position's ids move into the map before the new position is added, because a
    // nonempty map becomes the sole source for the suffix signatures.
    if (scratch.target_map.empty() && scratch.single_target_position != NO_STATE64)
      scratch.target_map.emplace(scratch.single_target_position, scratch.single_target_ids);
    auto [it, fresh] = scratch.target_map.try_emplace(p);
    if (fresh) scratch.targets.push_back(p);
    if (std::find(it->second.begin(), it->second.end(), o) == it->second.end()) it->second.push_back(o);
  }
}

void collect_direct_targets(TrieWalkScratch& scratch, std::uint64_t n, std::uint64_t from, std::uint64_t count) {
  if (scratch.outputs == 0) return;
  for (std::uint64_t i = from; i < from + count; ++i) {
    if (!scratch.dirty[i]) continue;
    const std::uint64_t* words = scratch.emitted_of(i);
    for (std::uint64_t w = 0; w < scratch.words; ++w) {
      for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        // Bit 3 of word 1 is output 67; `bits &= bits - 1` then drops the lowest set bit, so
        // outputs come in ascending order.
        const auto o = static_cast<std::uint32_t>(w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
        add_direct_target(scratch, n, o, scratch.last_emission[i * scratch.outputs + o]);
      }
    }
    for (const auto& [o, p] : scratch.earlier_emissions[i]) add_direct_target(scratch, n, o, p);
  }
}

// Leaves end states and emissions in the scratch and the targets of the whole batch in one
// collection. Targets are cleared once, before the groups, so they add up across groups.
void walk_token_direct(const VocabWalkDfa& dfa, TrieWalkScratch& scratch, std::string_view token,
                       std::span<const std::uint64_t> batch, std::uint64_t group) {
  const std::uint64_t b = batch.size();
  scratch.targets.clear();
  if (b == 0) return;
  if (b > scratch.cur_state.size()) internal_stop("index out of bounds: walk scratch shorter than the batch");
  std::copy(batch.begin(), batch.end(), scratch.cur_state.begin());
  scratch.target_map.clear();
  scratch.single_target_position = NO_STATE64;
  scratch.single_target_ids.clear();
  if (group == 0) internal_stop("vocabulary walk group size must not be zero");
  // With 300 starts and a group of 128 the groups hold 128, 128 and 44. A group of 0 is stopped
  // above, since the loop would not advance.
  const std::uint64_t g = std::min(group, b);
  for (std::uint64_t from = 0; from < b; from += g) {
    const std::uint64_t count = std::min(g, b - from);
    walk_token_group(dfa, scratch, token, from, count);
    collect_direct_targets(scratch, token.size(), from, count);
  }
}

// Walks the token, then turns each start index into its value, resetting
// the scratch on the way.
template <class Sink>
void start_values(const VocabWalkDfa& dfa, std::string_view token, std::span<const std::uint64_t> batch,
                  std::uint64_t group, TrieWalkScratch& scratch, Sink&& sink) {
  // The order matters: the walk supplies the targets, the position signatures are built from them,
  // and dirty values read those signatures. The sink gets the indices in ascending order, which
  // the batch hash depends on.
  walk_token_direct(dfa, scratch, token, batch, group);
  suffix_position_signatures(dfa, token, scratch);
  for (std::uint64_t i = 0; i < batch.size(); ++i)
    sink(i, scratch.dirty[i] ? dirty_start_value(dfa, scratch, i, true) : dfa.value_of(scratch.cur_state[i]));
}

}  // namespace

bool vocab_flag_on(const std::optional<std::string>& value) {
  if (!value || !platform::is_valid_utf8(*value)) return false;
  std::string word(platform::trim_unicode_space(*value));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(word.empty() || word == "0" || word == "false");
}

// Hashes the end state first, then the last emissions by ascending output id, then the earlier
// ones in walk order. This fixed order gives equal emissions equal hashes.
std::uint64_t dirty_start_value(const VocabWalkDfa& dfa, TrieWalkScratch& scratch, std::uint64_t k, bool reset) {
  std::uint64_t h = Mixer::update(Mixer::INITIAL, dfa.value_of(scratch.cur_state[k]));
  std::uint64_t* words = scratch.emitted_of(k);
  for (std::uint64_t w = 0; w < scratch.words; ++w) {
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      const std::uint64_t o = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
      // Only entries whose bit is set are reset, which avoids clearing the start's whole row of
      // outputs.
      std::uint32_t& p = scratch.last_emission[k * scratch.outputs + o];
      if (p != 0 && p != NO_POSITION) h = Mixer::update(Mixer::update(h, o), position_signature(scratch, p));
      if (reset) p = NO_POSITION;
    }
    if (reset) words[w] = 0;
  }
  for (const auto& [o, p] : scratch.earlier_emissions[k])
    if (p != 0 && p != NO_POSITION) h = Mixer::update(Mixer::update(h, o), position_signature(scratch, p));
  if (reset) scratch.earlier_emissions[k].clear();
  if (reset) scratch.dirty[k] = 0;
  return Mixer::finish(h);
}

// Rows are indexed by start times `outputs` or `stride()`, neither of which changes here, so
// growing appends rows and leaves existing ones in place. Tables sized by outputs alone need no
// change.
void TrieWalkScratch::reserve_batch(std::uint64_t b) {
  if (cur_state.size() >= b) return;
  batch = b;
  cur_state.resize(b, 0);
  last_emission.resize(b * outputs, NO_POSITION);
  earlier_emissions.resize(b);
  dirty.resize(b, 0);
  dirty_bits.resize((b + 63) / 64, 0);
  emitted.resize(b * stride(), 0);
}

TrieWalkScratch::TrieWalkScratch(std::uint64_t batch_size, std::uint64_t output_count)
    : batch(batch_size), outputs(output_count), words((output_count + 63) / 64) {
  cur_state.assign(batch, NO_STATE64);
  last_emission.assign(batch * outputs, NO_POSITION);
  earlier_emissions.assign(batch, {});
  dirty.assign(batch, 0);
  dirty_bits.assign((batch + 63) / 64, 0);
  emitted.assign(batch * stride(), 0);
  dedup_marks.assign(outputs, 0);
  emission_steps.assign(outputs, NO_POSITION);
}

// Without a mask, or with an empty one, this is the state's own value. Otherwise just the future
// outputs outside the mask count: under a mask of {5}, states with futures [2, 5, 9] and [2, 9]
// both keep [2, 9] and get the same signature. A missing state gets the dead value.
std::uint64_t state_class_signature(const VocabWalkDfa& dfa, std::uint64_t state, const ds::BitSet* mask) {
  if (mask == nullptr || mask->is_empty()) return dfa.value_of(state);
  if (state == NO_STATE64 || state >= dfa.future_outputs.size()) return dfa.dead_value;
  OutputList kept;
  for (std::uint32_t o : dfa.future_outputs[state])
    if (!in_walk_mask(*mask, o)) kept.push_back(o);
  std::uint64_t inner = Mixer::update(Mixer::update(Mixer::INITIAL, 1), kept.size());
  for (std::uint32_t o : kept) inner = Mixer::update(inner, o);
  return Mixer::mix({2, Mixer::finish(inner)});
}

// Folds values as h * K + v modulo 2^64, so three values give S*K^3 + v0*K^2 + v1*K + v2 and their
// order matters. It equals the direct token signature when no start emitted and the end states are
// `states`.
std::uint64_t batch_state_hash(const VocabWalkDfa& dfa, std::uint64_t count, std::span<const std::uint64_t> states) {
  std::uint64_t h = BATCH_HASH_START;
  for (std::uint64_t i = 0; i < count; ++i) h = h * BATCH_HASH_MULTIPLIER + dfa.value_of(states[i]);
  return h;
}

std::uint64_t token_signature_direct(const VocabWalkDfa& dfa, std::string_view token,
                                     std::span<const std::uint64_t> batch, std::uint64_t group,
                                     TrieWalkScratch& scratch) {
  std::uint64_t h = BATCH_HASH_START;
  start_values(dfa, token, batch, group, scratch,
               [&](std::uint64_t, std::uint64_t v) { h = h * BATCH_HASH_MULTIPLIER + v; });
  return h;
}

void token_state_row(const VocabWalkDfa& dfa, std::string_view token, std::span<const std::uint64_t> batch,
                     std::uint64_t group, TrieWalkScratch& scratch, std::span<std::uint64_t> row) {
  // A longer row is accepted and its tail left untouched, so callers can reuse one full-width row
  // for a narrower last batch.
  if (row.size() < batch.size()) internal_stop("index out of bounds: token state row shorter than the batch");
  start_values(dfa, token, batch, group, scratch, [&](std::uint64_t i, std::uint64_t v) { row[i] = v; });
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
