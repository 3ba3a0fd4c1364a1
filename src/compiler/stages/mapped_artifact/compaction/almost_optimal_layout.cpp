/*
 * Orders the members of a component so that the summed weight between neighbours is as large as
 * the search can make it. Greedy paths are improved by local moves, then further candidates are
 * built, perturbed and improved until the passes run out or the score meets an upper bound. Up to
 * 512 members get full scans; larger components use capped neighbour lists and bounded windows.
 * Ties are settled by strength, index or path order, and random draws come from one seeded
 * generator, so equal tables and settings give equal paths.
 */
#include "compiler/stages/mapped_artifact/compaction/almost_optimal_layout.hpp"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>

#include "compiler/stages/mapped_artifact/compaction/primitives.hpp"
#include "platform/settings.hpp"
#include "platform/diagnostics.hpp"

namespace quarvel::compiler::stages::mapped_artifact::compaction {
namespace {

// Unset, invalid UTF-8 and unparsable text give the fallback. Zero does so only under
// zero_is_default: a pass count of 0 means 16, while a seed of 0 is kept.
std::uint64_t setting_or(const char* name, std::uint64_t fallback, bool zero_is_default) {
  const std::optional<std::string> text = platform::read_setting(name);
  if (!text || !platform::is_valid_utf8(*text)) return fallback;
  const std::optional<std::uint64_t> value = platform::parse_unsigned_decimal(*text);
  if (!value || (zero_is_default && *value == 0)) return fallback;
  return *value;
}

std::uint64_t passes_setting() {
  // Read once per process, so later changes to the setting have no effect.
  static const std::uint64_t passes = setting_or("QUARVEL_ALMOST_OPTIMAL_COMPACTION_PASSES", 16, true);
  return passes;
}

std::uint64_t seed_setting() {
  static const std::uint64_t seed = setting_or("QUARVEL_ALMOST_OPTIMAL_COMPACTION_SEED", 0x9E3779B97F4A7C15ull, false);
  return seed;
}

// Greedy from `start`: the unmarked index with the largest pair weight to
// the last entry, then the larger strength, then the smaller index.
Path greedy_from(const ComponentTable& t, std::size_t start) {
  std::vector<std::uint8_t> marked(t.k, 0);
  Path path{start};
  marked[start] = 1;
  while (path.size() < t.k) {
    const std::size_t l = path.back();
    // t.k is past the last index and stands for no pick yet; the test below checks it first so
    // that it is never used as an index.
    std::size_t pick = t.k;
    for (std::size_t j = 0; j < t.k; ++j) {
      if (marked[j]) continue;
      if (pick == t.k || t.at(l, j) > t.at(l, pick) ||
          (t.at(l, j) == t.at(l, pick) && t.strengths[j] > t.strengths[pick]))
        pick = j;
    }
    marked[pick] = 1;
    path.push_back(pick);
  }
  return path;
}

// Gains are differences that can fall below zero, which unsigned weights cannot express; a weight
// of 2^63 or more would turn negative here.
std::int64_t signed_at(const ComponentTable& t, std::size_t i, std::size_t j) {
  return static_cast<std::int64_t>(t.at(i, j));
}

// Keeps `candidate` as the best when preferred; prints the improvement.
bool accept(const ComponentTable& t, Path& best, std::uint64_t& best_score, Path& candidate, std::size_t pass,
            std::uint64_t bound) {
  const std::uint64_t score = path_score(t, candidate);
  // An equal score with a lexicographically smaller path also passes, so a reported improvement
  // need not raise the score.
  if (!path_preferred(candidate, score, best, best_score)) return false;
  best = std::move(candidate);
  best_score = score;
  platform::profile_linef("almost_optimal_compaction",
               "groups=%zu pass=%zu improved_score=%llu upper_bound=%llu "
               "gap=%llu",
               t.k, pass, static_cast<unsigned long long>(best_score), static_cast<unsigned long long>(bound),
               static_cast<unsigned long long>(bound > best_score ? bound - best_score : 0));
  return true;
}

void print_tight(const ComponentTable& t, std::uint64_t score, std::uint64_t bound) {
  platform::profile_linef("almost_optimal_compaction", "groups=%zu score=%llu upper_bound=%llu proven=upper_bound_tight",
               t.k, static_cast<unsigned long long>(score), static_cast<unsigned long long>(bound));
}

// Starts at one of the 32 strongest members, then repeatedly draws among the 8 unmarked ones with
// the best affinity to the last entry. The order argument must be the strength order for the start
// to mean this.
Path randomized_greedy(const ComponentTable& t, std::span<const std::size_t> order, PathRng& rng) {
  std::vector<std::uint8_t> marked(t.k, 0);
  const std::size_t start = order[rng.next() % std::min<std::size_t>(t.k, 32)];
  Path path{start};
  marked[start] = 1;
  std::vector<std::size_t> free;
  while (path.size() < t.k) {
    free.clear();
    for (std::size_t j = 0; j < t.k; ++j)
      if (!marked[j]) free.push_back(j);
    std::size_t pick = free[0];
    // A single remaining member is taken without a draw, so the generator does not advance.
    if (free.size() >= 2) {
      sort_by_affinity(t, path.back(), free);
      pick = free[rng.next() % std::min<std::size_t>(free.size(), 8)];
    }
    marked[pick] = 1;
    path.push_back(pick);
  }
  return path;
}

}  // namespace

// A strength is the sum of a member's row, diagonal included. It serves as the tie-break wherever
// pair weights are equal.
ComponentTable component_table(std::vector<std::uint64_t> s, std::size_t k) {
  ComponentTable t{k, std::move(s), std::vector<std::uint64_t>(k, 0)};
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) t.strengths[i] += t.at(i, j);
  return t;
}

