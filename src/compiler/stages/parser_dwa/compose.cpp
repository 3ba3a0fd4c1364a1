/*
 * Builds the parser NWA by replacing the terminal moves of a terminal automaton with copies of the
 * commit templates. Outgoing moves are grouped by target and equal groups are interned, after
 * which a backward search finds the states that can still reach a final weight. Those states each
 * get one continuation state in the new NWA. A branch then becomes an epsilon link from its
 * source's continuation into a template fragment, whose own final states lead on to the target's
 * continuation. Interning must be finished before the composer is made, and all continuations must
 * exist before the walk.
 */
#include "compiler/stages/parser_dwa/compose.hpp"

#include <deque>
#include <string>

#include "platform/flat_hash.hpp"

#include "compiler/stages/parser_dwa/template_bundles.hpp"
#include "ds/weight_caches.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::parser_dwa {

namespace {

// Marks a terminal state that has no continuation in the NWA, so a real state id must never reach
// this value.
constexpr StateId NONE = 0xFFFFFFFFu;

// The memo counters, the bundle build count and the fragment, memo-hit and link times advance in
// detail mode alone; the branch and epsilon counts advance in both modes. The numbers are printed
// in detail mode only.
struct ComposeStats {
  std::uint64_t total_states = 0, productive_states = 0, total_branches = 0, productive_branches = 0;
  std::uint64_t unique_bundles = 0, accepting_bundles = 0, memo_hits = 0, memo_misses = 0;
  std::uint64_t bundle_cache_builds = 0, epsilon_edges_added = 0, fragment_start_states_total = 0;
  double state_init_ms = 0, branch_walk_ms = 0, memo_hit_clone_ms = 0, fragment_build_ms = 0, epsilon_link_ms = 0;
  // Sums over the profiled bundle builds.
  double bundle_total_ms = 0, build_group_dfas_ms = 0, union_groups_ms = 0, determinize_bundle_ms = 0;
  double minimize_ms = 0, dwa_to_nwa_ms = 0;
  std::uint64_t dwa_states = 0, dwa_transitions = 0, nwa_states = 0, nwa_transitions = 0;
};

// Equal groups (same labels in order, weights equal by content) share one id.
class GroupInterner {
 public:
  // Ids are dense and follow first appearance: two different groups get 0 and 1, and a repeat of
  // the first gets 0 again. The hash merely selects candidates and same_group decides, so a hash
  // collision cannot merge different groups. The argument is moved from when the group is new and
  // left as it was otherwise.
  std::uint64_t intern(TransitionGroup&& group) {
    platform::MultiplicativeHasher h;
    h.add_word(group.size());
    for (const auto& [label, weight] : group) {
      h.add_word(label);
      h.add_word(ds::cached_weight_hash(weight));
    }
    std::vector<std::uint64_t>& ids = by_hash_[h.finish()];
    for (std::uint64_t id : ids)
      if (same_group(groups_[id], group)) return id;
    ids.push_back(groups_.size());
    groups_.push_back(std::move(group));
    return groups_.size() - 1;
  }
  // Indexed by the ids that intern returns. The reference names the interner's own vector, so the
  // interner must outlive its users.
  const std::vector<TransitionGroup>& groups() const { return groups_; }

 private:
  static bool same_group(const TransitionGroup& a, const TransitionGroup& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x->first != y->first || !ds::weight_eq(x->second, y->second)) return false;
    return true;
  }
  platform::FlatHashMap<std::uint64_t, std::vector<std::uint64_t>> by_hash_;
  std::vector<TransitionGroup> groups_;
};

