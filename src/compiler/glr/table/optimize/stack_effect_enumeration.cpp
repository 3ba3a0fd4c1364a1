/*
 * One recursive walk serves both enumerations and asks a policy for what differs: work accounting,
 * the states to try when a reduction reaches into the prior stack, dependencies and accepts. A
 * StackEffect travels down the walk and is copied before each change, so sibling branches do not
 * disturb each other. A visit either emits finished effects or follows a reduction to the new top
 * and visits that state's action. A false return from a visit unwinds the whole walk, whereas a
 * branch that merely has no goto or action is dropped.
 */
#include "compiler/glr/table/optimize/stack_effect_enumeration.hpp"

#include <algorithm>

#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

std::strong_ordering compare_guards(const std::vector<StackShiftGuard>& a, const std::vector<StackShiftGuard>& b) {
  const auto guard_order = [](const StackShiftGuard& x, const StackShiftGuard& y) {
    if (auto c = x.pop <=> y.pop; c != 0) return c;
    return x.states <=> y.states;
  };
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(), guard_order);
}

void sort_guards(std::vector<StackShiftGuard>& guards) {
  std::stable_sort(guards.begin(), guards.end(), [](const auto& x, const auto& y) { return x.pop < y.pop; });
}

// Depth counts entries of the prior stack from its top, so depth 0 is the entry that was on top
// before the walk began.
StackShiftGuard* guard_at(StackEffect& effect, std::uint32_t depth) {
  for (StackShiftGuard& g : effect.guards)
    if (g.pop == depth) return &g;
  return nullptr;
}

// Narrows (or adds) the guard at `depth` to `states`; false when nothing is left.
bool restrict_guard(StackEffect& effect, std::uint32_t depth, const std::vector<std::uint32_t>& states) {
  // set_intersection needs both lists ascending. A guard {2, 5, 7} narrowed by {5, 9} becomes {5};
  // narrowed by {9} it returns false and the effect is untouched.
  if (StackShiftGuard* existing = guard_at(effect, depth)) {
    std::vector<std::uint32_t> kept;
    std::set_intersection(existing->states.begin(), existing->states.end(), states.begin(), states.end(),
                          std::back_inserter(kept));
    if (kept.empty()) return false;
    existing->states = std::move(kept);
    return true;
  }
  effect.guards.push_back(StackShiftGuard{depth, states});
  sort_guards(effect.guards);
  return true;
}

// Pops use up the effect's own pushes first and only the rest reaches the prior stack: pop 1 with
// pushes {7, 8}, popped by 3, becomes pop 2 with no pushes.
void apply_pop(StackEffect& effect, std::uint32_t pop) {
  const std::size_t k = effect.pushes.size();
  if (pop <= k) {
    effect.pushes.resize(k - pop);
  } else {
    effect.pop += static_cast<std::uint32_t>(pop - k);
    effect.pushes.clear();
  }
}

// A replacing target overwrites the top, or the prior top when nothing is pushed.
void push_target(StackEffect& effect, std::uint32_t target, bool replace) {
  if (!replace) {
    effect.pushes.push_back(target);
  } else if (effect.pushes.empty()) {
    // Overwriting a prior entry is written as one more pop and a push: pop 2 without pushes,
    // replaced by 9, becomes pop 3 with pushes {9}.
    effect.pop += 1;
    effect.pushes.push_back(target);
  } else {
    effect.pushes.back() = target;
  }
}

GuardedStackShift finished(const StackEffect& effect) { return GuardedStackShift{effect.guards, effect.pop, effect.pushes}; }

// The whole effect is part of the key, so a state may be met again with a different stack; only an
// exact repeat counts as a cycle. `kind` separates a Split from the shift and reduces visited
// under it in the same state.
struct VisitKey {
  std::uint32_t state;
  std::uint32_t terminal;
  std::size_t kind;
  StackEffect effect;
  bool operator==(const VisitKey& o) const {
    return state == o.state && terminal == o.terminal && kind == o.kind && compare_effects(effect, o.effect) == 0;
  }
};

