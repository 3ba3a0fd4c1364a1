#include "runtime/commit/single_state_paths.hpp"

#include <optional>

#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "ds/gss/fusion.hpp"
#include "ds/gss/virtual_stack.hpp"
#include "platform/errors.hpp"
#include "runtime/commit/open_lexeme.hpp"
#include "runtime/commit/scan.hpp"
#include "runtime/commit/stack_shift.hpp"

namespace quarvel::runtime::commit {

namespace {

using compiler::glr::Action;
using ds::gss::VirtualStack;
using Kind = WalkOutcome::Kind;

std::span<const std::uint32_t> inlined_states_span(const absl::InlinedVector<std::uint32_t, 1>& v) {
  return std::span<const std::uint32_t>(v.data(), v.size());
}

}  // namespace

PathResult fast_path_commit_matches(const Constraint& record, ParserStacks& stacks, std::size_t n, std::uint32_t s,
                                    const ScanResult& scan, const AdvanceRoute& route,
                                    OpenLexemeScratch* open_lexemes) {
  const LeveledGss gss = stacks.begin()->second;
  std::optional<std::uint32_t> candidate;
  for (const ScanMatch& m : scan.matches) {
    if (m.end != n || is_ignore_terminal(record, m.terminal)) return PathResult::Declined;
    if (candidate == m.terminal || !may_advance_on_terminal(record.table, gss, m.terminal)) continue;
    if (candidate) return PathResult::Declined;
    candidate = m.terminal;
  }
  if (!candidate) return PathResult::Declined;
  const std::uint32_t t = *candidate;
  const bool ready = gss_ready_for_terminal(gss);
  if (!ready && record_has_epsilon_states(record)) return PathResult::Declined;
  StackEntries entries;
  auto settle = [&]() {
    if (entries.empty()) {
      stacks.clear();
      return PathResult::Failed;
    }
    replace_stacks(stacks, entries);
    return PathResult::Succeeded;
  };
  if (ready && scan.final_states.empty()) {
    if (std::optional<LeveledGss> r = stack_shift_shortcut(record, gss, t, route)) {
      unite_into_entries(entries, 0, std::move(*r));
      return settle();
    }
  }
  const LeveledGss prepared = ready ? gss : prepare_gss_for_scan(record, gss, s, scan);
  if (ds::gss::gss_is_empty(prepared)) return settle();
  std::optional<LeveledGss> advanced = stack_shift_shortcut(record, prepared, t, route);
  if (!advanced) advanced = advance_on_terminal(record, prepared, t, route);
  if (!ds::gss::gss_is_empty(*advanced)) {
    LeveledGss a = disallow_future_lexemes(record, final_states_of(scan), t, std::move(*advanced));
    if (!ds::gss::gss_is_empty(a)) unite_into_entries(entries, 0, ds::gss::fuse_gss(a));
  }
  std::optional<LeveledGss> fused;
  for_each_viable_open_lexeme(record, prepared, final_states_of(scan), open_lexemes, [&](std::uint32_t f) {
    if (!fused) fused = ds::gss::fuse_gss(prepared);
    unite_into_entries(entries, f, *fused);
  });
  return settle();
}

namespace {

class TokenWalk {
 public:
  TokenWalk(const Constraint& record, LeveledGss gss, std::string_view bytes, const AdvanceRoute& route,
            VirtualStack& carried_scratch, AliveOpenLexeme* alive)
      : record_(record), dfa_(record.tokenizer->dfa()), rows_(record.tokenizer_fast_transitions), bytes_(bytes),
        route_(route), gss_(std::move(gss)), alive_(alive) {
    if (ds::gss::is_interface_over_segment(gss_)) {
      ds::gss::vstack_load_segment_root(carried_scratch, gss_);
      carried_ = &carried_scratch;
    }
  }

  WalkOutcome run(std::uint32_t start) {
    while (pos_ < bytes_.size()) {
      const WalkToken token = scan_token(start);
      if (!token.settled) return hand_back();
      if (token.final_state && !settle_open_lexeme(*token.final_state)) return hand_back();
      if (!is_ignore_terminal(record_, token.terminal)) {
        if (std::optional<WalkOutcome> stop = step(token)) return *stop;
      }
      pos_ = token.end;
      start = 0;
    }
    materialize();
    return WalkOutcome{Kind::Done, ds::gss::fuse_gss(gss_), bytes_.size()};
  }

 private:
  bool viable(std::uint32_t terminal) {
    return walk_terminal_viable(record_, carried_, gss_, tops_, tops_known_, terminal);
  }

  WalkToken scan_token(std::uint32_t start) {
    tops_known_ = false;
    return scan_walk_token(dfa_, rows_, record_.tokenizer_accepts, bytes_, pos_, start, [&](std::uint32_t t) { return viable(t); });
  }

  // The bytes end inside a lexeme in state f: the walk may go on only when
  // that lexeme cannot become anything the parse takes.
  bool settle_open_lexeme(std::uint32_t f) {
    if (carried_ && f != 0) {
      const auto& future = dfa_.states[f].possible_future;
      const std::optional<std::uint32_t> q = ds::gss::vstack_top(*carried_);
      const bool ignore_possible = record_.ignore_terminal && future.contains(*record_.ignore_terminal);
      if (q && !ignore_possible && !compiler::glr::row_presence(record_.table, *q, future)) return true;
    }
    // Before the first step the carried stack is still the root it was
    // loaded from, so the question goes to that root: a token inside one
    // lexeme (the middle of a string, the usual commit) then hands back
    // without copying the carried stack into a root of its own.
    if (pos_ == 0 && open_lexeme_viable(f)) return false;
    materialize();
    return pos_ == 0 || !open_lexeme_viable(f);
  }

