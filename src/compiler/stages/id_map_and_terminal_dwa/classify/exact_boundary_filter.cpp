#include "compiler/stages/id_map_and_terminal_dwa/classify/exact_boundary_filter.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using Clock = std::chrono::steady_clock;
using automata::lexer::DFA;
using automata::lexer::StateSet;

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool words_meet(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t w = 0; w < n; ++w) {
    if (a[w] & b[w]) return true;
  }
  return false;
}

const automata::lexer::DfaState& lexer_state(const DFA& lexer, std::uint32_t s) {
  if (s >= lexer.states.size()) internal_stop("index out of bounds: lexer state beyond the lexer");
  return lexer.states[s];
}

// One step of the lexer through the state-major table (or the state's own
// transitions when the stage passed no table).
std::uint32_t step_one(const DFA& lexer, std::span<const std::uint32_t> dense, std::uint32_t s, std::uint8_t b) {
  if (dense.empty()) return lexer_state(lexer, s).target_on(b);
  const std::size_t cell = static_cast<std::size_t>(s) * 256 + b;
  if (cell >= dense.size()) internal_stop("index out of bounds: dense transition table entry beyond its end");
  return dense[cell];
}

// Stamps with a generation that restarts (after a clear) instead of wrapping.
struct Stamps {
  std::vector<std::uint32_t> marks;
  std::uint32_t generation = 0;
  explicit Stamps(std::size_t n) : marks(n, 0) {}
  void bump() {
    if (generation == 0xFFFFFFFFu) {
      std::fill(marks.begin(), marks.end(), 0);
      generation = 0;
    }
    ++generation;
  }
  bool mark(std::size_t i) {
    if (i >= marks.size()) internal_stop("index out of bounds: stamp index beyond its array");
    if (marks[i] == generation) return false;
    marks[i] = generation;
    return true;
  }
  bool marked(std::size_t i) const { return i < marks.size() && marks[i] == generation; }
};

struct TrieNode {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> children;
  std::optional<ds::BitSet> allowed;
};

struct BatchCounters {
  std::uint64_t states_scanned = 0, reached_states = 0, finalizer_terminals_scanned = 0;
  std::uint64_t prefix_allowed_checks = 0, suffixes_evaluated = 0, suffixes_with_terminals = 0;
};

struct FollowClasses {
  std::vector<ds::BitSet> allowed;            // class 0: A itself
  std::vector<std::uint32_t> class_of;        // per terminal; NONE when inactive
};

FollowClasses follow_classes(const ds::BitSet& active, const DisallowedFollows& disallowed, std::uint64_t t_count) {
  FollowClasses out;
  out.allowed.push_back(active);
  out.class_of.assign(t_count, NONE);
  platform::FlatHashMap<ds::BitSet, std::uint32_t, ds::BitSetHash> by_set;
  for (std::uint64_t t = 0; t < t_count; ++t) {
    if (!active.contains(t)) continue;
    const auto entry = disallowed.find(static_cast<std::uint32_t>(t));
    if (entry == disallowed.end() || entry->second.is_empty()) {
      out.class_of[t] = 0;
      continue;
    }
    auto [slot, fresh] = by_set.try_emplace(entry->second, static_cast<std::uint32_t>(out.allowed.size()));
    if (fresh) out.allowed.push_back(ds::bitset_difference(active, entry->second));
    out.class_of[t] = slot->second;
  }
  return out;
}

bool prefilter_viable(const ExactBoundaryInputs& in, std::string_view c, const std::vector<std::uint8_t>* mask) {
  const std::size_t w = in.byte_sets.words_per_terminal_set;
  auto row = [&](std::uint32_t s) {
    if ((static_cast<std::size_t>(s) + 1) * w > in.byte_sets.possible_future_rows.size()) {
      internal_stop("index out of bounds: lexer state beyond the possible-future rows");
    }
    return std::span<const std::uint64_t>(in.byte_sets.possible_future_rows.data() + s * w, w);
  };
  for (std::size_t i = 1; i < c.size(); ++i) {
    if (!in.setup.start_bytes[static_cast<std::uint8_t>(c[i])]) continue;
    std::uint32_t s = 0;
    bool failed = false;
    for (std::size_t j = i; j < c.size(); ++j) {
      if (!words_meet(row(s), in.active.words)) {
        failed = true;
        break;
      }
      s = step_one(in.lexer, in.dense_table, s, static_cast<std::uint8_t>(c[j]));
      if (s == NONE) {
        failed = true;
        break;
      }
      if (mask ? (s < mask->size() && (*mask)[s]) : lexer_state(in.lexer, s).finalizers.intersects(in.active)) {
        return true;
      }
    }
    if (!failed && words_meet(row(s), in.active.words)) return true;
  }
  return false;
}

