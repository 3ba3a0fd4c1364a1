// The run-time final-weight routine: its direct, prebuilt and general routes
// must admit the same vocabulary tokens as a naive model (each accumulator's
// admissible internal tokens expanded through the id map), whichever route a
// record's tables select.
#include <gtest/gtest.h>

#include <random>

#include <tbb/task_arena.h>

#include "platform/errors.hpp"
#include "runtime/finalize.hpp"
#include "runtime/weight_masks.hpp"

namespace quarvel::runtime {
namespace {

using ds::gss::Accumulator;
using ds::gss::AccumulatorList;

// Both ends belong to the range: token_range(2, 4) is the set {2, 3, 4}.
ds::TokenSet token_range(std::uint32_t lo, std::uint32_t hi) { return ds::intern_token_set(ds::RangeSet::range(lo, hi)); }

// Each pair becomes a one-TSID run in the builder. An empty set is skipped, so its TSID is absent
// from the weight rather than present with nothing in it. The callers list their TSIDs in
// ascending order.
ds::Weight weight_of(const std::vector<std::pair<std::uint32_t, ds::TokenSet>>& per_tsid) {
  ds::WeightBuilder b;
  for (const auto& [tsid, set] : per_tsid)
    if (!set->ranges().empty()) b.push(tsid, tsid, set);
  return b.finish();
}

// A record over `vocab` ids and `n` internal tokens (a tenth of the ids
// unmapped, a fifth in the heavy class 0), with the given final weights on
// DWA states and top-accept labels.
Constraint record_with(std::mt19937_64& rng, std::uint32_t vocab, std::uint32_t n,
                       const std::vector<ds::Weight>& finals) {
  Constraint r;
  auto bytes = std::make_shared<TokenBytes>();
  r.original_token_to_internal.resize(vocab);
  r.internal_token_to_tokens.resize(n);
  for (std::uint32_t v = 0; v < vocab; ++v) {
    (*bytes)[v] = "t" + std::to_string(v);
    std::uint64_t roll = rng() % 10;
    // Roll 0 leaves the id unmapped, rolls 1 and 2 put it in class 0, and rolls 3 to 9 draw a
    // class from all n, which may be 0 again.
    std::uint32_t t = roll == 0 ? NO_INTERNAL_TOKEN : roll < 3 ? 0 : static_cast<std::uint32_t>(rng() % n);
    r.original_token_to_internal[v] = t;
    // The inverse table is filled in the same pass, so the two maps agree and each class lists its
    // ids in ascending order.
    if (t != NO_INTERNAL_TOKEN) r.internal_token_to_tokens[t].push_back(v);
  }
  r.token_bytes = bytes;
  r.parser_dwa.states.resize(finals.size());
  for (std::size_t i = 0; i < finals.size(); ++i) {
    // Indices 2, 5, 8 and so on go to the top-accept table and leave that state's final weight
    // unset, so finalization has to collect final sets from both places.
    if (i % 3 == 2) r.parser_top_accept[static_cast<std::uint32_t>(i)] = finals[i];
    else r.parser_dwa.states[i].final_weight = finals[i];
    // The start is at most 63 and the callers use n of at least 70, so the range never runs
    // backwards.
    const ds::TokenSet on_edge = token_range(static_cast<std::uint32_t>(rng() % 64), n - 1);
    // The states form a ring: state i goes to i + 1 on label i, and the last one returns to state
    // 0. This gives every state one weighted edge for finalization to process.
    r.parser_dwa.states[i].transitions[static_cast<std::uint32_t>(i)] =
        automata::WeightedTarget{static_cast<std::uint32_t>((i + 1) % finals.size()), weight_of({{0, on_edge}})};
  }
  return r;
}

// Small sets (direct), mid-sized unions of ranges and long runs (prebuilt,
// sparse or dense), and an occasional empty TSID.
ds::TokenSet random_set(std::mt19937_64& rng, std::uint32_t n) {
  std::vector<ds::TokenRange> ranges;
  switch (rng() % 4) {
    case 0:
      // One to four single tokens; the same token may be drawn twice.
      for (int i = 0, k = 1 + rng() % 4; i < k; ++i) {
        std::uint32_t s = rng() % n;
        ranges.push_back({s, s});
      }
      break;
    case 1:
      for (int i = 0, k = 1 + rng() % 6; i < k; ++i) {
        // Starting at 1 keeps token 0, the heavy class, out of this shape. The end is clamped to n
        // - 1, and the ranges may overlap or come out of order.
        std::uint32_t s = 1 + rng() % (n - 1);
        ranges.push_back({s, std::min(n - 1, s + static_cast<std::uint32_t>(rng() % 20))});
      }
      break;
    case 2: {
      // With n = 70 the start is at most 34 and the end at most 34 + 23 + 34 = 91, well past the
      // last token 69.
      std::uint32_t s = rng() % (n / 2);
      ranges.push_back({s, static_cast<std::uint32_t>(s + n / 3 + rng() % (n / 2))});  // may pass the last token
      break;
    }
    default:
      // One draw in four is empty, and weight_of then drops that TSID from the weight.
      return ds::empty_token_set();
  }
  return ds::intern_token_set(ds::RangeSet::from_ranges(ranges));
}

// Random words, a superset of the set (the prebuilt route's case), all ones,
// or too short; TSID 4 lies outside every weight.
AccumulatorList random_accumulators(std::mt19937_64& rng, const ds::Weight& weight, std::uint64_t words) {
  AccumulatorList list;
  for (std::uint32_t tsid = 0; tsid < 5; ++tsid) {
    if (rng() % 3 == 0) continue;
    // One list in five has half the mask's words; the others have exactly as many or one more, so
    // the routes must cope with both a missing tail and a surplus word.
    std::vector<std::uint64_t> w(rng() % 5 == 0 ? words / 2 : words + rng() % 2);
    std::uint64_t shape = rng() % 4;
    // ANDing two draws sets each bit with a chance of one in four, so a random accumulator seldom
    // covers a large set completely.
    for (auto& x : w) x = shape == 2 ? ~0ull : rng() & rng();
    if (shape == 1)
      if (auto set = ds::weight_token_set_for_tsid(weight, tsid)) {
        // The mask is built at this accumulator's own length, which keeps need[k] in range for
        // short and long word lists alike.
        DenseInternalMask need = token_set_dense_mask(*set, w.size());
        for (std::size_t k = 0; k < w.size(); ++k) w[k] |= need[k];
      }
    list.push_back({tsid, ds::gss::make_words(std::move(w))});
  }
  return list;
}

// Works id by id from the forward map, without the finalized tables. Internal token 70 is read
// from word 1, bit 6, while vocabulary id 100 is written to word 3, bit 4. Tokens beyond the given
// words count as not admitted.
std::vector<std::uint32_t> naive_vocab(const Constraint& r, std::span<const std::uint64_t> internal) {
  std::vector<std::uint32_t> out(record_mask_word_count(r), 0);
  for (std::uint32_t v = 0; v < r.original_token_to_internal.size(); ++v) {
    std::uint32_t t = r.original_token_to_internal[v];
    if (t != NO_INTERNAL_TOKEN && t / 64 < internal.size() && (internal[t / 64] >> (t % 64) & 1))
      out[v / 32] |= 1u << (v % 32);
  }
  return out;
}

// An internal token is admitted when some accumulator has its bit and the weight's set for that
// accumulator's TSID contains it. The results are joined over all accumulators before the
// conversion to vocabulary ids, and a TSID without a set adds nothing.
std::vector<std::uint32_t> oracle(const Constraint& r, const ds::Weight& weight, const AccumulatorList& accs) {
  std::vector<std::uint64_t> admitted(r.internal_mask_words, 0);
  for (const Accumulator& a : accs) {
    auto set = ds::weight_token_set_for_tsid(weight, a.tsid);
    if (!set) continue;
    for (std::uint64_t t = 0; t < 64 * admitted.size(); ++t)
      if (t / 64 < a.words->words.size() && (a.words->words[t / 64] >> (t % 64) & 1) &&
          (*set)->contains(static_cast<std::uint32_t>(t)))
        admitted[t / 64] |= 1ull << (t % 64);
  }
  return naive_vocab(r, admitted);
}

struct RouteResult {
  std::vector<std::uint32_t> vocab;  // vocabulary output | conversion of the internal output
  // `untouched` is the routine's return value and `direct` its output flag; the tests use them to
  // tell which route ran.
  bool untouched, direct;
};

// Calls the routine on zeroed buffers and checks that its two reports match what it wrote:
// `untouched` requires an all-zero internal mask, and a false `direct` requires an all-zero
// vocabulary mask.
RouteResult run(const Constraint& r, const ds::Weight& weight, const AccumulatorList& accs,
                const ds::gss::TokenSetWordCache* cache, bool with_vocab) {
  std::vector<std::uint64_t> internal(r.internal_mask_words, 0);
  std::vector<std::uint32_t> vocab(record_mask_word_count(r), 0);
  bool direct = false;
  std::optional<std::span<std::uint32_t>> out;
  if (with_vocab) out = std::span<std::uint32_t>(vocab);
  bool untouched = or_weight_token_sets_into_mask(r, weight, accs, cache, internal, out, direct);
  if (untouched) {
    EXPECT_EQ(internal, std::vector<std::uint64_t>(internal.size(), 0));
  }
  if (!direct) {
    EXPECT_EQ(vocab, std::vector<std::uint32_t>(vocab.size(), 0));
  }
  std::vector<std::uint32_t> converted = naive_vocab(r, internal);
  // A result may arrive in either buffer, so joining them gives one mask that can be compared with
  // the oracle whatever route ran.
  for (std::size_t i = 0; i < vocab.size(); ++i) vocab[i] |= converted[i];
  return {vocab, untouched, direct};
}

TEST(RuntimeWeightMasks, RoutesAgreeWithNaiveModel) {
  std::mt19937_64 rng(14);
  std::uint64_t direct_sets = 0, dense_sets = 0, sparse_sets = 0, prebuilt_hits = 0, forced_direct_hits = 0;
  for (int round = 0; round < 24; ++round) {
    std::uint32_t vocab = 700 + static_cast<std::uint32_t>(rng() % 3000);
    // Keeps the id count off a multiple of 64, so the last mask word is only partly used.
    if (vocab % 64 == 0) ++vocab;
    std::uint32_t n = 70 + static_cast<std::uint32_t>(rng() % 250);
    std::vector<ds::Weight> finals;
    for (int i = 0; i < 6; ++i)
      finals.push_back(weight_of({{0, random_set(rng, n)}, {1, random_set(rng, n)}, {3, random_set(rng, n)}}));
    Constraint r = record_with(rng, vocab, n, finals);
    finalize_runtime_constraint(r);
    direct_sets += r.direct_sparse_weight_sets.size();
    dense_sets += r.final_weight_sets.size();
    sparse_sets += r.final_weight_sparse_sets.size();
    // The trials overwrite the record's direct sets, so the finalized ones are kept here to be put
    // back.
    const TokenSetSet as_built = r.direct_sparse_weight_sets;
    TokenSetSet every_final;
    for (const ds::TokenSet& s : collect_weight_token_sets(r).final_sets) every_final.insert(s);

    // Holds about half of the record's dense masks, keyed by set identity, so lookups in it both
    // hit and miss.
    ds::gss::TokenSetWordCache cache;
    for (const auto& [set, mask] : r.dense_token_masks)
      if (rng() % 2) cache.emplace(set.identity(), ds::gss::make_words(mask));

    for (int trial = 0; trial < 20; ++trial) {
      const ds::Weight& weight = finals[rng() % finals.size()];
      AccumulatorList accs = random_accumulators(rng, weight, r.internal_mask_words);
      const std::vector<std::uint32_t> want = oracle(r, weight, accs);
      // Odd trials pass the partial cache and even ones none; the result must not depend on it.
      const auto* c = trial % 2 ? &cache : nullptr;

      // Needed in each trial, because the previous one ended with the direct sets cleared.
      r.direct_sparse_weight_sets = as_built;
      EXPECT_EQ(run(r, weight, accs, c, true).vocab, want) << "as built, round " << round;
      EXPECT_EQ(run(r, weight, accs, c, false).vocab, want) << "general, round " << round;
      // Every final set direct: the heavy rows and the token cap are used too.
      r.direct_sparse_weight_sets = every_final;
      RouteResult forced = run(r, weight, accs, c, true);
      EXPECT_EQ(forced.vocab, want) << "all direct, round " << round;
      forced_direct_hits += forced.direct;
      // No direct set: the prebuilt masks, or the general route where none fits.
      r.direct_sparse_weight_sets.clear();
      RouteResult prebuilt = run(r, weight, accs, c, true);
      EXPECT_EQ(prebuilt.vocab, want) << "prebuilt, round " << round;
      prebuilt_hits += prebuilt.direct;
    }
  }
  // The comparisons above would also pass if a route were never taken, so these counts prove that
  // the fixed seed produced every kind of table and reached both vocabulary routes.
  EXPECT_GT(direct_sets, 0u);
  EXPECT_GT(dense_sets, 0u);
  EXPECT_GT(sparse_sets, 0u);
  EXPECT_GT(prebuilt_hits, 0u);
  EXPECT_GT(forced_direct_hits, 0u);
}

TEST(RuntimeWeightMasks, FinalizeSameForEveryPoolSize) {
  tbb::task_arena one(1), eight(8);
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    std::vector<Constraint> records;
    // The cast gives the braced list a single element type; a bare nullptr beside the arena
    // pointers would not deduce.
    for (tbb::task_arena* pool : {static_cast<tbb::task_arena*>(nullptr), &one, &eight}) {
      // Seeding again for each pool makes the three input records identical, so any difference
      // comes from finalization.
      std::mt19937_64 rng(seed);
      std::vector<ds::Weight> finals;
      for (int i = 0; i < 40; ++i) finals.push_back(weight_of({{0, random_set(rng, 300)}, {2, random_set(rng, 300)}}));
      records.push_back(record_with(rng, 5001, 300, finals));
      finalize_runtime_constraint(records.back(), pool);
    }
    const Constraint& want = records[0];
    // Guards against comparing records that have no prebuilt sets at all.
    EXPECT_GT(want.final_weight_sets.size() + want.final_weight_sparse_sets.size(), 0u);
    for (std::size_t k = 1; k < records.size(); ++k) {
      const Constraint& got = records[k];
      EXPECT_EQ(got.direct_sparse_weight_sets, want.direct_sparse_weight_sets) << k;
      EXPECT_EQ(got.dense_token_masks, want.dense_token_masks) << k;
      EXPECT_EQ(got.final_weight_sets, want.final_weight_sets) << k;
      EXPECT_EQ(got.final_weight_sparse_sets, want.final_weight_sparse_sets) << k;
      EXPECT_EQ(got.internal_mask_words, want.internal_mask_words) << k;
      EXPECT_EQ(got.mask_tables.flat_sparse_entries, want.mask_tables.flat_sparse_entries) << k;
      // Fatal on a mismatch, since the loop below indexes both vectors by the reference's size.
      ASSERT_EQ(got.dwa_fast_transitions.size(), want.dwa_fast_transitions.size());
      for (std::size_t s = 0; s < want.dwa_fast_transitions.size(); ++s)
        for (const auto& [label, t] : want.dwa_fast_transitions[s]) {
          // A label missing from this record makes at() throw, which fails the test.
          const DwaFastTarget& g = got.dwa_fast_transitions[s].at(label);
          EXPECT_EQ(g.target, t.target);
          EXPECT_EQ(g.weight, t.weight);
        }
    }
  }
}

// 200 ids over 70 internal tokens (id v -> v % 70) and a special token 10000
// (so that no class is heavy); the final set {10..60} gets a prebuilt mask,
// {2..4} a direct form.
struct SmallRecord {
  Constraint r;
  ds::Weight big = weight_of({{0, token_range(10, 60)}});
  ds::Weight small = weight_of({{0, token_range(2, 4)}});
  // Since 200 = 2 * 70 + 60, tokens 0 to 59 have three ids each and 60 to 69 have two; token 2
  // stands for ids 2, 72 and 142. Finalization comes last because it derives its tables from the
  // maps and weights set before it.
  SmallRecord() {
    auto bytes = std::make_shared<TokenBytes>();
    r.original_token_to_internal.resize(200);
    r.internal_token_to_tokens.resize(70);
    for (std::uint32_t v = 0; v < 200; ++v) {
      (*bytes)[v] = "t" + std::to_string(v);
      r.original_token_to_internal[v] = v % 70;
      r.internal_token_to_tokens[v % 70].push_back(v);
    }
    r.token_bytes = bytes;
    r.special_token_terminals.push_back({3, 10000});
    r.parser_dwa.states.resize(2);
    r.parser_dwa.states[0].final_weight = big;
    r.parser_dwa.states[1].final_weight = small;
    finalize_runtime_constraint(r);
  }
};

// Uses TSID 0, the one TSID that both SmallRecord weights cover.
AccumulatorList one_accumulator(std::vector<std::uint64_t> words) {
  AccumulatorList l;
  l.push_back({0, ds::gss::make_words(std::move(words))});
  return l;
}

TEST(RuntimeWeightMasks, RouteChoiceAndResult) {
  SmallRecord f;
  // The expected routes in the cases below hold only if finalization sorted the two sets this way,
  // so a different choice ends the test here.
  ASSERT_TRUE(f.r.direct_sparse_weight_sets.contains(token_range(2, 4)));
  ASSERT_TRUE(f.r.final_weight_sets.contains(token_range(10, 60)) || f.r.final_weight_sparse_sets.contains(token_range(10, 60)));
  const std::vector<std::uint64_t> all{~0ull, ~0ull};
  // Token 30 lies inside {10..60}, so without its bit the prebuilt mask would admit too much and
  // the general route has to intersect.
  std::vector<std::uint64_t> missing_30 = all;
  missing_30[0] &= ~(1ull << 30);
  struct Case {
    const char* name;
    ds::Weight weight;
    AccumulatorList accs;
    // Untouched and direct together mean the vocabulary mask was the output; neither means the
    // internal mask was; untouched alone means nothing was admitted.
    bool with_vocab, untouched, direct;
  } cases[] = {
      {"whole prebuilt set admitted", f.big, one_accumulator(all), true, true, true},
      {"part of a prebuilt set: general", f.big, one_accumulator(missing_30), true, false, false},
      {"direct set", f.small, one_accumulator(all), true, true, true},
      {"direct set, empty accumulator", f.small, one_accumulator({}), true, true, true},
      {"no vocabulary output: general", f.big, one_accumulator(all), false, false, false},
      {"TSID outside the weight", f.big, AccumulatorList{{7, ds::gss::make_words(all)}}, true, true, false},
      {"FULL weight", ds::full_weight(), one_accumulator(all), true, false, false},
      {"FULL weight, no accumulator", ds::full_weight(), AccumulatorList{}, true, true, false},
  };
  for (const Case& c : cases) {
    RouteResult got = run(f.r, c.weight, c.accs, nullptr, c.with_vocab);
    EXPECT_EQ(got.untouched, c.untouched) << c.name;
    EXPECT_EQ(got.direct, c.direct) << c.name;
    // The FULL weight is left out of the oracle comparison; its output words are checked in the
    // next test.
    if (!ds::weight_is_full(c.weight)) {
      EXPECT_EQ(got.vocab, oracle(f.r, c.weight, c.accs)) << c.name;
    }
  }
}

TEST(RuntimeWeightMasks, FullWeightCopiesAccumulatorWords) {
  SmallRecord f;
  // Word 0 becomes 0x5 | 0x8 = 0xD and word 1 stays 0x3. The third word, 0xFF, has no place in the
  // two-word mask and is dropped, and the one-word accumulator adds to word 0 only.
  AccumulatorList accs{{0, ds::gss::make_words({0x5, 0x3, 0xFF})}, {2, ds::gss::make_words({0x8})}};
  std::vector<std::uint64_t> internal(2, 0);
  std::vector<std::uint32_t> vocab(record_mask_word_count(f.r), 0);
  bool direct = false;
  EXPECT_FALSE(or_weight_token_sets_into_mask(f.r, ds::full_weight(), accs, nullptr, internal,
                                              std::span<std::uint32_t>(vocab), direct));
  EXPECT_EQ(internal, (std::vector<std::uint64_t>{0xD, 0x3}));
  EXPECT_EQ(vocab, std::vector<std::uint32_t>(vocab.size(), 0));
}

TEST(RuntimeWeightMasks, BrokenTablesStop) {
  SmallRecord f;
  std::vector<std::uint64_t> internal(2, 0);
  // One word too few for the record; the tables are still intact here, so the stop can only come
  // from the buffer size.
  std::vector<std::uint32_t> short_vocab(record_mask_word_count(f.r) - 1, 0);
  bool direct = false;
  EXPECT_THROW(or_weight_token_sets_into_mask(f.r, f.big, one_accumulator({~0ull, ~0ull}), nullptr, internal,
                                              std::span<std::uint32_t>(short_vocab), direct),
               InternalStop);
  std::vector<std::uint32_t> vocab(record_mask_word_count(f.r), 0);
  // Makes the offsets run backwards at token 3, which belongs to the direct set {2..4}. The
  // vocabulary buffer now has its full size, so the damaged table is what must be caught.
  f.r.mask_tables.flat_sparse_offsets[3] = f.r.mask_tables.flat_sparse_offsets[4] + 1;
  EXPECT_THROW(or_weight_token_sets_into_mask(f.r, f.small, one_accumulator({~0ull, ~0ull}), nullptr, internal,
                                              std::span<std::uint32_t>(vocab), direct),
               InternalStop);
  // Leaves offsets 0 to 2 only, so tokens 3 and 4 of the direct set have no entry, and the
  // reversed pair from the previous step is gone.
  f.r.mask_tables.flat_sparse_offsets.resize(3);
  EXPECT_THROW(or_weight_token_sets_into_mask(f.r, f.small, one_accumulator({~0ull, ~0ull}), nullptr, internal,
                                              std::span<std::uint32_t>(vocab), direct),
               InternalStop);
}

}  // namespace
}  // namespace quarvel::runtime
