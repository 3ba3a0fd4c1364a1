#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::DFA;

void sort_unique(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

void check_equal(std::uint64_t left, std::uint64_t right) {
  if (left != right)
    internal_stop("assertion `left == right` failed\n  left: " + std::to_string(left) +
                  "\n right: " + std::to_string(right));
}

// The worklist construction shared by both forms; the form supplies the
// seeds and the successors of a configuration.
struct Construction {
  ConfigurationInterner interner;
  std::vector<std::uint8_t> queued;
  std::deque<std::uint32_t> worklist;
  std::vector<std::uint32_t> edge_offsets{0};
  std::vector<ByteEdge> edges;
  const RelevantPowersetBudget* budget = nullptr;

  std::uint32_t seed(Configuration c) {
    const std::uint32_t id = interner.intern(std::move(c));
    queue(id);
    return id;
  }
  void queue(std::uint32_t id) {
    if (id < queued.size() && queued[id]) return;
    enqueue(id);
  }
  // Kept out of line: most edges lead to a configuration queued already, and
  // the edge loops stay small enough to take the check inline.
  [[gnu::noinline]] void enqueue(std::uint32_t id) {
    if (queued.size() <= id) queued.resize(std::size_t{id} + 1, 0);
    if (queued[id]) return;
    queued[id] = 1;
    worklist.push_back(id);
  }
  // False when the budget is exceeded.
  bool record(std::uint8_t byte, std::uint32_t id) {
    edges.push_back({byte, id});
    if (budget && (edges.size() > budget->max_edges || interner.size() > budget->max_configurations)) return false;
    queue(id);
    return true;
  }
  RelevantPowersetWork work() const { return {interner.size(), edges.size()}; }
  bool over_after_seeding() const { return budget && interner.size() > budget->max_configurations; }
};

std::vector<std::uint8_t> byte_list(const std::array<bool, 256>& flags) {
  std::vector<std::uint8_t> out;
  for (std::size_t b = 0; b < 256; ++b)
    if (flags[b]) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// One scratch serves a whole construction: a fresh one zeroes a stamp per
// lexer state on every closure and step.
struct Stepper {
  explicit Stepper(const DFA& lexer) : dfa(lexer) {}

  const DFA& dfa;
  automata::lexer::StepScratch scratch;
  automata::lexer::StateSet set;

  Configuration closure_of(std::uint32_t state) {
    automata::lexer::epsilon_closure_into(dfa, {&state, 1}, set, scratch);
    return Configuration(set.begin(), set.end());
  }
  const automata::lexer::StateSet& step(std::span<const std::uint32_t> states, std::uint8_t byte) {
    automata::lexer::step_states_into(dfa, states, byte, set, scratch);
    return set;
  }
  // The steps of `states` on each of `bytes` at once, as `step` would take
  // them one byte at a time (the states closed first, then each byte's
  // targets): every transition is read once rather than looked up per byte.
  // Passes each byte and its successor set to `visit`, in the order given;
  // stops at the first `visit` that returns false.
  template <class Visit>
  bool step_each(std::span<const std::uint32_t> states, std::span<const std::uint8_t> bytes, Visit&& visit) {
    const std::uint32_t n = dfa.state_count();
    // Only the asked bytes collect targets: a list nobody reads would never be
    // cleared and would grow over the whole construction.
    for (const std::uint8_t b : bytes) {
      targets_by_byte[b].clear();
      asked[b] = true;
    }
    closed.assign(states.begin(), states.end());
    const bool epsilon = std::any_of(states.begin(), states.end(), [&](std::uint32_t q) {
      return q < n && !dfa.states[q].epsilon_targets.empty();
    });
    if (epsilon) {
      automata::lexer::epsilon_closure_into(dfa, states, set, scratch);
      closed.assign(set.begin(), set.end());
    }
    for (const std::uint32_t q : closed) {
      if (q >= n) continue;
      for (const automata::lexer::DfaTransition& t : dfa.states[q].transitions) {
        if (t.target == automata::lexer::DEAD_TARGET) continue;
        if (t.target >= n) internal_stop("lexer transition target is out of range of the DFA states");
        if (asked[t.byte]) targets_by_byte[t.byte].push_back(t.target);
      }
    }
    for (const std::uint8_t b : bytes) asked[b] = false;
    for (const std::uint8_t b : bytes) {
      automata::lexer::epsilon_closure_into(dfa, targets_by_byte[b], set, scratch);
      if (!visit(b, set)) return false;
    }
    return true;
  }

  std::vector<std::uint32_t> closed;
  std::array<std::vector<std::uint32_t>, 256> targets_by_byte;
  std::array<bool, 256> asked{};
};

Configuration keep_flagged(Configuration states, const std::optional<std::vector<std::uint8_t>>& mask) {
  if (!mask) return states;
  std::erase_if(states, [&](std::uint32_t s) { return (*mask)[s] == 0; });
  return states;
}

std::optional<RelevantPowersetWork> run_raw_worklist(Construction& k, const DFA& dfa,
                                                     const std::array<bool, 256>& active_bytes,
                                                     const std::optional<std::vector<std::uint8_t>>& mask,
                                                     std::span<const std::uint32_t> start_by_state,
                                                     Stepper& stepper) {
  std::vector<std::uint32_t> byte_stamps(256, 0);
  std::uint32_t stamp = 0;
  Configuration succ;
  while (!k.worklist.empty()) {
    const std::uint32_t c = k.worklist.front();
    k.worklist.pop_front();
    if (std::size_t{c} + 1 != k.edge_offsets.size())
      internal_stop("assertion `left == right` failed: powerset states must be processed in interning order");
    const Configuration members = k.interner.configurations()[c];
    if (members.size() == 1) {
      for (const automata::lexer::DfaTransition& t : dfa.states[members[0]].transitions) {
        if (!active_bytes[t.byte]) continue;
        const std::uint32_t succ = start_by_state[t.target];
        if (k.interner.configurations()[succ].empty()) continue;
        if (!k.record(t.byte, succ)) return k.work();
      }
    } else {
      advance_stamp(byte_stamps, stamp);
      std::vector<std::uint8_t> bytes;
      for (std::uint32_t s : members)
        for (const automata::lexer::DfaTransition& t : dfa.states[s].transitions)
          if (active_bytes[t.byte] && byte_stamps[t.byte] != stamp) {
            byte_stamps[t.byte] = stamp;
            bytes.push_back(t.byte);
          }
      std::sort(bytes.begin(), bytes.end());
      const bool within_budget =
          stepper.step_each(members, bytes, [&](std::uint8_t b, const automata::lexer::StateSet& next) {
            // Most successors are known already: look them up before
            // building a configuration to keep.
            succ.assign(next.begin(), next.end());
            if (mask) std::erase_if(succ, [&](std::uint32_t s) { return (*mask)[s] == 0; });
            sort_unique(succ);
            if (succ.empty()) return true;
            const std::optional<std::uint32_t> known = k.interner.find(succ);
            return k.record(b, known ? *known : k.interner.intern(succ));
          });
      if (!within_budget) return k.work();
    }
    k.edge_offsets.push_back(static_cast<std::uint32_t>(k.edges.size()));
  }
  return std::nullopt;
}

// The active classes of `states`, ascending and distinct.
Configuration active_classes_of(std::span<const std::uint32_t> states, const StatePartition& map,
                                const std::optional<std::vector<std::uint8_t>>& class_mask) {
  Configuration out;
  for (std::uint32_t s : states) {
    const std::uint32_t c = map.class_by_state[s];
    if (!class_mask || (*class_mask)[c] != 0) out.push_back(c);
  }
  sort_unique(out);
  return out;
}

// A class's step on an active byte is the active classes of the closed
// targets of its representative's closure. Those steps are kept once per
// distinct target set met: many classes step into the same lexer state,
// and a step read from one target is the same for every class that takes
// it, so a single-target step is closed and classified once per target.
struct ClassCaches {
  static constexpr std::uint32_t NO_STEP = 0xFFFFFFFFu;

  std::vector<Configuration> representative_closures;
  std::vector<Configuration> steps;             // distinct class steps
  std::vector<std::uint32_t> step_of;           // [class * active bytes + byte index], NO_STEP if none
  std::size_t byte_count = 0;
  std::size_t steps_set = 0;                    // entries of `step_of` set: the edges of one class each
  // The set entries of the row of each class whose closure is one state, in
  // byte order ([offsets[c], offsets[c + 1])): its transitions are mostly on
  // inactive bytes, so its configuration walks these instead of them.
  // Sized by the representatives' transitions and written by index: an
  // append per edge was an out-of-line call on the hottest loop here.
  std::vector<std::uint32_t> single_offsets;
  std::unique_ptr<std::uint8_t[]> single_bytes;
  std::unique_ptr<std::uint32_t[]> single_steps;

  std::span<const std::uint32_t> transition(std::size_t c, std::size_t j) const {
    const std::uint32_t id = step_of[c * byte_count + j];
    if (id == NO_STEP) return {};
    return steps[id];
  }
};

ClassCaches class_caches(const DFA& dfa, const StatePartition& map, std::span<const std::uint8_t> bytes,
                         const std::array<bool, 256>& active_bytes,
                         const std::optional<std::vector<std::uint8_t>>& class_mask, Stepper& stepper) {
  std::array<std::int32_t, 256> index_of{};
  index_of.fill(-1);
  for (std::size_t j = 0; j < bytes.size(); ++j) index_of[bytes[j]] = static_cast<std::int32_t>(j);
  const std::uint32_t n = dfa.state_count();
  ClassCaches caches;
  const std::size_t classes = map.members.size();
  caches.byte_count = bytes.size();
  caches.representative_closures.resize(classes);
  caches.step_of.assign(classes * bytes.size(), ClassCaches::NO_STEP);
  std::vector<std::uint32_t> step_by_target(n, ClassCaches::NO_STEP);
  const auto close_and_keep = [&](std::span<const std::uint32_t> targets) {
    automata::lexer::epsilon_closure_into(dfa, targets, stepper.set, stepper.scratch);
    caches.steps.push_back(active_classes_of(stepper.set, map, class_mask));
    return static_cast<std::uint32_t>(caches.steps.size() - 1);
  };
  // Closed in the stepper's own set: the step keeps no copy of it.
  const auto step_to = [&](std::uint32_t target) {
    if (target >= n) return close_and_keep({&target, 1});
    std::uint32_t& kept = step_by_target[target];
    if (kept == ClassCaches::NO_STEP) kept = close_and_keep({&target, 1});
    return kept;
  };
  std::vector<std::vector<std::uint32_t>> targets_by_byte(bytes.size());
  caches.single_offsets.reserve(classes + 1);
  caches.single_offsets.push_back(0);
  // At most one entry per transition of a representative.
  std::size_t transitions = 0;
  for (const std::uint32_t r : map.representatives)
    if (r < n) transitions += dfa.states[r].transitions.size();
  caches.single_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(transitions);
  caches.single_steps = std::make_unique_for_overwrite<std::uint32_t[]>(transitions);
  std::uint32_t singles = 0;
  for (std::size_t c = 0; c < classes; ++c) {
    const std::uint32_t r = map.representatives[c];
    caches.representative_closures[c] = stepper.closure_of(r);
    const Configuration& closure = caches.representative_closures[c];
    std::uint32_t* row = caches.step_of.data() + c * bytes.size();
    if (closure.size() == 1) {
      // A state's transitions ascend by byte, one per byte: the list is the
      // row's set entries in byte order.
      for (const automata::lexer::DfaTransition& t : dfa.states[closure[0]].transitions) {
        if (active_bytes[t.byte]) {
          if (singles == transitions) internal_stop("class cache rows must fit the representatives' transitions");
          const std::uint32_t step = step_to(t.target);
          row[index_of[t.byte]] = step;
          caches.single_bytes[singles] = t.byte;
          caches.single_steps[singles] = step;
          ++singles;
          ++caches.steps_set;
        }
      }
      caches.single_offsets.push_back(singles);
      continue;
    }
    caches.single_offsets.push_back(singles);
    // The closure is closed already: each of its transitions is read once,
    // then each byte's targets closed, as a step of the representative.
    for (std::vector<std::uint32_t>& targets : targets_by_byte) targets.clear();
    for (const std::uint32_t q : closure)
      for (const automata::lexer::DfaTransition& t : dfa.states[q].transitions)
        if (active_bytes[t.byte] && t.target != automata::lexer::DEAD_TARGET) {
          if (t.target >= n) internal_stop("lexer transition target is out of range of the DFA states");
          targets_by_byte[index_of[t.byte]].push_back(t.target);
        }
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      const std::vector<std::uint32_t>& targets = targets_by_byte[j];
      if (targets.empty()) continue;
      row[j] = targets.size() == 1 ? step_to(targets[0]) : close_and_keep(targets);
      ++caches.steps_set;
    }
  }
  return caches;
}

std::optional<RelevantPowersetWork> run_class_worklist(Construction& k, std::span<const std::uint8_t> bytes,
                                                       const StatePartition& map, const ClassCaches& caches) {
  std::vector<std::uint32_t> class_stamps(map.members.size(), 0);
  std::uint32_t stamp = 0;
  Configuration succ, members;
  // A kept step interns to one configuration id: looked up the first time
  // it is taken, in the order the construction takes it, so ids are those
  // of a lookup per step.
  std::vector<std::uint32_t> interned_step(caches.steps.size(), ClassCaches::NO_STEP);
  // Where every configuration is one class, its edges are that class's set
  // steps; merged configurations may add more.
  k.edges.reserve(caches.steps_set);
  while (!k.worklist.empty()) {
    const std::uint32_t c = k.worklist.front();
    k.worklist.pop_front();
    if (std::size_t{c} + 1 != k.edge_offsets.size())
      internal_stop("assertion `left == right` failed: powerset states must be processed in interning order");
    // Copied: interning below may move the interner's lists.
    members.assign(k.interner.configurations()[c].begin(), k.interner.configurations()[c].end());
    if (members.size() == 1 && caches.representative_closures[members[0]].size() == 1) {
      // The class caches hold these steps already, one per active transition.
      const std::uint32_t from = caches.single_offsets[members[0]], to = caches.single_offsets[members[0] + 1];
      for (std::uint32_t e = from; e < to; ++e) {
        const std::uint32_t step = caches.single_steps[e];
        std::uint32_t id = interned_step[step];
        if (id == ClassCaches::NO_STEP) {
          const Configuration& next = caches.steps[step];
          const std::optional<std::uint32_t> known = k.interner.find(next);
          id = known ? *known : k.interner.intern(next);
          interned_step[step] = id;
        }
        if (k.interner.configurations()[id].empty()) continue;
        if (!k.record(caches.single_bytes[e], id)) return k.work();
      }
    } else {
      for (std::size_t j = 0; j < bytes.size(); ++j) {
        advance_stamp(class_stamps, stamp);
        succ.clear();
        for (std::uint32_t m : members)
          for (std::uint32_t x : caches.transition(m, j))
            if (class_stamps[x] != stamp) {
              class_stamps[x] = stamp;
              succ.push_back(x);
            }
        if (succ.empty()) continue;
        std::sort(succ.begin(), succ.end());
        const std::optional<std::uint32_t> known = k.interner.find(succ);
        if (!k.record(bytes[j], known ? *known : k.interner.intern(succ))) return k.work();
      }
    }
    k.edge_offsets.push_back(static_cast<std::uint32_t>(k.edges.size()));
  }
  return std::nullopt;
}

void check_state_map(const DFA& dfa, const StatePartition& map) {
  check_equal(dfa.state_count(), map.class_by_state.size());
  check_equal(map.members.size(), map.representatives.size());
  for (std::uint32_t c : map.class_by_state)
    if (c == NO_CLASS || c >= map.representatives.size())
      internal_stop(
          "assertion failed: state_map.original_to_internal.iter().all(|&c| c != u32::MAX && (c as usize) < "
          "state_map.representative_original_ids.len())");
}

}  // namespace

