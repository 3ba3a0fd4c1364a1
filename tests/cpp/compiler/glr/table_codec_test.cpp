/*
 * Checks that a table written to bytes loads back unchanged and that damaged bytes are refused
 * with an exact error. The round-trip tests send a hand-extended table and tables generated from
 * three small grammars through glr_table_to_bytes and glr_table_from_bytes, then encode the result
 * again and compare the bytes. The truncation test cuts the hand-extended payload at every shorter
 * length. The last test writes tiny payloads field by field, with one_row supplying the rows and
 * table_bytes the rest, so that a single wrong value reaches the decoder at a time.
 */
#include "compiler/glr/table/table_codec.hpp"

#include <gtest/gtest.h>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "glr_test_support.hpp"
#include "support/scoped_env.hpp"
#include "table_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using namespace testing;
using platform::PayloadWriter;

std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A table that uses every saved form: Default rows with hidden cells,
// hash-form rows, every action variant, advance rows and forwarded pairs.
GLRTable every_form_table() {
  const AnalyzedGrammar g = analyze_grammar(make_grammar(2, {"E -> E a E", "E -> b"}, 'E'));
  GLRTable t = glr_table(g, 0);
  ActionRow::Sparse wide;
  // Twelve shifts on terminals 0, 7, 14 up to 77, with the replace flag set for odd `term`.
  // Multiples of 7 leave keys 1 to 4 free for the other action kinds inserted below.
  for (std::uint32_t term = 0; term < 12; ++term) action_map_insert(wide.map, term * 7, shift_to(term % t.num_states, term % 2));
  action_map_insert(wide.map, 1, Action{Action::StackShifts{{{1, {0, 1}}, {0, {}}}}});
  action_map_insert(wide.map, 2, Action{Action::GuardedStackShifts{{{{{0, {0, 1}}, {1, {1}}}, 1, {0}}, {{}, 0, {1}}}}});
  action_map_insert(wide.map, 3, Action{Action::Split{StateTarget{1, true}, {{0, 1}, {0, 2}}, true}});
  action_map_insert(wide.map, 4, Action{Action::Split{std::nullopt, {}, true}});
  t.action_rows.push_back(ActionRow{std::move(wide)});
  ActionRow::Default def{reduce_by(4, 2), {}, 2};
  // An exception with no action, as opposed to one that overrides the default reduction with
  // another action.
  exception_map_insert(def.exceptions, 1, std::nullopt);
  t.action_rows.push_back(ActionRow{std::move(def)});
  t.goto_rows.push_back(goto_row({{4, {1, true}}, {0, {0, false}}}));
  t.goto_rows.push_back(goto_row({}));
  // Two action rows and two goto rows were appended, so the state count grows by two to match. The
  // advance rows are rebuilt only after this, so that they take in the new states.
  t.num_states += 2;
  rebuild_advance_rows(t);
  t.forwarded_shifts = {{0, 1}, {3, END_OF_INPUT}};
  // A name with a two-byte UTF-8 character: three bytes but two characters, so a length counted in
  // characters would not survive the round trip.
  t.nonterminal_names.push_back("n\xC3\xA9");
  return t;
}

TEST(TableCodecTest, RoundTripKeepsEveryFieldAndDropsTheIndex) {
  const GLRTable t = every_form_table();
  table_validate(t, "fixture");
  const std::vector<std::uint8_t> bytes = glr_table_to_bytes(t);
  const GLRTable back = glr_table_from_bytes(as_string(bytes));
  EXPECT_TRUE(same_table(t, back));
  EXPECT_TRUE(back.guarded_shift_index.empty());
  // Looks cells up by terminal as well, since a restored row must also answer queries. The sample
  // covers the special actions on 1 to 4, some of the spaced shifts and the end of input.
  for (std::uint32_t s = 0; s < t.num_states; ++s) {
    for (std::uint32_t term : {0u, 1u, 2u, 3u, 4u, 7u, 14u, END_OF_INPUT}) {
      const Action* a = row_action(t.action_rows[s], term);
      const Action* b = row_action(back.action_rows[s], term);
      // Both lookups must agree on absence before either pointer is followed; ASSERT leaves the
      // test on a mismatch, so a non-null `a` below implies a non-null `b`.
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (a) EXPECT_EQ(*a, *b);
    }
  }
  // Same inserts, same slot order: the bytes are reproducible.
  EXPECT_EQ(glr_table_to_bytes(back), bytes);
}

// Legacy tables after unit reduction inlining hold both stack-shift kinds,
// in Default rows too; saving and loading keeps them cell for cell.
TEST(TableCodecTest, InlinedTablesRoundTripTheirStackShifts) {
  // These tables must hold inlined cells: the pass runs by default.
  quarvel::test_support::ScopedEnv inlining_default("QUARVEL_DISABLE_UNIT_REDUCTION_INLINING", std::nullopt);
  struct Source {
    std::uint32_t terminals;
    std::vector<std::string> rules;
    char start;
  };
  const Source sources[] = {
      {4, {"E -> T", "T -> F", "F -> P", "P -> a", "P -> b E c", "E -> E d T", "T -> T d F"}, 'E'},
      {4, {"E -> E a F", "E -> F", "F -> F b G", "F -> G", "G -> c G", "G -> H", "H -> d", "H -> c E"}, 'E'},
      {3, {"S -> L a R", "S -> R", "L -> b R", "L -> c", "R -> L"}, 'S'},
  };
  // Collected over all three grammars, so no single one has to produce both kinds. The checks
  // after the loop keep the test from passing on tables that hold no stack shifts at all.
  bool stack_shifts = false, guarded = false;
  for (const Source& source : sources) {
    const GLRTable t = glr_table(analyze_grammar(make_grammar(source.terminals, source.rules, source.start)), 0);
    for (const ActionRow& row : t.action_rows) {
      for_each_row_action(row, [&](std::uint32_t, const Action& a) {
        stack_shifts |= std::holds_alternative<Action::StackShifts>(a.kind);
        guarded |= std::holds_alternative<Action::GuardedStackShifts>(a.kind);
      });
    }
    const std::vector<std::uint8_t> bytes = glr_table_to_bytes(t);
    const GLRTable back = glr_table_from_bytes(as_string(bytes));
    EXPECT_TRUE(same_table(t, back)) << source.rules.front();
    EXPECT_EQ(glr_table_to_bytes(back), bytes);
  }
  EXPECT_TRUE(stack_shifts);
  EXPECT_TRUE(guarded);
}

