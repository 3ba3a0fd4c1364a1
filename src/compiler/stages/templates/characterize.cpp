/*
 * Works out, for one lookahead terminal, what the table's actions can do to a parser stack of
 * which only the top is known. build_terminal_action_index runs first and lists, per terminal, the
 * states that act on it and, per state, the gotos that lead there. characterize_terminal then
 * simulates from each acting state, and again from each goto into one, following reductions for as
 * long as the uncovered state is known; a walk yields escapes (shifts) and reductions that reach
 * past the known entries. Effects gather in ordered sets, so their order does not depend on how
 * the walks were scheduled.
 */
#include "compiler/stages/templates/characterize.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include "platform/flat_hash.hpp"
#include <tbb/blocked_range.h>

#include "compiler/pipeline/env_flag.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::stages {
namespace {

using glr::Action;
using glr::GLRTable;

// Wide entry explorations split into chunks of this many start states, from
// this many action states on.
constexpr std::size_t kParallelEntryStates = 256;
constexpr std::size_t kEntryChunk = 64;
// Reductions of length 0 whose gotos lead back into such reductions grow the
// known stack without end; one start record explores at most this many.
constexpr std::size_t kMaxExplorationRecords = std::size_t{1} << 16;
// Counts the entries of pushes after a goto: 512 pass, 513 throw.
constexpr std::size_t kMaxKnownStack = 512;

const Action* action_of(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  if (state >= table.action_rows.size()) return nullptr;
  return glr::row_action(table.action_rows[state], terminal);
}

bool forwarded(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  return table.forwarded_shifts.contains({state, terminal});
}

void hash_matchers(platform::MultiplicativeHasher& h, const Matchers& pop) {
  h.add_word(pop.size());
  for (const StateMatcher& m : pop) {
    h.add_word(m.kind.index());
    if (const auto* s = std::get_if<StateMatcher::State>(&m.kind)) h.add_word(s->state);
    if (const auto* l = std::get_if<StateMatcher::States>(&m.kind)) {
      h.add_word(l->states.size());
      for (std::uint32_t x : l->states) h.add_word(x);
    }
  }
}

// An exploration record: `pop` matches the prior entries consumed so far;
// `pushes` is the known part of the current stack, standing on the
// untouched prior entries.
struct Record {
  Matchers pop;
  // Bottom first: back() is the current stack top, whose action drives the next step.
  std::vector<std::uint32_t> pushes;
  friend bool operator==(const Record&, const Record&) = default;
};
struct RecordHash {
  std::size_t operator()(const Record& r) const {
    platform::MultiplicativeHasher h;
    hash_matchers(h, r.pop);
    h.add_word(r.pushes.size());
    for (std::uint32_t x : r.pushes) h.add_word(x);
    return h.finish();
  }
};

// Ordered sets drop the duplicates that different walks produce and fix the order in which collect
// hands the effects on.
struct EffectSets {
  std::set<InitialEscape> escapes;
  std::set<InitialReduce> reduces;
  std::set<NtEscape> nt_escapes;
  std::set<NtRereduce> nt_rereduces;

  void merge(EffectSets&& other) {
    escapes.merge(other.escapes);
    reduces.merge(other.reduces);
    nt_escapes.merge(other.nt_escapes);
    nt_rereduces.merge(other.nt_rereduces);
  }
};

// One start record's walk: in entry mode every effect carries the source
// nonterminal of the goto it entered through.
class Exploration {
 public:
  Exploration(const GLRTable& table, std::uint32_t terminal, EffectSets& out, std::optional<std::uint32_t> entry)
      : table_(table), terminal_(terminal), out_(out), entry_(entry) {}

  // The record enters visited_ before anything else, so a chain of reductions that returns to it
  // stops there. With initial_action null, drain looks the action up from the record's top.
  void start(Record record, const Action* initial_action) {
    visited_.insert(record);
    if (initial_action != nullptr) apply(record, *initial_action);
    else worklist_.push_back(std::move(record));
    drain();
  }

