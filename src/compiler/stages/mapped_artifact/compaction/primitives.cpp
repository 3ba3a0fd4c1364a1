/*
 * Rewrites weights and class maps under TSID and token renumberings, and finds the tokens that no
 * token set tells apart. A remap is first cut into runs of equal values, so that sets and weight
 * entries are translated run by run instead of id by id. Materializing goes from the remap summary
 * to a table of translated token sets and from there to the weights, with interning making equal
 * results share one identity. The merge turns the ranges of the token sets into add and remove
 * events and numbers each distinct combination of active sets. Class ids and result lists follow
 * first appearance, not hash iteration.
 */
#include "compiler/stages/mapped_artifact/compaction/primitives.hpp"

#include "platform/flat_hash.hpp"
#include <tbb/blocked_range.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "compiler/pipeline/worker_pools.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"

namespace quarvel::compiler::stages::mapped_artifact::compaction {
namespace {

// The first run whose last is at or beyond `a`.
std::size_t first_run_reaching(std::span<const RemapRun> runs, std::uint32_t a) {
  // Binary search over `last`, which ascends because runs come from build_remap_runs. With runs
  // 0-2, 3-3 and 4-7, a = 3 gives index 1 and a = 8 gives 3, the end. Callers walk on from here
  // while a run's first is within their range.
  return static_cast<std::size_t>(
      std::lower_bound(runs.begin(), runs.end(), a, [](const RemapRun& r, std::uint32_t v) { return r.last < v; }) -
      runs.begin());
}

std::string_view trim_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// On unless unset, not valid text, or (trimmed, any case) "", "0", "false".
bool switch_value_on(const std::optional<std::string>& value) {
  if (!value || !platform::is_valid_utf8(*value)) return false;
  std::string word(trim_space(*value));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(word.empty() || word == "0" || word == "false");
}

// Every distinct token set of the weights (by identity) in order of first
// appearance, FULL and entry-less weights skipped, none of `known`.
SourceTokenSets collect_token_sets(std::span<const Weight> weights, const TokenSetTable* known) {
  // The position of a set in this list becomes its bit number in the token merge, so
  // first-appearance order keeps the result independent of pointer values. Each entry keeps the
  // handle beside the raw key, so the set can be read later without the weight.
  SourceTokenSets sets;
  platform::FlatHashSet<const RangeSet*> seen;
  for (const Weight& w : weights) {
    if (skipped_weight(w)) continue;
    for (const ds::WeightEntry& e : w->entries()) {
      const RangeSet* key = e.tokens.get();
      if (known != nullptr && !known->empty() && known->contains(key)) continue;
      if (seen.insert(key).second) sets.emplace_back(key, e.tokens);
    }
  }
  return sets;
}

using platform::ms_since;

// Token-merge events: one add at the clamped start of a range, one remove
// after its clamped end unless it reaches the last token.
struct MergeEvent {
  // `word` and `bit` locate the set in a signature of 64-bit words; `hash` is the set's own value,
  // which multi_word_sweep folds into a running key. single_word_sweep needs only position, bit
  // and direction.
  std::uint32_t position;
  std::uint32_t word;
  std::uint64_t bit;
  std::uint64_t hash;
  bool add;
};

// With n = 10, set 70 and range 3-5 give an add at 3 and a remove at 6, both with word 1 and bit 1
// << 6; range 8-12 is clamped to 8-9 and gives only an add. n must be above 0, because n - 1 would
// wrap.
void push_events(std::vector<MergeEvent>& events, const RangeSet& set, std::size_t j, std::size_t n) {
  // The hash depends only on the set's index, so the add and the remove of one set cancel out
  // under XOR.
  const std::uint64_t hash = splitmix64_mix(static_cast<std::uint64_t>(j) + 0x9E3779B97F4A7C15ull);
  const std::uint32_t word = static_cast<std::uint32_t>(j / 64);
  const std::uint64_t bit = std::uint64_t{1} << (j % 64);
  for (const ds::TokenRange& r : set.ranges()) {
    const std::uint64_t lo = std::min<std::uint64_t>(r.start, n);
    const std::uint64_t hi = std::min<std::uint64_t>(r.end, n - 1);
    // A range that starts at or beyond n has lo = n and hi = n - 1, and is dropped here.
    if (lo > hi) continue;
    events.push_back({static_cast<std::uint32_t>(lo), word, bit, hash, true});
    if (hi + 1 < n) events.push_back({static_cast<std::uint32_t>(hi + 1), word, bit, hash, false});
  }
}

// Walks the events with one word of active sets and gives each stretch between positions the class
// of that word. For n = 6, set 0 on 1-2 and set 1 on 2-4, the words are 0, 1, 3, 2, 2, 0 and the
// classes 0, 1, 2, 3, 3, 0, with a count of 4.
TokenMerge single_word_sweep(std::vector<MergeEvent>& events, std::size_t n) {
  // Removes sort before adds at the same position. For ranges 3-5 and 6-9 of one set, the add at 6
  // would otherwise be wiped out by the remove at 6.
  std::sort(events.begin(), events.end(), [](const MergeEvent& a, const MergeEvent& b) {
    return a.position != b.position ? a.position < b.position : (!a.add && b.add);
  });
  TokenMerge out;
  out.classes.assign(n, 0);
  platform::FlatHashMap<std::uint64_t, std::uint32_t> table;
  std::uint32_t counter = 0;
  std::uint64_t bits = 0;
  std::size_t cursor = 0;
  auto fill = [&](std::size_t end) {
    auto [it, inserted] = table.try_emplace(bits, counter);
    if (inserted) ++counter;
    std::fill(out.classes.begin() + static_cast<std::ptrdiff_t>(cursor), out.classes.begin() + static_cast<std::ptrdiff_t>(end),
              it->second);
    cursor = end;
  };
  for (const MergeEvent& e : events) {
    // The stretch before this position is closed with the old bits before the event changes them.
    // Further events at the same position find the cursor already there.
    if (cursor < e.position) fill(e.position);
    if (e.add) bits |= e.bit;
    else bits &= ~e.bit;
  }
  // Tokens after the last event still need a class; sets that reach the last token have no remove
  // event, so their bits are still on here.
  if (cursor < n) fill(n);
  out.class_count = counter;
  return out;
}

// The same walk as single_word_sweep for more than 64 sets. The active sets fill several words,
// and the lookup key is kept up to date by XOR instead of being rebuilt from all words for each
// stretch.
TokenMerge multi_word_sweep(std::vector<MergeEvent>& events, std::size_t n, std::size_t words) {
  if (events.size() > 2 * n) {
    // Stable counting sort over the positions.
    std::vector<std::size_t> start(n + 1, 0);
    // Positions are below n, so position + 1 fits the n + 1 slots. After the prefix sums start[p]
    // is where position p begins, and it moves on as events are placed.
    for (const MergeEvent& e : events) ++start[e.position + 1];
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<MergeEvent> sorted(events.size());
    for (const MergeEvent& e : events) sorted[start[e.position]++] = e;
    events.swap(sorted);
  } else {
    // The order within a position does not matter here, as the loop below takes removes and adds
    // in two passes.
    std::sort(events.begin(), events.end(),
              [](const MergeEvent& a, const MergeEvent& b) { return a.position < b.position; });
  }
  TokenMerge out;
  out.classes.assign(n, 0);
  std::vector<std::uint64_t> current(words, 0);
  std::uint64_t hash = 0;
  SignatureMap table;
  std::uint32_t counter = 0;
  std::size_t cursor = 0;
  auto fill = [&](std::size_t end) {
    // The key is the XOR of the active sets' hashes, so the same combination gives the same key
    // wherever it recurs. Different combinations with one key are told apart by intern_signature.
    const std::uint32_t cls = intern_signature(current, hash, table, counter);
    std::fill(out.classes.begin() + static_cast<std::ptrdiff_t>(cursor), out.classes.begin() + static_cast<std::ptrdiff_t>(end), cls);
    cursor = end;
  };
  for (std::size_t i = 0; i < events.size();) {
    const std::uint32_t p = events[i].position;
    std::size_t group_end = i;
    while (group_end < events.size() && events[group_end].position == p) ++group_end;
    if (cursor < p) fill(p);
    // Removes first, then adds: a set that ends and restarts here stays.
    for (std::size_t k = i; k < group_end; ++k)
      if (!events[k].add) {
        current[events[k].word] &= ~events[k].bit;
        hash ^= events[k].hash;
      }
    for (std::size_t k = i; k < group_end; ++k)
      if (events[k].add) {
        current[events[k].word] |= events[k].bit;
        hash ^= events[k].hash;
      }
    i = group_end;
  }
  if (cursor < n) fill(n);
  out.class_count = counter;
  return out;
}

// Builds one row of `words` words per token, with bit j set when set j holds the token, and
// numbers the distinct rows. Rows are scanned by ascending token, so ids appear in the same order
// as in the sweeps.
TokenMerge signature_matrix(const SourceTokenSets& sets, std::size_t n, std::size_t words) {
  std::vector<std::uint64_t> matrix(n * words, 0);
  for (std::size_t j = 0; j < sets.size(); ++j)
    for (const ds::TokenRange& r : sets[j].second->ranges()) {
      const std::uint64_t lo = std::min<std::uint64_t>(r.start, n);
      const std::uint64_t hi = std::min<std::uint64_t>(r.end, n - 1);
      for (std::uint64_t t = lo; t <= hi && lo <= hi; ++t) matrix[t * words + j / 64] |= std::uint64_t{1} << (j % 64);
    }
  TokenMerge out;
  out.classes.assign(n, 0);
  SignatureMap table;
  std::uint32_t counter = 0;
  for (std::size_t t = 0; t < n; ++t) {
    std::span<const std::uint64_t> sig(matrix.data() + t * words, words);
    std::uint64_t h = 0;
    // The running value is mixed in at each word, so the key depends on the order of the words as
    // well as on their content.
    for (std::uint64_t w : sig) h = splitmix64_mix(h ^ w);
    out.classes[t] = intern_signature(sig, h, table, counter);
  }
  out.class_count = counter;
  return out;
}

}  // namespace

bool is_identity(std::span<const std::uint32_t> remap) {
  for (std::size_t i = 0; i < remap.size(); ++i)
    if (remap[i] != i) return false;
  return true;
}

// Both xor-shifts and odd multiplications can be undone, so distinct inputs give distinct outputs;
// 0 maps to 0.
std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool env_switch(const char* name) { return switch_value_on(platform::read_setting_fresh(name)); }

// Runs cover every index without gaps and are as long as possible: [5, 5, 2, 2, 2, 5] becomes 0-1
// to 5, 2-4 to 2 and 5-5 to 5. A value may come back in a later run, so images still need sorting
// and deduplication.
std::vector<RemapRun> build_remap_runs(std::span<const std::uint32_t> remap) {
  std::vector<RemapRun> runs;
  for (std::size_t i = 0; i < remap.size(); ++i) {
    if (!runs.empty() && runs.back().value == remap[i]) {
      runs.back().last = static_cast<std::uint32_t>(i);
    } else {
      runs.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), remap[i]});
    }
  }
  return runs;
}

