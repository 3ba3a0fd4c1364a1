/*
 * Checks how a lexer DFA and its tokenizer are saved to bytes and loaded again, and which damaged
 * inputs are refused. Small automata are built by hand, encoded with a payload writer and decoded
 * with a reader, then compared structurally. Epsilon edges get the closest look, since they travel
 * as extra states behind the real ones, closed by a trailer state. Damage is applied to the wire
 * struct, then fed both through the struct conversion and through the byte reader, which have to
 * agree on the outcome.
 */
#include "automata/lexer/dfa_wire.hpp"

#include <gtest/gtest.h>

#include "automata/lexer/compile.hpp"

namespace quarvel::automata::lexer {
namespace {

using platform::CodecError;
using platform::PayloadReader;
using platform::PayloadWriter;

// Runs the same write twice, first into a writer with no buffer that only counts, then into a real
// one. The expectation ties the two together: a branch that counted differently from what it
// writes would show up in every test that encodes through here.
std::vector<std::uint8_t> encode(const Tokenizer& t) {
  platform::PayloadWriter sizer;
  write_tokenizer(sizer, t);
  std::vector<std::uint8_t> buf;
  platform::PayloadWriter w(buf);
  write_tokenizer(w, t);
  EXPECT_EQ(sizer.size(), buf.size());
  return buf;
}

Tokenizer decode(const std::vector<std::uint8_t>& buf) {
  platform::PayloadReader r(buf.data(), buf.size());
  return visit_tokenizer(r);
}

// Builds n states with no edges at all, despite the chain in the name; tests add the transitions
// or epsilon targets they need. The one group matches the one-bit sets, so group id 0 is the only
// valid one and id 1 is already out of range.
DFA chain_dfa(std::uint32_t n) {
  DFA d;
  d.states.resize(n);
  d.group_id_to_u8set.assign(1, U8Set::of_byte('x'));
  for (std::uint32_t q = 0; q < n; ++q) {
    d.states[q].finalizers = bitset_new_zeroed(1);
    d.states[q].possible_future = bitset_new_zeroed(1);
  }
  return d;
}

TEST(LexerDfaWire, CompiledDfaRoundTripsWithoutMetadata) {
  const DFA dfa = compile_plan({{Expr::u8_seq("ab"), Expr::repeat(Expr::u8_class(U8Set::range('0', '9')), 1, std::nullopt)},
                                std::nullopt, {}, {}, 2});
  const Tokenizer t(dfa, std::make_shared<const std::vector<Expr>>(), 2);
  const auto buf = encode(t);
  EXPECT_EQ(dfa_to_wire(dfa).states.size(), dfa.states.size());  // no metadata, no trailer
  const Tokenizer back = decode(buf);
  EXPECT_TRUE(lexer_dfa_eq(back.dfa(), dfa));
  EXPECT_EQ(back.terminal_count(), 2u);
  // The expression list given to the tokenizer is not restored: a loaded tokenizer reports null
  // here, not an empty list. Callers that need the expressions must cope with that.
  EXPECT_EQ(back.terminal_exprs(), nullptr);
  EXPECT_FALSE(back.closure_table_ready());
}

// Sets of a wide DFA held as ids are saved exactly as their word form.
TEST(LexerDfaWire, SetsHeldAsIdsSaveTheirWordForm) {
  const std::uint64_t groups = 5000;
  DFA d;
  d.states.resize(2);
  d.group_id_to_u8set.assign(groups, U8Set{});
  d.group_id_to_u8set[4999] = U8Set::of_byte('a');
  d.states[0].transitions = {{'a', 1}};
  d.states[0].finalizers = GroupSet(groups);
  // The ids sit on word edges: 63 is the last bit of word 0, 64 the first of word 1, 4095 the last
  // of word 63, and 4999 is bit 7 of word 78, the last group there is.
  d.states[0].possible_future = GroupSet::from_sorted_ids(groups, {0, 63, 64, 4095, 4999});
  d.states[1].finalizers = GroupSet::from_sorted_ids(groups, {4999});
  d.states[1].possible_future = GroupSet(groups);
  // Guards the premise of the test. With a dense word form here, the comparison below would pass
  // without exercising the id form.
  ASSERT_EQ(d.states[0].possible_future.dense(), nullptr);
  std::vector<std::uint8_t> saved;
  platform::PayloadWriter w(saved);
  write_lexer_dfa(w, d);
  std::vector<std::uint8_t> expected;
  platform::PayloadWriter x(expected);
  x.count(2);
  // The layout is spelled out by hand instead of calling the writer under test, so a change of
  // field order or width fails here even if the reader was changed to match.
  for (const DfaState& s : d.states) {
    x.count(s.transitions.size());
    for (const DfaTransition& t : s.transitions) {
      x.u8(t.byte);
      x.u32(t.target);
    }
    write_bit_set(x, s.finalizers.to_bitset());
    write_bit_set(x, s.possible_future.to_bitset());
  }
  x.count(groups);
  for (const U8Set& set : d.group_id_to_u8set) {
    x.u128_le(set.lo);
    x.u128_le(set.hi);
  }
  ASSERT_EQ(saved, expected);
  platform::PayloadReader r(saved.data(), saved.size());
  const DFA loaded = read_lexer_dfa(r);
  EXPECT_TRUE(lexer_dfa_eq(loaded, d));
  // The loader picks the id form again for a wide sparse set, although the bytes held words.
  EXPECT_EQ(loaded.states[0].possible_future.dense(), nullptr);
}

// A loaded state whose set is saved as the one of the state before shares
// that set's members instead of holding a copy.
TEST(LexerDfaWire, NeighbouringEqualSetsShareTheirMembers) {
  DFA d = chain_dfa(3);
  d.states[0].transitions = {{'a', 1}};
  d.states[1].transitions = {{'a', 2}};
  d.states[2].finalizers = GroupSet::from_sorted_ids(1, {0});
  const DFA loaded = decode(encode(Tokenizer(d, 1))).dfa();
  EXPECT_TRUE(lexer_dfa_eq(loaded, d));
  // Pointer equality, not value equality, is what proves sharing. Finalizers and possible futures
  // are shared independently: state 2 differs from state 1 in its finalizers but still shares its
  // possible future.
  EXPECT_EQ(loaded.states[0].finalizers.dense(), loaded.states[1].finalizers.dense());
  EXPECT_EQ(loaded.states[1].possible_future.dense(), loaded.states[2].possible_future.dense());
  EXPECT_NE(loaded.states[1].finalizers.dense(), loaded.states[2].finalizers.dense());
}

TEST(LexerDfaWire, EpsilonMetadataLayoutAndRoundTrip) {
  DFA two = chain_dfa(2);
  two.states[0].epsilon_targets = {1};
  const DfaWire wire = dfa_to_wire(two);
  // Two real states, one metadata state for the single epsilon source, and the trailer.
  ASSERT_EQ(wire.states.size(), 4u);
  // Byte 0 leads to the reserved dead target and byte 1 holds a tag that differs between the two
  // kinds of state. In a metadata state byte 2 is then the source, here 0, and the targets start
  // at byte 3. In the trailer byte 2 is the real-state count, 2, and byte 3 the metadata-state
  // count, 1.
  const std::vector<DfaTransition> meta = {{0, DEAD_TARGET}, {1, 0x45505345}, {2, 0}, {3, 1}};
  const std::vector<DfaTransition> trailer = {{0, DEAD_TARGET}, {1, 0x45505354}, {2, 2}, {3, 1}};
  EXPECT_EQ(wire.states[2].transitions.entries, meta);
  EXPECT_EQ(wire.states[3].transitions.entries, trailer);
  EXPECT_EQ(wire.states[2].finalizers.len, 0u);
  EXPECT_TRUE(lexer_dfa_eq(dfa_from_wire(wire), two));

  // 300 targets: chunks of 253 and 47, order kept; a chunk of exactly 253
  // uses bytes 0 to 255.
  DFA big = chain_dfa(301);
  // Descending targets would expose a writer or reader that sorts them. A chunk holds 253 because
  // three of the 256 byte values are taken by the header entries.
  for (std::uint32_t k = 300; k >= 1; --k) big.states[0].epsilon_targets.push_back(k);
  big.states[5].epsilon_targets = {0, 7};
  const DfaWire bw = dfa_to_wire(big);
  // State 0 needs two metadata states and state 5 one, which gives the 3; the last 1 is the
  // trailer.
  ASSERT_EQ(bw.states.size(), 301u + 3 + 1);
  EXPECT_EQ(bw.states[301].transitions.entries.size(), 256u);
  EXPECT_EQ(bw.states[302].transitions.entries.size(), 3u + 47);
  EXPECT_EQ(bw.states.back().transitions.entries[3].target, 3u);
  const Tokenizer back = decode(encode(Tokenizer(big, 1)));
  EXPECT_TRUE(lexer_dfa_eq(back.dfa(), big));
}

TEST(LexerDfaWire, DeadTargetCannotBeSaved) {
  DFA d = chain_dfa(1);
  d.states[0].transitions = {{'a', DEAD_TARGET}};
  // No buffer is needed, as the refusal already comes in the counting pass. The dead target has to
  // stay out of ordinary transitions because it marks metadata states.
  platform::PayloadWriter sizer;
  try {
    write_tokenizer(sizer, Tokenizer(d, 1));
    FAIL();
  } catch (const platform::CodecError& e) {
    EXPECT_EQ(e.message(), "lexer DFA contains the reserved dead transition target");
  }
}

// A two-state wire with one metadata state and a trailer, to be damaged.
DfaWire metadata_wire() { DFA d = chain_dfa(2); d.states[0].epsilon_targets = {1}; return dfa_to_wire(d); }

// The saved bytes of a wire as it stands, damage included.
std::vector<std::uint8_t> saved_form(const DfaWire& wire) {
  // Writes the wire field by field with no conversion to a DFA, which would refuse the damage
  // before it reached the bytes.
  std::vector<std::uint8_t> out;
  PayloadWriter w(out);
  w.count(wire.states.size());
  for (const DfaStateWire& s : wire.states) {
    w.count(s.transitions.entries.size());
    for (const DfaTransition& t : s.transitions.entries) {
      w.u8(t.byte);
      w.u32(t.target);
    }
    write_bit_set(w, s.finalizers);
    write_bit_set(w, s.possible_future_group_ids);
  }
  w.count(wire.group_id_to_u8set.size());
  for (const U8Set& set : wire.group_id_to_u8set) {
    w.u128_le(set.lo);
    w.u128_le(set.hi);
  }
  return out;
}

using Refusals = std::pair<std::string, std::string>;

// The refusal of a wire, or "" when it is taken: from the wire itself and
// from its saved bytes, which the payload reader reads without a wire.
Refusals refusals(const DfaWire& wire) {
  Refusals got;
  try {
    dfa_from_wire(wire);
  } catch (const DfaWireError& e) {
    got.first = e.message();
  }
  const std::vector<std::uint8_t> saved = saved_form(wire);
  PayloadReader r(saved.data(), saved.size());
  try {
    const DFA loaded = read_lexer_dfa(r);
    // When both routes accept the wire, they must also produce equal automata, so leniency in only
    // one of them is noticed.
    EXPECT_TRUE(lexer_dfa_eq(loaded, dfa_from_wire(wire)));
  } catch (const CodecError& e) {
    got.second = e.message();
  }
  return got;
}

TEST(LexerDfaWire, RefusalsOfMetadataAndLoadChecks) {
  struct Case {
    const char* message;
    void (*damage)(DfaWire&);
  };
  // States 0 and 1 are real, 2 is metadata and 3 the trailer. For instance, a trailer claiming 5
  // real states needs 5 + 1 + 1 = 7 states where 4 exist, and popping an entry from state 2 leaves
  // three, too few for a header and one target. The appended {4, 1} has the correct next slot, so
  // only the repeated target 1 is at fault. Length 65 needs two words where one is stored.
  const std::vector<Case> cases = {
      {"malformed lexer epsilon metadata trailer", [](DfaWire& w) { w.states[3].finalizers = bitset_new_zeroed(3); w.states[3].finalizers.set_bit(1); }},
      {"malformed lexer epsilon metadata trailer", [](DfaWire& w) { w.states[3].transitions.entries.push_back({4, 0}); }},
      {"lexer epsilon metadata trailer omitted real-state count", [](DfaWire& w) { w.states[3].transitions.entries[2].byte = 9; }},
      {"lexer epsilon metadata trailer omitted metadata-state count", [](DfaWire& w) { w.states[3].transitions.entries[3].target = 0; }},
      {"lexer epsilon metadata counts do not match serialized state count", [](DfaWire& w) { w.states[3].transitions.entries[2].target = 5; }},
      {"malformed lexer epsilon metadata state", [](DfaWire& w) { w.states[2].transitions.entries[1].target = 7; }},
      {"malformed lexer epsilon metadata state", [](DfaWire& w) { w.states[2].transitions.entries.pop_back(); }},
      {"lexer epsilon metadata omitted source state", [](DfaWire& w) { w.states[2].transitions.entries[2].byte = 7; }},
      {"lexer epsilon metadata source is out of range", [](DfaWire& w) { w.states[2].transitions.entries[2].target = 2; }},
      {"lexer epsilon metadata target slots are not contiguous", [](DfaWire& w) { w.states[2].transitions.entries[3].byte = 4; }},
      {"lexer epsilon metadata target is out of range", [](DfaWire& w) { w.states[2].transitions.entries[3].target = 2; }},
      {"lexer epsilon metadata contains a duplicate edge", [](DfaWire& w) { w.states[2].transitions.entries.push_back({4, 1}); }},
      {"lexer DFA transition target is out of range", [](DfaWire& w) { w.states[0].transitions.entries = {{'a', 2}}; }},
      {"lexer DFA transitions are not strictly ascending", [](DfaWire& w) { w.states[0].transitions.entries = {{'b', 1}, {'a', 1}}; }},
      // Both faults at one entry: its target is checked before its order.
      {"lexer DFA transition target is out of range", [](DfaWire& w) { w.states[0].transitions.entries = {{'b', 1}, {'a', 2}}; }},
      {"lexer DFA finalizer group id is out of range", [](DfaWire& w) { w.states[1].finalizers = bitset_new_zeroed(2); w.states[1].finalizers.set_bit(1); }},
      {"lexer DFA possible-future group id is out of range", [](DfaWire& w) { w.states[0].possible_future_group_ids.words = {0x100}; w.states[0].possible_future_group_ids.len = 64; }},
      {"lexer DFA bit set word count does not match its length", [](DfaWire& w) { w.states[0].finalizers.len = 65; }},
      // The words of state 0's set under another length: not that set.
      {"lexer DFA bit set word count does not match its length", [](DfaWire& w) { w.states[1].finalizers.len = 65; }},
  };
  for (const Case& c : cases) {
    // A fresh wire for each case, so that damage does not pile up.
    DfaWire w = metadata_wire();
    c.damage(w);
    EXPECT_EQ(refusals(w), Refusals(c.message, c.message));
  }
  // "lexer epsilon metadata state contains no targets" cannot fire after
  // the at-least-four-transitions check: the fourth entry is always a slot.
  EXPECT_EQ(refusals(metadata_wire()), Refusals());
  // Wide sets held as ids, a set with a bit past its length and one of no
  // words: read from the bytes as the wire reads them.
  DfaWire wide;
  wide.group_id_to_u8set.assign(5000, U8Set::of_byte('a'));
  wide.states.resize(3);
  wide.states[0].transitions.entries = {{'a', 1}, {'b', 2}};
  wide.states[0].finalizers = bitset_new_zeroed(5000);
  wide.states[0].finalizers.set_bit(4999);
  wide.states[0].possible_future_group_ids = bitset_new_zeroed(5000);
  for (std::uint64_t g : {0, 63, 64, 4095, 4999}) wide.states[0].possible_future_group_ids.set_bit(g);
  // Bits 0 and 3 lie within the length of 70, while bit 10 of the second word is id 74, past it.
  wide.states[1].finalizers = BitSet{{0b1001, std::uint64_t{1} << 10}, 70};
  wide.states[1].possible_future_group_ids = BitSet{{0, 0}, 128};
  wide.states[2].finalizers = bitset_new_zeroed(0);
  wide.states[2].possible_future_group_ids = BitSet{{~std::uint64_t{0}}, 64};
  EXPECT_EQ(refusals(wide), Refusals());
  // A codec fault after a state that breaks a load check is the refusal.
  DfaWire cut = metadata_wire();
  cut.states[0].transitions.entries = {{'a', 2}};
  std::vector<std::uint8_t> saved = saved_form(cut);
  // The group table ends with a set of two 16-byte halves, so losing 20 bytes cuts into that table
  // and leaves the states whole. The bad target in state 0 has been read by then, yet the
  // truncation is what gets reported; a reader that threw at the first bad state would fail here.
  saved.resize(saved.size() - 20);
  PayloadReader r(saved.data(), saved.size());
  try {
    read_lexer_dfa(r);
    ADD_FAILURE();
  } catch (const CodecError& e) {
    EXPECT_EQ(e.message(), "io error: unexpected end of file");
  }
}

TEST(LexerDfaWire, PayloadLoadReportsCodecErrors) {
  DFA d = chain_dfa(2);
  d.states[0].transitions = {{'a', 1}};
  std::vector<std::uint8_t> buf = encode(Tokenizer(d, 1));
  // Target of state 0's transition is at offset 8 (count) + 8 (entries) + 1.
  buf[17] = 9;
  try {
    decode(buf);
    FAIL();
  } catch (const platform::CodecError& e) {
    EXPECT_EQ(e.message(), "lexer DFA transition target is out of range");
  }
  // Keeps the 8-byte state count and two bytes of the next count. The altered target is cut off,
  // so the end of the input is the only fault left.
  buf.resize(10);
  try {
    decode(buf);
    FAIL();
  } catch (const platform::CodecError& e) {
    EXPECT_EQ(e.message(), "io error: unexpected end of file");
  }
}

}  // namespace
}  // namespace quarvel::automata::lexer
