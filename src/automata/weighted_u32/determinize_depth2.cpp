/*
 * Builds a deterministic automaton for an acyclic NWA whose accepted words have at most two
 * labels, without forming subsets of states. Each state gets a table from the words accepted from
 * it to their weights, filled from the far end of the graph backwards, so a state's table is
 * computed from finished tables of its targets. The tables of the start states are then united
 * into one, and that is laid out as a start state, one state per first label and one shared
 * accepting state. A longer word with a non-empty weight ends the run with a Compilation error.
 */
#include "automata/weighted_u32/determinize_depth2.hpp"

#include <absl/container/btree_map.h>
#include <absl/container/inlined_vector.h>

#include <array>
#include <deque>
#include <string>

#include "automata/weighted_u32/internal/profile_clock.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using internal::Stopwatch;

struct Word {
  std::array<Label, 2> labels{};
  std::uint8_t length = 0;

  // Puts `a` in front: [7] prefixed with 3 becomes [3, 7]. The length must be below 2, since only
  // the first old label is carried over; `state_table` checks this before calling.
  Word prefixed(Label a) const {
    Word w;
    w.labels = {a, labels[0]};
    w.length = static_cast<std::uint8_t>(length + 1);
    return w;
  }
};

// Signed labels, a proper prefix before its extensions.
struct WordLess {
  bool operator()(const Word& a, const Word& b) const {
    LabelLess less;
    // Only slots below both lengths are compared, so the unused zero slots of a short word never
    // count: [3] and [3, 0] stay distinct keys.
    for (std::uint8_t i = 0; i < a.length && i < b.length; ++i) {
      if (a.labels[i] != b.labels[i]) return less(a.labels[i], b.labels[i]);
    }
    return a.length < b.length;
  }
};

using WordTable = absl::btree_map<Word, Weight, WordLess>;
using Contributions = absl::btree_map<Word, absl::InlinedVector<Weight, 4>, WordLess>;

[[noreturn]] void too_deep() {
  throw ConstraintError::compilation("depth-2 determinization received an accepted path deeper than two labels");
}

void check_target(StateId t, std::size_t n) {
  if (t >= n) internal_stop("determinize_depth2: target " + std::to_string(t) + " outside the NWA");
}

// Kahn's order over epsilon and labelled moves together.
std::vector<StateId> full_topological_order(const Nwa& nwa) {
  std::size_t n = nwa.states.size();
  std::vector<std::uint32_t> in_degree(n, 0);
  // Parallel edges are visited once each in both passes, so the decrements below match the
  // increments exactly.
  auto each_target = [&](StateId s, auto&& f) {
    for (const WeightedTarget& e : nwa.states[s].epsilon) f(e.target);
    for (const auto& [label, list] : nwa.states[s].transitions) {
      for (const WeightedTarget& t : list) f(t.target);
    }
  };
  for (StateId s = 0; s < n; ++s) {
    each_target(s, [&](StateId t) {
      check_target(t, n);
      ++in_degree[t];
    });
  }
  std::deque<StateId> ready;
  for (StateId s = 0; s < n; ++s) {
    if (in_degree[s] == 0) ready.push_back(s);
  }
  std::vector<StateId> order;
  order.reserve(n);
  while (!ready.empty()) {
    StateId s = ready.front();
    ready.pop_front();
    order.push_back(s);
    each_target(s, [&](StateId t) {
      if (--in_degree[t] == 0) ready.push_back(t);
    });
  }
  return order;
}

// Figures for the profile line only; they do not affect the result.
struct Counters {
  std::uint64_t contributions = 0;
  std::uint64_t max_state_words = 0;
};

// The tables of all epsilon and labelled targets of `s` must be complete before the call. Weights
// are intersected along a path, and the paths that spell the same word are gathered in `parts` and
// united once at the end.
WordTable state_table(const Nwa& nwa, StateId s, const std::vector<WordTable>& tables, ds::WeightOpMemos& memos,
                      Counters& n) {
  const NwaState& state = nwa.states[s];
  Contributions parts;
  if (state.final_weight) parts[Word{}].push_back(*state.final_weight);
  for (const WeightedTarget& e : state.epsilon) {
    for (const auto& [word, v] : tables[e.target]) {
      ++n.contributions;
      Weight c = ds::intersect_weights_scoped(memos, e.weight, v);
      if (!ds::weight_is_empty(c)) parts[word].push_back(std::move(c));
    }
  }
  for (const auto& [label, list] : state.transitions) {
    for (const WeightedTarget& t : list) {
      for (const auto& [word, v] : tables[t.target]) {
        if (word.length < 2) ++n.contributions;
        Weight c = ds::intersect_weights_scoped(memos, t.weight, v);
        // Emptiness is tested before depth, so a three-label path is tolerated when its weight has
        // already become empty.
        if (ds::weight_is_empty(c)) continue;
        if (word.length == 2) too_deep();
        parts[word.prefixed(label)].push_back(std::move(c));
      }
    }
  }
  WordTable table;
  for (auto& [word, list] : parts) {
    Weight united = ds::union_weights(std::span<const Weight>(list.data(), list.size()));
    // Dropping empty unions, such as one from an empty final weight, keeps every stored table free
    // of them.
    if (!ds::weight_is_empty(united)) table.emplace(word, std::move(united));
  }
  n.max_state_words = std::max<std::uint64_t>(n.max_state_words, table.size());
  return table;
}