 private:
  void drain() {
    while (!worklist_.empty()) {
      Record r = std::move(worklist_.front());
      worklist_.pop_front();
      // apply reads pushes.back(), so a record without known entries must not reach it.
      if (r.pushes.empty()) continue;
      const Action* a = action_of(table_, r.pushes.back(), terminal_);
      if (a != nullptr) apply(r, *a);
    }
  }

  // A forwarded pair (top, terminal) keeps the top under a conflict cell's
  // shift, as the table's advance does; it changes nothing else.
  void apply(const Record& r, const Action& action) {
    static const std::vector<glr::StackShiftGuard> no_guards;
    const bool kept_top = forwarded(table_, r.pushes.back(), terminal_);
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, Action::Shift>) {
            // With replace the target takes the place of the top, so one entry is popped before
            // the push; otherwise nothing is popped.
            stack_shift(r, a.replace ? 1 : 0, {a.target}, no_guards);
          } else if constexpr (std::is_same_v<A, Action::StackShifts>) {
            for (const auto& s : a.shifts) stack_shift(r, s.pop, s.pushes, no_guards);
          } else if constexpr (std::is_same_v<A, Action::GuardedStackShifts>) {
            for (const auto& s : a.shifts) stack_shift(r, s.pop, s.pushes, s.guards);
          } else if constexpr (std::is_same_v<A, Action::Reduce>) {
            reduction(r, a.nonterminal, a.pop);
          } else if constexpr (std::is_same_v<A, Action::Split>) {
            // One cell can yield a shift and several reductions; each is explored from the same r,
            // so none sees the changes of another.
            if (a.shift) stack_shift(r, a.shift->replace && !kept_top ? 1 : 0, {a.shift->target}, no_guards);
            for (const auto& red : a.reduces) reduction(r, red.nonterminal, red.pop);
          }
        },
        action.kind);
  }

  // Narrows the matcher of a prior entry to the guard's states; false when
  // nothing is left.
  static bool narrow(StateMatcher& m, const std::vector<std::uint32_t>& guard) {
    // Guard states must be in ascending order for this search, and non-empty for the dereference
    // below, which stack_shift checks first.
    auto in_guard = [&](std::uint32_t x) { return std::binary_search(guard.begin(), guard.end(), x); };
    if (std::holds_alternative<StateMatcher::Any>(m.kind)) {
      m = *matcher_from_states(guard);
      return true;
    }
    if (const auto* s = std::get_if<StateMatcher::State>(&m.kind)) return in_guard(s->state);
    std::vector<std::uint32_t> common;
    for (std::uint32_t x : std::get<StateMatcher::States>(m.kind).states)
      if (in_guard(x)) common.push_back(x);
    auto narrowed = matcher_from_states(std::move(common));
    if (!narrowed) return false;
    m = std::move(*narrowed);
    return true;
  }

  // Pops p entries, subject to the guards, then pushes. With w matched prior entries and m known
  // ones, depth d from the top is the known entry m - 1 - d while d < m, and from there on prior
  // entry w + d - m. For w = 1, m = 2, p = 4, depths 0 and 1 are known, depths 2 and 3 are prior
  // entries 1 and 2, and end is 3.
  void stack_shift(const Record& r, std::uint32_t p, const std::vector<std::uint32_t>& pushes,
                   const std::vector<glr::StackShiftGuard>& guards) {
    const std::size_t w = r.pop.size(), m = r.pushes.size();
    Matchers matchers = r.pop;
    std::uint32_t previous_depth = 0;
    bool revealed = false;
    for (const glr::StackShiftGuard& g : guards) {
      // Guards must come in order of depth, look no deeper than the entry just below the popped
      // ones and name at least one state; otherwise the whole shift adds nothing.
      if (g.pop < previous_depth || g.pop > p || g.states.empty()) return;
      previous_depth = g.pop;
      // Depth p is the entry left on top after the pop: the guard reads it although the shift does
      // not remove it.
      if (g.pop == p) revealed = true;
      if (g.pop < m) {
        if (!std::binary_search(g.states.begin(), g.states.end(), r.pushes[m - 1 - g.pop])) return;
        continue;
      }
      std::size_t j = w + (g.pop - m);
      // Entries between the guarded ones are popped unseen, hence Any.
      if (matchers.size() < j + 1) matchers.resize(j + 1, any_matcher());
      if (!narrow(matchers[j], g.states)) return;
    }
    const std::size_t end = w + (p >= m ? p - m : 0);
    if (matchers.size() < end) matchers.resize(end, any_matcher());
    // The pop stays inside the known entries, so what remains of them goes under the new pushes.
    // No matcher was added in this case, because each guard depth is at most p and so below m.
    if (p < m) {
      std::vector<std::uint32_t> result(r.pushes.begin(), r.pushes.end() - p);
      result.insert(result.end(), pushes.begin(), pushes.end());
      escape(std::move(matchers), std::move(result));
    } else if (revealed) {
      const StateMatcher& top = matchers[end];
      std::vector<std::uint32_t> states;
      if (const auto* s = std::get_if<StateMatcher::State>(&top.kind)) states = {s->state};
      else if (const auto* l = std::get_if<StateMatcher::States>(&top.kind)) states = l->states;
      else
        internal_stop(
            "internal error: entered unreachable code: revealed guard should have constrained matcher to a finite "
            "state set");
      // The revealed entry is matched and pushed back, with one escape per state because its value
      // appears in the pushes. With matchers [State(5), Any, States([4, 7])] and pushes [9], the
      // escapes are [State(5), Any, State(4)] with [4, 9] and [State(5), Any, State(7)] with [7,
      // 9].
      for (std::uint32_t x : states) {
        Matchers one = matchers;
        one[end] = state_matcher(x);
        std::vector<std::uint32_t> result{x};
        result.insert(result.end(), pushes.begin(), pushes.end());
        escape(std::move(one), std::move(result));
      }
    } else {
      escape(std::move(matchers), pushes);
    }
  }

  void escape(Matchers pop, std::vector<std::uint32_t> pushes) {
    if (entry_) out_.nt_escapes.insert(NtEscape{*entry_, std::move(pop), std::move(pushes)});
    else out_.escapes.insert(InitialEscape{std::move(pop), std::move(pushes)});
  }

  // Applies a reduction that pops h entries. If a known entry remains below, its goto is taken and
  // the walk goes on: for pushes [3, 8, 5] and h = 2 the uncovered state is 3, and a goto to 6
  // leaves [3, 6], or [6] when it replaces. A missing goto ends the path without an effect.
  void reduction(const Record& r, std::uint32_t nonterminal, std::uint32_t h) {
    const std::size_t m = r.pushes.size();
    if (h >= m) {
      Matchers pop = r.pop;
      // Nothing known is left, so the goto depends on an entry not yet matched. The other h - m
      // entries are popped unseen: h = 4 with m = 1 adds three Any, h = m adds none.
      pop.resize(pop.size() + (h - m), any_matcher());
      if (entry_) out_.nt_rereduces.insert(NtRereduce{*entry_, std::move(pop), nonterminal});
      else out_.reduces.insert(InitialReduce{std::move(pop), nonterminal});
      return;
    }
    std::uint32_t uncovered = r.pushes[m - 1 - h];
    const glr::StateTarget* go = glr::goto_lookup(table_, uncovered, nonterminal);
    if (go == nullptr) return;
    Record next{r.pop, std::vector<std::uint32_t>(r.pushes.begin(), r.pushes.end() - h)};
    if (go->replace) next.pushes.back() = go->target;
    else next.pushes.push_back(go->target);
    if (next.pushes.size() > kMaxKnownStack)
      throw ConstraintError::compilation("terminal characterization for terminal " + std::to_string(terminal_) +
                                         " exceeds " + std::to_string(kMaxKnownStack) + " known stack entries");
    // Loops among reductions that come back to the same record end here; the two limits catch
    // chains that keep producing new ones.
    if (!visited_.insert(next).second) return;
    if (visited_.size() > kMaxExplorationRecords)
      throw ConstraintError::compilation("terminal characterization for terminal " + std::to_string(terminal_) +
                                         " exceeds " + std::to_string(kMaxExplorationRecords) +
                                         " exploration records from one start state");
    worklist_.push_back(std::move(next));
  }

  const GLRTable& table_;
  std::uint32_t terminal_;
  EffectSets& out_;
  // Set in entry mode; it decides whether effects land in the nt_ sets or in the initial ones.
  std::optional<std::uint32_t> entry_;
  platform::FlatHashSet<Record, RecordHash> visited_;
  std::deque<Record> worklist_;
};

