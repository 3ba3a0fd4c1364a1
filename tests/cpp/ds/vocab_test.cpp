/*
 * Covers the vocabulary: how it is built from id and byte pairs, the artifacts attached to it and
 * the views that leave out some ids. Pointer comparisons matter throughout, since they show
 * whether an object was reused or built again.
 */
#include "ds/vocab.hpp"

#include <gtest/gtest.h>

namespace quarvel::ds {
namespace {

// A minimal artifact type: the static kind selects the slot it is stored under, and the tag tells
// instances apart.
struct FakeOrderedVocab {
  static constexpr VocabArtifactKind vocab_artifact_kind = VocabArtifactKind::OrderedVocab;
  int tag;
};

std::vector<std::pair<std::uint32_t, std::string>> as_pairs(const Vocab& v) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& e : v.entries()) out.emplace_back(e.token_id, e.bytes);
  return out;
}

TEST(VocabTest, FromPairsSortsAndLaterDuplicateWins) {
  auto empty = vocab_from_pairs({});
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(empty->max_token_id().has_value());
  EXPECT_EQ(vocab_artifact_count(*empty), 0u);

  // Id 5 occurs twice and the later "c" replaces "a". Entries come out ordered by id, not in input
  // order.
  auto v = vocab_from_pairs({{5, "a"}, {3, "b"}, {5, "c"}});
  EXPECT_EQ(as_pairs(*v), (VocabPairs{{3, "b"}, {5, "c"}}));
  EXPECT_EQ(v->max_token_id(), 5u);
  ASSERT_NE(v->token_bytes(3), nullptr);
  EXPECT_EQ(*v->token_bytes(3), "b");
  EXPECT_EQ(v->token_bytes(4), nullptr);

  // Only ids have to be unique. Repeated bytes, an empty string and the largest 32-bit id are all
  // kept.
  auto same_bytes = vocab_from_pairs({{1, "x"}, {2, "x"}, {4294967295u, ""}});
  EXPECT_EQ(as_pairs(*same_bytes), (VocabPairs{{1, "x"}, {2, "x"}, {4294967295u, ""}}));
}

TEST(VocabTest, FirstStoredArtifactStays) {
  auto v = vocab_from_pairs({{0, "a"}});
  EXPECT_EQ(get_vocab_artifact<FakeOrderedVocab>(*v), nullptr);
  store_vocab_artifact(*v, std::make_shared<const FakeOrderedVocab>(FakeOrderedVocab{1}));
  store_vocab_artifact(*v, std::make_shared<const FakeOrderedVocab>(FakeOrderedVocab{2}));
  EXPECT_EQ(get_vocab_artifact<FakeOrderedVocab>(*v)->tag, 1);
  EXPECT_EQ(vocab_artifact_count(*v), 1u);
  int builds = 0;
  // The slot is already filled, so the stored artifact with tag 1 is returned and the callback
  // never runs.
  auto got = get_or_build_vocab_artifact<FakeOrderedVocab>(*v, [&] {
    ++builds;
    return std::make_shared<const FakeOrderedVocab>(FakeOrderedVocab{3});
  });
  EXPECT_EQ(got->tag, 1);
  EXPECT_EQ(builds, 0);
}

// Special tokens are left out of the vocabulary a compile reads: the same
// ids (in any order, with ids the vocabulary lacks) give the same shared
// view, ids without entries give the vocabulary itself, and only the last
// few views are kept for reuse.
TEST(VocabTest, ViewsWithoutIdsAreSharedAndLeaveTheVocabularyAlone) {
  auto v = vocab_from_pairs({{0, "a"}, {1, "b"}, {2, "a"}, {7, "<|end|>"}});
  EXPECT_EQ(Vocab::without_ids(v, std::vector<std::uint32_t>{}), v);
  // Neither 5 nor 9 has an entry, so nothing would be removed and the same object comes back.
  EXPECT_EQ(Vocab::without_ids(v, std::vector<std::uint32_t>{5, 9}), v);
  auto view = Vocab::without_ids(v, std::vector<std::uint32_t>{7, 2, 9});
  EXPECT_EQ(as_pairs(*view), (VocabPairs{{0, "a"}, {1, "b"}}));
  EXPECT_EQ(as_pairs(*v), (VocabPairs{{0, "a"}, {1, "b"}, {2, "a"}, {7, "<|end|>"}}));
  EXPECT_EQ(Vocab::without_ids(v, std::vector<std::uint32_t>{2, 7, 7}), view);
  std::vector<std::shared_ptr<const Vocab>> others;
  // Four more views push the first one out of the reuse list, while the view without id 0 is still
  // kept.
  for (std::uint32_t id : {0u, 1u, 2u, 7u}) others.push_back(Vocab::without_ids(v, std::vector<std::uint32_t>{id}));
  EXPECT_EQ(Vocab::without_ids(v, std::vector<std::uint32_t>{0}), others[0]);
  const auto rebuilt = Vocab::without_ids(v, std::vector<std::uint32_t>{2, 7});
  // The old view is still held here, so its address cannot be reused and a different pointer
  // proves a rebuild.
  EXPECT_NE(rebuilt, view);
  EXPECT_EQ(as_pairs(*rebuilt), as_pairs(*view));
}

}  // namespace
}  // namespace quarvel::ds
