/*
 * Turns the vocabulary's bytes into one row per token position plus a tail set, walks the lexer
 * along the rows and packs the classes found there into one state partition.
 * global_token_position_phases drives the run: each row is partitioned over the flags of the live
 * states, and the same states and bytes give the flags for the next row. A lexer without epsilon
 * edges goes through PlainLexer, with separate partition and advance steps; one with epsilon edges
 * goes through subset_position_pass, which does both at once. The flags left after the last row
 * seed the tail reach, so rows, tail and packing must run in that order.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/position_phases.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <string>

#include <absl/container/inlined_vector.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/position_pack.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;
using automata::lexer::DEAD_TARGET;
using automata::lexer::GroupSet;

using platform::ms_since;

// The bytes tokens carry at each position row below the tail start, and
// those they carry from it on, each ascending.
struct TokenRows {
  // Indexed by position. The last row is empty when the tail start lies beyond the longest token.
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::uint8_t> tail_bytes;
};

// The result is ascending and free of duplicates because the flags are scanned in byte order.
// Every state at a position is then keyed over the same row, so entry i of two target lists stands
// for the same byte.
std::vector<std::uint8_t> flagged_bytes(const std::array<bool, 256>& flags) {
  std::vector<std::uint8_t> bytes;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never leave the loop.
  for (int b = 0; b < 256; ++b)
    if (flags[b]) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// Two passes: the first finds the longest token and rejects empty ones, the second flags the
// bytes. With tokens "ab" and "c" and tail_start 4, the longest is 2, so there are min(3, 4) = 3
// rows: {a, c}, {b} and {}, with no tail bytes. With tail_start 1 there is one row, {a, c}, and
// the tail bytes are {b}.
std::optional<TokenRows> token_rows(const ds::Vocab& vocab, std::uint64_t tail_start) {
  std::uint64_t longest = 0;
  for (const ds::VocabEntry& entry : vocab.entries()) {
    if (entry.bytes.empty()) return std::nullopt;
    longest = std::max<std::uint64_t>(longest, entry.bytes.size());
  }
  // The extra row is the position just past the longest token's last byte. It has no bytes, so
  // states live there are told apart by their outputs alone, and nothing is live after it.
  const std::uint64_t rows = std::min(longest + 1, tail_start);
  std::vector<std::array<bool, 256>> at(rows);
  std::array<bool, 256> tail{};
  for (const ds::VocabEntry& entry : vocab.entries()) {
    for (std::uint64_t j = 0; j < entry.bytes.size(); ++j) {
      // The cast keeps bytes from 128 up from becoming negative indexes where char is signed.
      const auto b = static_cast<std::uint8_t>(entry.bytes[j]);
      (j >= tail_start ? tail : at[j])[b] = true;
    }
  }
  TokenRows out;
  for (const std::array<bool, 256>& flags : at) out.rows.push_back(flagged_bytes(flags));
  out.tail_bytes = flagged_bytes(tail);
  // With empty tokens already rejected, each token puts its first byte into row 0, so an empty row
  // 0 means that there were no tokens.
  if (out.rows.front().empty()) return std::nullopt;
  return out;
}

bool final_state(const automata::lexer::DFA& dfa, std::uint32_t s) { return dfa.states[s].finalizers.any(); }

// The key of a live state past the first position (and of any state of a
// subset-mode position that needs more than its one successor).
struct PositionSignature {
  // Both sets are left unset at position 0 of a subset-mode run, where outputs do not count; an
  // unset set and an empty one compare as different.
  std::optional<GroupSet> finals;
  std::optional<GroupSet> futures;
  // One entry per row byte in row order, dead moves included: raw states in plain mode, subset ids
  // in subset mode.
  std::vector<std::uint32_t> targets;
  friend bool operator==(const PositionSignature&, const PositionSignature&) = default;
};

// An unset set is hashed as 0. That may coincide with the hash of a real set, which costs a
// comparison but no wrong merge, since the table still compares whole keys.
struct PositionSignatureHash {
  std::size_t operator()(const PositionSignature& k) const {
    platform::MultiplicativeHasher h;
    const automata::lexer::GroupSetHash set_hash;
    h.add_word(k.finals ? set_hash(*k.finals) : 0);
    h.add_word(k.futures ? set_hash(*k.futures) : 0);
    h.add_word(k.targets.size());
    for (std::uint32_t t : k.targets) h.add_word(t);
    return platform::fold_for_table(h.finish());
  }
};

// Class numbers in order of first appearance of their keys.
template <typename Key, typename Hash>
class KeyClasses {
 public:
  // try_emplace stores the next free number only for a new key and leaves a known key's number
  // alone, so keys A, B, A get 0, 1, 0. The count grows on insertion alone, which keeps the
  // numbers dense.
  std::uint32_t class_of(Key key) {
    auto [it, inserted] = ids_.try_emplace(std::move(key), count_);
    if (inserted) ++count_;
    return it->second;
  }
  std::uint32_t count() const { return count_; }

 private:
  platform::FlatHashMap<Key, std::uint32_t, Hash> ids_;
  std::uint32_t count_ = 0;
};

// Position 0 of a plain lexer: every state is live, so target lists are
// hashed into one word and compared only within a bucket.
class TargetListClasses {
 public:
  // The width is the row size. Each list passed to class_of must have exactly that many entries,
  // or the offsets into lists_ no longer hold.
  explicit TargetListClasses(std::size_t width) : width_(width) {}
  // The bucket holds the classes whose lists share a hash, and each is compared entry by entry
  // before it is reused, so a hash collision cannot merge two different lists.
  std::uint32_t class_of(std::span<const std::uint32_t> targets) {
    std::uint64_t hash = platform::MULTIPLICATIVE_HASH_CONSTANT;
    // Rotating and multiplying before each xor makes the hash depend on the order of the targets
    // as well as on their values.
    for (std::uint32_t t : targets) hash = (std::rotl(hash, 9) * 0x9E3779B185EBCA87ULL) ^ t;
    absl::InlinedVector<std::uint32_t, 2>& bucket = buckets_[hash];
    for (std::uint32_t c : bucket)
      if (std::equal(targets.begin(), targets.end(), lists_.begin() + std::ptrdiff_t(c * width_))) return c;
    const auto c = static_cast<std::uint32_t>(count_++);
    // Each earlier class appended width_ entries, so this list lands at c * width_: with width 3,
    // class 1 occupies entries 3 to 5.
    lists_.insert(lists_.end(), targets.begin(), targets.end());
    bucket.push_back(c);
    return c;
  }
  std::uint32_t count() const { return static_cast<std::uint32_t>(count_); }

 private:
  std::size_t width_;
  std::size_t count_ = 0;
  std::vector<std::uint32_t> lists_;  // class c's list at c * width
  platform::FlatHashMap<std::uint64_t, absl::InlinedVector<std::uint32_t, 2>, platform::MultiplicativeHash> buckets_;
};

// partition_ms and advance_ms hold one entry per position, as the printed lists are read side by
// side.
struct PhaseTimes {
  double nfa_view_init_ms = 0, tail_ms = 0, pack_ms = 0;
  std::vector<double> partition_ms, advance_ms;
};

// The steps of one run over a lexer without epsilon edges.
struct PlainLexer {
  // Both members refer to data owned by the caller, which must outlive this object.
  const automata::lexer::DFA& dfa;
  std::span<const std::uint32_t> dense;  // empty unless usable

  // The dense table is row-major with 256 entries per state, so state 2 on byte 97 reads entry
  // 609. The index is widened before multiplying so that it cannot wrap at 32 bits. Both sources
  // must agree, dead moves included, for the result to be the same.
  std::uint32_t target(std::uint32_t s, std::uint8_t b) const {
    return dense.empty() ? dfa.states[s].target_on(b) : dense[std::size_t{s} * 256 + b];
  }

  // Walks the live states in ascending order and numbers their keys as they appear; states that
  // are not live keep NO_CLASS. At position 0 the key is the target list alone, so states that
  // differ just in finalizers or possible futures share a class there, while at later positions
  // these separate them.
  PositionPartition partition(std::span<const std::uint8_t> active, std::span<const std::uint8_t> row,
                              std::uint64_t p) const {
    const std::uint32_t n = dfa.state_count();
    PositionPartition out{std::vector<std::uint32_t>(n, NO_CLASS), p, row.size(), 0, 0};
    // One buffer refilled for each state; its entries are copied when a new class or a signature
    // is stored.
    std::vector<std::uint32_t> targets(row.size());
    if (p == 0) {
      TargetListClasses classes(row.size());
      for (std::uint32_t s = 0; s < n; ++s) {
        if (!active[s]) continue;
        // Bisection, as the other states' keys are taken: the dense table
        // serves the steps only.
        for (std::size_t i = 0; i < row.size(); ++i) targets[i] = dfa.states[s].target_on(row[i]);
        out.class_by_state[s] = classes.class_of(targets);
        ++out.active_states;
      }
      out.classes = classes.count();
      return out;
    }
    KeyClasses<PositionSignature, PositionSignatureHash> classes;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (!active[s]) continue;
      for (std::size_t i = 0; i < row.size(); ++i) targets[i] = dfa.states[s].target_on(row[i]);
      out.class_by_state[s] = classes.class_of({dfa.states[s].finalizers, dfa.states[s].possible_future, targets});
      ++out.active_states;
    }
    out.classes = classes.count();
    return out;
  }

  // Flags the states live at the next position. If live state 5 moves on a row byte to final state
  // 7, both 7 and 0 are flagged, because a completed terminal lets the next byte be read from the
  // start.
  std::vector<std::uint8_t> advance(std::span<const std::uint8_t> active, std::span<const std::uint8_t> row) const {
    const std::uint32_t n = dfa.state_count();
    std::vector<std::uint8_t> next(n, 0);
    if (row.empty()) return next;
    bool restart = false;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (!active[s]) continue;
      for (std::uint8_t b : row) {
        const std::uint32_t t = target(s, b);
        if (t == DEAD_TARGET) continue;
        // The range is tested before the write and before final_state, as both index by t.
        if (t >= n) index_out_of_range(t, n);
        next[t] = 1;
        restart = restart || final_state(dfa, t);
      }
    }
    // Without epsilon edges state 0 is the only start.
    if (restart) next[0] = 1;
    return next;
  }

  // Depth-first closure from the live flags. A state is pushed only when its flag is first set, so
  // it is expanded once and the loop ends even on cycles. With no tail bytes only the restart rule
  // can add a state.
  std::vector<std::uint8_t> tail(std::span<const std::uint8_t> active, std::span<const std::uint8_t> tail_bytes) const {
    const std::uint32_t n = dfa.state_count();
    std::vector<std::uint8_t> reached(active.begin(), active.end());
    std::vector<std::uint32_t> stack;
    for (std::uint32_t s = 0; s < n; ++s)
      if (reached[s]) stack.push_back(s);
    const auto reach = [&](std::uint32_t t) {
      if (t >= n) index_out_of_range(t, n);
      if (reached[t]) return;
      reached[t] = 1;
      stack.push_back(t);
    };
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      // The restart is applied to the popped state itself, so it also covers final states that
      // were already live when the tail began.
      if (final_state(dfa, s)) reach(0);
      for (std::uint8_t b : tail_bytes)
        if (const std::uint32_t t = target(s, b); t != DEAD_TARGET) reach(t);
    }
    return reached;
  }
};

// One pass per position over a lexer with epsilon edges: the keys and the
// next live states come from the same subset steps.
struct SubsetPass {
  PositionPartition partition;
  std::vector<std::uint8_t> next;
};

// Steps each live state's closure subset over the row, then uses the resulting subset ids twice:
// as the state's key and as the source of the next live flags. Successor ids are compared by
// number, and NO_SUBSET counts as a value of its own.
SubsetPass subset_position_pass(NfaSubsetView& view, std::span<const std::uint8_t> active,
                                std::span<const std::uint8_t> row, std::uint64_t p,
                                std::span<const std::uint32_t> starts) {
  const automata::lexer::DFA& dfa = *view.dfa;
  const std::uint32_t n = dfa.state_count();
  SubsetPass out{{std::vector<std::uint32_t>(n, NO_CLASS), p, row.size(), 0, 0}, std::vector<std::uint8_t>(n, 0)};
  // At position 0 outputs are not part of the key, so with a one-byte row the single successor id
  // is the whole key and no signature has to be built.
  const bool single_successor_key = p == 0 && row.size() == 1;
  KeyClasses<std::uint32_t, platform::MultiplicativeHash> successor_classes;
  KeyClasses<PositionSignature, PositionSignatureHash> signature_classes;
  bool restart = false;
  std::vector<std::uint32_t> targets(row.size());
  // Flags the raw members rather than the subset, because the next position again starts from raw
  // states, each with its own closure. One final member is enough to ask for a restart.
  const auto mark_members = [&](std::uint32_t subset) {
    for (std::uint32_t m : view.subsets[subset]) {
      out.next[m] = 1;
      restart = restart || final_state(dfa, m);
    }
  };
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!active[s]) continue;
    const std::uint32_t c = view.closure_subset[s];
    for (std::size_t i = 0; i < row.size(); ++i) targets[i] = subset_step(view, c, row[i]);
    if (single_successor_key) {
      out.partition.class_by_state[s] = successor_classes.class_of(targets.front());
    } else {
      PositionSignature key{std::nullopt, std::nullopt, targets};
      // The outputs are those of the whole closure, so a state whose epsilon moves lead to a final
      // state is keyed as final too.
      if (p >= 1) {
        SubsetOutputs outputs = subset_outputs(view, c);
        key.finals = std::move(outputs.finals);
        key.futures = std::move(outputs.futures);
      }
      out.partition.class_by_state[s] = signature_classes.class_of(std::move(key));
    }
    ++out.partition.active_states;
    for (std::uint32_t t : targets)
      if (t != NO_SUBSET) mark_members(t);
  }
  out.partition.classes = single_successor_key ? successor_classes.count() : signature_classes.count();
  // Done once after the loop, since the restart adds the same states whichever live state caused
  // it. The closures of the starts are flagged, not just the starts themselves.
  if (restart) {
    for (std::uint32_t start : starts)
      for (std::uint32_t m : view.subsets[view.closure_subset[start]]) out.next[m] = 1;
  }
  return out;
}

// Counts entries equal to 1, the one nonzero value the passes here write into their flags.
std::uint64_t count_set(std::span<const std::uint8_t> flags) {
  return static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), std::uint8_t{1}));
}

// Each time in the shortest form that reads back as the same double.
std::string time_list(std::span<const double> values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The shortest round-trip form of a double takes at most 24 characters, so the buffer cannot
    // run out.
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, values[i]).ptr;
    text += (i ? ", " : "") + std::string(buffer, end);
  }
  return text + "]";
}

void print_phases_line(const GlobalTokenPositionStats& st, const PhaseTimes& times) {
  using platform::format_ms;
  platform::profile_line("global_token_position_phases",
                         "position_bytes=" + count_list(st.position_bytes) +
                             " position_active_states=" + count_list(st.position_active_states) +
                             " position_classes=" + count_list(st.position_classes) +
                             " nfa_view_init_ms=" + format_ms(times.nfa_view_init_ms) +
                             " position_partition_ms=" + time_list(times.partition_ms) +
                             " position_advance_ms=" + time_list(times.advance_ms) +
                             " tail_ms=" + format_ms(times.tail_ms) + " pack_ms=" + format_ms(times.pack_ms));
}

}  // namespace

std::string count_list(std::span<const std::uint64_t> values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

// If state 0 has no byte moves and epsilon edges to 3 and 5, which have none themselves, the
// result is {3, 5} without 0. One epsilon target, or a byte move on state 0, gives {0}; callers
// then reach the targets through its closure.
std::vector<std::uint32_t> lexer_start_states(const automata::lexer::DFA& dfa) {
  const std::uint32_t n = dfa.state_count();
  if (n == 0) return {0};
  const automata::lexer::DfaState& zero = dfa.states[0];
  const bool fan_out = zero.epsilon_targets.size() >= 2 && zero.transitions.empty() &&
                       std::all_of(zero.epsilon_targets.begin(), zero.epsilon_targets.end(), [&](std::uint32_t t) {
                         // The range test comes first, so a target beyond the states rules out the
                         // fan-out instead of being indexed.
                         return t < n && dfa.states[t].epsilon_targets.empty();
                       });
  if (fan_out) return zero.epsilon_targets;
  return {0};
}

// The counterpart of PlainLexer::tail for epsilon edges: raw states are on the stack, but each is
// expanded through its closure subset, and whole subsets are flagged member by member.
std::vector<std::uint8_t> tail_reach_through_subsets(NfaSubsetView& view, std::span<const std::uint8_t> active,
                                                     std::span<const std::uint8_t> tail_bytes,
                                                     std::span<const std::uint32_t> start_states) {
  const automata::lexer::DFA& dfa = *view.dfa;
  const std::uint32_t n = dfa.state_count();
  check_equal_lengths(active.size(), n, "tail reach needs one live flag per raw state");
  std::vector<std::uint8_t> reached(active.begin(), active.end());
  std::vector<std::uint32_t> stack;
  for (std::uint32_t s = 0; s < n; ++s)
    if (reached[s]) stack.push_back(s);
  const auto reach_members = [&](std::uint32_t subset) {
    if (subset >= view.subsets.size()) index_out_of_range(subset, view.subsets.size());
    for (std::uint32_t m : view.subsets[subset]) {
      if (reached[m]) continue;
      reached[m] = 1;
      stack.push_back(m);
    }
  };
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    const std::uint32_t c = view.closure_subset[s];
    const std::vector<std::uint32_t>& members = view.subsets[c];
    // A restart is due if any state of the closure is final, even when the popped state is not.
    if (std::any_of(members.begin(), members.end(), [&](std::uint32_t m) { return final_state(dfa, m); })) {
      for (std::uint32_t start : start_states) reach_members(view.closure_subset[start]);
    }
    for (std::uint8_t b : tail_bytes)
      if (const std::uint32_t next = cached_subset_step(view, c, b); next != NO_SUBSET) reach_members(next);
  }
  return reached;
}

std::optional<GlobalTokenPositionPhases> global_token_position_phases(const automata::lexer::DFA& dfa,
                                                                      const ds::Vocab& vocab,
                                                                      std::uint64_t tail_start,
                                                                      std::span<const std::uint32_t> dense_table) {
  // Gates the step times and the printed line; the partition does not depend on it.
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  const Clock::time_point start = Clock::now();
  const std::optional<TokenRows> rows = token_rows(vocab, tail_start);
  if (!rows) return std::nullopt;
  const std::uint32_t n = dfa.state_count();
  const bool subset_mode = dfa.has_epsilon_targets();
  PhaseTimes times;
  std::optional<NfaSubsetView> view;
  if (subset_mode) {
    const Clock::time_point step = Clock::now();
    view.emplace(build_nfa_subset_view(dfa));
    if (profiling) times.nfa_view_init_ms = ms_since(step);
  }
  const std::vector<std::uint32_t> starts = lexer_start_states(dfa);
  // The product is taken in 64 bits so that a large state count cannot wrap and match a smaller
  // table. A table of another size is ignored and the transition lists are used.
  const bool dense_usable = !subset_mode && !dense_table.empty() && dense_table.size() == std::uint64_t{n} * 256;
  const PlainLexer plain{dfa, dense_usable ? dense_table : std::span<const std::uint32_t>{}};

  std::vector<PositionPartition> positions;
  // Position 0 starts with all states live; each turn of the loop replaces the flags with those of
  // the next position.
  std::vector<std::uint8_t> active(n, 1);
  for (std::uint64_t p = 0; p < rows->rows.size(); ++p) {
    const std::vector<std::uint8_t>& row = rows->rows[p];
    Clock::time_point step = Clock::now();
    if (subset_mode) {
      SubsetPass pass = subset_position_pass(*view, active, row, p, starts);
      positions.push_back(std::move(pass.partition));
      active = std::move(pass.next);
      if (profiling) times.partition_ms.push_back(ms_since(step));
      // The combined pass has no advance step of its own, so a zero keeps this list as long as the
      // list of positions.
      times.advance_ms.push_back(0);
      continue;
    }
    positions.push_back(plain.partition(active, row, p));
    times.partition_ms.push_back(profiling ? ms_since(step) : 0);
    step = Clock::now();
    active = plain.advance(active, row);
    times.advance_ms.push_back(profiling ? ms_since(step) : 0);
  }
  // The subset branch adds no partition times without profiling; this gives both modes one zero
  // per position.
  if (!profiling) times.partition_ms.assign(positions.size(), 0);

  Clock::time_point step = Clock::now();
  // active now describes the position after the last row. If the rows stopped at tail_start, these
  // are the states live there; if the last row was the empty one past the longest token, no flag
  // is set and the tail set is empty.
  const std::vector<std::uint8_t> tail = subset_mode ? tail_reach_through_subsets(*view, active, rows->tail_bytes, starts)
                                                     : plain.tail(active, rows->tail_bytes);
  if (profiling) times.tail_ms = ms_since(step);
  // The tail reach was the view's last reader; packing needs just the positions and the tail
  // flags.
  view.reset();

  step = Clock::now();
  GlobalTokenPositionPhases out{global_token_position_pack(positions, tail), {}};
  if (profiling) times.pack_ms = ms_since(step);
  GlobalTokenPositionStats& st = out.stats;
  // Measured with or without profiling, from before the rows were built until after packing;
  // total_ms repeats it below.
  st.build_ms = ms_since(start);
  for (const PositionPartition& position : positions) {
    st.position_bytes.push_back(position.byte_count);
    st.position_active_states.push_back(position.active_states);
    st.position_classes.push_back(position.classes);
  }
  st.tail_start = tail_start;
  st.tail_bytes = rows->tail_bytes.size();
  st.tail_active_states = count_set(tail);
  st.classes = out.partition.class_count();
  st.total_ms = st.build_ms;
  if (profiling) print_phases_line(st, times);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
