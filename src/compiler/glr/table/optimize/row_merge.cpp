#include "compiler/glr/table/optimize/row_merge.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "compiler/glr/table/build_profile.hpp"
#include "compiler/glr/table/lr1_table.hpp"
#include "compiler/glr/table/optimize/row_merge_incremental.hpp"
#include "compiler/glr/table/optimize/table_renumber.hpp"
#include "compiler/glr/table/parallel_map.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::glr {

namespace {

// Below this many classes an iteration signs them on the calling thread.
constexpr std::size_t PARALLEL_SIGNING_THRESHOLD = 255;

using platform::format_bool;
using platform::format_ms;

// Every state goes to `representative[state]`, the smallest state of its
// class; the representatives are kept, in their order.
void apply_merge(GLRTable& table, const std::vector<std::uint32_t>& representative) {
  const std::uint32_t n = table.num_states;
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
  renumber_table(table, kept, new_numbers, std::vector<bool>(n, false));
}

constexpr std::uint32_t UNCHAINED = 0xFFFFFFFFu;

// The classes of the refinement, each named by its smallest state (its
// representative), with the members of a class chained from it and the
// representatives bucketed by fingerprint. A class's name changes only when
// it merges into a class with a smaller state, so a representative whose
// rows name no renamed state keeps its fingerprint and, against every other
// such representative, its answer of the last comparison: only the rows that
// name a renamed state need signing and comparing again.
class Refinement {
 public:
  Refinement(const GLRTable& table, bool has_advance)
      : table_(table), has_advance_(has_advance), labels_(table.num_states), next_member_(table.num_states, UNCHAINED),
        last_member_(table.num_states), bucket_next_(table.num_states, UNCHAINED), fingerprints_(table.num_states),
        marks_(table.num_states, 0) {
    for (std::uint32_t s = 0; s < table.num_states; ++s) labels_[s] = last_member_[s] = s;
    buckets_.reserve(table.num_states);
  }

  const std::vector<std::uint32_t>& labels() const { return labels_; }
  std::uint64_t fingerprint_collisions = 0;
  std::uint64_t equality_checks = 0;

  // Enters the representatives with their fingerprints under the current
  // names; the buckets they enter are the ones `merge_touched` groups.
  void enter(const std::vector<std::uint32_t>& representatives, const std::vector<std::uint64_t>& fingerprints) {
    touched_.clear();
    ++round_;
    for (std::size_t k = 0; k < representatives.size(); ++k) {
      const std::uint32_t r = representatives[k];
      fingerprints_[r] = fingerprints[k];
      Bucket& bucket = buckets_[fingerprints[k]];
      bucket_next_[r] = bucket.head == 0 ? UNCHAINED : bucket.head - 1;
      bucket.head = r + 1;
      if (bucket.round != round_) {
        bucket.round = round_;
        touched_.push_back(fingerprints[k]);
      }
    }
  }

  // Takes the representatives out of their buckets (their fingerprints are
  // about to change).
  void leave(const std::vector<std::uint32_t>& representatives) {
    for (std::uint32_t r : representatives) unlink(r);
  }

  // Groups the members of every bucket entered since the last `enter` into
  // classes of rows equivalent under the current names, then merges each
  // group into its smallest representative. Comparisons all read the names
  // of before the merges. Returns the states renamed.
  const std::vector<std::uint32_t>& merge_touched() {
    merges_.clear();
    for (const std::uint64_t f : touched_) group_bucket(buckets_.find(f)->second.head);
    renamed_.clear();
    for (const auto& [winner, loser] : merges_) absorb(winner, loser);
    return renamed_;
  }
  // Classes merged away by the last `merge_touched`.
  std::size_t merged() const { return merges_.size(); }

