#include "automata/lexer/dfa_wire.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/flat_hash.hpp"

#include "platform/hash.hpp"

namespace quarvel::automata::lexer {

namespace {

using platform::CodecError;
using platform::PayloadReader;
using platform::PayloadWriter;

[[noreturn]] void refuse(const char* message) { throw DfaWireError(message); }

// The target of the first entry on `byte`, if any.
std::optional<std::uint32_t> target_of(const CharTransitions& t, std::uint8_t byte) {
  for (const DfaTransition& e : t.entries) {
    if (e.byte == byte) return e.target;
  }
  return std::nullopt;
}

bool only_zero_words(const BitSet& set) {
  return std::all_of(set.words.begin(), set.words.end(), [](std::uint64_t w) { return w == 0; });
}

bool is_trailer(const DfaStateWire& s) {
  return !s.transitions.entries.empty() && target_of(s.transitions, 0) == DEAD_TARGET &&
         target_of(s.transitions, 1) == EPSILON_TRAILER_MARKER;
}

DfaStateWire metadata_state(std::uint32_t first, std::uint32_t second, std::uint32_t third) {
  DfaStateWire s;
  s.transitions.entries = {{0, DEAD_TARGET}, {1, first}, {2, second}};
  if (third != DEAD_TARGET) s.transitions.entries.push_back({3, third});
  return s;
}

// Metadata states (and the trailer) for the epsilon targets of `dfa`.
std::vector<DfaStateWire> epsilon_metadata_states(const DFA& dfa) {
  std::vector<DfaStateWire> out;
  for (std::uint32_t q = 0; q < dfa.state_count(); ++q) {
    const auto& targets = dfa.states[q].epsilon_targets;
    for (std::size_t from = 0; from < targets.size(); from += EPSILON_CHUNK_TARGETS) {
      DfaStateWire s = metadata_state(EPSILON_METADATA_MARKER, q, DEAD_TARGET);
      const std::size_t to = std::min(targets.size(), from + EPSILON_CHUNK_TARGETS);
      for (std::size_t k = from; k < to; ++k) {
        s.transitions.entries.push_back({static_cast<std::uint8_t>(3 + (k - from)), targets[k]});
      }
      out.push_back(std::move(s));
    }
  }
  if (!out.empty()) {
    out.push_back(metadata_state(EPSILON_TRAILER_MARKER, dfa.state_count(),
                                 static_cast<std::uint32_t>(out.size())));
  }
  return out;
}

void check_no_dead_target(const DFA& dfa) {
  for (const DfaState& s : dfa.states) {
    for (const DfaTransition& t : s.transitions) {
      if (t.target == DEAD_TARGET) {
        throw DfaWireError("lexer DFA contains the reserved dead transition target");
      }
    }
  }
}

// A state's set as its words and length, held by a wire state or read from
// the saved bytes.
struct SetWords {
  std::span<const std::uint64_t> words;
  std::uint64_t len = 0;
};

void check_group_ids(SetWords set, std::uint64_t group_count, const char* message) {
  if (set.words.size() != (set.len + 63) / 64) refuse("lexer DFA bit set word count does not match its length");
  for (std::size_t w = 0; w < set.words.size(); ++w) {
    std::uint64_t bits = set.words[w];
    while (bits != 0) {
      const std::uint64_t g = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
      if (g >= group_count) refuse(message);
      bits &= bits - 1;
    }
  }
}

}  // namespace

namespace {

// The epsilon target lists of `count` wire states, the state at `i` given
// by `state_at(i)` (a reference good until the next call): none without a
// trailer, else one per real state.
template <typename StateAt>
std::optional<std::vector<std::vector<std::uint32_t>>> epsilon_metadata_of(std::size_t count, StateAt&& state_at) {
  if (count == 0) return std::nullopt;
  const DfaStateWire& trailer = state_at(count - 1);
  if (!is_trailer(trailer)) return std::nullopt;
  if (!only_zero_words(trailer.finalizers) || !only_zero_words(trailer.possible_future_group_ids) ||
      trailer.transitions.entries.size() != 4) {
    refuse("malformed lexer epsilon metadata trailer");
  }
  const auto real = target_of(trailer.transitions, 2);
  if (!real) refuse("lexer epsilon metadata trailer omitted real-state count");
  const auto meta = target_of(trailer.transitions, 3);
  if (!meta || *meta == 0) refuse("lexer epsilon metadata trailer omitted metadata-state count");
  const std::uint64_t v = *real;
  const std::uint64_t u = *meta;
  if (v + u + 1 != count) refuse("lexer epsilon metadata counts do not match serialized state count");

  std::vector<std::vector<std::uint32_t>> lists(static_cast<std::size_t>(v));
  platform::FlatHashSet<std::pair<std::uint32_t, std::uint32_t>, platform::MultiplicativeHash> seen;
  for (std::uint64_t m = v; m < v + u; ++m) {
    const DfaStateWire& s = state_at(static_cast<std::size_t>(m));
    const auto& e = s.transitions.entries;
    if (!only_zero_words(s.finalizers) || !only_zero_words(s.possible_future_group_ids) || e.size() < 4 ||
        e[0].byte != 0 || e[0].target != DEAD_TARGET || e[1].byte != 1 || e[1].target != EPSILON_METADATA_MARKER) {
      refuse("malformed lexer epsilon metadata state");
    }
    if (e[2].byte != 2) refuse("lexer epsilon metadata omitted source state");
    const std::uint32_t source = e[2].target;
    if (source >= v) refuse("lexer epsilon metadata source is out of range");
    std::size_t targets = 0;
    for (std::size_t k = 3; k < e.size(); ++k) {
      if (e[k].byte != k) refuse("lexer epsilon metadata target slots are not contiguous");
      if (e[k].target >= v) refuse("lexer epsilon metadata target is out of range");
      if (!seen.insert({source, e[k].target}).second) refuse("lexer epsilon metadata contains a duplicate edge");
      lists[source].push_back(e[k].target);
      ++targets;
    }
    if (targets == 0) refuse("lexer epsilon metadata state contains no targets");
  }
  return lists;
}

constexpr const char* FINALIZER_OUT_OF_RANGE = "lexer DFA finalizer group id is out of range";
constexpr const char* POSSIBLE_FUTURE_OUT_OF_RANGE = "lexer DFA possible-future group id is out of range";
constexpr const char* TARGET_OUT_OF_RANGE = "lexer DFA transition target is out of range";
constexpr const char* TRANSITIONS_NOT_ASCENDING = "lexer DFA transitions are not strictly ascending";

// Every target below `n`, transitions strictly ascending by byte.
void check_transitions(const std::vector<DfaTransition>& transitions, std::uint64_t n) {
  for (std::size_t k = 0; k < transitions.size(); ++k) {
    const DfaTransition& t = transitions[k];
    if (t.target >= n && t.target != DEAD_TARGET) refuse(TARGET_OUT_OF_RANGE);
    // Lookups halve the list, so it must be strictly ascending by byte.
    if (k > 0 && transitions[k - 1].byte >= t.byte) refuse(TRANSITIONS_NOT_ASCENDING);
  }
}

// One real state with the load checks: those of its transitions, then
// every group id below `groups`.
DfaState checked_state(std::vector<DfaTransition> transitions, SetWords finalizers, SetWords possible_future,
                       std::uint64_t n, std::uint64_t groups) {
  check_transitions(transitions, n);
  check_group_ids(finalizers, groups, FINALIZER_OUT_OF_RANGE);
  check_group_ids(possible_future, groups, POSSIBLE_FUTURE_OUT_OF_RANGE);
  DfaState state;
  state.transitions = std::move(transitions);
  state.finalizers = GroupSet::from_words(finalizers.words, finalizers.len);
  state.possible_future = GroupSet::from_words(possible_future.words, possible_future.len);
  return state;
}

SetWords words_of(const BitSet& set) { return {set.words, set.len}; }

}  // namespace

std::optional<std::vector<std::vector<std::uint32_t>>> read_epsilon_metadata(
    std::vector<DfaStateWire>& states) {
  auto lists = epsilon_metadata_of(states.size(), [&](std::size_t i) -> const DfaStateWire& { return states[i]; });
  if (lists) states.resize(lists->size());
  return lists;
}

DFA dfa_from_wire(DfaWire wire) {
  auto lists = read_epsilon_metadata(wire.states);
  DFA dfa;
  const std::uint64_t n = wire.states.size();
  const std::uint64_t groups = wire.group_id_to_u8set.size();
  dfa.states.reserve(wire.states.size());
  for (std::size_t q = 0; q < wire.states.size(); ++q) {
    DfaStateWire& s = wire.states[q];
    // Later scans index states by target and bit sets by group id.
    DfaState state = checked_state(std::move(s.transitions.entries), words_of(s.finalizers),
                                   words_of(s.possible_future_group_ids), n, groups);
    s.finalizers = {};
    s.possible_future_group_ids = {};
    if (lists) state.epsilon_targets = std::move((*lists)[q]);
    dfa.states.push_back(std::move(state));
  }
  dfa.group_id_to_u8set = std::move(wire.group_id_to_u8set);
  return dfa;
}

DfaWire dfa_to_wire(const DFA& dfa) {
  check_no_dead_target(dfa);
  DfaWire wire;
  for (const DfaState& s : dfa.states) {
    wire.states.push_back({{s.transitions}, s.finalizers.to_bitset(), s.possible_future.to_bitset()});
  }
  for (DfaStateWire& m : epsilon_metadata_states(dfa)) wire.states.push_back(std::move(m));
  wire.group_id_to_u8set = dfa.group_id_to_u8set;
  return wire;
}

// ---- payload codec ----

void write_bit_set(platform::PayloadWriter& w, const BitSet& set) {
  w.count(set.words.size());
  for (std::uint64_t word : set.words) w.u64(word);
  w.u64(set.len);
}

namespace {

std::uint64_t le_at(const std::uint8_t* at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}

}  // namespace

// A lexer of thousands of states is hundreds of thousands of words and
// transitions: each run is checked against the input once and then read
// without a check per value.
namespace {

// A saved set where it lies in the input: its little-endian words and length.
struct SavedSet {
  std::span<const std::uint8_t> words;
  std::uint64_t len = 0;
};

// A u64 of the saved states, failing where `PayloadReader::u64` fails: a
// lexer of a hundred thousand states holds five of them a state, and the
// reader's byte-by-byte assembly of each was most of the reading.
std::uint64_t saved_u64(platform::PayloadReader& r) {
  const std::span<const std::uint8_t> at = r.raw(8);
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, at.data(), sizeof v);
    return v;
  }
  return le_at(at.data(), 8);
}