void explore_entries(const GLRTable& table, const TerminalActionIndex& index, std::uint32_t terminal,
                     std::span<const std::uint32_t> states, EffectSets& out) {
  for (std::uint32_t s : states) {
    if (s >= index.goto_predecessors.size()) continue;
    for (const GotoPredecessor& g : index.goto_predecessors[s]) {
      // The stack just after a goto: the prior entry source is matched, and stands under s unless
      // the goto replaced it. A goto from 2 to 8 gives pop [State(2)] and pushes [2, 8], or [8]
      // with replace.
      Record start{{state_matcher(g.source)}, g.replace ? std::vector<std::uint32_t>{s}
                                                        : std::vector<std::uint32_t>{g.source, s}};
      Exploration(table, terminal, out, g.nonterminal).start(std::move(start), nullptr);
    }
  }
}

// A cycle of rereductions would let a nonterminal lead back to itself under the same terminal, so
// it is treated as an internal error.
void check_reduction_cycles(std::uint32_t terminal, const std::vector<NtRereduce>& rereduces) {
  std::map<std::uint32_t, std::set<std::uint32_t>> graph;
  for (const NtRereduce& r : rereduces) graph[r.source_nonterminal].insert(r.target_nonterminal);
  enum Colour : std::uint8_t { Unvisited, InProgress, Done };
  std::map<std::uint32_t, Colour> colour;
  // Iterative depth-first search: each frame is a node and the next successor to try.
  for (const auto& [root, unused] : graph) {
    if (colour[root] != Unvisited) continue;
    std::vector<std::pair<std::uint32_t, std::set<std::uint32_t>::const_iterator>> path;
    static const std::set<std::uint32_t> none;
    auto successors = [&](std::uint32_t n) -> const std::set<std::uint32_t>& {
      auto it = graph.find(n);
      return it == graph.end() ? none : it->second;
    };
    colour[root] = InProgress;
    path.emplace_back(root, successors(root).begin());
    while (!path.empty()) {
      auto& [node, next] = path.back();
      if (next == successors(node).end()) {
        colour[node] = Done;
        path.pop_back();
        continue;
      }
      // Advances the iterator stored in the frame, so the node resumes at its next successor once
      // succ is done. node and next must not be used after the emplace_back below, which may move
      // the frames.
      std::uint32_t succ = *next++;
      if (colour[succ] == InProgress) {
        // Keeps the path from succ on: path 1, 2, 3 with successor 2 is reported as [2, 3, 2].
        std::vector<std::uint32_t> cycle;
        bool on = false;
        for (const auto& frame : path) {
          on = on || frame.first == succ;
          if (on) cycle.push_back(frame.first);
        }
        cycle.push_back(succ);
        internal_stop("terminal characterization for terminal " + std::to_string(terminal) +
                      " contains a reduction cycle: " + format_u32_list(cycle));
      }
      if (colour[succ] == Unvisited) {
        colour[succ] = InProgress;
        path.emplace_back(succ, successors(succ).begin());
      }
    }
  }
}