// Searches backwards from the states with a non-empty final weight. With moves 0 to 1 and 1 to 2
// and state 2 final, all three are productive if both groups are live; if the group from 1 to 2 is
// not live, only state 2 is. Weights are tested one by one and not intersected along a path, so a
// productive state may still turn out to allow nothing.
std::vector<std::uint8_t> productive_states(const std::vector<PreparedTerminalState>& prepared,
                                            const std::vector<std::uint8_t>& live) {
  const std::size_t n = prepared.size();
  std::vector<std::vector<StateId>> reverse(n);
  for (std::size_t s = 0; s < n; ++s) {
    for (const WeightedTarget& e : prepared[s].epsilon_moves)
      if (!ds::weight_is_empty(e.weight) && e.target < n) reverse[e.target].push_back(static_cast<StateId>(s));
    // Dead groups are left out of the reversed edges, because a branch without a live template
    // cannot lead the parser automaton to its target.
    for (const Branch& b : prepared[s].branches)
      if (b.target < n && b.group < live.size() && live[b.group]) reverse[b.target].push_back(static_cast<StateId>(s));
  }
  std::vector<std::uint8_t> productive(n, 0);
  std::deque<StateId> queue;
  for (std::size_t s = 0; s < n; ++s)
    if (prepared[s].final_weight && !ds::weight_is_empty(*prepared[s].final_weight)) {
      // Marking at the time of queuing means a state enters the queue at most once, so the search
      // ends on cyclic automata too.
      productive[s] = 1;
      queue.push_back(static_cast<StateId>(s));
    }
  while (!queue.empty()) {
    const StateId s = queue.front();
    queue.pop_front();
    for (StateId source : reverse[s])
      if (!productive[source]) {
        productive[source] = 1;
        queue.push_back(source);
      }
  }
  return productive;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, StateId>& k) const {
    platform::MultiplicativeHasher h;
    h.add_word(k.first);
    h.add_word(k.second);
    return h.finish();
  }
};

// The callers look up productive states, which are given a continuation before the walk. Meeting
// NONE here therefore means the productive flags and the continuation table disagree, and going on
// would index the NWA with the sentinel.
void check_continuation(StateId value, const char* message, std::uint64_t state) {
  if (value == NONE)
    internal_stop(std::string(message) + " (state " + std::to_string(state) + ", continuation " +
                  std::to_string(value) + ")");
}

// Keeps references to the templates, groups and live flags, so these must outlive it, and sizes
// its bundle slots from the groups at construction. The caller fills continuation and pushes the
// matching NWA states, may call prebuild, then calls walk, and sets the NWA's starts last.
class Composer {
 public:
  Composer(const CommitTemplateSet& templates, const std::vector<TransitionGroup>& groups,
           const std::vector<std::uint8_t>& live, bool detail)
      : templates_(templates), groups_(groups), live_(live), detail_(detail), slots_(groups.size()) {}

  Nwa nwa;
  ComposeStats stats;
  // Indexed by terminal state: its state id in nwa, or NONE when it is not productive.
  std::vector<StateId> continuation;

  // Builds in parallel the bundles that walk is going to ask for. The conditions mirror those in
  // walk, with the size test added because a group of one terminal copies its template directly
  // and needs no bundle.
  void prebuild(const std::vector<PreparedTerminalState>& prepared, const std::vector<std::uint8_t>& productive) {
    std::vector<std::uint8_t> needed(groups_.size(), 0);
    for (std::size_t s = 0; s < prepared.size(); ++s) {
      if (!productive[s]) continue;
      for (const Branch& b : prepared[s].branches)
        if (b.target < productive.size() && productive[b.target] && live_[b.group] && groups_[b.group].size() >= 2)
          needed[b.group] = 1;
    }
    // An iteration writes to its own slot and the shared inputs are only read, so no lock is
    // needed. A slot left empty is no error, since bundle_of builds a missing bundle on demand.
    platform::parallel_for(std::size_t{0}, groups_.size(), [&](std::size_t g) {
      if (auto bundle = prebuild_template_bundle(g, groups_[g], needed, templates_)) slots_[g] = std::move(*bundle);
    });
  }

