/*
 * Turns lexer states grouped into TSIDs into a two-state DWA by regrouping token rank ranges: key
 * state to signature, signature row to TSID, TSID to terminal group, group to weight. The key map
 * decides which states are read for which TSIDs, so a state needed by several TSIDs is read once.
 * Ranges come from the reused profiles or from the walk cache and become interned token sets
 * before the TSID merge, which compares them by address. That merge may rewrite the class map and
 * rows in place, so earlier steps use old TSID numbers and later steps new ones.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_dwa_assembly.hpp"

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include "platform/flat_hash.hpp"

#include <algorithm>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l1/bucket_walk.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_jobs.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_signatures.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/tsid_profile_merge.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "ds/weight.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

using ProfileKeyTsids = absl::btree_map<std::uint32_t, std::vector<std::uint32_t>>;

// The ranks that land on one signature within one profile or one first-byte walk. The range list
// is held through a shared pointer, so many keys can read the same entry.
struct IndexedProfileEntry {
  SharedRankRanges ranges;
  std::uint32_t signature_id = 0;
  std::uint64_t hash = 0;
  std::uint64_t range_count = 0;
};
using IndexedEntries = std::vector<IndexedProfileEntry>;

IndexedProfileEntry indexed_entry(std::uint32_t signature, SharedRankRanges ranges) {
  // Hash and count are taken first, because the return statement moves the pointer they are read
  // through.
  const std::uint64_t hash = rank_ranges_hash(*ranges);
  const std::uint64_t count = ranges->size();
  return {std::move(ranges), signature, hash, count};
}

// Gathers the runs of one walk by signature, in order of first appearance. Runs 0-2 for signature
// 5, 3-3 for 7 and 4-6 for 5 give entry 5 with 0-2 and 4-6, then entry 7 with 3-3.
IndexedEntries indexed_from_runs(const SignatureRuns& runs) {
  std::vector<std::vector<RankRange>> ranges;
  std::vector<std::uint32_t> signatures;
  platform::FlatHashMap<std::uint32_t, std::size_t> slot;
  for (const SignatureRun& r : runs) {
    // The size before the append is the index the new list will get, so the map and both vectors
    // stay in step.
    auto [it, fresh] = slot.try_emplace(r.signature, ranges.size());
    if (fresh) {
      ranges.emplace_back();
      signatures.push_back(r.signature);
    }
    ranges[it->second].push_back({r.first, r.last});
  }
  IndexedEntries entries;
  for (std::size_t i = 0; i < ranges.size(); ++i)
    entries.push_back(indexed_entry(signatures[i], std::make_shared<const std::vector<RankRange>>(std::move(ranges[i]))));
  return entries;
}

// Maps each lexer state that has to be read to the TSIDs that take its result. If TSID 3 holds
// state 0 of a dispatch lexer with roots 4 and 9, keys 4 and 9 both list 3; if 4 also represents
// TSID 1, without reuse, key 4 lists 1 and 3.
ProfileKeyTsids build_profile_key_tsids(const automata::lexer::DFA& lexer, const ClassMap& classes,
                                        const L1ExactProfileReuse* reuse) {
  const bool dispatch = is_structured_dispatch(lexer);
  // Reused profiles of a dispatch lexer are looked up under their own representatives, not those
  // of the current classes, so keys must be translated through that list. If the list is absent it
  // counts as empty, and the range checks below stop the build.
  const bool pre_isolation = reuse != nullptr && dispatch;
  const std::vector<std::uint32_t> empty;
  const std::vector<std::uint32_t>& profile_reps =
      pre_isolation && reuse->profile_representatives ? *reuse->profile_representatives : empty;
  ProfileKeyTsids keys;
  for (std::uint32_t t = 0; t < classes.class_count(); ++t) {
    const auto& members = classes.internal_to_originals[t];
    // All members are searched, because the class that holds state 0 may be represented by another
    // state.
    const bool holds_start = dispatch && std::find(members.begin(), members.end(), 0u) != members.end();
    if (holds_start) {
      for (std::uint32_t root : lexer.states[0].epsilon_targets) {
        std::uint32_t key = root;
        if (pre_isolation) {
          const std::uint32_t s = classes.class_of(root);
          if (s == UNMAPPED) internal_stop("deterministic dispatch root missing from L1 tokenizer-state map");
          if (s >= profile_reps.size()) internal_stop("dispatch root refers to post-isolation-only L1 TSID");
          key = profile_reps[s];
        }
        keys[key].push_back(t);
      }
    } else {
      std::uint32_t key = classes.representatives[t];
      if (pre_isolation) {
        if (t >= profile_reps.size())
          internal_stop("ordinary structured-dispatch TSID missing pre-isolation profile representative");
        key = profile_reps[t];
      }
      if (key == UNMAPPED) continue;  // a TSID without members reads no tokens
      keys[key].push_back(t);
    }
  }
  // Two roots of the same class translate to one key and push the TSID twice. Removing repeats
  // keeps the same token set from entering a row twice for that TSID.
  for (auto& [key, tsids] : keys) {
    std::sort(tsids.begin(), tsids.end());
    tsids.erase(std::unique(tsids.begin(), tsids.end()), tsids.end());
  }
  return keys;
}

// The walk of every (first byte, state reached from a key by it).
platform::FlatHashMap<std::uint64_t, IndexedEntries> build_indexed_walk_cache(
    const OrderedVocab& vocab, const ProfileKeyTsids& keys, std::span<const std::uint32_t> dense,
    const L1TerminalSignatures& signatures) {
  // Both lists run in parallel: one job walks the bucket of bytes[i] from all states in
  // states_of_byte[i].
  std::vector<std::uint8_t> bytes;
  std::vector<std::vector<std::uint32_t>> states_of_byte;
  for (int b = 0; b < 256; ++b) {
    if (vocab.bucket_ranks[b].empty()) continue;
    // Keys that move to the same state on this byte share one walk. The sorted set also fixes the
    // positions that results[i][j] is matched by later.
    absl::btree_set<std::uint32_t> targets;
    for (const auto& [key, tsids] : keys) {
      // The table has 256 entries per state, so state 3 on byte 97 is entry 3 * 256 + 97 = 865.
      // The key is widened first so that the product can't overflow 32 bits.
      const std::size_t index = std::size_t{key} * 256 + b;
      if (index >= dense.size()) internal_stop("L1 profile key beyond the dense transition table");
      if (dense[index] != NO_STATE) targets.insert(dense[index]);
    }
    if (targets.empty()) continue;
    bytes.push_back(static_cast<std::uint8_t>(b));
    states_of_byte.emplace_back(targets.begin(), targets.end());
  }
  const BucketWalkInputs walk{&vocab, *signatures.state_signature_ids, dense, {}};
  std::vector<std::vector<SignatureRuns>> results(bytes.size());
  run_l1_jobs(bytes.size(), [&](std::size_t i) { results[i] = walk_bucket_runs(walk, bytes[i], states_of_byte[i]); });
  // The map is filled after the jobs have ended, so no job writes to it. Walks without runs are
  // left out, and key_contributions reads a missing pair as no tokens.
  platform::FlatHashMap<std::uint64_t, IndexedEntries> cache;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    for (std::size_t j = 0; j < states_of_byte[i].size(); ++j)
      if (!results[i][j].empty())
        cache.emplace(first_byte_target_key(bytes[i], states_of_byte[i][j]), indexed_from_runs(results[i][j]));
  return cache;
}

// Ranges collected for one signature from several buckets or profiles; they are appended as they
// come and joined later, when the token set is made.
struct Slot {
  std::uint32_t signature = 0;
  std::vector<RankRange> ranges;
};

// Per key state: per signature the ranks landing there, in rank order.
std::vector<Slot> key_contributions(std::uint32_t key, const std::vector<RankRange>& empty_ranges,
                                    const std::vector<std::uint32_t>& signature_of_state,
                                    const L1ExactProfileReuse* reuse, const std::vector<IndexedEntries>* by_profile,
                                    const platform::FlatHashMap<std::uint64_t, IndexedEntries>* walk_cache,
                                    const OrderedVocab& vocab, std::span<const std::uint32_t> dense) {
  std::vector<Slot> slots;
  platform::FlatHashMap<std::uint32_t, std::size_t> slot_of;
  // Slots keep the order in which signatures first appear, so the result doesn't follow the order
  // of the hash map, which serves for lookup alone.
  auto add = [&](std::uint32_t signature, const std::vector<RankRange>& ranges) {
    auto [it, fresh] = slot_of.try_emplace(signature, slots.size());
    if (fresh) slots.push_back({signature, {}});
    auto& dst = slots[it->second].ranges;
    dst.insert(dst.end(), ranges.begin(), ranges.end());
  };
  // An empty token takes no first byte, so the bucket loop can't deliver it. A key without a
  // signature can finish no relevant terminal and drops these ranks.
  if (!empty_ranges.empty()) {
    if (key >= signature_of_state.size()) internal_stop("L1 profile key beyond the signature ids");
    if (signature_of_state[key] != NO_SIGNATURE) add(signature_of_state[key], empty_ranges);
  }
  if (reuse != nullptr) {
    auto it = reuse->profile_ids_by_representative.find(key);
    if (it == reuse->profile_ids_by_representative.end())
      internal_stop("exact L1 profile reuse missing id-map representative");
    for (std::uint32_t id : *it->second) {
      // Id 0 stands for a profile that contributes nothing, so it is skipped even before the
      // indexed profiles are required to exist.
      if (id == 0) continue;
      if (by_profile == nullptr) internal_stop("missing indexed exact L1 profiles");
      if (id >= by_profile->size()) internal_stop("L1 profile id beyond the indexed profiles");
      for (const IndexedProfileEntry& e : (*by_profile)[id]) add(e.signature_id, *e.ranges);
    }
  } else {
    if (walk_cache == nullptr) internal_stop("missing fallback indexed L1 walk cache");
    for (int b = 0; b < 256; ++b) {
      if (vocab.bucket_ranks[b].empty()) continue;
      const std::size_t index = std::size_t{key} * 256 + b;
      if (index >= dense.size()) internal_stop("L1 profile key beyond the dense transition table");
      // Without a move on b, no token that starts with b can be read from this key.
      if (dense[index] == NO_STATE) continue;
      auto it = walk_cache->find(first_byte_target_key(static_cast<std::uint8_t>(b), dense[index]));
      if (it == walk_cache->end()) continue;
      for (const IndexedProfileEntry& e : it->second) add(e.signature_id, *e.ranges);
    }
  }
  return slots;
}

// Per TSID: per terminal group the union of the token sets of the
// signatures that contain the group.
std::vector<std::pair<std::uint32_t, ds::TokenSet>> tsid_group_token_sets(
    const std::vector<std::pair<std::uint32_t, ds::TokenSet>>& seeds,
    const std::vector<std::vector<std::uint32_t>>& groups_of_signature, bool share_single) {
  // Inverts the seeds: for each group, the positions of the seeds whose signature contains it.
  // With seeds for signatures 2 and 5, where 2 has groups 0 and 1 and 5 has group 1, group 0 gets
  // the first seed and group 1 the union of both.
  absl::btree_map<std::uint32_t, std::vector<std::size_t>> seeds_of_group;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (seeds[i].first >= groups_of_signature.size()) internal_stop("L1 seed signature beyond the signatures");
    for (std::uint32_t g : groups_of_signature[seeds[i].first]) seeds_of_group[g].push_back(i);
  }
  // Groups found in all seeds have the same union, so it is built for the first of them and handed
  // to the rest.
  std::optional<ds::TokenSet> full;
  std::vector<std::pair<std::uint32_t, ds::TokenSet>> out;
  for (const auto& [g, indices] : seeds_of_group) {
    // The union of one set is that set, so it can be passed on as it is. Rebuilding it from its
    // ranges gives the same interned set, so the switch changes the work and not the result.
    if (share_single && indices.size() == 1) {
      out.emplace_back(g, seeds[indices[0]].second);
      continue;
    }
    const bool all = indices.size() == seeds.size();
    if (all && full) {
      out.emplace_back(g, *full);
      continue;
    }
    std::vector<RankRange> ranges;
    for (std::size_t i : indices)
      for (const auto& r : seeds[i].second->ranges()) ranges.push_back({r.start, r.end});
    std::optional<ds::TokenSet> set = token_set_from_ranges(ranges);
    if (!set) continue;
    if (all) full = *set;
    out.emplace_back(g, *set);
  }
  return out;
}

}  // namespace

// An absent result stands for no tokens, which lets callers leave the entry out instead of storing
// an empty set.
std::optional<ds::TokenSet> token_set_from_ranges(std::span<const RankRange> ranges) {
  if (ranges.empty()) return std::nullopt;
  std::vector<ds::RangeSet::Range> list;
  list.reserve(ranges.size());
  for (const auto& [start, end] : ranges) list.push_back({start, end});
  return ds::intern_token_set(ds::RangeSet::from_ranges(list));
}

// The bound of each root is tested before its state is read, so a target outside the lexer gives
// false. An epsilon edge from state 0 back to itself also gives false, since state 0 has epsilon
// targets.
bool is_structured_dispatch(const automata::lexer::DFA& lexer) {
  if (lexer.states.empty()) return false;
  const automata::lexer::DfaState& start = lexer.states[0];
  if (!start.transitions.empty() || start.epsilon_targets.size() < 2) return false;
  for (std::uint32_t root : start.epsilon_targets)
    if (root >= lexer.state_count() || !lexer.states[root].epsilon_targets.empty()) return false;
  return true;
}

// A label listed in two entries would keep the later weight, because the assignment overwrites.
// The assembly passes disjoint terminal groups, so each label is set once there.
std::optional<automata::Dwa> two_state_terminal_dwa(
    const std::vector<std::pair<std::vector<std::uint32_t>, automata::Weight>>& labelled_weights) {
  automata::Dwa dwa;
  dwa.states.resize(2);
  dwa.start_state = 0;
  dwa.states[1].final_weight = ds::full_weight();
  for (const auto& [labels, weight] : labelled_weights)
    for (std::uint32_t label : labels) dwa.states[0].transitions[label] = automata::WeightedTarget{1, weight};
  if (dwa.states[0].transitions.empty()) return std::nullopt;
  return dwa;
}

// The flag is true whenever the pool has several threads, yet the overload below goes sequential
// just on a one-thread pool. The setting therefore decides for that pool alone.
std::optional<L1TerminalAssembly> assemble_l1_terminal_dwa(const automata::lexer::DFA& lexer, const OrderedVocab& vocab,
                                                           ClassMap& state_classes, std::uint32_t terminal_count,
                                                           std::span<const std::uint8_t> relevant,
                                                           std::span<const std::uint32_t> dense,
                                                           const L1ExactProfileReuse* reuse) {
  return assemble_l1_terminal_dwa(lexer, vocab, state_classes, terminal_count, relevant, dense, reuse,
                                  !l1_pool_is_single_threaded() || l1_sequential_group_assembly());
}

std::optional<L1TerminalAssembly> assemble_l1_terminal_dwa(const automata::lexer::DFA& lexer, const OrderedVocab& vocab,
                                                           ClassMap& state_classes, std::uint32_t terminal_count,
                                                           std::span<const std::uint8_t> relevant,
                                                           std::span<const std::uint32_t> dense,
                                                           const L1ExactProfileReuse* reuse, bool sequential) {
  // With no vocabulary entries the function leaves before the class map is touched.
  if (vocab.entries->empty()) return std::nullopt;
  const bool profiling = compile_profiling_enabled();
  L1TerminalAssembly out;
  L1Clock::time_point mark = L1Clock::now();
  const L1Clock::time_point start = mark;
  // Returns the time since the last mark and moves the mark, so each figure covers the steps since
  // the previous call. A step moved across a lap is counted under another figure.
  auto lap = [&] {
    const double ms = l1_ms_since(mark);
    mark = L1Clock::now();
    return ms;
  };

  const ProfileKeyTsids keys = build_profile_key_tsids(lexer, state_classes, reuse);
  out.state_seed_ms = lap();
  // Profile groups carry signature ids that index the list they were made with, so reused profiles
  // must be paired with the reused signatures.
  const L1TerminalSignatures signatures =
      reuse != nullptr ? reuse->terminal_signatures : compute_l1_terminal_signatures(lexer, relevant);
  if (!signatures.state_signature_ids || !signatures.signatures) internal_stop("missing fallback L1 terminal signatures");
  const L1Clock::time_point collection = L1Clock::now();

  // Indexed profiles: the reused ones by profile id, or the walk cache.
  std::vector<IndexedEntries> by_profile;
  platform::FlatHashMap<std::uint64_t, IndexedEntries> walk_cache;
  // The walk needs the keys, since they supply the states each first byte starts from. With reuse
  // the dense table isn't read at all.
  if (reuse == nullptr) walk_cache = build_indexed_walk_cache(vocab, keys, dense, signatures);
  const L1Clock::time_point index_start = L1Clock::now();
  if (reuse != nullptr) {
    by_profile.reserve(reuse->indexed_profiles.size());
    // The position in by_profile is the profile id, so a list is added for an empty profile too;
    // skipping one would shift the ids after it.
    for (const FrozenProfile& p : reuse->indexed_profiles) {
      IndexedEntries& entries = by_profile.emplace_back();
      for (const ProfileGroup& g : *p) entries.push_back(indexed_entry(g.signature_id, g.ranges));
    }
  }
  if (profiling)
    platform::profile_line("l1_indexed_walk_cache",
                           "targets=" + std::to_string(reuse != nullptr ? by_profile.size() : walk_cache.size()) +
                               " total_ms=" + platform::format_ms(l1_ms_since(index_start)));

  std::vector<RankRange> empty_ranges;
  // Folds neighbouring ranks into ranges: 0, 1, 2, 5 become 0-2 and 5-5. The ranks must ascend,
  // since just the end of the last range is moved, not its start.
  for (std::uint32_t r : vocab.empty_token_ranks) {
    if (!empty_ranges.empty() && r <= empty_ranges.back().second + 1)
      empty_ranges.back().second = std::max(empty_ranges.back().second, r);
    else
      empty_ranges.push_back({r, r});
  }

  // Contributions per key, one token set per (key, signature).
  std::vector<const std::pair<const std::uint32_t, std::vector<std::uint32_t>>*> entries;
  // Jobs need the keys by index, which the tree doesn't offer. These pointers hold as long as the
  // map isn't changed.
  for (const auto& entry : keys) entries.push_back(&entry);
  std::vector<std::vector<std::pair<std::uint32_t, ds::TokenSet>>> key_sets(entries.size());
  mark = L1Clock::now();
  const double start_collect_ms = l1_ms_since(collection);
  // Each job writes to key_sets[i] alone, and the rows are filled afterwards in key order, so
  // thread timing can't reorder them.
  run_l1_jobs(entries.size(), [&](std::size_t i) {
    const auto slots = key_contributions(entries[i]->first, empty_ranges, *signatures.state_signature_ids, reuse,
                                         reuse != nullptr ? &by_profile : nullptr,
                                         reuse == nullptr ? &walk_cache : nullptr, vocab, dense);
    for (const Slot& slot : slots)
      if (auto set = token_set_from_ranges(slot.ranges)) key_sets[i].emplace_back(slot.signature, *set);
  });
  const std::size_t signature_count = signatures.signatures->size();
  // One row per signature with (TSID, token set) pairs. A key with TSIDs 1 and 3 puts the same set
  // into the row twice, once for each.
  std::vector<WeightRow> rows(signature_count);
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (const auto& [signature, set] : key_sets[i]) {
      if (signature >= signature_count) internal_stop("L1 contribution signature beyond the signature rows");
      for (std::uint32_t t : entries[i]->second) rows[signature].emplace_back(t, set);
    }
  // A stable sort leaves the entries of a TSID read through several roots in key order, so the
  // merge sees repeatable profiles.
  for (WeightRow& row : rows)
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.token_set_intern_ms = lap();
  // Counted from before the walk cache was built, so the intern time above is part of it.
  out.vocab_tree_traversal_ms = l1_ms_since(collection);

  out.tsid_profile_merge_before = state_classes.class_count();
  out.tsid_profile_merge_after = merge_tsid_profiles(state_classes, rows);
  out.tsid_profile_merge_ms = lap();
  // Taken after the merge, because the rows now name merged TSIDs and the seeds are indexed by
  // them.
  const std::uint32_t tsid_count = state_classes.class_count();

  // Terminal groups: terminals in exactly the same signatures.
  std::vector<std::vector<std::uint32_t>> signatures_of_terminal(terminal_count);
  for (std::uint32_t sig = 0; sig < signature_count; ++sig)
    for (std::uint32_t t : (*signatures.signatures)[sig]) {
      if (t >= terminal_count) internal_stop("L1 signature terminal beyond the terminal count");
      signatures_of_terminal[t].push_back(sig);
    }
  const L1Clock::time_point direct = L1Clock::now();
  mark = direct;
  std::vector<std::uint32_t> terminals;
  for (std::uint32_t t = 0; t < terminal_count; ++t)
    if (!signatures_of_terminal[t].empty()) terminals.push_back(t);
  // Brings terminals with equal signature lists next to each other. With lists {1}, {0,2}, {1} for
  // terminals 0, 1, 2 the order is 1, 0, 2, and the groups are {1} and {0,2}.
  std::sort(terminals.begin(), terminals.end(), [&](std::uint32_t a, std::uint32_t b) {
    return signatures_of_terminal[a] != signatures_of_terminal[b] ? signatures_of_terminal[a] < signatures_of_terminal[b]
                                                                  : a < b;
  });
  std::vector<std::vector<std::uint32_t>> groups;
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    if (i == 0 || signatures_of_terminal[terminals[i]] != signatures_of_terminal[terminals[i - 1]]) groups.emplace_back();
    groups.back().push_back(terminals[i]);
  }
  const double terminal_group_ms = lap();
  // The first terminal speaks for its group, since all members have the same list. In the example
  // above signatures 0 and 2 get group 0 and signature 1 gets group 1.
  std::vector<std::vector<std::uint32_t>> groups_of_signature(signature_count);
  for (std::uint32_t g = 0; g < groups.size(); ++g)
    for (std::uint32_t sig : signatures_of_terminal[groups[g].front()]) groups_of_signature[sig].push_back(g);
  // Turns the rows around, from per signature to per TSID, with signatures ascending within each
  // TSID.
  std::vector<std::vector<std::pair<std::uint32_t, ds::TokenSet>>> seeds(tsid_count);
  for (std::uint32_t sig = 0; sig < signature_count; ++sig) {
    if (groups_of_signature[sig].empty()) continue;
    for (const auto& [tsid, set] : rows[sig]) {
      if (tsid >= tsid_count) internal_stop("L1 seed TSID beyond the TSID count");
      seeds[tsid].emplace_back(sig, set);
    }
  }
  const double contribution_seed_ms = lap(), full_ranges_ms = 0.0;

  std::vector<std::vector<std::pair<std::uint32_t, ds::TokenSet>>> per_tsid(tsid_count);
  auto fill = [&](std::size_t s, bool share_single) {
    if (!seeds[s].empty()) per_tsid[s] = tsid_group_token_sets(seeds[s], groups_of_signature, share_single);
  };
  // Both ways fill per_tsid with the same content; each call writes its own TSID's list, which is
  // what lets the second way run in parallel.
  if (l1_pool_is_single_threaded() && sequential) {
    for (std::size_t s = 0; s < tsid_count; ++s) fill(s, true);
  } else {
    run_l1_jobs(tsid_count, [&](std::size_t s) { fill(s, false); });
  }
  // The outer loop ascends, so the pairs of each group are in TSID order. The sets are moved out,
  // and per_tsid isn't read again.
  std::vector<std::vector<ds::TsidTokenSet>> group_pairs(groups.size());
  for (std::uint32_t s = 0; s < tsid_count; ++s)
    for (auto& [g, set] : per_tsid[s]) group_pairs[g].emplace_back(s, std::move(set));
  const double per_tsid_group_entries_ms = lap();

  std::vector<std::pair<std::vector<std::uint32_t>, automata::Weight>> weights;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (group_pairs[g].empty()) continue;
    automata::Weight w = ds::weight_from_tsid_token_sets(group_pairs[g]);
    // A group whose weight has no entries gets no transition, so its terminals are missing from
    // state 0.
    if (!ds::weight_has_no_entries(w)) weights.emplace_back(groups[g], std::move(w));
  }
  std::optional<automata::Dwa> dwa = two_state_terminal_dwa(weights);
  const double dwa_build_ms = lap();
  // By now state_classes may already hold the merged TSIDs, even though no DWA is returned.
  if (!dwa) return std::nullopt;
  out.dwa = std::move(*dwa);
  out.direct_terminal_dwa_ms = l1_ms_since(direct);
  if (profiling)
    platform::profile_line(
        "l1_terminal_assembly",
        "start_collect_ms=" + platform::format_ms(start_collect_ms) +
            " token_intern_ms=" + platform::format_ms(out.token_set_intern_ms) +
            " full_ranges_ms=" + platform::format_ms(full_ranges_ms) +
            " terminal_group_ms=" + platform::format_ms(terminal_group_ms) +
            " contribution_seed_ms=" + platform::format_ms(contribution_seed_ms) +
            " per_tsid_group_entries_ms=" + platform::format_ms(per_tsid_group_entries_ms) +
            " group_weight_entries_ms=0.000 dwa_build_ms=" + platform::format_ms(dwa_build_ms) +
            " total_direct_ms=" + platform::format_ms(out.direct_terminal_dwa_ms));
  static_cast<void>(start);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
