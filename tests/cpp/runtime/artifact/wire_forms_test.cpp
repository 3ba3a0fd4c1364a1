// Byte layouts of the nested saved forms: parse-table actions and rows,
// weights and the pooled parser DWA, the small records and the
// token-program partition, each against hand-written bytes, plus the
// lenient readings the forms define.
#include <gtest/gtest.h>

#include <functional>

#include "compiler/glr/table/table_codec.hpp"
#include "runtime/codec/record_wire.hpp"
#include "runtime/codec/weight_wire.hpp"
#include "artifact_test_support.hpp"

namespace quarvel::runtime::artifact::testing {
namespace {

using platform::PayloadReader;
using platform::PayloadWriter;
using compiler::glr::Action;
using compiler::glr::ActionRow;
using compiler::glr::GLRTable;

// Runs walk three times, against an appending writer, a sizing writer and encode_exact, so walk
// has to give the same output each time and must not use up what it captures. The two checks don't
// stop the test: the bytes of the appending pass are returned even when the passes disagree.
std::string written(const std::function<void(platform::PayloadWriter&)>& walk) {
  std::vector<std::uint8_t> out;
  platform::PayloadWriter w(out);
  walk(w);
  platform::PayloadWriter sizing;
  walk(sizing);
  EXPECT_EQ(sizing.size(), out.size()) << "size pass disagrees with the write pass";
  EXPECT_EQ(bytes_of(platform::encode_exact(walk)), bytes_of(out)) << "the filling writer disagrees with the appending one";
  return bytes_of(out);
}

// Turns a refusal into text that can be compared. An empty result means read finished without
// throwing. A CodecError gives its bare message, while a ConstraintError gets the prefix
// "serialization: ", so the two stay distinguishable. An exception of an unrelated type isn't
// caught and fails the test.
std::string codec_error(std::string_view bytes, const std::function<void(platform::PayloadReader&)>& read) {
  platform::PayloadReader r(bytes);
  try {
    read(r);
  } catch (const platform::CodecError& e) {
    return e.message();
  } catch (const ConstraintError& e) {
    return "serialization: " + e.message();
  }
  return "";
}

// The goto row is added empty beside the action row so that both lists have one entry for the
// single state. Everything else keeps its default, which gives the bytes after the action row a
// fixed length that the slicing below relies on.
GLRTable one_row_table(ActionRow row) {
  GLRTable t;
  t.action_rows.push_back(std::move(row));
  t.goto_rows.emplace_back();
  t.num_states = 1;
  return t;
}

TEST(ArtifactWireForms, ParseTableActionsAndRowsAsBytes) {
  // Isolates the encoding of one action by storing it under terminal 0 of a sparse row and cutting
  // away the bytes around it.
  const auto action = [](Action a) {
    GLRTable t = one_row_table(ActionRow{ActionRow::Sparse{}});
    std::get<ActionRow::Sparse>(t.action_rows[0].kind).map.insert(0, a);
    // row count, variant 0, entry count, terminal 0, then the action.
    const std::string all = bytes_of(compiler::glr::glr_table_to_bytes(t));
    // The prefix is 24 bytes: 8 for the row count, 4 for the variant, 8 for the entry count and 4
    // for the terminal.
    const std::string action_bytes = all.substr(8 + 4 + 8 + 4);
    // The 68 bytes cut from the end are the goto row count, the empty goto row's own count, three
    // u32, two counts, 8 bytes for the two enumerations and two more counts. A new field in the
    // table's saved form changes this sum, and then each action check below fails.
    return action_bytes.substr(0, action_bytes.size() - (8 + 8 + 12 + 8 + 8 + 8 + 8 + 8));
  };
  EXPECT_EQ(action(Action{Action::Accept{}}), u32le(5));
  // Nine bytes: the tag 0, the u32 7 and one byte for the flag.
  EXPECT_EQ(action(Action{Action::Shift{7, true}}), u32le(0) + u32le(7) + "\x01");
  EXPECT_EQ(action(Action{Action::Reduce{3, 2}}), u32le(3) + u32le(3) + u32le(2));
  // The absent optional is a single zero byte and the empty list is a u64 count, so this action
  // takes 4 + 1 + 8 + 1 = 14 bytes. The zero byte is built with std::string(1, '\0') because
  // appending the literal "\0" would add nothing.
  EXPECT_EQ(action(Action{Action::Split{std::nullopt, {}, true}}), u32le(4) + std::string(1, '\0') + u64le(0) + "\x01");

  ActionRow::Default def;
  def.default_action = Action{Action::Reduce{2, 1}};
  // An exception holding nullopt is saved as its terminal followed by a zero byte with no action
  // after it, which is the 5 and '\0' in the expected row.
  def.exceptions.insert(5, std::nullopt);
  def.num_terminals = 10;
  const std::string table = bytes_of(compiler::glr::glr_table_to_bytes(one_row_table(ActionRow{def})));
  const std::string expected_row =
      u32le(1) + u32le(3) + u32le(2) + u32le(1) + u64le(1) + u32le(5) + std::string(1, '\0') + u32le(10);
  EXPECT_EQ(expected_row.size(), 33u);
  // Offset 8 skips the row count. The row's 33 bytes are the variant 1, the default action (12),
  // the exception count (8), the exception (5) and the terminal count (4).
  EXPECT_EQ(table.substr(8, 33), expected_row);

  // The empty table: two zero counts, three u32, two zero counts, the two
  // four-byte enumerations, two zero counts.
  GLRTable empty;
  // Both enumerators set here are saved as 1, so the two fields show up among bytes that are
  // otherwise zero.
  empty.construction = compiler::glr::TableConstruction::Lalr;
  empty.row_presence = compiler::glr::RowPresence::Inexact;
  const std::string empty_bytes = bytes_of(compiler::glr::glr_table_to_bytes(empty));
  EXPECT_EQ(empty_bytes, u64le(0) + u64le(0) + u32le(0) + u32le(0) + u32le(0) + u64le(0) + u64le(0) + u32le(1) +
                             u32le(1) + u64le(0) + u64le(0));
  EXPECT_EQ(empty_bytes.size(), 68u);
}

TEST(ArtifactWireForms, ParseTableReaderKeepsLaterKeysAndRefusesBadIndices) {
  // A sparse row naming terminal 4 twice keeps the later action; an exception
  // with tag 0 cancels the default.
  const std::string sparse_row = u32le(0) + u64le(2) + u32le(4) + u32le(5) + u32le(4) + u32le(3) + u32le(1) + u32le(1);
  // After the goto rows come three u32, two empty lists, the two enumerations, one more empty
  // list, and finally the forwarded shifts: a count of 2 followed by the pair (0, 7) twice.
  const std::string tail = u32le(1) + u32le(5) + u32le(0) + u64le(0) + u64le(0) + u32le(0) + u32le(0) + u64le(0) +
                           u64le(2) + u32le(0) + u32le(7) + u32le(0) + u32le(7);
  const std::string bytes = u64le(1) + sparse_row + u64le(1) + u64le(0) + tail;
  GLRTable t = compiler::glr::glr_table_from_bytes(bytes);
  const Action* a = compiler::glr::row_action(t.action_rows[0], 4);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, (Action{Action::Reduce{1, 1}}));
  EXPECT_EQ(t.forwarded_shifts.size(), 1u) << "a repeated forwarded pair is kept once";

