/*
 * Decides whether two terminals can be exchanged by a permutation of support quotient classes that
 * also exchanges them in the output pairs. The pair is first tried with a permutation read
 * straight off the differences of the two supports, and if that is absent or refused, with a
 * bounded backtracking search over the supports and their predecessors. Either proposal must pass
 * the same verification, which ends in a coordinate map or in no result. The quotient must be set
 * before a pair is certified, and one exchange object is threaded through the walks of a pair.
 * Class permutations travel as lists sorted by source class, with classes left out standing for
 * themselves.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_certification.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transposition.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using Clock = std::chrono::steady_clock;
// The cap covers both supports plus their predecessor closure; a pair needing a thirteenth class
// gets no search at all.
constexpr std::size_t MAX_SEARCH_CLASSES = 12;
constexpr std::uint64_t MAX_SEARCH_ATTEMPTS = 50000;
// Marks a position without an image. Real entries are positions below 12, so the two cannot be
// confused.
constexpr std::uint64_t UNASSIGNED = std::numeric_limits<std::uint64_t>::max();

std::uint64_t ns_since(Clock::time_point from) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count());
}

// Needs the support ascending by class. A class the support lacks answers 0, which matches no
// listed role since those run from 1 to 3, so absence can be compared like a role.
std::uint8_t role_in(const TerminalQuotientSupport& support, std::uint32_t c) {
  const auto it = std::lower_bound(support.begin(), support.end(), c,
                                   [](const SupportEntry& e, std::uint32_t k) { return e.support_class < k; });
  return it != support.end() && it->support_class == c ? it->roles : 0;
}

// transposed_class, visible to the row walks of this file.
std::uint32_t image_of(const TranspositionPairs& pairs, std::uint32_t c) {
  // Relies on the pairs being sorted by their first member. With (5,9) and (9,5), class 5 gives 9,
  // class 9 gives 5, and class 6, having no entry, gives 6.
  const auto it = std::lower_bound(pairs.begin(), pairs.end(), c,
                                   [](const auto& pair, std::uint32_t k) { return pair.first < k; });
  return it != pairs.end() && it->first == c ? it->second : c;
}

// apply_support_transposition with the table's answer read in place.
std::uint32_t exchanged(SupportTransposition& exchange, std::uint32_t pair) {
  // NO_RAW_STATE marks a slot with no answer yet; such a pair, or one beyond the table, goes the
  // full way through apply_support_transposition.
  if (pair < exchange.answers.size() && exchange.answers[pair] != NO_RAW_STATE) return exchange.answers[pair];
  return apply_support_transposition(exchange, pair);
}

std::uint32_t at(const std::vector<std::uint32_t>& table, std::uint64_t i) {
  if (i >= table.size()) ti_index_stop(i, table.size());
  return table[i];
}

// Walks the rows of p and q together by byte; a byte one row lacks goes to
// the dead configuration on that side. Stops at the first false.
template <class F>
bool walk_rows_together(const TiTopology& t, std::uint32_t p, std::uint32_t q, F&& f) {
  // The dead configuration is given an empty row here instead of being looked up in the topology,
  // so walking it against a live row compares each of that row's targets with dead.
  const std::span<const ByteEdge> rp = p == t.dead() ? std::span<const ByteEdge>{} : t.row(p);
  const std::span<const ByteEdge> rq = q == t.dead() ? std::span<const ByteEdge>{} : t.row(q);
  std::size_t i = 0, j = 0;
  // A merge that needs both rows ascending by byte. If p has bytes 1 and 3 and q has 2 and 3, f
  // sees (p's target, dead), (dead, q's target), then both targets for byte 3. Two empty rows make
  // no call and count as agreeing.
  while (i < rp.size() || j < rq.size()) {
    std::uint32_t w, u;
    if (j == rq.size() || (i < rp.size() && rp[i].byte < rq[j].byte)) {
      w = rp[i++].target;
      u = t.dead();
    } else if (i == rp.size() || rq[j].byte < rp[i].byte) {
      w = t.dead();
      u = rq[j++].target;
    } else {
      w = rp[i++].target;
      u = rq[j++].target;
    }
    if (!f(w, u)) return false;
  }
  return true;
}

// Checks that each edge into a moved class x, with its source mapped too, is an edge into x's
// image y. With 5 and 9 swapped, an edge into 5 from 5 must appear as an edge into 9 from 9 by the
// same byte. Comparing the counts first means that, with distinct edges and a one-to-one map,
// containment is equality. The edge lists must be sorted, as the binary search depends on it.
bool incoming_edges_match(const SupportQuotient& q, const TranspositionPairs& pairs) {
  for (const auto& [x, y] : pairs) {
    const std::span<const ClassEdge> from = q.incoming_edges(x);
    const std::span<const ClassEdge> to = q.incoming_edges(y);
    if (from.size() != to.size()) return false;
    for (const ClassEdge& e : from) {
      const ClassEdge image{e.byte, transposed_class(pairs, e.source_class)};
      if (!std::binary_search(to.begin(), to.end(), image)) return false;
    }
  }
  return true;
}

// Opens a new epoch of the class marks.
void open_epoch(TiCharacterization& ch, std::uint32_t classes) {
  // A class is marked when its entry equals the current epoch, so a new epoch clears all marks
  // without touching the array. A changed class count makes a fresh array instead.
  if (ch.support_class_marks.size() != classes) {
    ch.support_class_marks.assign(classes, 0);
    ch.support_class_epoch = 1;
    return;
  }
  // On wraparound an old mark could equal a reused epoch, so the marks are zeroed and counting
  // restarts at 1, keeping 0 for never marked.
  if (++ch.support_class_epoch == 0) {
    std::fill(ch.support_class_marks.begin(), ch.support_class_marks.end(), 0);
    ch.support_class_epoch = 1;
  }
}

// Declared ahead because Search::extend calls it on complete assignments.
bool sparse_edge_union_holds(const TiCharacterization& ch, const SupportQuotient& q, SupportTransposition& exchange,
                             std::span<const std::uint64_t> seeds, const TranspositionPairs& pairs);

// State of one backtracking search. `classes` holds class ids; `candidates`, `order`, `assignment`
// and `used` all work with positions in `classes`, so an id has to be read back through `classes`
// before it goes into a pair.
struct Search {
  const TiCharacterization& ch;
  const SupportQuotient& q;
  SupportTransposition& exchange;
  absl::InlinedVector<std::uint64_t, 16> classes;
  std::vector<absl::InlinedVector<std::uint64_t, 8>> candidates;
  std::vector<std::uint64_t> order, assignment;
  std::vector<std::uint8_t> used;
  std::uint64_t attempts = 0;

  // False when the set would pass its cap.
  bool add(std::uint64_t c) {
    // The duplicate test comes before the cap, so a class already present is accepted even when
    // the set is full.
    if (std::find(classes.begin(), classes.end(), c) != classes.end()) return true;
    if (classes.size() == MAX_SEARCH_CLASSES) return false;
    classes.push_back(c);
    return true;
  }

  // Gives the class at order[depth] each unused candidate in turn and recurses. `attempts` counts
  // assignments over the whole search and is not reduced on backtracking; the one that reaches
  // 50000 ends the search, even if it would have completed the assignment.
  std::optional<TranspositionPairs> extend(std::size_t depth) {
    if (attempts > MAX_SEARCH_ATTEMPTS - 1) return std::nullopt;
    if (depth == classes.size()) {
      TranspositionPairs pairs;
      // `used` keeps the assignment one-to-one, so these pairs permute the set. Fixed classes are
      // omitted: classes 5, 9, 7 with assignment 1, 0, 2 give (5,9) and (9,5). The sort is what
      // lets image_of search them.
      for (std::size_t k = 0; k < classes.size(); ++k) {
        if (classes[assignment[k]] != classes[k]) {
          pairs.emplace_back(static_cast<std::uint32_t>(classes[k]), static_cast<std::uint32_t>(classes[assignment[k]]));
        }
      }
      std::sort(pairs.begin(), pairs.end());
      // Target classes can be compared only now, when every class in the set has its image; the
      // candidates were filtered on roles and output pairs alone.
      if (sparse_edge_union_holds(ch, q, exchange, classes, pairs)) return pairs;
      return std::nullopt;
    }
    const std::uint64_t i = order[depth];
    for (const std::uint64_t p : candidates[i]) {
      if (used[p]) continue;
      ++attempts;
      assignment[i] = p;
      used[p] = 1;
      if (std::optional<TranspositionPairs> found = extend(depth + 1)) return found;
      // Undone before the next candidate, otherwise this position would stay taken for the other
      // classes. On success nothing is undone, as the search is over.
      used[p] = 0;
      assignment[i] = UNASSIGNED;
      if (attempts > MAX_SEARCH_ATTEMPTS - 1) return std::nullopt;
    }
    return std::nullopt;
  }
};

}  // namespace

// A class that raw states reach may go only to another such class. If 3 is reached and 8 is not,
// the pair (3,8) refuses the whole map, while (8,3) alone would pass; a swap lists both directions
// and so needs both classes alike.
bool raw_reached_classes_kept(const SupportQuotient& q, const TranspositionPairs& pairs) {
  const std::vector<bool>& reached = *q.raw_reached;
  for (const auto& [from, to] : pairs) {
    if (from >= reached.size()) ti_index_stop(from, reached.size());
    if (to >= reached.size()) ti_index_stop(to, reached.size());
    if (reached[from] && !reached[to]) return false;
  }
  return true;
}

std::uint32_t transposed_class(const TranspositionPairs& pairs, std::uint32_t c) { return image_of(pairs, c); }

// Merges the two ascending supports, drops classes with equal roles in both, and pairs what is
// left role by role, the k-th of a with the k-th of b. If a has class 2 with role 1 and class 5
// with role 2, and b has class 2 with role 1 and class 7 with role 2, the result is (5,7) and
// (7,5). Equal supports give an empty list, which is the identity and not a failure.
std::optional<TranspositionPairs> pair_support_differences(const TerminalQuotientSupport& a,
                                                           const TerminalQuotientSupport& b) {
  std::array<absl::InlinedVector<std::uint32_t, 8>, 3> left, right;
  const auto side = [](std::array<absl::InlinedVector<std::uint32_t, 8>, 3>& lists, std::uint8_t role,
                       std::uint32_t c) {
    // Roles index the three lists as role minus 1, so 0 or anything above 3 must stop here.
    if (role < 1 || role > 3) ti_index_stop(role, 4);
    lists[role - 1].push_back(c);
  };
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].support_class < b[j].support_class)) {
      side(left, a[i].roles, a[i].support_class);
      ++i;
    } else if (i == a.size() || b[j].support_class < a[i].support_class) {
      side(right, b[j].roles, b[j].support_class);
      ++j;
    } else {
      // A class held by both with different roles enters a left and a right list, so it would
      // become the source of two pairs. Such supports always end without a result here and are
      // left to the search.
      if (a[i].roles != b[j].roles) {
        side(left, a[i].roles, a[i].support_class);
        side(right, b[j].roles, b[j].support_class);
      }
      ++i;
      ++j;
    }
  }
  TranspositionPairs pairs;
  for (std::size_t r = 0; r < 3; ++r) {
    // Unequal counts for a role leave some class without a partner, so no pairing by role exists.
    if (left[r].size() != right[r].size()) return std::nullopt;
    for (std::size_t k = 0; k < left[r].size(); ++k) {
      pairs.emplace_back(left[r][k], right[r][k]);
      pairs.emplace_back(right[r][k], left[r][k]);
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // After the sort a repeated source is adjacent. Two entries for one class would make its image
  // ambiguous, even when both name the same one.
  for (std::size_t k = 1; k < pairs.size(); ++k) {
    if (pairs[k].first == pairs[k - 1].first) return std::nullopt;
  }
  return pairs;
}

namespace {

// The exchange of the pair's two terminals is one context for every walk of
// one pair: answers depend on the pair alone, and the only ids they are
// compared with are existing ones, which a fresh id never equals.
bool sparse_edge_union_holds(const TiCharacterization& ch, const SupportQuotient& q, SupportTransposition& exchange,
                             std::span<const std::uint64_t> seeds, const TranspositionPairs& pairs) {
  const TiTopology& t = *ch.topology;
  const std::vector<std::uint32_t>& class_of = *q.class_of_configuration;
  const std::uint32_t start = at(class_of, t.start_config);
  // The start class must stay fixed, whatever the seeds are; with no seeds this is the only
  // condition.
  if (transposed_class(pairs, start) != start) return false;
  const std::vector<std::uint32_t>& pair_of = *ch.restricted_pair_by_config;
  // Compares the representative row of each seed with that of its image. Under a swap of 5 and 9,
  // a byte leading 5 to class 5 must lead 9 to class 9, and the output pair at the first target,
  // with the terminals exchanged, must be the pair at the second.
  for (const std::uint64_t s : seeds) {
    const std::uint32_t image = image_of(pairs, static_cast<std::uint32_t>(s));
    const std::uint32_t p = at(*q.representatives, s), r = at(*q.representatives, image);
    const bool ok = walk_rows_together(t, p, r, [&](std::uint32_t w, std::uint32_t u) {
      return image_of(pairs, at(class_of, w)) == at(class_of, u) && exchanged(exchange, at(pair_of, w)) == at(pair_of, u);
    });
    if (!ok) return false;
  }
  return true;
}

// Proposes a permutation for the two supports or gives up. No result means none was found within
// the caps, not that none exists.
std::optional<TranspositionPairs> search_with(const TiCharacterization& ch, const TerminalQuotientSupport& sa,
                                              const TerminalQuotientSupport& sb, SupportTransposition& exchange) {
  if (!ch.reusable_support_quotient) internal_stop("support quotient initialized");
  const SupportQuotient& q = *ch.reusable_support_quotient;
  Search search{ch, q, exchange};
  for (const auto* support : {&sa, &sb}) {
    for (const SupportEntry& e : *support) {
      if (!search.add(e.support_class)) return std::nullopt;
    }
  }
  // Closes the set under predecessors. The loop runs over a growing list, so predecessors of added
  // classes are visited too: from class 4, reached from 2, reached from 0, the set becomes 4, 2,
  // 0. Indexing and the rereading of the size are needed because add may move the storage.
  for (std::size_t i = 0; i < search.classes.size(); ++i) {
    const std::uint64_t c = search.classes[i];
    if (c >= q.class_count()) ti_index_stop(c, q.class_count());
    for (const std::uint32_t p : q.predecessor_classes(c)) {
      if (!search.add(p)) return std::nullopt;
    }
  }
  const TiTopology& t = *ch.topology;
  const std::uint32_t s0 = at(*q.class_of_configuration, t.start_config);
  const std::uint32_t d0 = at(*q.class_of_configuration, t.dead());
  const std::vector<std::uint32_t>& pair_of = *ch.restricted_pair_by_config;
  const std::size_t n = search.classes.size();
  // The images the roles allow come first, for every class; rows are then
  // walked for the classes with the fewest of them first, since those are
  // the likeliest to keep no image at all, so a pair without a transposition
  // is refused after a few walks. Each class's candidates stay in class order.
  // Each class's roles are looked up once, not once per tried image.
  absl::InlinedVector<std::uint8_t, 16> role_a(n), role_b(n);
  for (std::size_t i = 0; i < n; ++i) {
    role_a[i] = role_in(sa, static_cast<std::uint32_t>(search.classes[i]));
    role_b[i] = role_in(sb, static_cast<std::uint32_t>(search.classes[i]));
  }
  std::vector<absl::InlinedVector<std::uint64_t, 8>> allowed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::uint32_t>(search.classes[i]);
    for (std::size_t j = 0; j < n; ++j) {
      const auto y = static_cast<std::uint32_t>(search.classes[j]);
      // Start and dead may only map to themselves. Another class could still list one of them as
      // an image, but then the fixed class finds its sole candidate taken and that branch fails.
      if ((x == s0 && y != s0) || (x == d0 && y != d0)) continue;
      // The image must hold the roles with a and b exchanged: a class with role 1 for a and none
      // for b needs an image with none for a and role 1 for b.
      if (role_a[j] != role_b[i] || role_b[j] != role_a[i]) continue;
      allowed[i].push_back(j);
    }
    if (allowed[i].empty()) return std::nullopt;
  }
  std::vector<std::uint64_t> walk_order(n);
  for (std::size_t i = 0; i < n; ++i) walk_order[i] = i;
  std::stable_sort(walk_order.begin(), walk_order.end(),
                   [&](std::uint64_t x, std::uint64_t y) { return allowed[x].size() < allowed[y].size(); });
  search.candidates.resize(n);
  for (const std::uint64_t i : walk_order) {
    const std::uint32_t px = at(*q.representatives, static_cast<std::uint32_t>(search.classes[i]));
    for (const std::uint64_t j : allowed[i]) {
      // A necessary test only: it compares output pairs along the rows and ignores which classes
      // the targets fall in, since their images are not chosen yet.
      const bool rows = walk_rows_together(t, px, at(*q.representatives, static_cast<std::uint32_t>(search.classes[j])),
                                           [&](std::uint32_t w, std::uint32_t u) {
                                             return exchanged(exchange, at(pair_of, w)) ==
                                                    at(pair_of, u);
                                           });
      if (rows) search.candidates[i].push_back(j);
    }
    if (search.candidates[i].empty()) return std::nullopt;
  }
  search.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) search.order[i] = i;
  // Classes with the fewest candidates are assigned first, so dead ends show near the root and use
  // up fewer attempts.
  std::sort(search.order.begin(), search.order.end(), [&](std::uint64_t x, std::uint64_t y) {
    return search.candidates[x].size() < search.candidates[y].size();
  });
  search.assignment.assign(n, UNASSIGNED);
  search.used.assign(n, 0);
  return search.extend(0);
}

// Runs the checks in order: start class, incoming edges, rows of the seeds, raw reach. The first
// failure returns no result and raises a counter. `pairs` must be sorted by source class. The
// counts are kept always, the nanosecond sums only with the timing setting.
std::optional<ScannerCoordinateMap> verify_with(TiCharacterization& ch, std::uint32_t a, std::uint32_t b,
                                                TranspositionPairs pairs, SupportTransposition& exchange) {
  if (!ch.reusable_support_quotient) internal_stop("support quotient initialized");
  if (!ch.terminal_quotient_supports) internal_stop("terminal quotient output supports initialized");
  const auto& supports = *ch.terminal_quotient_supports;
  if (a >= supports.size()) ti_index_stop(a, supports.size());
  if (!supports[a]) internal_stop("left terminal support initialized");
  if (b >= supports.size()) ti_index_stop(b, supports.size());
  if (!supports[b]) internal_stop("right terminal support initialized");
  const SharedSupportQuotient quotient = ch.reusable_support_quotient;
  const SupportQuotient& q = *quotient;
  const bool timing = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  const std::uint32_t s0 = at(*q.class_of_configuration, ch.topology->start_config);
  // Refused before the clock is read, so these cases add nothing to the verify time.
  if (transposed_class(pairs, s0) != s0) {
    ++ch.counters.support_transposition_root_rejected;
    return std::nullopt;
  }
  const Clock::time_point verify_start = Clock::now();
  const auto refuse = [&](std::uint64_t& counter) -> std::optional<ScannerCoordinateMap> {
    ++counter;
    if (timing) ch.counters.support_verify_ns += ns_since(verify_start);
    return std::nullopt;
  };
  if (!incoming_edges_match(q, pairs)) return refuse(ch.counters.support_transposition_incoming_rejected);
  const Clock::time_point seeds_start = Clock::now();
  open_epoch(ch, q.class_count());
  absl::InlinedVector<std::uint64_t, 16> seeds;
  // Keeps each class once in `seeds`, as the supports and the moved classes overlap; a repeat
  // would only walk the same rows again.
  const auto seed = [&](std::uint32_t c) {
    if (c >= ch.support_class_marks.size()) ti_index_stop(c, ch.support_class_marks.size());
    if (ch.support_class_marks[c] == ch.support_class_epoch) return;
    ch.support_class_marks[c] = ch.support_class_epoch;
    seeds.push_back(c);
  };
  for (const SupportEntry& e : *supports[a]) seed(e.support_class);
  for (const SupportEntry& e : *supports[b]) seed(e.support_class);
  // The search may move predecessors that are in neither support, so the moved classes are seeded
  // as well. Classes that stay unseeded are fixed, and their edges into moved classes are covered
  // by the incoming check.
  for (const auto& [from, to] : pairs) {
    seed(from);
    seed(to);
  }
  if (timing) ch.counters.support_cone_ns += ns_since(seeds_start);
  if (!sparse_edge_union_holds(ch, q, exchange, seeds, pairs)) {
    return refuse(ch.counters.support_transposition_signature_rejected);
  }
  // A raw-reached class sent onto one no raw state reaches has only a
  // placeholder raw representative: the map would move raw states into a
  // foreign class.
  if (!raw_reached_classes_kept(q, pairs)) return refuse(ch.counters.support_transposition_signature_rejected);
  if (timing) ch.counters.support_verify_ns += ns_since(verify_start);
  ++ch.counters.support_transposition_certified;
  // The map shares the quotient's raw tables and carries just the moved classes as overrides, so
  // an identity permutation gives an empty list.
  auto overrides = std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(pairs.begin(), pairs.end());
  return ScannerCoordinateMap{QuotientCoordinates{q.raw_state_count, q.class_of_raw_state, q.raw_representatives,
                                                  std::move(overrides)}};
}

}  // namespace

// Judges the start class and the rows of the given seeds, nothing more; incoming edges and raw
// reach are not looked at.
bool check_sparse_edge_union(const TiCharacterization& ch, const SupportQuotient& q, std::uint32_t a, std::uint32_t b,
                             std::span<const std::uint64_t> seeds, const TranspositionPairs& pairs) {
  SupportTransposition exchange = support_transposition_of(ch, a, b);
  return sparse_edge_union_holds(ch, q, exchange, seeds, pairs);
}

// The result has passed the row walks but not the incoming edge or raw reach checks, so it is a
// proposal that still has to go through verification.
std::optional<TranspositionPairs> search_support_transposition(const TiCharacterization& ch, std::uint32_t a,
                                                               std::uint32_t b, const TerminalQuotientSupport& sa,
                                                               const TerminalQuotientSupport& sb) {
  SupportTransposition exchange = support_transposition_of(ch, a, b);
  return search_with(ch, sa, sb, exchange);
}

// The quotient and the supports of both terminals must already be in place; a missing one stops
// instead of returning no result.
std::optional<ScannerCoordinateMap> verify_support_transposition_sparse(TiCharacterization& ch, std::uint32_t a,
                                                                        std::uint32_t b, TranspositionPairs pairs) {
  SupportTransposition exchange = support_transposition_of(ch, a, b);
  return verify_with(ch, a, b, std::move(pairs), exchange);
}

std::optional<ScannerCoordinateMap> certify_pair_by_support_transposition(TiCharacterization& ch, std::uint32_t a,
                                                                          std::uint32_t b) {
  const bool timing = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  // One exchange serves the direct try, the search and the final verification, so answers held in
  // its table can be reused from one walk to the next.
  SupportTransposition exchange = support_transposition_of(ch, a, b);
  keep_answers_by_pair(exchange);
  const Clock::time_point start = Clock::now();
  ensure_terminal_quotient_support(ch, a);
  ensure_terminal_quotient_support(ch, b);
  if (!ch.terminal_quotient_supports) internal_stop("terminal quotient output supports initialized");
  {
    const auto& supports = *ch.terminal_quotient_supports;
    std::optional<TranspositionPairs> direct;
    // A missing support does not stop here: it counts as having no template, and the checks before
    // the search then return no result.
    if (a < supports.size() && b < supports.size() && supports[a] && supports[b]) {
      direct = pair_support_differences(*supports[a], *supports[b]);
      if (timing) ch.counters.support_template_ns += ns_since(start);
    }
    if (direct) {
      // A refusal does not settle the pair, since the search may find another permutation. The
      // refusal has raised its counter by then, so those counters tally tries and not pairs.
      if (std::optional<ScannerCoordinateMap> map = verify_with(ch, a, b, std::move(*direct), exchange)) {
        return map;
      }
    } else {
      ++ch.counters.support_transposition_no_template;
    }
  }
  ensure_terminal_quotient_support(ch, a);
  ensure_terminal_quotient_support(ch, b);
  if (!ch.terminal_quotient_supports) internal_stop("terminal quotient output supports initialized");
  const auto& supports = *ch.terminal_quotient_supports;
  if (a >= supports.size()) ti_index_stop(a, supports.size());
  if (!supports[a]) return std::nullopt;
  if (b >= supports.size()) ti_index_stop(b, supports.size());
  if (!supports[b]) return std::nullopt;
  std::optional<TranspositionPairs> searched = search_with(ch, *supports[a], *supports[b], exchange);
  if (!searched) return std::nullopt;
  // Verified in full, because the search never tests incoming edges or raw reach; a refusal here
  // is final for the pair, as no second permutation is sought.
  return verify_with(ch, a, b, std::move(*searched), exchange);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