std::string debug_text(const RelevantPowersetWork& work) {
  return "RelevantPowersetWork { configurations: " + std::to_string(work.configurations) +
         ", edges: " + std::to_string(work.edges) + " }";
}

MappedPowersetResult build_mapped_powerset(const DFA& dfa, const std::array<bool, 256>& active_bytes,
                                           const ActiveTerminals* active_terminals, const StatePartition* state_map,
                                           const RelevantPowersetBudget* budget) {
  const std::uint32_t n = dfa.state_count();
  if (n == 0) internal_stop("index out of bounds: the len is 0 but the index is 0");
  if (state_map) check_state_map(dfa, *state_map);
  std::optional<std::vector<std::uint8_t>> state_mask, class_mask;
  if (active_terminals) state_mask = mark_states_with_active_outputs(dfa, *active_terminals, 0, n);
  if (state_map && state_mask) class_mask = mark_classes_with_active_members(state_map->members, *state_mask);

  Construction k;
  k.budget = budget;
  Stepper stepper{dfa};
  std::vector<std::uint32_t> start_by_state(n, NO_TARGET);
  if (!state_map) {
    for (std::uint32_t s = 0; s < n; ++s) start_by_state[s] = k.seed(keep_flagged(stepper.closure_of(s), state_mask));
  } else {
    std::vector<std::uint32_t> start_by_class(state_map->members.size());
    k.interner.reserve(start_by_class.size());
    for (std::uint32_t c = 0; c < start_by_class.size(); ++c)
      start_by_class[c] = k.seed(class_mask && (*class_mask)[c] == 0 ? Configuration{} : Configuration{c});
    for (std::uint32_t s = 0; s < n; ++s) start_by_state[s] = start_by_class[state_map->class_by_state[s]];
  }
  if (k.over_after_seeding()) return RelevantPowersetWork{k.interner.size(), 0};

  MappedPowerset out;
  out.start_config = start_by_state[0];
  out.active_bytes = byte_list(active_bytes);
  std::optional<RelevantPowersetWork> stopped;
  std::optional<ClassCaches> caches;
  if (!state_map) {
    stopped = run_raw_worklist(k, dfa, active_bytes, state_mask, start_by_state, stepper);
  } else {
    caches = class_caches(dfa, *state_map, out.active_bytes, active_bytes, class_mask, stepper);
    stopped = run_class_worklist(k, out.active_bytes, *state_map, *caches);
  }
  if (stopped) return *stopped;

  const std::vector<Configuration>& configurations = k.interner.configurations();
  if (!state_map) {
    out.config_outputs = configuration_outputs(configurations, lexer_state_outputs(dfa, active_terminals));
  } else {
    // Only the states of the representatives' closures are read, their
    // outputs packed in the order first read: a table of outputs over every
    // lexer state would be built and freed for a few hundred.
    std::vector<std::uint32_t> slot_of(n, NO_TARGET);
    std::vector<std::uint32_t> states;
    for (const Configuration& closure : caches->representative_closures)
      for (const std::uint32_t s : closure)
        if (s < n && slot_of[s] == NO_TARGET) {
          slot_of[s] = static_cast<std::uint32_t>(states.size());
          states.push_back(s);
        }
    out.config_outputs = take_configuration_outputs(
        configurations, take_configuration_outputs(caches->representative_closures,
                                                   lexer_state_outputs_at(dfa, active_terminals, states), slot_of));
  }
  out.edge_offsets = std::move(k.edge_offsets);
  out.edges = std::move(k.edges);
  out.configurations = std::make_shared<const std::vector<Configuration>>(k.interner.take_configurations());
  out.start_config_by_state = std::make_shared<const std::vector<std::uint32_t>>(std::move(start_by_state));
  return out;
}

