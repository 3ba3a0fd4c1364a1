// A bucket large enough to be split into chunks of targets: every split,
// and no split, gives the same classes.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdlib>

#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_equivalence.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

constexpr std::uint32_t kQueries = 40;

// Queries 0..39 go on 'a' to targets 40..79; target 40+i sends letter c to
// landing state 80 + (i*c) % 3 unless i and c agree mod 5 (then it dies);
// the landing states loop on every letter. So queries i and j are alike
// exactly when i and j agree mod 15.
RawLexerTable chunk_view() {
  RawLexerTable view;
  view.outputs.resize(83);
  for (auto& o : view.outputs) o.futures = {0};
  std::vector<std::uint32_t> dense(83 * 256, NO_STATE);
  for (std::uint32_t i = 0; i < kQueries; ++i) {
    dense[i * 256 + 'a'] = kQueries + i;
    for (std::uint32_t c = 'b'; c <= 'k'; ++c)
      if (i % 5 != c % 5) dense[(kQueries + i) * 256 + c] = 80 + (i * c) % 3;
  }
  for (std::uint32_t l = 80; l < 83; ++l) {
    view.outputs[l].finals = {l - 80};
    for (std::uint32_t c = 'b'; c <= 'k'; ++c) dense[l * 256 + c] = l;
  }
  view.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(dense));
  return view;
}

TEST(L1ExactEquivalence, LargeBucketChunksGiveTheSameClasses) {
  ds::VocabPairs pairs;
  for (std::uint32_t n = 0; n < 10000; ++n) {
    std::string bytes = "a";
    for (std::uint32_t d = n, k = 0; k < 4; ++k, d /= 10) bytes.push_back(static_cast<char>('b' + d % 10));
    pairs.emplace_back(n, bytes);
  }
  const auto vocab = build_ordered_vocab(*ds::Vocab::from_pairs(std::move(pairs)));
  ASSERT_EQ(vocab->bucket_ranks['a'].size(), 10000u);
  const RawLexerTable view = chunk_view();
  std::vector<std::uint32_t> ids(83, 0);
  for (std::uint32_t l = 80; l < 83; ++l) ids[l] = l - 79;
  const std::vector<std::vector<std::uint32_t>> sigs = {{}, {0}, {1}, {2}};
  std::vector<std::uint64_t> queries;
  for (std::uint32_t i = 0; i < kQueries; ++i) queries.push_back(i);

  struct Case {
    int threads;
    const char* chunks;  // QUARVEL_L1_LARGE_BUCKET_CHUNKS
  };
  for (const Case& c : {Case{1, nullptr}, Case{4, nullptr}, Case{4, "8"}, Case{4, "+3"}, Case{4, "0"}, Case{4, "x"}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, chunks " + (c.chunks ? c.chunks : "unset"));
    if (c.chunks) setenv("QUARVEL_L1_LARGE_BUCKET_CHUNKS", c.chunks, 1);
    tbb::task_arena arena(c.threads);
    const L1ExactEquivalence eq = arena.execute([&] { return l1_exact_equiv(*vocab, queries, ids, sigs, view, {}, 0.0); });
    unsetenv("QUARVEL_L1_LARGE_BUCKET_CHUNKS");
    for (std::uint32_t i = 0; i < kQueries; ++i) EXPECT_EQ(eq.representatives[i], i % 15) << i;
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
