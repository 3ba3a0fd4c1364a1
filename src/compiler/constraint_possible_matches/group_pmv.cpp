/*
 * Sweeps the token ranks in order and gives ranks with the same set of (class, terminal) labels
 * one shared internal token. Class entries become groups with opening and closing events; between
 * two event positions the open groups do not change, so a whole segment needs one lookup, first by
 * group set, then by label signature. Signature ids follow first appearance, and the finished
 * signatures are turned around into a weight per terminal. A plainer sweep over single labels can
 * replace the grouped one or check its result, depending on settings read at each build.
 */
#include "compiler/constraint_possible_matches/group_pmv.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/flat_hash.hpp"

#include "compiler/constraint_possible_matches/bitmask_weights.hpp"
#include "compiler/constraint_possible_matches/build_helpers.hpp"
#include "ds/token_set.hpp"
#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::constraint_possible_matches {

namespace {

// Marks a state without a class, an original id without an internal token, and a failed probe of
// the group-set cache.
constexpr std::uint32_t NONE = 0xFFFFFFFFu;
// Up to this many internal tokens a (terminal, class) pair keeps a bit mask.
constexpr std::uint32_t BITMASK_TOKENS = 128;

// Scrambles a group number so that the XOR over the open groups can serve as a hash of the set:
// applying the same value a second time takes the group out again. The shifts and multiplications
// map 0 to 0, so the added constant is what lets group 0 change the hash.
std::uint64_t mix_group(std::uint32_t g) {
  std::uint64_t z = std::uint64_t{g} + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// An addition sits at the first rank of an interval, a removal one past its last rank.
struct Event {
  std::uint32_t group;
  bool addition;
};

// A group is one class entry: its labels share the same intervals, so they open and close together
// and the sweep can track one number instead of many. The event list has a slot for position R
// because an interval that reaches the last rank closes there, although the sweep stops before
// applying it.
struct Groups {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> labels;  // (class, terminal) per label id
  std::vector<std::vector<std::uint32_t>> members;              // label ids per group
  std::vector<std::vector<Event>> events;                       // per position 0 ..= R
  std::vector<std::uint32_t> positions;                         // ascending, each with events
  std::uint64_t used_state_classes = 0;
  std::uint64_t intervals = 0;    // each gives one addition and one removal
  std::uint64_t label_refs = 0;   // summed over the groups' label lists
};

// Classes that no state maps to are left out here, so they add neither labels nor events.
// Ascending order makes label and group numbers independent of the order of the states.
std::vector<std::uint32_t> used_state_classes(const PmCollection& collection) {
  std::vector<std::uint32_t> used;
  for (std::uint32_t c : collection.state_to_class) {
    if (c != NONE) used.push_back(c);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  return used;
}

Groups group_events(const PmCollection& collection, std::uint32_t rank_count) {
  Groups out;
  out.events.resize(std::size_t{rank_count} + 1);
  const std::vector<std::uint32_t> used = used_state_classes(collection);
  out.used_state_classes = used.size();
  platform::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, platform::MultiplicativeHash> label_ids;
  auto add_event = [&](std::uint32_t at, Event e) {
    // A position is noted only with its first event, so the test must precede the push; this keeps
    // `positions` free of repeats.
    if (out.events[at].empty()) out.positions.push_back(at);
    out.events[at].push_back(e);
  };
  for (std::uint32_t c : used) {
    if (c >= collection.classes.size()) continue;
    for (const possible_matches::PmClassEntry& entry : *collection.classes[c]) {
      if (entry.terminals.empty() || entry.intervals.empty()) continue;
      std::vector<std::uint32_t> ids;
      for (std::uint32_t t : entry.terminals) {
        // Label ids are shared between the entries of a class: if two entries of class 2 both name
        // terminal 5, their groups hold the same label id, and `signature_of` has to drop the
        // repeat.
        auto [it, fresh] = label_ids.try_emplace(std::pair{c, t}, static_cast<std::uint32_t>(out.labels.size()));
        if (fresh) out.labels.emplace_back(c, t);
        ids.push_back(it->second);
      }
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      const auto g = static_cast<std::uint32_t>(out.members.size());
      out.label_refs += ids.size();
      out.members.push_back(std::move(ids));
      // Without ranks the groups are still recorded, but `rank_count - 1` below would wrap around.
      if (rank_count == 0) continue;
      for (const auto& [s, e] : entry.intervals) {
        if (s > e || s > rank_count - 1) continue;
        ++out.intervals;
        add_event(s, {g, true});
        // The end is cut to the last rank before 1 is added, so an end of 0xFFFFFFFF cannot wrap
        // to 0. With 10 ranks, the interval [3, 20] opens at 3 and closes at 10.
        add_event(std::min(e, rank_count - 1) + 1, {g, false});
      }
    }
  }
  std::sort(out.positions.begin(), out.positions.end());
  return out;
}

// State carried from one segment to the next. `counts` holds the open intervals per group, and a
// group is in `active` exactly while its count is above 0; `slot` means something only during that
// time. `set_hash` is the XOR of `mix_group` over `active`, so it must change with every entry or
// exit.
struct Sweep {
  std::vector<std::uint32_t> counts;  // per group
  std::vector<std::uint32_t> active;
  std::vector<std::uint32_t> slot;    // per group: its place in `active`
  std::uint64_t set_hash = 0;
  std::vector<std::uint32_t> label_stamps;
  std::uint32_t generation = 0;
};

// Removals run before additions. With intervals [1, 4] and [5, 9] in one group, the count at
// position 5 goes 1, 0, 1, and the group ends up open with the hash it had before. No removal can
// belong to an interval opened at the same position, since it lies at least one rank further on.
void apply_events(Sweep& sw, std::span<const Event> events) {
  for (const Event& e : events) {
    if (e.addition) continue;
    std::uint32_t& n = sw.counts[e.group];
    if (n == 0) internal_stop("pmv sweep removal underflow for group_id=" + std::to_string(e.group));
    if (n == 1) {
      // Removal in constant time: the last active group moves into the freed place. Closing 4 in
      // [4, 7, 9] leaves [9, 7] with slot[9] = 0. If the closing group is itself the last, the two
      // writes change nothing and the pop removes it. The order of `active` therefore carries no
      // meaning.
      const std::uint32_t moved = sw.active.back();
      sw.active[sw.slot[e.group]] = moved;
      sw.slot[moved] = sw.slot[e.group];
      sw.active.pop_back();
      sw.set_hash ^= mix_group(e.group);
    }
    --n;
  }
  for (const Event& e : events) {
    if (!e.addition) continue;
    if (sw.counts[e.group]++ == 0) {
      sw.slot[e.group] = static_cast<std::uint32_t>(sw.active.size());
      sw.active.push_back(e.group);
      sw.set_hash ^= mix_group(e.group);
    }
  }
}

// Label-encoded signature of the open groups: state class low, terminal high.
std::vector<std::uint64_t> signature_of(Sweep& sw, const Groups& groups) {
  // A label counts as seen when its stamp equals the current generation, which saves clearing the
  // stamps for each signature. When the counter wraps to 0 the old stamps could match again, so
  // they are cleared and counting restarts at 1.
  if (++sw.generation == 0) {
    std::fill(sw.label_stamps.begin(), sw.label_stamps.end(), 0);
    sw.generation = 1;
  }
  std::vector<std::uint64_t> sig;
  for (std::uint32_t g : sw.active) {
    for (std::uint32_t l : groups.members[g]) {
      if (sw.label_stamps[l] == sw.generation) continue;
      sw.label_stamps[l] = sw.generation;
      const auto& [c, t] = groups.labels[l];
      // Terminal 3 with class 5 becomes 0x0000000300000005, so sorting orders by terminal first
      // and then by class. `ids_by_label` takes the word apart in the same layout.
      sig.push_back((std::uint64_t{t} << 32) | c);
    }
  }
  // Sorting removes the influence of the order in `active`: equal label sets give equal vectors
  // and so find the same table entry.
  std::sort(sig.begin(), sig.end());
  return sig;
}

// An id is also the signature's index in `signatures`, so both members have to be extended
// together.
struct SignatureTable {
  platform::FlatHashMap<std::vector<std::uint64_t>, std::uint32_t, WordListHash> ids;
  std::vector<std::vector<std::uint64_t>> signatures;  // in id order
};

// Per terminal, per class: the internal tokens of the signatures naming the
// pair, as a mask while they fit in one, else as an ascending list.
struct IdsByLabel {
  // Tells which of the two maps is filled; the other stays empty.
  bool bitmask = false;
  absl::btree_map<std::uint32_t, absl::btree_map<std::uint32_t, TokenMask128>> masks;
  absl::btree_map<std::uint32_t, absl::btree_map<std::uint32_t, std::vector<std::uint32_t>>> lists;
  std::uint64_t label_entries = 0;
};

// Turns signatures into an index by label. If signature 0 holds (class 2, terminal 5) and
// signature 1 holds that and (class 4, terminal 5), then terminal 5 gets {0, 1} under class 2 and
// {1} under class 4. Because `i` rises and a signature names a label once, the lists come out
// ascending without repeats.
IdsByLabel ids_by_label(const std::vector<std::vector<std::uint64_t>>& signatures, bool bitmask) {
  IdsByLabel out;
  out.bitmask = bitmask;
  const auto k = static_cast<std::uint32_t>(signatures.size());
  for (std::uint32_t i = 0; i < k; ++i) {
    out.label_entries += signatures[i].size();
    for (std::uint64_t label : signatures[i]) {
      const auto t = static_cast<std::uint32_t>(label >> 32), c = static_cast<std::uint32_t>(label);
      if (bitmask) {
        // A mask has room for ids 0 to 127 only, so the caller may ask for masks only when there
        // are at most 128 signatures.
        out.masks[t][c].set(i);
      } else {
        out.lists[t][c].push_back(i);
      }
    }
  }
  return out;
}

// Both paths build one weight per terminal over class -> internal tokens and leave out terminals
// whose weight has no entries. The mask path shares token sets through the cache in
// `bitmask_weights`; the list path interns one per pair and counts only `state_token_sets`.
PossibleMatches weights_of(IdsByLabel&& ids, BitmaskWeightCounters& counters) {
  PossibleMatches out;
  if (ids.bitmask) {
    absl::btree_map<std::uint32_t, std::vector<BitmaskRecord>> records;
    for (const auto& [t, by_class] : ids.masks) {
      std::vector<BitmaskRecord>& list = records[t];
      list.reserve(by_class.size());
      for (const auto& [c, mask] : by_class) list.push_back({c, mask});
    }
    for (auto& [t, w] : bitmask_weights(std::move(records), counters)) out.emplace(t, std::move(w));
    return out;
  }
  for (const auto& [t, by_class] : ids.lists) {
    ds::WeightBuilder builder;
    for (const auto& [c, list] : by_class) {
      if (list.empty()) continue;
      ++counters.state_token_sets;
      builder.push(c, c, ds::intern_token_set(ds::RangeSet::from_ids(std::span<const std::uint32_t>(list))));
    }
    if (builder.empty()) continue;
    ds::Weight w = builder.finish();
    if (!ds::weight_has_no_entries(w)) out.emplace(t, std::move(w));
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// The clock is read only while the detail lines are on, so that a build
// without them pays for no clock reads in the sweep.
struct DetailClock {
  // While off, `now` returns the default time point, so differences between two such values are 0
  // and the timing sums stay 0 without further tests.
  bool on;
  Clock::time_point now() const { return on ? Clock::now() : Clock::time_point{}; }
  double ms_since(Clock::time_point start) const { return on ? ms_between(start, Clock::now()) : 0.0; }
  static double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  }
};

struct MaxAndSum {
  std::uint64_t max = 0;
  std::uint64_t sum = 0;
  void add(std::uint64_t v) {
    max = std::max(max, v);
    sum += v;
  }
  // The caller supplies the number of samples; 0 gives a mean of 0 instead of a division by zero.
  double mean(std::uint64_t n) const { return n == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(n); }
};

// What the detail lines report beyond the sizes of the groups and the result.
struct DetailStats {
  double sweep_events_ms = 0, sweep_ms = 0, sort_dedup_ms = 0, ids_by_label_ms = 0, weights_ms = 0;
  double active_group_signature_build_ms = 0, label_signature_build_ms = 0, signature_lookup_ms = 0;
  double assignment_ms = 0;
  std::uint64_t segments = 0, cache_hits = 0, cache_misses = 0, label_entries = 0;
  MaxAndSum signature_len, active_groups;
  BitmaskWeightCounters weights;
};

using ull = unsigned long long;

// Events are printed as twice the intervals, since each interval made one addition and one
// removal. The printed signature build time is the sum of the group-set part and the label part,
// which also appear separately on the same line.
void print_detail_lines(const DetailStats& st, const Groups& groups, std::uint32_t k, std::size_t terminal_ids,
                        bool bitmask) {
  const char* path = platform::format_bool(bitmask);
  platform::profile_linef("pmv_detail",
                          "stage=group_sweep_events sweep_events_ms=%.3f event_positions=%llu total_group_events=%llu "
                          "used_state_classes=%llu total_group_intervals=%llu terminal_groups=%llu "
                          "terminal_labels=%llu group_label_refs=%llu",
                          st.sweep_events_ms, ull(groups.positions.size()), ull(2 * groups.intervals),
                          ull(groups.used_state_classes), ull(groups.intervals), ull(groups.members.size()),
                          ull(groups.labels.size()), ull(groups.label_refs));
  platform::profile_linef(
      "pmv_detail",
      "stage=sweep sweep_ms=%.3f segments=%llu signature_build_ms=%.3f signature_lookup_ms=%.3f assignment_ms=%.3f "
      "active_group_signature_cache_hits=%llu active_group_signature_cache_misses=%llu "
      "active_group_signature_build_ms=%.3f label_signature_build_ms=%.3f unique_signatures=%llu "
      "max_active_signature_len=%llu mean_active_signature_len=%.3f max_active_groups=%llu mean_active_groups=%.3f",
      st.sweep_ms, ull(st.segments), st.active_group_signature_build_ms + st.label_signature_build_ms,
      st.signature_lookup_ms, st.assignment_ms, ull(st.cache_hits), ull(st.cache_misses),
      st.active_group_signature_build_ms, st.label_signature_build_ms, ull(k), ull(st.signature_len.max),
      st.signature_len.mean(st.segments), ull(st.active_groups.max), st.active_groups.mean(st.segments));
  platform::profile_linef("pmv_detail", "stage=sort_dedup sort_dedup_ms=%.3f internal_signature_classes=%llu",
                          st.sort_dedup_ms, ull(k));
  platform::profile_linef("pmv_detail",
                          "stage=ids_by_label ids_by_label_ms=%.3f label_entries=%llu terminal_ids=%llu "
                          "bitmask_path_used=%s",
                          st.ids_by_label_ms, ull(st.label_entries), ull(terminal_ids), path);
  platform::profile_linef("pmv_detail",
                          "stage=weights weights_ms=%.3f terminal_ids=%llu state_token_sets=%llu bitmask_path_used=%s "
                          "bitmask_unique_masks=%llu bitmask_mask_cache_hits=%llu bitmask_mask_cache_misses=%llu",
                          st.weights_ms, ull(terminal_ids), ull(st.weights.state_token_sets), path,
                          ull(st.weights.unique_masks), ull(st.weights.mask_cache_hits),
                          ull(st.weights.mask_cache_misses));
}

// Exactly "1", or "true" in any case; not trimmed.
bool legacy_switch_on(const char* name) {
  const auto v = platform::read_setting_fresh(name);
  return v && (*v == "1" || ascii_equals_ignoring_case(*v, "true"));
}

std::string debug_list(std::span<const std::uint32_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

// Builds the vocabulary again label by label and stops at the first difference. Internal ids can
// be compared directly because both sweeps walk the ranks upwards and number signatures by first
// appearance.
void validate_against_legacy(const PossibleMatchVocab& group, const PmCollection& collection,
                             std::span<const std::vector<std::uint32_t>> token_ids, std::uint32_t id_end) {
  const auto start = Clock::now();
  const PossibleMatchVocab legacy = build_legacy_pmv(collection, token_ids, id_end);
  const auto& a = group.original_to_internal;
  const auto& b = legacy.original_to_internal;
  if (a != b) {
    std::string at = "None";
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      if (a[i] != b[i]) {
        at = "Some((" + std::to_string(i) + ", " + std::to_string(a[i]) + ", " + std::to_string(b[i]) + "))";
        break;
      }
    }
    internal_stop("group PMV validation failed: original_to_internal mismatch at " + at);
  }
  const auto& ga = group.internal_to_originals;
  const auto& la = legacy.internal_to_originals;
  if (ga != la) {
    // Stays "None" when the common part agrees and only the lengths differ, which is why the
    // message also gives both lengths.
    std::string at = "None";
    for (std::size_t i = 0; i < std::min(ga.size(), la.size()); ++i) {
      if (ga[i] != la[i]) {
        at = "Some((" + std::to_string(i) + ", " + debug_list(ga[i]) + ", " + debug_list(la[i]) + "))";
        break;
      }
    }
    internal_stop("group PMV validation failed: internal_to_originals mismatch at " + at +
                  "; actual_len=" + std::to_string(ga.size()) + " expected_len=" + std::to_string(la.size()));
  }
  if (group.possible_matches != legacy.possible_matches) {
    // Keys of both sides are gathered so that a terminal present on only one side is found too.
    // Repeats only cost a second comparison, and sorting makes the smallest differing terminal the
    // one reported.
    std::vector<std::uint32_t> keys;
    for (const auto& [k, w] : group.possible_matches) keys.push_back(k);
    for (const auto& [k, w] : legacy.possible_matches) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (std::uint32_t k : keys) {
      auto p = group.possible_matches.find(k);
      auto q = legacy.possible_matches.find(k);
      if (p == group.possible_matches.end() || q == legacy.possible_matches.end() || p->second != q->second) {
        internal_stop("group PMV validation failed: possible match weight mismatch for terminal Some(" +
                      std::to_string(k) + ")");
      }
    }
  }
  if (platform::setting_present_fresh("QUARVEL_PROFILE_PMV_DETAIL")) {
    platform::write_diagnostic_line(
        "[quarvel/profile][pmv_validate] legacy_expand_compare_ms=" +
        platform::format_ms(DetailClock::ms_between(start, Clock::now())));
  }
}

}  // namespace

// Works without groups: the intervals of a class are spread over their terminals, merged per
// terminal, and each remaining (class, terminal) pair is a label with its own counter. Each
// segment scans all labels for its signature, so the cost grows with segments times labels.
PossibleMatchVocab build_legacy_pmv(const PmCollection& collection,
                                    std::span<const std::vector<std::uint32_t>> token_ids, std::uint32_t id_end) {
  const auto rank_count = static_cast<std::uint32_t>(token_ids.size());
  std::vector<absl::btree_map<std::uint32_t, TokenRangeList>> expanded;
  for (const auto& table : collection.classes) {
    absl::btree_map<std::uint32_t, TokenRangeList> by_terminal;
    for (const possible_matches::PmClassEntry& e : *table) {
      if (e.intervals.empty()) continue;
      for (std::uint32_t t : e.terminals) {
        by_terminal[t].insert(by_terminal[t].end(), e.intervals.begin(), e.intervals.end());
      }
    }
    prune_empty_range_lists(by_terminal);
    // Pushed even when empty, so that `expanded[c]` remains the table of class `c`.
    expanded.push_back(std::move(by_terminal));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> labels;
  std::vector<std::vector<Event>> events(std::size_t{rank_count} + 1);  // Event.group holds a label id here
  std::vector<std::uint32_t> positions;
  auto add_event = [&](std::uint32_t at, Event e) {
    if (events[at].empty()) positions.push_back(at);
    events[at].push_back(e);
  };
  for (std::uint32_t c : used_state_classes(collection)) {
    if (c >= expanded.size()) continue;
    for (const auto& [t, ranges] : expanded[c]) {
      const auto label = static_cast<std::uint32_t>(labels.size());
      labels.emplace_back(c, t);
      if (rank_count == 0) continue;
      for (const auto& [s, e] : ranges) {
        if (s > e || s > rank_count - 1) continue;
        add_event(s, {label, true});
        add_event(std::min(e, rank_count - 1) + 1, {label, false});
      }
    }
  }
  std::sort(positions.begin(), positions.end());
  PossibleMatchVocab out;
  out.original_to_internal.assign(id_end, NONE);
  SignatureTable table;
  std::vector<std::uint32_t> counts(labels.size(), 0);
  std::size_t next_position = 0;
  // Each round covers [p, end), a stretch without events after `p`. Positions are distinct and
  // ascending and the one at `p` has just been consumed, so `end` is above `p` and the loop
  // advances. Ranks outside all intervals get the empty signature, which receives an id like any
  // other.
  for (std::uint32_t p = 0; p < rank_count;) {
    if (next_position < positions.size() && positions[next_position] == p) {
      for (const Event& e : events[p]) {
        if (e.addition) continue;
        if (counts[e.group] == 0) {
          internal_stop("legacy pmv sweep removal underflow for label_id=" + std::to_string(e.group));
        }
        --counts[e.group];
      }
      for (const Event& e : events[p]) {
        if (e.addition) ++counts[e.group];
      }
      ++next_position;
    }
    const std::uint32_t end =
        next_position < positions.size() ? std::min(positions[next_position], rank_count) : rank_count;
    std::vector<std::uint64_t> sig;
    for (std::uint32_t l = 0; l < labels.size(); ++l) {
      if (counts[l] > 0) sig.push_back((std::uint64_t{labels[l].second} << 32) | labels[l].first);
    }
    std::sort(sig.begin(), sig.end());
    // The table copies `sig` as its key, so the vector can still be moved into `signatures`
    // afterwards. The new id is the size before that push.
    auto [it, fresh] = table.ids.try_emplace(sig, static_cast<std::uint32_t>(table.signatures.size()));
    if (fresh) {
      table.signatures.push_back(std::move(sig));
      out.internal_to_originals.emplace_back();
    }
    for (std::uint32_t m = p; m < end; ++m) {
      for (std::uint32_t x : token_ids[m]) {
        // Original ids from `id_end` on have no slot in the map and are skipped.
        if (x < id_end) {
          out.original_to_internal[x] = it->second;
          out.internal_to_originals[it->second].push_back(x);
        }
      }
    }
    p = end;
  }
  // Segments far apart can share a signature and append in rank order, so the lists need sorting
  // and the removal of repeats here.
  for (auto& members : out.internal_to_originals) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
  }
  BitmaskWeightCounters unused;
  out.possible_matches = weights_of(ids_by_label(table.signatures, false), unused);
  return out;
}

PossibleMatchVocab build_group_pmv(const PmCollection& collection,
                                   std::span<const std::vector<std::uint32_t>> token_ids, std::uint32_t id_end) {
  const bool detail = platform::read_setting_fresh("QUARVEL_PROFILE_PMV_DETAIL") == std::optional<std::string>("1");
  if (legacy_switch_on("QUARVEL_PM_USE_LEGACY_PMV")) {
    if (detail) platform::profile_line("pmv_detail", "stage=legacy_expanded enabled=1");
    return build_legacy_pmv(collection, token_ids, id_end);
  }
  const DetailClock clock{detail};
  DetailStats st;
  const auto rank_count = static_cast<std::uint32_t>(token_ids.size());
  auto t = clock.now();
  const Groups groups = group_events(collection, rank_count);
  st.sweep_events_ms = clock.ms_since(t);
  t = clock.now();
  PossibleMatchVocab out;
  out.original_to_internal.assign(id_end, NONE);
  SignatureTable table;
  Sweep sw;
  sw.counts.assign(groups.members.size(), 0);
  sw.slot.assign(groups.members.size(), 0);
  sw.label_stamps.assign(groups.labels.size(), 0);
  // Maps a set hash to the group sets seen with it and their internal tokens. Each entry keeps its
  // full list because different sets may share a hash.
  platform::FlatHashMap<std::uint64_t, std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>>,
                      platform::MultiplicativeHash>
      cache;
  std::size_t next_position = 0;
  for (std::uint32_t p = 0; p < rank_count;) {
    if (next_position < groups.positions.size() && groups.positions[next_position] == p) {
      apply_events(sw, groups.events[p]);
      ++next_position;
    }
    const std::uint32_t end =
        next_position < groups.positions.size() ? std::min(groups.positions[next_position], rank_count) : rank_count;
    const auto probe_start = clock.now();
    std::uint32_t internal = NONE;
    auto& cached = cache[sw.set_hash];
    for (const auto& [list, id] : cached) {
      // Both lists hold distinct groups, so equal length plus every listed group being open means
      // the sets are equal, whatever the order of `active`. For the empty set the hash is 0 and an
      // empty list matches.
      if (list.size() == sw.active.size() &&
          std::all_of(list.begin(), list.end(), [&](std::uint32_t g) { return sw.counts[g] > 0; })) {
        internal = id;
        break;
      }
    }
    const auto probe_end = clock.now();
    st.active_group_signature_build_ms += DetailClock::ms_between(probe_start, probe_end);
    if (internal == NONE) {
      ++st.cache_misses;
      std::vector<std::uint64_t> sig = signature_of(sw, groups);
      st.label_signature_build_ms += clock.ms_since(probe_end);
      // A new group set need not mean a new token: two entries with the same class and terminals
      // but different intervals give different group sets and one signature, so the existing id is
      // reused.
      auto [it, fresh] = table.ids.try_emplace(sig, static_cast<std::uint32_t>(table.signatures.size()));
      if (fresh) table.signatures.push_back(std::move(sig));
      internal = it->second;
      const auto copy_start = clock.now();
      std::vector<std::uint32_t> copy = sw.active;
      std::sort(copy.begin(), copy.end());
      cached.emplace_back(std::move(copy), internal);
      const auto miss_end = clock.now();
      st.active_group_signature_build_ms += DetailClock::ms_between(copy_start, miss_end);
      // This span runs from the end of the probe and so includes the label signature build and the
      // list copy; the reported times overlap and do not add up to the sweep time.
      st.signature_lookup_ms += DetailClock::ms_between(probe_end, miss_end);
    } else {
      ++st.cache_hits;
    }
    ++st.segments;
    st.signature_len.add(table.signatures[internal].size());
    st.active_groups.add(sw.active.size());
    const auto assign_start = clock.now();
    for (std::uint32_t m = p; m < end; ++m) {
      for (std::uint32_t x : token_ids[m]) {
        // An original id listed under several ranks keeps the token of the last one.
        if (x < id_end) out.original_to_internal[x] = internal;
      }
    }
    st.assignment_ms += clock.ms_since(assign_start);
    p = end;
  }
  st.sweep_ms = clock.ms_since(t);
  t = clock.now();
  const auto k = static_cast<std::uint32_t>(table.signatures.size());
  out.internal_to_originals.resize(k);
  // Reading the finished map in ascending `x` places an id in one list at most and leaves the
  // lists sorted.
  for (std::uint32_t x = 0; x < id_end; ++x) {
    if (out.original_to_internal[x] != NONE) out.internal_to_originals[out.original_to_internal[x]].push_back(x);
  }
  st.sort_dedup_ms = clock.ms_since(t);
  t = clock.now();
  // Decided only now because the number of signatures is known after the sweep; with 128 of them
  // the highest id, 127, still fits.
  const bool bitmask = k <= BITMASK_TOKENS;
  IdsByLabel ids = ids_by_label(table.signatures, bitmask);
  st.label_entries = ids.label_entries;
  st.ids_by_label_ms = clock.ms_since(t);
  t = clock.now();
  // `ids` is given away here, so its label count had to be read before.
  out.possible_matches = weights_of(std::move(ids), st.weights);
  st.weights_ms = clock.ms_since(t);
  if (detail) print_detail_lines(st, groups, k, out.possible_matches.size(), bitmask);
  if (legacy_switch_on("QUARVEL_VALIDATE_GROUP_PMV")) validate_against_legacy(out, collection, token_ids, id_end);
  return out;
}

}  // namespace quarvel::compiler::constraint_possible_matches