SavedSet read_saved_set(platform::PayloadReader& r) {
  SavedSet set;
  const std::uint64_t n = saved_u64(r);
  set.words = r.values_raw(n, 8);
  set.len = saved_u64(r);
  return set;
}

void words_into(const SavedSet& saved, std::vector<std::uint64_t>& words) {
  words.resize(saved.words.size() / 8);
  if constexpr (std::endian::native == std::endian::little) {
    if (!words.empty()) std::memcpy(words.data(), saved.words.data(), 8 * words.size());
    return;
  }
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = le_at(saved.words.data() + 8 * i, 8);
}

}  // namespace

BitSet read_bit_set(platform::PayloadReader& r) {
  BitSet set;
  const SavedSet saved = read_saved_set(r);
  words_into(saved, set.words);
  set.len = saved.len;
  return set;
}

namespace {

// The word form of a set held as ids, written word by word.
void write_group_set(platform::PayloadWriter& w, const GroupSet& set) {
  if (const BitSet* bits = set.dense()) {
    write_bit_set(w, *bits);
    return;
  }
  const std::uint64_t words = set.word_count();
  w.count(words);
  std::uint64_t index = 0, bits = 0;  // the word being gathered
  set.for_each([&](std::uint64_t g) {
    for (; index < g / 64; ++index, bits = 0) w.u64(bits);
    bits |= std::uint64_t{1} << (g % 64);
  });
  for (; index < words; ++index, bits = 0) w.u64(bits);
  w.u64(set.len());
}

void write_transitions(platform::PayloadWriter& w, const std::vector<DfaTransition>& transitions) {
  w.count(transitions.size());
  for (const DfaTransition& t : transitions) {
    w.u8(t.byte);
    w.u32(t.target);
  }
}

void write_wire_state(platform::PayloadWriter& w, const std::vector<DfaTransition>& transitions, const BitSet& finalizers,
                      const BitSet& possible_future) {
  write_transitions(w, transitions);
  write_bit_set(w, finalizers);
  write_bit_set(w, possible_future);
}

// A saved state where it lies in the input. A lexer of a hundred thousand
// states is millions of words: its states are found first (every codec
// fault is met before any check, as reading them whole met it) and each is
// then built once, in the form the DFA keeps, without a wire copy between.
struct SavedState {
  std::span<const std::uint8_t> transitions;  // five bytes each: the byte, the target
  SavedSet finalizers;
  SavedSet possible_future;
};

SavedState read_saved_state(platform::PayloadReader& r) {
  SavedState s;
  const std::uint64_t n = saved_u64(r);
  s.transitions = r.values_raw(n, 5);
  s.finalizers = read_saved_set(r);
  s.possible_future = read_saved_set(r);
  return s;
}

// A lexer of a hundred thousand states is millions of transitions, most of
// a load's decode: each target is one four-byte read where the host is
// little-endian, and each entry is made once (not zeroed first). CHECKED
// runs `check_transitions` (below `states`) on each entry as it is made,
// the same checks in the same order, instead of a second pass over them.
template <bool CHECKED = false>
std::vector<DfaTransition> transitions_of(const SavedState& s, std::uint64_t states = 0) {
  const std::size_t n = s.transitions.size() / 5;
  std::vector<DfaTransition> entries;
  entries.reserve(n);
  const std::uint8_t* at = s.transitions.data();
  for (std::size_t i = 0; i < n; ++i, at += 5) {
    std::uint32_t target;
    if constexpr (std::endian::native == std::endian::little) std::memcpy(&target, at + 1, sizeof target);
    else target = static_cast<std::uint32_t>(le_at(at + 1, 4));
    if constexpr (CHECKED) {
      if (target >= states && target != DEAD_TARGET) refuse(TARGET_OUT_OF_RANGE);
      if (i > 0 && at[-5] >= at[0]) refuse(TRANSITIONS_NOT_ASCENDING);
    }
    entries.push_back(DfaTransition{at[0], target});
  }
  return entries;
}

DfaStateWire wire_state_of(const SavedState& s) {
  DfaStateWire w;
  w.transitions.entries = transitions_of(s);
  words_into(s.finalizers, w.finalizers.words);
  w.finalizers.len = s.finalizers.len;
  words_into(s.possible_future, w.possible_future_group_ids.words);
  w.possible_future_group_ids.len = s.possible_future.len;
  return w;
}

// The set of the state read last, of one kind, with the saved words it
// was made from.
struct LastSet {
  SavedSet saved;
  GroupSet set;
  bool held = false;
};

bool same_saved_set(const SavedSet& a, const SavedSet& b) {
  return a.len == b.len && a.words.size() == b.words.size() &&
         (a.words.empty() || std::memcmp(a.words.data(), b.words.data(), a.words.size()) == 0);
}

// A state's set, checked. Neighbouring states of a lexer mostly hold the
// same sets (most none, those of a key list its one terminal): a set saved
// as the one of the state before shares that set's members, as the sets of
// the compiled lexer do, instead of a copy per state (a lexer of a hundred
// thousand states is then most of a load), and passed its checks with it.
GroupSet checked_set(const SavedSet& saved, LastSet& last, std::vector<std::uint64_t>& words, std::uint64_t groups,
                     const char* message) {
  if (last.held && same_saved_set(saved, last.saved)) return last.set;
  words_into(saved, words);
  check_group_ids({words, saved.len}, groups, message);
  last.set = GroupSet::from_words(words, saved.len);
  last.saved = saved;
  last.held = true;
  return last.set;
}

// `dfa_from_wire` over saved states: the same checks in the same order.
DFA dfa_from_saved(const std::vector<SavedState>& saved, std::vector<U8Set> group_id_to_u8set) {
  // Only the metadata states (at the end, a few) are made wire states, each
  // when the metadata reading asks for it.
  DfaStateWire asked;
  auto lists = epsilon_metadata_of(saved.size(), [&](std::size_t i) -> const DfaStateWire& {
    asked = wire_state_of(saved[i]);
    return asked;
  });
  const std::size_t real = lists ? lists->size() : saved.size();
  const std::uint64_t groups = group_id_to_u8set.size();
  DFA dfa;
  dfa.states.reserve(real);
  std::vector<std::uint64_t> words;
  LastSet finalizers, possible_future;
  for (std::size_t q = 0; q < real; ++q) {
    const SavedState& s = saved[q];
    DfaState state;
    state.transitions = transitions_of<true>(s, real);
    state.finalizers = checked_set(s.finalizers, finalizers, words, groups, FINALIZER_OUT_OF_RANGE);
    state.possible_future = checked_set(s.possible_future, possible_future, words, groups, POSSIBLE_FUTURE_OUT_OF_RANGE);
    if (lists) state.epsilon_targets = std::move((*lists)[q]);
    dfa.states.push_back(std::move(state));
  }
  dfa.group_id_to_u8set = std::move(group_id_to_u8set);
  return dfa;
}

}  // namespace