// The keys on the current recursion path; at most MAX_ENUMERATION_DEPTH long.
class PathSet {
 public:
  // False covers both a full path and a repeated key, and nothing is added then, so `leave` may
  // follow only a successful `enter`.
  bool enter(VisitKey key) {
    if (keys_.size() >= MAX_ENUMERATION_DEPTH) return false;
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
    keys_.push_back(std::move(key));
    return true;
  }
  void leave() { keys_.pop_back(); }

 private:
  std::vector<VisitKey> keys_;
};

// `state` stands for all states in `guard`, which share one goto result. No guard means that the
// candidate holds without a condition on the prior stack.
struct Candidate {
  std::uint32_t state;
  std::optional<std::vector<std::uint32_t>> guard;
};

// The two variants as policies of one walk.
struct Budgeted {
  const std::vector<StateList>& predecessors;
  std::uint32_t origin;
  AncestorCache& ancestors;
  std::vector<CellDependency>& dependencies;
  InliningBudget& budget;
  std::vector<GuardedStackShift> out;
  bool reads_prior_stack = false;

  // False means give up.
  bool tick() {
    // fetch_add returns the old count, so v is the number of this visit: with a limit of 10, the
    // eleventh aborts.
    const std::uint64_t v = budget.stack_effect_visits.fetch_add(1) + 1;
    if (v > budget.max_stack_effect_visits) {
      budget.abort(InliningAbortReason::StackEffectVisits);
      return false;
    }
    if (budget.aborted()) return false;
    // Time is checked only at multiples of 1024, while an abort already recorded in the budget is
    // noticed on every tick.
    if (v % 1024 == 0 && !budget.check_time()) return false;
    return true;
  }
  bool tick(const StackEffect&) { return tick(); }
  bool accept_gives_up() const { return true; }

  // Walks `depth` predecessor steps down from the origin. A null pointer means the budget ran out,
  // and nothing is cached; a stored nullopt means no stack is that deep. With predecessors 4 ->
  // {1, 2}, 1 -> {0} and 2 -> {0}, origin 4 at depth 2 gives {0}. The pointer leads into the hash
  // map and must be used before the next insertion.
  const std::optional<StateList>* ancestors_at(std::uint32_t depth) {
    const auto key = std::make_pair(origin, depth);
    if (auto it = ancestors.find(key); it != ancestors.end()) return &it->second;
    StateList list{origin};
    for (std::uint32_t step = 0; step < depth; ++step) {
      if (!tick()) return nullptr;
      StateList next;
      for (std::uint32_t s : list) {
        if (s >= predecessors.size()) internal_stop("stack-effect enumeration: state outside the predecessor index");
        next.insert(next.end(), predecessors[s].begin(), predecessors[s].end());
      }
      // Sorting and removing repeats keeps the list from growing with the number of paths, and
      // gives guards the ascending order that narrowing needs.
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      if (next.empty()) return &ancestors.emplace(key, std::nullopt).first->second;
      list = std::move(next);
    }
    return &ancestors.emplace(key, std::move(list)).first->second;
  }

