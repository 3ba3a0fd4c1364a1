// Read-only scans of a lexer DFA over a byte string, for the commit and
// dynamic-mask paths (per token), the vocabulary-trie scans and the
// classification passes; plus the common-atom automaton and the ordering of
// dynamic scan candidates.
//
// Every scan starts from the epsilon closure of its start state and steps
// with `step_states`, so deterministic and epsilon (structured-dispatch or
// generic) lexers are scanned alike; a start state out of range gives an
// empty start set. A match always consumes at least one byte: the start set
// is never examined. The `_into` forms reuse a `ScanScratch` and the output
// record's storage, so in steady state they allocate nothing.
//
// Orders (deterministic, independent of hashing):
// - `scan_match_groups`: one record per (group, state) at the group's
//   longest width; groups in order of their first acceptance, the states of
//   one group in order of first sight at that width;
// - `scan_all_matches`: after each byte, states in set order, finalizers
//   ascending.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/expr.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::lexer {

struct MatchScan {
  std::vector<TokenizerMatch> matches;
  // The state set after the last byte; empty when the lexer died.
  StateSet end_states;
};

struct ScanScratch {
  StepScratch step;
  StateSet current;
  StateSet next;
  // Per group: longest width seen (0 = none yet) and its states.
  std::vector<std::size_t> width;
  std::vector<std::vector<std::uint32_t>> states;
  std::vector<std::uint32_t> groups_seen;
};

void scan_match_groups_into(const DFA& dfa, std::string_view bytes, std::uint32_t start, MatchScan& out,
                            ScanScratch& scratch);
MatchScan scan_match_groups(const DFA& dfa, std::string_view bytes, std::uint32_t start);

// Every match in the order found (no restart after a match) and the states
// at the end of the string (empty when the lexer died).
void scan_all_matches_into(const Tokenizer& tokenizer, std::string_view bytes, std::uint32_t start,
                           MatchScan& out, ScanScratch& scratch);