  // Runs sequentially in state order, because fragments are appended to one NWA and shared through
  // one memo. That order also fixes the numbering of the new states.
  void walk(const std::vector<PreparedTerminalState>& prepared, const std::vector<std::uint8_t>& productive) {
    for (std::size_t s = 0; s < prepared.size(); ++s) {
      if (!productive[s]) continue;
      const StateId c = continuation[s];
      check_continuation(c, "missing parser-DWA continuation state", s);
      for (const WeightedTarget& e : prepared[s].epsilon_moves) {
        if (ds::weight_is_empty(e.weight) || e.target >= productive.size() || !productive[e.target]) continue;
        check_continuation(continuation[e.target], "missing parser-DWA epsilon target continuation state", e.target);
        // A terminal epsilon move reads no terminal, so it needs no template and links the two
        // continuations directly under its own weight.
        nwa.states[c].epsilon.push_back({continuation[e.target], e.weight});
        ++stats.productive_branches;
        ++stats.epsilon_edges_added;
      }
      for (const Branch& b : prepared[s].branches) {
        if (b.target >= productive.size() || !productive[b.target] || !live_[b.group]) continue;
        ++stats.productive_branches;
        check_continuation(continuation[b.target], "missing parser-DWA target continuation state", b.target);
        const std::vector<StateId>* starts = fragment(b.group, b.target);
        // The group's one terminal had an empty weight or no template, so there is nothing to
        // link. The branch has been counted as productive by this point.
        if (!starts) continue;
        const std::uint64_t link = detail_ ? monotonic_ns() : 0;
        // FULL is right here because the branch's weights already sit on the edges inside the
        // fragment. The source state is looked up by index again, since building the fragment may
        // have grown nwa.states and moved its elements.
        for (StateId f : *starts) nwa.states[c].epsilon.push_back({f, ds::full_weight()});
        stats.epsilon_edges_added += starts->size();
        stats.fragment_start_states_total += starts->size();
        if (detail_) stats.epsilon_link_ms += elapsed_ms(link);
      }
    }
  }

 private:
  // The fragment's start states, or none when the branch adds nothing.
  const std::vector<StateId>* fragment(std::uint64_t group_id, StateId target) {
    const std::uint64_t start = detail_ ? monotonic_ns() : 0;
    // The target is part of the key because the exits of a fragment are tied to one continuation.
    // Two states taking group 4 to state 9 share a single copy, while group 4 to state 10 needs a
    // second one.
    auto found = memo_.find({group_id, target});
    if (found != memo_.end()) {
      if (detail_) {
        ++stats.memo_hits;
        stats.memo_hit_clone_ms += elapsed_ms(start);
      }
      return &found->second;
    }
    const TransitionGroup& group = groups_[group_id];
    const StateId ct = continuation[target];
    std::vector<StateId> starts;
    if (group.size() >= 2) {
      if (detail_) {
        ++stats.memo_misses;
        if (!slots_[group_id]) ++stats.bundle_cache_builds;
      }
      const Nwa& bundle = bundle_of(group_id);
      // Read before the append, so that the states from base to the end are exactly the new copy.
      const StateId base = static_cast<StateId>(nwa.states.size());
      starts = automata::nwa_append(nwa, bundle);
      for (std::size_t i = base; i < nwa.states.size(); ++i) {
        // The copy's final weight moves onto an epsilon edge to the target's continuation. Left in
        // place, it would let the automaton accept after this terminal, whatever the terminal
        // automaton requires next. An empty final weight is dropped without an edge.
        std::optional<Weight> final = std::exchange(nwa.states[i].final_weight, std::nullopt);
        if (final && !ds::weight_is_empty(*final)) nwa.states[i].epsilon.push_back({ct, std::move(*final)});
      }
    } else {
      // A branch comes from at least one transition, so an empty group stops the build instead of
      // reaching the dereference below.
      if (group.size() != 1) internal_stop("len checked");
      const auto& [terminal, weight] = *group.begin();
      auto tmpl = templates_.template_nwas.find(terminal);
      // Returns before anything is appended or stored in the memo, so a repeat of this branch
      // comes through here again and gets the same answer.
      if (ds::weight_is_empty(weight) || tmpl == templates_.template_nwas.end()) return nullptr;
      if (detail_) ++stats.memo_misses;
      const StateId base = static_cast<StateId>(nwa.states.size());
      starts = automata::nwa_append(nwa, tmpl->second);
      for (std::size_t i = base; i < nwa.states.size(); ++i) {
        automata::NwaState& st = nwa.states[i];
        // The branch weight replaces the weights of the copied template. Intersecting a weight
        // with itself changes nothing, so a path through the fragment carries exactly this weight
        // however many edges it has.
        for (auto& [label, moves] : st.transitions)
          for (WeightedTarget& m : moves) m.weight = weight;
        for (WeightedTarget& m : st.epsilon) m.weight = weight;
        // The presence of a final weight alone matters here, not its value. The exit edge carries
        // the branch weight too, so even a path that leaves at once from a start state is
        // restricted by it.
        if (st.final_weight) {
          st.final_weight.reset();
          st.epsilon.push_back({ct, weight});
        }
      }
    }
    if (detail_) stats.fragment_build_ms += elapsed_ms(start);
    // The pointer leads into the memo and may not survive the next insertion; walk finishes with
    // it before asking for another fragment.
    return &memo_.emplace(std::make_pair(group_id, target), std::move(starts)).first->second;
  }