  // False means give up; an empty list with true finishes nothing.
  bool prior_candidates(const GLRTable& table, std::uint32_t lhs, std::uint32_t depth, std::vector<Candidate>& out) {
    const std::optional<StateList>* found = ancestors_at(depth);
    if (found == nullptr || !found->has_value()) return false;
    const StateList& list = **found;
    // A sole possible state needs no guard. It is passed on even without a goto, in which case
    // `follow_reduce` drops it.
    if (list.size() == 1) {
      if (goto_lookup(table, list[0], lhs)) reads_prior_stack = true;
      out.push_back({list[0], std::nullopt});
      return true;
    }
    std::vector<std::pair<StateTarget, std::vector<std::uint32_t>>> groups;
    bool some_lack = false;
    for (std::uint32_t s : list) {
      const StateTarget* target = goto_lookup(table, s, lhs);
      if (!target) {
        some_lack = true;
        continue;
      }
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *target; });
      if (group == groups.end()) {
        groups.push_back({*target, {s}});
      } else {
        group->second.push_back(s);
      }
    }
    if (groups.empty()) return true;
    reads_prior_stack = true;
    std::sort(groups.begin(), groups.end());
    // A guard is needed once the possible states disagree. If 3 and 8 go to 9 but 5 goes to 11,
    // the candidates are guarded by {3, 8} and {5}; if all three go to 9, one unguarded candidate
    // is enough.
    const bool guarded = some_lack || groups.size() > 1;
    for (auto& [target, states] : groups) {
      out.push_back({states.front(), guarded ? std::optional(states) : std::nullopt});
    }
    return true;
  }
  // Records that the origin cell's result rests on the action read in `state`. The terminal is the
  // same on both sides because the walk never consumes it.
  void depend(std::uint32_t terminal, std::uint32_t state) { dependencies.push_back({origin, terminal, state, terminal}); }
  void emit(const StackEffect& effect) { out.push_back(finished(effect)); }
};

struct Recognizer {
  std::vector<GuardedStackShift>& out;
  std::uint64_t& accepts;
  EnumerationVisits& visits;

  // A call costs one, and one more per guard and pushed state, which it
  // copies several times over.
  bool tick(const StackEffect& effect) {
    if (visits.exhausted()) return false;
    // Reaching the limit exactly is still allowed. With limit 10 and 9 used, an effect with one
    // guard and two pushes costs 4, and the total of 13 aborts.
    visits.used += 1 + effect.guards.size() + effect.pushes.size();
    return !visits.exhausted();
  }
  bool accept_gives_up() const { return false; }
  // Depth is ignored here: every state with the goto becomes a candidate guarded by itself alone,
  // and those that contradict an earlier guard at that depth fall out in `restrict_guard`.
  bool prior_candidates(const GLRTable& table, std::uint32_t lhs, std::uint32_t, std::vector<Candidate>& out_list) {
    for (std::uint32_t s = 0; s < table.goto_rows.size(); ++s)
      if (table.goto_rows[s].find(lhs)) out_list.push_back({s, std::vector<std::uint32_t>{s}});
    return true;
  }
  void depend(std::uint32_t, std::uint32_t) {}
  void emit(const StackEffect& effect) { out.push_back(finished(effect)); }
};

template <typename Policy>
class Walk {
 public:
  Walk(const GLRTable& table, std::uint32_t terminal, Policy& policy) : table_(table), terminal_(terminal), policy_(policy) {}

  // False: give up (budgeted) or aborted (recognizer).
  bool visit(std::uint32_t state, const Action& action, const StackEffect& effect) {
    if (!policy_.tick(effect)) return false;
    // The key stays on the path only while its own action is followed, so sibling branches may
    // reach the same key without being taken for a cycle.
    if (!path_.enter(VisitKey{state, terminal_, action.kind.index(), effect})) return false;
    const bool ok = dispatch(state, action, effect);
    path_.leave();
    return ok;
  }

