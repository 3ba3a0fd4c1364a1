// The saved dynamic constraint: save then load keeps the saved fields and
// the masks, the older layouts migrate (or are refused for their
// end-of-sequence token), the header and codec refusals come in their
// order, and a saved token-program partition is bounded before use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <latch>
#include <thread>
#include <tuple>

#include "automata/lexer/dfa_wire.hpp"
#include "compiler/glr/table/table_codec.hpp"
#include "runtime/artifact/artifact_header.hpp"
#include "runtime/artifact/dynamic_artifact.hpp"
#include "runtime/artifact/internal/unread_sources.hpp"
#include "runtime/artifact/loaded_record_checks.hpp"
#include "runtime/artifact/token_program_build.hpp"
#include "runtime/codec/record_wire.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/queries.hpp"
#include "runtime/state.hpp"
#include "runtime/token_bytes_index.hpp"
#include "artifact_test_support.hpp"

namespace quarvel::runtime::artifact::testing {
namespace {

using platform::PayloadWriter;

const std::string DYNAMIC_MAGIC("QVLDYN\0\0", 8);

std::shared_ptr<const DynamicTokenProgramPartition> saved_partition(const Constraint& r) {
  return r.caches.initial_token_program_partition->value;
}

// The list record rebuilt with `partition` in its slot.
std::shared_ptr<const Constraint> with_partition(const Constraint& r, DynamicTokenProgramPartition partition) {
  DynamicConstraintPayload p;
  p.table = r.table;
  p.terminal_display_names = r.terminal_display_names;
  p.tokenizer = r.tokenizer;
  p.ignore_terminal = r.ignore_terminal;
  p.token_bytes = r.token_bytes;
  p.special_token_terminals = r.special_token_terminals;
  return build_dynamic_constraint(std::move(p), new_runtime_caches(),
                                  std::make_shared<const DynamicTokenProgramPartition>(std::move(partition)));
}

// A payload in the layout of `version` (1, 2, 7 or 8) from the record's fields.
std::string artifact_in_layout(const Constraint& r, std::uint16_t version, std::optional<std::uint32_t> eos,
                               const DynamicTokenProgramPartition* partition) {
  return artifact_with_header({'Q', 'V', 'L', 'D', 'Y', 'N', '\0', '\0'}, version,
                              encode_payload([&](platform::PayloadWriter& w) {
                                compiler::glr::write_glr_table(w, r.table);
                                codec::write_string_vec(w, r.terminal_display_names);
                                automata::lexer::write_tokenizer(w, *r.tokenizer);
                                codec::write_optional_u32(w, r.ignore_terminal);
                                if (version != 8) codec::write_optional_u32(w, eos);
                                codec::write_token_bytes_map(w, *r.token_bytes);
                                if (version != 1) codec::write_special_token_terminals(w, r.special_token_terminals);
                                if (version == 7 || version == 8)
                                  codec::write_optional_token_program_partition(w, partition);
                              }));
}

std::size_t ignore_tag_offset(const Constraint& r) {
  platform::PayloadWriter sizing;
  compiler::glr::write_glr_table(sizing, r.table);
  codec::write_string_vec(sizing, r.terminal_display_names);
  automata::lexer::write_tokenizer(sizing, *r.tokenizer);
  return 18 + static_cast<std::size_t>(sizing.size());
}

std::vector<std::vector<std::uint32_t>> masks_along(const Constraint& r, const std::vector<std::uint32_t>& tokens) {
  std::unique_ptr<RuntimeState> state = new_dynamic_runtime_state(r);
  std::vector<std::vector<std::uint32_t>> out{state_allowed_mask(*state, true)};
  for (std::uint32_t t : tokens) {
    EXPECT_TRUE(commit::commit_ok(dynamic_commit_token(*state, t)));
    out.push_back(state_allowed_mask(*state, true));
  }
  return out;
}

TEST(DynamicArtifact, SaveThenLoadKeepsTheFieldsAndTheMasks) {
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  const std::string saved = encode_dynamic_constraint_artifact(*record);
  EXPECT_EQ(saved.substr(0, 8), DYNAMIC_MAGIC);
  EXPECT_EQ(saved.substr(8, 2), le(11, 2));
  EXPECT_EQ(saved.substr(10, 8), u64le(saved.size() - 18));
  const bool had_partition = saved_partition(*record) != nullptr;
  if (!had_partition) EXPECT_EQ(unchecked(saved, 8).back(), '\0') << "an unbuilt partition saves as absent";
  // Version 8 is the same payload without the checksum.
  EXPECT_EQ(encode_dynamic_constraint_artifact(*decode_dynamic_constraint_artifact(unchecked(saved, 8))), saved);

  std::shared_ptr<const Constraint> loaded = decode_dynamic_constraint_artifact(saved);
  EXPECT_EQ(encode_dynamic_constraint_artifact(*loaded), saved);
  EXPECT_EQ(*loaded->token_bytes, *record->token_bytes);
  EXPECT_EQ(loaded->special_token_terminals, record->special_token_terminals);
  EXPECT_TRUE(record_is_dynamic(*loaded));
  const std::vector<std::uint32_t> walk{4, 3, 2, 1, 9};
  EXPECT_EQ(masks_along(*loaded, walk), masks_along(*record, walk));
}

// A load checks its sources' tables where they lie and reads each source on
// its first use: states on four threads racing for the first masks (two
// asking for the sources first to last, two last to first) see one reading
// of each source, equal to the compiled one, and the compiled record's
// masks; a save before any source was read writes the bytes loaded, and
// reads none of them (a source a mask has read is written as loaded too).
TEST(DynamicArtifact, SourcesReadOnFirstUseServeRacingStatesAndSaveAsLoaded) {
  // Tokens that end inside the keywords give the partition its sources.
  const std::shared_ptr<const ds::Vocab> vocab = ds::Vocab::from_pairs(
      {{0, "["}, {1, "]"}, {2, ","}, {3, "t"}, {4, "ru"}, {5, "e"}, {6, "tr"}, {7, "ue"}, {8, "true"},
       {9, "[t"}, {10, "e]"}, {11, "e,"}, {12, "n"}, {13, "ull"}, {14, "nu"}, {15, "ll"}, {16, "l"}, {17, "u"}});
  std::shared_ptr<const Constraint> record = dynamic_record(
      R"(start s; nt s ::= "[" items "]"; nt items ::= item | items "," item; nt item ::= "true" | "null";)", vocab, {30});
  const std::string saved = encode_dynamic_constraint_artifact(*record);
  const std::vector<std::uint32_t> walk{9, 4, 11, 14, 16, 16, 2, 6, 7, 1, 30};
  const std::vector<std::vector<std::uint32_t>> expected = masks_along(*record, walk);
  const DynamicTokenProgramPartition& compiled = *saved_partition(*record);
  ASSERT_FALSE(compiled.sources.empty());
  EXPECT_EQ(encode_dynamic_constraint_artifact(*decode_dynamic_constraint_artifact(saved)), saved);
  {
    std::shared_ptr<const Constraint> loaded = decode_dynamic_constraint_artifact(saved);
    const DynamicTokenProgramPartition& partition = *saved_partition(*loaded);
    ASSERT_TRUE(partition.unread);
    ASSERT_GE(partition.sources.size(), 2u);
    (void)built_source(partition, 0);
    EXPECT_EQ(encode_dynamic_constraint_artifact(*loaded), saved);
    for (std::size_t i = 1; i < partition.sources.size(); ++i)
      EXPECT_FALSE(partition.unread->cells[i].read.load()) << "source " << i << " was read by the save";
  }
  constexpr int THREADS = 4;
  for (int round = 0; round < 8; ++round) {
    std::shared_ptr<const Constraint> loaded = decode_dynamic_constraint_artifact(saved);
    const DynamicTokenProgramPartition& partition = *saved_partition(*loaded);
    ASSERT_TRUE(partition.unread);
    const std::size_t n = partition.sources.size();
    std::vector<std::vector<const DynamicSourceTokenProgramPartition*>> seen(THREADS);
    std::vector<std::vector<std::vector<std::uint32_t>>> masks(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int k = 0; k < THREADS; ++k)
      threads.emplace_back([&, k] {
        start.arrive_and_wait();
        if (k < 2) masks[k] = masks_along(*loaded, walk);
        for (std::size_t step = 0; step < n; ++step)
          seen[k].push_back(built_source(partition, k % 2 == 0 ? step : n - 1 - step));
        if (k % 2 == 1) std::reverse(seen[k].begin(), seen[k].end());
        if (k >= 2) masks[k] = masks_along(*loaded, walk);
      });
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < THREADS; ++k) {
      EXPECT_EQ(seen[k], seen[0]) << "thread " << k;
      EXPECT_EQ(masks[k], expected) << "thread " << k;
    }
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(*seen[0][i], *built_source(compiled, i)) << "source " << i;
    EXPECT_EQ(encode_dynamic_constraint_artifact(*loaded), saved);
  }
}

TEST(DynamicArtifact, LoadWithItsVocabularySharesThePreparedSideAndKeepsMasksAndBytes) {
  const std::shared_ptr<const ds::Vocab> vocab = list_vocab();
  std::shared_ptr<const Constraint> record = dynamic_record(LIST_GRAMMAR, vocab, {9});
  const std::string saved = encode_dynamic_constraint_artifact(*record);
  const std::shared_ptr<const DynamicVocabArtifacts> prepared = dynamic_vocab_artifacts(*vocab);
  const std::shared_ptr<const ds::Vocab> other = ds::Vocab::from_pairs({{0, "["}, {1, "]"}, {2, "y"}});
  // As many tokens, one byte of the last one changed; and one token more.
  const std::shared_ptr<const ds::Vocab> one_byte = ds::Vocab::from_pairs(
      {{0, "["}, {1, "]"}, {2, "x"}, {3, ","}, {4, "[x"}, {5, "x,x"}, {6, "]]"}, {7, "xy"}});
  const std::shared_ptr<const ds::Vocab> longer = ds::Vocab::from_pairs(
      {{0, "["}, {1, "]"}, {2, "x"}, {3, ","}, {4, "[x"}, {5, "x,x"}, {6, "]]"}, {7, "xx"}, {8, "y"}});
  const std::vector<std::uint32_t> walk{4, 3, 2, 1, 9};
  struct Case {
    const ds::Vocab* vocab;
    bool shares;
  };
  for (const Case& c : {Case{vocab.get(), true}, Case{other.get(), false}, Case{one_byte.get(), false},
                        Case{longer.get(), false}, Case{nullptr, false}}) {
    std::shared_ptr<const Constraint> loaded = decode_dynamic_constraint_artifact(saved, c.vocab);
    EXPECT_EQ(loaded->caches.dynamic_mask_vocab == prepared->trie, c.shares);
    EXPECT_EQ(loaded->token_bytes == prepared->token_bytes, c.shares);
    EXPECT_EQ(encode_dynamic_constraint_artifact(*loaded), saved);
    ASSERT_TRUE(saved_partition(*loaded));
    EXPECT_EQ(*saved_partition(*loaded), *saved_partition(*record));
    EXPECT_EQ(masks_along(*loaded, walk), masks_along(*record, walk));
  }
  // A foreign partition in an unchecked layout is refused whichever
  // vocabulary the load is given; under a checksum it is the saver's own
  // and is taken as saved, the vocabulary's prepared side shared all the same.
  const std::string foreign = encode_dynamic_constraint_artifact(*with_partition(*record, sample_partition()));
  EXPECT_EQ(serialization_message([&] { decode_dynamic_constraint_artifact(unchecked(foreign, 8), vocab.get()); }),
            "initial_token_program_partition does not match the tokenizer and the token bytes");
  std::shared_ptr<const Constraint> taken = decode_dynamic_constraint_artifact(foreign, vocab.get());
  EXPECT_EQ(taken->caches.dynamic_mask_vocab, prepared->trie);
  EXPECT_EQ(*saved_partition(*taken), sample_partition());
}

TEST(DynamicArtifact, SavedPartitionIsTakenUnchangedAtLoad) {
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  ASSERT_TRUE(saved_partition(*record));
  std::shared_ptr<const Constraint> loaded = decode_dynamic_constraint_artifact(encode_dynamic_constraint_artifact(*record));
  ASSERT_TRUE(saved_partition(*loaded));
  EXPECT_EQ(*saved_partition(*loaded), *saved_partition(*record));
  // In range and well formed, but not the lexing of these token bytes: its
  // masks would set bits that commits refuse. Without a checksum nothing
  // says the saver built it from these fields, so the load compares it with
  // its own build; under one, the checksum does, and it is taken as it
  // stands (its derived source held by the ids it names), saving to the
  // same bytes.
  const std::string foreign = encode_dynamic_constraint_artifact(*with_partition(*record, sample_partition()));
  EXPECT_EQ(serialization_message([&] { decode_dynamic_constraint_artifact(unchecked(foreign, 8)); }),
            "initial_token_program_partition does not match the tokenizer and the token bytes");
  std::shared_ptr<const Constraint> taken = decode_dynamic_constraint_artifact(foreign);
  ASSERT_TRUE(saved_partition(*taken));
  EXPECT_EQ(*saved_partition(*taken), sample_partition());
  EXPECT_TRUE(built_source(*saved_partition(*taken), 1)->token_programs.is_sparse());
  EXPECT_EQ(encode_dynamic_constraint_artifact(*taken), foreign);
}

// A checksummed artifact saved from a record without a partition (its
// build switched off here, as one that passes an encoding limit has none)
// loads without one instead of building it, gives the saver's masks and
// saves to the same bytes; unchecked, nothing vouches for the saver, and
// the load builds its own.
TEST(DynamicArtifact, ArtifactSavedWithoutPartitionLoadsWithoutOne) {
  ::setenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS", "off", 1);
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  ::unsetenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS");
  ASSERT_FALSE(saved_partition(*record));
  const std::string saved = encode_dynamic_constraint_artifact(*record);
  std::shared_ptr<const Constraint> loaded = decode_dynamic_constraint_artifact(saved);
  EXPECT_FALSE(saved_partition(*loaded));
  EXPECT_EQ(encode_dynamic_constraint_artifact(*loaded), saved);
  const std::vector<std::uint32_t> walk{4, 3, 2, 1, 9};
  EXPECT_EQ(masks_along(*loaded, walk), masks_along(*list_dynamic_record(), walk));
  EXPECT_TRUE(saved_partition(*decode_dynamic_constraint_artifact(unchecked(saved, 8))));
}

TEST(DynamicArtifact, OlderLayoutsMigrateOrAreRefusedForTheirEndToken) {
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  const DynamicTokenProgramPartition partition = *saved_partition(*record);
  std::shared_ptr<const Constraint> v1 = decode_dynamic_constraint_artifact(artifact_in_layout(*record, 1, std::nullopt, nullptr));
  EXPECT_TRUE(v1->special_token_terminals.empty());
  EXPECT_EQ(*v1->token_bytes, *record->token_bytes);
  std::shared_ptr<const Constraint> v2 = decode_dynamic_constraint_artifact(artifact_in_layout(*record, 2, std::nullopt, nullptr));
  EXPECT_EQ(v2->special_token_terminals, record->special_token_terminals);
  std::shared_ptr<const Constraint> v7 =
      decode_dynamic_constraint_artifact(artifact_in_layout(*record, 7, std::nullopt, &partition));
  ASSERT_TRUE(saved_partition(*v7));
  EXPECT_EQ(*saved_partition(*v7), partition);
  // A migrated record saves as version 11 and loads again without migration.
  const std::string resaved = encode_dynamic_constraint_artifact(*v7);
  EXPECT_EQ(resaved.substr(8, 2), le(11, 2));
  EXPECT_EQ(*saved_partition(*decode_dynamic_constraint_artifact(resaved)), partition);

  for (std::uint16_t version : {1, 2, 7}) {
    const std::string with_eos = artifact_in_layout(*record, version, 0u, &partition);
    EXPECT_EQ(serialization_message([&] { decode_dynamic_constraint_artifact(with_eos); }), LEGACY_EOS_MESSAGE)
        << version;
    // A damaged legacy payload reports the codec error, not the end token.
    const std::string cut = with_payload_length(with_eos.substr(0, with_eos.size() - 1), with_eos.size() - 19);
    const std::string last_field = version == 1 ? "token_bytes" : version == 2 ? "special_token_terminals"
                                                                          : "initial_token_program_partition";
    EXPECT_EQ(serialization_message([&] { decode_dynamic_constraint_artifact(cut); }),
              "io error: unexpected end of file (in field " + last_field + ")")
        << version;
  }
}

TEST(DynamicArtifact, HeaderVersionLengthAndCodecRefusals) {
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  const std::string checked = encode_dynamic_constraint_artifact(*record);
  const std::string saved = unchecked(checked, 8);
  std::string damaged = checked;
  damaged[ignore_tag_offset(*record)] = 2;
  std::string bad_ignore_tag = saved;
  bad_ignore_tag[ignore_tag_offset(*record)] = 2;
  std::string bad_partition_tag = saved;
  bad_partition_tag.back() = 2;
  const std::string static_magic = std::string("QVLCONS\0", 8) + saved.substr(8);
  std::vector<std::pair<std::string, std::string>> cases{
      {saved.substr(0, 17), "invalid dynamic constraint artifact header"},
      {static_magic, "invalid dynamic constraint artifact header"},
      {with_version(static_magic, 3), "invalid dynamic constraint artifact header"},
      {with_payload_length(saved, saved.size() - 17), "invalid dynamic constraint artifact payload length"},
      {with_payload_length(saved, saved.size() - 19), "invalid dynamic constraint artifact payload length"},
      {with_payload_length(saved, ~0ull), "invalid dynamic constraint artifact payload length"},
      {bad_ignore_tag, "tag for enum is not valid, found 2 (in field ignore_terminal)"},
      {DYNAMIC_MAGIC + le(8, 2) + u64le(0), "io error: unexpected end of file (in field table)"},
      {damaged, "dynamic constraint artifact checksum does not match its bytes"},
      {with_version(saved, 11), "dynamic constraint artifact checksum does not match its bytes"},
      {DYNAMIC_MAGIC + le(11, 2) + u64le(0), "dynamic constraint artifact checksum does not match its bytes"},
      {with_payload_length(checked, checked.size() - 17), "invalid dynamic constraint artifact payload length"},
  };
  if (!saved_partition(*record)) cases.push_back({bad_partition_tag, "tag for enum is not valid, found 2 (in field initial_token_program_partition)"});
  for (std::uint16_t v : {0, 3, 4, 5, 6, 9, 10, 12})
    cases.push_back({with_version(with_payload_length(saved, 1), v),
                     "unsupported dynamic constraint artifact version " + std::to_string(v)});
  for (const auto& [bytes, message] : cases) {
    const std::string& input = bytes;
    EXPECT_EQ(serialization_message([&] { decode_dynamic_constraint_artifact(input); }), message) << message;
  }
  // Extra bytes inside the declared payload are ignored.
  EXPECT_EQ(serialization_message([&] { decode_dynamic_constraint_artifact(with_payload_length(saved + "zz", saved.size() - 16)); }),
            "");
}

// Bytes after the fields are ignored, so filler makes the list record's
// artifact one of megabytes, whose checksum is taken beside the reading.
std::string large_checked_artifact(const std::string& unchecked_form) {
  const std::string filler(std::size_t{3} << 20, '\x5a');
  return checked(with_payload_length(unchecked_form + filler, unchecked_form.size() + filler.size() - 18),
                 DYNAMIC_ARTIFACT_VERSION);
}

// An artifact of megabytes has its fields read beside its checksum's pass:
// the outcome is still that of checking first.
TEST(DynamicArtifact, LargeArtifactsAreRefusedForTheirChecksumBeforeTheirFields) {
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  const std::string large = large_checked_artifact(unchecked(encode_dynamic_constraint_artifact(*record), 8));
  std::shared_ptr<const Constraint> loaded = decode_dynamic_constraint_artifact(large);
  EXPECT_EQ(encode_dynamic_constraint_artifact(*loaded), encode_dynamic_constraint_artifact(*record));
  std::string in_filler = large, in_a_field = large, in_the_checksum = large;
  in_filler[large.size() - 1000] ^= 1;
  in_a_field[ignore_tag_offset(*record)] = 2;  // a field the reader refuses on its own
  in_the_checksum[large.size() - 1] ^= 1;
  for (const std::string* damaged : {&in_filler, &in_a_field, &in_the_checksum})
    EXPECT_EQ(serialization_message([&] { decode_dynamic_constraint_artifact(*damaged); }),
              "dynamic constraint artifact checksum does not match its bytes");
}

// The saved sources are checksummed piece by piece by the threads that
// read them, the bytes before them beside that, and the rest after; token
// bytes found equal to the vocabulary's take the CRC it holds for them:
// damage inside a source, inside the token bytes or at the edge of a piece
// is refused as any other is, whether or not the reader meets a fault there
// first, with the vocabulary given or not.
TEST(DynamicArtifact, LargeArtifactsAreRefusedForDamageInsideOrBetweenTheirSources) {
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  const DynamicTokenProgramPartition partition = sample_partition();
  ASSERT_GE(partition.sources.size(), 2u);
  const std::string large = large_checked_artifact(artifact_in_layout(*record, 8, std::nullopt, &partition));
  const std::shared_ptr<const ds::Vocab> vocab = list_vocab();
  EXPECT_EQ(serialization_message([&] { decode_dynamic_constraint_artifact(large); }), "");
  EXPECT_EQ(decode_dynamic_constraint_artifact(large, vocab.get())->token_bytes, dynamic_vocab_artifacts(*vocab)->token_bytes)
      << "the token bytes are the vocabulary's";
  std::vector<std::size_t> damaged_at;
  auto around = [&](const std::vector<std::uint8_t>& form) {
    const std::size_t begin = large.find(std::string(form.begin(), form.end()));
    ASSERT_NE(begin, std::string::npos);
    damaged_at.insert(damaged_at.end(), {begin - 1, begin, begin + form.size() / 2, begin + form.size() - 1,
                                         begin + form.size()});
  };
  for (const DynamicSourceTokenProgramPartition& source : partition.sources)
    around(platform::encode_exact([&](PayloadWriter& w) { codec::write_source_token_program_partition(w, source); }));
  around(platform::encode_exact([&](PayloadWriter& w) { codec::write_token_bytes_map(w, *record->token_bytes); }));
  for (const std::size_t at : damaged_at) {
    for (const char flip : {'\x01', '\x80'}) {
      std::string damaged = large;
      damaged[at] ^= flip;
      for (const ds::Vocab* given : {static_cast<const ds::Vocab*>(nullptr), vocab.get()})
        EXPECT_EQ(serialization_message([&] { decode_dynamic_constraint_artifact(damaged, given); }),
                  "dynamic constraint artifact checksum does not match its bytes")
            << "byte " << at << " flipped by " << int(static_cast<unsigned char>(flip)) << (given ? " with" : " without")
            << " the vocabulary";
    }
  }
}

// Unchecked, a partition differs from the record's own build and is
// checked to name its fault; checksummed, it is checked before it is taken:
// either way the refusal names `message`.
void expect_partition_refused(const Constraint& record, const DynamicTokenProgramPartition& p, const std::string& message) {
  const std::string bytes = artifact_in_layout(record, 8, std::nullopt, &p);
  for (const std::string& layout : {bytes, checked(bytes, DYNAMIC_ARTIFACT_VERSION)}) {
    const std::string got = serialization_message([&] { decode_dynamic_constraint_artifact(layout); });
    EXPECT_NE(got.find(message), std::string::npos)
        << "expected '" << message << "', got '" << got << "' (version " << int(layout[8]) << ")";
  }
}

TEST(DynamicArtifact, RefusesPartitionIndicesOutOfRange) {
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  const std::uint32_t lexer_states = record->tokenizer->state_count();
  using Edit = std::function<void(DynamicTokenProgramPartition&)>;
  const std::vector<std::pair<Edit, std::string>> cases{
      {[](auto& p) { p.programs.clear(); }, "has no program 0"},
      {[](auto& p) { p.programs[1].branches = {{0, 1}}; }, "token program 1 branch program 1"},
      {[](auto& p) { p.programs[1].branches = {{1000, 0}}; }, "token program 1 branch terminal 1000"},
      {[=](auto& p) { p.programs[1].end_states = {lexer_states}; }, "token program 1 end state"},
      {[](auto& p) { p.root_programs.push_back(2); }, "root token program 2"},
      {[](auto& p) { p.token_programs[1] = 2; }, "token program of a vocabulary token 2"},
      {[=](auto& p) { p.sources[0].source_states = {lexer_states}; }, "token-program source 0 source state"},
      {[](auto& p) { p.sources[0].programs[0].branches = {{0, 2}}; }, "token-program source 0 program 0 branch program 2"},
      {[](auto& p) { p.sources[0].token_programs[0] = 1; }, "token-program source 0 token program 1"},
      {[](auto& p) { p.sources[0].token_programs.pop_back(); }, "token-program source 0 token-program count"},
      {[](auto& p) { p.sources[1].base_source_state = 2; }, "token-program source 1 names no full base partition"},
      {[](auto& p) { p.sources[1].token_programs[2] = BASE_PROGRAM_BIT | 1; }, "token-program source 1 base program 1"},
      {[](auto& p) { p.sources[1].token_programs[1] = 1; }, "token-program source 1 patch program 1"},
      // In range, but not a partition the builder makes.
      {[](auto& p) { p.programs[0].accept = false; }, "token program 0 is not the accepting empty program"},
      {[](auto& p) { p.programs[1].end_states = {1, 1}; }, "token program 1 end states are not strictly ascending"},
      {[](auto& p) { p.programs[1].branches = {{0, 0}, {0, 0}}; }, "token program 1 branches are not strictly ascending"},
      {[](auto& p) { p.root_programs = {1, 0}; }, "token-program partition root programs are not strictly ascending"},
      {[](auto& p) { p.root_programs = {1}; }, "token-program partition token program 0 is not among its root programs"},
      {[](auto& p) { p.token_programs.resize(100, NO_PROGRAM); }, "token-program table of 100 tokens exceeds the"},
      {[](auto& p) { p.total_tokens = 3; }, "token-program partition counts 3 tokens but its table holds 2"},
      {[](auto& p) {
         p.token_programs.resize(9, NO_PROGRAM);
         p.token_programs[8] = 0;
         p.total_tokens = 3;
       },
       "token 8 without bytes has a token program"},
      {[](auto& p) { std::swap(p.sources[0], p.sources[1]); }, "token-program source 1 is not ordered after source 0"},
      {[](auto& p) { p.sources[0].root_programs = {}; }, "token-program source 0 token program 0 is not among its root programs"},
  };
  for (const auto& [edit, message] : cases) {
    DynamicTokenProgramPartition p = sample_partition();
    edit(p);
    expect_partition_refused(*record, p, message);
  }
  // Dynamic token ids are bounded too.
  DynamicConstraintPayload big;
  big.table = record->table;
  big.tokenizer = record->tokenizer;
  big.token_bytes = std::make_shared<const TokenBytes>(TokenBytes{{MAX_DYNAMIC_TOKEN_ID + 1, "x"}});
  DynamicConstraintPayloadV3 payload{std::move(big), nullptr};
  const std::string artifact = artifact_with_header({'Q', 'V', 'L', 'D', 'Y', 'N', '\0', '\0'}, 8, encode_dynamic_payload(payload));
  EXPECT_NE(serialization_message([&] { decode_dynamic_constraint_artifact(artifact); }).find("exceeds the largest loadable id"),
            std::string::npos);
}

// Each source's own checks run as it is read, beside the others: a
// partition with two faults is refused for the one the whole check names
// first, whichever thread found it.
TEST(DynamicArtifact, PartitionFaultsAreRefusedInTheOrderOfTheWholeCheck) {
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  using Edit = std::function<void(DynamicTokenProgramPartition&)>;
  const Edit source_0_entry = [](auto& p) { p.sources[0].token_programs[0] = 1; };
  const std::vector<std::tuple<Edit, Edit, std::string>> cases{
      {[](auto& p) { p.programs[0].accept = false; }, source_0_entry, "token program 0 is not the accepting empty program"},
      {[](auto& p) { p.total_tokens = 3; }, source_0_entry, "token-program partition counts 3 tokens but its table holds 2"},
      {[](auto& p) { p.sources[1].token_programs.pop_back(); }, source_0_entry, "token-program source 0 token program 1"},
      {[](auto& p) { p.sources[1].token_programs[1] = 1; }, source_0_entry, "token-program source 0 token program 1"},
      {[](auto& p) { p.sources[0].root_programs.push_back(5); }, [](auto& p) { p.sources[1].base_source_state = 2; },
       "token-program source 0 root program 5"},
      // Within one derived source, the first faulty entry is named, whichever
      // kind of program it names.
      {[](auto& p) { p.sources[1].token_programs[2] = BASE_PROGRAM_BIT | 1; },
       [](auto& p) { p.sources[1].token_programs[1] = 1; }, "token-program source 1 patch program 1"},
      {[](auto& p) { p.sources[1].token_programs[1] = BASE_PROGRAM_BIT | 1; },
       [](auto& p) { p.sources[1].token_programs[2] = 1; }, "token-program source 1 base program 1"},
  };
  for (const auto& [first, second, message] : cases) {
    DynamicTokenProgramPartition p = sample_partition();
    first(p);
    second(p);
    expect_partition_refused(*record, p, message);
  }
}

// A derived source's saved table is summed up several entries at a time
// (in blocks of 64, 32 and 8 entries), and a full source's is bounded 64,
// then 8 entries at a time: faults in each kind of block, at the last entry
// and in a table whose length is no multiple of a block are refused as in
// the narrow table above, and a sound wide one loads.
TEST(DynamicArtifact, WideDerivedTablesAreCheckedAsNarrowOnes) {
  constexpr std::size_t TOKENS = 150;
  ds::VocabPairs pairs;
  for (std::uint32_t id = 0; id < TOKENS; ++id) pairs.push_back({id, id == 0 ? "[" : id == 1 ? "]" : id % 3 ? "x" : ","});
  std::shared_ptr<const Constraint> record = dynamic_record(LIST_GRAMMAR, ds::Vocab::from_pairs(pairs), {1000});
  auto wide = [](std::size_t n) {
    DynamicTokenProgramPartition p = sample_partition();
    p.token_programs.resize(n, NO_PROGRAM);
    for (DynamicSourceTokenProgramPartition& s : p.sources) s.token_programs.resize(n, NO_PROGRAM);
    return p;
  };
  using Edit = std::function<void(DynamicTokenProgramPartition&)>;
  const std::vector<std::tuple<std::size_t, Edit, std::string>> cases{
      {TOKENS, [](auto& p) { p.sources[1].token_programs[17] = BASE_PROGRAM_BIT | 1; }, "token-program source 1 base program 1"},
      {TOKENS, [](auto& p) { p.sources[1].token_programs[9] = 1; }, "token-program source 1 patch program 1"},
      {TOKENS, [](auto& p) { p.sources[1].token_programs[9] = BASE_PROGRAM_BIT | 0x7FFE; },
       "token-program source 1 base program 32766"},
      {TOKENS, [](auto& p) { p.sources[1].token_programs[70] = 0x7FFF; }, "token-program source 1 patch program 32767"},
      {TOKENS, [](auto& p) { p.sources[1].token_programs[130] = BASE_PROGRAM_BIT | 4; }, "token-program source 1 base program 4"},
      {TOKENS, [](auto& p) { p.sources[1].token_programs[TOKENS - 1] = 1; }, "token-program source 1 patch program 1"},
      {TOKENS, [](auto& p) { p.sources[0].token_programs[10] = 1; }, "token-program source 0 token program 1"},
      {TOKENS, [](auto& p) { p.sources[0].token_programs[100] = 1; }, "token-program source 0 token program 1"},
      {TOKENS, [](auto& p) { p.sources[0].token_programs[140] = 1; }, "token-program source 0 token program 1"},
      {TOKENS, [](auto& p) { p.sources[0].token_programs[TOKENS - 1] = 1; }, "token-program source 0 token program 1"},
      {40, [](auto& p) { p.sources[1].token_programs[39] = BASE_PROGRAM_BIT | 2; }, "token-program source 1 base program 2"},
      {40, [](auto& p) {
         p.sources[1].token_programs[8] = BASE_PROGRAM_BIT | 3;
         p.sources[1].token_programs[33] = 1;
       },
       "token-program source 1 base program 3"},
  };
  for (const auto& [n, edit, message] : cases) {
    DynamicTokenProgramPartition p = wide(n);
    edit(p);
    expect_partition_refused(*record, p, message);
  }
  DynamicTokenProgramPartition sound = wide(TOKENS);
  for (std::size_t t = 3; t < TOKENS; ++t) sound.sources[1].token_programs[t] = t % 2 ? 0 : BASE_PROGRAM_BIT | 0;
  const std::string saved = encode_dynamic_constraint_artifact(*with_partition(*record, sound));
  EXPECT_EQ(*saved_partition(*decode_dynamic_constraint_artifact(saved)), sound);
}

// A top-level table whose roots are not the first programs is read past
// its commonest entry 32 at a time: an entry outside the roots is refused
// wherever it stands (inside a block, at a block's end, in the tail, or as
// the commonest entry itself), and a sound wide table loads.
TEST(DynamicArtifact, WideTopTablesAreReadPastTheirCommonestEntry) {
  constexpr std::size_t TOKENS = 160;
  ds::VocabPairs pairs;
  for (std::uint32_t id = 0; id < TOKENS; ++id) pairs.push_back({id, id == 0 ? "[" : id == 1 ? "]" : id % 3 ? "x" : ","});
  std::shared_ptr<const Constraint> record = dynamic_record(LIST_GRAMMAR, ds::Vocab::from_pairs(pairs), {1000});
  auto wide = [](std::size_t n, std::uint16_t common) {
    DynamicTokenProgramPartition p = sample_partition();
    p.programs.push_back({false, {1}, {{0, 1}}});
    p.root_programs = {0, 2};
    p.token_programs.assign(n, common);
    p.token_programs[5] = 0;
    p.token_programs[40] = NO_PROGRAM;
    p.total_tokens = n - 1;
    for (DynamicSourceTokenProgramPartition& s : p.sources) s.token_programs.resize(n, NO_PROGRAM);
    return p;
  };
  const std::string outside = "token-program partition token program 1 is not among its root programs";
  using Edit = std::function<void(DynamicTokenProgramPartition&)>;
  // 160 entries are five whole blocks; 150 end in a tail.
  const std::vector<std::tuple<std::size_t, std::uint16_t, Edit>> cases{
      {TOKENS, 2, [](auto& p) { p.token_programs[70] = 1; }},
      {TOKENS, 2, [](auto& p) { p.token_programs[31] = 1; }},
      {TOKENS, 1, [](auto&) {}},
      {150, 2, [](auto& p) { p.token_programs[149] = 1; }},
  };
  for (const auto& [n, common, edit] : cases) {
    DynamicTokenProgramPartition p = wide(n, common);
    edit(p);
    expect_partition_refused(*record, p, outside);
  }
  const DynamicTokenProgramPartition sound = wide(TOKENS, 2);
  const std::string saved = encode_dynamic_constraint_artifact(*with_partition(*record, sound));
  EXPECT_EQ(*saved_partition(*decode_dynamic_constraint_artifact(saved)), sound);
}

// The per-token table against token bytes with a hole: read from the map
// or from its by-id table, the same refusal.
TEST(DynamicArtifact, TokenProgramTableIsCheckedAlikeFromTheMapAndItsByIdTable) {
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  const auto bytes = std::make_shared<const TokenBytes>(TokenBytes{{0, "["}, {2, "x"}, {3, "]"}});
  const TokenBytesIndex by_id = build_token_bytes_index(bytes);
  ASSERT_TRUE(by_id.dense());
  const std::vector<std::pair<std::vector<std::uint16_t>, std::string>> cases{
      {{1, NO_PROGRAM, 0}, ""},
      {{1, 0, 0}, "token 1 without bytes has a token program"},
      {{1, NO_PROGRAM, 0, NO_PROGRAM, 0}, "token 4 without bytes has a token program"},
      {{1, NO_PROGRAM, 0, 0, NO_PROGRAM}, "token-program table of 5 tokens exceeds the 4 token ids"},
      {{1, NO_PROGRAM, NO_PROGRAM}, "token-program partition counts 2 tokens but its table holds 1"},
  };
  for (const auto& [table, message] : cases) {
    DynamicTokenProgramPartition p = sample_partition();
    p.token_programs = table;
    for (DynamicSourceTokenProgramPartition& source : p.sources)
      source.token_programs = SourceTokenTable(std::vector<std::uint16_t>(table.size(), NO_PROGRAM));
    for (const TokenBytesIndex* index : {static_cast<const TokenBytesIndex*>(nullptr), &by_id}) {
      EXPECT_EQ(serialization_message([&] { check_loaded_token_program_partition(p, *record->tokenizer, *bytes, index); }),
                message)
          << (index != nullptr ? "by id" : "from the map");
    }
  }
}

// The per-token table grows with the largest id (2^32 entries for the id
// 2^32-1, which a 32-bit count wrapped to one entry): past its limit the
// record goes without a partition.
TEST(DynamicArtifact, TokenProgramTableRefusesIdsBeyondItsLimit) {
  std::shared_ptr<const Constraint> record = list_dynamic_record();
  const auto id = static_cast<std::uint32_t>(TOKEN_PROGRAM_TABLE_LIMIT);
  const DynamicVocabBuild vocab = build_dynamic_mask_vocab_from_bytes(TokenBytes{{0, "x"}, {id, "x"}});
  EXPECT_THROW(build_token_program_partition(vocab.vocab, vocab.aliases, *record->tokenizer), TokenProgramLimit);
}

}  // namespace
}  // namespace quarvel::runtime::artifact::testing
