// Property tests of the internal-to-vocabulary mask kernels against a naive
// model: every strategy must write the vocabulary tokens of exactly the set
// internal tokens.
#include <gtest/gtest.h>

#include <random>

#include "platform/errors.hpp"
#include "runtime/block_masks.hpp"
#include "runtime/internal_masks.hpp"

namespace quarvel::runtime {
namespace {

// Holds a forward map and the tables built from it. Fill to_internal and n first, then call
// finish(); the mask width and tables are not valid before that, and a later change to the map
// needs another finish().
struct InternalMasksFixture {
  std::vector<std::uint32_t> to_internal;  // vocabulary id -> internal token
  std::uint64_t n = 0;
  std::uint64_t mask_words = 0;
  InternalMaskTables tables;

  void finish() {
    // One empty list for each internal token. The token ids come from to_internal, so the reverse
    // lists only need the right count.
    std::vector<std::vector<std::uint32_t>> unused(n);
    auto lists = internal_token_buf_masks_from_maps(to_internal, unused);
    // The empty case is split off because size() - 1 would wrap around. 37 ids give (37 - 1) / 32
    // + 1 = 2 words.
    mask_words = to_internal.empty() ? 0 : (to_internal.size() - 1) / 32 + 1;
    std::uint64_t total = 0;
    tables = build_internal_mask_tables(mask_words, lists, total);
  }

