// The path toolkit of the searched layouts and the almost-optimal search.
//
// A component of k groups is laid out as a path over local indices
// 0..k-1; its score is the sum of the pair weights S between neighbours.
// Path preference: higher score, then lexicographically smaller (a prefix
// first). The almost-optimal search is an iterated local search: a greedy
// start improved by two-opt and relocation, then a fixed number of seeded
// passes (perturb, improve, keep when better), stopping early when the best
// score reaches the upper bound, which proves it optimal. Above 512 groups
// it works on neighbour lists of at most 384 entries and a windowed
// improvement of at most four sweeps, so that a pass costs k times the
// list length instead of k².
//
// Settings, read once per process: QUARVEL_ALMOST_OPTIMAL_COMPACTION_PASSES
// (default 16; 0 or not a number gives the default) and
// QUARVEL_ALMOST_OPTIMAL_COMPACTION_SEED (default 0x9E3779B97F4A7C15).
// Each run prints its almost_optimal_compaction lines, with no switch.
//
// Callers: the search frame (exact_layout.hpp) and the exact search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarvel::compiler::stages::mapped_artifact::compaction {

using Path = std::vector<std::size_t>;

// The pair weights among the k members of one component, row-major, with
// the row sums (strengths).
struct ComponentTable {
  std::size_t k = 0;
  std::vector<std::uint64_t> s;
  std::vector<std::uint64_t> strengths;
  std::uint64_t at(std::size_t i, std::size_t j) const { return s[i * k + j]; }
};
ComponentTable component_table(std::vector<std::uint64_t> s, std::size_t k);

std::uint64_t path_score(const ComponentTable& t, std::span<const std::size_t> path);
// Whether (p, score_p) is preferred to (q, score_q).
bool path_preferred(std::span<const std::size_t> p, std::uint64_t score_p, std::span<const std::size_t> q,
                    std::uint64_t score_q);
// Strength descending, then index ascending.
Path strength_order(const ComponentTable& t);
// S[anchor][x] descending, then strength descending, then index ascending.
void sort_by_affinity(const ComponentTable& t, std::size_t anchor, std::vector<std::size_t>& indices);
Path greedy_path_multistart(const ComponentTable& t);
void two_opt_improve(const ComponentTable& t, Path& path);
void relocate_improve(const ComponentTable& t, Path& path);
void improve_path(const ComponentTable& t, Path& path);
void improve_path_windowed(const ComponentTable& t, Path& path);
// What the unplaced indices can still add to a path ending at the anchor
// (or to a whole path without one).
std::uint64_t path_upper_bound(const ComponentTable& t, const std::vector<std::uint8_t>& placed,
                               std::optional<std::size_t> anchor);

// The seeded SplitMix64 generator of the passes.
class PathRng {
 public:
  explicit PathRng(std::uint64_t state) : state_(state) {}
  std::uint64_t next();

 private:
  std::uint64_t state_;
};
void perturb_path(Path& path, PathRng& rng, std::size_t pass);
std::vector<std::vector<std::size_t>> build_neighbour_lists(const ComponentTable& t);
Path build_candidate_path(const std::vector<std::vector<std::size_t>>& neighbours, std::span<const std::size_t> order,
                          std::size_t start, bool randomized, PathRng& rng);

Path order_component_almost_optimal(const ComponentTable& t, std::string_view dimension);

}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