// The output depends only on the advancing state, so adding, removing or reordering a draw
// anywhere changes the later choices of the search.
std::uint64_t PathRng::next() {
  state_ += 0x9E3779B97F4A7C15ull;
  return splitmix64_mix(state_);
}

// Sums the weights of adjacent entries: path 2, 0, 1 scores at(2,0) + at(0,1). Empty and one-entry
// paths score 0.
std::uint64_t path_score(const ComponentTable& t, std::span<const std::size_t> path) {
  std::uint64_t score = 0;
  for (std::size_t i = 1; i < path.size(); ++i) score += t.at(path[i - 1], path[i]);
  return score;
}

// A strict order: the higher score wins, then the lexicographically smaller path. An identical
// path is not preferred, so it does not replace the best.
bool path_preferred(std::span<const std::size_t> p, std::uint64_t score_p, std::span<const std::size_t> q,
                    std::uint64_t score_q) {
  if (score_p != score_q) return score_p > score_q;
  return std::lexicographical_compare(p.begin(), p.end(), q.begin(), q.end());
}

Path strength_order(const ComponentTable& t) {
  Path order(t.k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The index tie-break makes the order total, so the unstable sort still has one possible result:
  // strengths 3, 7, 3 give 1, 0, 2.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return t.strengths[a] != t.strengths[b] ? t.strengths[a] > t.strengths[b] : a < b;
  });
  return order;
}

void sort_by_affinity(const ComponentTable& t, std::size_t anchor, std::vector<std::size_t>& indices) {
  std::sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
    if (t.at(anchor, a) != t.at(anchor, b)) return t.at(anchor, a) > t.at(anchor, b);
    if (t.strengths[a] != t.strengths[b]) return t.strengths[a] > t.strengths[b];
    return a < b;
  });
}

// Tries every start up to 512 members and only the 64 strongest beyond that, since each greedy run
// costs on the order of k squared steps. With k of 0 there are no starts and the result is empty.
Path greedy_path_multistart(const ComponentTable& t) {
  Path starts;
  if (t.k <= 512) {
    starts.resize(t.k);
    std::iota(starts.begin(), starts.end(), std::size_t{0});
  } else {
    starts = strength_order(t);
    starts.resize(64);
  }
  Path best;
  std::uint64_t best_score = 0;
  for (std::size_t s : starts) {
    Path p = greedy_from(t, s);
    const std::uint64_t score = path_score(t, p);
    // The empty test admits the first path even when its score is 0.
    if (best.empty() || path_preferred(p, score, best, best_score)) {
      best = std::move(p);
      best_score = score;
    }
  }
  return best;
}

// Reverses inner segments while that raises the score, taking the first gain found and rescanning
// from the front. With path 0, 1, 2, 3 and weights 01=1, 23=1, 02=5, 13=5, i=0 and c=2 compare 10
// with 2, and the path becomes 0, 2, 1, 3.
void two_opt_improve(const ComponentTable& t, Path& p) {
  const std::size_t len = p.size();
  if (len < 4) return;
  for (bool moved = true; moved;) {
    moved = false;
    for (std::size_t i = 0; i + 3 <= len && !moved; ++i) {
      const std::size_t a = p[i], b = p[i + 1];
      // The bound keeps p[c + 1] in range, so segments touching either end of the path are not
      // reversed.
      for (std::size_t c = i + 2; c + 2 <= len; ++c) {
        // Only the two edges at the cuts are compared. That is exact for a symmetric table, where
        // the edges inside the segment keep their weights when traversed backwards; the loop's
        // termination rests on this too.
        if (t.at(a, p[c]) + t.at(b, p[c + 1]) > t.at(p[c], p[c + 1]) + t.at(a, b)) {
          std::reverse(p.begin() + static_cast<std::ptrdiff_t>(i + 1), p.begin() + static_cast<std::ptrdiff_t>(c + 1));
          moved = true;
          break;
        }
      }
    }
  }
}

