// Finalize on hand-built records: every derived table, the recomputed
// sparse total, the trie, and the key order of the profile lines.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/errors.hpp"
#include "runtime/finalize.hpp"
#include "runtime/internal_masks.hpp"

namespace quarvel::runtime {
namespace {

// Both bounds are inclusive: tokens(2, 4) holds three ids and tokens(0, 9) ten. The set is
// interned, so the tests can build an equal range again and use it as a lookup key.
ds::TokenSet tokens(std::uint32_t lo, std::uint32_t hi) { return ds::intern_token_set(ds::RangeSet::range(lo, hi)); }
// Builds a weight that holds the set under one TSID alone. The builder takes a first and a last
// TSID, and here both are the same.
ds::Weight weight_at(std::uint32_t tsid, const ds::TokenSet& set) {
  ds::WeightBuilder b;
  b.push(tsid, tsid, set);
  return b.finish();
}

// 200 vocabulary tokens over 70 internal tokens (token v -> v % 70, token 7
// without a class), a two-state DWA and a two-state lexer.
Constraint small_record() {
  Constraint r;
  auto bytes = std::make_shared<TokenBytes>();
  // Strings repeat after 150 ids: id 151 spells "t1" just as id 1 does. That leaves 150 distinct
  // strings, 50 of them with two ids (0-49 paired with 150-199).
  for (std::uint32_t v = 0; v < 200; ++v) (*bytes)[v] = "t" + std::to_string(v % 150);
  r.token_bytes = bytes;
  // This id lies far past the 200 vocabulary ids and so sets the mask width: 10000 / 32 + 1 = 313
  // words instead of 7.
  r.special_token_terminals.push_back({3, 10000});
  r.original_token_to_internal.resize(200);
  r.internal_token_to_tokens.resize(70);
  for (std::uint32_t v = 0; v < 200; ++v) {
    // Only vocabulary id 7 loses its class. Internal token 7 still stands for ids 77 and 147, so
    // its list is shorter but not empty.
    r.original_token_to_internal[v] = v == 7 ? NO_INTERNAL_TOKEN : v % 70;
    // The reverse lists must mirror the forward map, so id 7 is left out here as well.
    if (v != 7) r.internal_token_to_tokens[v % 70].push_back(v);
  }
  r.parser_dwa.states.resize(2);
  // The set {0..69} occurs only on a transition, so it is not one of the two final sets that the
  // profile test expects.
  r.parser_dwa.states[0].transitions[5] = automata::WeightedTarget{1, weight_at(0, tokens(0, 69))};
  r.parser_dwa.states[1].final_weight = weight_at(0, tokens(2, 4));
  // Together with the final weight above, this gives the record its two distinct final sets,
  // {2..4} and {10..60}.
  r.parser_top_accept[DEFAULT_LABEL] = weight_at(1, tokens(10, 60));
  // The match is stored under TSID 1, which stands for two lexer states, so this one weight leads
  // to two seed masks.
  r.possible_matches[2] = weight_at(1, tokens(0, 9));
  r.internal_tsid_to_states = {{0}, {1, 2}};
  // Must be the inverse of the line above: state 0 has TSID 0, states 1 and 2 have TSID 1.
  r.state_to_internal_tsid = {0, 1, 1};
  automata::lexer::DFA dfa;
  dfa.states.resize(2);
  dfa.states[0].transitions = {{'a', 1}, {'b', 1}};
  r.tokenizer.emplace(std::move(dfa), 4);
  r.word_group_sparse_total_entries = 12345;  // recomputed
  return r;
}

// Naive model of a converted mask: walks every vocabulary id and sets bit v % 32 of word v / 32
// when its internal token is in the set. The result has the record's full mask width, so it
// compares equal to a derived buffer only if the words past the vocabulary are zero too.
std::vector<std::uint32_t> vocab_of(const Constraint& r, const ds::TokenSet& internal) {
  std::vector<std::uint32_t> out(record_mask_word_count(r), 0);
  // The sentinel test comes first, so an id without a class never reaches the set lookup.
  for (std::uint32_t v = 0; v < r.original_token_to_internal.size(); ++v)
    if (r.original_token_to_internal[v] != NO_INTERNAL_TOKEN && internal->contains(r.original_token_to_internal[v]))
      out[v / 32] |= 1u << (v % 32);
  return out;
}

TEST(RuntimeFinalize, DerivesEveryTable) {
  Constraint r = small_record();
  // The special token's id wins over the last vocabulary id, 199.
  EXPECT_EQ(record_max_token_id(r), 10000u);
  EXPECT_EQ(record_mask_word_count(r), 10000u / 32 + 1);
  finalize_runtime_constraint(r);

  EXPECT_EQ(r.internal_token_buf_masks.size(), 70u);
  // 70 internal tokens need two 64-bit words.
  EXPECT_EQ(r.internal_mask_words, 2u);
  // The total is counted afresh from the block lists, which shows that the 12345 planted in the
  // record was replaced and not added to.
  std::uint64_t total = 0;
  for (const auto& l : r.mask_tables.word_block_masks) total += l.size();
  EXPECT_EQ(r.word_group_sparse_total_entries, total);
  EXPECT_EQ(r.mask_tables.internal_token_count(), 70u);

  // Final sets {2..4} (small: direct) and {10..60}.
  EXPECT_TRUE(r.direct_sparse_weight_sets.contains(tokens(2, 4)));
  ds::TokenSet big = tokens(10, 60);
  ASSERT_TRUE(r.dense_token_masks.contains(big));
  // A final set may be kept as a sparse word list or as a dense buffer. The test accepts either
  // form: sparse entries are spread into a zeroed buffer, a dense one is taken whole, and the
  // result is compared with the model.
  auto sparse = r.final_weight_sparse_sets.find(big);
  auto dense = r.final_weight_sets.find(big);
  std::vector<std::uint32_t> got(record_mask_word_count(r), 0);
  if (sparse != r.final_weight_sparse_sets.end()) {
    for (const auto& e : sparse->second) got[e.word] |= e.bits;
  } else {
    ASSERT_NE(dense, r.final_weight_sets.end());
    got = dense->second;
  }
  EXPECT_EQ(got, vocab_of(r, big));

  ASSERT_EQ(r.dwa_fast_transitions.size(), 2u);
  EXPECT_EQ(r.dwa_fast_transitions[0].at(5).target, 1u);
  ASSERT_EQ(r.tokenizer_fast_transitions.size(), 2u);
  EXPECT_EQ(r.tokenizer_fast_transitions[0]['a'], 1u);
  // No edge was given for 'c', so the fast table must hold the sentinel there and not a valid
  // state number.
  EXPECT_EQ(r.tokenizer_fast_transitions[0]['c'], NO_LEXER_STATE);
  // All 70 internal tokens are set: 64 bits in the first word and the remaining 6 in the second.
  EXPECT_EQ(*r.seed_dense, (DenseInternalMask{~0ull, (1ull << 6) - 1}));
  EXPECT_EQ(r.seed_weight_masks.size(), 2u);  // TSID 1 = lexer states 1 and 2
  // 0x3FF is bits 0-9, the tokens of the possible match, and the second word stays empty.
  EXPECT_EQ(*r.seed_weight_masks.at({2, 2}), (DenseInternalMask{0x3FF, 0}));

  // 150 distinct strings; tokens 1 and 151 share bytes.
  EXPECT_TRUE(r.caches.dynamic_mask_vocab_ready);
  const auto& aliases = *r.caches.alias_source;
  ASSERT_NE(aliases.group_of(1), nullptr);
  // A group is found only through its smallest id. Id 151 belongs to the group of id 1 but is no
  // key itself, as the next check shows.
  EXPECT_EQ(*aliases.group_of(1), (AliasGroup{1, 151}));
  EXPECT_EQ(aliases.group_of(151), nullptr);
  EXPECT_EQ(r.caches.dynamic_mask_vocab->tokens_dfs.size(), 150u);
}

// A default record must finalize without a stop: the mask has no words, the tables are empty, and
// the trie still has one node, its root.
TEST(RuntimeFinalize, RecordWithoutInternalTokens) {
  Constraint r;
  finalize_runtime_constraint(r);
  EXPECT_EQ(record_mask_word_count(r), 0u);
  EXPECT_EQ(r.internal_mask_words, 0u);
  EXPECT_TRUE(r.seed_dense->empty());
  EXPECT_TRUE(r.seed_weight_masks.empty());
  EXPECT_TRUE(r.dense_token_masks.empty());
  EXPECT_EQ(r.caches.dynamic_mask_vocab->nodes.size(), 1u);
}

TEST(RuntimeFinalize, LoadedIdsPastTheVocabularyStop) {
  Constraint r = small_record();
  // With the forward map gone, the reverse lists are the only source of vocabulary ids, so the bad
  // id added below has to be noticed. It would fall in word 100000 / 32 = 3125, while the mask has
  // 313 words.
  r.original_token_to_internal.clear();
  r.internal_token_to_tokens[0].push_back(100000);  // past the mask words
  EXPECT_THROW(finalize_runtime_constraint(r), InternalStop);
}

TEST(RuntimeFinalize, ProfileLinesInKeyOrder) {
  Constraint r = small_record();
  setenv("QUARVEL_PROFILE_COMPILE_SUMMARY", "", 1);
  ::testing::internal::CaptureStderr();
  finalize_runtime_constraint(r);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The variable is process-wide, so it is removed before the first assertion. A failing ASSERT
  // returns from the test at once and would otherwise leave profiling on for later tests.
  unsetenv("QUARVEL_PROFILE_COMPILE_SUMMARY");
  // aliases counts the 150 groups, one for each distinct string, and alias_many the 50 of them
  // that have more than one id.
  auto vocab = err.find("[quarvel/profile][runtime_dynamic_vocab] tokens=200 unique_bytes=150 aliases=150 alias_many=50 ");
  auto direct = err.find("[quarvel/profile][runtime_direct_sparse] final_sets=2 direct_sets=");
  auto derived = err.find("[quarvel/profile][runtime_finalize_derived] pair_ms=");
  auto fin = err.find("[quarvel/profile][runtime_finalize] guarded_shift_ms=");
  ASSERT_NE(vocab, std::string::npos) << err;
  ASSERT_NE(direct, std::string::npos) << err;
  ASSERT_NE(derived, std::string::npos) << err;
  ASSERT_NE(fin, std::string::npos) << err;
  EXPECT_LT(vocab, direct);
  EXPECT_LT(direct, derived);
  EXPECT_LT(derived, fin);
  const char* keys[] = {"guarded_shift_ms=", "dynamic_mask_vocab_ms=", "dynamic_mask_vocab_reused=false",
                        "continuation_partitions_ms=", "internal_token_buf_masks_ms=",
                        "tokenizer_fast_transitions_ms=", "dense_token_masks_ms=", "dwa_fast_transitions_ms=",
                        "primary_ms=", "word_block_masks_ms=", "quad_block_masks_ms=", "byte_block_masks_ms=",
                        "block_masks_ms=", "derived_masks_ms=", "seed_dense_ms=", "total_ms="};
  std::size_t at = fin;
  for (const char* k : keys) {
    // The leading space makes a key match only as a whole name. Without it "block_masks_ms=" would
    // be found inside "byte_block_masks_ms=", and a missing key would go unnoticed.
    auto next = err.find(std::string(" ") + k, at);
    if (at == fin) next = err.find(k, at);
    ASSERT_NE(next, std::string::npos) << k;
    // Searching on from just past the last match is what checks the order: a key printed too early
    // is not found again.
    at = next + 1;
  }
  const char* derived_keys[] = {"quad_ms=", "super_ms=", "mega_ms=", "giga_ms=", "all_tokens_ms=", "heavy_ms=",
                                "flat_ms=", "costs_ms=", "prebuilt_weight_sparse_ms=", "weight_buf_ms=",
                                "weight_sparse_ms=0.000", "final_weight_sets=", "final_weight_sparse_sets=",
                                "direct_sparse_weight_sets=1\n"};
  at = derived;
  for (const char* k : derived_keys) {
    auto next = err.find(std::string(" ") + k, at);
    ASSERT_NE(next, std::string::npos) << k;
    // Some key could also turn up in the later finalize line, so a match counts only if it lies
    // before that line.
    ASSERT_LT(next, fin);
    at = next + 1;
  }
}

}  // namespace
}  // namespace quarvel::runtime
