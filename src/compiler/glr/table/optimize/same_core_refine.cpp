/*
 * Splits equal-core classes by signing each state's rows under the current classes and regrouping
 * states whose signatures match, round after round until nothing changes, then renumbers the table
 * to one state per class. The class array maps a state to the smallest member of its class. A
 * round reads the old array and writes a copy, so states can be signed in parallel. Signatures
 * keep the starting core class, which stops states with different cores from ever being grouped.
 * The table itself must stay unchanged until the rounds are over.
 */
#include "compiler/glr/table/optimize/same_core_refine.hpp"

#include <algorithm>
#include <map>

#include "platform/flat_hash.hpp"

#include "compiler/glr/table/build_profile.hpp"
#include "compiler/glr/table/lr1_table.hpp"
#include "compiler/glr/table/optimize/table_renumber.hpp"
#include "compiler/glr/table/parallel_map.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::glr {

namespace {

// Above this many states an iteration signs them on the pool.
constexpr std::size_t SAME_CORE_PARALLEL_SIGNING_THRESHOLD = 255;

// The hash only picks a bucket; the other fields decide equality. The advance row is not copied
// here but read from the table through `state`.
struct RefineSignature {
  std::uint32_t state = 0;
  std::uint64_t hash = 0;
  std::vector<std::pair<std::uint32_t, Action>> actions;
  std::vector<GotoEntry> gotos;
  std::uint32_t core_class = 0;
};

// try_emplace keeps the index stored first, so each class is named by its smallest state: cores A,
// B, A give 0, 1, 0.
std::vector<std::uint32_t> initial_core_classes(const std::vector<std::vector<LR1ItemCore>>& cores) {
  std::map<std::vector<LR1ItemCore>, std::uint32_t> first_seen;
  std::vector<std::uint32_t> classes(cores.size());
  for (std::size_t s = 0; s < cores.size(); ++s) {
    classes[s] = first_seen.try_emplace(cores[s], static_cast<std::uint32_t>(s)).first->second;
  }
  return classes;
}

// Class name -> members (name first, then ascending), for classes of two or more.
std::map<std::uint32_t, std::vector<std::uint32_t>> multi_member_classes(const std::vector<std::uint32_t>& classes) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> members;
  for (std::uint32_t s = 0; s < classes.size(); ++s) members[classes[s]].push_back(s);
  for (auto it = members.begin(); it != members.end();) {
    // erase returns the entry after the removed one, so either branch advances exactly once.
    it = it->second.size() < 2 ? members.erase(it) : std::next(it);
  }
  return members;
}

// Both lists are sorted after remapping, so the storage order of a row reaches neither the hash
// nor the comparison.
RefineSignature sign_state(const GLRTable& table, std::uint32_t s, const std::vector<std::uint32_t>& classes,
                           const std::vector<std::uint32_t>& core_classes, bool has_advance) {
  RefineSignature sig;
  sig.state = s;
  sig.core_class = core_classes[s];
  for_each_row_action(table.action_rows[s],
                      [&](std::uint32_t t, const Action& a) { sig.actions.emplace_back(t, action_to_classes(a, classes)); });
  std::sort(sig.actions.begin(), sig.actions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  sig.gotos = remap_goto_entries(table.goto_rows[s], classes);
  std::sort(sig.gotos.begin(), sig.gotos.end());

  platform::MultiplicativeHasher h;
  h.add_word(sig.core_class);
  // The length goes in ahead of each run of entries, so that the end of one run cannot be read as
  // the start of the next.
  h.add_word(sig.actions.size());
  for (const auto& [t, a] : sig.actions) {
    h.add_word(t);
    h.add_word(action_hash(a));
  }
  h.add_word(sig.gotos.size());
  for (const GotoEntry& g : sig.gotos) {
    h.add_word(g.nonterminal);
    h.add_word(g.target);
    h.add_word(g.replace);
  }
  if (has_advance) {
    const BitSet& row = table.advance_rows[s];
    h.add_word(row.words.size());
    for (std::uint64_t w : row.words) h.add_word(w);
    h.add_word(row.len);
  }
  sig.hash = h.finish();
  return sig;
}

// Full comparison behind the hash: a collision costs an extra check but cannot merge states whose
// rows differ.
bool same_signature(const GLRTable& table, const RefineSignature& a, const RefineSignature& b, bool has_advance) {
  return a.core_class == b.core_class && a.actions == b.actions && a.gotos == b.gotos &&
         (!has_advance || table.advance_rows[a.state] == table.advance_rows[b.state]);
}

void print_iteration_line(std::size_t iteration, const GLRTable& table, std::size_t active, double core_classes_ms,
                          const std::vector<std::uint32_t>& classes, std::uint64_t action_entries,
                          std::uint64_t goto_entries, bool changed, double elapsed_ms) {
  // Each class removes all its members but one from the count: classes 0, 1, 0, 0, 4 hold one
  // class of three, so 5 - 2 = 3 partitions.
  std::size_t unique = table.num_states;
  for (const auto& [name, members] : multi_member_classes(classes)) unique -= members.size() - 1;
  platform::profile_line(
      "same_core_refine",
      "iteration=" + std::to_string(iteration) + " states=" + std::to_string(table.num_states) +
          " active_states=" + std::to_string(active) + " core_classes_ms=" + platform::format_ms(core_classes_ms) +
          " unique_partitions=" + std::to_string(unique) + " action_entries=" + std::to_string(action_entries) +
          " goto_entries=" + std::to_string(goto_entries) + " changed=" + platform::format_bool(changed) +
          " elapsed_ms=" + platform::format_ms(elapsed_ms));
}

}  // namespace

