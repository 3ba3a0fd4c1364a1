/*
 * Merges states whose rows agree once the states they name are replaced by their classes, starting
 * from seed states instead of the whole table. Each state is signed once and filed in a bucket by
 * fingerprint; each round then compares the active representatives with the others in their
 * buckets and joins the equivalent ones. A merge makes the predecessors of the renamed states
 * dirty, and these are signed again in the next round, until a round leaves nothing dirty or
 * merges nothing. The table is only read during the rounds and is rewritten once at the end.
 */
#include "compiler/glr/table/optimize/row_merge_incremental.hpp"

#include <algorithm>
#include <string>

#include <absl/container/btree_set.h>

#include "compiler/glr/table/build_profile.hpp"
#include "compiler/glr/table/optimize/table_renumber.hpp"
#include "compiler/glr/table/parallel_map.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::glr {

namespace {

using platform::format_ms;


// Union-find root with path splitting.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  // Each step points x at its grandparent: with 7→5→3→1, a lookup of 7 returns 1 and leaves 7→3,
  // 5→1 and 3→1.
  while (parent[x] != x) {
    const std::uint32_t next = parent[x];
    parent[x] = parent[next];
    x = next;
  }
  return x;
}

// Inverts the action and goto rows: list s holds, ascending and without repeats, the states whose
// rows name s. Advance rows are not followed.
std::vector<std::vector<std::uint32_t>> predecessor_lists(const GLRTable& table) {
  const std::uint32_t n = table.num_states;
  std::vector<std::vector<std::uint32_t>> predecessors(n);
  std::vector<std::uint32_t> successors;
  const auto add = [&](std::uint32_t s) {
    // Checked here because the successor later indexes the predecessor lists.
    if (s >= n) internal_stop("index out of range: successor " + std::to_string(s) + " of a table of " + std::to_string(n) + " states");
    successors.push_back(s);
  };
  for (std::uint32_t j = 0; j < n; ++j) {
    successors.clear();
    for_each_row_action(table.action_rows[j], [&](std::uint32_t, const Action& a) { for_each_action_state(a, add); });
    table.goto_rows[j].for_each([&](std::uint32_t, const StateTarget& target) { add(target.target); });
    // A row may name a state many times; sorting and dropping repeats enters j once per successor.
    std::sort(successors.begin(), successors.end());
    successors.erase(std::unique(successors.begin(), successors.end()), successors.end());
    for (std::uint32_t s : successors) predecessors[s].push_back(j);
  }
  return predecessors;
}

using Buckets = platform::FlatHashMap<std::uint64_t, std::vector<std::uint32_t>>;

// The fingerprint must be the one the state was filed under, so callers remove a state before
// overwriting its stored fingerprint. An emptied bucket is erased, which makes a missing bucket
// mean that no representative has that fingerprint.
void bucket_remove(Buckets& buckets, std::uint64_t fingerprint, std::uint32_t state, const char* invariant) {
  const auto it = buckets.find(fingerprint);
  if (it == buckets.end()) internal_stop(invariant);
  std::vector<std::uint32_t>& members = it->second;
  members.erase(std::find(members.begin(), members.end(), state));
  if (members.empty()) buckets.erase(it);
}

}  // namespace

// Only the exact text "1" turns the detail lines on; an unset variable or another value leaves
// them off.
bool row_merge_detail_enabled() {
  const std::optional<std::string> text = platform::read_setting_fresh("QUARVEL_PROFILE_GLR_ROW_MERGE_DETAIL");
  return text && *text == "1";
}

// Hashes target states by class, so with classes[9] = 4 a goto to 9 signs like a goto to 4. The
// result goes stale once a state named in the rows changes class. Equal fingerprints only propose
// a pair; the row comparison decides.
std::uint64_t state_row_fingerprint(const StateRows& rows, const std::vector<std::uint32_t>& classes) {
  return aggregate_row_fingerprint(
      rows,
      [&](std::uint32_t t, const Action& a) {
        platform::MultiplicativeHasher h;
        h.add_word(t);
        h.add_word(action_hash_under_classes(a, classes));
        return h.finish();
      },
      [&](std::uint32_t n, const StateTarget& target) {
        platform::MultiplicativeHasher h;
        h.add_word(n);
        h.add_word(class_of_state(classes, target.target));
        h.add_word(target.replace);
        return h.finish();
      });
}

