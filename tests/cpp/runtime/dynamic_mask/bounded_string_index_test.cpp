// Masks inside JSON strings bounded by maxLength, where the walk reads the
// chain region index: the tokens that fit the room left (by length, through
// the index's cut words and the tokens past a cut), the tokens one byte
// longer, and the tokens that leave the string's bytes (a quote, an escape,
// a multi-byte character counting as one character) before, at and past the
// bound; and strings longer than a chunk, where the walk follows each
// position along its stride. Every mask bit is checked against a commit,
// the same mask comes on every road, and two states of one constraint
// racing for the first index of a byte set get the masks of one state alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compiler/pipeline/dynamic_compile.hpp"
#include "import/json_schema/import.hpp"
#include "import/json_schema/mod.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/dynamic_mask/chain_regions.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/queries.hpp"
#include "route_switches_support.hpp"
#include "support/mask_bits.hpp"

namespace quarvel::runtime {
namespace {

// Every string of one to four bytes over six string bytes (1,554 tokens, so
// the string's region gets mask words and a cut at four bytes), longer
// runs, and tokens that leave the string (two of them on an edge whose
// label has a string byte first).
std::vector<std::string> vocabulary_texts() {
  const std::string alphabet = "abx 7B";
  std::vector<std::string> texts{""};
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i].size() < 4)
      for (char ch : alphabet) texts.push_back(texts[i] + ch);
  texts.erase(texts.begin());
  for (const char* extra :
       {"ab7xB", "aaaaaa", "xxxxxxxxx", "\"", "a\"", "\"a", "ab\"", "abx\"", "aaaa\"", "B\"}", "a\",", "\"}", "\",",
        "\\n", "a\\", "\\u00e9", "a\n", "\xc3\xa9", "a\xc3\xa9", "\xc3\xa9" "a", "ab\xc3\xa9", "\xe2\x82\xac",
        "\xe2\x82\xac\xe2\x82\xac", "a\xe2\x82\xac" "b", "ab7xBa\"", "aaaaaab\xc3\xa9", "{", "}", "{\"", "k", "\":", "\": \"", ":", ",", "\"\"", "[", "]"})
    texts.emplace_back(extra);
  return texts;
}

struct SchemaFixture {
  std::shared_ptr<const Constraint> record;
  std::vector<std::string> texts;  // by id; the end token after them
  std::uint32_t end = 0;
};

// The schema compiled without token programs, so that every mask inside a
// string comes from the trie walk; a fresh vocabulary unless one is given.
SchemaFixture compile_schema(const std::string& schema, std::shared_ptr<const ds::Vocab> vocab = nullptr) {
  SchemaFixture f;
  f.texts = vocabulary_texts();
  f.end = static_cast<std::uint32_t>(f.texts.size());
  if (vocab == nullptr) {
    ds::VocabPairs pairs;
    for (std::uint32_t id = 0; id < f.texts.size(); ++id) pairs.emplace_back(id, f.texts[id]);
    vocab = ds::vocab_from_pairs(std::move(pairs));
  }
  ::setenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS", "off", 1);
  const std::vector<std::uint32_t> end{f.end};
  f.record = dynamic_constraint_from_compile(compiler::pipeline::compile_dynamic_from_source(
      schema, vocab, compiler::glr::TableConstruction::Lalr,
      [](std::string_view text) { return import::json_schema::parse_json_schema_source(text); },
      [](grammar::NamedGrammar& g) { import::json_schema::lower_exact_subtractions(g); }, end));
  ::unsetenv("QUARVEL_PREBUILD_DYNAMIC_TOKEN_PROGRAMS");
  return f;
}

std::vector<std::uint32_t> ids_of(const SchemaFixture& f, const std::vector<std::string>& pieces) {
  std::vector<std::uint32_t> ids;
  for (const std::string& piece : pieces) {
    const auto it = std::find(f.texts.begin(), f.texts.end(), piece);
    if (it == f.texts.end()) ADD_FAILURE() << "no token " << piece;
    else ids.push_back(static_cast<std::uint32_t>(it - f.texts.begin()));
  }
  return ids;
}