// The all-matches scan itself, each step's closure read from the tokenizer's
// closure table: a structured dispatch closes only its start state, so a step
// past it sorts and searches nothing. The matches are appended to `matches`,
// `make_match(width, group, state)` each, in the order of `scan_all_matches`
// (the scan may take back some it appended during a step and append them
// again, in order); `current` ends as the states at the end of
// the string (empty when the lexer died), `next` is scratch. Both keep their
// room: an inlined vector's clear would give its heap buffer back, and a
// scan over state sets fills hundreds of states at every byte.
template <typename StateVector, typename Matches, typename MakeMatch>
void scan_all_matches_closed(const Tokenizer& tokenizer, std::string_view bytes, std::uint32_t start,
                             StateVector& current, StateVector& next, Matches& matches, MakeMatch&& make_match) {
  const DFA& dfa = tokenizer.dfa();
  const EpsilonClosureTable& closures = tokenizer.epsilon_closure_table();
  const ByteClassSteps* steps = tokenizer.byte_class_steps();
  std::span<const std::uint32_t> from;
  if (start < closures.state_count()) from = closures.closure(start);
  // The first byte steps from the start's closure where the table holds it:
  // it is copied only to stand as the end states of an empty string.
  if (bytes.empty()) current.assign(from.begin(), from.end());
  const std::size_t state_count = dfa.state_count();
  const std::uint32_t* closure_offsets = closures.offsets.data();
  const std::uint32_t* closure_states = closures.states.data();
  // The two sets trade places by pointer at each byte, and the states end in
  // `current` by one swap at the end.
  StateVector* into = &next;
  StateVector* held = &current;
  // The sets are written through a pointer, room for one target per state
  // made before each byte: a push per state, hundreds per byte, is a call
  // with its own capacity test. Their sizes only grow while the scan runs
  // (`held_count` is the set's own); the end states are cut to theirs once,
  // at the end.
  std::size_t held_count = bytes.empty() ? current.size() : 0;
  // Read once: the matches appended would, for all the compiler knows,
  // change the lists, and it would read them again for every state.
  const std::uint32_t* finalizer_begin = steps ? steps->finalizer_begin.data() : nullptr;
  const std::uint32_t* finalizers = steps ? steps->finalizers.data() : nullptr;
  for (std::size_t p = 0; p < bytes.size() && !from.empty(); ++p) {
    StateVector& stepped = *into;
    const std::size_t from_count = from.size();
    if (stepped.size() < from_count) stepped.resize(from_count);
    std::uint32_t* out = stepped.data();
    std::size_t count = 0;
    // A set of closed states steps mostly into ascending targets: seen to
    // ascend strictly as they are pushed, the set is sorted and unique
    // already, and neither pass need read it again.
    bool ascending = true;
    std::int64_t last = -1;
    // While the targets ascend they stand in set order as they are pushed,
    // so each one's matches are appended as it is pushed rather than by a
    // second pass over the set (with the step table's finalizer lists);
    // the first `emitted` states of the step have theirs appended.
    const std::size_t byte_matches = matches.size();
    std::size_t emitted = 0;
    const auto byte = static_cast<std::uint8_t>(bytes[p]);
    const ByteClassSteps::Row row = steps ? steps->row(byte) : ByteClassSteps::Row{};
    // The closure table is read through plain pointers: a push may
    // reallocate, after which the compiler would reread its vectors for each
    // of hundreds of states per byte.
    auto step_all = [&](auto target_of, auto appends) {
      constexpr bool APPENDS = decltype(appends)::value;
      const std::uint32_t* const from_end = from.data() + from_count;
      for (const std::uint32_t* it = from.data(); it != from_end; ++it) {
        const std::uint32_t t = target_of(*it);
        if (t == DEAD_TARGET) continue;
        if (t >= state_count) internal_stop("lexer transition target is out of range of the DFA states");
        const std::uint32_t c_begin = closure_offsets[t], c_end = closure_offsets[t + 1];
        if (c_end - c_begin == 1) {
          if (ascending) {
            if (last < std::int64_t{t}) {
              last = t;
              if constexpr (APPENDS) {
                for (std::uint32_t i = finalizer_begin[t], e = finalizer_begin[t + 1]; i < e; ++i)
                  matches.push_back(make_match(p + 1, finalizers[i], t));
              }
            } else {
              ascending = false;
              if constexpr (APPENDS) emitted = count;
            }
          }
          out[count++] = t;
        } else {
          if (ascending) {
            ascending = false;
            if constexpr (APPENDS) emitted = count;
          }
          // Room for this closure and one target for each state after it.
          const std::size_t need = count + (c_end - c_begin) + static_cast<std::size_t>(from_end - it - 1);
          if (need > stepped.size()) {
            stepped.resize(std::max(need, 2 * stepped.size()));
            out = stepped.data();
          }
          std::copy(closure_states + c_begin, closure_states + c_end, out + count);
          count += c_end - c_begin;
        }
      }
      if constexpr (APPENDS) {
        if (ascending) emitted = count;
      }
    };
    const auto dfa_target = [&](std::uint32_t q) { return dfa.states[q].target_on(byte); };
    if (finalizer_begin == nullptr) step_all(dfa_target, std::false_type{});
    else if (row.entries) step_all([&](std::uint32_t q) { return row[q]; }, std::true_type{});
    else step_all(dfa_target, std::true_type{});
    if (!ascending) {
      // The states appended first ascend strictly; they still lead the
      // sorted set when the last of them keeps its place, and their matches
      // stand. Otherwise the step's matches are appended again in set order.
      const std::uint32_t last_emitted = emitted != 0 ? out[emitted - 1] : 0;
      std::sort(out, out + count);
      count = static_cast<std::size_t>(std::unique(out, out + count) - out);
      if (emitted != 0 && out[emitted - 1] != last_emitted) {
        matches.erase(matches.begin() + static_cast<std::ptrdiff_t>(byte_matches), matches.end());
        emitted = 0;
      }
    }
    into = held;
    held = &stepped;
    held_count = count;
    from = std::span<const std::uint32_t>(out, count);
    if (finalizer_begin != nullptr) {
      for (std::size_t k = emitted; k < count; ++k) {
        const std::uint32_t q = out[k];
        for (std::uint32_t i = finalizer_begin[q], e = finalizer_begin[q + 1]; i < e; ++i)
          matches.push_back(make_match(p + 1, finalizers[i], q));
      }
    } else {
      for (std::uint32_t q : from)
        dfa.states[q].finalizers.for_each(
            [&](std::uint64_t g) { matches.push_back(make_match(p + 1, static_cast<std::uint32_t>(g), q)); });
    }
  }
  held->erase(held->begin() + static_cast<std::ptrdiff_t>(held_count), held->end());
  if (held != &current) {
    using std::swap;
    swap(current, next);
  }
}
MatchScan scan_all_matches(const Tokenizer& tokenizer, std::string_view bytes, std::uint32_t start);