// The stepping rules; they all give the same set.
class Stepper {
 public:
  Stepper(const ExactBoundaryInputs& in, BatchCounters& counters)
      : in_(in), n_(in.lexer.state_count()), counters_(counters), members_(n_), dedupe_(n_) {}

  void mark_members(const std::vector<std::uint32_t>& current) {
    members_.bump();
    for (std::uint32_t s : current) members_.mark(s);
  }

  bool wants_marks(std::uint8_t b, std::size_t e) const {
    if (in_.byte_sets.dense_transitions.empty()) return false;
    const std::size_t edges = in_.byte_sets.byte_edges[b].size();
    const std::size_t targets = in_.byte_sets.byte_reverse_index[b].targets.size();
    return edges < e || (4 * e >= n_ && 2 * targets < edges);
  }

  std::vector<std::uint32_t> next(const std::vector<std::uint32_t>& current, std::uint8_t b, bool marks) {
    dedupe_.bump();
    std::vector<std::uint32_t> out;
    const std::size_t e = current.size();
    const auto& edges = in_.byte_sets.byte_edges[b];
    const ByteReverseIndex& reverse = in_.byte_sets.byte_reverse_index[b];
    if (marks && 4 * e >= n_ && 2 * reverse.targets.size() < edges.size()) {
      for (std::size_t i = 0; i < reverse.targets.size(); ++i) {
        if (i + 1 >= reverse.offsets.size() || reverse.offsets[i + 1] > reverse.sources.size()) {
          internal_stop("index out of bounds: byte reverse index offsets beyond its sources");
        }
        for (std::uint32_t k = reverse.offsets[i]; k < reverse.offsets[i + 1]; ++k) {
          ++counters_.states_scanned;
          if (members_.marked(reverse.sources[k])) {
            if (dedupe_.mark(reverse.targets[i])) out.push_back(reverse.targets[i]);
            break;
          }
        }
      }
    } else if (marks && edges.size() < e) {
      counters_.states_scanned += edges.size();
      for (const auto& [source, target] : edges) {
        if (members_.marked(source) && dedupe_.mark(target)) out.push_back(target);
      }
    } else {
      counters_.states_scanned += e;
      const auto& byte_major = in_.byte_sets.dense_transitions;
      for (std::uint32_t s : current) {
        std::uint32_t t;
        if (!byte_major.empty()) {
          const std::size_t cell = static_cast<std::size_t>(b) * n_ + s;
          if (cell >= byte_major.size()) internal_stop("index out of bounds: byte-major transition beyond its end");
          t = byte_major[cell];
        } else {
          t = step_one(in_.lexer, in_.dense_table, s, b);
        }
        if (t != NONE && dedupe_.mark(t)) out.push_back(t);
      }
    }
    return out;
  }

 private:
  const ExactBoundaryInputs& in_;
  std::size_t n_;
  BatchCounters& counters_;
  Stamps members_;
  Stamps dedupe_;
};

struct Frame {
  std::uint32_t node;
  std::vector<std::uint32_t> states;
};

void populate(const ExactBoundaryInputs& in, std::vector<TrieNode>& trie, const FollowClasses& classes,
              BatchCounters& counters) {
  const std::uint64_t t_count = in.active.len;
  Stepper stepper(in, counters);
  Stamps seen_terminal(t_count), seen_class(classes.allowed.size());
  std::vector<Frame> stack;
  stack.push_back({0, *in.setup.starts});
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    const std::vector<std::pair<std::uint8_t, std::uint32_t>> children = trie[frame.node].children;
    bool marks = false;
    for (const auto& child : children) marks |= stepper.wants_marks(child.first, frame.states.size());
    if (marks) stepper.mark_members(frame.states);
    std::vector<Frame> descend;
    for (const auto& [b, child] : children) {
      std::vector<std::uint32_t> next = stepper.next(frame.states, b, marks);
      counters.reached_states += next.size();
      seen_terminal.bump();
      seen_class.bump();
      std::optional<ds::BitSet> allowed;
      for (std::uint32_t q : next) {
        lexer_state(in.lexer, q).finalizers.for_each([&](std::uint64_t y) {
          ++counters.finalizer_terminals_scanned;
          if (y >= t_count || !in.active.contains(y) || !seen_terminal.mark(y)) return;
          const std::uint32_t k = classes.class_of[y];
          if (!seen_class.mark(k)) return;
          if (!allowed) {
            allowed = classes.allowed[k];
          } else {
            allowed->union_with(classes.allowed[k]);
          }
        });
      }
      trie[child].allowed = std::move(allowed);
      if (!next.empty()) descend.push_back({child, std::move(next)});
    }
    for (auto it = descend.rbegin(); it != descend.rend(); ++it) stack.push_back(std::move(*it));
  }
}