// Returns true only if states were merged and the table renumbered. Two equivalent states are
// found only if one of them is a seed or becomes dirty through a merge.
bool row_merge_incremental(GLRTable& table, const std::vector<std::uint32_t>& seeds, tbb::task_arena* pool) {
  const std::uint32_t n = table.num_states;
  if (n < 2 || seeds.empty()) return false;
  for (std::uint32_t s : seeds)
    if (s >= n) return false;
  const bool detail = row_merge_detail_enabled();
  Stopwatch setup_clock;
  const bool has_advance = table_has_advance_rows(table);
  const std::vector<std::vector<std::uint32_t>> predecessors = predecessor_lists(table);
  const double reverse_ms = setup_clock.elapsed_ms();

  // parent and classes both lead to the smallest state of a class. classes is rewritten for each
  // member at a merge, so hashing and comparing read it without following chains.
  std::vector<std::uint32_t> parent(n);
  std::vector<std::uint32_t> classes(n);
  std::vector<std::vector<std::uint32_t>> members(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    parent[s] = classes[s] = s;
    members[s].push_back(s);
  }
  absl::btree_set<std::uint32_t> dirty(seeds.begin(), seeds.end());
  std::uint32_t live = n;
  // All states are signed, not just the seeds, since a seed may match any state.
  std::vector<std::uint64_t> fingerprints = ordered_parallel_map<std::uint64_t>(
      pool, n, [&](std::size_t s) { return state_row_fingerprint(state_rows(table, static_cast<std::uint32_t>(s), has_advance), classes); });
  Buckets buckets;
  for (std::uint32_t s = 0; s < n; ++s) buckets[fingerprints[s]].push_back(s);
  if (detail) {
    const double total_ms = setup_clock.elapsed_ms();
    platform::profile_line("row_merge_incremental_setup",
                           "states=" + std::to_string(n) + " dirty=" + std::to_string(seeds.size()) +
                               " reverse_ms=" + format_ms(reverse_ms) + " init_ms=" + format_ms(total_ms - reverse_ms) +
                               " total_ms=" + format_ms(total_ms));
  }

  std::uint64_t merged_total = 0;
  for (std::size_t iteration = 1; !dirty.empty(); ++iteration) {
    Stopwatch clock;
    const std::uint32_t live_before = live;
    const std::size_t active_count = dirty.size();
    absl::btree_set<std::uint32_t> active;
    // A state marked dirty may have lost its own merge later in the same round, so it is mapped to
    // its present root here.
    for (std::uint32_t s : dirty) active.insert(find_root(parent, s));
    dirty.clear();
    const auto is_root = [&](std::uint32_t r) { return parent[r] == r; };
    // The first round can use the setup fingerprints, as no class has changed yet.
    if (iteration > 1) {
      for (std::uint32_t r : active) {
        if (!is_root(r)) continue;
        bucket_remove(buckets, fingerprints[r], r, "representative has a fingerprint bucket");
        fingerprints[r] = state_row_fingerprint(state_rows(table, r, has_advance), classes);
        buckets[fingerprints[r]].push_back(r);
      }
    }
    std::uint64_t comparisons = 0;
    // Pairs are collected before merging, so every comparison in a round sees the same classes and
    // no bucket changes while it is being walked.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::uint32_t r : active) {
      if (!is_root(r)) continue;
      const auto bucket = buckets.find(fingerprints[r]);
      if (bucket == buckets.end()) continue;
      for (std::uint32_t m : bucket->second) {
        const std::uint32_t root = find_root(parent, m);
        if (root == r) continue;
        ++comparisons;
        if (rows_equivalent_under_classes(state_rows(table, r, has_advance), state_rows(table, root, has_advance),
                                          classes)) {
          pairs.emplace_back(r, root);
        }
      }
    }
    std::uint64_t merged = 0;
    // Roots are looked up again because earlier pairs may have moved them: for (9,4) then (9,6), 9
    // joins 4 first, then 6 joins 4 through 9's new root. A mirrored pair ends at a == b.
    for (const auto& [x, y] : pairs) {
      const std::uint32_t a = find_root(parent, x);
      const std::uint32_t b = find_root(parent, y);
      if (a == b) continue;
      const std::uint32_t winner = std::min(a, b);
      const std::uint32_t loser = std::max(a, b);
      // Buckets hold representatives only, so the loser leaves before its class is renamed.
      bucket_remove(buckets, fingerprints[loser], loser, "losing representative has a fingerprint bucket");
      for (std::uint32_t member : members[loser]) {
        parent[member] = classes[member] = winner;
        // Only the loser's members change class; rows naming just the winner's members keep valid
        // fingerprints.
        for (std::uint32_t p : predecessors[member]) dirty.insert(find_root(parent, p));
        members[winner].push_back(member);
      }
      members[loser].clear();
      --live;
      ++merged;
    }
    merged_total += merged;
    if (detail) {
      platform::profile_line("row_merge_incremental",
                             "iteration=" + std::to_string(iteration) + " representatives=" + std::to_string(live_before) +
                                 " active=" + std::to_string(active_count) + " comparisons=" + std::to_string(comparisons) +
                                 " merged_groups=" + std::to_string(merged) + " elapsed_ms=" + format_ms(clock.elapsed_ms()));
    }
    if (merged == 0) break;
  }
  if (merged_total == 0) return false;

  Stopwatch apply_clock;
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> number_of_root(n, 0);
  // Roots are numbered in ascending order: classes 0,1,1,3,3 keep states 0, 1 and 3 and give new
  // numbers 0,1,1,2,2.
  for (std::uint32_t s = 0; s < n; ++s) {
    if (parent[s] != s) continue;
    number_of_root[s] = static_cast<std::uint32_t>(kept.size());
    kept.push_back(s);
  }
  std::vector<std::uint32_t> new_numbers(n);
  for (std::uint32_t s = 0; s < n; ++s) new_numbers[s] = number_of_root[classes[s]];
  renumber_table(table, kept, new_numbers, std::vector<bool>(n, false));
  if (detail) {
    platform::profile_line("row_merge_incremental_apply", "states_before=" + std::to_string(n) +
                                                              " states_after=" + std::to_string(table.num_states) +
                                                              " apply_ms=" + format_ms(apply_clock.elapsed_ms()));
  }
  return true;
}

}  // namespace quarvel::compiler::glr