TerminalCharacterization collect(EffectSets&& sets) {
  TerminalCharacterization c;
  c.escapes.assign(std::make_move_iterator(sets.escapes.begin()), std::make_move_iterator(sets.escapes.end()));
  c.reduces.assign(std::make_move_iterator(sets.reduces.begin()), std::make_move_iterator(sets.reduces.end()));
  c.nt_escapes.assign(std::make_move_iterator(sets.nt_escapes.begin()),
                      std::make_move_iterator(sets.nt_escapes.end()));
  c.nt_rereduces.assign(std::make_move_iterator(sets.nt_rereduces.begin()),
                        std::make_move_iterator(sets.nt_rereduces.end()));
  for (const auto& r : c.reduces) c.all_nts.insert(r.nonterminal);
  for (const auto& e : c.nt_escapes) c.all_nts.insert(e.source_nonterminal);
  for (const auto& r : c.nt_rereduces) {
    c.all_nts.insert(r.source_nonterminal);
    c.all_nts.insert(r.target_nonterminal);
  }
  return c;
}

std::string format_matcher(const StateMatcher& m) {
  if (std::holds_alternative<StateMatcher::Any>(m.kind)) return "Any";
  if (const auto* s = std::get_if<StateMatcher::State>(&m.kind)) return "State(" + std::to_string(s->state) + ")";
  return "States(" + format_u32_list(std::get<StateMatcher::States>(m.kind).states) + ")";
}
std::string format_matchers(const Matchers& pop) {
  std::string out = "[";
  for (std::size_t i = 0; i < pop.size(); ++i) out += (i ? ", " : "") + format_matcher(pop[i]);
  return out + "]";
}

}  // namespace

