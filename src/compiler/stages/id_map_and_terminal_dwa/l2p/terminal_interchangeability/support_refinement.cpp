/*
 * Groups configurations that step alike into classes, then builds the support quotient and the
 * per-terminal support cells on that grouping. Without a finer quotient, the work starts from the
 * labels of canonical round 1 and splits blocks with a worklist; with one, its classes are
 * coloured round by round until the colouring settles. The worklist method comes in two forms, in
 * place over one array and with separate member lists, and the second can check the first. Setup
 * writes to the characterization without a lock, so it belongs before worker threads share it.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"
#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}
std::uint64_t ns_since(Clock::time_point from) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count());
}

// One edge as a signature sees it: the colour and restricted pair of the target, then the byte.
// The memberwise order lets lists of these serve as keys of a std::map.
struct SignatureEntry {
  std::uint32_t colour, pair;
  std::uint8_t byte;
  auto operator<=>(const SignatureEntry&) const = default;
};

// Works on the classes of the finer quotient instead of on configurations. They all start with
// colour 0, and each round gives equal signatures equal colours. Reading only a representative's
// row is enough because the members of a fine class step alike.
SupportPartition seeded_refinement(const TiCharacterization& ch) {
  const SupportQuotient& f = *ch.fine_support_quotient->quotient;
  const TiTopology& t = *ch.topology;
  const std::vector<std::uint32_t>& pairs = *ch.restricted_pair_by_config;
  const std::vector<std::uint32_t>& fine_class = *f.class_of_configuration;
  const std::uint32_t n = f.class_count();
  const std::uint32_t dead_class = fine_class[t.dead()];
  std::vector<std::uint32_t> colour(n, 0), first_of(1, 0);
  // Bounds the loop: with 5 fine classes, 10 rounds are allowed before the stop at the end.
  const std::uint64_t limit = n == 0 ? 1 : 2 * std::uint64_t{n};
  for (std::uint64_t round = 1; round <= limit; ++round) {
    const std::uint32_t dead_colour = colour[dead_class];
    std::map<absl::InlinedVector<SignatureEntry, 8>, std::uint32_t> colour_of_signature;
    std::vector<std::uint32_t> next(n), next_first;
    for (std::uint32_t k = 0; k < n; ++k) {
      absl::InlinedVector<SignatureEntry, 8> signature;
      const std::uint32_t r = (*f.representatives)[k];
      if (r != t.dead()) {
        for (const ByteEdge& e : t.row(r)) {
          const std::uint32_t c = colour[fine_class[e.target]];
          const std::uint32_t o = pairs[e.target];
          // An edge into the dead colour with pair 0 counts as no edge at all. In round 1 all
          // colours are 0, the dead one included, so only targets with a nonzero pair enter a
          // signature.
          if (c == dead_colour && o == 0) continue;
          signature.push_back({c, o, e.byte});
        }
      }
      // The size of next_first is the next unused colour, and it is taken only if the signature is
      // new. Colours are thus dense and numbered by the first fine class that has them.
      const auto [it, inserted] =
          colour_of_signature.try_emplace(std::move(signature), static_cast<std::uint32_t>(next_first.size()));
      if (inserted) next_first.push_back(k);
      next[k] = it->second;
    }
    // The comparison needs both colourings, so it comes before the move.
    const bool stable = same_equality_partition_u32(colour, next);
    colour = std::move(next);
    first_of = std::move(next_first);
    if (stable) {
      SupportPartition out;
      out.class_of_configuration.reserve(fine_class.size());
      // The result goes back from fine classes to configurations: each configuration takes the
      // colour of its fine class, and each colour takes the representative of its first fine
      // class.
      for (const std::uint32_t k : fine_class) out.class_of_configuration.push_back(colour[k]);
      for (const std::uint32_t k : first_of) out.representatives.push_back((*f.representatives)[k]);
      return out;
    }
  }
  internal_stop("seeded support terminal interchangeability characterization did not stabilize within " +
                std::to_string(limit) + " rounds");
}

// The topology's reversed edges, checked to cover the whole domain: the
// refinement reads the dead configuration's (empty) list too.
const TiPredecessors& reversed_edges(const TiCharacterization& ch) {
  if (!ch.predecessors) internal_stop("TI characterization must carry the topology's predecessors");
  const TiPredecessors& r = *ch.predecessors;
  ti_check_equal(r.size(), ch.topology->discovery_states, "TI predecessor lists must cover every configuration");
  return r;
}

// Renumbers blocks by their lowest configuration, which also becomes the representative, so the
// order in which blocks were split leaves no trace. Block ids {4, 0, 4, 2} become classes {0, 1,
// 0, 2} with representatives {0, 1, 3}.
SupportPartition canonical_numbering(std::span<const std::uint32_t> block_of, std::uint64_t blocks) {
  SupportPartition out;
  std::vector<std::uint32_t> id_of(blocks, NO_RAW_STATE);
  out.class_of_configuration.reserve(block_of.size());
  for (std::uint32_t c = 0; c < block_of.size(); ++c) {
    std::uint32_t& id = id_of[block_of[c]];
    if (id == NO_RAW_STATE) {
      id = static_cast<std::uint32_t>(out.representatives.size());
      out.representatives.push_back(c);
    }
    out.class_of_configuration.push_back(id);
  }
  return out;
}

// Per-byte buckets of the sources of a splitter block's incoming edges.
struct ByteBuckets {
  std::array<std::vector<std::uint32_t>, 256> sources;
  std::vector<std::uint8_t> touched;

  void add(const TiPredecessors& r, std::uint32_t x) {
    for (std::uint32_t i = r.offsets[x]; i < r.offsets[x + 1]; ++i) {
      const std::uint8_t byte = r.bytes[i];
      // An empty bucket marks the first source for this byte. The loops that use the buckets must
      // therefore clear each bucket and `touched` before the next splitter, or a byte would go
      // unlisted and old sources would be read again.
      if (sources[byte].empty()) touched.push_back(byte);
      sources[byte].push_back(r.sources[i]);
    }
  }
};

struct Timings {
  // Taken in order: before round 1, after it, after the initial blocks are laid out, after the
  // reversed edges are fetched, and after the splitting.
  Clock::time_point t0, t1, t2, t3, t4;
};

// Hopcroft-style refinement over one array. Block c is the range [start[c], end[c]) of `elements`,
// and a split reorders members only within that range, so blocks need no lists of their own. A
// block is split when, for some byte, only part of it steps into the current splitter block.
SupportPartition in_place_refinement(TiCharacterization& ch, Timings& times, std::uint64_t& edge_count,
                                     std::uint32_t& initial_classes) {
  times.t0 = Clock::now();
  // The labels of rounds[1] are read below, so this round has to be in place first.
  canonical_identity_round(ch, 1);
  times.t1 = Clock::now();
  const TiTopology& t = *ch.topology;
  const std::vector<std::uint32_t>& round1 = ch.rounds[1].labels;
  const std::uint32_t domain = t.discovery_states + 1;
  ti_check_equal(round1.size(), domain, "canonical round 1 must label every configuration");
  initial_classes = ch.rounds[1].class_count();
  // A counting sort of configurations by label. Classes with 2 and 3 members give start {0, 2, 5},
  // from which end becomes {2, 5} and start, after the pop, {0, 2}.
  std::vector<std::uint32_t> start(initial_classes + 1, 0);
  for (const std::uint32_t k : round1) ++start[k + 1];
  for (std::uint32_t k = 0; k < initial_classes; ++k) start[k + 1] += start[k];
  std::vector<std::uint32_t> end(start.begin() + 1, start.end());
  start.pop_back();
  std::vector<std::uint32_t> elements(domain), block_of(round1);
  // The inverse of `elements`: once filled, elements[position[c]] == c holds between swaps, so a
  // member is found and moved without a search.
  std::vector<std::uint32_t> position(domain);
  {
    std::vector<std::uint32_t> fill(start);
    for (std::uint32_t c = 0; c < domain; ++c) {
      position[c] = fill[round1[c]]++;
      elements[position[c]] = c;
    }
  }
  times.t2 = Clock::now();
  const std::uint32_t dead_block = block_of[t.dead()];
  const TiPredecessors& reverse = reversed_edges(ch);
  edge_count = reverse.sources.size();
  times.t3 = Clock::now();
  std::vector<std::uint8_t> on_worklist(initial_classes, 0);
  std::vector<std::uint32_t> marked(initial_classes, 0), placed(initial_classes, 0);
  std::deque<std::uint32_t> worklist;
  for (std::uint32_t k = 0; k < initial_classes; ++k) {
    // The dead block need not be a splitter. For each byte, the configurations that step into it
    // or have no edge are those that step into none of the other blocks, so the others already
    // force every split it would.
    if (k == dead_block) continue;
    worklist.push_back(k);
    on_worklist[k] = 1;
  }
  ByteBuckets buckets;
  std::vector<std::uint32_t> touched_blocks;
  while (!worklist.empty()) {
    const std::uint32_t b = worklist.front();
    worklist.pop_front();
    on_worklist[b] = 0;
    if (start[b] == end[b]) continue;
    // The sources are gathered before any split, since b may itself be split below and its range
    // would then change.
    for (std::uint32_t p = start[b]; p < end[b]; ++p) buckets.add(reverse, elements[p]);
    for (const std::uint8_t byte : buckets.touched) {
      touched_blocks.clear();
      const std::vector<std::uint32_t>& sources = buckets.sources[byte];
      for (const std::uint32_t s : sources) {
        // This counts members, not edges, because a configuration has at most one edge per byte
        // and so occurs at most once in this bucket.
        if (marked[block_of[s]]++ == 0) touched_blocks.push_back(block_of[s]);
      }
      // Most touched blocks lie wholly in the splitter's preimage and do
      // not split; only the others move their marked members to their end.
      for (const std::uint32_t s : sources) {
        const std::uint32_t c = block_of[s];
        if (marked[c] == end[c] - start[c]) continue;
        // Marked members fill the block from its end. In the range [10, 14) with marked members at
        // 10 and 12, the first goes to 13 and the second, now due at 12, stays; the boundary then
        // falls at 14 - 2 = 12.
        const std::uint32_t to = end[c] - 1 - placed[c];
        const std::uint32_t from = position[s];
        const std::uint32_t other = elements[to];
        std::swap(elements[from], elements[to]);
        // The displaced member may be marked and still waiting for its turn, so its position has
        // to be right too.
        position[other] = from;
        position[s] = to;
        ++placed[c];
      }
      buckets.sources[byte].clear();
      for (const std::uint32_t c : touched_blocks) {
        const std::uint32_t m = marked[c];
        marked[c] = 0;
        placed[c] = 0;
        const std::uint32_t size = end[c] - start[c];
        if (m == size) continue;
        const std::uint32_t boundary = end[c] - m;
        const auto fresh = static_cast<std::uint32_t>(start.size());
        // The smaller part gets the new id, as relabelling costs one write per member: 3 marked
        // out of 5 in [10, 15) puts the boundary at 12, so the unmarked [10, 12) is new. The dead
        // block instead keeps its unmarked part, where the dead configuration stays as long as no
        // edge leaves it.
        if (c != dead_block && m > size - m) {
          start.push_back(start[c]);
          end.push_back(boundary);
          start[c] = boundary;
        } else {
          start.push_back(boundary);
          end.push_back(end[c]);
          end[c] = boundary;
        }
        on_worklist.push_back(0);
        marked.push_back(0);
        placed.push_back(0);
        for (std::uint32_t p = start[fresh]; p < end[fresh]; ++p) block_of[elements[p]] = fresh;
        // If c is still queued, its entry covers the part it keeps, and only the new part has to
        // be added. If c has already left the queue, one of the two parts is enough, and the
        // smaller costs less; a tie goes to c. For the dead block it is the new part.
        std::uint32_t queued = fresh;
        if (!on_worklist[c] && c != dead_block) {
          queued = end[c] - start[c] <= end[fresh] - start[fresh] ? c : fresh;
        }
        if (!on_worklist[queued]) {
          worklist.push_back(queued);
          on_worklist[queued] = 1;
        }
      }
    }
    buckets.touched.clear();
  }
  times.t4 = Clock::now();
  return canonical_numbering(block_of, start.size());
}

}  // namespace

// The same refinement with a member list per block, and with stamps marking members instead of
// moves within a range. Each split scans the whole block twice or more, where the in-place form
// touches only the marked members and the smaller part.
SupportPartition refine_support_partition_full(TiCharacterization& ch) {
  canonical_identity_round(ch, 1);
  const TiTopology& t = *ch.topology;
  const std::vector<std::uint32_t>& round1 = ch.rounds[1].labels;
  const std::uint32_t domain = t.discovery_states + 1;
  std::vector<std::vector<std::uint32_t>> members(ch.rounds[1].class_count());
  std::vector<std::uint32_t> block_of(round1);
  for (std::uint32_t c = 0; c < domain; ++c) members[round1[c]].push_back(c);
  const std::uint32_t dead_block = block_of[t.dead()];
  const TiPredecessors& reverse = reversed_edges(ch);
  std::vector<std::uint8_t> on_worklist(members.size(), 0);
  std::deque<std::uint32_t> worklist;
  for (std::uint32_t k = 0; k < members.size(); ++k) {
    if (k == dead_block) continue;
    worklist.push_back(k);
    on_worklist[k] = 1;
  }
  std::vector<std::uint32_t> stamps(domain, 0), counts(members.size(), 0), touched_blocks;
  std::uint32_t stamp = 0;
  ByteBuckets buckets;
  while (!worklist.empty()) {
    const std::uint32_t b = worklist.front();
    worklist.pop_front();
    on_worklist[b] = 0;
    for (const std::uint32_t x : members[b]) buckets.add(reverse, x);
    for (const std::uint8_t byte : buckets.touched) {
      // A new stamp unmarks everything at once. When the counter wraps to 0, the array is cleared
      // and counting restarts at 1, so marks from before the wrap cannot match.
      if (++stamp == 0) {
        std::fill(stamps.begin(), stamps.end(), 0);
        stamp = 1;
      }
      touched_blocks.clear();
      for (const std::uint32_t s : buckets.sources[byte]) {
        if (stamps[s] == stamp) continue;
        stamps[s] = stamp;
        if (counts[block_of[s]]++ == 0) touched_blocks.push_back(block_of[s]);
      }
      // The bucket can be emptied already, as the stamps still tell which members are marked.
      buckets.sources[byte].clear();
      for (const std::uint32_t c : touched_blocks) {
        const std::uint32_t m = counts[c];
        counts[c] = 0;
        if (m == 0 || m == members[c].size()) continue;
        std::vector<std::uint32_t> in, out;
        for (const std::uint32_t x : members[c]) (stamps[x] == stamp ? in : out).push_back(x);
        const auto holds_dead = [&](const std::vector<std::uint32_t>& l) {
          return std::find(l.begin(), l.end(), t.dead()) != l.end();
        };
        bool keep_in;
        // The part with the dead configuration keeps the old id, so dead_block stays valid and off
        // the worklist. Otherwise, if c has left the queue, the larger part keeps the id and the
        // smaller is queued; if c is still queued, both parts end up queued and either choice
        // works.
        if (holds_dead(in) || holds_dead(out)) {
          keep_in = holds_dead(in);
        } else if (!on_worklist[c]) {
          keep_in = in.size() >= out.size();
        } else {
          keep_in = true;
        }
        const auto fresh = static_cast<std::uint32_t>(members.size());
        members[c] = keep_in ? std::move(in) : std::move(out);
        std::vector<std::uint32_t> split = keep_in ? std::move(out) : std::move(in);
        for (const std::uint32_t x : split) block_of[x] = fresh;
        members.push_back(std::move(split));
        counts.push_back(0);
        on_worklist.push_back(1);
        worklist.push_back(fresh);
      }
    }
    buckets.touched.clear();
  }
  return canonical_numbering(block_of, members.size());
}

SupportPartition refine_support_partition(TiCharacterization& ch) {
  if (ch.fine_support_quotient) return seeded_refinement(ch);
  return refine_support_partition_in_place(ch);
}

SupportPartition refine_support_partition_in_place(TiCharacterization& ch) {
  Timings times;
  std::uint64_t edges = 0;
  std::uint32_t initial = 0;
  SupportPartition result = in_place_refinement(ch, times, edges, initial);
  if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) {
    // t4 was taken before the final renumbering, so canonicalize_ms runs from there to this point.
    const Clock::time_point now = Clock::now();
    platform::profile_line(
        "ti_support_quotient_inplace",
        "states=" + std::to_string(result.class_of_configuration.size()) + " edges=" + std::to_string(edges) +
            " initial_classes=" + std::to_string(initial) +
            " final_classes=" + std::to_string(result.representatives.size()) +
            " round1_ms=" + platform::format_ms(ms_between(times.t0, times.t1)) +
            " partition_init_ms=" + platform::format_ms(ms_between(times.t1, times.t2)) +
            " reverse_ms=" + platform::format_ms(ms_between(times.t2, times.t3)) +
            " refine_ms=" + platform::format_ms(ms_between(times.t3, times.t4)) +
            " canonicalize_ms=" + platform::format_ms(ms_between(times.t4, now)) +
            " total_ms=" + platform::format_ms(ms_between(times.t0, now)));
  }
  // With this setting the refinement runs a second time by the other method, and a different
  // grouping stops with the message below. Only the grouping is returned from the first run; the
  // second is discarded.
  if (platform::setting_present_fresh("QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY")) {
    const SupportPartition full = refine_support_partition_full(ch);
    if (!same_equality_partition_u32(result.class_of_configuration, full.class_of_configuration)) {
      internal_stop("assertion failed: same_equality_partition_u32(&inplace.0, &full.0)");
    }
  }
  return result;
}

void build_support_quotient(TiCharacterization& ch) {
  if (ch.reusable_support_quotient) return;
  const bool timing = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  const Clock::time_point started = Clock::now();
  // The raw small-cone phase may have refined the same partition already.
  SupportPartition partition = ch.in_place_support_partition && !ch.fine_support_quotient
                                   ? *ch.in_place_support_partition
                                   : refine_support_partition(ch);
  // The moves empty only the local partition: a stored one was copied into it above and stays
  // usable.
  ch.reusable_support_quotient = make_support_quotient(*ch.topology, std::move(partition.class_of_configuration),
                                                       std::move(partition.representatives));
  if (timing) ch.counters.support_quotient_build_ns += ns_since(started);
}

void prepare_support_cells(TiCharacterization& ch) {
  build_support_quotient(ch);
  if (!ch.reusable_support_quotient) internal_stop("support quotient initialized");
  // The table is made once, with one cell per terminal. Emplacing it again would destroy the cells
  // already filled and leave references to their supports dangling.
  if (!ch.terminal_quotient_supports) ch.terminal_quotient_supports.emplace(ch.final_index->size());
}

void ensure_terminal_quotient_support(TiCharacterization& ch, std::uint32_t terminal) {
  // A filled cell ends the call at once. An out-of-range terminal is not rejected here but falls
  // through to compute_support_cell, which stops on it.
  if (ch.terminal_quotient_supports && terminal < ch.terminal_quotient_supports->size() &&
      (*ch.terminal_quotient_supports)[terminal]) {
    return;
  }
  const bool timing = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  const Clock::time_point started = Clock::now();
  prepare_support_cells(ch);
  compute_support_cell(ch, terminal);
  if (timing) ch.counters.support_setup_ns += ns_since(started);
}

std::vector<std::uint32_t> terminals_without_support(std::span<const std::uint32_t> terminals,
                                                     std::span<const SupportCell> supports) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t t : terminals) {
    if (t >= supports.size()) ti_index_stop(t, supports.size());
    // An unfilled cell is only reported, not filled. Space is reserved at the first missing
    // terminal, so a list with no gaps allocates nothing.
    if (!supports[t]) {
      if (out.empty()) out.reserve(4);
      out.push_back(t);
    }
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