using test_support::bit;

// The masks of a replay of `pieces`, one before each token and one after
// the last, computed without the whole-mask cache.
std::vector<std::vector<std::uint32_t>> replay_masks(const SchemaFixture& f, const std::vector<std::uint32_t>& ids) {
  std::vector<std::vector<std::uint32_t>> masks;
  auto state = new_dynamic_runtime_state(*f.record);
  for (std::size_t step = 0;; ++step) {
    masks.push_back(state_allowed_mask(*state, true));
    if (step == ids.size()) break;
    EXPECT_TRUE(commit::commit_ok(dynamic_commit_token(*state, ids[step]))) << step;
  }
  return masks;
}

struct BoundedCase {
  const char* schema;
  std::vector<std::string> pieces;  // one valid text, token by token
};

// At every step of the case's replay: each bit of the mask against a commit
// of its token, and the same mask on every road. Each step's mask is asked
// twice: the second call on a thread indexes a byte set.
void expect_masks_match_commits(const BoundedCase& c) {
  const SchemaFixture f = compile_schema(c.schema);
  const std::vector<std::uint32_t> ids = ids_of(f, c.pieces);
  auto state = new_dynamic_runtime_state(*f.record);
  for (std::size_t step = 0; step <= ids.size(); ++step) {
    const std::string where = std::string(c.schema) + " step " + std::to_string(step);
    state_allowed_mask(*state, true);
    const std::vector<std::uint32_t> mask = state_allowed_mask(*state, true);
    for (std::uint32_t t = 0; t <= f.end; ++t) {
      auto copy = clone_state_for_query(*state);
      ASSERT_EQ(bit(mask, t), commit::commit_ok(dynamic_commit_token(*copy, t)))
          << where << " token " << (t < f.texts.size() ? f.texts[t] : "<end>");
    }
    expect_same_mask_on_every_road(*state, mask, where);
    if (step < ids.size()) ASSERT_TRUE(commit::commit_ok(dynamic_commit_token(*state, ids[step]))) << where;
  }
}

// Every case's masks against commits (see above), without the whole-mask
// cache, and the road the cases are there for taken at least once.
void expect_cases_match_commits_on_road(const std::vector<BoundedCase>& cases,
                                        std::atomic<std::uint64_t> DynamicMaskRouteTally::*road) {
  RouteSwitchesGuard guard;
  dynamic_mask_route_switches().whole_mask_cache = false;
  const std::uint64_t taken = (dynamic_mask_route_tally().*road).load();
  for (const BoundedCase& c : cases) expect_masks_match_commits(c);
  EXPECT_GT((dynamic_mask_route_tally().*road).load(), taken);
}

TEST(BoundedStringIndexTest, MaskBitsMatchCommitsAroundTheRoomLeft) {
  const std::vector<BoundedCase> cases = {
      // No room at all, and room for one character (a two-byte one too).
      {R"({"type": "string", "maxLength": 0})", {"\"", "\""}},
      {R"({"type": "string", "maxLength": 1})", {"\"", "\xc3\xa9", "\""}},
      // Room for four bytes, the index's cut, then less: the multi-byte
      // characters count as one each.
      {R"({"type": "string", "maxLength": 6})", {"\"", "a", "\xc3\xa9", "ab", "\xe2\x82\xac", "\""}},
      {R"({"type": "string", "minLength": 2, "maxLength": 9})", {"\"", "ab7x", "B", "x", "\""}},
      {R"({"type": "object", "properties": {"k": {"type": "string", "maxLength": 5}}, "required": ["k"],
           "additionalProperties": false})",
       {"{\"", "k", "\": \"", "ab", "x", "\"}"}},
  };
  expect_cases_match_commits_on_road(cases, &DynamicMaskRouteTally::bounded_regions);
}

