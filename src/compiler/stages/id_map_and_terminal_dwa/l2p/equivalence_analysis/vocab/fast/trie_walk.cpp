/*
 * Turns a sorted run of tokens into one signature per token by walking a DFA from a batch of start
 * states and reusing the walk of the prefix shared with the previous token. trie_walk_chunk resets
 * the scratch, pops back to the common prefix, calls byte_step for the remaining bytes, then
 * finishes on a cheap path if no start has emitted an output, or through collect_trie_targets and
 * dirty_finish. These steps share the scratch and one undo log per byte, so pop_walk_levels must
 * undo a level before that level is cleared and walked again.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/trie_walk.hpp"

#include <algorithm>
#include <chrono>

#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;

using platform::ms_since;

// The per-position counts of (start, output) pairs emitted at a position:
// a later emission of the same output adds its position and keeps the
// earlier one, which still ends a lexeme.
struct PositionCounts {
  // position_counts has one row of `outputs` cells per position, and position_distinct[p] is the
  // number of nonzero cells in row p. Both change together here, so a position can be tested for
  // emissions without reading its row.
  TrieWalkScratch& scratch;
  void add(std::uint64_t p, std::uint64_t o) {
    if (scratch.position_counts[p * scratch.outputs + o]++ == 0) ++scratch.position_distinct[p];
  }
  // Must undo an earlier add of the same pair. If two starts emit output 3 at position 4, the cell
  // goes from 2 to 1 to 0, and position_distinct[4] drops on the second removal.
  void remove(std::uint64_t p, std::uint64_t o) {
    if (--scratch.position_counts[p * scratch.outputs + o] == 0) --scratch.position_distinct[p];
  }
};

// Moves the starts in `parent` over byte c, where p is the number of token bytes consumed
// including c. What it changes in the scratch goes into the level's logs. A start that dies or
// finishes is left out of level.active, so deeper bytes do not visit it.
void byte_step(const VocabWalkDfa& dfa, TrieWalkScratch& scratch, std::span<const std::uint32_t> parent,
               WalkLevel& level, std::uint8_t c, std::uint32_t p, TrieWalkCounters& counters, bool profiling) {
  const std::uint64_t outputs = scratch.outputs, stride = scratch.stride();
  const std::vector<ByteSet>& loops = *dfa.self_loop_bytes;
  PositionCounts counts{scratch};
  bool step_first_emission = false;
  for (const std::uint32_t k : parent) {
    const std::uint64_t x = scratch.cur_state[k];
    // Both tests are needed: a self-loop on a state with outputs still moves the last emission to
    // p, while without outputs nothing changes and nothing has to be logged.
    if (dfa.final_outputs[x].empty() && loops[x].contains(c)) {
      level.active.push_back(k);
      if (profiling) ++counters.dfs_noop_self_loops;
      continue;
    }
    const std::uint32_t y = dfa.step(x, c);
    // Logged before the branches below, so a start that dies or finishes on this byte gets its old
    // state back too.
    level.state_log.emplace_back(k, x);
    if (y == NO_TARGET) {
      scratch.cur_state[k] = NO_STATE64;
      if (profiling) ++counters.dfs_dead_transitions, ++counters.dfs_dead_without_new_dirty;
      continue;
    }
    if (y >= dfa.state_count) internal_stop("index out of bounds: walk state beyond the analysis DFA");
    scratch.cur_state[k] = y;
    bool first_emission = false;
    for (const std::uint32_t o : dfa.final_outputs[y]) {
      if (o >= outputs) continue;
      const std::uint64_t e = std::uint64_t{k} * outputs + o;
      const std::uint32_t q = scratch.last_emission[e];
      if (q == NO_POSITION) {
        const std::uint64_t word = std::uint64_t{k} * stride + o / 64;
        // The same word may be logged twice in one step. If outputs 1 and 2 are first emitted
        // together into an empty word, the log holds 0, then 2; undoing from the back writes 2,
        // then 0, the original value.
        level.emitted_log.emplace_back(word, scratch.emitted[word]);
        // A start becomes dirty once on a path, at its first output. `dirty` answers lookups by
        // start and dirty_bits lets dirty_finish scan 64 starts at a time, so the two must agree.
        if (!scratch.dirty[k]) {
          level.dirty_log.push_back(k);
          scratch.dirty[k] = 1;
          scratch.dirty_bits[k / 64] |= std::uint64_t{1} << (k % 64);
          if (profiling) ++counters.dfs_new_dirty_states;
        }
        scratch.emitted[word] |= std::uint64_t{1} << (o % 64);
        level.emission_log.emplace_back(e, NO_POSITION);
        counts.add(p, o);
        first_emission = true;
        if (profiling) ++counters.dfs_new_dirty_groups;
      } else {
        level.emission_log.emplace_back(e, q);
        // q equals p when final_outputs[y] names the same output twice. The pair is already
        // counted at p, and pop_walk_levels skips its removal by the same comparison.
        if (q != p) {
          counts.add(p, o);
          if (q != 0) {
            // With an output emitted at position 2 and again at 5, last_emission becomes 5, this
            // list gains (output, 2), and both positions keep their count.
            scratch.earlier_emissions[k].emplace_back(o, q);
            level.earlier_log.push_back(k);
          }
        }
      }
      scratch.last_emission[e] = p;
    }
    step_first_emission = step_first_emission || first_emission;
    // Tested after the outputs are recorded, since a finished state may emit on arrival. The start
    // then counts as dead for the rest of the token.
    if (dfa.finished[y]) {
      scratch.cur_state[k] = NO_STATE64;
      if (profiling) {
        ++counters.dfs_dead_transitions;
        if (!first_emission) ++counters.dfs_dead_without_new_dirty;
      }
      continue;
    }
    level.active.push_back(k);
  }
  if (profiling) {
    ++counters.dfs_steps;
    counters.dfs_states_visited += parent.size();
    if (!step_first_emission) ++counters.dfs_steps_without_new_dirty;
  }
}

// The targets of the current prefix: every position holding an emission,
// with the outputs emitted there.
void collect_trie_targets(TrieWalkScratch& scratch, std::uint64_t n) {
  // A lone target is kept in the single_* fields and target_map stays empty; with two or more,
  // target_map holds them all and the single_* fields are reset.
  scratch.target_map.clear();
  scratch.targets.clear();
  scratch.single_target_ids.clear();
  scratch.single_target_position = NO_STATE64;
  for (std::uint64_t p = 1; p <= n; ++p) {
    if (scratch.position_distinct[p] == 0) continue;
    OutputIds ids;
    const std::uint32_t* row = scratch.position_counts.data() + p * scratch.outputs;
    for (std::uint64_t o = 0; o < scratch.outputs; ++o)
      if (row[o] != 0) ids.push_back(static_cast<std::uint32_t>(o));
    if (scratch.targets.empty()) {
      scratch.single_target_position = p;
      scratch.single_target_ids = std::move(ids);
    } else {
      // The first target moves into the map when the second appears. For targets 2, 5 and 7, the
      // visit to 5 stores both 2 and 5, and the visit to 7 stores just 7.
      if (scratch.targets.size() == 1) scratch.target_map.emplace(scratch.single_target_position, scratch.single_target_ids);
      scratch.target_map.emplace(p, std::move(ids));
    }
    scratch.targets.push_back(p);
  }
  if (scratch.targets.size() > 1) {
    scratch.single_target_position = NO_STATE64;
    scratch.single_target_ids.clear();
  }
}

// Hashes the batch's end states, with dirty starts contributing dirty_start_value instead of their
// state's value. The dense form folds all b starts in order; the sparse form patches a plain state
// hash.
std::uint64_t dirty_finish(const VocabWalkDfa& dfa, TrieWalkScratch& scratch, std::uint64_t b, bool sparse) {
  if (!sparse) {
    std::uint64_t h = BATCH_HASH_START;
    for (std::uint64_t i = 0; i < b; ++i)
      h = h * BATCH_HASH_MULTIPLIER +
          (scratch.dirty[i] ? dirty_start_value(dfa, scratch, i, false) : dfa.value_of(scratch.cur_state[i]));
    return h;
  }
  // In a batch of 3 with multiplier M the weights are M*M, M and 1, so replacing one start's value
  // shifts the hash by (new - old) * weight. Unsigned wraparound keeps this exact when new is
  // smaller than old.
  std::uint64_t h = batch_state_hash(dfa, b, scratch.cur_state);
  for (std::uint64_t w = 0; w < (b + 63) / 64; ++w) {
    // Visits set bits from the lowest up; bits & (bits - 1) drops the one just handled.
    for (std::uint64_t bits = scratch.dirty_bits[w]; bits != 0; bits &= bits - 1) {
      const std::uint64_t k = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
      if (k >= b) break;
      h += (dirty_start_value(dfa, scratch, k, false) - dfa.value_of(scratch.cur_state[k])) * scratch.weights[k];
    }
  }
  return h;
}

}  // namespace

bool vocab_sparse_finish_setting() {
  // Read once per process; later changes to the setting have no effect.
  static const bool off = vocab_flag_on(platform::read_setting("QUARVEL_DISABLE_VOCAB_SPARSE_DIRTY_FINISH"));
  return !off;
}

// Empties the logs but keeps their capacity, so a level walked again for another token rarely
// allocates. It undoes nothing: the level must have been popped first.
void WalkLevel::clear() {
  active.clear();
  state_log.clear();
  emission_log.clear();
  emitted_log.clear();
  earlier_log.clear();
  dirty_log.clear();
}

// Adds up per-chunk counters. A counter added to the struct must be added here too, or its value
// is lost when chunks are merged. Times from parallel chunks are summed, so they can exceed the
// elapsed time.
TrieWalkCounters& TrieWalkCounters::operator+=(const TrieWalkCounters& o) {
  dfs_step_ms += o.dfs_step_ms;
  collect_targets_ms += o.collect_targets_ms;
  single_target_suffix_ms += o.single_target_suffix_ms;
  multi_target_suffix_ms += o.multi_target_suffix_ms;
  finish_signature_ms += o.finish_signature_ms;
  dfs_steps += o.dfs_steps;
  dfs_steps_without_new_dirty += o.dfs_steps_without_new_dirty;
  dfs_states_visited += o.dfs_states_visited;
  dfs_dead_transitions += o.dfs_dead_transitions;
  dfs_dead_without_new_dirty += o.dfs_dead_without_new_dirty;
  dfs_new_dirty_groups += o.dfs_new_dirty_groups;
  dfs_new_dirty_states += o.dfs_new_dirty_states;
  dfs_noop_self_loops += o.dfs_noop_self_loops;
  clean_tokens += o.clean_tokens;
  dirty_tokens += o.dirty_tokens;
  single_target_tokens += o.single_target_tokens;
  multi_target_tokens += o.multi_target_tokens;
  total_targets += o.total_targets;
  return *this;
}

// Handles levels[from - 1] down to levels[to] and leaves the logs filled, so popping the same
// level twice would corrupt the tables. trie_walk_chunk clears a level just before walking it
// again.
void pop_walk_levels(TrieWalkScratch& scratch, std::vector<WalkLevel>& levels, std::size_t from, std::size_t to) {
  PositionCounts counts{scratch};
  for (std::size_t d = from; d > to; --d) {
    WalkLevel& level = levels[d - 1];
    // Backwards, because one cell can be logged more than once in a level and its oldest value
    // must be written last. The current last_emission gives the position to uncount, so it is read
    // before being overwritten.
    for (auto it = level.emission_log.rbegin(); it != level.emission_log.rend(); ++it) {
      const auto [e, v] = *it;
      const std::uint64_t o = e % scratch.outputs;
      const std::uint32_t u = scratch.last_emission[e];
      if (v != u && u != 0 && u != NO_POSITION) counts.remove(u, o);  // the earlier one was never removed
      scratch.last_emission[e] = v;
    }
    for (auto it = level.earlier_log.rbegin(); it != level.earlier_log.rend(); ++it)
      scratch.earlier_emissions[*it].pop_back();
    for (auto it = level.emitted_log.rbegin(); it != level.emitted_log.rend(); ++it) scratch.emitted[it->first] = it->second;
    for (auto it = level.dirty_log.rbegin(); it != level.dirty_log.rend(); ++it) {
      scratch.dirty[*it] = 0;
      scratch.dirty_bits[*it / 64] &= ~(std::uint64_t{1} << (*it % 64));
    }
    for (auto it = level.state_log.rbegin(); it != level.state_log.rend(); ++it) scratch.cur_state[it->first] = it->second;
  }
}

// Resets the tables indexed by start, but takes last_emission and earlier_emissions as the
// previous use left them; that is why the final pop is needed.
TrieWalkChunkResult trie_walk_chunk(const VocabWalkDfa& dfa, std::span<const std::string_view> tokens,
                                    std::span<const std::uint64_t> chunk, std::span<const std::uint64_t> batch,
                                    TrieWalkScratch& scratch, WalkStorage& storage, bool profiling,
                                    bool sparse_finish) {
  TrieWalkChunkResult result;
  TrieWalkCounters& counters = result.counters;
  const std::uint64_t b = batch.size(), outputs = scratch.outputs;
  if (scratch.cur_state.size() < b) internal_stop("index out of bounds: walk scratch shorter than the batch");
  if (outputs != dfa.output_count) internal_stop("walk scratch built for another output count");
  std::copy(batch.begin(), batch.end(), scratch.cur_state.begin());
  storage.root.clear();
  std::fill_n(scratch.emitted.begin(), b * scratch.stride(), 0);
  std::fill_n(scratch.dirty.begin(), b, 0);
  std::fill_n(scratch.dirty_bits.begin(), (b + 63) / 64, 0);
  // weights[i] is the multiplier raised to b - 1 - i, the factor start i gets in the batch hash.
  // It depends on b alone, so batches of equal length reuse it.
  if (scratch.weights.size() != b) {
    scratch.weights.resize(b);
    std::uint64_t w = 1;
    for (std::uint64_t i = b; i-- > 0;) {
      scratch.weights[i] = w;
      w *= BATCH_HASH_MULTIPLIER;
    }
  }
  // The hash of a batch whose starts are all dead; the clean path below corrects it at the live
  // starts instead of folding the whole batch.
  std::uint64_t all_dead = BATCH_HASH_START;
  for (std::uint64_t i = 0; i < b; ++i) all_dead = all_dead * BATCH_HASH_MULTIPLIER + dfa.dead_value;
  for (std::uint64_t i = 0; i < b; ++i) {
    const std::uint64_t s = batch[i];
    if (s >= dfa.state_count) internal_stop("index out of bounds: walk state beyond the analysis DFA");
    // A start that is already finished stays out of the root list, so no byte is ever stepped from
    // it.
    if (dfa.finished[s]) {
      scratch.cur_state[i] = NO_STATE64;
    } else {
      storage.root.push_back(static_cast<std::uint32_t>(i));
    }
  }
  std::size_t longest = 0;
  for (const std::uint64_t t : chunk) {
    if (t >= tokens.size()) internal_stop("index out of bounds: chunk token beyond the token list");
    longest = std::max(longest, tokens[t].size());
  }
  // Positions are stored in 32 bits and NO_POSITION marks the absence of one, so no real position
  // may reach it.
  if (longest >= NO_POSITION) internal_stop("index out of bounds: token longer than the walk positions");
  scratch.position_counts.assign((longest + 1) * outputs, 0);
  scratch.position_distinct.assign(longest + 1, 0);
  // Grown before the walk, because references to levels are held while stepping and a resize would
  // invalidate them.
  if (storage.levels.size() < longest) storage.levels.resize(longest);
  std::vector<WalkLevel>& levels = storage.levels;

  result.signatures.reserve(chunk.size());
  std::string_view previous;
  // Sum of dirty_log sizes along the current path, which is the number of dirty starts. It is kept
  // in step with pops and pushes, so testing for a clean token needs no scan.
  std::uint64_t path_dirty = 0;
  for (const std::uint64_t t : chunk) {
    const std::string_view token = tokens[t];
    Clock::time_point clock = profiling ? Clock::now() : Clock::time_point{};
    // After "cart", the token "care" shares 3 bytes: one level is popped and one walked. A
    // repeated token pops and walks nothing. Chunk order affects how much is shared, not the
    // signatures.
    const std::size_t limit = std::min(previous.size(), token.size());
    std::size_t m = 0;
    while (m < limit && previous[m] == token[m]) ++m;
    if (m < previous.size()) {
      for (std::size_t d = m; d < previous.size(); ++d) path_dirty -= levels[d].dirty_log.size();
      pop_walk_levels(scratch, levels, previous.size(), m);
    }
    for (std::size_t d = m; d < token.size(); ++d) {
      WalkLevel& level = levels[d];
      level.clear();
      const std::span<const std::uint32_t> parent = d == 0 ? storage.root : levels[d - 1].active;
      // Positions are 1-based: d + 1 bytes have been consumed after this step.
      byte_step(dfa, scratch, parent, level, static_cast<std::uint8_t>(token[d]), static_cast<std::uint32_t>(d + 1),
                counters, profiling);
      path_dirty += level.dirty_log.size();
    }
    if (profiling) counters.dfs_step_ms += ms_since(clock);

    std::uint64_t signature = 0;
    if (path_dirty == 0) {
      if (profiling) clock = Clock::now(), ++counters.clean_tokens;
      const std::vector<std::uint32_t>& live = token.empty() ? storage.root : levels[token.size() - 1].active;
      // Starts missing from `live` are dead and already counted in all_dead, so the cost follows
      // the live starts, not the batch size.
      signature = all_dead;
      for (const std::uint32_t k : live)
        signature += (dfa.state_values[scratch.cur_state[k]] - dfa.dead_value) * scratch.weights[k];
      if (profiling) counters.finish_signature_ms += ms_since(clock);
    } else {
      if (profiling) clock = Clock::now(), ++counters.dirty_tokens;
      // Targets go into the scratch first, since suffix_position_signatures and then dirty_finish
      // work from that same scratch.
      collect_trie_targets(scratch, token.size());
      if (profiling) {
        counters.collect_targets_ms += ms_since(clock);
        counters.total_targets += scratch.targets.size();
        clock = Clock::now();
      }
      suffix_position_signatures(dfa, token, scratch);
      if (profiling && scratch.targets.size() == 1) {
        counters.single_target_suffix_ms += ms_since(clock);
        ++counters.single_target_tokens;
      } else if (profiling && !scratch.targets.empty()) {
        counters.multi_target_suffix_ms += ms_since(clock);
        ++counters.multi_target_tokens;
      }
      if (profiling) clock = Clock::now();
      signature = dirty_finish(dfa, scratch, b, sparse_finish);
      if (profiling) counters.finish_signature_ms += ms_since(clock);
    }
    result.signatures.emplace_back(t, signature);
    previous = token;
  }
  // Undoes the last token's path, so emissions and position counts return to their state before
  // the call.
  pop_walk_levels(scratch, levels, previous.size(), 0);
  return result;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