TEST(TableCodecTest, EveryTruncationIsASerializationError) {
  const std::string bytes = as_string(glr_table_to_bytes(every_form_table()));
  // Starts at the empty prefix and stops one byte short of the full payload, which is valid.
  // ADD_FAILURE does not end the loop, so one run reports every accepted length.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    try {
      glr_table_from_bytes(bytes.substr(0, n));
      ADD_FAILURE() << "accepted a table cut to " << n << " bytes";
    } catch (const ConstraintError& e) {
      EXPECT_EQ(e.kind(), ConstraintErrorKind::Serialization);
    }
  }
  // The opposite case: one surplus byte after a complete table is refused too, so a payload has to
  // be consumed exactly.
  EXPECT_THROW(glr_table_from_bytes(bytes + "x"), ConstraintError);
}

// Bytes of a table whose fields come from `write_rows` (the action and goto
// rows) and the given trailing values.
std::string table_bytes(const std::function<void(platform::PayloadWriter&)>& write_rows, std::uint32_t construction = 0,
                        std::uint32_t presence = 0, const std::string& name = "S") {
  std::vector<std::uint8_t> out;
  platform::PayloadWriter w(out);
  write_rows(w);
  // `write_rows` must already have written both the action and the goto rows, because these values
  // follow them. One state matches the single row of each kind that one_row writes.
  w.u32(1);  // num_states
  w.u32(1);  // num_terminals
  w.u32(0);  // num_rules
  w.count(0);
  w.count(1);
  w.text(name);
  w.u32(construction);
  w.u32(presence);
  w.count(0);
  w.count(0);
  return as_string(out);
}

// Writes one action row with a single cell on terminal 0, then one goto row. `cell` writes the
// whole action, starting with its variant number.
void one_row(platform::PayloadWriter& w, std::uint32_t row_variant, const std::function<void(platform::PayloadWriter&)>& cell) {
  w.count(1);
  w.u32(row_variant);
  w.count(1);
  w.u32(0);
  cell(w);
  w.count(1);
  w.count(0);  // one empty goto row
}

TEST(TableCodecTest, RefusalTexts) {
  const auto shift_cell = [](std::uint8_t flag) {
    // The flag is captured by value because the returned writer runs after shift_cell has
    // returned. The cell is action variant 0, state 0 and the flag byte, so 0 and 1 decode and 2
    // is refused.
    return [flag](platform::PayloadWriter& w) {
      w.u32(0);
      w.u32(0);
      w.u8(flag);
    };
  };
  // An empty `message` means that the bytes must load without an error.
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"valid", table_bytes([&](platform::PayloadWriter& w) { one_row(w, 0, shift_cell(1)); }), ""},
      {"empty input", "", "io error: unexpected end of file"},
      {"action row variant", table_bytes([&](platform::PayloadWriter& w) { one_row(w, 2, shift_cell(0)); }),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"action variant", table_bytes([&](platform::PayloadWriter& w) { one_row(w, 0, [](platform::PayloadWriter& w) { w.u32(6); }); }),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"construction", table_bytes([&](platform::PayloadWriter& w) { one_row(w, 0, shift_cell(0)); }, 3),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"row presence", table_bytes([&](platform::PayloadWriter& w) { one_row(w, 0, shift_cell(0)); }, 0, 2),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"replace flag", table_bytes([&](platform::PayloadWriter& w) { one_row(w, 0, shift_cell(2)); }),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"split shift tag", table_bytes([&](platform::PayloadWriter& w) {
         one_row(w, 0, [](platform::PayloadWriter& w) {
           // Variant 4 followed by tag byte 7. The rest of the action is left out because decoding
           // stops at the tag.
           w.u32(4);
           w.u8(7);
         });
       }),
       "tag for enum is not valid, found 7"},
      {"name not utf-8", table_bytes([&](platform::PayloadWriter& w) { one_row(w, 0, shift_cell(0)); }, 0, 0, "\xFF"),
       "string is not valid utf8: invalid utf-8 sequence from index 0"},
      {"huge count", [] {
         // The payload is only a first count of 2^48 - 1, with no elements behind it. The expected
         // end-of-file error means the decoder must run out of input rather than reserve memory
         // for the claimed count, which would raise a different exception.
         std::vector<std::uint8_t> out;
         platform::PayloadWriter w(out);
         w.count(0xFFFFFFFFFFFFull);
         return as_string(out);
       }(),
       "io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    // Stays empty when nothing is thrown, so the valid case matches and a bad payload that loads
    // fails the comparison below.
    std::string message;
    try {
      glr_table_from_bytes(c.bytes);
    } catch (const ConstraintError& e) {
      EXPECT_EQ(e.kind(), ConstraintErrorKind::Serialization) << c.name;
      message = e.message();
    }
    EXPECT_EQ(message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace quarvel::compiler::glr