// Gives each state set one form, so equal sets compare and hash alike: [7, 3, 7] becomes
// States([3, 7]), [5, 5] becomes State(5), and an empty list gives nullopt, as no state could
// match.
std::optional<StateMatcher> matcher_from_states(std::vector<std::uint32_t> states) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  if (states.empty()) return std::nullopt;
  if (states.size() == 1) return state_matcher(states[0]);
  return StateMatcher{StateMatcher::States{std::move(states)}};
}

std::string format_u32_list(const std::vector<std::uint32_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

std::string format_characterization(const TerminalCharacterization& c) {
  std::string out = "TerminalCharacterization { escapes: [";
  for (std::size_t i = 0; i < c.escapes.size(); ++i)
    out += std::string(i ? ", " : "") + "{pop: " + format_matchers(c.escapes[i].pop) +
           ", pushes: " + format_u32_list(c.escapes[i].pushes) + "}";
  out += "], reduces: [";
  for (std::size_t i = 0; i < c.reduces.size(); ++i)
    out += std::string(i ? ", " : "") + "{pop: " + format_matchers(c.reduces[i].pop) +
           ", nonterminal: " + std::to_string(c.reduces[i].nonterminal) + "}";
  out += "], nt_escapes: [";
  for (std::size_t i = 0; i < c.nt_escapes.size(); ++i)
    out += std::string(i ? ", " : "") + "{source_nonterminal: " + std::to_string(c.nt_escapes[i].source_nonterminal) +
           ", pop: " + format_matchers(c.nt_escapes[i].pop) + ", pushes: " + format_u32_list(c.nt_escapes[i].pushes) +
           "}";
  out += "], nt_rereduces: [";
  for (std::size_t i = 0; i < c.nt_rereduces.size(); ++i)
    out += std::string(i ? ", " : "") +
           "{source_nonterminal: " + std::to_string(c.nt_rereduces[i].source_nonterminal) +
           ", pop: " + format_matchers(c.nt_rereduces[i].pop) +
           ", target_nonterminal: " + std::to_string(c.nt_rereduces[i].target_nonterminal) + "}";
  out += "], all_nts: " + format_u32_list(std::vector<std::uint32_t>(c.all_nts.begin(), c.all_nts.end())) + " }";
  return out;
}

TerminalActionIndex build_terminal_action_index(const GLRTable& table, std::uint32_t terminal_count) {
  TerminalActionIndex index;
  index.action_states.resize(terminal_count);
  index.forwarded_only_states.resize(terminal_count);
  index.goto_predecessors.resize(table.num_states);
  for (std::size_t s = 0; s < table.action_rows.size(); ++s)
    glr::for_each_row_action(table.action_rows[s], [&](std::uint32_t t, const Action&) {
      if (t < terminal_count) index.action_states[t].push_back(static_cast<std::uint32_t>(s));
    });
  // A sparse row in its hash form walks its cells out of order.
  for (auto& list : index.action_states) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    // A pair that also has an action is already in action_states, so the two lists of a terminal
    // share no state.
    if (s >= table.num_states || action_of(table, s, t) != nullptr) continue;
    if (t < terminal_count) index.forwarded_only_states[t].push_back(s);
  }
  for (auto& list : index.forwarded_only_states) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  for (std::size_t s = 0; s < table.goto_rows.size(); ++s) {
    std::vector<std::pair<std::uint32_t, glr::StateTarget>> entries;
    table.goto_rows[s].for_each([&](std::uint32_t n, const glr::StateTarget& g) { entries.emplace_back(n, g); });
    // Goto rows in their hash form walk out of order; nonterminal order keeps the index fixed.
    std::sort(entries.begin(), entries.end());
    // Turns the goto rows round: each target state collects the sources that lead to it, in
    // ascending source order. A target outside num_states has no slot and is skipped.
    for (const auto& [n, g] : entries)
      if (g.target < table.num_states)
        index.goto_predecessors[g.target].push_back({static_cast<std::uint32_t>(s), n, g.replace});
  }
  return index;
}

