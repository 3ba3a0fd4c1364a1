/*
 * Turns each terminal's characterization into a deterministic automaton over pop steps and push
 * labels, together with a full-weight NWA skeleton that has the same state numbers. Terminals with
 * equal characterizations form one group. Each group is built once, in parallel, by NFA
 * construction, determinization, optional minimization and skeleton extraction; a serial pass then
 * gives the result to each member and adds up the counters. One NFA builder keeps tables through
 * which paths share states. On request, the finished maps are compared with fresh builds, and a
 * mismatch is reported with a label path that tells the two automata apart.
 */
#include "compiler/stages/templates/compile_dfa.hpp"

#include <chrono>
#include <deque>
#include <set>

#include "platform/flat_hash.hpp"

#include "automata/unweighted_u32/determinize.hpp"
#include "automata/unweighted_u32/minimize_acyclic.hpp"
#include "automata/unweighted_u32/nfa_building.hpp"
#include "compiler/pipeline/env_flag.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::Label;
using automata::StateId;
using automata::U32Dfa;
using automata::U32Nfa;
using Clock = std::chrono::steady_clock;
namespace uw = automata::unweighted_u32;

using platform::ms_since;

// Yields one step per matcher, in the order of `pop`, so the length of a path equals the pop
// depth. An Any matcher becomes a default step instead of a list of concrete states.
std::vector<uw::LabelPattern> label_steps(const Matchers& pop) {
  std::vector<uw::LabelPattern> steps;
  steps.reserve(pop.size());
  for (const StateMatcher& m : pop) {
    if (std::holds_alternative<StateMatcher::Any>(m.kind)) steps.emplace_back(uw::DefaultLabelStep{});
    else if (const auto* s = std::get_if<StateMatcher::State>(&m.kind)) steps.emplace_back(uw::ExactLabelStep{s->state});
    else {
      const auto& l = std::get<StateMatcher::States>(m.kind).states;
      steps.emplace_back(uw::LabelSetStep{std::vector<Label>(l.begin(), l.end())});
    }
  }
  return steps;
}

// The template NFA of one characterization: start 0, one state per
// nonterminal of `all_nts`, then the end state, then inner states.
class TemplateNfa {
 public:
  // Nonterminal states and `end_` must exist before the first path is added, since `state_of` and
  // `push_chain` hand out their ids. Source 0 is the start state. An escape runs through its pops
  // and then its pushes to `end_`; a reduce stops at the state of its nonterminal, from which the
  // nonterminal escapes and rereduces continue. A reduce, nonterminal escape or rereduce that
  // names a nonterminal outside `all_nts` is dropped silently.
  explicit TemplateNfa(const TerminalCharacterization& c) : nfa_(automata::nfa_with_start_state()) {
    for (std::uint32_t n : c.all_nts) nonterminal_state_[n] = automata::nfa_add_state(nfa_);
    end_ = automata::nfa_add_state(nfa_);
    automata::nfa_set_final(nfa_, end_);
    for (const auto& e : c.escapes) escape_path(0, e.pop, e.pushes);
    for (const auto& r : c.reduces)
      if (auto t = state_of(r.nonterminal)) reduce_path(0, r.pop, *t, r.nonterminal);
    for (const auto& e : c.nt_escapes)
      if (auto s = state_of(e.source_nonterminal)) escape_path(*s, e.pop, e.pushes);
    for (const auto& r : c.nt_rereduces) {
      auto s = state_of(r.source_nonterminal);
      auto t = state_of(r.target_nonterminal);
      if (s && t) reduce_path(*s, r.pop, *t, r.target_nonterminal);
    }
  }
  // Moves the NFA out. The state ids kept in the lookup tables refer to it, so no path may be
  // added afterwards.
  U32Nfa take() { return std::move(nfa_); }

 private:
  std::optional<StateId> state_of(std::uint32_t nonterminal) const {
    auto it = nonterminal_state_.find(nonterminal);
    return it == nonterminal_state_.end() ? std::nullopt : std::optional<StateId>(it->second);
  }