// Strings longer than a chunk: each position's lexer state also holds the
// terminals of the shorter bounds beside it, whose ends cut its chain short,
// and a token may end one chunk and begin the next. The walk follows such
// positions along their stride as far as the parse allows them.
TEST(BoundedStringIndexTest, MaskBitsMatchCommitsAcrossChunksOfLongStrings) {
  const std::vector<std::string> run = {"xxxxxxxxx", "xxxxxxxxx", "xxxxxxxxx", "xxxxxxxxx",
                                        "xxxxxxxxx", "xxxxxxxxx", "xxxxxxxxx", "aaaaaa"};
  auto with_run = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), run.begin(), run.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<BoundedCase> cases = {
      {R"({"type": "string", "minLength": 2, "maxLength": 150})", with_run({"\""}, {"\""})},
      // One chunk and six characters: the run ends one short of the bound.
      {R"({"type": "string", "maxLength": 70})", with_run({"\""}, {"\""})},
      {R"({"type": "object", "properties": {"k": {"type": "string", "minLength": 3, "maxLength": 200},
           "b": {"type": "string", "maxLength": 13}}, "required": ["k"], "additionalProperties": false})",
       with_run({"{\"", "k", "\": \""}, {"\"}"})},
  };
  expect_cases_match_commits_on_road(cases, &DynamicMaskRouteTally::strides);
}

// Positions a few characters before a chunk's end, one before it, at it and
// just past it. Where a shorter bound's end lies ahead inside the chunk the
// masks read the string's region along the lexeme's stride past it; nearer
// the chunk's end they walk. Tokens straddle the end with a multi-byte
// character, an escape or a quote on either side of it, and escapes and
// multi-byte characters on the way move the positions (each counts as one
// character). The first case's chunks follow a 50-character head (its
// minimum), the last one's string is a member value.
TEST(BoundedStringIndexTest, MaskBitsMatchCommitsAroundAChunksEnd) {
  const std::string x9 = "xxxxxxxxx";
  auto repeated = [](const std::string& piece, std::size_t times) { return std::vector<std::string>(times, piece); };
  auto joined = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<BoundedCase> cases = {
      {R"({"type": "string", "minLength": 50, "maxLength": 32767})",
       joined({{"\""}, repeated(x9, 5), {"aaaa", "\\u00e9", "a\xc3\xa9", "\\n"}, repeated(x9, 6), {"ab7x", "\""}})},
      {R"({"type": "string", "maxLength": 150})",
       joined({{"\""}, repeated(x9, 6), {"\\n", "ab7xB", "\xc3\xa9", "ab", "a", "\xe2\x82\xac", "a\\", "\""},
               repeated(x9, 7), {"\xe2\x82\xac\xe2\x82\xac", "\""}})},
      {R"({"type": "object", "properties": {"k": {"type": "string", "maxLength": 1000}}, "required": ["k"],
           "additionalProperties": false})",
       joined({{"{\"", "k", "\": \""}, repeated(x9, 7), {"a\xc3\xa9", "a\xe2\x82\xac" "b"}, repeated(x9, 6),
               {"aaaaaa", "ab\xc3\xa9", "\"}"}})},
  };
  expect_cases_match_commits_on_road(cases, &DynamicMaskRouteTally::crossing_regions);
}

// Positions a few characters before a chunk's end where the string's last
// chunk (sixty characters) would end first, cutting the chain short before
// the chunk's end, which lies nearer than the longest tokens: the masks read
// the region as far as the chunk goes and scan the edges that run past its
// end, where tokens begin the next chunk or leave the string with a quote,
// an escape or a multi-byte character. The first chunk holds the opening
// quote; the positions are those of the second. The last case's string is
// a member value.
TEST(BoundedStringIndexTest, MaskBitsMatchCommitsWhereAChunksEndLiesWithinTheLongestTokens) {
  const std::string x9 = "xxxxxxxxx";
  auto second_chunk = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), 7, x9);
    head.emplace_back("a");
    head.insert(head.end(), 6, x9);
    for (const char* piece : {"aa", "a", "a", "a", "a", "ab7xB", "\\n", "a\xc3\xa9", "aaaaaab\xc3\xa9"})
      head.emplace_back(piece);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<BoundedCase> cases = {
      {R"({"type": "string", "maxLength": 1020})", second_chunk({"\""}, {"\""})},
      {R"({"type": "object", "properties": {"k": {"type": "string", "maxLength": 1020}}, "required": ["k"],
           "additionalProperties": false})",
       second_chunk({"{\"", "k", "\": \""}, {"\"}"})},
  };
  expect_cases_match_commits_on_road(cases, &DynamicMaskRouteTally::crossing_reaches);
}