RemapSummary summarize_remaps(std::span<const std::uint32_t> tsid_remap, std::span<const std::uint32_t> token_remap) {
  RemapSummary s;
  const std::size_t n = tsid_remap.size();
  // This is the highest target plus one, not the number of distinct targets: [0, 2] gives 3, which
  // differs from its size 2 and so cannot be a permutation.
  if (n > 0) s.tsid_image_count = std::uint64_t{*std::max_element(tsid_remap.begin(), tsid_remap.end())} + 1;
  if (n != s.tsid_image_count) {
    s.tsid_permutation = false;
  } else {
    // With equal counts each value is below n, so seen[v] stays in range, and a map without
    // repeats is a permutation. [0, 1, 1, 3] passes the count test with 4 and fails here on the
    // second 1.
    std::vector<std::uint8_t> seen(n, 0);
    for (std::uint32_t v : tsid_remap) {
      if (seen[v]) {
        s.tsid_permutation = false;
        break;
      }
      seen[v] = 1;
    }
  }
  s.tsid_runs = build_remap_runs(tsid_remap);
  s.token_runs = build_remap_runs(token_remap);
  s.tsid_identity = is_identity(tsid_remap);
  s.token_identity = is_identity(token_remap);
  return s;
}

// `order` lists class ids by position, so it is inverted first: [2, 0, 1] gives positions 1, 2, 0
// for classes 0, 1, 2, and merge [0, 1, 1, 2] becomes [1, 2, 2, 0]. Only the bounds are checked;
// `order` has to name each class once.
Remap compose_order_with_merge(Remap merge, std::span<const std::size_t> order) {
  const std::size_t c = order.size();
  std::vector<std::uint32_t> position(c, 0);
  for (std::size_t p = 0; p < c; ++p) {
    if (order[p] >= c) internal_stop("index out of range: class order entry beyond the class count");
    position[order[p]] = static_cast<std::uint32_t>(p);
  }
  for (std::uint32_t& v : merge) {
    if (v >= c) internal_stop("index out of range: merge value beyond the class count");
    v = position[v];
  }
  return merge;
}

