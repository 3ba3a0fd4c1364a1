/*
 * Decides which byte strings of a batch can be cut into the end of one active terminal and the
 * start of a terminal that may follow it. exact_boundary_verdicts picks the path: a plain lexer
 * gets a prefilter and then lexer_batch, a lexer with epsilon edges gets an analysis view and
 * view_batch. Both batches work in a fixed order: build the prefix trie, store allowed sets on its
 * nodes, then run suffixes against those sets. The scalar reference at the end recomputes a
 * verdict without trie, view or dense table.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/exact_boundary_filter.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "compiler/stages/id_map_and_terminal_dwa/classify/boundary_prefix_trie.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/direct_boundary_references.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_analysis.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using Clock = std::chrono::steady_clock;
using automata::lexer::DFA;
using automata::lexer::StateSet;

// Marks a missing transition, in the dense tables as in the result of target_on. It has to be
// tested for before the value is used as a state, because the range checks below would stop on it.
constexpr std::uint32_t NONE = 0xFFFFFFFFu;

using platform::ms_between;

// Words beyond the shorter row are ignored, so a terminal there counts as absent. With a =
// {0b0110}, b = {0b1000} gives false and b = {0b0100} gives true.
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
  // State 3 on byte 97 reads cell 3 * 256 + 97 = 865.
  const std::size_t cell = static_cast<std::size_t>(s) * 256 + b;
  if (cell >= dense.size()) internal_stop("index out of bounds: dense transition table entry beyond its end");
  return dense[cell];
}

// Looks at suffixes alone and tests them against the whole active set, so true means "worth a
// batch run", not "boundary". Dropping a candidate on false loses nothing: every allowed set is a
// part of the active set, and a suffix that fails under the whole fails under each part.
bool prefilter_viable(const ExactBoundaryInputs& in, std::string_view c, const std::vector<std::uint8_t>* mask) {
  const std::size_t w = in.byte_sets.words_per_terminal_set;
  // Row s takes words s * w up to s * w + w - 1. The check uses s + 1 so that the whole row fits:
  // with w = 3, state 2 reads words 6 to 8 and needs at least 9 words.
  auto row = [&](std::uint32_t s) {
    if ((static_cast<std::size_t>(s) + 1) * w > in.byte_sets.possible_future_rows.size()) {
      internal_stop("index out of bounds: lexer state beyond the possible-future rows");
    }
    return std::span<const std::uint64_t>(in.byte_sets.possible_future_rows.data() + s * w, w);
  };
  for (std::size_t i = 1; i < c.size(); ++i) {
    // Skips a suffix without running it. This relies on start_bytes flagging each byte that can
    // begin an active terminal; a byte left out there would lose real boundaries.
    if (!in.setup.start_bytes[static_cast<std::uint8_t>(c[i])]) continue;
    std::uint32_t s = 0;
    bool failed = false;
    for (std::size_t j = i; j < c.size(); ++j) {
      // Tested before each byte, because a state can still have transitions when all they lead to
      // is inactive terminals.
      if (!words_meet(row(s), in.active.words)) {
        failed = true;
        break;
      }
      s = step_one(in.lexer, in.dense_table, s, static_cast<std::uint8_t>(c[j]));
      if (s == NONE) {
        failed = true;
        break;
      }
      // The mask gives the finalizer answer with one byte read. Accepting settles the suffix at
      // once; the bytes after the match do not matter.
      if (mask ? (s < mask->size() && (*mask)[s]) : lexer_state(in.lexer, s).finalizers.intersects(in.active)) {
        return true;
      }
    }
    // The bytes ran out before a match, which still counts if later bytes could complete an active
    // terminal. The failed flag must be tested first, since after a break s may be NONE and row
    // would stop.
    if (!failed && words_meet(row(s), in.active.words)) return true;
  }
  return false;
}

// The stepping rules; they all give the same set.
class Stepper {
 public:
  Stepper(const ExactBoundaryInputs& in, PopulationCounters& counters)
      : in_(in), n_(in.lexer.state_count()), counters_(counters), members_(n_), dedupe_(n_) {}

  // Has to be called with the same set that is then passed to next with marks on, because the
  // edge-driven rules there read members_ and not the set itself.
  void mark_members(const std::vector<std::uint32_t>& current) {
    members_.bump();
    for (std::uint32_t s : current) members_.mark(s);
  }

  // True when going over the edges of b is estimated cheaper than one lookup per current state.
  // With n = 1000 and e = 300, 200 edges qualify by the first test; 500 edges into 100 targets
  // qualify by the second, as 1200 >= 1000 and 200 < 500. With e = 10 neither does. Without the
  // byte-major table the answer is false, and next falls back to single lookups.
  bool wants_marks(std::uint8_t b, std::size_t e) const {
    if (in_.byte_sets.dense_transitions.empty()) return false;
    const std::size_t edges = in_.byte_sets.byte_edges[b].size();
    const std::size_t targets = in_.byte_sets.byte_reverse_index[b].targets.size();
    return edges < e || (4 * e >= n_ && 2 * targets < edges);
  }

  // Returns the distinct targets of the current states on b; their order depends on the rule
  // taken. The marks flag may be on because a sibling byte wanted it, so the rule is chosen again
  // here for this byte.
  std::vector<std::uint32_t> next(const std::vector<std::uint32_t>& current, std::uint8_t b, bool marks) {
    dedupe_.bump();
    std::vector<std::uint32_t> out;
    const std::size_t e = current.size();
    const auto& edges = in_.byte_sets.byte_edges[b];
    const ByteReverseIndex& reverse = in_.byte_sets.byte_reverse_index[b];
    if (marks && 4 * e >= n_ && 2 * reverse.targets.size() < edges.size()) {
      for (std::size_t i = 0; i < reverse.targets.size(); ++i) {
        // Target i owns sources offsets[i] up to offsets[i + 1] - 1, so offsets needs one entry
        // more than targets. One marked source is enough to reach the target, hence the break
        // after the first hit.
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
        // The membership test must come first. If dedupe_ were marked for a source outside the
        // set, the target would be skipped later when a real member leads to it.
        if (members_.marked(source) && dedupe_.mark(target)) out.push_back(target);
      }
    } else {
      counters_.states_scanned += e;
      const auto& byte_major = in_.byte_sets.dense_transitions;
      for (std::uint32_t s : current) {
        std::uint32_t t;
        if (!byte_major.empty()) {
          // This table is laid out by byte first, unlike the one in step_one: with n_ = 1000, byte
          // 2 and state 5 read cell 2005.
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
  PopulationCounters& counters_;
  Stamps members_;
  Stamps dedupe_;
};

// A trie node still to be expanded, with the lexer states its prefix reaches.
struct FilterFrame {
  std::uint32_t node;
  std::vector<std::uint32_t> states;
};

// Walks the trie depth first and carries the reached states along, so a shared prefix is stepped
// once: "abc" and "abd" share the steps for "a" and "b". A child's allowed set is recorded while
// its parent is expanded.
void populate_over_lexer(const ExactBoundaryInputs& in, PrefixTrie& trie, const FollowClasses& classes,
                         PopulationCounters& counters) {
  Stepper stepper(in, counters);
  AcceptRecorder recorder(in.active, classes, false);
  std::vector<FilterFrame> stack;
  stack.push_back({0, *in.setup.starts});
  while (!stack.empty()) {
    FilterFrame frame = std::move(stack.back());
    stack.pop_back();
    const std::vector<std::pair<std::uint8_t, std::uint32_t>> children = trie.nodes[frame.node].children;
    bool marks = false;
    // All children step from the same set, so one marking serves them all as soon as one byte
    // wants it.
    for (const auto& child : children) marks |= stepper.wants_marks(child.first, frame.states.size());
    if (marks) stepper.mark_members(frame.states);
    std::vector<FilterFrame> descend;
    for (const auto& edge : children) {
      // A named copy, not a structured binding: the sanitizer build's
      // compiler does not let a lambda capture a binding.
      const std::uint8_t b = edge.first;
      const std::uint32_t child = edge.second;
      std::vector<std::uint32_t> next = stepper.next(frame.states, b, marks);
      counters.reached_states += next.size();
      // One recorder serves the whole walk, so each child is announced before its accepts.
      recorder.begin_node();
      for (std::uint32_t q : next) {
        lexer_state(in.lexer, q).finalizers.for_each([&](std::uint64_t y) {
          ++counters.finalizer_terminals_scanned;
          recorder.accept(y, trie.nodes[child]);
        });
      }
      // A prefix that reaches no state cannot be revived by more bytes. Nodes below it get no
      // allowed set from this walk, and evaluate passes over nodes without one.
      if (!next.empty()) descend.push_back({child, std::move(next)});
    }
    // Pushed in reverse so that the first child is on top of the stack and is expanded next.
    for (auto it = descend.rbegin(); it != descend.rend(); ++it) stack.push_back(std::move(*it));
  }
}

// Runs the suffix through single lexer states, beginning at state 0. For "abc", an allowed accept
// after "a" returns true without reading "bc", while a missing step on "b" returns false. An empty
// rest is decided by the possible futures of the start state.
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

// Suffix runs on a lexer with epsilon edges. They start at the lexer start,
// which the analysis view (walked from the route starts along candidate
// prefixes) does not cover: a suffix is rarely itself a candidate prefix, and
// a step the view never took reads as no transition there. So the runs walk
// a subset automaton of the lexer determinised as they go, each (subset,
// byte) step computed once; states that neither accept nor can still reach
// an active terminal are dropped, which changes no verdict since nothing
// they lead to can.
class SuffixRuns {
 public:
  explicit SuffixRuns(const ExactBoundaryInputs& in)
      : subsets_(in.lexer, in.active), flags_(group_hit_flags(in.lexer, in.active, 0, in.lexer.state_count())) {
    const automata::lexer::EpsilonClosureTable& closures = *in.byte_sets.epsilon_closures;
    // State numbers index both the closure table and flags_, so the counts must agree, and state 0
    // must exist for the closure taken next.
    if (closures.state_count() != flags_.size() || flags_.empty()) {
      internal_stop("index out of bounds: epsilon closure table differs from the lexer");
    }
    start_ = subsets_.intern(retain_flagged_states(closures.closure(0), flags_));
  }

  // The subsets are built for the whole active set and compared with allowed only here, so one
  // table of computed steps serves every allowed set of the batch. SUBSET_DEAD is no row number
  // and must be ruled out before row is called.
  bool succeeds(std::string_view rest, const ds::BitSet& allowed) {
    std::uint32_t z = start_;
    for (char c : rest) {
      if (z == SUBSET_DEAD || !words_meet(row(subsets_.future_rows, z), allowed.words)) return false;
      z = step(z, static_cast<std::uint8_t>(c));
      if (z == SUBSET_DEAD) return false;
      if (words_meet(row(subsets_.accept_rows, z), allowed.words)) return true;
    }
    // A dead z gets this far only when rest is empty and the start itself is dead.
    return z != SUBSET_DEAD && words_meet(row(subsets_.future_rows, z), allowed.words);
  }

 private:
  // The span points into a vector that interning may enlarge, so it must be used at once and not
  // held across a call to step.
  std::span<const std::uint64_t> row(const std::vector<std::uint64_t>& rows, std::uint32_t z) const {
    const std::size_t w = subsets_.words_per_row;
    return {rows.data() + static_cast<std::size_t>(z) * w, w};
  }

  std::uint32_t step(std::uint32_t z, std::uint8_t b) {
    const std::size_t cell = static_cast<std::size_t>(z) * 256 + b;
    if (subsets_.transitions[cell] != SUBSET_NOT_COMPUTED) return subsets_.transitions[cell];
    const StateSet next = automata::lexer::step_states(*subsets_.dfa, subsets_.subsets[z], b);
    // Interning grows the table, so the cell is written after it.
    const std::uint32_t id = subsets_.intern(retain_flagged_states(next, flags_));
    subsets_.transitions[cell] = id;
    return id;
  }

  FusedSubsetDfa subsets_;
  std::vector<std::uint8_t> flags_;
  std::uint32_t start_ = SUBSET_DEAD;
};

// Result of one batch. The verdicts follow the viable list, not the caller's candidates.
struct BatchOutcome {
  std::vector<std::uint8_t> verdicts;
  PopulationCounters population;
  std::uint64_t nodes = 0, follow_classes = 0, scanner_states = 0, start_states = 0;
  std::uint64_t prefix_allowed_checks = 0, suffixes_evaluated = 0, suffixes_with_terminals = 0;
  double trie_ms = 0, populate_ms = 0, evaluate_ms = 0;
};

// Evaluation: a candidate is a boundary token at the first split whose
// prefix node carries an allowed set and whose suffix succeeds under it.
template <typename Suffix>
void evaluate(const PrefixTrie& trie, std::span<const std::string_view> viable, Suffix&& suffix_succeeds_under,
              BatchOutcome& out) {
  out.verdicts.assign(viable.size(), 0);
  for (std::size_t v = 0; v < viable.size(); ++v) {
    const std::span<const std::uint32_t> path = trie.path(v);
    for (std::size_t k = 1; k <= path.size(); ++k) {
      // Entry k - 1 of the path is the node after k bytes, which matches substr(k) below: for
      // "abc", k = 1 pairs node "a" with suffix "bc", and k = 2 pairs "ab" with "c".
      const std::optional<ds::BitSet>& allowed = trie.nodes[path[k - 1]].allowed;
      if (!allowed) continue;
      ++out.prefix_allowed_checks;
      ++out.suffixes_evaluated;
      // One success settles the candidate, so suffixes_with_terminals grows by at most one for
      // each.
      if (suffix_succeeds_under(viable[v].substr(k), *allowed)) {
        ++out.suffixes_with_terminals;
        out.verdicts[v] = 1;
        break;
      }
    }
  }
}

// Steps plain lexer states without taking epsilon closures, so it suits only a lexer that has no
// epsilon edges.
BatchOutcome lexer_batch(const ExactBoundaryInputs& in, std::span<const std::string_view> viable) {
  BatchOutcome out;
  const Clock::time_point start = Clock::now();
  PrefixTrie trie = build_prefix_trie(viable);
  const Clock::time_point built = Clock::now();
  const FollowClasses classes = follow_classes(in.active, in.disallowed);
  populate_over_lexer(in, trie, classes, out.population);
  const Clock::time_point populated = Clock::now();
  evaluate(trie, viable, [&](std::string_view rest, const ds::BitSet& f) { return suffix_succeeds(in, rest, f); },
           out);
  out.nodes = trie.nodes.size();
  out.follow_classes = classes.allowed.size();
  out.scanner_states = in.lexer.state_count();
  out.start_states = in.setup.starts->size();
  out.trie_ms = ms_between(start, built);
  out.populate_ms = ms_between(built, populated);
  out.evaluate_ms = ms_between(populated, Clock::now());
  return out;
}

// The starts must be in the view's own state numbering. The reported scanner and start states
// therefore count view states, not lexer states.
BatchOutcome view_batch(const ExactBoundaryInputs& in, const l2p::equivalence_analysis::AnalysisView& view,
                        std::span<const std::uint32_t> view_starts, std::span<const std::string_view> viable) {
  BatchOutcome out;
  const Clock::time_point start = Clock::now();
  PrefixTrie trie = build_prefix_trie(viable);
  const Clock::time_point built = Clock::now();
  const FollowClasses classes = follow_classes(in.active, in.disallowed);
  populate_prefix_trie_over_view(trie, view, view_starts, in.active, classes, false, out.population);
  const Clock::time_point populated = Clock::now();
  // Made after the populate time is taken, so its setup and the steps it computes on demand count
  // towards evaluate_ms.
  SuffixRuns runs(in);
  evaluate(trie, viable, [&](std::string_view rest, const ds::BitSet& f) { return runs.succeeds(rest, f); }, out);
  out.nodes = trie.nodes.size();
  out.follow_classes = classes.allowed.size();
  out.scanner_states = view.state_count();
  out.start_states = view_starts.size();
  out.trie_ms = ms_between(start, built);
  out.populate_ms = ms_between(built, populated);
  out.evaluate_ms = ms_between(populated, Clock::now());
  return out;
}

// Here total_ms is the sum of the three batch phases; the prefilter and the building of the view
// are not in it.
void print_batch_line(const BatchOutcome& b, std::size_t viable) {
  const PopulationCounters& p = b.population;
  platform::profile_line(
      "exact_boundary_batch",
      "tokens=" + std::to_string(viable) + " scanner_states=" + std::to_string(b.scanner_states) +
          " start_states=" + std::to_string(b.start_states) + " nodes=" + std::to_string(b.nodes) +
          " follow_classes=" + std::to_string(b.follow_classes) + " states_scanned=" + std::to_string(p.states_scanned) +
          " reached_states=" + std::to_string(p.reached_states) +
          " finalizer_terminals_scanned=" + std::to_string(p.finalizer_terminals_scanned) +
          " prefix_allowed_checks=" + std::to_string(b.prefix_allowed_checks) +
          " suffixes_evaluated=" + std::to_string(b.suffixes_evaluated) +
          " suffixes_with_terminals=" + std::to_string(b.suffixes_with_terminals) +
          " trie_ms=" + platform::format_ms(b.trie_ms) + " populate_ms=" + platform::format_ms(b.populate_ms) +
          " evaluate_ms=" + platform::format_ms(b.evaluate_ms) +
          " total_ms=" + platform::format_ms(b.trie_ms + b.populate_ms + b.evaluate_ms));
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // The cast through unsigned char keeps high bytes positive where char is signed: byte 0xC3
    // prints as 195, not -61.
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  return out + "]";
}

// The suffix rule for the reference, over a plain set of states with nothing cached between calls.
// One state with an allowed future is enough to keep the whole set running.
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
  // Filling the mask costs a pass over the accepting lists, so it is done only for more candidates
  // than a sixteenth of the states, rounded up. With n = 1000 the limit is 1015 / 16 = 63: 64
  // candidates get a mask, 63 do not.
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
  const bool epsilon = in.lexer.has_epsilon_targets();
  // Original indices in rising order. viable_bytes and batch.verdicts use the same positions,
  // which is how results find their way back at the end.
  std::vector<std::uint32_t> viable;
  for (std::uint32_t i = 0; i < candidates.size(); ++i) {
    // The prefilter walks the dense table, which has no epsilon moves.
    if (epsilon || (candidates[i].size() >= 2 && prefilter_viable(in, candidates[i], mask ? &*mask : nullptr))) {
      viable.push_back(i);
    }
  }
  std::vector<std::string_view> viable_bytes;
  viable_bytes.reserve(viable.size());
  for (std::uint32_t i : viable) viable_bytes.push_back(candidates[i]);
  const Clock::time_point batch_start = Clock::now();

  BatchOutcome batch;
  double view_build_ms = 0, batch_ms = 0;
  std::uint64_t view_start_count = 0;
  if (epsilon) {
    // Both the view below and SuffixRuns follow this pointer, so its presence is settled here
    // first.
    if (!in.byte_sets.epsilon_closures) internal_stop("the classification byte sets hold no epsilon closures");
    std::vector<std::uint8_t> active_flags(in.active.len, 0);
    in.active.for_each([&](std::uint64_t t) { active_flags[t] = 1; });
    const std::vector<std::uint64_t> seeds(in.setup.starts->begin(), in.setup.starts->end());
    const l2p::equivalence_analysis::ActiveTerminals flags(active_flags);
    const l2p::equivalence_analysis::AnalysisView view = l2p::equivalence_analysis::build_exact_token_analysis_view(
        in.lexer, *in.byte_sets.epsilon_closures, seeds, viable_bytes, &flags);
    // Translates the route starts into states of the view, which view_batch needs for its prefix
    // walk.
    const std::vector<std::uint32_t> view_starts = view_start_states(view, *in.setup.starts);
    view_start_count = view_starts.size();
    const Clock::time_point view_built = Clock::now();
    view_build_ms = ms_between(batch_start, view_built);
    batch = view_batch(in, view, view_starts, viable_bytes);
    batch_ms = ms_between(view_built, Clock::now());
  } else {
    batch = lexer_batch(in, viable_bytes);
    batch_ms = ms_between(batch_start, Clock::now());
  }
  const bool profiling = compile_profiling_enabled();
  if (profiling) print_batch_line(batch, viable.size());
  // Only viable candidates are handed to the check, so the token index in its message counts
  // within viable_bytes, not within the caller's list.
  if (platform::setting_present_fresh("QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE")) {
    check_exact_boundary_batch(viable_bytes, batch.verdicts, in.lexer, in.active, in.disallowed, *in.setup.starts);
  }
  if (epsilon && profiling) {
    platform::profile_line("exact_boundary_nfa_batch",
                           "raw_states=" + std::to_string(n) + " raw_start_states=" +
                               std::to_string(in.setup.starts->size()) + " view_states=" +
                               std::to_string(batch.scanner_states) + " view_start_states=" +
                               std::to_string(view_start_count) + " view_build_ms=" +
                               platform::format_ms(view_build_ms) + " transition_index_ms=0.000 batch_ms=" +
                               platform::format_ms(batch_ms) +
                               " total_ms=" + platform::format_ms(ms_between(batch_start, Clock::now())));
  }
  // Candidates the prefilter dropped keep 0. With five candidates, viable = {1, 4} and batch
  // verdicts {1, 0}, the result is 0 1 0 0 0.
  std::vector<std::uint8_t> verdicts(candidates.size(), 0);
  for (std::size_t v = 0; v < viable.size(); ++v) verdicts[viable[v]] = batch.verdicts[v];
  if (timings) {
    timings->viable = viable.size();
    timings->prefilter_ms = ms_between(start, batch_start);
    // Measured up to this point, so it also covers building the view, the strict check and the
    // profile lines when those ran.
    timings->batch_ms = ms_between(batch_start, Clock::now());
  }
  return verdicts;
}

// Tries each accepted terminal with its own allowed set, where the batch uses the union. Both
// agree because a suffix that succeeds under the union does so through some terminal f, and f is
// in the allowed set of at least one accepted terminal, whose own run then succeeds as well.
bool scalar_boundary_reference(std::string_view bytes, const DFA& lexer, const ds::BitSet& active,
                               const DisallowedFollows& disallowed, std::span<const std::uint32_t> starts) {
  if (bytes.size() < 2) return false;
  StateSet s(starts.begin(), starts.end());
  // The starts may come unordered or repeated; the walk begins from a sorted set without
  // duplicates.
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  std::set<std::pair<std::uint64_t, std::size_t>> tried;
  // p is the last byte of the prefix, and the bound leaves at least one byte for the suffix: "abc"
  // is split into "a" + "bc" and "ab" + "c".
  for (std::size_t p = 0; p + 1 < bytes.size(); ++p) {
    s = automata::lexer::step_states(lexer, s, static_cast<std::uint8_t>(bytes[p]));
    if (s.empty()) return false;
    for (std::uint32_t q : s) {
      bool found = false;
      lexer_state(lexer, q).finalizers.for_each([&](std::uint64_t y) {
        // After a hit, found makes the remaining calls return at once. The length test must
        // precede contains, and the insert comes last so that only active terminals are recorded.
        // When two states accept the same terminal at one split, its suffix runs once.
        if (found || y >= active.len || !active.contains(y) || !tried.insert({y, p + 1}).second) return;
        const auto entry = disallowed.find(static_cast<std::uint32_t>(y));
        // A terminal without an entry may be followed by any active terminal. If nothing is left
        // to follow it, the suffix is not run.
        const ds::BitSet allowed = entry == disallowed.end() ? active : ds::bitset_difference(active, entry->second);
        if (allowed.is_empty()) return;
        found = suffix_run(lexer, bytes.substr(p + 1), allowed);
      });
      if (found) return true;
    }
  }
  return false;
}

// Compares position by position up to the shorter of the two lists. The message shows the bytes as
// numbers, so unprintable candidates stay readable.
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