void read_powerset_paths(const DFA& dfa, const std::array<bool, 256>& active_bytes, const StatePartition* state_map,
                         std::span<const std::vector<std::uint8_t>> paths,
                         const std::function<bool(std::span<const std::uint32_t>)>& observe) {
  const std::uint32_t n = dfa.state_count();
  if (n == 0) internal_stop("index out of bounds: the len is 0 but the index is 0");
  if (state_map) check_state_map(dfa, *state_map);
  Stepper stepper{dfa};
  // Over a state map a configuration holds classes, each standing for its
  // representative's closure (taken once per class met), and a class steps
  // as its representative does, as in the class caches.
  std::vector<std::optional<Configuration>> closures(state_map ? state_map->members.size() : 0);
  Configuration states;
  const auto states_of = [&](const Configuration& members) -> const Configuration& {
    if (!state_map) return members;
    states.clear();
    for (const std::uint32_t c : members) {
      if (!closures[c]) closures[c] = stepper.closure_of(state_map->representatives[c]);
      states.insert(states.end(), closures[c]->begin(), closures[c]->end());
    }
    sort_unique(states);
    return states;
  };
  const auto step = [&](const Configuration& members, std::uint8_t byte) {
    Configuration next;
    if (!state_map) {
      const automata::lexer::StateSet& targets = stepper.step(members, byte);
      next.assign(targets.begin(), targets.end());
    } else {
      for (const std::uint32_t c : members) {
        const std::uint32_t r = state_map->representatives[c];
        const automata::lexer::StateSet& targets = stepper.step({&r, 1}, byte);
        for (const std::uint32_t t : targets) next.push_back(state_map->class_by_state[t]);
      }
    }
    sort_unique(next);
    return next;
  };
  const Configuration start = state_map ? Configuration{state_map->class_by_state[0]} : stepper.closure_of(0);
  for (const std::vector<std::uint8_t>& path : paths) {
    Configuration at = start;
    for (const std::uint8_t byte : path) {
      if (!active_bytes[byte]) break;
      at = step(at, byte);
      if (at.empty()) break;
      if (!observe(states_of(at))) return;
    }
  }
}