// Collects the target of each run that a range touches, then sorts and joins neighbours. With
// remap [0, 1, 1, 0, 2], range 2-4 meets the targets 1, 0 and 2 and becomes the single range 0-2.
// Tokens beyond the end of the remap meet no run and drop out.
RangeSet token_set_image(const RangeSet& set, std::span<const RemapRun> runs) {
  std::vector<std::uint32_t> values;
  if (!runs.empty())
    for (const ds::TokenRange& r : set.ranges()) {
      if (r.start > r.end) continue;
      for (std::size_t i = first_run_reaching(runs, r.start); i < runs.size() && runs[i].first <= r.end; ++i)
        values.push_back(runs[i].value);
    }
  if (values.size() >= 2) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
  }
  RangeSet out;
  for (std::uint32_t v : values) out.append_joining(v, v);
  return out;
}

// Both tables are keyed by the address of the source set. `first` wins over `second`, and a set
// found in neither is translated on the spot, so a partial or empty table costs time but does not
// change the result.
TokenSet remapped_token_set(const TokenSet& set, std::span<const RemapRun> runs, const TokenSetTable& first,
                            const TokenSetTable& second) {
  if (!first.empty())
    if (auto it = first.find(set.get()); it != first.end()) return it->second;
  if (!second.empty())
    if (auto it = second.find(set.get()); it != second.end()) return it->second;
  return ds::intern_token_set(token_set_image(*set, runs));
}