// Moves one member per round, choosing the best gain over all members and slots. For path 0, 1, 2
// with weights 01=1, 12=1, 02=5, taking out 0 loses 1 and placing it between 1 and 2 gains
// 1+5-1=5; the change is 4, and path 1, 0, 2 scores 6 instead of 2.
void relocate_improve(const ComponentTable& t, Path& p) {
  const std::size_t len = p.size();
  if (len < 3) return;
  for (;;) {
    std::int64_t record = 0;
    std::size_t best_i = 0, best_j = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t x = p[i];
      std::int64_t loss = 0, rejoin = 0;
      if (i > 0) loss += signed_at(t, p[i - 1], x);
      if (i + 1 < len) loss += signed_at(t, x, p[i + 1]);
      if (i > 0 && i + 1 < len) rejoin = signed_at(t, p[i - 1], p[i + 1]);
      // q: the path without position i.
      auto q = [&](std::size_t idx) { return idx < i ? p[idx] : p[idx + 1]; };
      // j is a slot in the shortened path q, so it runs to len - 1, the slot after its last entry.
      // For j equal to i the change works out to 0, so putting a member back never counts as a
      // move.
      for (std::size_t j = 0; j < len; ++j) {
        std::int64_t gain;
        if (j == 0) gain = signed_at(t, x, q(0));
        else if (j == len - 1) gain = signed_at(t, q(j - 1), x);
        else gain = signed_at(t, q(j - 1), x) + signed_at(t, x, q(j)) - signed_at(t, q(j - 1), q(j));
        const std::int64_t change = gain + rejoin - loss;
        if (change > record) {
          record = change;
          best_i = i;
          best_j = j;
        }
      }
    }
    // Only strict gains are applied, so the score rises each round and the loop ends.
    if (record <= 0) return;
    const std::size_t x = p[best_i];
    // The erase must precede the insert because best_j counts positions in the shortened path.
    p.erase(p.begin() + static_cast<std::ptrdiff_t>(best_i));
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(best_j), x);
  }
}

void improve_path(const ComponentTable& t, Path& path) {
  // A relocation can open up a new reversal, so both run again until a full round leaves the score
  // unchanged.
  for (;;) {
    const std::uint64_t before = path_score(t, path);
    two_opt_improve(t, path);
    relocate_improve(t, path);
    if (path_score(t, path) == before) return;
  }
}

// A cheaper variant for large components: at most 4 sweeps, each trying reversals of limited
// length and then swaps of adjacent entries. The result may still have gains left.
void improve_path_windowed(const ComponentTable& t, Path& p) {
  const std::size_t len = p.size();
  for (int sweep = 0; sweep < 4; ++sweep) {
    bool changed = false;
    if (len >= 4)
      for (std::size_t i = 0; i + 3 <= len; ++i) {
        const std::size_t a = p[i], b = p[i + 1];
        std::int64_t best_gain = 0;
        std::size_t best_f = 0;
        // The window limits f to i + 64, so one sweep grows linearly with the path. The best gain
        // in the window is applied, and the scan moves on without restarting.
        for (std::size_t f = i + 2; f + 2 <= len && f <= i + 64; ++f) {
          const std::int64_t gain = signed_at(t, a, p[f]) + signed_at(t, b, p[f + 1]) - signed_at(t, p[f], p[f + 1]) -
                                    signed_at(t, a, b);
          if (gain > best_gain) {
            best_gain = gain;
            best_f = f;
          }
        }
        if (best_gain > 0) {
          std::reverse(p.begin() + static_cast<std::ptrdiff_t>(i + 1), p.begin() + static_cast<std::ptrdiff_t>(best_f + 1));
          changed = true;
        }
      }
    if (len >= 2)
      for (std::size_t i = 0; i + 1 < len; ++i) {
        // The range lo to hi covers the edges a swap of i and i + 1 can alter, cut off at the
        // path's ends: i=3 in a path of 10 gives lo=2 and hi=5, three edges.
        const std::size_t lo = i > 0 ? i - 1 : 0, hi = std::min(i + 2, len - 1);
        auto local = [&] {
          std::uint64_t sum = 0;
          for (std::size_t u = lo; u < hi; ++u) sum += t.at(p[u], p[u + 1]);
          return sum;
        };
        const std::uint64_t before = local();
        std::swap(p[i], p[i + 1]);
        // A swap that does not strictly raise the local sum is undone.
        if (local() > before) changed = true;
        else std::swap(p[i], p[i + 1]);
      }
    if (!changed) return;
  }
}