TEST(BoundedStringIndexTest, StatesRacingForTheFirstIndexGetTheMasksOfOneState) {
  const char* schema = R"({"type": "array", "items": {"type": "string", "maxLength": 7}})";
  const std::vector<std::string> pieces = {"[", "\"", "ab", "x", "\xc3\xa9", "\",", " ", "\"", "ab7x", "\"", "]"};
  RouteSwitchesGuard guard;
  dynamic_mask_route_switches().whole_mask_cache = false;
  dynamic_mask_route_switches().bounded_regions = false;
  dynamic_mask_route_switches().long_chains = false;
  const SchemaFixture walked = compile_schema(schema);
  const std::vector<std::uint32_t> ids = ids_of(walked, pieces);
  const std::vector<std::vector<std::uint32_t>> expected = replay_masks(walked, ids);
  dynamic_mask_route_switches().bounded_regions = true;
  dynamic_mask_route_switches().long_chains = true;
  // A fresh vocabulary: its records start with an empty index store.
  const SchemaFixture f = compile_schema(schema);
  ASSERT_EQ(f.record->caches.chain_region_indexes->size(), 0u);
  std::latch start(2);
  std::vector<std::vector<std::vector<std::uint32_t>>> seen(2);
  // The tally is each thread's own.
  std::vector<std::uint64_t> taken(2);
  auto replay = [&](std::size_t k) {
    const std::uint64_t before = dynamic_mask_route_tally().bounded_regions.load();
    auto state = new_dynamic_runtime_state(*f.record);
    bool met = false;
    for (std::size_t step = 0;; ++step) {
      // A thread indexes a set on its second call that asks for it, so the
      // two states meet there at the first use of the string's set.
      seen[k].push_back(state_allowed_mask(*state, true));
      if (step == 2) {
        start.arrive_and_wait();
        met = true;
      }
      seen[k].push_back(state_allowed_mask(*state, true));
      if (step == ids.size() || !commit::commit_ok(dynamic_commit_token(*state, ids[step]))) break;
    }
    if (!met) start.count_down();
    taken[k] = dynamic_mask_route_tally().bounded_regions.load() - before;
  };
  std::thread a(replay, 0), b(replay, 1);
  a.join();
  b.join();
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(seen[k].size(), 2 * expected.size()) << k;
    for (std::size_t i = 0; i < seen[k].size(); ++i) ASSERT_EQ(seen[k][i], expected[i / 2]) << k << " mask " << i;
  }
  EXPECT_GT(taken[0] + taken[1], 0u);
  EXPECT_GE(f.record->caches.chain_region_indexes->size(), 1u);
}

