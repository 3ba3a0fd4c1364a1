// The packed product against the plain bucket walk: equal profile content
// for every first byte and every live target, on the JSON lexer with
// cl100k_base and on a small overlapping lexer.
#include "compiler/stages/id_map_and_terminal_dwa/l1/packed_profile_product.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "compiler/stages/id_map_and_terminal_dwa/l1/bucket_walk.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_signatures.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_test_support.hpp"
#include "l1_test_support.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {


// Runs both methods on one lexer and vocabulary and returns the number of profiles compared, so
// that the caller can tell a real agreement from an empty loop. Each terminal counts as relevant.
std::size_t expect_product_matches_walk(const automata::lexer::DFA& dfa, std::uint32_t terminals,
                                        const ds::Vocab& vocab) {
  const std::vector<std::uint8_t> relevant(terminals, 1);
  const RawLexerTable table = equivalence::build_pruned_lexer_table(dfa, relevant);
  const InternedTerminalSignatures sigs = intern_terminal_signatures(table.outputs);
  std::vector<std::uint8_t> live;
  std::vector<std::uint32_t> zero_based, targets;
  for (std::uint32_t s = 0; s < table.state_count(); ++s) {
    live.push_back(table.outputs[s].live());
    // The interned ids start at 1 while the walk counts from 0. An id of 0 wraps round to the
    // largest 32-bit value.
    zero_based.push_back(sigs.ids[s] - 1);
    // Only live states are asked for. They are added in state order, which keeps targets sorted
    // for the binary search below.
    if (live.back()) targets.push_back(s);
  }
  const auto ordered = build_ordered_vocab(vocab);
  const BucketProfileContext context{ordered.get(), sigs.ids, table.cells(), live};
  const BucketWalkInputs walk{ordered.get(), zero_based, table.cells(), live};
  std::size_t compared = 0;
  for (int b = 0; b < 256; ++b) {
    if (ordered->bucket_ranks[b].empty()) continue;
    const auto byte = static_cast<std::uint8_t>(b);
    const auto runs = walk_bucket_runs(walk, byte, targets);
    const auto items = compute_bucket_profiles(byte, targets, context);
    EXPECT_EQ(items.size(), targets.size());
    for (const TargetProfile& item : items) {
      // The items need not come back in the order of the targets, so each is matched to its run
      // list by looking up its target. The size check before the loop catches items that are left
      // out.
      const std::size_t i = std::lower_bound(targets.begin(), targets.end(), item.target) - targets.begin();
      std::vector<ProfileEntry> expected;
      // Adding one turns the walk's signature back into the product's key; the rank bounds carry
      // over unchanged.
      for (const SignatureRun& r : runs[i]) expected.push_back({r.signature + 1, r.first, r.last});
      // A null profile means that no token of the bucket survives from this target, which the walk
      // reports as an empty run list.
      const std::vector<ProfileEntry> got = item.profile ? *item.profile : std::vector<ProfileEntry>{};
      EXPECT_EQ(got, expected) << "first byte " << b << " target " << item.target;
      ++compared;
    }
  }
  return compared;
}

TEST(PackedProfileProduct, AgreesWithTheBucketWalk) {
  const auto small = testing::grammar_fixture(testing::LIST_QVEL);
  const auto small_vocab = ds::Vocab::from_pairs({{0, "ab"}, {1, "abc"}, {2, "abd"}, {3, "a"}, {4, "12"}, {5, "1a"},
                                                  {6, "zz"}, {7, "zzz"}, {8, "[1"}, {9, "[a,"}, {10, "xpq"},
                                                  {11, "xqr"}, {12, "ab"}, {13, "yz"}});
  EXPECT_GT(expect_product_matches_walk(small.tokenizer->dfa(), small.num_terminals(), *small_vocab), 0u);
  const auto vocab = testing::load_cl100k();
  // The macro leaves the test when the vocabulary is absent, so the small lexer is checked before
  // it and runs on every machine.
  L1_REQUIRE_CL100K(vocab);
  const auto json = testing::grammar_fixture(testing::demo_json_qvel());
  EXPECT_GT(expect_product_matches_walk(json.tokenizer->dfa(), json.num_terminals(), *vocab), 0u);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