  // The representatives whose rows name one of `renamed`, ascending, from
  // `naming_representatives`' lists. A state that was a representative when
  // the lists were made and has merged since is left out: its class's
  // representative names a state of the same renamed class and is found
  // through that one.
  std::vector<std::uint32_t> naming(const std::vector<std::uint32_t>& renamed, const std::vector<std::uint32_t>& begin,
                                    const std::vector<std::uint32_t>& named_by) {
    ++epoch_;
    std::vector<std::uint32_t> out;
    for (std::uint32_t s : renamed) {
      for (std::uint32_t i = begin[s]; i < begin[s + 1]; ++i) {
        const std::uint32_t r = named_by[i];
        if (labels_[r] != r || marks_[r] == epoch_) continue;
        marks_[r] = epoch_;
        out.push_back(r);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  bool equivalent(std::uint32_t a, std::uint32_t b) {
    ++equality_checks;
    return rows_equivalent_under_classes(state_rows(table_, a, has_advance_), state_rows(table_, b, has_advance_),
                                         labels_);
  }

  // The bucket keeps its leaders only: the others merge into them.
  void group_bucket(std::uint32_t& head) {
    members_.clear();
    for (std::uint32_t r = head - 1; r != UNCHAINED; r = bucket_next_[r]) members_.push_back(r);
    if (members_.size() < 2) return;
    fingerprint_collisions += members_.size() - 1;
    std::sort(members_.begin(), members_.end());
    // Ascending members: each group's first member is its smallest.
    leaders_.clear();
    for (const std::uint32_t r : members_) {
      bool placed = false;
      for (const std::uint32_t leader : leaders_) {
        if (equivalent(r, leader)) {
          merges_.emplace_back(leader, r);
          placed = true;
          break;
        }
      }
      if (!placed) leaders_.push_back(r);
    }
    head = leaders_.front() + 1;
    for (std::size_t k = 0; k < leaders_.size(); ++k)
      bucket_next_[leaders_[k]] = k + 1 < leaders_.size() ? leaders_[k + 1] : UNCHAINED;
  }

  void unlink(std::uint32_t r) {
    const auto it = buckets_.find(fingerprints_[r]);
    if (it == buckets_.end()) internal_stop("row merge: representative outside its fingerprint bucket");
    if (it->second.head == r + 1) {
      if (bucket_next_[r] == UNCHAINED) {
        buckets_.erase(it);
      } else {
        it->second.head = bucket_next_[r] + 1;
      }
      return;
    }
    for (std::uint32_t p = it->second.head - 1; p != UNCHAINED; p = bucket_next_[p]) {
      if (bucket_next_[p] == r) {
        bucket_next_[p] = bucket_next_[r];
        return;
      }
    }
    internal_stop("row merge: representative outside its fingerprint bucket");
  }

  // The loser has left its bucket already (`group_bucket`).
  void absorb(std::uint32_t winner, std::uint32_t loser) {
    for (std::uint32_t m = loser; m != UNCHAINED; m = next_member_[m]) {
      labels_[m] = winner;
      renamed_.push_back(m);
    }
    next_member_[last_member_[winner]] = loser;
    last_member_[winner] = last_member_[loser];
  }

  const GLRTable& table_;
  const bool has_advance_;
  std::vector<std::uint32_t> labels_;
  std::vector<std::uint32_t> next_member_;
  std::vector<std::uint32_t> last_member_;
  // A fingerprint's representatives: 1 + the first (0 for none), chained on
  // through `bucket_next_`; `round` is the last `enter` that touched it.
  struct Bucket {
    std::uint32_t head = 0;
    std::uint32_t round = 0;
  };
  platform::FlatHashMap<std::uint64_t, Bucket> buckets_;
  std::vector<std::uint32_t> bucket_next_;
  std::vector<std::uint64_t> fingerprints_;
  std::vector<std::uint32_t> marks_;
  std::uint32_t epoch_ = 0;
  std::uint32_t round_ = 0;
  std::vector<std::uint64_t> touched_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merges_;
  std::vector<std::uint32_t> renamed_;
  std::vector<std::uint32_t> members_;
  std::vector<std::uint32_t> leaders_;
};

// For every state, the representatives whose rows name it (with repeats), as
// the ranges [begin[s], begin[s + 1]) of the returned list.
std::vector<std::uint32_t> naming_representatives(const GLRTable& table, const std::vector<std::uint32_t>& labels,
                                                  std::vector<std::uint32_t>& begin) {
  const std::uint32_t n = table.num_states;
  const auto each_named = [&](std::uint32_t r, auto&& f) {
    const auto named = [&](std::uint32_t s) {
      if (s >= n) internal_stop("row merge: a row names state " + std::to_string(s) + " outside the table");
      f(s);
    };
    for_each_row_action(table.action_rows[r], [&](std::uint32_t, const Action& a) { for_each_action_state(a, named); });
    table.goto_rows[r].for_each([&](std::uint32_t, const StateTarget& target) { named(target.target); });
  };
  begin.assign(std::size_t{n} + 1, 0);
  for (std::uint32_t r = 0; r < n; ++r)
    if (labels[r] == r) each_named(r, [&](std::uint32_t s) { ++begin[s + 1]; });
  for (std::uint32_t s = 0; s < n; ++s) begin[s + 1] += begin[s];
  std::vector<std::uint32_t> named_by(begin[n]);
  std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
  for (std::uint32_t r = 0; r < n; ++r)
    if (labels[r] == r) each_named(r, [&](std::uint32_t s) { named_by[fill[s]++] = r; });
  return named_by;
}

void partition_refinement(GLRTable& table, tbb::task_arena* pool, bool detail) {
  const std::uint32_t n = table.num_states;
  const bool has_advance = table_has_advance_rows(table);
  Refinement refinement(table, has_advance);
  // Under the names of the moment; a fingerprint stays valid for as long as
  // no state its rows name is renamed.
  const auto sign = [&](const std::vector<std::uint32_t>& states) {
    return ordered_parallel_map<std::uint64_t>(
        states.size() > PARALLEL_SIGNING_THRESHOLD ? pool : nullptr, states.size(), [&](std::size_t k) {
          return state_row_fingerprint(state_rows(table, states[k], has_advance), refinement.labels());
        });
  };

  std::vector<std::uint32_t> signing(n);
  for (std::uint32_t s = 0; s < n; ++s) signing[s] = s;
  std::uint32_t classes = n;
  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> named_by;
  for (std::size_t iteration = 1;; ++iteration) {
    Stopwatch clock;
    refinement.fingerprint_collisions = refinement.equality_checks = 0;
    if (iteration > 1) refinement.leave(signing);
    refinement.enter(signing, sign(signing));
    const std::vector<std::uint32_t>& renamed = refinement.merge_touched();
    const std::uint32_t before = classes;
    classes -= static_cast<std::uint32_t>(refinement.merged());
    if (detail) {
      platform::profile_line("row_merge_partition",
                             "iteration=" + std::to_string(iteration) + " states_before=" + std::to_string(before) +
                                 " states_after=" + std::to_string(classes) +
                                 " fingerprint_collisions=" + std::to_string(refinement.fingerprint_collisions) +
                                 " equality_checks=" + std::to_string(refinement.equality_checks) +
                                 " refine_ms=" + format_ms(clock.elapsed_ms()) + " signed=" + std::to_string(signing.size()));
    }
    if (renamed.empty()) break;
    if (iteration == 1) named_by = naming_representatives(table, refinement.labels(), begin);
    signing = refinement.naming(renamed, begin, named_by);
    if (signing.empty()) break;
  }
  if (classes == n) return;

  Stopwatch apply_clock;
  apply_merge(table, refinement.labels());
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
    apply_merge(table, representative);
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