  // Computes the expected mask one vocabulary id at a time. `words` may exceed mask_words, and the
  // surplus words stay 0. A mask shorter than n bits is read as if zeros followed, which the delta
  // test needs for its shortened old mask.
  std::vector<std::uint32_t> oracle(const std::vector<std::uint64_t>& mask, std::size_t words) const {
    std::vector<std::uint32_t> out(words, 0);
    for (std::size_t v = 0; v < to_internal.size(); ++v) {
      std::uint32_t t = to_internal[v];
      // t < n also rejects the 0xFFFFFFFF sentinel. The size check has to come before mask[t / 64]
      // is read.
      if (t < n && t / 64 < mask.size() && (mask[t / 64] >> (t % 64) & 1)) out[v / 32] |= 1u << (v % 32);
    }
    return out;
  }
};

// A vocabulary of `vocab` ids over `n` internal tokens; some ids have no
// internal token, internal token 0 is heavy, runs of ids share a class.
InternalMasksFixture random_fixture(std::mt19937_64& rng, std::uint32_t vocab, std::uint64_t n) {
  InternalMasksFixture f;
  f.n = n;
  f.to_internal.resize(vocab);
  // Needs n >= 1, since n - 1 would wrap for 0.
  std::uniform_int_distribution<std::uint64_t> pick(0, n - 1);
  for (std::uint32_t v = 0; v < vocab; ++v) {
    // Out of 16 draws, 1 gives no class, 3 give token 0, 4 repeat the class of the id before, and
    // 8 pick freely. A repeat with no usable class before it falls through to the free pick.
    std::uint64_t r = rng() % 16;
    if (r == 0) f.to_internal[v] = 0xFFFFFFFFu;
    else if (r < 4) f.to_internal[v] = 0;  // heavy class
    else if (r < 8 && v > 0 && f.to_internal[v - 1] != 0xFFFFFFFFu) f.to_internal[v] = f.to_internal[v - 1];
    else f.to_internal[v] = static_cast<std::uint32_t>(pick(rng));
  }
  f.finish();
  return f;
}

// Masks from empty to full, with whole-word runs and near-full complements.
std::vector<std::uint64_t> random_mask(std::mt19937_64& rng, std::uint64_t n, int shape) {
  // Rounds up, so n = 130 gives three words. Every shape keeps the bits at or past n clear, as a
  // real internal mask would have them.
  std::size_t words = (n + 63) / 64;
  std::vector<std::uint64_t> m(words, 0);
  auto set = [&](std::uint64_t t) { m[t / 64] |= std::uint64_t{1} << (t % 64); };
  switch (shape) {
    case 0: break;
    case 1: for (std::uint64_t t = 0; t < n; ++t) set(t); break;
    case 2: for (std::uint64_t t = 0; t < n; ++t) if (rng() % 50 == 0) set(t); break;
    case 3: for (std::uint64_t t = 0; t < n; ++t) if (rng() % 2) set(t); break;
    case 4: {  // nearly full: a handful unset
      for (std::uint64_t t = 0; t < n; ++t) set(t);
      // The same token can be drawn twice, so at most 20 tokens are unset, and at least one.
      for (int k = 0; k < 20; ++k) { std::uint64_t t = rng() % n; m[t / 64] &= ~(std::uint64_t{1} << (t % 64)); }
      break;
    }
    case 5: {  // runs of whole words and whole groups
      for (std::size_t j = 0; j < words; ++j) {
        std::uint64_t r = rng() % 4;
        // The constant is made of nibbles and bytes that are either all set or all clear, so it
        // reaches the group steps between a single token and a whole word.
        m[j] = r == 0 ? 0 : r == 1 ? ~std::uint64_t{0} : r == 2 ? 0x00FF0F00FFF0000Full : rng();
      }
      // Whole words were written above, so the bits past n must be cut off again. When n is a
      // multiple of 64 there are none, and the mask formula would give 0 and wipe the last word.
      if (n % 64) m.back() &= (std::uint64_t{1} << (n % 64)) - 1;
      break;
    }
    default: {  // 90 % set
      for (std::uint64_t t = 0; t < n; ++t) if (rng() % 10) set(t);
      break;
    }
  }
  return m;
}

TEST(RuntimeInternalMasks, AllRoutesAgreeWithTheModel) {
  // The fixed seed makes a failing case come back on every run.
  std::mt19937_64 rng(7);
  struct Case { std::uint32_t vocab; std::uint64_t n; };
  // The sizes leave partly filled last words on both sides: 4097 internal tokens put a single bit
  // in the last 64-bit word, and 37 ids leave 5 bits in the second 32-bit word. With 299 classes
  // over 300 ids, many internal tokens have no vocabulary id.
  const Case cases[] = {{37, 5}, {1000, 130}, {5000 + 37, 700}, {20000 + 11, 3001}, {300, 299}, {4133, 4097}};
  for (const Case& c : cases) {
    InternalMasksFixture f = random_fixture(rng, c.vocab, c.n);
    for (int shape = 0; shape < 7; ++shape) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(::testing::Message() << "vocab " << c.vocab << " n " << c.n << " shape " << shape);
        auto mask = random_mask(rng, c.n, shape);
        const std::size_t words = f.mask_words + 3;  // surplus words stay untouched
        auto want = f.oracle(mask, words);
        // One scratch buffer serves the fresh call and the OR call further down, so anything the
        // first leaves behind must not reach the second result.
        std::vector<std::uint32_t> scratch;

        std::vector<std::uint32_t> fresh(words, 0);
        or_internal_mask_into_vocab_mask(f.tables, mask, fresh, true, nullptr);
        EXPECT_EQ(fresh, want);
        std::vector<std::uint32_t> fresh_scratch(words, 0);
        or_internal_mask_into_vocab_mask(f.tables, mask, fresh_scratch, true, &scratch);
        EXPECT_EQ(fresh_scratch, want);
        std::vector<std::uint32_t> counted(words, 0);
        or_internal_mask_into_vocab_mask_counted(f.tables, mask, counted, true);
        EXPECT_EQ(counted, want);

        // Not fresh: ORed into what is there.
        std::vector<std::uint32_t> prior(words);
        // ANDing two draws sets about a quarter of the bits. Enough zeros remain to show a wrongly
        // set bit, and enough ones to show a wrongly cleared one.
        for (auto& w : prior) w = static_cast<std::uint32_t>(rng()) & static_cast<std::uint32_t>(rng());
        std::vector<std::uint32_t> or_want(words);
        // The surplus words of `want` are 0, so there the expected value is the prior one: the
        // kernels may not write past the mask.
        for (std::size_t i = 0; i < words; ++i) or_want[i] = prior[i] | want[i];
        auto direct = prior, through_scratch = prior, counted_or = prior;
        or_internal_mask_into_vocab_mask(f.tables, mask, direct, false, nullptr);
        or_internal_mask_into_vocab_mask(f.tables, mask, through_scratch, false, &scratch);
        or_internal_mask_into_vocab_mask_counted(f.tables, mask, counted_or, false);
        EXPECT_EQ(direct, or_want);
        EXPECT_EQ(through_scratch, or_want);
        EXPECT_EQ(counted_or, or_want);

        std::vector<std::uint32_t> complement(words, 0);
        // Complement names the route, not the result: it must write the same vocabulary mask as
        // the direct conversion.
        complement_internal_mask_into_vocab_mask(f.tables, mask, complement);
        EXPECT_EQ(complement, want);
        std::vector<std::uint32_t> complement_counted(words, 0);
        ConversionStats stats;
        complement_internal_mask_into_vocab_mask_counted(f.tables, mask, complement_counted, stats);
        EXPECT_EQ(complement_counted, want);

        // Delta from another random mask, the old one possibly shorter.
        auto old_mask = random_mask(rng, c.n, (shape + round + 1) % 7);
        // The words cut off count as zeros. With one word the old mask becomes empty, and the
        // delta must then add everything.
        if (round == 2) old_mask.resize(old_mask.size() / 2);
        // The delta starts from the exact mask of the old set. It has to clear the ids of removed
        // internal tokens as well as set those of added ones, which works because an id has at
        // most one internal token.
        auto delta = f.oracle(old_mask, words);
        or_internal_mask_delta_into_vocab_mask(f.tables, old_mask, mask, delta);
        EXPECT_EQ(delta, want);
      }
    }
  }
}