void write_lexer_dfa(platform::PayloadWriter& w, const DFA& dfa) {
  try {
    check_no_dead_target(dfa);
  } catch (const DfaWireError& e) {
    throw platform::CodecError(e.message());
  }
  const std::vector<DfaStateWire> metadata = epsilon_metadata_states(dfa);
  w.count(dfa.states.size() + metadata.size());
  for (const DfaState& s : dfa.states) {
    write_transitions(w, s.transitions);
    write_group_set(w, s.finalizers);
    write_group_set(w, s.possible_future);
  }
  for (const DfaStateWire& m : metadata) {
    write_wire_state(w, m.transitions.entries, m.finalizers, m.possible_future_group_ids);
  }
  w.count(dfa.group_id_to_u8set.size());
  for (const U8Set& set : dfa.group_id_to_u8set) {
    w.u128_le(set.lo);
    w.u128_le(set.hi);
  }
}

DFA read_lexer_dfa(platform::PayloadReader& r) {
  const std::vector<SavedState> states = platform::read_sequence<SavedState>(r, read_saved_state);
  std::vector<U8Set> group_id_to_u8set = platform::read_sequence<U8Set>(r, [](platform::PayloadReader& x) {
    U8Set set;
    set.lo = x.u128_le();
    set.hi = x.u128_le();
    return set;
  });
  try {
    return dfa_from_saved(states, std::move(group_id_to_u8set));
  } catch (const DfaWireError& e) {
    throw platform::CodecError(e.message());
  }
}

void write_tokenizer(platform::PayloadWriter& w, const Tokenizer& tokenizer) {
  write_lexer_dfa(w, tokenizer.dfa());
  w.u32(tokenizer.terminal_count());
}

Tokenizer visit_tokenizer(platform::PayloadReader& r) {
  DFA dfa = read_lexer_dfa(r);
  const std::uint32_t count = r.u32();
  return Tokenizer(std::move(dfa), count);
}

}  // namespace quarvel::automata::lexer