bool suffix_succeeds(const ExactBoundaryInputs& in, std::string_view rest, const ds::BitSet& allowed) {
  std::uint32_t s = 0;
  for (char c : rest) {
    if (!lexer_state(in.lexer, s).possible_future.intersects(allowed)) return false;
    s = step_one(in.lexer, in.dense_table, s, static_cast<std::uint8_t>(c));
    if (s == NONE) return false;
    if (lexer_state(in.lexer, s).finalizers.intersects(allowed)) return true;
  }
  return lexer_state(in.lexer, s).possible_future.intersects(allowed);
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  return out + "]";
}

bool suffix_run(const DFA& lexer, std::string_view rest, const ds::BitSet& allowed) {
  const std::uint32_t zero = 0;
  StateSet current = automata::lexer::epsilon_closure(lexer, {&zero, 1});
  auto any_future = [&](const StateSet& set) {
    for (std::uint32_t q : set) {
      if (lexer_state(lexer, q).possible_future.intersects(allowed)) return true;
    }
    return false;
  };
  for (char c : rest) {
    if (!any_future(current)) return false;
    current = automata::lexer::step_states(lexer, current, static_cast<std::uint8_t>(c));
    if (current.empty()) return false;
    for (std::uint32_t q : current) {
      if (lexer_state(lexer, q).finalizers.intersects(allowed)) return true;
    }
  }
  return any_future(current);
}

}  // namespace

std::vector<std::uint8_t> exact_boundary_verdicts(const ExactBoundaryInputs& in,
                                                  std::span<const std::string_view> candidates,
                                                  ExactFilterTimings* timings) {
  const Clock::time_point start = Clock::now();
  const std::uint32_t n = in.lexer.state_count();
  std::optional<std::vector<std::uint8_t>> mask;
  if (candidates.size() > (static_cast<std::size_t>(n) + 15) / 16) {
    mask.emplace(n, 0);
    const auto& accepting = *in.byte_sets.terminal_accepting_states;
    in.active.for_each([&](std::uint64_t t) {
      if (t >= accepting.size()) internal_stop("index out of bounds: terminal beyond the accepting-state lists");
      for (std::uint32_t s : accepting[t]) {
        if (s < n) (*mask)[s] = 1;
      }
    });
  }
  if (in.lexer.has_epsilon_targets()) internal_stop("NFA analysis views are not built yet");
  std::vector<std::uint32_t> viable;
  for (std::uint32_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].size() >= 2 && prefilter_viable(in, candidates[i], mask ? &*mask : nullptr)) viable.push_back(i);
  }
  const Clock::time_point batch_start = Clock::now();

  std::vector<TrieNode> trie(1);
  std::vector<std::uint32_t> paths, offsets{0};
  for (std::uint32_t i : viable) {
    std::uint32_t node = 0;
    const std::string_view c = candidates[i];
    for (std::size_t j = 0; j + 1 < c.size(); ++j) {
      const auto b = static_cast<std::uint8_t>(c[j]);
      std::uint32_t next = NONE;
      for (const auto& [byte, child] : trie[node].children) {
        if (byte == b) {
          next = child;
          break;
        }
      }
      if (next == NONE) {
        next = static_cast<std::uint32_t>(trie.size());
        trie[node].children.emplace_back(b, next);
        trie.emplace_back();
      }
      node = next;
      paths.push_back(node);
    }
    offsets.push_back(static_cast<std::uint32_t>(paths.size()));
  }
  const Clock::time_point trie_done = Clock::now();
  BatchCounters counters;
  const FollowClasses classes = follow_classes(in.active, in.disallowed, in.active.len);
  populate(in, trie, classes, counters);
  const Clock::time_point populated = Clock::now();

  std::vector<std::uint8_t> batch(viable.size(), 0);
  for (std::size_t v = 0; v < viable.size(); ++v) {
    const std::string_view c = candidates[viable[v]];
    for (std::uint32_t p = offsets[v]; p < offsets[v + 1]; ++p) {
      const std::size_t k = p - offsets[v] + 1;
      const std::optional<ds::BitSet>& allowed = trie[paths[p]].allowed;
      if (!allowed) continue;
      ++counters.prefix_allowed_checks;
      ++counters.suffixes_evaluated;
      if (suffix_succeeds(in, c.substr(k), *allowed)) {
        ++counters.suffixes_with_terminals;
        batch[v] = 1;
        break;
      }
    }
  }
  const Clock::time_point evaluated = Clock::now();
  if (compile_profiling_enabled()) {
    platform::profile_line(
        "exact_boundary_batch",
        "tokens=" + std::to_string(viable.size()) + " scanner_states=" + std::to_string(n) +
            " start_states=" + std::to_string(in.setup.starts->size()) + " nodes=" + std::to_string(trie.size()) +
            " follow_classes=" + std::to_string(classes.allowed.size()) +
            " states_scanned=" + std::to_string(counters.states_scanned) +
            " reached_states=" + std::to_string(counters.reached_states) +
            " finalizer_terminals_scanned=" + std::to_string(counters.finalizer_terminals_scanned) +
            " prefix_allowed_checks=" + std::to_string(counters.prefix_allowed_checks) +
            " suffixes_evaluated=" + std::to_string(counters.suffixes_evaluated) +
            " suffixes_with_terminals=" + std::to_string(counters.suffixes_with_terminals) +
            " trie_ms=" + platform::format_ms(ms_between(batch_start, trie_done)) +
            " populate_ms=" + platform::format_ms(ms_between(trie_done, populated)) +
            " evaluate_ms=" + platform::format_ms(ms_between(populated, evaluated)) +
            " total_ms=" + platform::format_ms(ms_between(batch_start, evaluated)));
  }
  if (platform::setting_present_fresh("QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE")) {
    std::vector<std::string_view> viable_bytes;
    for (std::uint32_t i : viable) viable_bytes.push_back(candidates[i]);
    check_exact_boundary_batch(viable_bytes, batch, in.lexer, in.active, in.disallowed, *in.setup.starts);
  }
  std::vector<std::uint8_t> verdicts(candidates.size(), 0);
  for (std::size_t v = 0; v < viable.size(); ++v) verdicts[viable[v]] = batch[v];
  if (timings) {
    timings->viable = viable.size();
    timings->prefilter_ms = ms_between(start, batch_start);
    timings->batch_ms = ms_between(batch_start, Clock::now());
  }
  return verdicts;
}

