// Interned-range statistics: how much distinct interned weight data the
// token-level artifacts of a compile hold, before and after the
// possible-match reconcile and compaction.
//
// The measure of a weight list is the number of TSID runs of its distinct
// weights plus the number of token ranges of the distinct token sets those
// weights use. Weights and token sets are interned, so both are counted
// once per identity, also across artifacts: a joint count is at most the
// sum of the separate counts. A TSID run is a maximal sequence of entries
// in which each entry starts one past the end of the previous one.
//
// Callers: the finishing sequence after the compile task graph.
#pragma once

#include <cstdint>
#include <span>

#include "ds/weight.hpp"

namespace quarvel::compiler::pipeline {

struct InternedRangeCounts {
  std::uint64_t tsid_runs = 0;
  std::uint64_t token_ranges = 0;
  std::uint64_t total() const { return tsid_runs + token_ranges; }
};

std::uint64_t count_weight_tsid_runs(const ds::Weight& weight);
InternedRangeCounts count_interned_ranges(std::span<const ds::Weight* const> weights);

}  // namespace quarvel::compiler::pipeline