// Empty and full weights keep their meaning under any renumbering and return early. With TSIDs
// unchanged, entries keep their ranges and only the token sets are replaced; otherwise the weight
// is taken apart into (target TSID, token set) pairs and rebuilt.
Weight remap_weight(const Weight& weight, const RemapSummary& summary, const TokenSetTable& first,
                    const TokenSetTable& second) {
  if (ds::weight_is_empty(weight)) return ds::empty_weight();
  if (ds::weight_is_full(weight)) return ds::full_weight();
  if (summary.tsid_identity && summary.token_identity) return weight;
  if (summary.tsid_identity) {
    ds::WeightEntryList list;
    for (const ds::WeightEntry& e : weight->entries()) {
      TokenSet image = remapped_token_set(e.tokens, summary.token_runs, first, second);
      // An image with no token left has no place in a weight.
      if (!image->empty()) ds::weight_map_insert(list, e.start, e.end, std::move(image));
    }
    return ds::intern_weight(std::move(list));
  }
  std::vector<ds::TsidTokenSet> pairs;
  const std::span<const RemapRun> runs = summary.tsid_runs;
  for (const ds::WeightEntry& e : weight->entries()) {
    TokenSet image =
        summary.token_identity ? e.tokens : remapped_token_set(e.tokens, summary.token_runs, first, second);
    if (image->empty() || e.start > e.end || runs.empty()) continue;
    // One pair per run is enough, since all TSIDs of a run share one target. TSIDs beyond the end
    // of the remap meet no run and drop out.
    for (std::size_t i = first_run_reaching(runs, e.start); i < runs.size() && runs[i].first <= e.end; ++i)
      pairs.emplace_back(runs[i].value, image);
  }
  std::sort(pairs.begin(), pairs.end(), [](const ds::TsidTokenSet& a, const ds::TsidTokenSet& b) {
    return a.first != b.first ? a.first < b.first : a.second.identity() < b.second.identity();
  });
  // When TSIDs merge, several token sets can land on one target and have to be united. Under a
  // permutation distinct source TSIDs keep distinct targets, so the sorted pairs can be inserted
  // directly.
  if (!summary.tsid_permutation) return ds::weight_from_tsid_token_pairs_union(std::move(pairs));
  ds::WeightEntryList list;
  for (ds::TsidTokenSet& p : pairs) ds::weight_map_insert(list, p.first, p.first, std::move(p.second));
  return ds::intern_weight(std::move(list));
}