  // Returns the state from which reading the push labels of `pushes` in order leads to `end_`. The
  // chain is built from the last push backwards so that lists with a common suffix share states:
  // after [1, 3], the list [2, 3] reuses the state that reads 3 and adds just one for 2. An empty
  // list returns `end_` itself.
  StateId push_chain(const std::vector<std::uint32_t>& pushes) {
    if (auto it = push_heads_.find(pushes); it != push_heads_.end()) return it->second;
    StateId t = end_;
    for (auto p = pushes.rbegin(); p != pushes.rend(); ++p) {
      // The key is the state already reached plus the pushed value, so a given suffix maps to a
      // single state. The 0 is a placeholder, replaced below as soon as the state is created.
      auto [edge, inserted] = push_edges_.try_emplace({t, *p}, 0);
      if (inserted) {
        edge->second = automata::nfa_add_state(nfa_);
        automata::nfa_add_transition(nfa_, edge->second, push_label(*p), t);
      }
      t = edge->second;
    }
    push_heads_.emplace(pushes, t);
    return t;
  }

  // An escape that repeats the same pop, source and pushes adds nothing. Without this check the
  // duplicate would lay down a second pop path to the same head.
  void escape_path(StateId source, const Matchers& pop, const std::vector<std::uint32_t>& pushes) {
    if (!added_escapes_.emplace(pop, source, pushes).second) return;
    StateId head = push_chain(pushes);
    uw::nfa_add_label_path(nfa_, source, label_steps(pop), head);
  }

  // Connects `source` to `target` through `pop`. The shape of one exact state followed by nothing
  // but Any matchers gets a shared tail of default steps; other shapes go through the general path
  // helper. `target` must be the state of `nonterminal`, because the shared tail is looked up by
  // nonterminal yet ends in `target`.
  void reduce_path(StateId source, const Matchers& pop, StateId target, std::uint32_t nonterminal) {
    const auto* first = pop.empty() ? nullptr : std::get_if<StateMatcher::State>(&pop.front().kind);
    bool rest_any = std::all_of(pop.begin() + (pop.empty() ? 0 : 1), pop.end(), [](const StateMatcher& m) {
      return std::holds_alternative<StateMatcher::Any>(m.kind);
    });
    // Covers an empty pop, a first matcher that is Any or a state set, and a non-Any matcher
    // further down.
    if (first == nullptr || !rest_any) {
      uw::nfa_add_label_path(nfa_, source, label_steps(pop), target);
      return;
    }
    // With a single matcher there is no tail, and `pop.size() - 2` below would wrap around.
    if (pop.size() == 1) {
      automata::nfa_add_transition(nfa_, source, first->state, target);
      return;
    }
    // Element k of the chain is k + 1 default steps away from `target`. The chain is extended on
    // demand and never rebuilt, so a shorter pop enters the same chain closer to its end.
    std::vector<StateId>& chain = reduce_chains_[nonterminal];
    while (chain.size() < pop.size() - 1) {
      StateId next = chain.empty() ? target : chain.back();
      StateId s = automata::nfa_add_state(nfa_);
      automata::nfa_add_transition(nfa_, s, DEFAULT_LABEL, next);
      chain.push_back(s);
    }
    // For a pop of state 5, Any, Any the chain holds at least two states: the edge on 5 enters
    // chain[1], which goes by default to chain[0] and from there to `target`, three labels in
    // total.
    automata::nfa_add_transition(nfa_, source, first->state, chain[pop.size() - 2]);
  }

  U32Nfa nfa_;
  std::map<std::uint32_t, StateId> nonterminal_state_;
  StateId end_ = 0;
  // Escapes already laid down, keyed by pop, source and pushes.
  std::set<std::tuple<Matchers, StateId, std::vector<std::uint32_t>>> added_escapes_;
  // Whole push list to its head state, which saves walking the suffix edges again.
  std::map<std::vector<std::uint32_t>, StateId> push_heads_;
  // Successor state and pushed value to the state that reads that value and moves to the
  // successor.
  std::map<std::pair<StateId, std::uint32_t>, StateId> push_edges_;
  // Default-step tails per target nonterminal, shared by reduces from the start and from other
  // nonterminals.
  std::map<std::uint32_t, std::vector<StateId>> reduce_chains_;
};

// Counts edges, not labels: an epsilon counts as one, and a label with three targets counts as
// three.
std::uint64_t nfa_transition_count(const U32Nfa& nfa) {
  std::uint64_t n = 0;
  for (const auto& s : nfa.states) {
    n += s.epsilon.size();
    for (const auto& [label, targets] : s.transitions) n += targets.size();
  }
  return n;
}

std::uint64_t dfa_transition_count(const U32Dfa& dfa) {
  std::uint64_t n = 0;
  for (const auto& s : dfa.states) n += s.transitions.size();
  return n;
}