// Whether a scan from `start` dies on its first byte: no state of the
// start's closure steps on it (a start out of range has no state). Such a
// scan gives neither a match nor an end state, so the commit drops the parse
// entries it would run for before scanning any of them.
bool scan_dies_on_first_byte(const Tokenizer& tokenizer, std::uint32_t start, std::uint8_t byte);
// The same question for many starts and one byte, as the commit asks it of
// every lexer state the parse has open: the closure table and the byte's
// step row are looked up once.
class FirstByteDeaths {
 public:
  FirstByteDeaths(const Tokenizer& tokenizer, std::uint8_t byte)
      : dfa_(tokenizer.dfa()), byte_(byte) {
    const EpsilonClosureTable& closures = tokenizer.epsilon_closure_table();
    // Read once: the question is asked of hundreds of starts in a row.
    state_count_ = closures.state_count();
    offsets_ = closures.offsets.data();
    states_ = closures.states.data();
    const ByteClassSteps* steps = tokenizer.byte_class_steps();
    if (steps) row_ = steps->row(byte);
  }
  bool dies(std::uint32_t start) const {
    if (start >= state_count_) return true;
    const std::uint32_t* end = states_ + offsets_[start + 1];
    if (row_.entries) {
      for (const std::uint32_t* q = states_ + offsets_[start]; q != end; ++q)
        if (row_[*q] != DEAD_TARGET) return false;
      return true;
    }
    for (const std::uint32_t* q = states_ + offsets_[start]; q != end; ++q)
      if (dfa_.states[*q].target_on(byte_) != DEAD_TARGET) return false;
    return true;
  }

 private:
  const DFA& dfa_;
  std::size_t state_count_ = 0;
  const std::uint32_t* offsets_ = nullptr;
  const std::uint32_t* states_ = nullptr;
  ByteClassSteps::Row row_;
  std::uint8_t byte_;
};

// `out` (cleared first) receives the groups of `allowed` that some non-empty
// prefix of `bytes` matches from the start state, plus, when every byte was
// read, those still possible after the whole string. The scan stops early
// once no current state can still reach an allowed group.
void scan_token_for_groups_into(const Tokenizer& tokenizer, std::string_view bytes, const BitSet& allowed,
                                BitSet& out, ScanScratch& scratch);
void scan_token_for_groups(const Tokenizer& tokenizer, std::string_view bytes, const BitSet& allowed,
                           BitSet& out);

// ---- the common-atom automaton ----

struct CommonAtomTerminal {
  std::optional<std::uint64_t> max_count;
  std::uint64_t min_count = 0;
  std::uint32_t terminal = 0;
  std::optional<std::uint8_t> prefix_byte;
  std::optional<std::uint8_t> suffix_byte;
};
using AtomRunShape = CommonAtomTerminal;

inline constexpr std::uint16_t NO_SUFFIX_RANK = 0xFFFF;
inline constexpr std::uint32_t ATOM_RUN_MAX_STATES = 64;

// The DFA of U* (U the atom union) with the records it serves. The atom-run
// readers name its parts `states` (= atom_tokenizer's DFA states), `shapes`
// (= terminals), `suffix_rank` (= suffix_index) and `boundary_state`
// (= start_state, always 0).
struct CommonAtomAutomaton {
  Tokenizer atom_tokenizer;
  std::vector<CommonAtomTerminal> terminals;
  std::vector<std::uint8_t> prefix_bytes;
  std::vector<std::uint16_t> suffix_index;  // 256 entries
  std::uint32_t start_state = 0;

  const std::vector<DfaState>& states() const { return atom_tokenizer.dfa().states; }
  std::uint32_t state_count() const { return atom_tokenizer.state_count(); }
};
using AtomRunAutomaton = CommonAtomAutomaton;

// None when the atoms do not form a prefix-free, non-nullable union whose
// repetition is a deterministic automaton of at most 64 states accepting
// only at state 0, when a record is unbounded, or when a suffix byte can
// start an atom.
std::optional<CommonAtomAutomaton> compile_terminal_subset(Expr atom_union, std::vector<CommonAtomTerminal> terminals);

// ---- ordering of dynamic scan candidates ----

// Key, then fewer finalizers, fewer possible futures, smaller cost, smaller
// state. `Candidate` has `key` (u32), `state` (u32) and `cost` (u64). A state
// out of range stops.
template <typename Candidate>
bool scan_candidate_less(const Candidate& a, const Candidate& b, const DFA& dfa) {
  if (a.state >= dfa.states.size() || b.state >= dfa.states.size()) {
    internal_stop("index out of bounds: scan candidate state is out of range of the lexer states");
  }
  if (a.key != b.key) return a.key < b.key;
  const DfaState& x = dfa.states[a.state];
  const DfaState& y = dfa.states[b.state];
  const std::uint64_t fx = x.finalizers.popcount(), fy = y.finalizers.popcount();
  if (fx != fy) return fx < fy;
  const std::uint64_t px = x.possible_future.popcount(), py = y.possible_future.popcount();
  if (px != py) return px < py;
  if (a.cost != b.cost) return a.cost < b.cost;
  return a.state < b.state;
}

}  // namespace quarvel::automata::lexer