// Each thread keeps its own cached masks per record: states of two records
// advanced in turn on four threads, twice over (the second time from the
// caches), get exactly the masks that one state computes without them.
TEST(BoundedStringIndexTest, StatesOfTwoRecordsOnFourThreadsGetFromTheCachesTheMasksTheyCompute) {
  const char* schemas[] = {
      R"({"type": "array", "items": {"type": "string", "maxLength": 7}})",
      R"({"type": "object", "properties": {"k": {"type": "string", "maxLength": 5}}, "required": ["k"],
          "additionalProperties": false})",
  };
  const std::vector<std::string> pieces[] = {
      {"[", "\"", "ab", "x", "\xc3\xa9", "\",", " ", "\"", "ab7x", "\"", "]"},
      {"{\"", "k", "\": \"", "ab", "x", "\"}"},
  };
  RouteSwitchesGuard guard;
  dynamic_mask_route_switches().whole_mask_cache = false;
  std::vector<SchemaFixture> records;
  std::vector<std::vector<std::uint32_t>> ids;
  std::vector<std::vector<std::vector<std::uint32_t>>> expected;
  for (std::size_t r = 0; r < 2; ++r) {
    records.push_back(compile_schema(schemas[r]));
    ids.push_back(ids_of(records[r], pieces[r]));
    expected.push_back(replay_masks(records[r], ids[r]));
  }
  dynamic_mask_route_switches().whole_mask_cache = true;
  constexpr std::size_t THREADS = 4, ROUNDS = 2;
  std::latch start(THREADS);
  std::vector<std::size_t> differences(THREADS, 0), masks(THREADS, 0);
  auto replay = [&](std::size_t k) {
    start.arrive_and_wait();
    for (std::size_t round = 0; round < ROUNDS; ++round) {
      std::unique_ptr<RuntimeState> states[] = {new_dynamic_runtime_state(*records[0].record),
                                                new_dynamic_runtime_state(*records[1].record)};
      std::size_t steps[] = {0, 0};
      while (steps[0] < expected[0].size() || steps[1] < expected[1].size())
        for (std::size_t r = 0; r < 2; ++r) {
          const std::size_t step = steps[r];
          if (step >= expected[r].size()) continue;
          ++masks[k];
          if (state_allowed_mask(*states[r], true) != expected[r][step]) ++differences[k];
          if (step < ids[r].size() && !commit::commit_ok(dynamic_commit_token(*states[r], ids[r][step]))) ++differences[k];
          ++steps[r];
        }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < THREADS; ++k) threads.emplace_back(replay, k);
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < THREADS; ++k) {
    EXPECT_EQ(masks[k], ROUNDS * (expected[0].size() + expected[1].size())) << k;
    EXPECT_EQ(differences[k], 0u) << k;
  }
}


// The index against a plain reading of its definition: each node's region
// settled from its parent's edge, parents first; a region's tokens listed
// one by one in depth-first order, then stably by length; its exits by the
// token they lead to.
struct ReferenceRegions {
  std::vector<std::uint32_t> region_of, depth, anchors;
  std::vector<std::vector<std::uint32_t>> positions, by_length, lengths;  // lengths: beside by_length
  std::vector<std::vector<ChainRegionIndex::Exit>> exits;
};