// Exact comparison, state number by state number and target order included. Two automata that
// accept the same language under different numbering are unequal here.
bool same_skeleton(const automata::Nwa& a, const automata::Nwa& b) {
  if (a.starts != b.starts || a.states.size() != b.states.size()) return false;
  auto same_targets = [](const std::vector<automata::WeightedTarget>& x, const std::vector<automata::WeightedTarget>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].target != y[i].target || !ds::weight_eq(x[i].weight, y[i].weight)) return false;
    return true;
  };
  for (std::size_t s = 0; s < a.states.size(); ++s) {
    const auto& x = a.states[s];
    const auto& y = b.states[s];
    if (x.final_weight.has_value() != y.final_weight.has_value()) return false;
    if (x.final_weight && !ds::weight_eq(*x.final_weight, *y.final_weight)) return false;
    if (!same_targets(x.epsilon, y.epsilon) || x.transitions.size() != y.transitions.size()) return false;
    // The sizes were found equal above, which is what keeps `j` in range while the loop tests `i`
    // alone.
    for (auto i = x.transitions.begin(), j = y.transitions.begin(); i != x.transitions.end(); ++i, ++j)
      if (i->first != j->first || !same_targets(i->second, j->second)) return false;
  }
  return true;
}

// Rebuilds the template of every terminal from its own characterization, so a wrong grouping shows
// up as a language difference. The lookups are dereferenced right after their checks, which relies
// on `internal_stop` not returning.
void validate_templates(const std::map<std::uint32_t, TerminalCharacterization>& characterizations,
                        const CommitTemplateDfas& out) {
  const bool skip = pipeline::env_flag("QUARVEL_SKIP_TEMPLATE_MINIMIZE");
  for (const auto& [t, c] : characterizations) {
    auto dfa = out.template_dfas.find(t);
    if (dfa == out.template_dfas.end()) internal_stop("missing template DFA for terminal " + std::to_string(t));
    auto nwa = out.template_nwas.find(t);
    if (nwa == out.template_nwas.end()) internal_stop("missing template NWA skeleton for terminal " + std::to_string(t));
    TemplateBuild fresh = build_commit_template_dfa(c, pipeline::env_flag("QUARVEL_SKIP_TEMPLATE_MINIMIZE"));
    if (auto w = dfa_equivalence_witness(dfa->second, fresh.dfa))
      internal_stop("template quotient mismatch for terminal " + std::to_string(t) +
                    "; witness label path: " + format_label_path(*w));
    if (!same_skeleton(template_nwa_skeleton(dfa->second), nwa->second))
      internal_stop("template NWA skeleton is not the DFA skeleton for terminal " + std::to_string(t));
    // When minimization was skipped, the stored automaton is also compared with a minimized build,
    // to show that skipping left the language unchanged. Otherwise the comparison above already
    // used a minimized one.
    if (!skip) continue;
    TemplateBuild minimized = build_commit_template_dfa(c, false);
    if (auto w = dfa_equivalence_witness(dfa->second, minimized.dfa))
      internal_stop("template minimization-skip mismatch for terminal " + std::to_string(t) +
                    "; witness label path: " + format_label_path(*w));
  }
}

}  // namespace

// State s of the result is state s of the DFA, and each label has one target. Final states and
// edges carry the full weight, so the skeleton itself restricts nothing.
automata::Nwa template_nwa_skeleton(const CommitTemplate& dfa) {
  automata::Nwa nwa;
  nwa.states.resize(dfa.states.size());
  for (std::size_t s = 0; s < dfa.states.size(); ++s) {
    if (dfa.states[s].is_final) nwa.states[s].final_weight = ds::full_weight();
    for (const auto& [label, target] : dfa.states[s].transitions)
      nwa.states[s].transitions[label].push_back({target, ds::full_weight()});
  }
  nwa.starts = {dfa.start};
  return nwa;
}

// Runs and times the stages for one characterization. With `skip_minimize` the counts before and
// after minimization are equal and `minimize_ms` keeps its initial value.
TemplateBuild build_commit_template_dfa(const TerminalCharacterization& c, bool skip_minimize) {
  TemplateBuild b;
  auto start = Clock::now();
  U32Nfa nfa = TemplateNfa(c).take();
  b.build_nfa_ms = ms_since(start);
  b.nfa_states = nfa.states.size();
  b.nfa_transitions = nfa_transition_count(nfa);
  start = Clock::now();
  U32Dfa dfa = uw::determinize(nfa);
  b.determinize_ms = ms_since(start);
  b.premin_dfa_states = dfa.states.size();
  b.premin_dfa_transitions = dfa_transition_count(dfa);
  if (!skip_minimize) {
    start = Clock::now();
    dfa = uw::minimize_acyclic(dfa);
    b.minimize_ms = ms_since(start);
  }
  b.dfa_states = dfa.states.size();
  b.dfa_transitions = dfa_transition_count(dfa);
  // The skeleton must be taken before `dfa` is moved into the result.
  b.skeleton = template_nwa_skeleton(dfa);
  b.dfa = std::move(dfa);
  return b;
}

