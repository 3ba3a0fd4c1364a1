/*
 * Answers lookups on a lexer DFA: equality and content hashes, stepping a set of states by one
 * byte, group queries and the shortest accepted length. A step closes the input states over
 * epsilon targets, looks up the byte in each, then closes the targets found; sets without epsilon
 * moves skip the graph walk. The stepping functions that write into a caller's set share a
 * StepScratch, whose stamps and vectors carry over between calls so that their storage is reused.
 * Stepping drops input ids outside the DFA but stops on a stored target outside it, while the
 * group queries stop on a bad state id.
 */
#include "automata/lexer/dfa.hpp"

#include <algorithm>
#include <deque>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::automata::lexer {

std::uint32_t DfaState::target_on(std::uint8_t byte) const {
  // Short rows are scanned; longer ones binary-searched.
  if (transitions.size() <= 8) {
    for (const DfaTransition& t : transitions) {
      if (t.byte == byte) return t.target;
      // Rows ascend by byte, so the first larger byte proves a miss: looking up 5 in a row of
      // bytes 3, 9, 12 ends at 9.
      if (t.byte > byte) break;
    }
    return DEAD_TARGET;
  }
  auto it = std::lower_bound(transitions.begin(), transitions.end(), byte,
                             [](const DfaTransition& t, std::uint8_t b) { return t.byte < b; });
  return (it != transitions.end() && it->byte == byte) ? it->target : DEAD_TARGET;
}

bool DFA::has_epsilon_targets() const {
  for (const DfaState& s : states) {
    if (!s.epsilon_targets.empty()) return true;
  }
  return false;
}

std::uint64_t DFA::transition_count() const {
  std::uint64_t n = 0;
  for (const DfaState& s : states) n += s.transitions.size();
  return n;
}

// Reads the first n entries of both lists without a bounds check, so n must not exceed either
// size.
bool lexer_dfa_states_eq(const std::vector<DfaState>& a, const std::vector<DfaState>& b,
                         std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const DfaState& x = a[i];
    const DfaState& y = b[i];
    if (x.transitions != y.transitions) return false;
    if (x.finalizers != y.finalizers || x.possible_future != y.possible_future) return false;
    // Compared as lists, so targets 1, 2 and 2, 1 differ even though their closures are the same.
    if (x.epsilon_targets != y.epsilon_targets) return false;
  }
  return true;
}

// The size test must come first: it lets the state comparison index b by the size of a.
bool lexer_dfa_eq(const DFA& a, const DFA& b) {
  return a.states.size() == b.states.size() &&
         lexer_dfa_states_eq(a.states, b.states, a.states.size()) &&
         a.group_id_to_u8set == b.group_id_to_u8set;
}

namespace {

// Each list is preceded by its length, so that moving an entry from one state to the next changes
// the words fed to the hasher. A transition fits one word, the byte above the 32 target bits: byte
// 0x41 to state 7 gives 0x4100000007.
void hash_states_into(platform::MultiplicativeHasher& h, const std::vector<DfaState>& states) {
  h.add_word(states.size());
  for (const DfaState& s : states) {
    h.add_word(s.transitions.size());
    for (const DfaTransition& t : s.transitions) h.add_word((std::uint64_t{t.byte} << 32) | t.target);
    for (const GroupSet* set : {&s.finalizers, &s.possible_future}) h.add_word(GroupSetHash{}(*set));
    h.add_word(s.epsilon_targets.size());
    for (std::uint32_t t : s.epsilon_targets) h.add_word(t);
  }
}

}  // namespace

std::uint64_t hash_lexer_dfa_states(const std::vector<DfaState>& states) {
  platform::MultiplicativeHasher h;
  hash_states_into(h, states);
  return h.finish();
}

std::uint64_t hash_lexer_dfa(const DFA& dfa) {
  platform::MultiplicativeHasher h;
  hash_states_into(h, dfa.states);
  h.add_word(dfa.group_id_to_u8set.size());
  for (const U8Set& s : dfa.group_id_to_u8set) {
    h.add_word(static_cast<std::uint64_t>(s.lo));
    h.add_word(static_cast<std::uint64_t>(s.lo >> 64));
    h.add_word(static_cast<std::uint64_t>(s.hi));
    h.add_word(static_cast<std::uint64_t>(s.hi >> 64));
  }
  return h.finish();
}