  // Builds a group's bundle at most once and keeps it for later targets of the same group. The
  // slot vector is not resized after construction, so the returned reference stays good while the
  // fragment is copied.
  const Nwa& bundle_of(std::uint64_t group_id) {
    if (!slots_[group_id]) {
      if (detail_) {
        TemplateBundleProfile p = build_template_bundle_profiled(templates_, groups_[group_id]);
        platform::profile_line("parser_bundle", "bundle_id=" + std::to_string(group_id) + " " +
                                                    template_bundle_profile_fields(p));
        stats.bundle_total_ms += p.total_ms;
        stats.build_group_dfas_ms += p.build_group_dfas_ms;
        stats.union_groups_ms += p.union_groups_ms;
        stats.determinize_bundle_ms += p.determinize_bundle_ms;
        stats.minimize_ms += p.minimize_ms;
        stats.dwa_to_nwa_ms += p.dwa_to_nwa_ms;
        stats.dwa_states += p.result_dwa_states;
        stats.dwa_transitions += p.result_dwa_transitions;
        stats.nwa_states += p.result_nwa_states;
        stats.nwa_transitions += p.result_nwa_transitions;
        slots_[group_id] = std::make_shared<const Nwa>(std::move(p.bundle));
      } else {
        slots_[group_id] = std::make_shared<const Nwa>(build_template_bundle(templates_, groups_[group_id]));
      }
    }
    return *slots_[group_id];
  }

  const CommitTemplateSet& templates_;
  const std::vector<TransitionGroup>& groups_;
  const std::vector<std::uint8_t>& live_;
  bool detail_;
  std::vector<TemplateBundle> slots_;
  platform::FlatHashMap<std::pair<std::uint64_t, StateId>, std::vector<StateId>, PairHash> memo_;
};

void print_compose_lines(const ComposeStats& s) {
  using platform::format_ms;
  using std::to_string;
  platform::profile_line(
      "parser_dwa_compose",
      "total_states=" + to_string(s.total_states) + " productive_states=" + to_string(s.productive_states) +
          " total_branches=" + to_string(s.total_branches) + " productive_branches=" + to_string(s.productive_branches) +
          " unique_bundles=" + to_string(s.unique_bundles) + " accepting_bundles=" + to_string(s.accepting_bundles) +
          " state_init_ms=" + format_ms(s.state_init_ms) + " branch_walk_ms=" + format_ms(s.branch_walk_ms) +
          " memo_hit_clone_ms=" + format_ms(s.memo_hit_clone_ms) + " fragment_build_ms=" + format_ms(s.fragment_build_ms) +
          " epsilon_link_ms=" + format_ms(s.epsilon_link_ms) + " memo_hits=" + to_string(s.memo_hits) +
          " memo_misses=" + to_string(s.memo_misses) + " bundle_cache_builds=" + to_string(s.bundle_cache_builds) +
          " epsilon_edges_added=" + to_string(s.epsilon_edges_added) +
          " fragment_start_states_total=" + to_string(s.fragment_start_states_total));
  platform::profile_line(
      "parser_dwa_compose_bundles",
      "bundle_cache_builds=" + to_string(s.bundle_cache_builds) + " bundle_profile_total_ms=" +
          format_ms(s.bundle_total_ms) + " build_group_dfas_ms=" + format_ms(s.build_group_dfas_ms) +
          " union_groups_ms=" + format_ms(s.union_groups_ms) + " determinize_bundle_ms=" +
          format_ms(s.determinize_bundle_ms) + " minimize_ms=" + format_ms(s.minimize_ms) + " dwa_to_nwa_ms=" +
          format_ms(s.dwa_to_nwa_ms) + " result_dwa_states_total=" + to_string(s.dwa_states) +
          " result_dwa_transitions_total=" + to_string(s.dwa_transitions) + " result_nwa_states_total=" +
          to_string(s.nwa_states) + " result_nwa_transitions_total=" + to_string(s.nwa_transitions));
}

}  // namespace

