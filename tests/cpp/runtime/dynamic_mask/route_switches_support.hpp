// Mask comparisons over the roads of dynamic mask generation, shared by the
// small fixtures and the replayed JSON documents.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/dynamic_mask/generate.hpp"
#include "runtime/dynamic_mask_vocab.hpp"
#include "runtime/queries.hpp"

namespace quarvel::runtime {

// Restores every route switch when a check fails midway.
struct RouteSwitchesGuard {
  ~RouteSwitchesGuard() { dynamic_mask_route_switches() = DynamicMaskRouteSwitches{}; }
};

// The mask without the whole-mask cache, with each route and cache turned
// off in turn, then with all on again (the program-result cache now warm):
// every road gives the same words.
inline void expect_same_mask_on_every_road(const RuntimeState& state, const std::vector<std::uint32_t>& mask,
                                    const std::string& where) {
  RouteSwitchesGuard guard;
  DynamicMaskRouteSwitches& on = dynamic_mask_route_switches();
  on.whole_mask_cache = false;
  for (bool DynamicMaskRouteSwitches::*road :
       {&DynamicMaskRouteSwitches::program_result_cache, &DynamicMaskRouteSwitches::root_programs_under_exclusion,
        &DynamicMaskRouteSwitches::multi_state_sources, &DynamicMaskRouteSwitches::admitted_words_cache,
        &DynamicMaskRouteSwitches::parse_memos_across_calls, &DynamicMaskRouteSwitches::bounded_chains,
        &DynamicMaskRouteSwitches::long_chains, &DynamicMaskRouteSwitches::bounded_regions,
        &DynamicMaskRouteSwitches::strides, &DynamicMaskRouteSwitches::crossing_regions,
        &DynamicMaskRouteSwitches::crossing_reaches, &DynamicMaskRouteSwitches::reach_walks_across_calls,
        &DynamicMaskRouteSwitches::item_results_across_calls, &DynamicMaskRouteSwitches::advancing_columns,
        &DynamicMaskRouteSwitches::root_advancing_columns, &DynamicMaskRouteSwitches::laid_out_root_programs,
        &DynamicMaskRouteSwitches::settled_leaves, &DynamicMaskRouteSwitches::subtrees_set_by_other_seeds,
        &DynamicMaskRouteSwitches::single_lexeme_steps, &DynamicMaskRouteSwitches::single_row_answers}) {
    on.*road = false;
    ASSERT_EQ(state_allowed_mask(state, true), mask) << where;
    on.*road = true;
  }
  ASSERT_EQ(state_allowed_mask(state, true), mask) << where;
  ASSERT_EQ(state_allowed_mask(state, true), mask) << where << " (program results cached)";
}

inline void expect_same_trie(const DynamicMaskVocab& a, const DynamicMaskVocab& b) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const auto& x = a.nodes[i];
    const auto& y = b.nodes[i];
    ASSERT_TRUE(x.has_token == y.has_token && x.token == y.token && x.subtree_bytes == y.subtree_bytes &&
                x.first_edge == y.first_edge && x.edge_count == y.edge_count && x.token_start == y.token_start &&
                x.token_end == y.token_end)
        << "node " << i;
  }
  ASSERT_EQ(a.edges.size(), b.edges.size());
  for (std::size_t i = 0; i < a.edges.size(); ++i)
    ASSERT_TRUE(a.edges[i].label_offset == b.edges[i].label_offset && a.edges[i].label_len == b.edges[i].label_len &&
                a.edges[i].child == b.edges[i].child)
        << "edge " << i;
  EXPECT_EQ(a.label_bytes, b.label_bytes);
  EXPECT_EQ(a.tokens_dfs, b.tokens_dfs);
  EXPECT_EQ(a.subtree_depth, b.subtree_depth);
}

}  // namespace quarvel::runtime