GLRTable same_core_refine(GLRTable table, const std::vector<std::vector<LR1ItemCore>>& cores, tbb::task_arena* pool) {
  const std::optional<std::string> detail_text = platform::read_setting_fresh("QUARVEL_PROFILE_GLR_CORE_MERGE_DETAIL");
  const bool detail = detail_text && *detail_text == "1";
  // Everything below indexes the cores and both row lists by state number, so their sizes must
  // agree first.
  if (cores.size() != table.num_states || table.action_rows.size() != table.num_states ||
      table.goto_rows.size() != table.num_states) {
    internal_stop("same-core refinement: core list and table rows differ from num_states");
  }

  Stopwatch core_clock;
  const std::vector<std::uint32_t> core_classes = initial_core_classes(cores);
  const double core_classes_ms = detail ? core_clock.elapsed_ms() : 0.0;
  // Advance rows take part only when there is one per state; otherwise signing and comparison both
  // skip them.
  const bool has_advance = table.advance_rows.size() == table.num_states;
  std::vector<std::uint32_t> classes = core_classes;

  for (std::size_t iteration = 1;; ++iteration) {
    const auto multi = multi_member_classes(classes);
    // With no class of two or more left, no split is possible; an empty table also leaves here.
    if (multi.empty()) break;
    Stopwatch iteration_clock;
    std::vector<std::uint32_t> active;
    for (const auto& [name, members] : multi) active.insert(active.end(), members.begin(), members.end());
    // Ascending order makes the first state with a given signature the smallest one, which keeps
    // the naming rule when a class splits.
    std::sort(active.begin(), active.end());

    tbb::task_arena* signing_pool = active.size() > SAME_CORE_PARALLEL_SIGNING_THRESHOLD ? pool : nullptr;
    std::vector<RefineSignature> signatures = ordered_parallel_map<RefineSignature>(
        signing_pool, active.size(),
        [&](std::size_t i) { return sign_state(table, active[i], classes, core_classes, has_advance); });

    // States outside `active` are alone in their class and keep their name through this copy.
    // `classes` must stay as it was signed against until the round ends.
    std::vector<std::uint32_t> next = classes;
    platform::FlatHashMap<std::uint64_t, std::vector<std::size_t>> candidates;
    std::uint64_t action_entries = 0;
    std::uint64_t goto_entries = 0;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      const RefineSignature& sig = signatures[i];
      action_entries += sig.actions.size();
      goto_entries += sig.gotos.size();
      std::vector<std::size_t>& bucket = candidates[sig.hash];
      // A bucket holds one index per distinct signature, so a state is compared with
      // representatives only, not with every earlier state.
      auto match = std::find_if(bucket.begin(), bucket.end(), [&](std::size_t c) {
        return same_signature(table, signatures[c], sig, has_advance);
      });
      if (match != bucket.end()) {
        next[sig.state] = signatures[*match].state;
      } else {
        next[sig.state] = sig.state;
        bucket.push_back(i);
      }
    }
    // Names are canonical, so comparing the arrays detects any split. If classes are 0, 0, 0 and
    // state 1 alone differs, `next` is 0, 1, 0 and another round must check whether that split
    // separates other states.
    const bool changed = next != classes;
    if (detail) {
      print_iteration_line(iteration, table, active.size(), core_classes_ms, next, action_entries, goto_entries,
                           changed, iteration_clock.elapsed_ms());
    }
    if (!changed) break;
    classes = std::move(next);
  }

  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> new_numbers(table.num_states, 0);
  // 0xFFFFFFFF marks a class without a number yet. Numbers are given in order of first appearance:
  // classes 0, 1, 0, 3 keep states 0, 1, 3 and map the old states to 0, 1, 0, 2.
  std::vector<std::uint32_t> number_of_class(table.num_states, 0xFFFFFFFFu);
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    if (number_of_class[classes[s]] == 0xFFFFFFFFu) {
      number_of_class[classes[s]] = static_cast<std::uint32_t>(kept.size());
      kept.push_back(s);
    }
    new_numbers[s] = number_of_class[classes[s]];
  }
  if (kept.size() == table.num_states) return table;
  renumber_table(table, kept, new_numbers, std::vector<bool>(table.num_states, false));
  return table;
}

}  // namespace quarvel::compiler::glr