// Takes the exact value "1", unlike the switches that react to mere presence: "true" or an empty
// value leaves detail off.
bool compose_detail_enabled() {
  const auto value = platform::read_setting_fresh("QUARVEL_PROFILE_PARSER_DWA_COMPOSE_DETAIL");
  return value && *value == "1";
}

// Leaves parser_nwa unset when no start state is productive; state_prep_ms is filled in either
// case.
ComposeOutcome compose_parser_nwa(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                  const CommitTemplateSet& templates, bool compose_detail) {
  ComposeOutcome out;
  std::uint64_t lap = monotonic_ns();
  const auto state_count = static_cast<std::uint32_t>(automaton.state_count());
  GroupInterner interner;
  std::vector<std::vector<Branch>> branches(state_count);
  for (std::uint32_t s = 0; s < state_count; ++s)
    for (auto& [target, group] : terminal_transitions_by_target(automaton, terminal_count, s))
      branches[s].push_back({interner.intern(std::move(group)), target});
  // All interning is done by this point. The live flags and the composer's slots take their size
  // from this vector, so a group added later would have an id beyond both.
  const std::vector<TransitionGroup>& groups = interner.groups();
  std::vector<std::uint8_t> live(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) live[g] = group_has_live_template(groups[g], templates) ? 1 : 0;
  const std::vector<PreparedTerminalState> prepared = prepare_terminal_states(automaton, branches, 0, state_count);
  const std::vector<StateId> starts = terminal_start_states(automaton);
  const std::vector<std::uint8_t> productive = productive_states(prepared, live);
  out.state_prep_ms = elapsed_ms(lap);

  std::vector<StateId> kept;
  // Dropping unproductive starts loses nothing, since no final weight can be reached from them.
  for (StateId s : starts)
    if (s < productive.size() && productive[s]) kept.push_back(s);
  if (kept.empty()) return out;

  lap = monotonic_ns();
  Composer composer(templates, groups, live, compose_detail);
  ComposeStats& stats = composer.stats;
  stats.total_states = state_count;
  stats.unique_bundles = groups.size();
  for (std::uint8_t l : live) stats.accepting_bundles += l;
  for (const PreparedTerminalState& p : prepared) stats.total_branches += p.epsilon_moves.size() + p.branches.size();

  std::uint64_t step = monotonic_ns();
  // Numbers are handed out in a pass of their own because a branch may point to a state with a
  // higher index. If states 0, 2 and 3 of four are productive, the table reads 0, NONE, 1, 2.
  composer.continuation.assign(state_count, NONE);
  for (std::uint32_t s = 0; s < state_count; ++s) {
    if (!productive[s]) continue;
    ++stats.productive_states;
    composer.continuation[s] = static_cast<StateId>(composer.nwa.states.size());
    automata::NwaState st;
    // The terminal automaton's non-empty final weights are the ones that survive in the NWA, as
    // fragments give theirs up when copied.
    if (prepared[s].final_weight && !ds::weight_is_empty(*prepared[s].final_weight))
      st.final_weight = prepared[s].final_weight;
    composer.nwa.states.push_back(std::move(st));
  }
  stats.state_init_ms = elapsed_ms(step);
  // Detail mode skips the parallel build so that bundles are built one at a time inside the walk,
  // where each build is profiled and printed.
  if (!compose_detail) composer.prebuild(prepared, productive);
  // Restarted after the prebuild, so branch_walk_ms leaves that time out, while compose_state_ms
  // includes it.
  step = monotonic_ns();
  composer.walk(prepared, productive);
  stats.branch_walk_ms = elapsed_ms(step);
  for (StateId s : kept) {
    check_continuation(composer.continuation[s], "missing parser-DWA start continuation state", s);
    composer.nwa.starts.push_back(composer.continuation[s]);
  }
  if (compose_detail) print_compose_lines(stats);
  out.compose_state_ms = elapsed_ms(lap);
  // Moved out last, after the starts have been added and the statistics printed.
  out.parser_nwa = std::move(composer.nwa);
  return out;
}

}  // namespace quarvel::compiler::stages::parser_dwa