  ActionRow::Default def;
  def.default_action = Action{Action::Accept{}};
  def.exceptions.insert(1, std::nullopt);
  def.num_terminals = 3;
  // Terminal 0 has no exception, so it gets the default Accept. Terminal 1 has the empty
  // exception, so the lookup gives null, and that difference has to survive saving and reading.
  GLRTable back = compiler::glr::glr_table_from_bytes(bytes_of(compiler::glr::glr_table_to_bytes(one_row_table(ActionRow{def}))));
  EXPECT_NE(compiler::glr::row_action(back.action_rows[0], 0), nullptr);
  EXPECT_EQ(compiler::glr::row_action(back.action_rows[0], 1), nullptr);

  GLRTable lalr;
  std::string stored = bytes_of(compiler::glr::glr_table_to_bytes(lalr));
  // Offset 44 is the first enumeration: two row counts (16), three u32 (12) and two list counts
  // (16) come before it in an empty table. The value 3 is the smallest one refused, since the
  // message allows 0 to 2.
  stored.replace(8 + 8 + 12 + 8 + 8, 4, u32le(3));
  EXPECT_EQ(codec_error(stored, [](platform::PayloadReader& r) { compiler::glr::visit_glr_table(r); }),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // Four bytes can't hold the eight-byte row count, so the read stops at the very first field.
  EXPECT_EQ(codec_error(u32le(2), [](platform::PayloadReader& r) { compiler::glr::visit_glr_table(r); }),
            "io error: unexpected end of file");
}

TEST(ArtifactWireForms, WeightsAsBytes) {
  // FULL and the empty weight both have zero entries; only the leading flag byte tells them apart.
  EXPECT_EQ(written([](platform::PayloadWriter& w) { codec::write_weight(w, ds::full_weight()); }), "\x01" + u64le(0));
  EXPECT_EQ(written([](platform::PayloadWriter& w) { codec::write_weight(w, ds::empty_weight()); }), std::string(1, '\0') + u64le(0));
  // One entry: the range 3 to 5 paired with two ranges, 7 to 9 and 12 to 12. Ranges are saved with
  // both ends as given, so a single value takes two equal u32.
  std::vector<ds::WeightSerdeEntry> entries{{{3, 5}, {{7, 9}, {12, 12}}}};
  const ds::Weight w = ds::weight_from_serialized_entries(std::move(entries));
  const std::string one = std::string(1, '\0') + u64le(1) + u32le(3) + u32le(5) + u64le(2) + u32le(7) + u32le(9) +
                          u32le(12) + u32le(12);
  EXPECT_EQ(written([&](platform::PayloadWriter& x) { codec::write_weight(x, w); }), one);
  platform::PayloadReader r(one);
  EXPECT_TRUE(codec::read_serialized_weight(r) == w) << "interned: the read weight is the same record";

  // FULL with well-formed entries reads as FULL; a flag byte of 2 fails.
  const std::string full_with_entries = "\x01" + one.substr(1);
  platform::PayloadReader f(full_with_entries);
  EXPECT_TRUE(ds::weight_is_full(codec::read_serialized_weight(f)));
  EXPECT_EQ(codec_error("\x02" + u64le(0), [](platform::PayloadReader& x) { codec::read_serialized_weight(x); }),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");

  // A weight map is written in key order; a repeated key keeps the later weight.
  codec::WeightMap map{{5, w}, {3, ds::full_weight()}};
  // The map is listed with key 5 first, yet the bytes after the count must start with key 3.
  const std::string map_bytes = written([&](platform::PayloadWriter& x) { codec::write_weight_map(x, map); });
  EXPECT_EQ(map_bytes.substr(0, 12), u64le(2) + u32le(3));
  // Key 3 is stored first with FULL (flag 1, no entries) and then with the weight encoded in one,
  // so the map has to end up with w and not FULL.
  const std::string repeated = u64le(2) + u32le(3) + "\x01" + u64le(0) + u32le(3) + one;
  platform::PayloadReader m(repeated);
  EXPECT_TRUE(codec::read_weight_map(m).at(3) == w);
}

TEST(ArtifactWireForms, ParserDwaPoolsEachWeightOnceAndReadsLeniently) {
  automata::Dwa empty;
  // With nothing in it, a DWA is still three u64 counts, for token sets, weights and states,
  // followed by a u32.
  EXPECT_EQ(written([&](platform::PayloadWriter& w) { codec::write_saved_dwa(w, empty); }), u64le(0) + u64le(0) + u64le(0) + u32le(0));

  std::unique_ptr<Constraint> r = static_record();
  const std::string bytes = written([&](platform::PayloadWriter& w) { codec::write_saved_dwa(w, r->parser_dwa); });
  // Two token sets ({0..1}, {0}), three weights (both, first, FULL).
  EXPECT_EQ(bytes.substr(0, 8), u64le(2));
  platform::PayloadReader reader(bytes);
  automata::Dwa back = codec::deserialize_dwa(reader);
  ASSERT_EQ(back.states.size(), 3u);
  for (std::size_t s = 0; s < 3; ++s) {
    const auto& a = r->parser_dwa.states[s];
    const auto& b = back.states[s];
    // The sizes are asserted before the loop because it checks only the first iterator against its
    // end; the second is advanced alongside it and relies on equal lengths.
    ASSERT_EQ(a.transitions.size(), b.transitions.size());
    for (auto i = a.transitions.begin(), j = b.transitions.begin(); i != a.transitions.end(); ++i, ++j) {
      EXPECT_EQ(i->first, j->first);
      EXPECT_EQ(i->second.target, j->second.target);
      EXPECT_TRUE(i->second.weight == j->second.weight);
    }
    EXPECT_EQ(a.final_weight.has_value(), b.final_weight.has_value());
    if (a.final_weight) EXPECT_TRUE(*a.final_weight == *b.final_weight);
  }

  // One state: label 4 twice (the later wins), a weight index past the pool,
  // a final weight index past the pool, a pool weight with an inverted
  // triple and a token-set index past its pool.
  const std::string lenient = u64le(1) + u64le(1) + u32le(2) + u32le(2) +  // token sets: {2}
                              u64le(1) + std::string(1, '\0') + u64le(2) + u32le(1) + u32le(0) + u32le(0) + u32le(3) +
                              u32le(3) + u32le(9) +                               // weight 0: nothing
                              u64le(1) + u64le(2) + u32le(4) + u32le(0) + u32le(0) + u32le(4) + u32le(5) + u32le(7) +
                              "\x01" + u32le(8) + u32le(0);
  // Weight 0 has two triples and loses both: 1 to 0 is inverted, and 3 to 3 names token set 9
  // where only set 0 exists. Label 4 comes first with target 0 and weight 0, then with target 5
  // and weight 7. The final weight index is 8, also past the pool of one.
  platform::PayloadReader l(lenient);
  automata::Dwa read = codec::deserialize_dwa(l);
  ASSERT_EQ(read.states.size(), 1u);
  ASSERT_EQ(read.states[0].transitions.size(), 1u);
  EXPECT_EQ(read.states[0].transitions.at(4).target, 5u);
  // Weight index 7 reads as the empty weight and isn't refused. The final weight below behaves the
  // same way: it stays present but empty, which is different from a state without one.
  EXPECT_TRUE(ds::weight_is_empty(read.states[0].transitions.at(4).weight));
  ASSERT_TRUE(read.states[0].final_weight);
  EXPECT_TRUE(ds::weight_is_empty(*read.states[0].final_weight));
}

TEST(ArtifactWireForms, SmallRecordsAsBytes) {
  const codec::ByteStringMap map{{7, "b"}, {2, "a"}};
  EXPECT_EQ(written([&](platform::PayloadWriter& w) { codec::write_token_bytes_map(w, map); }),
            u64le(2) + u32le(2) + u64le(1) + "a" + u32le(7) + u64le(1) + "b");
  // Entries the writer gathers in blocks: an empty one, runs that fill a
  // block past its end, and one longer than a block.
  codec::ByteStringMap many{{0, ""}, {3, std::string(40000, 'x')}};
  // Lengths run from 0 to 22 and repeat, so ids such as 23 and 46 are empty too. With ids 0 and 3
  // the map has 3992 entries.
  for (std::uint32_t id = 10; id < 4000; ++id) many.emplace(id, std::string(id % 23, static_cast<char>('a' + id % 26)));
  std::string expected = u64le(many.size());
  // The expected bytes are put together entry by entry, without any blocks, so a fault at a
  // block's edge in the writer shows up as a difference.
  for (const auto& [id, bytes] : many) expected += u32le(id) + u64le(bytes.size()) + bytes;
  EXPECT_EQ(written([&](platform::PayloadWriter& w) { codec::write_token_bytes_map(w, many); }), expected);
  // The by-id table of the same map (ids 1, 2 and 4 to 9 absent) writes it alike.
  const TokenBytesIndex index = build_token_bytes_index(std::make_shared<const TokenBytes>(many));
  // Without the dense form the next check would not exercise the by-id table, so the test stops
  // here if the index was built another way.
  ASSERT_TRUE(index.dense());
  // The count written must be the 3992 ids that are present, not the 4000 places needed to reach
  // id 3999.
  EXPECT_EQ(written([&](platform::PayloadWriter& w) { codec::write_token_bytes_index(w, index); }), expected);
  const std::string repeated = u64le(2) + u32le(2) + u64le(1) + "a" + u32le(2) + u64le(1) + "c";
  platform::PayloadReader r(repeated);
  EXPECT_EQ(codec::read_token_bytes_map(r).at(2), "c");

  EXPECT_EQ(written([](platform::PayloadWriter& w) { codec::write_token_program(w, DynamicTokenProgram{true, {}, {}}); }),
            "\x01" + u64le(0) + u64le(0));
  // A null partition is just the zero tag. An empty partition is a different value, with a tag of
  // 1 and a body, as the round trip test shows.
  EXPECT_EQ(written([](platform::PayloadWriter& w) { codec::write_optional_token_program_partition(w, nullptr); }),
            std::string(1, '\0'));
  DynamicSourceTokenProgramPartition source;
  source.source_states = {4};
  EXPECT_EQ(written([&](platform::PayloadWriter& w) { codec::write_source_token_program_partition(w, source); }),
            u64le(1) + u32le(4) + std::string(1, '\0') + u64le(0) + u64le(0) + u64le(0));
  // The size is computed separately from the writer and has to match the bytes above: 8 for the
  // count, 4 for the state, 1 for the zero byte and 24 for three empty counts, 37 in total.
  EXPECT_EQ(codec::size_source_token_program_partition(source), 8u + 4 + 1 + 24);

  // Each input is paired by position with an entry of messages, so both lists must be edited
  // together. The fourth claims 2^40 elements but holds one: it must end in the codec's end of
  // file error, because a failed allocation would be an exception codec_error doesn't catch.
  const std::vector<std::pair<std::string, std::function<void(platform::PayloadReader&)>>> refusals{
      {"\x02", [](platform::PayloadReader& x) { codec::read_optional_token_program_partition(x); }},
      {u64le(1) + u64le(1) + "\xff", [](platform::PayloadReader& x) { codec::read_string_vec(x); }},
      {u64le(1) + u64le(5) + "ab", [](platform::PayloadReader& x) { codec::read_string_vec(x); }},
      {u64le(1ull << 40) + u32le(1), [](platform::PayloadReader& x) { codec::read_u32_vec_field(x); }},
      {u64le(1) + u32le(1) + u64le(3) + "ab", [](platform::PayloadReader& x) { codec::read_token_bytes_map(x); }},
  };
  // The third and fifth inputs both hold a string cut short, but the string list reader reports it
  // with nothing after "io error: " while the map reader names the end of file. The texts are
  // compared exactly, including that trailing space.
  const std::vector<std::string> messages{
      "tag for enum is not valid, found 2",
      "string is not valid utf8: invalid utf-8 sequence from index 0",
      "io error: ",
      "io error: unexpected end of file",
      "io error: unexpected end of file",
  };
  for (std::size_t i = 0; i < refusals.size(); ++i)
    EXPECT_EQ(codec_error(refusals[i].first, refusals[i].second), messages[i]) << "case " << i;
}

TEST(ArtifactWireForms, TokenProgramPartitionRoundTrips) {
  // The second partition is empty but passed by address, so it must come back present and not as
  // absent.
  for (const DynamicTokenProgramPartition& p : {sample_partition(), DynamicTokenProgramPartition{}}) {
    const std::string bytes = written([&](platform::PayloadWriter& w) { codec::write_optional_token_program_partition(w, &p); });
    platform::PayloadReader r(bytes);
    auto back = codec::read_optional_token_program_partition(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    EXPECT_EQ(r.remaining(), 0u);
    // The reader has to allocate the program list at its exact size; growing it by push_back alone
    // could leave spare capacity.
    EXPECT_EQ(back->programs.capacity(), back->programs.size());
  }
}


// The sample with its derived source held sparse, as a build holds it.
DynamicTokenProgramPartition sample_with_sparse_source() {
  DynamicTokenProgramPartition p = sample_partition();
  // Ids and values run in parallel over a table of length 3: token 1 gets 0 and token 2 gets
  // BASE_PROGRAM_BIT | 0. Token 0 isn't named and so counts as NO_PROGRAM. The entries must equal
  // the sample's own table, since later checks expect both to save to the same bytes.
  p.sources[1].token_programs = SourceTokenTable::sparse(3, {1, 2}, {0, BASE_PROGRAM_BIT | 0});
  return p;
}

// The span only points into the string, so the string must outlive its use. A temporary passed
// inside a call lasts until that full expression ends, which is enough for the calls below.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A derived source's table is read back as the ids it names, whatever
// their places in the blocks a reader passes over (first, last, either side
// of a block's edge, lengths that end inside one), with every entry value a
// u16 can hold but NO_PROGRAM; a full source's table is read dense.
TEST(ArtifactWireForms, DerivedSourceTablesReadAsTheIdsTheyName) {
  for (const std::size_t n : {0u, 1u, 4u, 31u, 32u, 33u, 64u, 200u, 203u}) {
    std::vector<std::uint16_t> table(n, NO_PROGRAM);
    std::vector<std::uint32_t> named;
    // 0x00FF and 0xFF00 differ only in which byte is set, so a reader that looks at one byte of an
    // entry or swaps the two gives itself away.
    const std::uint16_t values[] = {0, 0xFFFE, BASE_PROGRAM_BIT | 0, 0x00FF, 0xFF00, 7};
    // For n = 33 this names 0, 12 to 15, 31 and 32. Each t is added at most once and in rising
    // order, so named can be compared directly with the ids read back. For n = 0 the loop doesn't
    // run, and n - 1 is never evaluated.
    for (std::size_t t = 0; t < n; ++t) {
      if (t % 31 == 0 || t % 32 == 31 || t == n - 1 || (t / 4) % 9 == 3) named.push_back(static_cast<std::uint32_t>(t));
    }
    // The values repeat after six: with n = 33 there are seven named ids, and the last one, 32,
    // gets 0 again.
    for (std::size_t i = 0; i < named.size(); ++i) table[named[i]] = values[i % std::size(values)];
    DynamicTokenProgramPartition p = sample_partition();
    p.token_programs.assign(n, NO_PROGRAM);
    // Both sources get the same table, so the dense or sparse form seen after reading follows from
    // the source itself and not from its entries.
    for (DynamicSourceTokenProgramPartition& source : p.sources) source.token_programs = table;
    const std::string bytes = written([&](platform::PayloadWriter& w) { codec::write_token_program_partition(w, p); });
    const DynamicTokenProgramPartition back = codec::read_token_program_partition(span_of(bytes));
    EXPECT_EQ(back, p) << n;
    EXPECT_FALSE(back.sources[0].token_programs.is_sparse()) << n;
    ASSERT_TRUE(back.sources[1].token_programs.is_sparse()) << n;
    const std::span<const std::uint32_t> ids = back.sources[1].token_programs.sparse_ids();
    EXPECT_EQ(std::vector<std::uint32_t>(ids.begin(), ids.end()), named) << n;
    // Writing the sparse table again must fill the unnamed places with NO_PROGRAM to arrive at the
    // original bytes.
    EXPECT_EQ(written([&](platform::PayloadWriter& w) { codec::write_token_program_partition(w, back); }), bytes) << n;
  }
}

// A sparse table is saved as its dense table; the saved bytes are compared
// with a partition without decoding them, and any change, cut or addition
// makes them differ.
TEST(ArtifactWireForms, TokenProgramPartitionBytesCompareWithTheirPartition) {
  const DynamicTokenProgramPartition dense = sample_partition(), sparse = sample_with_sparse_source();
  auto body = [](const DynamicTokenProgramPartition& p) {
    return written([&](platform::PayloadWriter& w) { codec::write_token_program_partition(w, p); });
  };
  const std::string bytes = body(dense);
  EXPECT_EQ(body(sparse), bytes);
  EXPECT_TRUE(codec::token_program_partition_bytes_equal(span_of(bytes), dense));
  EXPECT_TRUE(codec::token_program_partition_bytes_equal(span_of(bytes), sparse));
  EXPECT_EQ(codec::read_token_program_partition(span_of(bytes)), dense);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    // Flipping the lowest bit always changes the byte, counts and tags included. The comparison
    // must therefore return false on malformed input as well; an exception would fail the test.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(codec::token_program_partition_bytes_equal(span_of(changed), dense)) << "byte " << i;
    EXPECT_FALSE(codec::token_program_partition_bytes_equal(span_of(changed), sparse)) << "byte " << i;
    // The cut at i keeps the first i bytes, so the loop covers every proper prefix, starting with
    // the empty one.
    EXPECT_FALSE(codec::token_program_partition_bytes_equal(span_of(bytes.substr(0, i)), sparse)) << "cut at " << i;
  }
  // Adding the char '\0' lengthens the string by one byte, so a comparison that stops at the
  // partition's end without checking for leftovers would fail here.
  EXPECT_FALSE(codec::token_program_partition_bytes_equal(span_of(bytes + '\0'), dense));
  DynamicTokenProgramPartition other = sparse;
  // Length, values and number of ids stay the same; only the first id moves from 1 to 0. This
  // catches a comparison that checks the values but not their places.
  other.sources[1].token_programs = SourceTokenTable::sparse(3, {0, 2}, {0, BASE_PROGRAM_BIT | 0});
  EXPECT_FALSE(codec::token_program_partition_bytes_equal(span_of(bytes), other));
}

// The field is skipped where its reader reads it, and refused with the
// reader's own message wherever the reader refuses it.
TEST(ArtifactWireForms, SkippedPartitionFieldStopsWhereItsReaderStops) {
  const DynamicTokenProgramPartition p = sample_partition();
  const std::string field = written([&](platform::PayloadWriter& w) { codec::write_optional_token_program_partition(w, &p); });
  const std::string tail = "after";
  const std::string stored = field + tail;
  platform::PayloadReader r(stored);
  const codec::SavedPartitionField skipped = codec::skip_optional_token_program_partition(r);
  EXPECT_TRUE(skipped.present);
  EXPECT_FALSE(skipped.decoded);
  // The skipped bytes begin after the presence tag, so they are the body alone, in the form the
  // partition's own writer produces.
  EXPECT_EQ(std::string(skipped.bytes.begin(), skipped.bytes.end()), field.substr(1));
  // The reader must stand exactly at "after", or the next field of a record would be read from the
  // wrong place.
  EXPECT_EQ(r.remaining(), tail.size());
  const std::string absent(1, '\0');
  platform::PayloadReader none(absent);
  EXPECT_FALSE(codec::skip_optional_token_program_partition(none).present);
  std::vector<std::string> broken;
  for (std::size_t cut = 0; cut < field.size(); ++cut) broken.push_back(field.substr(0, cut));
  broken.push_back(std::string(1, '\2'));
  std::string bad_accept = field;
  // The value 2 is neither of the two a bool may have, and no length changes. The skip therefore
  // can't just jump over programs by their counts; it has to check this byte as the reader does.
  bad_accept[1 + 8] = 2;  // the first program's accept byte, after the tag and the program count
  broken.push_back(bad_accept);
  for (const std::string& bytes : broken) {
    // The expected message comes from the full reader instead of a fixed text, so the two
    // functions are held to each other for each broken input.
    const std::string expected =
        codec_error(bytes, [](platform::PayloadReader& x) { codec::read_optional_token_program_partition(x); });
    // An empty message would mean the reader accepted the input, and the comparison after it would
    // then no longer test a refusal.
    ASSERT_NE(expected, "") << bytes.size();
    EXPECT_EQ(codec_error(bytes, [](platform::PayloadReader& x) { codec::skip_optional_token_program_partition(x); }), expected)
        << bytes.size();
  }
}

}  // namespace
}  // namespace quarvel::runtime::artifact::testing