std::vector<Weight> remap_weight_list(std::span<const Weight> weights, std::span<const std::uint32_t> tsid_remap,
                                      std::span<const std::uint32_t> token_remap) {
  return materialize_remapped_weights(weights, tsid_remap, token_remap).images;
}

// Class i of the map becomes class_remap[i]. With class_remap [1, 0, 1], new class 1 gets the
// originals of old class 0 followed by those of old class 2, and the representative of old class
// 0. A new class that receives nothing keeps an empty list and UNMAPPED.
void remap_class_map(ClassMap& map, std::span<const std::uint32_t> class_remap, std::uint32_t class_count) {
  const std::size_t r = class_remap.size();
  for (std::uint32_t& v : map.original_to_internal)
    if (v != id_map_and_terminal_dwa::UNMAPPED && v < r) v = class_remap[v];
  std::vector<std::vector<std::uint32_t>> old_lists = std::move(map.internal_to_originals);
  std::vector<std::uint32_t> old_reps = std::move(map.representatives);
  // Sizes are summed first so that each merged list is allocated once.
  std::vector<std::size_t> sizes(class_count, 0);
  for (std::size_t i = 0; i < old_lists.size() && i < r; ++i)
    if (class_remap[i] < class_count) sizes[class_remap[i]] += old_lists[i].size();
  std::vector<std::vector<std::uint32_t>> lists(class_count);
  for (std::uint32_t j = 0; j < class_count; ++j) lists[j].reserve(sizes[j]);
  std::vector<std::uint32_t> reps(class_count, id_map_and_terminal_dwa::UNMAPPED);
  for (std::size_t i = 0; i < old_lists.size() && i < r; ++i) {
    const std::uint32_t j = class_remap[i];
    if (j >= class_count) continue;
    lists[j].insert(lists[j].end(), old_lists[i].begin(), old_lists[i].end());
    // Old classes are visited in ascending order, so the smallest old id that maps to j supplies
    // its representative.
    if (reps[j] == id_map_and_terminal_dwa::UNMAPPED) {
      if (i >= old_reps.size()) internal_stop("index out of range: old class beyond the representatives");
      reps[j] = old_reps[i];
    }
  }
  map.internal_to_originals = std::move(lists);
  map.representatives = std::move(reps);
}