TEST(RuntimeInternalMasks, NoChangeCasesAndCosts) {
  std::mt19937_64 rng(11);
  InternalMasksFixture f = random_fixture(rng, 777, 90);
  std::vector<std::uint64_t> none((f.n + 63) / 64, 0);
  // The pattern has both set and clear bits in each word, so a stray OR and a stray clear would
  // both show.
  std::vector<std::uint32_t> dest(f.mask_words, 0x5A5A5A5Au);
  auto before = dest;
  or_internal_mask_into_vocab_mask(f.tables, none, dest, false, nullptr);
  EXPECT_EQ(dest, before);
  EXPECT_EQ(internal_mask_conversion_cost(f.tables, none), 0u);

  auto full = random_mask(rng, f.n, 1);
  // A full set costs one step for each mask word, however many tokens it has.
  EXPECT_EQ(internal_mask_conversion_cost(f.tables, full), f.mask_words);
  std::vector<std::uint32_t> fresh(f.mask_words, 0);
  or_internal_mask_into_vocab_mask(f.tables, full, fresh, true, nullptr);
  EXPECT_EQ(fresh, f.tables.all_tokens_mask);

  auto some = random_mask(rng, f.n, 3);
  // dest does not hold the mask of `some`, and still must not change: with equal sets nothing is
  // converted, and the statistics stay zero.
  DeltaStats same = or_internal_mask_delta_into_vocab_mask(f.tables, some, some, dest);
  EXPECT_EQ(same, DeltaStats{});
  EXPECT_EQ(dest, before);

  // Without internal tokens nothing happens and everything costs 0.
  InternalMasksFixture empty;
  empty.finish();
  std::vector<std::uint32_t> d(4, 1);
  // The mask has bits set, but the tables know no internal tokens, so the bits are ignored and do
  // not cause a stop.
  EXPECT_EQ(or_internal_mask_into_vocab_mask_counted(empty.tables, some, d, false), ConversionStats{});
  EXPECT_EQ(d, std::vector<std::uint32_t>(4, 1));
  EXPECT_EQ(internal_mask_conversion_cost(empty.tables, some), 0u);
}

TEST(RuntimeInternalMasks, StatisticsFollowTheChosenStrategy) {
  std::mt19937_64 rng(3);
  InternalMasksFixture f = random_fixture(rng, 9000 + 5, 2000);
  // Shape 4 leaves at most 20 of the 2000 tokens unset, so it is cheaper to start from all tokens
  // and take those away.
  auto near_full = random_mask(rng, f.n, 4);
  std::vector<std::uint32_t> dest(f.mask_words, 0);
  ConversionStats s = or_internal_mask_into_vocab_mask_counted(f.tables, near_full, dest, true);
  EXPECT_TRUE(s.dense_complement_path_used);
  // Which counter rises depends on where the unset tokens fall, so only their sum is certain to be
  // above zero.
  EXPECT_GT(s.dense_complement_token_iterations + s.dense_complement_full_nibble_groups +
                s.dense_complement_full_byte_groups,
            0u);

  auto sparse = random_mask(rng, f.n, 2);
  std::fill(dest.begin(), dest.end(), 0);
  s = or_internal_mask_into_vocab_mask_counted(f.tables, sparse, dest, true);
  EXPECT_FALSE(s.dense_complement_path_used);
  EXPECT_GT(s.dense_normal_token_iterations, 0u);
  // All words of the internal mask are visited, 32 for 2000 tokens, even where a word is empty.
  EXPECT_EQ(s.dense_words_visited, (f.n + 63) / 64);
  // Only the counted variant fills in statistics; the plain one returns them all zero.
  EXPECT_EQ(or_internal_mask_into_vocab_mask(f.tables, sparse, dest, true, nullptr), ConversionStats{});
}