MappedPowerset build_relevant_powerset(const DFA& dfa, const std::array<bool, 256>& active_bytes,
                                       const ActiveTerminals* active_terminals, const StatePartition* state_map) {
  MappedPowersetResult built = build_mapped_powerset(dfa, active_bytes, active_terminals, state_map, nullptr);
  if (auto* work = std::get_if<RelevantPowersetWork>(&built))
    internal_stop("unbounded relevant-powerset construction cannot abort: " + debug_text(*work));
  return std::get<MappedPowerset>(std::move(built));
}

RawLexerTable densify_analysis_topology(MappedPowerset powerset) {
  const std::size_t c = powerset.config_outputs.size();
  std::vector<std::uint32_t> table(c * 256, NO_TARGET);
  for (std::size_t i = 0; i < c; ++i) {
    if (i + 1 >= powerset.edge_offsets.size()) nfa_index_out_of_range(i + 1, powerset.edge_offsets.size());
    const std::uint32_t from = powerset.edge_offsets[i], to = powerset.edge_offsets[i + 1];
    if (from > to || to > powerset.edges.size())
      internal_stop("range end index " + std::to_string(to) + " out of range for slice of length " +
                    std::to_string(powerset.edges.size()));
    for (std::uint32_t e = from; e < to; ++e) table[i * 256 + powerset.edges[e].byte] = powerset.edges[e].target;
  }
  RawLexerTable out;
  out.outputs = std::move(powerset.config_outputs);
  out.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  out.start = powerset.start_config;
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