// Returns the id of an equal signature or assigns the next one. A key only selects a bucket, and
// the full comparison decides, so a collision cannot merge two classes. Equal signatures must come
// with equal keys, or they would get two ids.
std::uint32_t intern_signature(std::span<const std::uint64_t> signature, std::uint64_t key, SignatureMap& map,
                               std::uint32_t& counter) {
  auto& list = map[key];
  for (const auto& [sig, id] : list)
    if (sig.size() == signature.size() && std::equal(sig.begin(), sig.end(), signature.begin())) return id;
  const std::uint32_t id = counter++;
  list.emplace_back(std::vector<std::uint64_t>(signature.begin(), signature.end()), id);
  return id;
}

// Counts (range, run) meetings on top of `start`; a run touched by two ranges counts twice. The
// result only feeds the profile line of remap_token_sets.
std::uint64_t count_overlapping_runs(const SourceTokenSets& sets, const RemapSummary& summary, std::uint64_t start) {
  const std::span<const RemapRun> runs = summary.token_runs;
  for (const auto& entry : sets)
    for (const ds::TokenRange& r : entry.second->ranges()) {
      if (r.start > r.end) continue;
      for (std::size_t i = first_run_reaching(runs, r.start); i < runs.size() && runs[i].first <= r.end; ++i) ++start;
    }
  return start;
}

// Two tokens share a class exactly when the same token sets hold them. The choice among the three
// methods affects time and memory, not the classes.
TokenMerge exact_token_merge_sweep(std::span<const Weight> weights, std::size_t token_count) {
  const std::size_t n = token_count;
  if (n == 0) return {};
  const SourceTokenSets sets = collect_token_sets(weights, nullptr);
  // Rounds up to whole words: 64 sets need one word, 65 need two, and no sets need none.
  const std::size_t words = (sets.size() + 63) / 64;
  if (words > 1) {
    // Only a valid text that reads as off asks for the matrix.
    const std::optional<std::string> value = platform::read_setting_fresh("QUARVEL_EXACT_TOKEN_MERGE_SWEEP");
    const bool matrix = value && platform::is_valid_utf8(*value) && !switch_value_on(value);
    // A matrix too large to hold falls back to the sweep: same classes.
    if (matrix && static_cast<std::uint64_t>(n) <= kMaxSignatureMatrixWords / words)
      return signature_matrix(sets, n, words);
  }
  std::vector<MergeEvent> events;
  for (std::size_t j = 0; j < sets.size(); ++j) push_events(events, *sets[j].second, j, n);
  // No set holds any token, so nothing tells tokens apart and all of them share class 0.
  if (events.empty()) return {Remap(n, 0), 1};
  return words <= 1 ? single_word_sweep(events, n) : multi_word_sweep(events, n, words);
}

// Translates each distinct token set once, ahead of the weights that share it. Sets found in
// `known` are left out of the returned table, so their images have to be looked up there. With
// unchanged tokens the table stays empty.
TokenSetTable remap_token_sets(std::span<const Weight> weights, const RemapSummary& summary,
                               const TokenSetTable& known) {
  TokenSetTable table;
  if (summary.token_identity) return table;
  const SourceTokenSets sets = collect_token_sets(weights, &known);
  const bool profiling = env_switch("QUARVEL_PROFILE_COMPILE");
  std::uint64_t source_ranges = 0, overlap_runs = 0;
  auto t0 = std::chrono::steady_clock::now();
  if (profiling) {
    for (const auto& entry : sets) source_ranges += entry.second->range_count();
    overlap_runs = count_overlapping_runs(sets, summary, 0);
    // The clock restarts so that the counting done for the profile is not part of remap_ms.
    t0 = std::chrono::steady_clock::now();
  }
  // Each task writes only its own slot, so the vector needs no lock, but intern_token_set is
  // called from several threads at once. The hash table is filled afterwards on one thread.
  std::vector<TokenSet> images(sets.size());
  auto translate = [&](std::size_t i) {
    images[i] = ds::intern_token_set(token_set_image(*sets[i].second, summary.token_runs));
  };
  if (pipeline::current_pool_thread_count() <= 1 || sets.size() < 2) {
    for (std::size_t i = 0; i < sets.size(); ++i) translate(i);
  } else {
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, sets.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) translate(i);
    });
  }
  table.reserve(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) table.emplace(sets[i].first, std::move(images[i]));
  if (profiling) {
    std::uint64_t output_ranges = 0;
    for (const auto& [key, image] : table) output_ranges += image->range_count();
    platform::profile_linef("mapped_compaction_token_remap",
                 "token_sets=%zu source_ranges=%llu perm_runs=%zu "
                 "overlap_runs=%llu output_ranges=%llu remap_ms=%.3f",
                 sets.size(), static_cast<unsigned long long>(source_ranges), summary.token_runs.size(),
                 static_cast<unsigned long long>(overlap_runs), static_cast<unsigned long long>(output_ranges),
                 ms_since(t0));
  }
  return table;
}

