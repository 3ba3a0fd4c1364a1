/*
 * Walks sets of lexer DFA states over a byte string and gathers what they accept, and builds the
 * automaton for repeated atoms. The set-based scans take the closure of the start state, then
 * replace the set once per byte, with the working sets held in a `ScanScratch` that callers can
 * reuse. The longest-match scan also keeps per-group tables there, which must be back to zero
 * width before the next scan. The all-matches scan instead runs on the tokenizer's closure table.
 * `compile_terminal_subset` compiles the atom union first, then its repetition, and gives up at
 * the first property that does not hold.
 */
#include "automata/lexer/scans.hpp"

#include <algorithm>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/nested_group_ops.hpp"

namespace quarvel::automata::lexer {

namespace {

void start_set(const DFA& dfa, std::uint32_t start, StateSet& out, ScanScratch& scratch) {
  epsilon_closure_into(dfa, std::span<const std::uint32_t>(&start, 1), out, scratch.step);
}

// One byte: `cur` becomes its successor set.
void advance(const DFA& dfa, StateSet& cur, std::uint8_t byte, ScanScratch& scratch) {
  // The step writes into `scratch.next` while reading `cur`, so `cur` must be another set. The
  // swap then hands the old storage to the next step.
  step_states_into(dfa, cur, byte, scratch.next, scratch.step);
  std::swap(cur, scratch.next);
}

void note_group(ScanScratch& s, std::uint32_t g, std::size_t width, std::uint32_t q) {
  if (g >= s.width.size()) {
    s.width.resize(g + 1, 0);
    s.states.resize(g + 1);
  }
  if (s.width[g] == 0) s.groups_seen.push_back(g);
  // Widths arrive in rising order, so a wider acceptance discards the states of the shorter one. A
  // group accepted in state 5 at width 1 and in states 7 and 9 at width 2 ends with width 2 and
  // states 7, 9.
  if (s.width[g] < width) {
    s.width[g] = width;
    s.states[g].clear();
  }
  std::vector<std::uint32_t>& list = s.states[g];
  if (std::find(list.begin(), list.end(), q) == list.end()) list.push_back(q);
}

// Runs the scan from the closure of `start`, calling on_accept(width,
// state, group) after each byte for every state of the set in set order and
// each finalizer ascending; `cur` ends as the final set.
template <typename F>
void scan_acceptances(const DFA& dfa, std::string_view bytes, std::uint32_t start, StateSet& cur,
                      ScanScratch& scratch, F&& on_accept) {
  start_set(dfa, start, cur, scratch);
  for (std::size_t p = 0; p < bytes.size() && !cur.empty(); ++p) {
    advance(dfa, cur, static_cast<std::uint8_t>(bytes[p]), scratch);
    for (std::uint32_t q : cur) {
      dfa.states[q].finalizers.for_each([&](std::uint64_t g) { on_accept(p + 1, q, static_cast<std::uint32_t>(g)); });
    }
  }
}

Expr unbounded_repeat(const Expr& e) { return Expr::repeat(e, 0, std::nullopt); }

// One expression gives one group, 0, which is why the checks in `compile_terminal_subset` test
// only bit 0.
DFA compile_alone(const Expr& e) { return compile_plan(lower_nested_group_ops({e})); }

}  // namespace

void scan_match_groups_into(const DFA& dfa, std::string_view bytes, std::uint32_t start, MatchScan& out,
                            ScanScratch& scratch) {
  out.matches.clear();
  scan_acceptances(dfa, bytes, start, out.end_states, scratch,
                   [&](std::size_t width, std::uint32_t q, std::uint32_t g) { note_group(scratch, g, width, q); });
  // Only the groups met are reset, so the cost follows the matches and not the table size. A width
  // left behind would hide shorter matches from the next scan with this scratch.
  for (std::uint32_t g : scratch.groups_seen) {
    for (std::uint32_t q : scratch.states[g]) out.matches.push_back({g, scratch.width[g], q});
    scratch.width[g] = 0;
    scratch.states[g].clear();
  }
  scratch.groups_seen.clear();
}

MatchScan scan_match_groups(const DFA& dfa, std::string_view bytes, std::uint32_t start) {
  MatchScan out;
  ScanScratch scratch;
  scan_match_groups_into(dfa, bytes, start, out, scratch);
  return out;
}

void scan_all_matches_into(const Tokenizer& tokenizer, std::string_view bytes, std::uint32_t start,
                           MatchScan& out, ScanScratch& scratch) {
  out.matches.clear();
  scan_all_matches_closed(tokenizer, bytes, start, out.end_states, scratch.next, out.matches,
                          [](std::size_t width, std::uint32_t g, std::uint32_t q) { return TokenizerMatch{g, width, q}; });
}

MatchScan scan_all_matches(const Tokenizer& tokenizer, std::string_view bytes, std::uint32_t start) {
  MatchScan out;
  ScanScratch scratch;
  scan_all_matches_into(tokenizer, bytes, start, out, scratch);
  return out;
}

bool scan_dies_on_first_byte(const Tokenizer& tokenizer, std::uint32_t start, std::uint8_t byte) {
  return FirstByteDeaths(tokenizer, byte).dies(start);
}

void scan_token_for_groups_into(const Tokenizer& tokenizer, std::string_view bytes, const BitSet& allowed,
                                BitSet& out, ScanScratch& scratch) {
  // Clears the bits but keeps the size: the caller sizes `out`, and groups at or past `out.len`
  // are dropped.
  std::fill(out.words.begin(), out.words.end(), 0);
  const DFA& dfa = tokenizer.dfa();
  StateSet& current = scratch.current;
  start_set(dfa, 0, current, scratch);
  const auto add_allowed = [&](const GroupSet& set) {
    set.for_each([&](std::uint64_t g) {
      if (allowed.contains(g) && g < out.len) out.set_bit(g);
    });
  };
  const auto can_reach_allowed = [&]() {
    for (std::uint32_t q : current) {
      if (dfa.states[q].possible_future.meets_words(allowed.words)) return true;
    }
    return false;
  };
  bool read_all = true;
  for (char c : bytes) {
    // Stopping here loses no allowed match, and those already found stay in `out`.
    if (!can_reach_allowed()) {
      read_all = false;
      break;
    }
    advance(dfa, current, static_cast<std::uint8_t>(c), scratch);
    if (current.empty()) {
      read_all = false;
      break;
    }
    for (std::uint32_t q : current) add_allowed(dfa.states[q].finalizers);
  }
  // For an empty string the loop never runs, so the result is the allowed possible futures of the
  // start closure.
  if (read_all) {
    for (std::uint32_t q : current) add_allowed(dfa.states[q].possible_future);
  }
}

void scan_token_for_groups(const Tokenizer& tokenizer, std::string_view bytes, const BitSet& allowed,
                           BitSet& out) {
  ScanScratch scratch;
  scan_token_for_groups_into(tokenizer, bytes, allowed, out, scratch);
}

std::optional<CommonAtomAutomaton> compile_terminal_subset(Expr atom_union, std::vector<CommonAtomTerminal> terminals) {
  const DFA atoms = compile_alone(atom_union);
  if (atoms.states.empty()) internal_stop("index out of bounds: the atom DFA has no state");
  if (atoms.has_epsilon_targets()) return std::nullopt;
  if (atoms.states[0].finalizers.contains(0)) return std::nullopt;
  for (const DfaState& s : atoms.states) {
    // An accepting state that can still reach acceptance means one atom is a prefix of another:
    // with atoms `a` and `ab`, the state after `a` is refused.
    if (s.finalizers.contains(0) && s.possible_future.contains(0)) return std::nullopt;
  }
  for (const CommonAtomTerminal& t : terminals) {
    if (!t.max_count) return std::nullopt;
  }
  Expr star = unbounded_repeat(atom_union);
  DFA runs = compile_alone(star);
  if (runs.has_epsilon_targets() || runs.states.size() > ATOM_RUN_MAX_STATES) return std::nullopt;
  for (std::uint32_t q = 0; q < runs.states.size(); ++q) {
    // State 0 must accept and no other state may, so being in state 0 means a whole number of
    // atoms was read. For the atom `ab`, `a` leads to state 1 and `b` back to 0.
    if (runs.states[q].finalizers.contains(0) != (q == 0)) return std::nullopt;
  }
  std::vector<std::uint8_t> prefix, suffix;
  for (const CommonAtomTerminal& t : terminals) {
    if (t.prefix_byte) prefix.push_back(*t.prefix_byte);
    if (t.suffix_byte) suffix.push_back(*t.suffix_byte);
  }
  for (auto* list : {&prefix, &suffix}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  std::vector<std::uint16_t> suffix_index(256, NO_SUFFIX_RANK);
  std::uint16_t rank = 0;
  for (std::uint8_t b : suffix) {
    // At an atom boundary a suffix byte must have no transition, or it could be read as the start
    // of another atom.
    if (runs.states[0].target_on(b) != DEAD_TARGET) return std::nullopt;
    // Ranks follow ascending byte order without gaps: suffix bytes 0x22 and 0x5D get 0 and 1, and
    // the other entries keep `NO_SUFFIX_RANK`.
    suffix_index[b] = rank++;
  }
  auto exprs = std::make_shared<const std::vector<Expr>>(std::vector<Expr>{std::move(star)});
  return CommonAtomAutomaton{Tokenizer(std::move(runs), std::move(exprs), 1), std::move(terminals),
                             std::move(prefix), std::move(suffix_index), 0};
}

}  // namespace quarvel::automata::lexer