 private:
  bool dispatch(std::uint32_t state, const Action& action, const StackEffect& effect) {
    if (const auto* shift = std::get_if<Action::Shift>(&action.kind)) {
      StackEffect next = effect;
      // The replace flag takes effect only if this cell is not in `forwarded_shifts`; for a listed
      // cell the target is pushed above the current top.
      push_target(next, shift->target, shift->replace && !table_.forwarded_shifts.contains({state, terminal_}));
      policy_.emit(next);
      return true;
    }
    if (const auto* shifts = std::get_if<Action::StackShifts>(&action.kind)) {
      for (const StackShift& s : shifts->shifts) {
        StackEffect next = effect;
        apply_pop(next, s.pop);
        next.pushes.insert(next.pushes.end(), s.pushes.begin(), s.pushes.end());
        policy_.emit(next);
      }
      return true;
    }
    if (const auto* guarded = std::get_if<Action::GuardedStackShifts>(&action.kind)) {
      for (const GuardedStackShift& g : guarded->shifts) {
        // An alternative whose guard fails is simply impossible on this stack and is skipped, but
        // a guard too deep for its pop ends the whole walk.
        Composed composed = compose_guarded_stack_shift(effect, g);
        if (composed.outcome == ComposeOutcome::GuardTooDeep) return false;
        if (composed.outcome == ComposeOutcome::Composed) policy_.emit(composed.effect);
      }
      return true;
    }
    if (const auto* reduce = std::get_if<Action::Reduce>(&action.kind)) {
      return follow_reduce(reduce->nonterminal, reduce->pop, effect);
    }
    if (const auto* split = std::get_if<Action::Split>(&action.kind)) {
      // An accept inside a split ends the budgeted walk, while the recognizer counts it and goes
      // on to the shift and the reduces.
      if (split->accept) {
        count_accept();
        if (policy_.accept_gives_up()) return false;
      }
      // Each part is visited as an action of its own in the same state, so it is charged to the
      // budget and takes one more level of path depth.
      if (split->shift && !visit(state, Action{Action::Shift{split->shift->target, split->shift->replace}}, effect)) {
        return false;
      }
      for (const ReducePair& r : split->reduces)
        if (!visit(state, Action{Action::Reduce{r.nonterminal, r.pop}}, effect)) return false;
      return true;
    }
    count_accept();
    return !policy_.accept_gives_up();
  }

  void count_accept() {
    // `if constexpr` is required because only Recognizer has an `accepts` member.
    if constexpr (std::is_same_v<Policy, Recognizer>) ++policy_.accepts;
  }

  // Pops `length` entries, finds the exposed state and applies its goto on `lhs`. Pushes {5, 6, 7}
  // with length 2 expose 5, known exactly. Pop 1 with pushes {6, 7} and length 3 becomes pop 2,
  // and the policy must name the states possible at prior depth 2.
  bool follow_reduce(std::uint32_t lhs, std::uint32_t length, const StackEffect& effect) {
    StackEffect base = effect;
    const std::size_t k = base.pushes.size();
    std::vector<Candidate> candidates;
    std::uint32_t depth = 0;
    // The comparison is strict because popping exactly all pushes already exposes a prior entry.
    if (k > length) {
      candidates.push_back({base.pushes[k - length - 1], std::nullopt});
      base.pushes.resize(k - length);
    } else {
      base.pop += static_cast<std::uint32_t>(length - k);
      base.pushes.clear();
      depth = base.pop;
      if (!policy_.prior_candidates(table_, lhs, depth, candidates)) return false;
    }
    std::vector<StackEffect> next;
    for (const Candidate& c : candidates) {
      StackEffect e = base;
      // A failed restriction means that this candidate contradicts what the path already assumed
      // about the same entry.
      if (c.guard && !restrict_guard(e, depth, *c.guard)) continue;
      const StateTarget* target = goto_lookup(table_, c.state, lhs);
      if (!target) continue;
      push_target(e, target->target, target->replace);
      next.push_back(std::move(e));
    }
    // Sorting fixes the order in which branches are followed, and equal effects are followed only
    // once.
    std::sort(next.begin(), next.end(), [](const auto& a, const auto& b) { return compare_effects(a, b) < 0; });
    next.erase(std::unique(next.begin(), next.end(), [](const auto& a, const auto& b) { return compare_effects(a, b) == 0; }),
               next.end());
    for (const StackEffect& e : next) {
      // `push_target` leaves at least one push in either mode, so back() is valid here.
      const std::uint32_t top = e.pushes.back();
      const Action* action = top < table_.action_rows.size() ? row_action(table_.action_rows[top], terminal_) : nullptr;
      if (!action) continue;
      policy_.depend(terminal_, top);
      if (!visit(top, *action, e)) return false;
    }
    return true;
  }

  const GLRTable& table_;
  std::uint32_t terminal_;
  Policy& policy_;
  PathSet path_;
};

}  // namespace