// Translates each weight with the given table of token-set images, which must have been built for
// the same token_remap. Each source weight gets an entry in remaps.weights, while `images` lists
// each distinct result once, in order of its first source.
MaterializedWeights materialize_remapped_weights_with_table(std::span<const Weight> weights,
                                                            std::span<const std::uint32_t> tsid_remap,
                                                            std::span<const std::uint32_t> token_remap,
                                                            TokenSetTable table) {
  const RemapSummary summary = summarize_remaps(tsid_remap, token_remap);
  const TokenSetTable none;
  MaterializedWeights out;
  platform::FlatHashSet<const ds::WeightContent*> seen;
  for (const Weight& w : weights) {
    Weight image = remap_weight(w, summary, none, table);
    // Interned weights are compared by address, so sources that became equal add one image.
    if (seen.insert(image.get()).second) out.images.push_back(image);
    out.remaps.weights.emplace(w.get(), std::move(image));
  }
  // The table is handed over only after the loop, because remap_weight reads it for each weight.
  out.remaps.token_sets = std::move(table);
  return out;
}

MaterializedWeights materialize_remapped_weights(std::span<const Weight> weights,
                                                 std::span<const std::uint32_t> tsid_remap,
                                                 std::span<const std::uint32_t> token_remap) {
  TokenSetTable table = remap_token_sets(weights, summarize_remaps(tsid_remap, token_remap), TokenSetTable{});
  return materialize_remapped_weights_with_table(weights, tsid_remap, token_remap, std::move(table));
}

// Drops duplicates twice: by address before the translation, to save work, and by the ranges of
// the image after it, because different source sets can become equal once tokens merge. With
// tokens 1 and 2 both mapped to 1, the sets {1} and {2} give one image.
std::vector<RangeSet> distinct_token_set_images(std::span<const Weight> weights,
                                                std::span<const std::uint32_t> token_remap) {
  // The run list depends on the token map only: built once for all sets.
  const std::vector<RemapRun> runs = build_remap_runs(token_remap);
  platform::FlatHashSet<const RangeSet*> seen_sources;
  platform::FlatHashSet<std::vector<std::pair<std::uint32_t, std::uint32_t>>> seen_images;
  std::vector<RangeSet> out;
  for (const Weight& w : weights) {
    if (skipped_weight(w)) continue;
    for (const ds::WeightEntry& e : w->entries()) {
      // A source set repeats its image, which the content set would drop.
      if (!seen_sources.insert(e.tokens.get()).second) continue;
      RangeSet image = token_set_image(*e.tokens, runs);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
      key.reserve(image.range_count());
      for (const ds::TokenRange& r : image.ranges()) key.emplace_back(r.start, r.end);
      if (seen_images.insert(std::move(key)).second) out.push_back(std::move(image));
    }
  }
  return out;
}

}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