// ---- stepping ----

namespace {

// absl's clear() releases heap storage; shrinking keeps it for reuse.
void reset(StateSet& set) { set.resize(0); }

// Marks q in the scratch's generation stamps; reports whether it was new.
bool mark(StepScratch& scratch, std::uint32_t q) {
  if (scratch.stamps[q] == scratch.generation) return false;
  scratch.stamps[q] = scratch.generation;
  return true;
}

// Raising the generation unmarks every state at once, with no pass over the stamps. Fresh stamps
// are 0, so the generation must not be 0 while marking; when the counter wraps, old stamps could
// match again, hence the refill and the restart at 1.
void begin_marking(StepScratch& scratch, std::uint32_t n) {
  if (scratch.stamps.size() < n) scratch.stamps.resize(n, 0);
  if (++scratch.generation == 0) {
    std::fill(scratch.stamps.begin(), scratch.stamps.end(), 0);
    scratch.generation = 1;
  }
}

bool any_epsilon_targets(const DFA& dfa, std::span<const std::uint32_t> states) {
  const std::uint32_t n = dfa.state_count();
  for (std::uint32_t q : states) {
    if (q < n && !dfa.states[q].epsilon_targets.empty()) return true;
  }
  return false;
}

}  // namespace

void epsilon_closure_into(const DFA& dfa, std::span<const std::uint32_t> states, StateSet& out,
                          StepScratch& scratch) {
  reset(out);
  const std::uint32_t n = dfa.state_count();
  if (!any_epsilon_targets(dfa, states)) {
    // Nothing to follow: the valid inputs, sorted and distinct.
    for (std::uint32_t q : states) {
      if (q < n) out.push_back(q);
    }
    // Input such as 5, 2, 5 becomes 2, 5; the order check spares the sort for input that is
    // already ordered.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return;
  }
  begin_marking(scratch, n);
  auto& stack = scratch.stack;
  stack.clear();
  for (std::uint32_t q : states) {
    // States are marked when pushed, not when popped, so each enters the stack at most once and
    // epsilon cycles end.
    if (q < n && mark(scratch, q)) stack.push_back(q);
  }
  while (!stack.empty()) {
    const std::uint32_t q = stack.back();
    stack.pop_back();
    out.push_back(q);
    for (std::uint32_t t : dfa.states[q].epsilon_targets) {
      if (t >= n) internal_stop("lexer epsilon target is out of range of the DFA states");
      if (mark(scratch, t)) stack.push_back(t);
    }
  }
  // The walk leaves states in stack order; the marks already rule out duplicates, so sorting is
  // enough.
  std::sort(out.begin(), out.end());
}

StateSet epsilon_closure(const DFA& dfa, std::span<const std::uint32_t> states) {
  StateSet out;
  StepScratch scratch;
  epsilon_closure_into(dfa, states, out, scratch);
  return out;
}

void step_states_into(const DFA& dfa, std::span<const std::uint32_t> states, std::uint8_t byte,
                      StateSet& out, StepScratch& scratch) {
  const std::uint32_t n = dfa.state_count();
  // The deterministic case: one state, no epsilon moves on either side.
  if (states.size() == 1 && states[0] < n && dfa.states[states[0]].epsilon_targets.empty()) {
    reset(out);
    const std::uint32_t t = dfa.states[states[0]].target_on(byte);
    // This test has to precede the range check, because DEAD_TARGET is itself at or above n and
    // would otherwise stop a normal miss.
    if (t == DEAD_TARGET) return;
    if (t >= n) internal_stop("lexer transition target is out of range of the DFA states");
    if (dfa.states[t].epsilon_targets.empty()) {
      out.push_back(t);
      return;
    }
    // The closure uses the scratch's stack and stamps but not its targets, so targets can serve as
    // its input.
    scratch.targets.assign(1, t);
    epsilon_closure_into(dfa, scratch.targets, out, scratch);
    return;
  }
  auto& targets = scratch.targets;
  targets.clear();
  const auto collect = [&](std::span<const std::uint32_t> from) {
    for (std::uint32_t q : from) {
      if (q >= n) continue;
      const std::uint32_t t = dfa.states[q].target_on(byte);
      if (t == DEAD_TARGET) continue;
      if (t >= n) internal_stop("lexer transition target is out of range of the DFA states");
      targets.push_back(t);
    }
  };
  if (any_epsilon_targets(dfa, states)) {
    // Here out holds the closed input only until collect has copied its targets; the closure at
    // the end overwrites it.
    epsilon_closure_into(dfa, states, out, scratch);
    collect(out);
  } else {
    collect(states);
  }
  epsilon_closure_into(dfa, targets, out, scratch);
}