ReferenceRegions reference_regions(const DynamicMaskVocab& t, const ds::ByteSet256& bytes) {
  ReferenceRegions ref;
  const std::size_t n = t.nodes.size();
  ref.region_of.assign(n, 0);
  ref.depth.assign(n, 0);
  ref.anchors = {0};
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tokens(1);  // (length, position)
  ref.exits.resize(1);
  for (std::uint32_t m = 0; m < n; ++m) {
    const ds::VocabPrefixTreeNode& node = t.nodes[m];
    const std::uint32_t region = ref.region_of[m];
    if (node.has_token) tokens[region].emplace_back(ref.depth[m] - ref.depth[ref.anchors[region]], node.token_start);
    for (std::uint32_t k = node.first_edge; k < node.first_edge + node.edge_count; ++k) {
      const ds::VocabPrefixTreeEdge& edge = t.edges[k];
      ref.depth[edge.child] = ref.depth[m] + edge.label_len;
      std::uint32_t at = 0;
      while (at < edge.label_len && ds::byte_set_contains(bytes, t.label_bytes[edge.label_offset + at])) ++at;
      if (at == edge.label_len) {
        ref.region_of[edge.child] = region;
        continue;
      }
      ref.region_of[edge.child] = static_cast<std::uint32_t>(ref.anchors.size());
      ref.anchors.push_back(edge.child);
      tokens.emplace_back();
      ref.exits.emplace_back();
      ref.exits[region].push_back({t.nodes[edge.child].token_start, m, k, at});
    }
  }
  for (std::size_t r = 0; r < tokens.size(); ++r) {
    std::vector<std::uint32_t> positions;
    for (const auto& [length, position] : tokens[r]) positions.push_back(position);
    std::sort(positions.begin(), positions.end());
    ref.positions.push_back(positions);
    std::stable_sort(tokens[r].begin(), tokens[r].end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ref.by_length.emplace_back();
    ref.lengths.emplace_back();
    for (const auto& [length, position] : tokens[r]) {
      ref.by_length.back().push_back(position);
      ref.lengths.back().push_back(length);
    }
    std::sort(ref.exits[r].begin(), ref.exits[r].end(),
              [](const auto& a, const auto& b) { return a.child_start < b.child_start; });
  }
  return ref;
}

// `cut` and `uncut` count the regions with words that have cuts and that
// have none, so that a caller knows its cases reached both.
void expect_index_matches_reference(const DynamicMaskVocab& trie, const DfsTokenIds& ids, const ds::ByteSet256& bytes,
                                    const std::string& where, std::size_t& cut, std::size_t& uncut) {
  const auto shape = chain_region_trie(trie);
  ASSERT_NE(shape, nullptr) << where;
  const auto index = build_chain_region_index(trie, shape, ids, bytes);
  const ReferenceRegions ref = reference_regions(trie, bytes);
  EXPECT_EQ(index->region_of, ref.region_of) << where;
  EXPECT_EQ(index->depth(), ref.depth) << where;
  ASSERT_EQ(index->regions.size(), ref.anchors.size()) << where;
  for (std::size_t r = 0; r < ref.anchors.size(); ++r) {
    const ChainRegionIndex::Region& region = index->regions[r];
    EXPECT_EQ(region.anchor, ref.anchors[r]) << where << " region " << r;
    std::vector<std::uint32_t> positions;
    for (std::uint32_t i = region.first_run; i < region.run_end; ++i) {
      const auto [from, to] = index->runs[i];
      EXPECT_LT(from, to) << where << " region " << r;
      if (i > region.first_run) EXPECT_LT(index->runs[i - 1].second, from) << where << " runs not merged, region " << r;
      for (std::uint32_t p = from; p < to; ++p) positions.push_back(p);
    }
    EXPECT_EQ(positions, ref.positions[r]) << where << " region " << r;
    const std::uint32_t* starts = index->length_starts.data() + region.first_length;
    EXPECT_EQ(std::vector<std::uint32_t>(index->by_length.begin() + starts[0],
                                         index->by_length.begin() + starts[region.longest + 1]),
              ref.by_length[r])
        << where << " region " << r;
    // A region's words hold the ids of its tokens, and each cut's the ids
    // of its tokens no longer than the cut.
    auto ids_within = [&](std::uint32_t longest) {
      std::vector<std::uint32_t> words(index->word_count, 0);
      for (std::size_t i = 0; i < ref.by_length[r].size(); ++i)
        if (ref.lengths[r][i] <= longest)
          for (std::uint32_t k = ids.offsets[ref.by_length[r][i]]; k < ids.offsets[ref.by_length[r][i] + 1]; ++k)
            words[ids.ids[k] / 32] |= 1u << (ids.ids[k] % 32);
      return words;
    };
    auto words_at = [&](std::uint32_t at) {
      return std::vector<std::uint32_t>(index->words.begin() + at, index->words.begin() + at + index->word_count);
    };
    if (region.words != ChainRegionIndex::NO_WORDS) {
      ++(region.cut_end > region.first_cut ? cut : uncut);
      EXPECT_EQ(words_at(region.words), ids_within(UINT32_MAX)) << where << " region " << r;
      for (std::uint32_t c = region.first_cut; c < region.cut_end; ++c)
        EXPECT_EQ(words_at(index->cuts[c].words), ids_within(index->cuts[c].length))
            << where << " region " << r << " cut at " << index->cuts[c].length;
    }
    ASSERT_EQ(region.exit_end - region.first_exit, ref.exits[r].size()) << where << " region " << r;
    for (std::size_t e = 0; e < ref.exits[r].size(); ++e) {
      const ChainRegionIndex::Exit& got = index->exits[region.first_exit + e];
      const ChainRegionIndex::Exit& want = ref.exits[r][e];
      EXPECT_TRUE(got.child_start == want.child_start && got.parent == want.parent && got.edge == want.edge &&
                  got.offset == want.offset)
          << where << " region " << r << " exit " << e;
    }
  }
}

ds::ByteSet256 byte_set_of(std::string_view bytes) {
  ds::ByteSet256 set{};
  for (char ch : bytes) ds::byte_set_insert(set, static_cast<std::uint8_t>(ch));
  return set;
}

// A string's bytes (every byte but the quote, the backslash and controls),
// a few letters, a byte no token has, and every byte; over the fixture's
// vocabulary, a random one whose labels run several bytes long and one of
// tokens of a single length.
TEST(BoundedStringIndexTest, RegionIndexMatchesItsDefinition) {
  ds::ByteSet256 string_bytes{};
  for (int b = 0x20; b < 256; ++b)
    if (b != '"' && b != '\\') ds::byte_set_insert(string_bytes, static_cast<std::uint8_t>(b));
  ds::ByteSet256 every{};
  for (int b = 0; b < 256; ++b) ds::byte_set_insert(every, static_cast<std::uint8_t>(b));
  const std::vector<std::pair<const char*, ds::ByteSet256>> sets = {
      {"string", string_bytes}, {"letters", byte_set_of("abx")}, {"none", byte_set_of("~")}, {"every", every}};
  std::vector<std::vector<std::string>> vocabularies{vocabulary_texts()};
  std::mt19937 random(79);
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) {
    std::string text;
    const std::size_t length = 1 + random() % 9;
    for (std::size_t k = 0; k < length; ++k) text += "ab\"c \\"[random() % 6];
    texts.push_back(text);
  }
  vocabularies.push_back(texts);
  // Every string of four of six bytes: a region of them all has words but
  // no cut (no token is shorter than its longest).
  std::vector<std::string> fours;
  for (int i = 0; i < 6 * 6 * 6 * 6; ++i) {
    std::string text;
    for (int k = 0, rest = i; k < 4; ++k, rest /= 6) text += "ab\"c \\"[rest % 6];
    fours.push_back(text);
  }
  vocabularies.push_back(fours);
  std::size_t cut = 0, uncut = 0;
  for (std::size_t v = 0; v < vocabularies.size(); ++v) {
    absl::btree_map<std::uint32_t, std::string> token_bytes;
    for (std::uint32_t id = 0; id < vocabularies[v].size(); ++id) token_bytes.emplace(id, vocabularies[v][id]);
    const DynamicVocabBuild built = build_dynamic_mask_vocab_from_bytes(token_bytes);
    const DfsTokenIds ids = build_dfs_token_ids(built.vocab, built.aliases);
    // The words are filled from the ids' own words and bits when the list
    // has them, and from the ids alone otherwise.
    DfsTokenIds ids_alone = ids;
    ids_alone.bits.clear();
    const std::pair<const DfsTokenIds*, const char*> lists[] = {{&ids, ""}, {&ids_alone, ", ids alone"}};
    for (const auto& [name, bytes] : sets)
      for (const auto& [list, listed] : lists)
        expect_index_matches_reference(built.vocab, *list, bytes,
                                       "vocabulary " + std::to_string(v) + ", " + name + listed, cut, uncut);
  }
  EXPECT_GT(cut, 0u);
  EXPECT_GT(uncut, 0u);
}

