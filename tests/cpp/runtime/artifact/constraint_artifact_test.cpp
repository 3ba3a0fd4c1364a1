// The saved static constraint: save then load keeps the fifteen fields
// (the sparse-entry total recomputed), the header refusals in their order,
// codec refusals, and the refusal of decoded values that would index out
// of range later.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "platform/checksum.hpp"
#include "runtime/artifact/constraint_artifact.hpp"
#include "runtime/artifact/loaded_record_checks.hpp"
#include "compiler/glr/table/table_codec.hpp"
#include "runtime/codec/record_wire.hpp"
#include "runtime/codec/weight_wire.hpp"
#include "artifact_test_support.hpp"

namespace quarvel::runtime::artifact::testing {
namespace {

std::string payload_of(const std::string& artifact) { return artifact.substr(18); }

// Compares records mainly through their saved bytes, then checks some fields directly, including
// the terminal expressions, which a loaded tokenizer does not have.
TEST(ConstraintArtifact, SaveThenLoadKeepsEveryFieldAndRecomputesTheSparseTotal) {
  std::unique_ptr<Constraint> record = static_record();
  const std::string checked = encode_constraint_artifact(*record);
  EXPECT_EQ(checked.substr(0, 8), std::string("QVLCONS\0", 8));
  EXPECT_EQ(checked.substr(8, 2), le(4, 2));
  EXPECT_EQ(checked.substr(10, 8), u64le(checked.size() - 18));
  // The payload size leaves out the checksum, while the length in the header includes its eight
  // bytes.
  EXPECT_EQ(size_constraint_payload(*record) + 8, checked.size() - 18);
  // The checksum covers the header as well as the payload: everything before its own eight bytes.
  EXPECT_EQ(checked.substr(checked.size() - 8), u64le(platform::crc64(checked.substr(0, checked.size() - 8))));
  // Without its checksum, as version 3, the same payload loads unchecked.
  const std::string saved = unchecked(checked, 3);
  // Loading with or without the checksum must give the same record, so both are saved again and
  // compared as bytes.
  EXPECT_EQ(unchecked(encode_constraint_artifact(*decode_constraint_artifact(saved)), 3),
            unchecked(encode_constraint_artifact(*decode_constraint_artifact(checked)), 3));

  std::shared_ptr<const Constraint> loaded = decode_constraint_artifact(saved);
  EXPECT_NE(loaded->word_group_sparse_total_entries, 12345u);
  EXPECT_FALSE(loaded->dwa_fast_transitions.empty()) << "finalize ran";
  // The writer is deterministic, so equal bytes mean equal fields; only the
  // last field, the recomputed total, may differ.
  const std::string again = unchecked(encode_constraint_artifact(*loaded), 3);
  // Must hold before the prefixes are compared, because the last eight bytes are cut from each
  // string by its own size.
  ASSERT_EQ(again.size(), saved.size());
  EXPECT_EQ(again.substr(0, again.size() - 8), saved.substr(0, saved.size() - 8));
  EXPECT_EQ(again.substr(again.size() - 8), u64le(loaded->word_group_sparse_total_entries));
  EXPECT_EQ(*loaded->token_bytes, *record->token_bytes);
  EXPECT_EQ(loaded->internal_token_to_tokens, record->internal_token_to_tokens);
  EXPECT_EQ(loaded->special_token_terminals, record->special_token_terminals);
  EXPECT_TRUE(compiler::glr::same_table(loaded->table, record->table));
  EXPECT_EQ(loaded->tokenizer->terminal_count(), record->tokenizer->terminal_count());
  EXPECT_EQ(loaded->tokenizer->terminal_exprs(), nullptr);
}

TEST(ConstraintArtifact, HeaderAndCodecRefusals) {
  const std::string checked = encode_constraint_artifact(*static_record());
  const std::string saved = unchecked(checked, 3);
  std::string damaged = checked;
  // Byte 100 lies past the header, so the magic, version and length stay valid and the checksum
  // has to catch the flip.
  damaged[100] ^= 1;
  // A valid header with an empty payload passes the header checks and fails at the first field.
  const std::string header_only = std::string("QVLCONS\0", 8) + le(3, 2) + u64le(0);
  std::string bad_tag = saved;
  // The ignore terminal's tag byte follows the tokenizer; find it by
  // re-encoding the prefix.
  {
    std::unique_ptr<Constraint> r = static_record();
    platform::PayloadWriter sizing;
    codec::write_saved_dwa(sizing, r->parser_dwa);
    codec::write_weight_map(sizing, r->parser_top_accept);
    compiler::glr::write_glr_table(sizing, r->table);
    codec::write_string_vec(sizing, r->terminal_display_names);
    write_saved_tokenizer(sizing, r->tokenizer);
    // The sizing writer now holds each field saved before the tag, in saved order, so its size
    // plus the 18 header bytes is the tag's position. A change to the field order must be repeated
    // in the block above.
    bad_tag[18 + sizing.size()] = 2;
  }
  // The cases also fix the order of the checks: version 5 with a wrong length reports the version.
  // Relabelled as version 4, the unchecked bytes end in payload where a checksum is expected, and
  // seven payload bytes are too few to hold one. The length 0xFFFFFFFFFFFFFFF0 plus 18 wraps to 2
  // in 64 bits, so a plain sum could look small enough.
  const std::vector<std::pair<std::string, std::string>> cases{
      {saved.substr(0, 17), "invalid constraint artifact header"},
      {"QVLDYN\0\0" + saved.substr(8), "invalid constraint artifact header"},
      {with_version(saved, 2), "unsupported constraint artifact version 2"},
      {with_version(with_payload_length(saved, 1), 5), "unsupported constraint artifact version 5"},
      {damaged, "constraint artifact checksum does not match its bytes"},
      {with_version(saved, 4), "constraint artifact checksum does not match its bytes"},
      {std::string("QVLCONS\0", 8) + le(4, 2) + u64le(7) + std::string(7, '\0'),
       "constraint artifact checksum does not match its bytes"},
      {saved + "x", "invalid constraint artifact payload length"},
      {with_payload_length(saved, 0xFFFFFFFFFFFFFFF0ull), "invalid constraint artifact payload length"},
      {header_only, "io error: unexpected end of file (in field parser_dwa)"},
      {bad_tag, "tag for enum is not valid, found 2 (in field ignore_terminal)"},
  };
  for (const auto& [bytes, message] : cases) {
    // A lambda cannot capture a structured binding before C++20, so the bytes get an ordinary
    // name.
    const std::string& input = bytes;
    EXPECT_EQ(serialization_message([&] { decode_constraint_artifact(input); }), message) << message;
  }
  // A longer declared payload with the extra byte present loads.
  EXPECT_EQ(serialization_message([&] { decode_constraint_artifact(with_payload_length(saved + "x", saved.size() - 17)); }),
            "");
}

// Each edit breaks one rule of an otherwise consistent record. The edited record is saved afresh,
// so its checksum matches and the refusal has to come from the checks on the values.
TEST(ConstraintArtifact, RefusesDecodedValuesThatWouldIndexOutOfRange) {
  using Edit = std::function<void(Constraint&)>;
  const auto shift_to = [](std::uint32_t target) {
    // The target is captured by value because the returned edit runs after shift_to has ended.
    return [target](Constraint& r) {
      // std::get throws if row 0 is not in the sparse form, so the edit depends on how the list
      // grammar's table is stored.
      auto& row = std::get<compiler::glr::ActionRow::Sparse>(r.table.action_rows[0].kind);
      row.map.insert(0, compiler::glr::Action{compiler::glr::Action::Shift{target, false}});
    };
  };
  // Copies the DFA, edits the copy and builds a new tokenizer from it. A count_delta of 1 with an
  // empty edit leaves the DFA alone and makes only the terminal count wrong.
  const auto dfa_edit = [](std::function<void(automata::lexer::DFA&)> f, std::int64_t count_delta = 0) {
    return [f, count_delta](Constraint& r) {
      automata::lexer::DFA dfa = r.tokenizer->dfa();
      f(dfa);
      // The old terminal count is read as an argument, before emplace destroys the tokenizer it
      // comes from.
      r.tokenizer.emplace(std::move(dfa), static_cast<std::uint32_t>(r.tokenizer->terminal_count() + count_delta));
    };
  };
  // Each message is a part of the expected refusal. Several limits follow from static_record:
  // three DWA states make start state 3 the first bad one, two TSIDs and two internal tokens make
  // 2 the first bad index, and the highest token id 3 needs one mask word, hence 32 token slots.
  // Tokens 0, 1 and 3 are mapped, so the internal lists must hold three tokens: dropping 3 leaves
  // two, and repeating 0 makes four.
  const std::vector<std::pair<Edit, std::string>> cases{
      {shift_to(100000), "invalid Action::Shift target 100000"},
      {[](Constraint& r) { r.table.goto_rows.pop_back(); }, "goto row count"},
      {[](Constraint& r) { r.table.advance_rows.assign(r.table.num_states, ds::BitSet{{}, 200}); },
       "advance row of state 0 bit set word count"},
      // The masks read the advance rows, the commits the action rows.
      {[](Constraint& r) {
         // These rows have a proper width, unlike the 200-bit row without words above, so they
         // pass the word count check. They fail because no bit is set for the terminals in the
         // action row.
         r.table.advance_rows.assign(r.table.num_states, ds::bitset_new_zeroed(std::uint64_t{r.table.num_terminals} + 1));
       },
       "advance row of state 0 does not match its action row"},
      {dfa_edit([](automata::lexer::DFA& d) { d.states[0].transitions = {{0, 5000}}; }),
       "lexer DFA transition target is out of range"},
      {dfa_edit([](automata::lexer::DFA& d) { d.states[0].transitions = {{9, 0}, {3, 0}}; }),
       "lexer DFA transitions are not strictly ascending"},
      {dfa_edit([](automata::lexer::DFA&) {}, 1), "tokenizer terminal count"},
      {[](Constraint& r) { r.tokenizer.reset(); }, "lexer DFA has no start state"},
      {[](Constraint& r) { r.ignore_terminal = 1000; }, "ignore terminal 1000"},
      {[](Constraint& r) { r.special_token_terminals = {{1000, 9}}; }, "special-token terminal 1000"},
      {[](Constraint& r) { r.special_token_terminals = {{0, MAX_STATIC_TOKEN_ID + 1}}; }, "exceeds the largest loadable id"},
      {[](Constraint& r) { r.parser_dwa.start_state = 3; }, "parser DWA start state 3"},
      {[](Constraint& r) { r.parser_dwa.states[1].transitions.begin()->second.target = 7; },
       "parser DWA state 1 transition target 7"},
      {[](Constraint& r) { r.state_to_internal_tsid[0] = 2; }, "TSID of a lexer state 2"},
      {[](Constraint& r) { r.internal_tsid_to_states[1].push_back(10000); }, "lexer state of a TSID 10000"},
      {[](Constraint& r) { r.original_token_to_internal[0] = 2; }, "internal token of a vocabulary token 2"},
      {[](Constraint& r) { r.original_token_to_internal.resize(33, 0); }, "exceeds the vocabulary's 32 token slots"},
      {[](Constraint& r) { r.internal_token_to_tokens[0].push_back(32); }, "vocabulary token of an internal token 32"},
      {[](Constraint& r) {
         // Internal token 2 is one past the last, since the record has only 0 and 1.
         std::vector<ds::WeightSerdeEntry> e{{{0, 0}, {{2, 2}}}};
         r.possible_matches[0] = ds::weight_from_serialized_entries(std::move(e));
       },
       "possible-match weight of terminal 0 internal token 2"},
      {[](Constraint& r) {
         // The range starts at a valid TSID, so only a check of its upper end finds the error:
         // 0xFFFFFFF0 is the 4294967280 in the message.
         std::vector<ds::WeightSerdeEntry> e{{{0, 0xFFFFFFF0u}, {{0, 0}}}};
         r.parser_top_accept[3] = ds::weight_from_serialized_entries(std::move(e));
       },
       "top-accept weight TSID 4294967280"},
      // One flipped bit of a token id widened the masks from 1 word to 513.
      {[](Constraint& r) {
         // The shared table is const, so a copy is edited. Token 16389 falls in mask word 16389 /
         // 32 = 512, which makes 513 words, while four tokens need only one.
         TokenBytes b = *r.token_bytes;
         b[16389] = "y";
         r.token_bytes = std::make_shared<const TokenBytes>(std::move(b));
       },
       "token table of 4 tokens (1 mask words) does not match the mask width 513"},
      {[](Constraint& r) { r.internal_token_to_tokens[1] = {1}; },
       "token-to-internal map names 3 tokens but the internal tokens list 2"},
      {[](Constraint& r) { r.internal_token_to_tokens[1].push_back(2); },
       "vocabulary token 2 of internal token 1 is not mapped back to it"},
      {[](Constraint& r) { r.internal_token_to_tokens[0].push_back(0); },
       "token-to-internal map names 3 tokens but the internal tokens list 4"},
  };
  for (const auto& [edit, message] : cases) {
    // A new record for each case keeps one edit from hiding or causing the refusal of the next.
    std::unique_ptr<Constraint> r = static_record();
    edit(*r);
    // The call covers the save and the load, so a serialization refusal from either one is
    // compared with the message.
    const std::string got = serialization_message([&] { decode_constraint_artifact(encode_constraint_artifact(*r)); });
    EXPECT_NE(got.find(message), std::string::npos) << "expected '" << message << "', got '" << got << "'";
  }
}

// The saved form reserves the dead target as its own marker: a lexer DFA
// that holds it could be loaded but never saved again.
TEST(ConstraintArtifact, RefusesTheReservedDeadTargetAtLoad) {
  std::unique_ptr<Constraint> r = static_record();
  // Without a transition in state 0, the bytes replaced below would belong to something else.
  ASSERT_FALSE(r->tokenizer->dfa().states[0].transitions.empty());
  // Measures the four fields saved before the tokenizer; the tokenizer itself is left out because
  // the position wanted lies inside it.
  platform::PayloadWriter sizing;
  codec::write_saved_dwa(sizing, r->parser_dwa);
  codec::write_weight_map(sizing, r->parser_top_accept);
  compiler::glr::write_glr_table(sizing, r->table);
  codec::write_string_vec(sizing, r->terminal_display_names);
  // State count, state 0's transition count, then its first (byte, target).
  const std::size_t first_target = 18 + static_cast<std::size_t>(sizing.size()) + 8 + 8 + 1;
  // The unchecked layout lets the changed bytes reach the lexer checks; under a checksum they
  // would be refused earlier for not matching it.
  std::string saved = unchecked(encode_constraint_artifact(*r), UNCHECKED_CONSTRAINT_ARTIFACT_VERSION);
  // Four bytes replace four, so the declared payload length and the later fields stay in place.
  saved.replace(first_target, 4, u32le(automata::lexer::DEAD_TARGET));
  EXPECT_EQ(serialization_message([&] { decode_constraint_artifact(saved); }),
            "lexer DFA contains the reserved dead transition target (state 0)");
}

TEST(ConstraintArtifact, LoadsWithContinuationPartitionsPrebuilt) {
  // Saved before the variable is set, so the setting can affect only the load.
  const std::string saved = encode_constraint_artifact(*static_record());
  ::setenv("QUARVEL_PREBUILD_DYNAMIC_CONTINUATION_PARTITIONS", "1", 1);
  // The result is kept and checked after the variable is removed, so a refusal does not leave the
  // setting on for later tests.
  const std::string refusal = serialization_message([&] { decode_constraint_artifact(saved); });
  ::unsetenv("QUARVEL_PREBUILD_DYNAMIC_CONTINUATION_PARTITIONS");
  EXPECT_EQ(refusal, "");
}

}  // namespace
}  // namespace quarvel::runtime::artifact::testing
