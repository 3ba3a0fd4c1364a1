#include "compiler/glr/table/optimize/row_merge.hpp"

#include <string>
#include <vector>

#include "compiler/glr/table/build_profile.hpp"
#include "compiler/glr/table/lr1_table.hpp"
#include "compiler/glr/table/optimize/row_merge_incremental.hpp"
#include "compiler/glr/table/optimize/table_renumber.hpp"
#include "compiler/glr/table/parallel_map.hpp"
#include "platform/diagnostics.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::glr {

namespace {

// Below this many classes an iteration signs them on the calling thread.
constexpr std::size_t PARALLEL_SIGNING_THRESHOLD = 255;

using platform::format_bool;
using platform::format_ms;

bool holds_stack_shifts(const Action& a) {
  return std::holds_alternative<Action::StackShifts>(a.kind) ||
         std::holds_alternative<Action::GuardedStackShifts>(a.kind);
}

bool table_without_stack_shifts(const GLRTable& table) {
  for (const ActionRow& row : table.action_rows) {
    bool found = false;
    for_each_row_action(row, [&](std::uint32_t, const Action& a) { found = found || holds_stack_shifts(a); });
    if (found) return false;
  }
  return true;
}

// Kept states are `representatives` (ascending); every state goes to the
// new number `new_numbers[state]`.
void apply_merge(GLRTable& table, const std::vector<std::uint32_t>& representatives,
                 const std::vector<std::uint32_t>& new_numbers) {
  renumber_table(table, representatives, new_numbers, std::vector<bool>(table.num_states, false));
}

void partition_refinement(GLRTable& table, tbb::task_arena* pool, bool detail) {
  const std::uint32_t n = table.num_states;
  const bool has_advance = table_has_advance_rows(table);
  const bool no_stack_shifts = table_without_stack_shifts(table);
  std::vector<std::uint32_t> classes(n);
  std::vector<std::uint32_t> representatives(n);
  for (std::uint32_t s = 0; s < n; ++s) classes[s] = representatives[s] = s;

  for (std::size_t iteration = 1;; ++iteration) {
    Stopwatch clock;
    const std::size_t c = representatives.size();
    const bool exact = iteration == 1 && no_stack_shifts;
    const std::vector<std::uint64_t> signatures = ordered_parallel_map<std::uint64_t>(
        c > PARALLEL_SIGNING_THRESHOLD ? pool : nullptr, c, [&](std::size_t k) {
          const StateRows rows = state_rows(table, representatives[k], has_advance);
          return exact ? row_fingerprint(rows) : state_row_fingerprint(rows, classes);
        });

    platform::FlatHashMap<std::uint64_t, std::uint32_t> first_class;
    platform::FlatHashMap<std::uint64_t, std::vector<std::uint32_t>> collisions;
    std::vector<std::uint32_t> next_representatives;
    std::vector<std::uint32_t> new_class(c);
    std::uint64_t fingerprint_collisions = 0;
    std::uint64_t equality_checks = 0;
    const auto equivalent = [&](std::uint32_t r, std::uint32_t other_class) {
      ++equality_checks;
      return rows_equivalent_under_classes(state_rows(table, r, has_advance),
                                           state_rows(table, next_representatives[other_class], has_advance), classes);
    };
    const auto open_class = [&](std::uint32_t r) {
      next_representatives.push_back(r);
      return static_cast<std::uint32_t>(next_representatives.size() - 1);
    };
    for (std::size_t k = 0; k < c; ++k) {
      const std::uint32_t r = representatives[k];
      const std::uint64_t g = signatures[k];
      const auto first = first_class.find(g);
      if (first == first_class.end()) {
        const std::uint32_t id = open_class(r);
        first_class.emplace(g, id);
        new_class[k] = id;
        continue;
      }
      ++fingerprint_collisions;
      if (equivalent(r, first->second)) {
        new_class[k] = first->second;
        continue;
      }
      std::vector<std::uint32_t>& others = collisions[g];
      std::optional<std::uint32_t> match;
      for (std::uint32_t b : others) {
        if (equivalent(r, b)) {
          match = b;
          break;
        }
      }
      if (!match) {
        match = open_class(r);
        others.push_back(*match);
      }
      new_class[k] = *match;
    }
    const std::size_t next_count = next_representatives.size();
    if (detail) {
      platform::profile_line("row_merge_partition",
                             "iteration=" + std::to_string(iteration) + " states_before=" + std::to_string(c) +
                                 " states_after=" + std::to_string(next_count) +
                                 " fingerprint_collisions=" + std::to_string(fingerprint_collisions) +
                                 " equality_checks=" + std::to_string(equality_checks) +
                                 " refine_ms=" + format_ms(clock.elapsed_ms()));
    }
    if (next_count == c) break;
    for (std::uint32_t& k : classes) k = new_class[k];
    representatives = std::move(next_representatives);
  }
  if (representatives.size() == n) return;

  Stopwatch apply_clock;
  apply_merge(table, representatives, classes);
  if (detail) {
    platform::profile_line("row_merge_partition_apply", "states_before=" + std::to_string(n) +
                                                            " states_after=" + std::to_string(table.num_states) +
                                                            " apply_ms=" + format_ms(apply_clock.elapsed_ms()));
  }
}

void iterative_identical_merge(GLRTable& table, bool detail) {
  for (std::size_t iteration = 1;; ++iteration) {
    const std::uint32_t n = table.num_states;
    Stopwatch scan_clock;
    const bool has_advance = table_has_advance_rows(table);
    std::vector<std::uint32_t> representative(n);
    platform::FlatHashMap<std::uint64_t, std::uint32_t> first_state;
    platform::FlatHashMap<std::uint64_t, std::vector<std::uint32_t>> collisions;
    std::uint64_t fingerprint_collisions = 0;
    std::uint64_t equality_checks = 0;
    std::uint64_t matched_rows = 0;
    for (std::uint32_t s = 0; s < n; ++s) {
      representative[s] = s;
      const StateRows rows = state_rows(table, s, has_advance);
      const std::uint64_t f = row_fingerprint(rows);
      const auto first = first_state.find(f);
      if (first == first_state.end()) {
        first_state.emplace(f, s);
        continue;
      }
      ++fingerprint_collisions;
      const auto identical = [&](std::uint32_t p) {
        ++equality_checks;
        return rows_identical(rows, state_rows(table, p, has_advance));
      };
      std::optional<std::uint32_t> into;
      if (identical(first->second)) {
        into = first->second;
      } else {
        std::vector<std::uint32_t>& others = collisions[f];
        for (std::uint32_t q : others) {
          if (identical(q)) {
            into = q;
            break;
          }
        }
        if (!into) others.push_back(s);
      }
      if (into) {
        representative[s] = *into;
        ++matched_rows;
      }
    }
    const auto line = [&](bool changed, double scan_ms, const std::string& remap_ms) {
      platform::profile_line(
          "row_merge", "iteration=" + std::to_string(iteration) + " states_before=" + std::to_string(n) +
                           " states_after=" + std::to_string(table.num_states) + " changed=" + format_bool(changed) +
                           " fingerprints=" + std::to_string(first_state.size()) +
                           " fingerprint_collisions=" + std::to_string(fingerprint_collisions) +
                           " equality_checks=" + std::to_string(equality_checks) +
                           " matched_rows=" + std::to_string(matched_rows) + " scan_ms=" + format_ms(scan_ms) +
                           " remap_ms=" + remap_ms);
    };
    if (matched_rows == 0) {
      if (detail) line(false, scan_clock.elapsed_ms(), "0.000");
      return;
    }
    const double scan_ms = scan_clock.elapsed_ms();
    Stopwatch remap_clock;
    std::vector<std::uint32_t> kept;
    std::vector<std::uint32_t> new_numbers(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      if (representative[s] == s) {
        new_numbers[s] = static_cast<std::uint32_t>(kept.size());
        kept.push_back(s);
      } else {
        new_numbers[s] = new_numbers[representative[s]];
      }
    }
    apply_merge(table, kept, new_numbers);
    if (detail) line(true, scan_ms, format_ms(remap_clock.elapsed_ms()));
  }
}

}  // namespace

void row_merge(GLRTable& table, tbb::task_arena* pool) {
  const bool detail = row_merge_detail_enabled();
  if (glr_env_flag("QUARVEL_FORCE_ITERATIVE_ROW_MERGE")) {
    iterative_identical_merge(table, detail);
  } else {
    partition_refinement(table, pool, detail);
  }
}

std::uint64_t row_fingerprint(const StateRows& rows) {
  return aggregate_row_fingerprint(
      rows,
      [](std::uint32_t t, const Action& a) {
        platform::MultiplicativeHasher h;
        h.add_word(t);
        h.add_word(action_hash(a));
        return h.finish();
      },
      [](std::uint32_t n, const StateTarget& target) {
        platform::MultiplicativeHasher h;
        h.add_word(n);
        h.add_word(target.target);
        h.add_word(target.replace);
        return h.finish();
      });
}

bool rows_identical(const StateRows& a, const StateRows& b) {
  return rows_match(
      a, b, [](const Action& x, const Action& y) { return x == y; },
      [](const StateTarget& x, const StateTarget& y) { return x == y; });
}

}  // namespace quarvel::compiler::glr