// A trie whose first edge leads to the later node is not in pre-order: it
// gets no index, and the walk goes on without one.
TEST(BoundedStringIndexTest, TrieOutOfPreOrderIsNotIndexed) {
  DynamicMaskVocab trie;
  trie.label_bytes = {'a', 'b'};
  trie.nodes.resize(3);
  trie.nodes[0].first_edge = 0;
  trie.nodes[0].edge_count = 2;
  trie.nodes[0].token_end = 2;
  trie.edges = {{0, 1, 2}, {1, 1, 1}};
  for (std::uint32_t m : {2u, 1u}) trie.nodes[m].has_token = 1;
  trie.nodes[2].token_start = 0;
  trie.nodes[2].token_end = 1;
  trie.nodes[1].token_start = 1;
  trie.nodes[1].token_end = 2;
  trie.tokens_dfs = {0, 1};
  EXPECT_EQ(chain_region_trie(trie), nullptr);
  trie.edges = {{0, 1, 1}, {1, 1, 2}};
  std::swap(trie.nodes[1], trie.nodes[2]);
  EXPECT_NE(chain_region_trie(trie), nullptr);
}


// The stores and the asks' notes tell byte sets apart word by word, and by
// hash first: both answer as the sets' own comparison does, whichever word
// two sets differ in, and equal sets hash alike.
TEST(BoundedStringIndexTest, ByteSetCompareAndHashAgreeWithTheSetsOwnComparison) {
  const ds::ByteSet256 empty{}, full{~0ull, ~0ull, ~0ull, ~0ull};
  const ds::ByteSet256 string_bytes{~(1ull << '"'), ~(1ull << ('\\' - 64)), ~0ull, ~0ull};
  std::vector<ds::ByteSet256> sets{empty, full, string_bytes};
  for (int w = 0; w < 4; ++w)
    for (const ds::ByteSet256& base : {empty, full, string_bytes}) {
      ds::ByteSet256 one = base;
      one[static_cast<std::size_t>(w)] ^= 1ull << (17 * w + 3);
      sets.push_back(one);
      ds::ByteSet256 high = base;
      high[static_cast<std::size_t>(w)] ^= 1ull << 63;
      sets.push_back(high);
    }
  for (std::size_t i = 0; i < sets.size(); ++i)
    for (std::size_t j = 0; j < sets.size(); ++j) {
      const ds::ByteSet256 copy = sets[j];
      EXPECT_EQ(same_bytes(sets[i], copy), sets[i] == copy) << i << " against " << j;
      if (sets[i] == copy) EXPECT_EQ(bytes_hash(sets[i]), bytes_hash(copy)) << i << " against " << j;
    }
}

