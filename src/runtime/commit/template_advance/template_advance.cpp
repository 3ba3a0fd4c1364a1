/*
 * Runs a parser stack through a template made of three automata: pop removes top values, read
 * tests the top, and push adds values. Links lead from pop to read or push and from read to push,
 * never back. An input with a suitable root is first tried on a virtual stack with one move at a
 * time; if that declines, a worklist follows every path over the graph and unites what the final
 * states accept. Both start from the same unmodified input.
 */
#include "runtime/commit/template_advance/template_advance.hpp"

#include <string>
#include <tuple>
#include <vector>

#include "platform/flat_hash.hpp"

#include "ds/gss/gss_ops.hpp"
#include "ds/gss/virtual_stack.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::runtime::commit {

namespace {

using ds::gss::LeveledGss;
using ds::gss::TerminalsDisallowed;
using ds::gss::VirtualStack;

// The numeric values go into the upper half of the visited key, so they must stay distinct.
enum class Phase : std::uint8_t { Pop = 0, Read = 1, Push = 2 };

const TemplateDfa& phase_dfa(const CommitTemplate& t, Phase phase) {
  switch (phase) {
    case Phase::Pop: return t.pop_dfa;
    case Phase::Read: return t.read_dfa;
    case Phase::Push: return t.push_dfa;
  }
  return t.pop_dfa;
}

// The push phase has no outgoing link, so a walk that enters it stays there until it ends.
std::optional<std::uint32_t> push_link(const CommitTemplate& t, Phase phase, std::uint32_t state) {
  if (phase == Phase::Pop) return template_link(t.pop_to_push, state);
  if (phase == Phase::Read) return template_link(t.read_to_push, state);
  return std::nullopt;
}

// The label is printed as a signed number, so 0xFFFFFFFF appears as -1.
[[noreturn]] void broken_label(const char* what, automata::Label label, std::uint32_t state) {
  internal_stop(std::string(what) + std::to_string(static_cast<std::int32_t>(label)) + " at state " + std::to_string(state));
}

// Parser states above the signed range can only be matched by no label.
const std::uint32_t* find_state_label(const TemplateDfaState& st, std::uint32_t parser_state) {
  if (parser_state > 0x7FFFFFFFu) return nullptr;
  auto it = st.transitions.find(parser_state);
  return it == st.transitions.end() ? nullptr : &it->second;
}

// Every label is checked before a transition is used, so a bad label stops the walk even on an
// edge it would not have taken.
void check_push_labels(const TemplateDfaState& st, std::uint32_t state) {
  for (const auto& [label, target] : st.transitions)
    if (!is_push_label(label)) broken_label("commit template push DFA contains non-push label ", label, state);
}

// ---- linear walk ----

enum class MoveKind : std::uint8_t { None, Pop, EnterRead, Read, Push, LinkPush };
// The target is a state of the automaton that is current after the move, which for EnterRead and
// LinkPush is a different one from before. The pushed value has meaning for Push alone.
struct Move {
  MoveKind kind = MoveKind::None;
  std::uint32_t target = 0;
  std::uint32_t pushed = 0;
};

// None when the walk cannot decide; the general walk then runs.
std::optional<LeveledGss> linear_walk(const CommitTemplate& t, const LeveledGss& gss) {
  VirtualStack vs = ds::gss::vstack_from_segment_root(gss);
  Phase phase = Phase::Pop;
  std::uint32_t state = t.pop_dfa.start;
  // Bounds walks around a cycle, such as push states that lead to each other without a final one.
  // With 3, 2 and 1 states the limit is 2 * 6 + 8 = 20, and the 21st move declines.
  const std::uint64_t limit = 2 * (t.pop_dfa.states.size() + t.read_dfa.states.size() + t.push_dfa.states.size()) + 8;
  for (std::uint64_t steps = 0;;) {
    const std::optional<std::uint32_t> top = ds::gss::vstack_top(vs);
    // An empty run over a branching floor is more than one stack.
    if (!top && (vs.floor->is_segment() || !vs.floor->general().children.empty())) return std::nullopt;
    const TemplateDfa& dfa = phase_dfa(t, phase);
    if (state >= dfa.states.size()) return std::nullopt;
    const TemplateDfaState& st = dfa.states[state];
    std::size_t moves = 0;
    Move move;
    if (phase == Phase::Push) {
      check_push_labels(st, state);
      moves = st.transitions.size();
      if (moves == 1) move = {MoveKind::Push, st.transitions.begin()->second, pushed_state(st.transitions.begin()->first)};
    } else if (top) {
      const std::uint32_t* to = find_state_label(st, *top);
      if (phase == Phase::Pop) {
        // The default edge serves only a top without a label of its own. The read phase has no
        // such fallback.
        if (!to) {
          auto d = st.transitions.find(TEMPLATE_DEFAULT_LABEL);
          if (d != st.transitions.end()) to = &d->second;
        }
        if (to) {
          ++moves;
          move = {MoveKind::Pop, *to, 0};
        }
        // The link counts as a move only if the read state has a label for the current top. Taking
        // it leaves the stack alone; the label itself is followed in the next round. If a pop edge
        // applies as well, there are two moves and the walk declines.
        if (auto r = template_link(t.pop_to_read, state);
            r && *r < t.read_dfa.states.size() && find_state_label(t.read_dfa.states[*r], *top)) {
          ++moves;
          move = {MoveKind::EnterRead, *r, 0};
        }
      } else if (to) {
        ++moves;
        move = {MoveKind::Read, *to, 0};
      }
    }
    if (auto link = push_link(t, phase, state)) {
      // A link beside a final state or another move means more than one path, which a single
      // virtual stack cannot hold.
      if (st.is_final || moves > 0) return std::nullopt;
      moves = 1;
      move = {MoveKind::LinkPush, *link, 0};
    }
    // A state without moves settles the answer: the stack if the state is final, otherwise an
    // empty result. That empty result is not a decline, so the general walk does not run after it.
    if (moves == 0) {
      if (st.is_final) return ds::gss::vstack_into_gss(std::move(vs));
      return ds::gss::empty_gss<TerminalsDisallowed>();
    }
    // A final state with a move would both accept the present stack and go on with it, so it
    // declines too.
    if (moves > 1 || st.is_final) return std::nullopt;
    switch (move.kind) {
      case MoveKind::Pop:
        if (ds::gss::vstack_pop_n(vs, 1) != 0) return ds::gss::empty_gss<TerminalsDisallowed>();
        break;
      case MoveKind::EnterRead:
      case MoveKind::Read:
        // Reading changes only the phase and state; the value read stays on the stack.
        phase = Phase::Read;
        break;
      case MoveKind::Push:
        ds::gss::vstack_push_lazy(vs, move.pushed);
        break;
      case MoveKind::LinkPush:
        phase = Phase::Push;
        break;
      case MoveKind::None:
        internal_stop("single applicable split template transition");
    }
    state = move.target;
    if (++steps > limit) return std::nullopt;
  }
}

// ---- general walk ----

struct WalkItem {
  Phase phase;
  std::uint32_t state;
  LeveledGss gss;
};

using WalkKey = std::pair<std::uintptr_t, std::uint64_t>;
// Multiplying the address spreads its bits before the phase and state are mixed in. Equality still
// compares the whole pair, so a collision costs time but merges no items.
struct WalkKeyHash {
  std::size_t operator()(const WalkKey& k) const {
    return platform::MultiplicativeHash{}(static_cast<std::uint64_t>(k.first) * 0x9E3779B97F4A7C15ull ^ k.second);
  }
};

LeveledGss general_walk(const CommitTemplate& t, const LeveledGss& gss) {
  LeveledGss result = ds::gss::empty_gss<TerminalsDisallowed>();
  std::vector<WalkItem> work{{Phase::Pop, t.pop_dfa.start, gss}};
  platform::FlatHashSet<WalkKey, WalkKeyHash> visited;
  // Visited keys name stacks by identity; holding them keeps the identities
  // from being reused while the walk runs.
  std::vector<LeveledGss> held;
  // Stacks that a step has emptied of all alternatives are dropped here, which ends their path.
  auto push_item = [&](Phase phase, std::uint32_t state, LeveledGss g) {
    if (!ds::gss::gss_is_empty(g)) work.push_back({phase, state, std::move(g)});
  };
  while (!work.empty()) {
    // The item is moved out of the vector first, because later pushes may reallocate it while the
    // loop still refers to the item's stack.
    WalkItem item = std::move(work.back());
    work.pop_back();
    // Push phase in state 5 gives (2 << 32) | 5 as the second member, so equal state numbers in
    // different phases do not clash.
    const WalkKey key{reinterpret_cast<std::uintptr_t>(item.gss.get()),
                      (static_cast<std::uint64_t>(item.phase) << 32) | item.state};
    // Paths that meet in one state with the same node are followed once. Equal stacks in separate
    // nodes count as different items.
    if (!visited.insert(key).second) continue;
    held.push_back(item.gss);
    const TemplateDfa& dfa = phase_dfa(t, item.phase);
    if (item.state >= dfa.states.size()) continue;
    const TemplateDfaState& st = dfa.states[item.state];
    const LeveledGss& g = item.gss;
    // Accepting does not end the path; the transitions and links below are still followed from a
    // final state.
    if (st.is_final) ds::gss::union_into(result, g);
    switch (item.phase) {
      case Phase::Pop: {
        for (const auto& [label, target] : st.transitions) {
          if (is_push_label(label)) broken_label("commit template pop DFA contains push label ", label, item.state);
          if (label == TEMPLATE_DEFAULT_LABEL) continue;
          push_item(Phase::Pop, target, ds::gss::gss_below_top(g, label));
        }
        // Each top value without its own label takes the default edge separately. With labels 3
        // and default and tops 3, 7 and 9, the loop above handles 3, and 7 and 9 go through here.
        if (auto d = st.transitions.find(TEMPLATE_DEFAULT_LABEL); d != st.transitions.end()) {
          for (std::uint32_t v : ds::gss::gss_top_values(g))
            if (!find_state_label(st, v)) push_item(Phase::Pop, d->second, ds::gss::gss_below_top(g, v));
        }
        // Both links pass the stack on unchanged, and both are followed in addition to the pops.
        if (auto r = template_link(t.pop_to_read, item.state)) push_item(Phase::Read, *r, g);
        if (auto p = template_link(t.pop_to_push, item.state)) push_item(Phase::Push, *p, g);
        break;
      }
      case Phase::Read: {
        for (const auto& [label, target] : st.transitions) {
          if (is_push_label(label) || label == TEMPLATE_DEFAULT_LABEL)
            broken_label("commit template read DFA contains non-read label ", label, item.state);
          push_item(Phase::Read, target, ds::gss::gss_rest_under_top(g, label));
        }
        if (auto p = template_link(t.read_to_push, item.state)) push_item(Phase::Push, *p, g);
        break;
      }
      case Phase::Push: {
        check_push_labels(st, item.state);
        for (const auto& [label, target] : st.transitions)
          push_item(Phase::Push, target, ds::gss::gss_push(g, pushed_state(label)));
        break;
      }
    }
  }
  return result;
}

}  // namespace

LeveledGss template_dfa_advance(const CommitTemplate& tmpl, LeveledGss gss) {
  // Only none leads on to the general walk; a present result is returned even if it is empty. The
  // root check must come first, as the linear walk builds its virtual stack from that root form.
  if (ds::gss::is_interface_over_segment(gss))
    if (std::optional<LeveledGss> r = linear_walk(tmpl, gss)) return std::move(*r);
  return general_walk(tmpl, gss);
}

}  // namespace quarvel::runtime::commit