struct FirstLabel {
  Weight one = ds::empty_weight();
  LabelMap<Weight> second;
};

// With [3] weighing A and [3, -7] weighing B, the edge on 3 carries A ∪ B, its target has final
// weight A, and the edge on -7 carries B. Intersecting along the path gives back (A ∪ B) ∩ A = A
// and (A ∪ B) ∩ B = B.
Dwa build(const WordTable& merged) {
  Weight empty_word = ds::empty_weight();
  LabelMap<FirstLabel> firsts;
  for (const auto& [word, v] : merged) {
    if (word.length == 0) {
      empty_word = ds::union_two_weights(empty_word, v);
    } else if (word.length == 1) {
      FirstLabel& f = firsts[word.labels[0]];
      f.one = ds::union_two_weights(f.one, v);
    } else if (word.length == 2) {
      FirstLabel& f = firsts[word.labels[0]];
      auto [it, inserted] = f.second.try_emplace(word.labels[1], v);
      if (!inserted) it->second = ds::union_two_weights(it->second, v);
    } else {
      internal_stop("depth-2 language contains an overlong word");
    }
  }
  Dwa dwa = dwa_new();
  if (!ds::weight_is_empty(empty_word)) dwa_set_final_weight(dwa, 0, std::move(empty_word));
  std::optional<StateId> accepting;
  for (const auto& [a, f] : firsts) {
    std::vector<Weight> members{f.one};
    for (const auto& [b, x] : f.second) members.push_back(x);
    Weight all = ds::union_weights(std::span<const Weight>(members));
    auto q = static_cast<StateId>(dwa.states.size());
    dwa.states.emplace_back();
    dwa.states[0].transitions[a] = WeightedTarget{q, std::move(all)};
    if (!ds::weight_is_empty(f.one)) dwa_set_final_weight(dwa, q, f.one);
    if (f.second.empty()) continue;
    // Created on the first two-label word and shared from then on. Its full final weight leaves
    // the weight of the incoming edge unchanged. If the first label handled has a second label,
    // its state is 1, this one is 2 and the next first label gets 3.
    if (!accepting) {
      accepting = static_cast<StateId>(dwa.states.size());
      dwa.states.emplace_back();
      dwa_set_final_weight(dwa, *accepting, ds::full_weight());
    }
    for (const auto& [b, x] : f.second) dwa.states[q].transitions[b] = WeightedTarget{*accepting, x};
  }
  return dwa;
}

}  // namespace

Dwa determinize_depth2(const Nwa& nwa) {
  // Must come before the ordering: Kahn's method leaves out states on a cycle, whose tables would
  // then stay empty and lose words.
  if (!nwa_is_acyclic(nwa)) {
    throw ConstraintError::compilation("depth-2 weighted determinization supports only acyclic NWAs");
  }
  std::optional<std::string> setting = platform::read_setting_fresh("QUARVEL_PROFILE_DETERMINIZE");
  bool profile = setting && *setting == "1";
  Stopwatch total(profile), phase(profile);
  std::vector<StateId> order = full_topological_order(nwa);
  phase.restart();
  std::vector<WordTable> tables(nwa.states.size());
  ds::WeightOpMemos memos;
  Counters n;
  // Reverse topological order finishes every target before its sources. The memos are shared by
  // all states, so an intersection can be reused across them.
  for (auto it = order.rbegin(); it != order.rend(); ++it) tables[*it] = state_table(nwa, *it, tables, memos, n);
  double dp_ms = phase.ms();
  phase.restart();
  WordTable merged;
  for (StateId s : nwa.starts) {
    check_target(s, nwa.states.size());
    for (const auto& [word, v] : tables[s]) {
      if (ds::weight_is_empty(v)) continue;
      auto [it, inserted] = merged.try_emplace(word, v);
      // A word accepted from several starts gets the union of its weights. With no starts `merged`
      // stays empty and the result is a lone state 0 without a final weight.
      if (!inserted) it->second = ds::union_two_weights(it->second, v);
    }
  }
  double start_merge_ms = phase.ms();
  phase.restart();
  Dwa dwa = build(merged);
  if (profile) {
    auto ms = [](double v) { return platform::format_ms(v); };
    platform::profile_line(
        "determinize_depth2",
        "nwa_states=" + std::to_string(nwa.states.size()) + " dp_word_contributions=" + std::to_string(n.contributions) +
            " max_state_words=" + std::to_string(n.max_state_words) + " accepted_words=" +
            std::to_string(merged.size()) + " intersection_cache_entries=" + std::to_string(memos.intersections.size()) +
            " dp_ms=" + ms(dp_ms) + " start_merge_ms=" + ms(start_merge_ms) + " build_ms=" + ms(phase.ms()) +
            " total_ms=" + ms(total.ms()));
  }
  return dwa;
}

}  // namespace quarvel::automata::weighted_u32