// index must come from the same table. A terminal outside the index gives an empty
// characterization.
TerminalCharacterization characterize_terminal(const GLRTable& table, const TerminalActionIndex& index,
                                               std::uint32_t terminal) {
  if (terminal >= index.action_states.size()) return {};
  const std::vector<std::uint32_t>& states = index.action_states[terminal];
  EffectSets sets;
  for (std::uint32_t r : states) {
    const Action* a = action_of(table, r, terminal);
    if (a == nullptr) continue;
    // The top r counts as one prior entry, matched and put back: pop [State(r)], pushes [r]. A
    // shift that keeps r therefore lists it among its pushes.
    Exploration(table, terminal, sets, std::nullopt).start(Record{{state_matcher(r)}, {r}}, a);
  }
  if (states.size() < kParallelEntryStates) {
    explore_entries(table, index, terminal, states, sets);
  } else {
    // Rounded up: 300 states give 5 chunks, the last with 44. Each chunk writes to its own part,
    // so no lock is needed, and merging into ordered sets gives the same effects as the serial
    // branch.
    const std::size_t chunks = (states.size() + kEntryChunk - 1) / kEntryChunk;
    std::vector<EffectSets> parts(chunks);
    platform::parallel_for(std::size_t{0}, chunks, [&](std::size_t i) {
      std::size_t begin = i * kEntryChunk, end = std::min(states.size(), begin + kEntryChunk);
      explore_entries(table, index, terminal, std::span<const std::uint32_t>(states).subspan(begin, end - begin),
                      parts[i]);
    });
    for (EffectSets& part : parts) sets.merge(std::move(part));
  }
  TerminalCharacterization c = collect(std::move(sets));
  check_reduction_cycles(terminal, c.nt_rereduces);
  return c;
}

// Precondition: terminal is below the terminal_count the index was built with. States come out
// ascending, each once; a null action marks a pair that is only forwarded.
SparseActionSignature sparse_action_signature(const GLRTable& table, const TerminalActionIndex& index,
                                              std::uint32_t terminal) {
  SparseActionSignature sig;
  for (std::uint32_t s : index.action_states[terminal]) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr)
      internal_stop("terminal action index referenced missing action (" + std::to_string(s) + ", " +
                    std::to_string(terminal) + ")");
    sig.push_back({s, a, forwarded(table, s, terminal)});
  }
  if (index.forwarded_only_states[terminal].empty()) return sig;
  for (std::uint32_t s : index.forwarded_only_states[terminal]) sig.push_back({s, nullptr, true});
  // The two parts share no state, so comparing by state alone leaves no ties.
  std::sort(sig.begin(), sig.end(), [](const auto& a, const auto& b) { return a.state < b.state; });
  return sig;
}

}  // namespace quarvel::compiler::stages