// A store takes the trie's facts from another store of the same trie (the
// vocabulary's store lends them to a record's own), and works out its own
// for another trie.
TEST(BoundedStringIndexTest, StoreTakesTheTrieFactsOfAnotherStoreOnTheSameTrie) {
  auto trie_of = [](const std::vector<std::string>& texts) {
    absl::btree_map<std::uint32_t, std::string> token_bytes;
    for (std::uint32_t id = 0; id < texts.size(); ++id) token_bytes.emplace(id, texts[id]);
    DynamicVocabBuild built = build_dynamic_mask_vocab_from_bytes(token_bytes);
    DfsTokenIds ids = build_dfs_token_ids(built.vocab, built.aliases);
    return std::make_pair(std::make_shared<const DynamicMaskVocab>(std::move(built.vocab)), std::move(ids));
  };
  const auto [trie, ids] = trie_of(vocabulary_texts());
  const auto [other, other_ids] = trie_of({"ab", "a\"", "b", "\"b"});
  ChainRegionIndexes vocabulary_store(4), own_store(4), other_store(4);
  const ChainRegionIndex* first = vocabulary_store.build(trie, ids, byte_set_of("abx"));
  const ChainRegionIndex* lent = own_store.build(trie, ids, byte_set_of("ab"), &vocabulary_store);
  const ChainRegionIndex* apart = other_store.build(other, other_ids, byte_set_of("ab"), &vocabulary_store);
  ASSERT_TRUE(first != nullptr && lent != nullptr && apart != nullptr);
  EXPECT_EQ(lent->shape, first->shape);
  EXPECT_NE(apart->shape, first->shape);
  EXPECT_EQ(apart->depth().size(), other->nodes.size());
  EXPECT_EQ(apart->regions.size(), 3u);  // the root's and those below the two quotes
}

}  // namespace
}  // namespace quarvel::runtime