// Bounds the score of a path over the unplaced members, continuing from the anchor if there is
// one. Each member has at most two path edges, so its two largest weights are added; every edge is
// then counted from both sides, hence the halving. Weights 01=5, 02=1, 12=3 give 6+8+4=18, less
// the two smallest seconds 1 and 1, halved to 8, which path 0, 1, 2 reaches. The table must be
// symmetric.
std::uint64_t path_upper_bound(const ComponentTable& t, const std::vector<std::uint8_t>& placed,
                               std::optional<std::size_t> anchor) {
  std::uint64_t e = 0;
  bool any = false;
  for (std::size_t j = 0; j < t.k; ++j)
    if (!placed[j]) {
      any = true;
      if (anchor) e = std::max(e, t.at(*anchor, j));
    }
  if (!any) return 0;
  std::vector<std::uint64_t> seconds;
  for (std::size_t m = 0; m < t.k; ++m) {
    if (placed[m]) continue;
    std::uint64_t first = 0, second = 0;
    for (std::size_t o = 0; o < t.k; ++o) {
      // Placed members cannot be neighbours any more, except the anchor, to which the path still
      // attaches.
      if (o == m || (placed[o] && (!anchor || o != *anchor))) continue;
      const std::uint64_t v = t.at(m, o);
      if (v > first) {
        second = first;
        first = v;
      } else if (v > second) {
        // A weight equal to the first lands here, so ties fill both places.
        second = v;
      }
    }
    e += first + second;
    seconds.push_back(second);
  }
  std::sort(seconds.begin(), seconds.end());
  // An end of the path has one edge, not two, so its second weight does not count. Without an
  // anchor both ends are open, with one only the far end; dropping the smallest seconds keeps the
  // bound valid whichever members end up there.
  const std::size_t drop = std::min<std::size_t>(anchor ? 1 : 2, seconds.size());
  for (std::size_t i = 0; i < drop; ++i) e = e > seconds[i] ? e - seconds[i] : 0;
  return e / 2;
}

void perturb_path(Path& path, PathRng& rng, std::size_t pass) {
  const std::size_t len = path.size();
  if (len < 4) return;
  // The number of moves cycles with the pass from 1 to 7: pass 0 makes 1, pass 6 makes 7, pass 7
  // makes 1 again.
  for (std::size_t move = 0; move < pass % 7 + 1; ++move) {
    const std::uint64_t kind = rng.next() % 3;
    // Equal i and j leave the path as it was in all three kinds of move.
    const std::size_t i = rng.next() % len, j = rng.next() % len;
    if (kind == 0) {
      std::swap(path[i], path[j]);
    } else if (kind == 1) {
      std::reverse(path.begin() + static_cast<std::ptrdiff_t>(std::min(i, j)),
                   path.begin() + static_cast<std::ptrdiff_t>(std::max(i, j) + 1));
    } else {
      const std::size_t x = path[i];
      path.erase(path.begin() + static_cast<std::ptrdiff_t>(i));
      // After the erase the path has len - 1 entries, so the largest j, len - 1, is its end and
      // still a valid insert position.
      path.insert(path.begin() + static_cast<std::ptrdiff_t>(j), x);
    }
  }
}

std::vector<std::vector<std::size_t>> build_neighbour_lists(const ComponentTable& t) {
  std::vector<std::vector<std::size_t>> lists(t.k);
  for (std::size_t i = 0; i < t.k; ++i) {
    std::vector<std::size_t>& list = lists[i];
    // Zero weights are left out, so a list can be short or empty; build_candidate_path then falls
    // back on its order argument.
    for (std::size_t j = 0; j < t.k; ++j)
      if (j != i && t.at(i, j) > 0) list.push_back(j);
    // Only the first 384 in affinity order are kept; a partial sort gives
    // the same list as a full sort cut to 384.
    auto less = [&](std::size_t a, std::size_t b) {
      if (t.at(i, a) != t.at(i, b)) return t.at(i, a) > t.at(i, b);
      if (t.strengths[a] != t.strengths[b]) return t.strengths[a] > t.strengths[b];
      return a < b;
    };
    const std::size_t keep = std::min<std::size_t>(list.size(), 384);
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep), list.end(), less);
    list.resize(keep);
  }
  return lists;
}