StateSet step_states(const DFA& dfa, std::span<const std::uint32_t> states, std::uint8_t byte) {
  StateSet out;
  StepScratch scratch;
  step_states_into(dfa, states, byte, out, scratch);
  return out;
}

// ---- group queries ----

namespace {

bool mask_allows(GroupMask mask, std::uint64_t g) { return g < mask.size() && mask[g] == 1; }

void sort_unique(auto& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// A group can be both accepted now and possible later, so the two sets may overlap: finalizers 0,
// 2 and futures 1, 2, all allowed, give 0, 1, 2.
std::vector<std::uint32_t> state_group_ids(const DFA& dfa, std::uint32_t state, GroupMask allowed) {
  if (state >= dfa.states.size()) internal_stop("index out of bounds: lexer state is out of range");
  std::vector<std::uint32_t> out;
  const DfaState& s = dfa.states[state];
  const auto keep = [&](std::uint64_t g) {
    if (mask_allows(allowed, g)) out.push_back(static_cast<std::uint32_t>(g));
  };
  s.finalizers.for_each(keep);
  s.possible_future.for_each(keep);
  sort_unique(out);
  return out;
}

std::vector<std::uint64_t> collect_state_group_ids(const std::vector<DfaState>& dfa_states,
                                                   std::span<const std::uint32_t> states,
                                                   std::optional<GroupMask> allowed,
                                                   GroupSetChoice choice) {
  std::vector<std::uint64_t> out;
  for (std::uint32_t q : states) {
    if (q >= dfa_states.size()) internal_stop("index out of bounds: lexer state is out of range");
    const DfaState& s = dfa_states[q];
    const GroupSet& set = choice == GroupSetChoice::Finalizers ? s.finalizers : s.possible_future;
    set.for_each([&](std::uint64_t g) { out.push_back(g); });
  }
  // No mask keeps every group, whereas a mask that is present but empty removes them all.
  if (allowed) {
    std::erase_if(out, [&](std::uint64_t g) { return !mask_allows(*allowed, g); });
  }
  sort_unique(out);
  return out;
}

std::optional<std::uint64_t> shortest_match_len(const DFA& dfa) {
  // Breadth-first over (state, length) with epsilon moves costing nothing:
  // a 0-1 search, epsilon successors at the front of the queue.
  const std::uint32_t n = dfa.state_count();
  if (n == 0) return std::nullopt;
  std::vector<std::uint64_t> dist(n, UINT64_MAX);
  std::deque<std::uint32_t> queue;
  dist[0] = 0;
  queue.push_back(0);
  while (!queue.empty()) {
    const std::uint32_t q = queue.front();
    queue.pop_front();
    const DfaState& s = dfa.states[q];
    // States leave the queue in order of length, so the first accepting one gives the minimum; an
    // accepting start gives 0.
    if (s.finalizers.any()) return dist[q];
    for (std::uint32_t t : s.epsilon_targets) {
      // Only a strictly smaller distance requeues a state, so epsilon cycles end. A state queued
      // at length 3 and then reached by epsilon at length 2 is queued twice, and its later visit
      // improves nothing.
      if (t < n && dist[t] > dist[q]) {
        dist[t] = dist[q];
        queue.push_front(t);
      }
    }
    for (const DfaTransition& tr : s.transitions) {
      if (tr.target < n && dist[tr.target] > dist[q] + 1) {
        dist[tr.target] = dist[q] + 1;
        queue.push_back(tr.target);
      }
    }
  }
  return std::nullopt;
}

}  // namespace quarvel::automata::lexer
