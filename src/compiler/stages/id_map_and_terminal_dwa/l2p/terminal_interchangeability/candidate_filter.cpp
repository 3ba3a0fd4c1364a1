/*
 * Narrows the active terminals to groups whose members could still be interchangeable. The stages
 * run in a fixed order: grouping by root signature, splitting by output shape, then splitting by
 * colour refinement over the observed output pairs. A stage can separate terminals but not rejoin
 * them, so a pair lost early stays lost. The driver stops before characterizing when no pair is
 * left, and stores counts and timings that the profile functions turn into one line of text. A
 * separate payoff test weighs the possible merges against the number of active terminals.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/candidate_filter.hpp"

#include <bit>
#include <initializer_list>
#include <tuple>

#include "absl/container/flat_hash_map.h"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// Different seeds keep the four uses of the hash apart, so equal inputs for a colour, a side, an
// edge and a new colour start from different states.
constexpr std::uint64_t COLOUR_SEED = 0x6d2b79f5aa995a71ULL;
constexpr std::uint64_t SIDE_SEED = 0xa0761d6478bd642fULL;
constexpr std::uint64_t EDGE_SEED = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t NEW_COLOUR_SEED = 0x8ebc6af09c88c6e3ULL;

// The chained TI fingerprint of `values` from `seed`.
std::uint64_t chained_hash(std::uint64_t seed, std::initializer_list<std::uint64_t> values) {
  std::uint64_t h = seed;
  for (const std::uint64_t v : values) h = ti_absorb(h, v);
  return h;
}

double elapsed_ms(TiClock::time_point from) {
  return std::chrono::duration<double, std::milli>(TiClock::now() - from).count();
}

// Times a stage into `ms` when profiling.
class StageTimer {
 public:
  // The clock is not read when profiling is off. The target must outlive the timer, which writes
  // to it on destruction.
  StageTimer(bool on, double& ms) : on_(on), ms_(ms), started_(on ? TiClock::now() : TiClock::time_point{}) {}
  ~StageTimer() {
    // Runs at the end of the enclosing scope, which is why each stage of the driver has its own
    // braces. The value is overwritten, not added to.
    if (on_) ms_ = elapsed_ms(started_);
  }
  // A copy would write to the same target a second time, at its own end of life.
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  bool on_;
  double& ms_;
  TiClock::time_point started_;
};

// Compares what the pointers refer to, not the addresses, so equal signatures stored in different
// places become one map key.
struct RootSignatureOrder {
  bool operator()(const RootSignature* l, const RootSignature* r) const {
    return std::tie(l->final_support, l->future_support) < std::tie(r->final_support, r->future_support);
  }
};

// Depends on the colours in the list and not on their order, since sum and xor are both
// commutative. Two terminals of equal colour cancel in the xor but still show in the sum and in
// the size. Ids index `colours` unchecked, so check_terminals has to run first.
std::uint64_t side_fingerprint(const TerminalList& side, std::span<const std::uint32_t> colours) {
  std::uint64_t sum = 0, folded = 0;
  for (const std::uint32_t t : side) {
    const std::uint32_t c = colours[t];
    const std::uint64_t h = chained_hash(COLOUR_SEED, {c});
    sum += h;
    // The rotation depends on the colour, so colour 70 turns its hash by 6 bits, and the xor
    // carries different information from the sum.
    folded ^= std::rotl(h, static_cast<int>(c % 64));
  }
  return chained_hash(SIDE_SEED, {side.size(), sum, folded});
}

// Indexed by terminal id and reset in every refinement round.
struct Accumulators {
  std::vector<std::uint64_t> sum, folded;
  std::vector<std::uint32_t> count;
};

// Walks both sides of a pair merged in ascending order: a terminal final
// only is kind 0, future only kind 1, in both kind 2.
void absorb_hyperedge(const OutputPair& pair, std::span<const std::uint32_t> colours, Accumulators& acc) {
  // The edge hash covers both sides in a fixed order, so swapping finals and futures gives
  // different input to the hash.
  const std::uint64_t edge =
      chained_hash(EDGE_SEED, {side_fingerprint(pair.finals, colours), side_fingerprint(pair.futures, colours)});
  const TerminalList& a = pair.finals;
  const TerminalList& b = pair.futures;
  std::size_t i = 0, j = 0;
  // Both lists must be ascending for the merge to find common terminals. Finals {2, 5} and futures
  // {5, 8} yield 2 as kind 0, 5 as kind 2 and 8 as kind 1.
  while (i < a.size() || j < b.size()) {
    std::uint32_t t, kind;
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      t = a[i++];
      kind = 0;
    } else if (i == a.size() || b[j] < a[i]) {
      t = b[j++];
      kind = 1;
    } else if (i < a.size() && j < b.size()) {
      t = a[i++];
      ++j;
      kind = 2;
    } else {
      internal_stop("internal error: entered unreachable code: nonempty observed-output hyperedge merge");
    }
    const std::uint64_t v = chained_hash(edge, {kind});
    // Unsigned addition wraps, which is well defined and keeps the result independent of the order
    // in which pairs are visited.
    acc.sum[t] += v;
    // The kinds rotate by 0, 17 and 34 bits.
    acc.folded[t] ^= std::rotl(v, static_cast<int>(17 * kind));
    ++acc.count[t];
  }
}

// Guards the unchecked indexing in side_fingerprint and absorb_hyperedge; one pass before the
// refinement is enough, as the pairs do not change between rounds.
void check_terminals(const OutputPair& pair, std::uint32_t terminals) {
  for (const TerminalList* side : {&pair.finals, &pair.futures}) {
    for (const std::uint32_t t : *side) {
      if (t >= terminals) ti_index_stop(t, terminals);
    }
  }
}

// Recolours grouped terminals by the pairs they occur in until a round separates nothing more.
// Terminals in symmetric positions get equal input and so keep equal colours; a hash collision can
// at worst leave different ones together. `rounds` is raised in place and also serves as the cap,
// so the cap counts from the value passed in.
std::vector<std::uint32_t> refine_colours(std::span<const OutputPair> pairs, std::vector<std::uint32_t> colours,
                                          std::span<const std::uint8_t> grouped, std::uint32_t terminals,
                                          std::uint64_t& rounds) {
  Accumulators acc;
  while (true) {
    ++rounds;
    acc.sum.assign(terminals, 0);
    acc.folded.assign(terminals, 0);
    acc.count.assign(terminals, 0);
    for (const OutputPair& pair : pairs) absorb_hyperedge(pair, colours, acc);
    // Starting from a copy leaves terminals outside the groups with their own colour, which makes
    // them fixed points of reference.
    std::vector<std::uint32_t> next = colours;
    absl::flat_hash_map<std::uint64_t, std::uint32_t> interned;
    for (std::uint32_t t = 0; t < terminals; ++t) {
      if (grouped[t] == 0) continue;
      // The old colour is part of the input, so terminals already separated stay separate unless
      // their hashes collide.
      const std::uint64_t f = chained_hash(NEW_COLOUR_SEED, {colours[t], acc.sum[t], acc.folded[t], acc.count[t]});
      // New colours start at `terminals`, above the colours of ungrouped terminals, which are
      // their own ids. With 10 terminals the first two fingerprints get 10 and 11.
      next[t] = interned.try_emplace(f, terminals + static_cast<std::uint32_t>(interned.size())).first->second;
    }
    // Colours are renumbered each round, so what counts is which terminals share one, not the
    // numbers themselves.
    const bool stable = same_equality_partition_u32(colours, next);
    colours = std::move(next);
    if (stable || rounds >= terminals) return colours;
  }
}

void fill_histogram(CandidateFilterStats& stats, std::span<const TerminalGroup> groups) {
  for (const TerminalGroup& g : groups) ++stats.group_size_histogram[g.size()];
}

std::string histogram_text(const std::map<std::uint64_t, std::uint64_t>& histogram) {
  std::string out = "{";
  for (const auto& [size, count] : histogram) {
    // Anything longer than the opening brace means an entry came before, so a comma is due. Three
    // groups of size 2 and one of size 4 print as {2: 3, 4: 1}.
    if (out.size() > 1) out += ", ";
    out += std::to_string(size) + ": " + std::to_string(count);
  }
  return out + "}";
}

}  // namespace

// A group of k holds k(k-1)/2 pairs: sizes 4 and 1 give 6 + 0.
std::uint64_t candidate_pair_count(std::span<const TerminalGroup> groups) {
  std::uint64_t pairs = 0;
  for (const TerminalGroup& g : groups) {
    const std::uint64_t k = g.size();
    pairs += k < 2 ? 0 : k * (k - 1) / 2;
  }
  return pairs;
}

// At best a group shrinks to one representative, so sizes 3 and 1 allow 2 merges. The test for an
// empty group stops 0 - 1 from wrapping to a huge count.
std::uint64_t mergeable_terminal_bound(std::span<const TerminalGroup> groups) {
  std::uint64_t bound = 0;
  for (const TerminalGroup& g : groups) bound += g.empty() ? 0 : g.size() - 1;
  return bound;
}

std::uint64_t ti_payoff_active_per_candidate() {
  return ti_limit_setting("QUARVEL_TI_PAYOFF_ACTIVE_PER_CANDIDATE", DEFAULT_TI_PAYOFF_ACTIVE_PER_CANDIDATE);
}

// With 20 active terminals allowed per mergeable one, 3 mergeable cover 60, so 100 active ones are
// declined; 5 cover exactly 100 and are accepted. A limit of zero switches the test off, and no
// mergeable terminals with some active is a decline under any other limit.
bool ti_payoff_declines(std::uint64_t mergeable, std::uint64_t active, std::uint64_t active_per_candidate) {
  if (active_per_candidate == 0) return false;
  // mergeable / active < 1 / active_per_candidate, without a division; a
  // product past 64 bits cannot be below any active count.
  if (mergeable != 0 && active_per_candidate > UINT64_MAX / mergeable) return false;
  return mergeable * active_per_candidate < active;
}

std::vector<TerminalGroup> group_by_root_signature(std::span<const std::uint32_t> active,
                                                   std::span<const RootSignature> roots) {
  // The keys point into `roots`, which must stay in place while the map lives. Groups come out in
  // signature order, and terminals within a group keep their order in `active`. Groups of one are
  // still included.
  std::map<const RootSignature*, TerminalGroup, RootSignatureOrder> by_root;
  for (const std::uint32_t t : active) {
    if (t >= roots.size()) internal_stop("TI candidate terminal must have a root signature");
    by_root[&roots[t]].push_back(t);
  }
  std::vector<TerminalGroup> groups;
  for (auto& [root, group] : by_root) groups.push_back(std::move(group));
  return groups;
}

std::vector<TerminalGroup> split_by_support_shape(std::span<const TerminalGroup> groups,
                                                  std::span<const OutputShape> shapes) {
  std::vector<TerminalGroup> out;
  for (const TerminalGroup& group : groups) {
    // An ordered map makes the order of the subgroups depend on the shapes alone, so it is the
    // same on every run.
    std::map<OutputShape, TerminalGroup> by_shape;
    for (const std::uint32_t t : group) {
      if (t >= shapes.size()) internal_stop("TI candidate terminal must have an observed-output support shape");
      by_shape[shapes[t]].push_back(t);
    }
    collect_candidate_subgroups(out, std::move(by_shape));
  }
  return out;
}

std::vector<TerminalGroup> split_by_output_hypergraph(std::span<const OutputPair> pairs,
                                                      std::span<const TerminalGroup> groups, std::uint32_t terminals,
                                                      std::uint64_t& rounds) {
  // With no groups there is nothing to refine, and the round counter stays untouched.
  if (groups.empty()) return {};
  for (const OutputPair& pair : pairs) check_terminals(pair, terminals);
  // A terminal outside every group keeps a colour of its own; group g
  // starts from the shared colour n + g.
  std::vector<std::uint32_t> colours(terminals);
  std::vector<std::uint8_t> grouped(terminals, 0);
  for (std::uint32_t t = 0; t < terminals; ++t) colours[t] = t;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::uint32_t t : groups[g]) {
      if (t >= terminals) ti_index_stop(t, terminals);
      // With 6 terminals and groups {0, 2} and {3, 5}, the colours start as 6, 1, 6, 7, 4, 7.
      colours[t] = terminals + static_cast<std::uint32_t>(g);
      grouped[t] = 1;
    }
  }
  colours = refine_colours(pairs, std::move(colours), grouped, terminals, rounds);
  std::vector<TerminalGroup> out;
  for (const TerminalGroup& group : groups) {
    std::map<std::uint32_t, TerminalGroup> by_colour;
    // The split happens inside each old group, so equal colours in two groups could not join them.
    for (const std::uint32_t t : group) by_colour[colours[t]].push_back(t);
    collect_candidate_subgroups(out, std::move(by_colour));
  }
  return out;
}

CandidateFilterResult run_ti_candidate_filter(std::span<const std::uint32_t> active,
                                              std::span<const std::uint8_t> mask, const TiContext& context,
                                              bool profiling) {
  CandidateFilterResult result;
  result.started = profiling ? TiClock::now() : TiClock::time_point{};
  CandidateFilterStats& stats = result.stats;
  std::vector<TerminalGroup> groups = group_by_root_signature(active, context.root_signatures);
  stats.root_candidate_pairs = candidate_pair_count(groups);
  // With no pair left the result has no groups and no characterization, so a caller has to check
  // the optional before reading it.
  if (stats.root_candidate_pairs == 0) return result;
  {
    const StageTimer timer(profiling, stats.structural_filter_ms);
    // A group of one cannot form a pair. Dropping it lowers the group count but leaves the pair
    // count as it was.
    std::erase_if(groups, [](const TerminalGroup& g) { return g.size() < 2; });
    stats.structural_candidate_groups = groups.size();
    stats.structural_candidate_pairs = candidate_pair_count(groups);
  }
  {
    const StageTimer timer(profiling, stats.dfa_setup_ms);
    // Must come before both splits, which read the observed shapes and pairs from it. It is kept
    // in the result so that later steps can use it again.
    result.characterization.emplace(characterize_terminals_ti(mask, context));
  }
  const TiCharacterization& ch = *result.characterization;
  {
    const StageTimer timer(profiling, stats.output_shape_filter_ms);
    groups = split_by_support_shape(groups, ch.observed_output_shapes);
  }
  {
    const StageTimer timer(profiling, stats.output_hypergraph_filter_ms);
    // The mask's length serves as the number of terminals, so an observed pair or a group naming
    // an id beyond it ends in ti_index_stop.
    result.groups = split_by_output_hypergraph(ch.observed_pairs, groups, static_cast<std::uint32_t>(mask.size()),
                                               stats.output_hypergraph_rounds);
  }
  stats.exact_candidate_pairs = candidate_pair_count(result.groups);
  stats.observed_output_candidate_groups = result.groups.size();
  fill_histogram(stats, result.groups);
  return result;
}

std::string candidate_filter_profile_fields(const CandidateFilterResult& result, const TiContext& context,
                                            std::size_t active, TiClock::time_point now) {
  const TiTopology& t = *context.topology;
  const CandidateFilterStats& s = result.stats;
  // Meaningful only for a result made with profiling on; otherwise the start is the clock's
  // default point and the total has no relation to the run.
  const double total_ms = std::chrono::duration<double, std::milli>(now - result.started).count();
  // Count fields bring their own trailing space while the millisecond fields do not, which is why
  // spaces are added by hand between the latter.
  const auto field = [](const char* key, std::uint64_t value) {
    return std::string(key) + "=" + std::to_string(value) + " ";
  };
  const auto ms = [](const char* key, double value) { return std::string(key) + "=" + platform::format_ms(value); };
  return field("active", active) + field("raw_states", t.raw_states) + field("discovery_states", t.discovery_states) +
         field("selected_bytes", t.selected_bytes.size()) + field("sparse_edges", t.sparse_edges()) +
         field("max_outdegree", t.max_outdegree) + field("root_observed_states", context.root_observed_states) +
         field("root_candidate_pairs", s.root_candidate_pairs) + field("structural_colors", 0) +
         field("structural_candidate_groups", s.structural_candidate_groups) +
         field("structural_candidate_pairs", s.structural_candidate_pairs) +
         field("observed_output_candidate_groups", s.observed_output_candidate_groups) +
         field("output_hypergraph_rounds", s.output_hypergraph_rounds) +
         field("exact_candidate_pairs", s.exact_candidate_pairs) + "group_size_histogram=" +
         histogram_text(s.group_size_histogram) + " " + ms("topology_ms", 0) + " " +
         ms("candidate_filter_total_ms", total_ms) + " " + ms("structural_filter_ms", s.structural_filter_ms) + " " +
         ms("dfa_setup_ms", s.dfa_setup_ms) + " " + ms("output_shape_filter_ms", s.output_shape_filter_ms) + " " +
         ms("output_hypergraph_filter_ms", s.output_hypergraph_filter_ms);
}

void print_candidate_filter_line(const CandidateFilterResult& result, const TiContext& context, std::size_t active) {
  // The clock is read here, so the total covers everything since the filter started, including
  // work done after it returned.
  platform::profile_line("terminal_interchangeability",
                         candidate_filter_profile_fields(result, context, active, TiClock::now()));
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