  // The commit goes on from here with this stack and lexeme when they live,
  // so the answer is kept for it.
  bool open_lexeme_viable(std::uint32_t f) {
    if (alive_ == nullptr) return final_state_viable(record_, gss_, f);
    return open_lexeme_alive(record_, gss_, f, *alive_, nullptr);
  }

  // Shift and single stack shift on the carried stack; false when the
  // general route must run.
  bool direct_step(std::uint32_t terminal) {
    const std::optional<std::uint32_t> q = ds::gss::vstack_top(*carried_);
    const Action* action = q ? compiler::glr::state_action(record_.table, *q, terminal) : nullptr;
    if (!action) return false;
    if (const auto* shift = std::get_if<Action::Shift>(&action->kind)) {
      if (!shift->replace) {
        ds::gss::vstack_push_lazy(*carried_, shift->target);
        return true;
      }
      if (!carried_->pending_top && carried_->run.empty()) return false;
      ds::gss::vstack_replace_top(*carried_, shift->target);
      return true;
    }
    const auto* effects = std::get_if<Action::StackShifts>(&action->kind);
    if (!effects || effects->shifts.size() != 1) return false;
    // Decided before touching the carried stack, so that a refused step
    // leaves it whole without a copy: the pop must stay inside the chain of
    // runs (segments are never empty), and something must remain on top.
    const auto& shift = effects->shifts.front();
    const std::uint64_t depth = ds::gss::vstack_visible_depth(*carried_);
    if (shift.pop > depth || (shift.pushes.empty() && shift.pop == depth)) return false;
    ds::gss::vstack_pop_n(*carried_, shift.pop);
    for (std::uint32_t v : shift.pushes) ds::gss::vstack_push_lazy(*carried_, v);
    return true;
  }

  // The parser step of one token; an outcome when the walk stops here.
  std::optional<WalkOutcome> step(const WalkToken& token) {
    const std::uint32_t t = token.terminal;
    // Side-map entries are added only for an open lexeme that may still end
    // as this terminal; without one the step leaves side maps alone.
    const bool adds_side_map = token.final_state && dfa_.states[*token.final_state].possible_future.contains(t);
    stepped_ = true;
    if (carried_ && !advance_uses_template(record_, t, route_) && !adds_side_map && direct_step(t)) return std::nullopt;
    materialize();
    std::optional<LeveledGss> advanced = stack_shift_shortcut(record_, gss_, t, route_);
    if (advanced && ds::gss::gss_is_empty(*advanced)) return WalkOutcome{Kind::Rejected, {}, 0};
    if (!advanced) {
      advanced = advance_on_terminal(record_, gss_, t, route_);
      if (ds::gss::gss_is_empty(*advanced)) return hand_back();
    }
    absl::InlinedVector<std::uint32_t, 1> finals;
    if (token.final_state) finals.push_back(*token.final_state);
    gss_ = disallow_future_lexemes(record_, inlined_states_span(finals), t, std::move(*advanced));
    if (ds::gss::gss_is_empty(gss_)) return WalkOutcome{Kind::Rejected, {}, 0};
    return std::nullopt;
  }

  void materialize() {
    if (!carried_) return;
    // Only ignore lexemes so far (the space before a string): the carried
    // stack is still the root it was loaded from, which serves as it is.
    if (!stepped_) {
      release_carried();
      return;
    }
    gss_ = ds::gss::vstack_copy_into_gss(*carried_);
    carried_ = nullptr;
  }

  WalkOutcome hand_back() {
    // Nothing stepped: the caller keeps its own stack, and the carried one
    // lets go of the root's nodes so that no stack outlives the commit in
    // the reused scratch.
    if (pos_ == 0) {
      release_carried();
      return WalkOutcome{Kind::NotApplicable, {}, 0};
    }
    materialize();
    return WalkOutcome{Kind::Partial, std::move(gss_), pos_};
  }

  void release_carried() {
    if (!carried_) return;
    carried_->floor.reset();
    carried_->side_map = {};
    carried_ = nullptr;
  }

  const Constraint& record_;
  const automata::lexer::DFA& dfa_;
  const std::vector<LexerByteRow>& rows_;
  std::string_view bytes_;
  const AdvanceRoute& route_;
  LeveledGss gss_;
  AliveOpenLexeme* alive_;
  // The caller's reused virtual stack while the walk carries one.
  VirtualStack* carried_ = nullptr;
  // Whether a parser step has been taken (on the carried stack or not).
  bool stepped_ = false;
  ds::gss::TopValues tops_;
  bool tops_known_ = false;
  std::size_t pos_ = 0;
};

}  // namespace

WalkOutcome commit_token_walk(const Constraint& record, LeveledGss gss, std::uint32_t s, std::string_view bytes,
                              const ScanResult& scan, const AdvanceRoute& route, VirtualStack& carried_scratch,
                              AliveOpenLexeme* alive) {
  if (bytes.empty() || record_has_epsilon_states(record) || record.tokenizer_fast_transitions.empty())
    return WalkOutcome{Kind::NotApplicable, {}, 0};
  if (!gss_ready_for_terminal(gss)) {
    gss = prepare_gss_for_scan(record, gss, s, scan);
    if (ds::gss::gss_is_empty(gss)) return WalkOutcome{Kind::Rejected, {}, 0};
  }
  return TokenWalk(record, std::move(gss), bytes, route, carried_scratch, alive).run(s);
}

}  // namespace quarvel::runtime::commit
