/*
 * Refines the states of a raw lexer DFA in three steps: each state gets a label for its visible
 * observation and a live flag, the moves between live states are packed into rows, and the labels
 * are split until members of a class agree on their rows. The rows are built once and stay fixed
 * while the labels change. By default the predecessors of one class at a time drive the splits; a
 * setting selects rounds that compare whole rows instead. Labels and live flags must describe the
 * same active terminals, because the flags decide which edges exist.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/raw_restricted_observation.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <string>

#include <absl/container/inlined_vector.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/max_length.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/label_partitions.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/word_fold.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;
// Start values for the two hashes. They affect only which bucket a signature lands in: bucket
// entries are compared in full, so changing them cannot change the classes.
constexpr std::uint64_t RECORD_FOLD_START = 0x243f6a8885a308d3ull;
constexpr std::uint64_t ROUND_FOLD_START = 0x13198a2e03707344ull;

using platform::ms_since;

// Packs one flag per terminal into 64-bit words, rounding up: 70 flags take two words, and flag 65
// becomes bit 1 of word 1.
std::vector<std::uint64_t> active_words(ActiveTerminals flags) {
  std::vector<std::uint64_t> words((flags.size() + 63) / 64, 0);
  for (std::size_t t = 0; t < flags.size(); ++t)
    if (flags[t] != 0) words[t / 64] |= std::uint64_t{1} << (t % 64);
  return words;
}

// Appends a (word index, active bits) pair per word holding an active member
// of `set`; returns the number of pairs and adds the bits to `bits`.
std::uint64_t append_visible_pairs(const automata::lexer::GroupSet& set, std::span<const std::uint64_t> active,
                                   std::vector<std::uint64_t>& record, std::uint64_t& bits) {
  std::uint64_t pairs = 0;
  std::uint64_t word = 0;
  std::uint64_t x = 0;
  // Only one word is held at a time, so its bits land in a single pair only if `for_each` hands
  // over the members of one word together. The zero check covers the start and sets without active
  // members.
  auto flush = [&] {
    if (x == 0) return;
    record.push_back(word);
    record.push_back(x);
    bits += static_cast<std::uint64_t>(std::popcount(x));
    ++pairs;
  };
  set.for_each([&](std::uint64_t g) {
    const std::uint64_t w = g / 64;
    if (w >= active.size() || ((active[w] >> (g % 64)) & 1u) == 0) return;
    if (w != word) {
      flush();
      word = w;
      x = 0;
    }
    x |= std::uint64_t{1} << (g % 64);
  });
  flush();
  return pairs;
}

// One label and one live flag per state, one representative per label. A state is live when its
// finalizers or its possible futures hold an active terminal.
struct Observations {
  std::vector<std::uint32_t> labels;
  std::vector<std::uint32_t> representatives;
  std::vector<std::uint8_t> live;
};

struct ObservationStats {
  std::uint64_t final_bits = 0, future_bits = 0, final_states = 0, future_states = 0;
};

// Builds a record per state, the count of finalizer pairs followed by those pairs and then the
// future pairs, and gives equal records one label.
Observations computed_observations(const automata::lexer::DFA& dfa, ActiveTerminals flags) {
  const std::uint32_t n = dfa.state_count();
  const std::vector<std::uint64_t> active = active_words(flags);
  Observations out;
  out.labels.resize(n);
  out.live.resize(n);
  ObservationStats stats;
  // Records of the labels so far, back to back; label l spans
  // [starts[l], starts[l + 1]).
  std::vector<std::uint64_t> store;
  std::vector<std::size_t> starts{0};
  platform::FlatHashMap<std::uint64_t, absl::InlinedVector<std::uint32_t, 1>> index;
  std::vector<std::uint64_t> record;
  for (std::uint32_t s = 0; s < n; ++s) {
    const automata::lexer::DfaState& state = dfa.states[s];
    record.assign(1, 0);
    // The leading count keeps finalizers and futures apart: one pair (w, x) gives 1, w, x as a
    // finalizer and 0, w, x as a future. The right side is evaluated first, so `record[0]` is
    // looked up after the appends, which may move the storage.
    record[0] = append_visible_pairs(state.finalizers, active, record, stats.final_bits);
    const std::size_t before_futures = record.size();
    append_visible_pairs(state.possible_future, active, record, stats.future_bits);
    stats.final_states += record[0] != 0;
    stats.future_states += record.size() != before_futures;
    // A record of length 1 is just the count 0, so nothing active is visible and the state is
    // dead.
    out.live[s] = record.size() > 1;
    auto& bucket = index[fold_signature_words(record, RECORD_FOLD_START)];
    const auto same = std::find_if(bucket.begin(), bucket.end(), [&](std::uint32_t label) {
      return std::equal(record.begin(), record.end(), store.begin() + starts[label], store.begin() + starts[label + 1]);
    });
    if (same != bucket.end()) {
      out.labels[s] = *same;
      continue;
    }
    const auto label = static_cast<std::uint32_t>(out.representatives.size());
    store.insert(store.end(), record.begin(), record.end());
    starts.push_back(store.size());
    bucket.push_back(label);
    out.representatives.push_back(s);
    out.labels[s] = label;
  }
  if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_DETAIL")) {
    const auto groups = std::count_if(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; });
    const auto words = std::count_if(active.begin(), active.end(), [](std::uint64_t w) { return w != 0; });
    platform::profile_line("raw_visible_observations",
                           "active_groups=" + std::to_string(groups) + " active_words=" + std::to_string(words) +
                               " labels=" + std::to_string(out.representatives.size()) +
                               " final_bits=" + std::to_string(stats.final_bits) +
                               " future_bits=" + std::to_string(stats.future_bits) +
                               " nonempty_final_states=" + std::to_string(stats.final_states) +
                               " nonempty_future_states=" + std::to_string(stats.future_states));
  }
  return out;
}

Observations reused_observations(const automata::lexer::DFA& dfa, ActiveTerminals flags,
                                 const ReusedObservations& reused) {
  const std::vector<std::uint64_t> active = active_words(flags);
  Observations out{{reused.labels.begin(), reused.labels.end()},
                   {reused.label_representatives.begin(), reused.label_representatives.end()},
                   {}};
  out.live.reserve(dfa.state_count());
  for (const automata::lexer::DfaState& state : dfa.states)
    out.live.push_back(state.finalizers.meets_words(active) || state.possible_future.meets_words(active));
  return out;
}

// Packs the rows end to end, so the moves of s occupy [offsets[s], offsets[s + 1]). Dead states
// push an offset too; otherwise the later rows would shift.
LiveEdgeRows live_edge_rows(std::span<const std::uint32_t> dense, std::span<const std::uint8_t> live,
                            std::span<const std::uint8_t> bytes) {
  const std::size_t n = live.size();
  LiveEdgeRows rows;
  rows.offsets.reserve(n + 1);
  rows.offsets.push_back(0);
  for (std::size_t s = 0; s < n; ++s) {
    if (live[s] != 0) {
      for (std::uint8_t b : bytes) {
        const std::uint32_t t = dense[s * 256 + b];
        if (t == NO_TARGET) continue;
        if (t >= n) internal_stop("index out of bounds: transition target beyond the lexer states");
        if (live[t] == 0) continue;
        rows.bytes.push_back(b);
        rows.targets.push_back(t);
      }
    }
    rows.offsets.push_back(static_cast<std::uint32_t>(rows.targets.size()));
  }
  return rows;
}

std::uint32_t label_count(std::span<const std::uint32_t> labels) {
  return labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
}

// Moore rounds over whole signatures; none when n rounds do not settle.
std::optional<std::vector<std::uint32_t>> signature_rounds(std::vector<std::uint32_t> labels, const LiveEdgeRows& rows,
                                                           std::uint64_t& rounds) {
  const std::size_t n = labels.size();
  std::uint32_t previous = label_count(labels);
  std::vector<std::uint32_t> next(n);
  for (std::uint64_t r = 1;; ++r) {
    platform::FlatHashMap<std::uint64_t, absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 1>> index;
    std::uint32_t count = 0;
    for (std::uint32_t s = 0; s < n; ++s) {
      std::uint64_t h = fold_signature_word(ROUND_FOLD_START, labels[s]);
      // Each move folds in as the byte from bit 32 up and the target's label plus one below: byte
      // 2 into label 4 gives (2 << 32) + 5.
      for (std::uint32_t e = rows.offsets[s]; e < rows.offsets[s + 1]; ++e)
        h = fold_signature_word(h, (std::uint64_t{rows.bytes[e]} << 32) + labels[rows.targets[e]] + 1);
      // An entry pairs the first state of a new class with its number. Rows are compared through
      // the old `labels`, which stay untouched until the round ends.
      auto& bucket = index[h];
      const auto same = std::find_if(bucket.begin(), bucket.end(),
                                     [&](const auto& entry) { return same_class_and_row(entry.first, s, labels, rows); });
      if (same != bucket.end()) {
        next[s] = same->second;
      } else {
        bucket.emplace_back(s, count);
        next[s] = count++;
      }
    }
    if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) {
      platform::profile_line("raw_restricted_round", "round=" + std::to_string(r) + " classes=" + std::to_string(count));
    }
    if (count == previous && same_label_partition(labels, next)) {
      rounds = r;
      return next;
    }
    // With dense labels, each unsettled round adds at least one class, so at most n - 1 rounds
    // split and the nth settles. Three states under one label can go to 2 classes, then 3, then
    // the settling round.
    if (r >= n) return std::nullopt;
    labels.swap(next);
    previous = count;
  }
}

// Hopcroft-style refinement: splitting classes by the predecessors of one
// class at a time, queueing the smaller half where the class itself is not
// queued, so each state is re-examined a logarithmic number of times.
//
// A class's members are a doubly linked list: a split unlinks the states it
// marked and relabels the smaller part, so it costs the marked part rather
// than the whole class. The lists keep the order the class numbering follows
// from: the unmarked states in their order, the marked ones in the order
// they were marked.
class WorklistRefinement {
 public:
  WorklistRefinement(std::vector<std::uint32_t> labels, const LiveEdgeRows& rows)
      : class_of_(std::move(labels)), n_(class_of_.size()) {
    const std::uint32_t k = label_count(class_of_);
    head_.assign(k, NONE);
    tail_.assign(k, NONE);
    size_.assign(k, 0);
    next_.assign(n_, NONE);
    previous_.assign(n_, NONE);
    for (std::uint32_t s = 0; s < n_; ++s) append(class_of_[s], s);
    build_predecessors(rows);
    on_worklist_.assign(k, 1);
    touched_.assign(k, 0);
    hits_.resize(k);
    // Every class starts queued. Leaving one out, as is usual for complete automata, could miss
    // splits here, because a missing move leads into no class at all.
    for (std::uint32_t c = 0; c < k; ++c) worklist_.push_back(c);
    marked_.assign(n_, 0);
    noted_states_.reserve(std::min<std::size_t>(n_, 10000));
    noted_classes_.reserve(1024);
    byte_list_.reserve(64);
  }

  std::vector<std::uint32_t> run() && {
    // Walks by index because `split_class` appends to the list during the loop, which may move its
    // storage.
    for (std::size_t head = 0; head < worklist_.size(); ++head) {
      const std::uint32_t splitter = worklist_[head];
      on_worklist_[splitter] = 0;
      // All predecessors are gathered before any split, since a split relinks the lists and may
      // divide the splitter itself.
      for (std::uint32_t s = head_[splitter]; s != NONE; s = next_[s]) {
        for (std::uint32_t e = pred_offsets_[s]; e < pred_offsets_[s + 1]; ++e) {
          std::vector<std::uint32_t>& bucket = buckets_[pred_bytes_[e]];
          if (bucket.empty()) byte_list_.push_back(pred_bytes_[e]);
          bucket.push_back(pred_states_[e]);
        }
      }
      for (std::uint8_t b : byte_list_) split_by(b);
      byte_list_.clear();
    }
    return std::move(class_of_);
  }

 private:
  static constexpr std::uint32_t NONE = 0xffffffffu;

  void append(std::uint32_t c, std::uint32_t s) {
    previous_[s] = tail_[c];
    next_[s] = NONE;
    if (tail_[c] == NONE) {
      head_[c] = s;
    } else {
      next_[tail_[c]] = s;
    }
    tail_[c] = s;
    ++size_[c];
  }

  // Leaves the links of s and its `class_of_` entry stale, so each unlinked state must be appended
  // again, as both branches of `split_class` do.
  void unlink(std::uint32_t c, std::uint32_t s) {
    const std::uint32_t before = previous_[s], after = next_[s];
    if (before == NONE) {
      head_[c] = after;
    } else {
      next_[before] = after;
    }
    if (after == NONE) {
      tail_[c] = before;
    } else {
      previous_[after] = before;
    }
    --size_[c];
  }

  // Reverses the rows with a counting sort. Counts go one slot late so that the running sum yields
  // row starts: targets 0, 2, 2 over three states give offsets 0, 1, 1, 3, so state 2 owns entries
  // 1 and 2.
  void build_predecessors(const LiveEdgeRows& rows) {
    pred_offsets_.assign(n_ + 1, 0);
    for (std::uint32_t t : rows.targets) ++pred_offsets_[t + 1];
    for (std::size_t s = 0; s < n_; ++s) pred_offsets_[s + 1] += pred_offsets_[s];
    pred_bytes_.resize(rows.targets.size());
    pred_states_.resize(rows.targets.size());
    std::vector<std::uint32_t> fill(pred_offsets_.begin(), pred_offsets_.end() - 1);
    for (std::uint32_t p = 0; p < n_; ++p) {
      for (std::uint32_t e = rows.offsets[p]; e < rows.offsets[p + 1]; ++e) {
        const std::uint32_t at = fill[rows.targets[e]]++;
        pred_bytes_[at] = rows.bytes[e];
        pred_states_[at] = p;
      }
    }
  }

  // Splits the classes in which some but not all members move on b into the splitter. Marks are
  // collected first and classes split afterwards, so `hits_` is filled under the old class
  // numbers.
  void split_by(std::uint8_t b) {
    for (std::uint32_t p : buckets_[b]) {
      // Keeps a state from entering `hits_` twice, since `split_class` compares the length of that
      // list with the class size.
      if (marked_[p] != 0) continue;
      marked_[p] = 1;
      noted_states_.push_back(p);
      const std::uint32_t c = class_of_[p];
      if (touched_[c] == 0) {
        touched_[c] = 1;
        noted_classes_.push_back(c);
      }
      hits_[c].push_back(p);
    }
    buckets_[b].clear();
    for (std::uint32_t c : noted_classes_) split_class(c);
    for (std::uint32_t s : noted_states_) marked_[s] = 0;
    for (std::uint32_t c : noted_classes_) {
      touched_[c] = 0;
      hits_[c].clear();
    }
    noted_states_.clear();
    noted_classes_.clear();
  }

  // The smaller part moves to a new class; on a tie the marked part does.
  void split_class(std::uint32_t c) {
    const std::uint32_t size = size_[c];
    const std::vector<std::uint32_t>& hits = hits_[c];
    // There is nothing to tell apart when all members are marked or the class has a single state.
    // The size is read before unlinking changes it.
    if (hits.empty() || size < 2 || hits.size() == size) return;
    const auto fresh = static_cast<std::uint32_t>(head_.size());
    head_.push_back(NONE);
    tail_.push_back(NONE);
    size_.push_back(0);
    for (std::uint32_t s : hits) unlink(c, s);
    // `size_[c]` now counts the unmarked states. Of 5 states with 2 marked, the 2 get the new
    // number; with 4 marked, the single unmarked one does and the marked ones go back into c.
    if (hits.size() <= size_[c]) {
      for (std::uint32_t s : hits) {
        class_of_[s] = fresh;
        append(fresh, s);
      }
    } else {
      head_[fresh] = head_[c];
      tail_[fresh] = tail_[c];
      size_[fresh] = size_[c];
      for (std::uint32_t s = head_[fresh]; s != NONE; s = next_[s]) class_of_[s] = fresh;
      head_[c] = tail_[c] = NONE;
      size_[c] = 0;
      for (std::uint32_t s : hits) append(c, s);
    }
    on_worklist_.push_back(0);
    touched_.push_back(0);
    // This growth must follow the last use of `hits`, a reference into `hits_` that a reallocation
    // would leave dangling.
    hits_.emplace_back();
    // If c is still queued, both parts must be, so the new one joins it. If not, c was already
    // used whole and the smaller part suffices; the new part is never larger, so c is chosen only
    // on a tie, such as 2 and 2.
    std::uint32_t pushed = fresh;
    if (on_worklist_[c] == 0 && size_[fresh] >= size_[c]) pushed = c;
    worklist_.push_back(pushed);
    on_worklist_[pushed] = 1;
  }

  // Must stay declared before `n_`, whose initializer reads its size, because members are
  // initialized in declaration order.
  std::vector<std::uint32_t> class_of_;
  std::size_t n_;
  // Per class: its list's ends and length; per state: its neighbours.
  std::vector<std::uint32_t> head_, tail_, size_;
  std::vector<std::uint32_t> next_, previous_;
  std::vector<std::uint32_t> pred_offsets_;
  std::vector<std::uint8_t> pred_bytes_;
  std::vector<std::uint32_t> pred_states_;
  std::vector<std::uint32_t> worklist_;
  std::vector<std::uint8_t> on_worklist_;
  std::vector<std::uint8_t> marked_;
  std::vector<std::uint8_t> touched_;
  std::vector<std::vector<std::uint32_t>> hits_;
  std::vector<std::uint32_t> noted_states_;
  std::vector<std::uint32_t> noted_classes_;
  std::array<std::vector<std::uint32_t>, 256> buckets_;
  std::vector<std::uint8_t> byte_list_;
};

}  // namespace

// `rows.offsets` needs one entry more than there are labels, and each target must be a state
// number below the label count, as both are used as indexes directly.
std::vector<std::uint32_t> refine_live_edge_rows(std::vector<std::uint32_t> labels, const LiveEdgeRows& rows) {
  return WorklistRefinement(std::move(labels), rows).run();
}

// Entries are compared position by position, so both rows must list their bytes in the same order.
// The length check keeps a state with an extra move apart.
bool same_class_and_row(std::uint32_t a, std::uint32_t b, std::span<const std::uint32_t> labels,
                        const LiveEdgeRows& rows) {
  if (labels[a] != labels[b]) return false;
  const std::uint32_t a0 = rows.offsets[a], b0 = rows.offsets[b];
  const std::uint32_t length = rows.offsets[a + 1] - a0;
  if (rows.offsets[b + 1] - b0 != length) return false;
  for (std::uint32_t i = 0; i < length; ++i) {
    if (rows.bytes[a0 + i] != rows.bytes[b0 + i]) return false;
    if (labels[rows.targets[a0 + i]] != labels[rows.targets[b0 + i]]) return false;
  }
  return true;
}

std::optional<RawRestrictedObservation> raw_restricted_observation(const automata::lexer::DFA& dfa,
                                                                   std::span<const std::uint32_t> dense,
                                                                   ActiveTerminals active_terminals,
                                                                   const std::array<bool, 256>& active_bytes,
                                                                   const ReusedObservations* reused) {
  const std::uint32_t n = dfa.state_count();
  if (n == 0 || dense.size() != std::size_t{n} * 256) return std::nullopt;
  const std::vector<std::uint8_t> bytes = collect_class_representative_bytes(&active_bytes, nullptr);

  const Clock::time_point labels_start = Clock::now();
  Observations observations = reused != nullptr && reused->labels.size() == n
                                  ? reused_observations(dfa, active_terminals, *reused)
                                  : computed_observations(dfa, active_terminals);
  RawRestrictedObservation out;
  out.labels_ms = ms_since(labels_start);

  const Clock::time_point refine_start = Clock::now();
  if (observations.live.size() != n) internal_stop("raw restricted observation: one live flag per lexer state");
  const LiveEdgeRows rows = live_edge_rows(dense, observations.live, bytes);
  std::vector<std::uint32_t> final_labels;
  if (platform::setting_present_fresh("QUARVEL_RAW_RESTRICTED_SIGNATURE_REFINE")) {
    std::optional<std::vector<std::uint32_t>> settled = signature_rounds(observations.labels, rows, out.rounds);
    if (!settled) return std::nullopt;
    final_labels = std::move(*settled);
  } else {
    final_labels = refine_live_edge_rows(observations.labels, rows);
  }
  out.refine_ms = ms_since(refine_start);
  out.partition = partition_from_labels(final_labels);
  out.observation_labels = std::move(observations.labels);
  out.label_representatives = std::move(observations.representatives);
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