// Equal characterizations are compiled once. For terminals 1, 2 and 5 where 1 and 5 are equal, the
// groups are {1, 5} and {2}, with one quotient hit and a maximum multiplicity of 2.
CommitTemplateDfas compile_template_dfas(const std::map<std::uint32_t, TerminalCharacterization>& characterizations) {
  const auto wall_start = Clock::now();
  CommitTemplateDfas out;
  const bool skip = pipeline::env_flag("QUARVEL_SKIP_TEMPLATE_MINIMIZE");
  out.template_minimize_skipped = skip;

  // Groups keyed by the whole characterization, in order of first terminal.
  std::vector<const TerminalCharacterization*> group_of;
  std::vector<std::vector<std::uint32_t>> members;
  {
    // Keys are references into `characterizations`, compared by value, so no characterization is
    // copied. The pointers in `group_of` rely on that map staying unchanged during the call.
    std::map<std::reference_wrapper<const TerminalCharacterization>, std::size_t, std::less<const TerminalCharacterization>>
        index;
    for (const auto& [t, c] : characterizations) {
      auto [it, inserted] = index.try_emplace(std::cref(c), group_of.size());
      if (inserted) {
        group_of.push_back(&c);
        members.emplace_back();
      }
      members[it->second].push_back(t);
    }
  }
  out.unique_characterizations = group_of.size();
  out.template_quotient_hits =
      characterizations.size() > group_of.size() ? characterizations.size() - group_of.size() : 0;
  for (const auto& m : members)
    out.max_characterization_multiplicity = std::max<std::uint64_t>(out.max_characterization_multiplicity, m.size());

  std::vector<TemplateBuild> builds(group_of.size());
  // `builds` is sized beforehand and each task writes only its own slot, so the tasks need no
  // lock. The merge below goes by group index, which keeps its result independent of scheduling.
  platform::parallel_for(std::size_t{0}, group_of.size(),
                    [&](std::size_t i) { builds[i] = build_commit_template_dfa(*group_of[i], skip); });

  auto start = Clock::now();
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const TemplateBuild& b = builds[i];
    // State and transition sums are weighted by the number of members, so that dividing by
    // `terminal_count` gives a per-terminal average: 10 states shared by 3 terminals add 30. Times
    // are added once per group, since the work was done once.
    const std::uint64_t k = members[i].size();
    for (std::uint32_t t : members[i]) {
      out.template_dfas.emplace(t, b.dfa);
      out.template_nwas.emplace(t, b.skeleton);
    }
    ++out.compiled_characterizations;
    out.terminal_count += k;
    out.sum_nfa_states += k * b.nfa_states;
    out.sum_nfa_transitions += k * b.nfa_transitions;
    out.sum_dfa_states += k * b.dfa_states;
    out.sum_dfa_transitions += k * b.dfa_transitions;
    out.sum_premin_dfa_states += k * b.premin_dfa_states;
    out.sum_premin_dfa_transitions += k * b.premin_dfa_transitions;
    out.build_nfa_ms += b.build_nfa_ms;
    out.determinize_ms += b.determinize_ms;
    out.minimize_ms += b.minimize_ms;
    out.max_dfa_states = std::max(out.max_dfa_states, b.dfa_states);
    out.max_dfa_transitions = std::max(out.max_dfa_transitions, b.dfa_transitions);
  }
  out.template_fanout_ms = ms_since(start);

  start = Clock::now();
  if (pipeline::env_flag("QUARVEL_VALIDATE_TEMPLATE_QUOTIENT")) validate_templates(characterizations, out);
  out.template_validation_ms = ms_since(start);
  // Stage times are summed over groups that may have run at the same time, so this total can
  // exceed `template_wall_ms`.
  out.template_total_ms =
      out.build_nfa_ms + out.determinize_ms + out.minimize_ms + out.template_fanout_ms + out.template_validation_ms;
  out.template_wall_ms = ms_since(wall_start);
  return out;
}

