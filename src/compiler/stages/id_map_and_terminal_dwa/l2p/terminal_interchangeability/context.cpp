/*
 * Turns a lexer and a set of selected bytes into a topology of configurations, their final and
 * future output rows, and a root signature per terminal. build_context reads the size caps and
 * builds the topology; if that yields work counts instead, they are the result, otherwise
 * build_ti_output_rows chooses an output index, maps its rows to configurations and inverts the
 * rows of the observed ones. ti_root_candidates_possible is a separate test that needs no
 * topology: it splits the candidates into classes by rows read along chosen strings, and answers
 * false when fewer than two candidates are given or all of them end up apart.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/context.hpp"

#include <algorithm>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using Lists = std::vector<std::vector<std::uint32_t>>;

double ms_between(TiClock::time_point from, TiClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Moves the vector into a shared, read-only array, so an index and the views made from it can hold
// the same rows without copying them.
template <class T>
SharedArray<T> share(std::vector<T> values) {
  return std::make_shared<const std::vector<T>>(std::move(values));
}

// A topology that carries its own final and future rows has one row per configuration, so only the
// inverse lists, terminal to configurations, are made here. Otherwise the index is over lexer
// states and comes from the cache when one is given; make_output_view then maps it to
// configurations.
SharedTiOutputIndex choose_output_index(const automata::lexer::DFA& lexer, const TiTopology& topology,
                                        TiOutputCache* cache) {
  if (topology.config_final_terminals) {
    ti_check_equal(topology.config_final_terminals->size(), topology.config_future_terminals->size(),
                   "TI output rows must cover the same state domain");
    // The inverse lists get one entry per lexer group even when a terminal occurs in no row, which
    // lets later code take the terminal count from the size of final_index.
    const std::uint32_t terminals = lexer.group_count();
    return make_ti_output_index(topology.config_final_terminals, topology.config_future_terminals,
                                share(index_rows_by_terminal(*topology.config_final_terminals, terminals)),
                                share(index_rows_by_terminal(*topology.config_future_terminals, terminals)));
  }
  if (cache) return cache->get_or_build(lexer);
  return build_ti_output_index(lexer);
}

// Rows of the quotient classes: copies of their representatives' rows.
Lists representative_rows(const Lists& raw_rows, const std::vector<std::uint32_t>& representatives) {
  Lists rows;
  rows.reserve(representatives.size());
  for (const std::uint32_t r : representatives) {
    if (r >= raw_rows.size()) ti_index_stop(r, raw_rows.size());
    rows.push_back(raw_rows[r]);
  }
  return rows;
}

// Gives the output pair of each configuration, followed by one extra entry. With representatives
// {0, 4, 2} and pair_by_state {5, 0, 7, 0, 6} the result is {5, 6, 7, 0}.
std::vector<std::uint32_t> config_pairs(const TiTopology& topology, const std::vector<std::uint32_t>& pair_by_state) {
  std::vector<std::uint32_t> pairs;
  pairs.reserve(std::size_t{topology.discovery_states} + 1);
  if (topology.config_final_terminals) {
    // Rows supplied by the topology were indexed per configuration already, so pair_by_state is
    // taken over as it stands, which is right only if its length is the configuration count.
    ti_check_equal(pair_by_state.size(), topology.discovery_states,
                   "NFA TI output rows must align with powerset states");
    pairs = pair_by_state;
  } else {
    for (std::uint32_t c = 0; c < topology.discovery_states; ++c) {
      // Without representatives a configuration is the lexer state of the same number.
      const std::uint32_t s = topology.config_representatives ? (*topology.config_representatives)[c] : c;
      if (s >= pair_by_state.size()) ti_index_stop(s, pair_by_state.size());
      pairs.push_back(pair_by_state[s]);
    }
  }
  // Puts pair 0 in the slot just past the last configuration, so the array is one longer than
  // discovery_states.
  pairs.push_back(0);
  return pairs;
}

// Brings the index into configuration numbering. Only a quotient topology without rows of its own
// needs new rows and inverse lists; in the other cases the index is numbered by configuration
// already and its arrays are shared.
TiOutputView make_output_view(const TiTopology& topology, const TiOutputIndex& index) {
  TiOutputView view;
  if (!topology.config_final_terminals && topology.config_representatives) {
    const auto terminals = static_cast<std::uint32_t>(index.final_index->size());
    Lists finals = representative_rows(*index.final_rows, *topology.config_representatives);
    Lists futures = representative_rows(*index.future_rows, *topology.config_representatives);
    // Both inverse lists are built before the rows are moved into shared arrays; after the moves
    // finals and futures could no longer be read.
    view.final_index = share(index_rows_by_terminal(finals, terminals));
    view.future_index = share(index_rows_by_terminal(futures, terminals));
    view.final_rows = share(std::move(finals));
    view.future_rows = share(std::move(futures));
  } else {
    view.final_rows = index.final_rows;
    view.future_rows = index.future_rows;
    view.final_index = index.final_index;
    view.future_index = index.future_index;
  }
  // The pairs keep the numbering of the index even when the rows were copied for a quotient;
  // pair_by_config is what links a configuration to them.
  const OutputPairs& pairs = index.pairs();
  view.output_pairs = pairs.output_pairs;
  view.pair_by_config = share(config_pairs(topology, *pairs.pair_by_state));
  // One entry per terminal, all set, so the mask leaves no terminal out.
  view.pair_terminal_mask = share(std::vector<bool>(index.final_index->size(), true));
  view.predecessors = topology.predecessors;
  view.has_predecessor = topology.has_predecessor;
  return view;
}

// Depth-first walk over the byte edges from the start configuration, which is marked itself. A
// target out of range is caught here, and observed_configurations relies on that.
std::vector<bool> reachable_configurations(const TiTopology& topology) {
  if (topology.start_config >= topology.discovery_states) ti_index_stop(topology.start_config, topology.discovery_states);
  std::vector<bool> marked(topology.discovery_states, false);
  std::vector<std::uint32_t> stack{topology.start_config};
  marked[topology.start_config] = true;
  while (!stack.empty()) {
    const std::uint32_t c = stack.back();
    stack.pop_back();
    for (const ByteEdge& e : topology.row(c)) {
      if (e.target >= marked.size()) ti_index_stop(e.target, marked.size());
      if (marked[e.target]) continue;
      // Marking at the push, not at the pop, keeps a configuration with several incoming edges
      // from entering the stack twice.
      marked[e.target] = true;
      stack.push_back(e.target);
    }
  }
  return marked;
}

// Targets of edges from reachable configurations, ascending.
std::vector<std::uint32_t> observed_configurations(const TiTopology& topology) {
  const std::vector<bool> reachable = reachable_configurations(topology);
  std::vector<bool> observed(topology.discovery_states, false);
  for (std::uint32_t c = 0; c < topology.discovery_states; ++c) {
    if (!reachable[c]) continue;
    // The targets need no range check: the walk above has checked the edges of every reachable
    // row. The start configuration is observed only if some edge leads back to it.
    for (const ByteEdge& e : topology.row(c)) observed[e.target] = true;
  }
  std::vector<std::uint32_t> list;
  for (std::uint32_t c = 0; c < observed.size(); ++c) {
    if (observed[c]) list.push_back(c);
  }
  return list;
}

// Inverts the rows of the observed configurations into two lists per terminal. Because `observed`
// ascends, so does each list, and two terminals with the same support get equal vectors. If
// configurations 2 and 5 are observed and terminal 3 is final in both, its final_support is {2,
// 5}.
std::vector<RootSignature> root_signatures_of(const TiOutputView& view, std::span<const std::uint32_t> observed) {
  const std::size_t terminals = view.final_index->size();
  std::vector<RootSignature> signatures(terminals);
  const auto add = [&](const std::vector<std::uint32_t>& row, std::uint32_t c, bool final) {
    for (const std::uint32_t t : row) {
      if (t >= terminals) ti_index_stop(t, terminals);
      (final ? signatures[t].final_support : signatures[t].future_support).push_back(c);
    }
  };
  for (const std::uint32_t c : observed) {
    if (c >= view.final_rows->size()) ti_index_stop(c, view.final_rows->size());
    add((*view.final_rows)[c], c, true);
    add((*view.future_rows)[c], c, false);
  }
  return signatures;
}

struct Caps {
  std::uint64_t configurations = 0, edges = 0;
};

// Each cap comes from its setting or else from a default that grows with the input. `states` is
// the number of quotient classes when there is a quotient, so a coarser quotient can also lower
// the default caps.
Caps read_caps(std::uint64_t states, const SelectedBytes& selected) {
  const auto bytes = static_cast<std::uint64_t>(std::count(selected.begin(), selected.end(), true));
  return {env_usize_or_default("QUARVEL_TI_NFA_POWERSET_MAX_CONFIGURATIONS",
                               default_max_powerset_configurations(states)),
          env_usize_or_default("QUARVEL_TI_NFA_POWERSET_MAX_EDGES", default_max_powerset_edges(bytes, states))};
}

// Bounds the rounds of choosing and reading strings. Candidates still together after the last
// round count as possibly interchangeable, so a lower bound costs precision, not correctness.
constexpr int MAX_WITNESS_PASSES = 4;

// The classes of the candidate terminals under the rows seen so far: two
// terminals stay together while every row holds both or neither. Classes
// are ranges of one array; a split moves the row's members of a class to
// its front and cuts them off.
class CandidateSplit {
 public:
  // Starts with all candidates in class 0. Members are handled by their index in `candidates`;
  // order_ lists these indices class by class and position_ is its inverse. Each candidate must be
  // below `terminals`, since it indexes index_of_ unchecked.
  CandidateSplit(std::span<const std::uint32_t> candidates, std::size_t terminals)
      : index_of_(terminals, NONE), order_(candidates.size()), position_(candidates.size()),
        class_of_(candidates.size(), 0), starts_{0}, ends_{static_cast<std::uint32_t>(candidates.size())},
        marked_{0}, changed_{true} {
    for (std::uint32_t i = 0; i < candidates.size(); ++i) {
      index_of_[candidates[i]] = i;
      order_[i] = position_[i] = i;
    }
  }

  // For candidates {4, 7, 9} and row {7}, index 1 is swapped to the front, giving order {1, 0, 2};
  // the cut then makes class 1 from the first slot and leaves 4 and 9 in class 0. Terminals that
  // are not candidates are passed over.
  void split_by(std::span<const std::uint32_t> row) {
    touched_.clear();
    for (const std::uint32_t t : row) {
      if (t >= index_of_.size() || index_of_[t] == NONE) continue;
      const std::uint32_t i = index_of_[t];
      const std::uint32_t c = class_of_[i];
      // The marked members of a class fill its first marked_[c] slots, so `front` is the next free
      // one, and a position before it means the member is marked already.
      const std::uint32_t front = starts_[c] + marked_[c];
      if (position_[i] < front) continue;  // listed twice
      std::swap(order_[position_[i]], order_[front]);
      // position_[i] still holds the old slot here, where the displaced member now sits, so this
      // line both finds that member and exchanges the two positions. It has to follow the swap in
      // order_.
      std::swap(position_[order_[position_[i]]], position_[i]);
      if (marked_[c]++ == 0) touched_.push_back(c);
    }
    // Cutting waits until the whole row is read. A cut in the middle would part members that the
    // row holds together, one marked before it and one after.
    for (const std::uint32_t c : touched_) cut_marked(c);
  }

  // Classes are never empty, so as many classes as candidates means one candidate in each.
  bool all_apart() const { return starts_.size() == order_.size(); }
  // Whether class c was cut (or made) since the last `forget_changes`; the
  // one class of the start counts as made.
  bool changed(std::uint32_t c) const { return changed_[c]; }
  // Starts a new period for `changed`; discriminating_paths passes over classes that were not cut
  // since.
  void forget_changes() { std::fill(changed_.begin(), changed_.end(), false); }
  std::size_t size() const { return order_.size(); }
  std::size_t class_count() const { return starts_.size(); }
  std::uint32_t class_size(std::uint32_t c) const { return ends_[c] - starts_[c]; }
  std::optional<std::uint32_t> index_of(std::uint32_t t) const {
    if (t >= index_of_.size() || index_of_[t] == NONE) return std::nullopt;
    return index_of_[t];
  }
  std::optional<std::uint32_t> class_of(std::uint32_t t) const {
    const std::optional<std::uint32_t> i = index_of(t);
    if (!i) return std::nullopt;
    return class_of_[*i];
  }

 private:
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

  // Gives the marked front of class c a new number and leaves the rest as c, so the cost follows
  // the length of the row and not the size of the class.
  void cut_marked(std::uint32_t c) {
    const std::uint32_t cut = starts_[c] + marked_[c];
    marked_[c] = 0;
    // The row holds the whole class, so it parts nothing. The mark count had to be cleared first,
    // or the next row would start from stale marks.
    if (cut == ends_[c]) return;
    const auto fresh = static_cast<std::uint32_t>(starts_.size());
    starts_.push_back(starts_[c]);
    ends_.push_back(cut);
    marked_.push_back(0);
    // Both halves count as changed, since either may now be parted by a state that was no use
    // against the old class.
    changed_[c] = true;
    changed_.push_back(true);
    for (std::uint32_t p = starts_[c]; p < cut; ++p) class_of_[order_[p]] = fresh;
    starts_[c] = cut;
  }

  std::vector<std::uint32_t> index_of_, order_, position_, class_of_;
  std::vector<std::uint32_t> starts_, ends_, marked_, touched_;
  std::vector<bool> changed_;
};

// One nonempty byte string over the selected bytes per lexer state it
// reaches from the start, the lexer read as an NFA: found breadth first,
// each state taking the first string to reach it, a state's epsilon
// closure sharing its string. The strings lead to the raw states where a
// candidate shows apart from others; the configurations along them are
// the construction's own.
class WitnessTree {
 public:
  WitnessTree(const automata::lexer::DFA& lexer, const SelectedBytes& selected)
      : lexer_(lexer), parent_(lexer.state_count(), ROOT), via_(lexer.state_count(), EPSILON),
        reached_(lexer.state_count(), false) {
    // States in the closure of the start are stepped from but not recorded, as the empty string
    // leads to them. One of them is recorded later if a selected byte leads back to it.
    for (const std::uint32_t s : automata::lexer::epsilon_closure(lexer, std::vector<std::uint32_t>{0})) {
      for (const automata::lexer::DfaTransition& t : lexer.states[s].transitions) {
        if (selected[t.byte]) reach(t.target, ROOT, t.byte);
      }
    }
    // order_ is also the queue and grows inside the loop, so it is walked by index; an iterator
    // would be invalidated by the appends.
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const std::uint32_t s = order_[i];
      for (const automata::lexer::DfaTransition& t : lexer.states[s].transitions) {
        if (selected[t.byte]) reach(t.target, s, t.byte);
      }
    }
  }

  // The reached states, breadth first.
  std::span<const std::uint32_t> order() const { return order_; }

  // Climbs the parents and collects bytes last to first, skipping epsilon steps, then reverses. If
  // state 2 was reached on byte 97 and state 5 from it on byte 98, path_to(5) is {97, 98}. A state
  // that was not reached gives an empty path.
  std::vector<std::uint8_t> path_to(std::uint32_t s) const {
    std::vector<std::uint8_t> path;
    for (; s != ROOT; s = parent_[s]) {
      if (via_[s] != EPSILON) path.push_back(static_cast<std::uint8_t>(via_[s]));
    }
    std::reverse(path.begin(), path.end());
    return path;
  }

 private:
  static constexpr std::uint32_t ROOT = 0xFFFFFFFFu;
  // One past the largest byte value, which is why via_ holds 16-bit entries.
  static constexpr std::uint16_t EPSILON = 256;

  // Records a state and at once everything its epsilon edges lead to. Those states have to enter
  // the order before the next byte step, or a longer string could claim one of them first.
  void reach(std::uint32_t state, std::uint32_t from, std::uint16_t byte) {
    const std::uint32_t n = lexer_.state_count();
    if (state >= n || reached_[state]) return;
    reached_[state] = true;
    parent_[state] = from;
    via_[state] = byte;
    const std::size_t first = order_.size();
    order_.push_back(state);
    // Walks just the states this call appended. States reached earlier are left out because their
    // closures were appended when they were.
    for (std::size_t i = first; i < order_.size(); ++i) {
      for (const std::uint32_t e : lexer_.states[order_[i]].epsilon_targets) {
        if (e >= n || reached_[e]) continue;
        reached_[e] = true;
        parent_[e] = order_[i];
        via_[e] = EPSILON;
        order_.push_back(e);
      }
    }
  }

  // Kept by reference, so the lexer has to outlive the tree.
  const automata::lexer::DFA& lexer_;
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint16_t> via_;
  std::vector<bool> reached_;
  std::vector<std::uint32_t> order_;
};

enum class Side { final, future };

// The candidates final (or possible futures) in a set of lexer states, each
// once, read off the states' group sets.
class CandidateRows {
 public:
  explicit CandidateRows(std::size_t terminals) : stamps_(terminals, 0) {}

  // The returned span points into row_ and holds until the next call. `split` serves only to tell
  // candidates from other groups; its classes play no part.
  std::span<const std::uint32_t> of(const automata::lexer::DFA& lexer, std::span<const std::uint32_t> states, Side side,
                                    const CandidateSplit& split) {
    // A fresh stamp for each call marks the groups listed in this row, so stamps_ needs no
    // clearing. It is raised before use, so the initial zeros do not match the first row.
    ++stamp_;
    row_.clear();
    for (const std::uint32_t s : states) {
      const automata::lexer::GroupSet& groups =
          side == Side::final ? lexer.states[s].finalizers : lexer.states[s].possible_future;
      groups.for_each([&](std::uint64_t g) {
        if (g >= stamps_.size() || stamps_[g] == stamp_ || !split.index_of(static_cast<std::uint32_t>(g))) return;
        stamps_[g] = stamp_;
        row_.push_back(static_cast<std::uint32_t>(g));
      });
    }
    return row_;
  }

 private:
  std::vector<std::uint32_t> stamps_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> row_;
};

// The strings to the first states (breadth first) where a candidate is
// final, or a possible future, while a candidate of its class is not:
// first against the class of all candidates, then against the classes the
// last strings cut (for a class they left as it was the same strings would
// come back). At most one string per candidate and side.
// `raw` (when given) is split by the rows of every state read.
std::vector<std::vector<std::uint8_t>> discriminating_paths(const automata::lexer::DFA& lexer, const WitnessTree& tree,
                                                            const CandidateSplit& split, CandidateRows& rows,
                                                            CandidateSplit* raw) {
  std::vector<std::vector<std::uint8_t>> paths;
  std::array<std::vector<bool>, 2> done{std::vector<bool>(split.size(), false), std::vector<bool>(split.size(), false)};
  // Counts the row's members per class. The split is not altered in this function, so class
  // numbers stay valid for the whole walk.
  std::vector<std::uint32_t> in_row(split.class_count(), 0);
  for (const std::uint32_t s : tree.order()) {
    for (const Side side : {Side::final, Side::future}) {
      const std::span<const std::uint32_t> row = rows.of(lexer, std::span(&s, 1), side, split);
      // Every state read splits `raw`, whether or not its string is wanted, because the caller
      // concludes from candidates that no state parts.
      if (raw) raw->split_by(row);
      for (const std::uint32_t t : row) ++in_row[*split.class_of(t)];
      std::vector<bool>& side_done = done[side == Side::final ? 0 : 1];
      bool wanted = false;
      for (const std::uint32_t t : row) {
        const std::uint32_t c = *split.class_of(t);
        // A class held in full is not parted by this state. In class {3, 5, 8} with row {3, 5} the
        // count is 2 of 3, so the state tells 3 and 5 from 8.
        if (in_row[c] == split.class_size(c) || !split.changed(c)) continue;
        const std::uint32_t i = *split.index_of(t);
        // The string is taken only if it is the first for some candidate on this side. All parted
        // candidates are then marked done, so later states repeating the same distinction add
        // nothing.
        if (!side_done[i]) wanted = true;
        side_done[i] = true;
      }
      // Clears only the counts this row raised, not the whole array for each state.
      for (const std::uint32_t t : row) in_row[*split.class_of(t)] = 0;
      if (wanted) paths.push_back(tree.path_to(s));
    }
  }
  return paths;
}

// Whether the lexer states the construction over `quotient` can put in a
// reached configuration tell every two candidates apart, one state at a
// time. A configuration there is a set of classes reached on selected
// bytes, standing for the union of their representatives' closures, so its
// rows are unions of those states' rows: candidates that no such state
// tells apart share a root signature. The walk takes every class a step
// can reach (a superset of those the construction meets), so a "no" is
// exact.
bool quotient_states_part_all(const automata::lexer::DFA& lexer, const SelectedBytes& selected,
                              const StatePartition& quotient, std::span<const std::uint32_t> candidates,
                              CandidateRows& rows) {
  const std::uint32_t n = lexer.state_count();
  const std::size_t classes = quotient.representatives.size();
  // A quotient that does not fit the lexer proves nothing here; true lets the caller go on with
  // its string search.
  if (n == 0 || quotient.class_by_state.size() != n) return true;
  const auto class_of = [&](std::uint32_t s) {
    const std::uint32_t c = quotient.class_by_state[s];
    if (c >= classes) ti_index_stop(c, classes);
    return c;
  };
  const auto representative = [&](std::uint32_t c) {
    const std::uint32_t r = quotient.representatives[c];
    if (r >= n) ti_index_stop(r, n);
    return r;
  };
  CandidateSplit split(candidates, lexer.group_count());
  // These marks bound the work: a raw target is closed once, a class is queued once, and a state's
  // rows are read once even if several closures contain it.
  std::vector<bool> class_reached(classes, false), target_seen(n, false), state_read(n, false);
  std::vector<std::uint32_t> queue;
  automata::lexer::StepScratch scratch;
  automata::lexer::StateSet closure, targets;
  const auto close_class = [&](std::uint32_t c) {
    const std::uint32_t r = representative(c);
    automata::lexer::epsilon_closure_into(lexer, std::span(&r, 1), closure, scratch);
  };
  // Steps from the class whose closure `closure` holds, on selected bytes,
  // each target closed (into `targets`, so `closure` is read in place); the
  // classes of those states are reached.
  const auto step_from_closure = [&] {
    for (const std::uint32_t q : closure) {
      for (const automata::lexer::DfaTransition& t : lexer.states[q].transitions) {
        if (!selected[t.byte] || t.target >= n || target_seen[t.target]) continue;
        target_seen[t.target] = true;
        automata::lexer::epsilon_closure_into(lexer, std::span(&t.target, 1), targets, scratch);
        for (const std::uint32_t u : targets) {
          const std::uint32_t k = class_of(u);
          if (class_reached[k]) continue;
          class_reached[k] = true;
          queue.push_back(k);
        }
      }
    }
  };
  // The start class is stepped from without reading its rows, because the start configuration is
  // not observed merely by being the start. If a step leads back to the class, the loop below
  // reads it.
  close_class(class_of(0));
  step_from_closure();
  for (std::size_t i = 0; i < queue.size(); ++i) {
    // Replaces `closure`, which both the row reading and the step after it use, so the three have
    // to stay in this order.
    close_class(queue[i]);
    for (const std::uint32_t s : closure) {
      if (state_read[s]) continue;
      state_read[s] = true;
      for (const Side side : {Side::final, Side::future}) split.split_by(rows.of(lexer, std::span(&s, 1), side, split));
    }
    step_from_closure();
  }
  return split.all_apart();
}

TiContextResult build_context(const automata::lexer::DFA& lexer, const SelectedBytes& selected,
                              const StatePartition* quotient, TiOutputCache* cache, std::string_view label) {
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  const std::uint64_t states = quotient ? quotient->representatives.size() : lexer.state_count();
  const Caps caps = read_caps(states, selected);
  const TiClock::time_point started = TiClock::now();
  TiTopologyResult topology = build_ti_topology(lexer, selected, quotient, caps.configurations, caps.edges);
  // The topology result is either a topology or the work done by a construction that was given up.
  // The counts are handed on, so callers must handle a result without a context.
  if (auto* work = std::get_if<RelevantPowersetWork>(&topology)) {
    if (profiling) {
      platform::profile_line("terminal_interchangeability",
                             std::string(label) + "_aborted configurations=" + std::to_string(work->configurations) +
                                 " edges=" + std::to_string(work->edges) +
                                 " max_configurations=" + std::to_string(caps.configurations) +
                                 " max_edges=" + std::to_string(caps.edges) +
                                 " total_ms=" + platform::format_ms(ms_between(started, TiClock::now())));
    }
    return *work;
  }
  const TiClock::time_point topology_done = TiClock::now();
  return build_ti_output_rows(lexer, std::get<TiTopology>(std::move(topology)), cache, label, started, topology_done);
}

}  // namespace

std::uint64_t default_max_powerset_configurations(std::uint64_t states) {
  // Above 2^60 states the factor 8 could overflow, so the value saturates and the upper limit
  // applies. 1000 states give 8000, raised to 16384; 10000 give 80000; 40000 give 320000, cut to
  // 262144.
  const std::uint64_t scaled = states > (std::uint64_t{1} << 60) ? ~std::uint64_t{0} : 8 * states;
  return std::min<std::uint64_t>(std::max<std::uint64_t>(scaled, 16384), 262144);
}

std::uint64_t default_max_powerset_edges(std::uint64_t selected_bytes, std::uint64_t states) {
  std::uint64_t product = 0;
  // From 2^61 on, eight times the product would no longer fit in 64 bits, so the upper limit is
  // returned directly.
  if (__builtin_mul_overflow(selected_bytes, states, &product) || product >= (std::uint64_t{1} << 61)) {
    return 8388608;
  }
  // 131072 times 8 is 1048576, so the floor joins the scaled range without a jump. 100 bytes and
  // 5000 states give 500000 and a cap of 4000000; the upper limit is met at a product of 1048576.
  if (product < 131072) return 1048576;
  return std::min<std::uint64_t>(8 * product, 8388608);
}

// True means that two candidates may share a root signature, or that the search could not rule it
// out; false means that no two do. Errors may therefore only lean towards true, which merely costs
// the caller a context build.
bool ti_root_candidates_possible(const automata::lexer::DFA& lexer, const SelectedBytes& selected,
                                 const StatePartition* quotient, std::span<const std::uint32_t> candidates) {
  if (candidates.size() < 2) return false;
  const std::size_t terminals = lexer.group_count();
  for (const std::uint32_t t : candidates) {
    // Such a terminal cannot index the tables below, so the question is left open by answering
    // true.
    if (t >= terminals) return true;
  }
  const TiClock::time_point started = TiClock::now();
  CandidateRows rows(terminals);
  if (quotient && !quotient_states_part_all(lexer, selected, *quotient, candidates, rows)) {
    if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) {
      platform::profile_line("terminal_interchangeability",
                             "ti_context_build_c_needed candidates=" + std::to_string(candidates.size()) +
                                 " total_ms=" + platform::format_ms(ms_between(started, TiClock::now())));
    }
    return true;
  }
  const WitnessTree tree(lexer, selected);
  CandidateSplit split(candidates, terminals);
  std::size_t read = 0;
  // Each pass reads strings chosen against the classes the last one cut; a
  // pass that finds none to read ends the search undecided.
  // Over raw states every configuration is a set of reached states with
  // the union of their outputs: candidates that no reached state tells
  // apart share a root signature, and the first pass finds them.
  std::optional<CandidateSplit> raw;
  // With a quotient the raw test does not apply, since configurations are then built from
  // representatives; quotient_states_part_all has already done the matching test.
  if (!quotient) raw.emplace(candidates, terminals);
  for (int pass = 0; pass < MAX_WITNESS_PASSES && !split.all_apart(); ++pass) {
    const std::vector<std::vector<std::uint8_t>> paths =
        discriminating_paths(lexer, tree, split, rows, pass == 0 && raw ? &*raw : nullptr);
    if (pass == 0 && raw && !raw->all_apart()) return true;
    // No reached state parts a changed class, so further passes would find nothing either.
    if (paths.empty()) break;
    // The flags are cleared after the strings are chosen and before they are read, so the next
    // pass sees exactly the classes these strings cut.
    split.forget_changes();
    read += paths.size();
    // The strings are read through whole configurations, not single states: a candidate missing
    // from one state may be supplied by another in the same set, so only the united rows count as
    // proof.
    equivalence_analysis::read_powerset_paths(lexer, selected, quotient, paths,
                                              [&](std::span<const std::uint32_t> states) {
                                                for (const Side side : {Side::final, Side::future}) {
                                                  split.split_by(rows.of(lexer, states, side, split));
                                                }
                                                // False once every candidate is alone in its class,
                                                // as further rows could not split anything.
                                                return !split.all_apart();
                                              });
  }
  if (!split.all_apart()) return true;
  if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) {
    platform::profile_line("terminal_interchangeability",
                           std::string(quotient ? "ti_context_build_c" : "ti_context_build") +
                               "_skipped candidates=" + std::to_string(candidates.size()) +
                               " witness_paths=" + std::to_string(read) +
                               " total_ms=" + platform::format_ms(ms_between(started, TiClock::now())));
  }
  return false;
}

// Without a quotient, the default caps scale with the lexer's own state count.
TiContextResult ti_context_build(const automata::lexer::DFA& lexer, const SelectedBytes& selected,
                                 TiOutputCache* cache) {
  return build_context(lexer, selected, nullptr, cache, "ti_context_build");
}

// Here the default caps scale with the number of quotient classes, and the profile label tells the
// two builds apart.
TiContextResult ti_context_build_c(const automata::lexer::DFA& lexer, const SelectedBytes& selected,
                                   const StatePartition& quotient, TiOutputCache* cache) {
  return build_context(lexer, selected, &quotient, cache, "ti_context_build_c");
}

// Completes a context from a finished topology. The two time points serve the profile line only
// and do not affect the result.
TiContext build_ti_output_rows(const automata::lexer::DFA& lexer, TiTopology topology, TiOutputCache* cache,
                               std::string_view label, TiClock::time_point started,
                               TiClock::time_point topology_done) {
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  auto shared_topology = std::make_shared<const TiTopology>(std::move(topology));
  // This reference stays valid throughout because shared_topology owns the object, and the context
  // shares that ownership when it returns.
  const TiTopology& t = *shared_topology;
  const SharedTiOutputIndex index = choose_output_index(lexer, t, cache);
  auto view = std::make_shared<const TiOutputView>(make_output_view(t, *index));
  const TiClock::time_point rows_done = TiClock::now();
  const std::vector<std::uint32_t> observed = observed_configurations(t);
  TiContext context;
  context.root_signatures = root_signatures_of(*view, observed);
  context.root_observed_states = observed.size();
  context.topology = shared_topology;
  // The view is moved only now, since computing the root signatures above still had to read it.
  context.output_view = std::move(view);
  if (profiling) {
    const TiClock::time_point now = TiClock::now();
    platform::profile_line(
        "terminal_interchangeability",
        std::string(label) + " discovery_states=" + std::to_string(t.discovery_states) +
            " sparse_edges=" + std::to_string(t.sparse_edges()) +
            " selected_bytes=" + std::to_string(t.selected_bytes.size()) +
            " topology_ms=" + platform::format_ms(ms_between(started, topology_done)) +
            " raw_ms=" + platform::format_ms(ms_between(topology_done, rows_done)) +
            " root_sig_ms=" + platform::format_ms(ms_between(rows_done, now)) +
            " total_ms=" + platform::format_ms(ms_between(started, now)));
  }
  return context;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