TEST(RuntimeInternalMasks, TokenIdsPastTheSixteenBitWordIndex) {
  // Ids of 2,097,152 and above would alias word 0 with a 16-bit index.
  InternalMasksFixture f;
  f.n = 2;
  f.to_internal.assign(2'097'152 + 70, 0xFFFFFFFFu);
  f.to_internal[3] = 0;
  // Id 2,097,155 belongs in word 65536, bit 3. Cut to 16 bits, that word index becomes 0, and the
  // bit would land exactly on that of id 3.
  f.to_internal[2'097'152 + 3] = 1;
  f.to_internal[2'097'152 + 69] = 1;
  f.finish();
  // With bits 2 only the high class is set, so word 0 must stay empty. With bits 3 both classes
  // are set, and words 0 and 65536 each hold bit 3.
  for (std::uint64_t bits : {std::uint64_t{2}, std::uint64_t{3}}) {
    std::vector<std::uint64_t> mask{bits};
    std::vector<std::uint32_t> dest(f.mask_words, 0);
    or_internal_mask_into_vocab_mask(f.tables, mask, dest, true, nullptr);
    EXPECT_EQ(dest, f.oracle(mask, f.mask_words));
    EXPECT_EQ(dest[0], bits == 3 ? 8u : 0u);
    EXPECT_EQ(dest[65536], 8u);
  }
}

TEST(RuntimeInternalMasks, ShortDestinationStops) {
  std::mt19937_64 rng(5);
  InternalMasksFixture f = random_fixture(rng, 640, 20);
  auto mask = random_mask(rng, f.n, 3);
  // 640 ids need 20 words and the buffer has 19. The kernel must stop and not write past the end.
  std::vector<std::uint32_t> dest(f.mask_words - 1, 0);
  EXPECT_THROW(or_internal_mask_into_vocab_mask(f.tables, mask, dest, true, nullptr), InternalStop);
}

TEST(RuntimeSparseWords, BuildersAgree) {
  const std::vector<std::uint32_t> sorted{1, 2, 33, 64, 65, 1000};
  // The same ids out of order, with 1 and 2 repeated. The builder must still return one entry for
  // each word, in word order.
  const std::vector<std::uint32_t> shuffled{65, 1, 1000, 2, 33, 64, 2, 1};
  // Ids 1 and 2 give 2 + 4 = 6 in word 0, 33 gives bit 1 of word 1, 64 and 65 give 3 in word 2,
  // and 1000 = 31 * 32 + 8 gives bit 8 of word 31.
  SparseMaskList want{{0, 6}, {1, 2}, {2, 3}, {31, 1u << 8}};
  EXPECT_EQ(sparse_words_from_token_ids(sorted), want);
  EXPECT_EQ(sparse_words_from_token_ids(shuffled), want);
  std::vector<std::uint32_t> dense(32, 0);
  dense[0] = 6, dense[1] = 2, dense[2] = 3, dense[31] = 1u << 8;
  EXPECT_EQ(sparse_words_from_dense(dense), want);
  std::vector<std::uint32_t> touched{0, 1, 2, 31};
  EXPECT_EQ(sparse_words_from_touched_words(dense, touched), want);
  // Word 40 lies outside the 32-word buffer, so a bad touched list must stop before it is read
  // through.
  std::vector<std::uint32_t> past{40};
  EXPECT_THROW(sparse_words_from_touched_words(dense, past), InternalStop);
}

}  // namespace
}  // namespace quarvel::runtime