// Walks both automata in step, breadth first over pairs of states, and returns a shortest label
// path that one accepts and the other does not, or nullopt if the languages are equal. An empty
// path means that the start states already differ in finality. DEFAULT_LABEL is compared as an
// ordinary label and does not stand in for others.
std::optional<std::vector<Label>> dfa_equivalence_witness(const U32Dfa& a, const U32Dfa& b) {
  // Stands for the dead state after a missing transition. It lies outside the state vector, so
  // `state` maps it to null, which counts as non-final and has no edges.
  constexpr StateId NONE = 0xFFFFFFFFu;
  using Pair = std::pair<StateId, StateId>;
  auto state = [](const U32Dfa& d, StateId s) { return s < d.states.size() ? &d.states[s] : nullptr; };
  std::set<Pair> visited{{a.start, b.start}};
  std::deque<std::pair<Pair, std::vector<Label>>> queue{{{a.start, b.start}, {}}};
  while (!queue.empty()) {
    auto [pair, path] = std::move(queue.front());
    queue.pop_front();
    const auto* x = state(a, pair.first);
    const auto* y = state(b, pair.second);
    if ((x && x->is_final) != (y && y->is_final)) return path;
    // The union of both sides' labels is needed, because a label present on one side alone may
    // lead to the difference. If just `a` accepts [3], label 3 leads to a final state paired with
    // NONE, and [3] is returned.
    std::set<Label, automata::LabelLess> labels;
    if (x) for (const auto& [l, t] : x->transitions) labels.insert(l);
    if (y) for (const auto& [l, t] : y->transitions) labels.insert(l);
    for (Label l : labels) {
      auto target = [&](const automata::U32DfaState* s) {
        if (!s) return NONE;
        auto it = s->transitions.find(l);
        return it == s->transitions.end() ? NONE : it->second;
      };
      Pair next{target(x), target(y)};
      // Pairs are marked when queued, so each enters the queue at most once and the search ends
      // even on cyclic automata.
      if (!visited.insert(next).second) continue;
      std::vector<Label> extended = path;
      extended.push_back(l);
      queue.emplace_back(next, std::move(extended));
    }
  }
  return std::nullopt;
}

// Labels print as signed 32-bit numbers, so 0xFFFFFFFE appears as -2.
std::string format_label_path(const std::vector<Label>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i)
    out += (i ? ", " : "") + std::to_string(static_cast<std::int32_t>(path[i]));
  return out + "]";
}

// Formats the counters as space-separated key=value pairs. Averages are per terminal, not per
// compiled group, and read 0.00 when there are no terminals, which avoids a division by zero.
std::string template_statistics(const CommitTemplateDfas& d) {
  auto avg = [&](std::uint64_t sum) {
    return d.terminal_count == 0 ? std::string("0.00")
                                 : platform::format_average(static_cast<double>(sum) / static_cast<double>(d.terminal_count));
  };
  return "unique_characterizations=" + std::to_string(d.unique_characterizations) +
         " compiled_characterizations=" + std::to_string(d.compiled_characterizations) +
         " template_quotient_hits=" + std::to_string(d.template_quotient_hits) +
         " max_characterization_multiplicity=" + std::to_string(d.max_characterization_multiplicity) +
         " build_nfa_ms=" + platform::format_ms(d.build_nfa_ms) + " determinize_ms=" + platform::format_ms(d.determinize_ms) +
         " minimize_ms=" + platform::format_ms(d.minimize_ms) + " template_fanout_ms=" + platform::format_ms(d.template_fanout_ms) +
         " template_validation_ms=" + platform::format_ms(d.template_validation_ms) +
         " template_total_ms=" + platform::format_ms(d.template_total_ms) +
         " template_wall_ms=" + platform::format_ms(d.template_wall_ms) +
         " template_minimize_skipped=" + platform::format_bool(d.template_minimize_skipped) +
         " avg_nfa_states=" + avg(d.sum_nfa_states) + " avg_nfa_transitions=" + avg(d.sum_nfa_transitions) +
         " avg_premin_dfa_states=" + avg(d.sum_premin_dfa_states) +
         " avg_premin_dfa_transitions=" + avg(d.sum_premin_dfa_transitions) + " avg_dfa_states=" + avg(d.sum_dfa_states) +
         " avg_dfa_transitions=" + avg(d.sum_dfa_transitions) + " max_dfa_states=" + std::to_string(d.max_dfa_states) +
         " max_dfa_transitions=" + std::to_string(d.max_dfa_transitions);
}

}  // namespace quarvel::compiler::stages