// Extends the path from the last entry's neighbour list: the first unmarked neighbour, or in
// randomized mode a draw among the first 16 unmarked ones. The order argument must contain every
// index, or the fallback could run past its end.
Path build_candidate_path(const std::vector<std::vector<std::size_t>>& neighbours, std::span<const std::size_t> order,
                          std::size_t start, bool randomized, PathRng& rng) {
  const std::size_t k = neighbours.size();
  std::vector<std::uint8_t> marked(k, 0);
  Path path{start};
  marked[start] = 1;
  std::size_t cursor = 0;
  std::vector<std::size_t> sample;
  while (path.size() < k) {
    std::optional<std::size_t> pick;
    if (randomized) {
      sample.clear();
      for (std::size_t j : neighbours[path.back()]) {
        if (marked[j]) continue;
        if (sample.size() == 16) break;
        sample.push_back(j);
      }
      if (sample.size() == 1) pick = sample[0];
      else if (sample.size() > 1) pick = sample[rng.next() % sample.size()];
    } else {
      for (std::size_t j : neighbours[path.back()])
        if (!marked[j]) {
          pick = j;
          break;
        }
    }
    if (!pick) {
      while (marked[order[cursor]]) ++cursor;
      // Marks are never cleared, so the cursor only moves forward and all fallbacks together cost
      // one walk over the order.
      pick = order[cursor];
    }
    marked[*pick] = 1;
    path.push_back(*pick);
  }
  return path;
}

Path order_component_almost_optimal(const ComponentTable& t, std::string_view dimension) {
  const std::uint64_t passes = passes_setting();
  platform::profile_linef("almost_optimal_compaction",
               "dimension=%.*s component_groups=%zu passes=%llu "
               "using=iterated_local_search",
               static_cast<int>(dimension.size()), dimension.data(), t.k, static_cast<unsigned long long>(passes));
  // The component size is mixed into the upper half of the seed, so components of different sizes
  // start from different states under one setting.
  PathRng rng((static_cast<std::uint64_t>(t.k) << 32) ^ seed_setting());
  const std::vector<std::uint8_t> none_placed(t.k, 0);
  const Path order = strength_order(t);
  const bool small = t.k <= 512;
  Path best;
  std::uint64_t best_score = 0;
  std::vector<std::vector<std::size_t>> neighbours;
  if (small) {
    best = greedy_path_multistart(t);
    improve_path(t, best);
    best_score = path_score(t, best);
  } else {
    neighbours = build_neighbour_lists(t);
    // This branch has more than 512 members, so the 64 starts exist. These builds are not
    // randomized and leave the generator untouched.
    for (std::size_t s = 0; s < 64; ++s) {
      Path p = build_candidate_path(neighbours, order, order[s], false, rng);
      improve_path_windowed(t, p);
      const std::uint64_t score = path_score(t, p);
      if (best.empty() || path_preferred(p, score, best, best_score)) {
        best = std::move(p);
        best_score = score;
      }
    }
  }
  const std::uint64_t bound = path_upper_bound(t, none_placed, std::nullopt);
  // A score equal to the bound cannot be beaten, so the passes are skipped. An empty component
  // also leaves here, with 0 on both sides.
  if (best_score == bound) {
    print_tight(t, best_score, bound);
    return best;
  }
  for (std::size_t pass = 0; pass < passes; ++pass) {
    Path candidate;
    if (small) {
      // Passes 0, 4, 8 and so on start from a new randomized path; the others perturb a copy of
      // the best.
      candidate = pass % 4 != 0 ? best : randomized_greedy(t, order, rng);
    } else {
      const std::size_t start = order[rng.next() % std::min<std::size_t>(t.k, 64)];
      // Large components do not reuse the best path: even passes draw among neighbours, odd ones
      // follow the lists greedily from the drawn start.
      candidate = build_candidate_path(neighbours, order, start, pass % 2 == 0, rng);
    }
    perturb_path(candidate, rng, pass);
    if (small) improve_path(t, candidate);
    else improve_path_windowed(t, candidate);
    // accept updates best_score before the second test reads it, so the order of the two
    // conditions matters.
    if (accept(t, best, best_score, candidate, pass, bound) && best_score == bound) {
      print_tight(t, best_score, bound);
      break;
    }
  }
  platform::profile_linef("almost_optimal_compaction", "groups=%zu final_score=%llu upper_bound=%llu gap=%llu",
               t.k, static_cast<unsigned long long>(best_score), static_cast<unsigned long long>(bound),
               static_cast<unsigned long long>(bound > best_score ? bound - best_score : 0));
  return best;
}

}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
