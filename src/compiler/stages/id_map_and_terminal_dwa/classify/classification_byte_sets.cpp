/*
 * Walks the lexer's states and turns their accepted terminals, possible futures and transitions
 * into bit rows, edge lists and per-terminal byte sets. The walk in `classify_bytesets` gathers
 * rows by byte, which are transposed into sets by terminal once it has ended; the reverse index
 * also needs the finished edge lists, while first bytes come from a separate step out of state 0.
 * The cell runs this build once for all its callers. `FusedSubsetDfa::intern` works apart from
 * that: it numbers state sets and grows its tables in step with the numbers.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "automata/lexer/tokenizer.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using automata::lexer::DFA;
using automata::lexer::DfaState;
using Clock = std::chrono::steady_clock;

using platform::ms_since;

// Sets the members of `set` that fall in the `w_count` words of `row`.
void or_into_row(const automata::lexer::GroupSet& set, std::uint64_t* row, std::size_t w_count) {
  set.for_each([&](std::uint64_t g) {
    if (g / 64 < w_count) row[g / 64] |= std::uint64_t{1} << (g % 64);
  });
}

template <typename F>
void for_each_id_below(const automata::lexer::GroupSet& set, std::uint32_t limit, F&& f) {
  set.for_each([&](std::uint64_t t) {
    if (t < limit) f(static_cast<std::uint32_t>(t));
  });
}

// Word rows of 256 bytes x W words, transposed into per-terminal byte sets.
void transpose_rows(const std::vector<std::uint64_t>& rows, std::size_t w_count, std::uint32_t n,
                    std::vector<ByteSet256>& out) {
  for (std::size_t b = 0; b < 256; ++b) {
    for (std::size_t w = 0; w < w_count; ++w) {
      std::uint64_t bits = rows[b * w_count + w];
      // Visits only the set bits: the lowest one is found and then cleared by `bits & (bits - 1)`,
      // so 0b1010 in word 1 yields ids 65 and 67.
      while (bits) {
        const std::uint64_t t = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        // `or_into_row` cuts off at whole words, so with n = 70 a row of two words can still carry
        // id 100, while `out` has only 70 entries.
        if (t < n) l1::byte_set_insert(out[t], static_cast<std::uint8_t>(b));
      }
    }
  }
}

// Groups each byte's edges by target, first counting and then filling. Edges (0,5), (1,7), (2,5)
// give targets [5,7], offsets [0,2,3] and sources [0,2,1]: the sources of targets[i] run from
// offsets[i] up to offsets[i+1]. A byte without edges keeps all three lists empty, without even
// the leading 0 in `offsets`.
void build_reverse_index(ClassificationByteSets& sets, std::uint32_t s_count) {
  std::vector<std::uint32_t> stamps(s_count, 0), slot(s_count, 0);
  std::uint32_t stamp = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    const auto& edges = sets.byte_edges[b];
    if (edges.empty()) continue;
    if (stamp == UINT32_MAX) {
      std::fill(stamps.begin(), stamps.end(), 0);
      stamp = 0;
    }
    // A slot counts only if its target's stamp equals the current one, so moving to the next byte
    // drops the old slots without clearing the array.
    ++stamp;
    ByteReverseIndex& index = sets.byte_reverse_index[b];
    std::vector<std::uint32_t> counts;
    for (const auto& [source, target] : edges) {
      if (stamps[target] != stamp) {
        stamps[target] = stamp;
        slot[target] = static_cast<std::uint32_t>(index.targets.size());
        index.targets.push_back(target);
        counts.push_back(0);
      }
      ++counts[slot[target]];
    }
    index.offsets.assign(1, 0);
    for (std::uint32_t c : counts) index.offsets.push_back(index.offsets.back() + c);
    index.sources.assign(edges.size(), 0);
    std::vector<std::uint32_t> fill(index.offsets.begin(), index.offsets.end() - 1);
    for (const auto& [source, target] : edges) index.sources[fill[slot[target]]++] = source;
  }
}

// Credits each byte to the terminals that are accepted or still possible after one step on it from
// the closure of state 0.
void add_first_bytes(const DFA& dfa, std::uint32_t n, ClassificationByteSets& sets) {
  if (dfa.states.empty()) return;
  const std::uint32_t start = 0;
  const automata::lexer::StateSet c0 = automata::lexer::epsilon_closure(dfa, {&start, 1});
  for (std::size_t b = 0; b < 256; ++b) {
    for (std::uint32_t u : automata::lexer::step_states(dfa, c0, static_cast<std::uint8_t>(b))) {
      const DfaState& st = dfa.states[u];
      for_each_id_below(st.finalizers, n, [&](std::uint32_t t) { l1::byte_set_insert(sets.first_bytes[t], b); });
      for_each_id_below(st.possible_future, n, [&](std::uint32_t t) { l1::byte_set_insert(sets.first_bytes[t], b); });
    }
  }
}

}  // namespace

std::uint32_t ClassificationByteSets::state_count() const {
  return static_cast<std::uint32_t>(accepting_states.size());
}

// The closure table comes first because the walk looks up the closure of each state and of each
// transition target. Rows are rounded up to whole words, so 64 terminals take one word and 65 take
// two.
ClassificationByteSets classify_bytesets(const DFA& dfa, std::uint32_t n) {
  const Clock::time_point start = Clock::now();
  const bool with_index = !platform::setting_present_fresh("QUARVEL_DISABLE_CLASSIFY_TI_OUTPUT_INDEX");
  const std::uint32_t s_count = dfa.state_count();
  const std::size_t w_count = (std::size_t{n} + 63) / 64;
  ClassificationByteSets sets;
  sets.words_per_terminal_set = w_count;
  std::vector<std::uint64_t> reach(256 * w_count, 0), last(256 * w_count, 0);
  sets.dense_transitions.assign(std::size_t{s_count} * 256, 0xFFFFFFFFu);
  sets.reach_bytes.assign(n, ByteSet256{});
  sets.first_bytes.assign(n, ByteSet256{});
  sets.last_bytes.assign(n, ByteSet256{});
  sets.accepting_states.assign(s_count, 0);
  sets.possible_future_rows.assign(std::size_t{s_count} * w_count, 0);
  sets.first_possible_future.assign(s_count, 0xFFFFFFFFu);
  auto accepted_by_state = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
  auto futures_by_state = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
  auto accepting_by_terminal = std::make_shared<std::vector<std::vector<std::uint32_t>>>(n);
  auto future_by_terminal = std::make_shared<std::vector<std::vector<std::uint32_t>>>(n);
  auto shared_closures =
      std::make_shared<const automata::lexer::EpsilonClosureTable>(automata::lexer::build_epsilon_closure_table(dfa));
  const automata::lexer::EpsilonClosureTable& closures = *shared_closures;
  std::uint64_t transition_count = 0;
  std::vector<std::uint8_t> seen(n, 0);
  for (std::uint32_t s = 0; s < s_count; ++s) {
    const DfaState& st = dfa.states[s];
    std::vector<std::uint32_t> accepted;
    // Several states of the closure can accept the same terminal; `seen` lets it through once, so
    // s enters each terminal's list at most once. As s rises, those lists are ascending.
    for (std::uint32_t u : closures.closure(s)) {
      for_each_id_below(dfa.states[u].finalizers, n, [&](std::uint32_t t) {
        if (seen[t]) return;
        seen[t] = 1;
        accepted.push_back(t);
      });
    }
    // Resets just the entries this state set, instead of clearing n flags per state.
    for (std::uint32_t t : accepted) seen[t] = 0;
    std::sort(accepted.begin(), accepted.end());
    for (std::uint32_t t : accepted) (*accepting_by_terminal)[t].push_back(s);
    if (!accepted.empty()) sets.accepting_states[s] = 1;
    if (with_index) accepted_by_state->push_back(std::move(accepted));
    if (st.possible_future.word_count() != w_count) {
      internal_stop("lexer state possible-future set has " + std::to_string(st.possible_future.word_count()) +
                    " words; the classification expects " + std::to_string(w_count));
    }
    or_into_row(st.possible_future, sets.possible_future_rows.data() + s * w_count, w_count);
    if (with_index) {
      std::vector<std::uint32_t> futures;
      for_each_id_below(st.possible_future, n, [&](std::uint32_t t) {
        futures.push_back(t);
        (*future_by_terminal)[t].push_back(s);
      });
      futures_by_state->push_back(std::move(futures));
    }
    if (const std::optional<std::uint32_t> lowest = st.possible_future.first()) sets.first_possible_future[s] = *lowest;
    for (const automata::lexer::DfaTransition& tr : st.transitions) {
      if (tr.target >= s_count) internal_stop("lexer transition target is outside the DFA");
      ++transition_count;
      sets.dense_transitions[std::size_t{tr.byte} * s_count + s] = tr.target;
      sets.byte_edges[tr.byte].emplace_back(s, tr.target);
      // A terminal accepted anywhere in the target's closure counts as accepted after this byte.
      // Finalizers go into both `reach` and `last`, possible futures into `reach` alone.
      for (std::uint32_t u : closures.closure(tr.target)) {
        const DfaState& us = dfa.states[u];
        or_into_row(us.finalizers, reach.data() + tr.byte * w_count, w_count);
        or_into_row(us.possible_future, reach.data() + tr.byte * w_count, w_count);
        or_into_row(us.finalizers, last.data() + tr.byte * w_count, w_count);
      }
    }
  }
  build_reverse_index(sets, s_count);
  const double scan_ms = ms_since(start);
  transpose_rows(reach, w_count, n, sets.reach_bytes);
  transpose_rows(last, w_count, n, sets.last_bytes);
  add_first_bytes(dfa, n, sets);
  if (!with_index) future_by_terminal = std::make_shared<std::vector<std::vector<std::uint32_t>>>(n);
  // With the index switched off, the two per-state lists are empty vectors rather than null
  // pointers, and the possible-future states hold n empty lists. The accepting states per terminal
  // are filled either way.
  sets.state_accepted_terminals = std::move(accepted_by_state);
  sets.state_possible_futures = std::move(futures_by_state);
  sets.terminal_accepting_states = std::move(accepting_by_terminal);
  sets.terminal_possible_future_states = std::move(future_by_terminal);
  sets.epsilon_closures = std::move(shared_closures);
  const double total_ms = ms_since(start);
  if (platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
      platform::setting_present_fresh("QUARVEL_PROFILE_TOKENIZER_TIMING")) {
    platform::profile_line("classify_bytesets",
                           "terminals=" + std::to_string(n) + " states=" + std::to_string(s_count) +
                               " transitions=" + std::to_string(transition_count) + " words_per_terminal_set=" +
                               std::to_string(w_count) + " scan_ms=" + platform::format_ms(scan_ms) +
                               " transpose_and_first_ms=" + platform::format_ms(total_ms - scan_ms) +
                               " total_ms=" + platform::format_ms(total_ms));
  }
  return sets;
}

const ClassificationByteSets& ClassificationByteSetsCell::get_or_init(const DFA& dfa, std::uint32_t n) {
  // The first successful build fixes the record; later calls get it back whatever `dfa` and `n`
  // they pass. Concurrent callers wait, and if the build throws, `std::call_once` lets another
  // call try again.
  std::call_once(once_, [&] {
    value_ = std::make_unique<const ClassificationByteSets>(classify_bytesets(dfa, n));
    // Stored after `value_` is set, so a thread that reads true through the acquire load in `get`
    // also sees the finished record.
    ready_.store(true, std::memory_order_release);
  });
  return *value_;
}

const ClassificationByteSets* ClassificationByteSetsCell::get() const {
  return ready_.load(std::memory_order_acquire) ? value_.get() : nullptr;
}

std::vector<std::uint32_t> candidate_future_states(const ClassificationByteSets& sets,
                                                   const std::vector<std::uint64_t>& terminals, std::uint32_t first,
                                                   std::uint32_t end) {
  const std::size_t w_count = sets.words_per_terminal_set;
  // Words present on one side only cannot meet, so the shorter length is enough.
  const std::size_t common = std::min(w_count, terminals.size());
  std::vector<std::uint32_t> out;
  for (std::uint32_t s = first; s < end && s < sets.state_count(); ++s) {
    for (std::size_t w = 0; w < common; ++w) {
      if (sets.possible_future_rows[std::size_t{s} * w_count + w] & terminals[w]) {
        out.push_back(s);
        break;
      }
    }
  }
  return out;
}

// Holds a pointer to the lexer, which must outlive this object. `words_per_row` reads the member
// `candidates`, which is declared earlier and so already initialised, not the parameter that was
// moved from.
FusedSubsetDfa::FusedSubsetDfa(const DFA& lexer, ds::BitSet candidate_set)
    : dfa(&lexer), candidates(std::move(candidate_set)), words_per_row(candidates.words.size()) {}

std::uint32_t FusedSubsetDfa::intern(std::vector<std::uint32_t> states) {
  if (states.empty()) return SUBSET_DEAD;
  // Gives equal sets one form before the lookup, so [4,2,4] and [2,4] share an id.
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  if (auto it = index.find(states); it != index.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(subsets.size());
  index.emplace(states, id);
  // Both row tables have the same length, so `row` is the new subset's start in each and equals id
  // * words_per_row.
  const std::size_t row = accept_rows.size();
  accept_rows.resize(row + words_per_row, 0);
  future_rows.resize(row + words_per_row, 0);
  const auto add_candidates = [&](const automata::lexer::GroupSet& terminals, std::vector<std::uint64_t>& rows) {
    terminals.for_each([&](std::uint64_t t) {
      if (t >= candidates.len || !candidates.contains(t)) return;
      if (t / 64 >= words_per_row) internal_stop("fused subset candidate terminal beyond the accept row");
      rows[row + t / 64] |= std::uint64_t{1} << (t % 64);
    });
  };
  for (std::uint32_t u : states) {
    if (u >= dfa->state_count()) internal_stop("fused subset member is not a lexer state");
    add_candidates(dfa->states[u].finalizers, accept_rows);
    add_candidates(dfa->states[u].possible_future, future_rows);
  }
  subsets.push_back(std::move(states));
  // Adds the cells id * 256 + byte for the new subset. `terminal_path_fused_nfa` fills a cell when
  // it first needs it, so only subsets that are met get built.
  transitions.resize(transitions.size() + 256, SUBSET_NOT_COMPUTED);
  return id;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