std::strong_ordering compare_effects(const StackEffect& a, const StackEffect& b) {
  if (auto c = a.pop <=> b.pop; c != 0) return c;
  if (auto c = a.pushes <=> b.pushes; c != 0) return c;
  return compare_guards(a.guards, b.guards);
}

std::strong_ordering compare_guarded_stack_shifts(const GuardedStackShift& a, const GuardedStackShift& b) {
  if (auto c = compare_guards(a.guards, b.guards); c != 0) return c;
  if (auto c = a.pop <=> b.pop; c != 0) return c;
  return a.pushes <=> b.pushes;
}

// Lays `shift` on top of `effect`. Guards within the effect's pushes are decided now, and deeper
// ones are moved to prior-stack depths. With pop 1 and pushes {4, 9}, guard depth 0 tests 9, depth
// 1 tests 4, and depth 3 becomes prior depth 3 - 2 + 1 = 2.
Composed compose_guarded_stack_shift(const StackEffect& effect, const GuardedStackShift& shift) {
  Composed result{ComposeOutcome::Composed, effect};
  const std::size_t k = effect.pushes.size();
  bool fails = false;
  std::uint32_t deepest = 0;
  for (const StackShiftGuard& g : shift.guards) {
    deepest = std::max(deepest, g.pop);
    if (fails) continue;
    if (g.states.empty()) {
      fails = true;
    } else if (g.pop < k) {
      fails = !std::binary_search(g.states.begin(), g.states.end(), effect.pushes[k - 1 - g.pop]);
    } else {
      std::vector<std::uint32_t> states = g.states;
      std::sort(states.begin(), states.end());
      states.erase(std::unique(states.begin(), states.end()), states.end());
      fails = !restrict_guard(result.effect, static_cast<std::uint32_t>(g.pop - k + effect.pop), states);
    }
  }
  // A guard that fails decides first: only a shift whose guards hold (or
  // are carried) can be too deep for its pop.
  if (fails) return {ComposeOutcome::GuardFails, {}};
  // Equality is allowed: a guard at depth 2 with pop 2 looks at the entry that the pop leaves on
  // top.
  if (!shift.guards.empty() && shift.pop < deepest) return {ComposeOutcome::GuardTooDeep, {}};
  apply_pop(result.effect, shift.pop);
  result.effect.pushes.insert(result.effect.pushes.end(), shift.pushes.begin(), shift.pushes.end());
  return result;
}

std::optional<StackEffectResult> enumerate_stack_effects_budgeted(
    const GLRTable& table, const std::vector<StateList>& predecessors, std::uint32_t origin, std::uint32_t terminal,
    const Action& action, AncestorCache& ancestors, std::vector<CellDependency>& dependencies, InliningBudget& budget) {
  Budgeted policy{predecessors, origin, ancestors, dependencies, budget, {}};
  Walk<Budgeted> walk(table, terminal, policy);
  // Giving up discards the collected effects, but entries already added to `ancestors` and
  // `dependencies` stay with the caller.
  if (!walk.visit(origin, action, StackEffect{})) return std::nullopt;
  // Sorting brings equal effects together for `unique` and makes the result independent of the
  // walk's order.
  std::sort(policy.out.begin(), policy.out.end(),
            [](const auto& a, const auto& b) { return compare_guarded_stack_shifts(a, b) < 0; });
  policy.out.erase(std::unique(policy.out.begin(), policy.out.end()), policy.out.end());
  return StackEffectResult{std::move(policy.out), policy.reads_prior_stack};
}

bool enumerate_stack_effects(const GLRTable& table, std::uint32_t terminal, std::uint32_t state, const Action& action,
                             const StackEffect& effect, std::vector<GuardedStackShift>& out, std::uint64_t& accepts,
                             EnumerationVisits& visits) {
  Recognizer policy{out, accepts, visits};
  Walk<Recognizer> walk(table, terminal, policy);
  // The walk returns true on completion and this function returns true on abort, hence the
  // negation. Effects emitted before an abort remain in `out`.
  return !walk.visit(state, action, effect);
}

}  // namespace quarvel::compiler::glr