bool scalar_boundary_reference(std::string_view bytes, const DFA& lexer, const ds::BitSet& active,
                               const DisallowedFollows& disallowed, std::span<const std::uint32_t> starts) {
  if (bytes.size() < 2) return false;
  StateSet s(starts.begin(), starts.end());
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  std::set<std::pair<std::uint64_t, std::size_t>> tried;
  for (std::size_t p = 0; p + 1 < bytes.size(); ++p) {
    s = automata::lexer::step_states(lexer, s, static_cast<std::uint8_t>(bytes[p]));
    if (s.empty()) return false;
    for (std::uint32_t q : s) {
      bool found = false;
      lexer_state(lexer, q).finalizers.for_each([&](std::uint64_t y) {
        if (found || y >= active.len || !active.contains(y) || !tried.insert({y, p + 1}).second) return;
        const auto entry = disallowed.find(static_cast<std::uint32_t>(y));
        const ds::BitSet allowed = entry == disallowed.end() ? active : ds::bitset_difference(active, entry->second);
        if (allowed.is_empty()) return;
        found = suffix_run(lexer, bytes.substr(p + 1), allowed);
      });
      if (found) return true;
    }
  }
  return false;
}

void check_exact_boundary_batch(std::span<const std::string_view> candidates, std::span<const std::uint8_t> verdicts,
                                const DFA& lexer, const ds::BitSet& active, const DisallowedFollows& disallowed,
                                std::span<const std::uint32_t> starts) {
  const std::size_t n = std::min(candidates.size(), verdicts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool reference = scalar_boundary_reference(candidates[i], lexer, active, disallowed, starts);
    if (reference == (verdicts[i] != 0)) continue;
    internal_stop("exact L2P boundary batch differed from scalar reference at token index " + std::to_string(i) +
                  ": bytes=" + byte_list(candidates[i]) + " fast=" + platform::format_bool(verdicts[i] != 0) +
                  " reference=" + platform::format_bool(reference));
  }
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
