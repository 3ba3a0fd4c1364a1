/*
 * Finds which candidate terminals can end or begin at a split inside a vocabulary token, meaning a
 * point with at least one byte on each side. The entry point numbers the candidates locally, picks
 * a lexer and interns the start sets. A prefix walk then records the state before each split, a
 * suffix pass records which candidates can begin there, and the boundary analysis joins the two
 * through the allowed-follow matrix. These passes share CandidateRun, whose arrays are indexed by
 * split, so the prefix walk must run first: it fixes the number of entries. Local indices become
 * terminal ids again in globalize.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/candidate_dfa.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/nested_group_ops.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using automata::lexer::DFA;
using automata::lexer::Expr;
using Clock = std::chrono::steady_clock;

using platform::ms_between;

void sort_distinct(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool any_bit(std::span<const std::uint64_t> words) {
  return std::any_of(words.begin(), words.end(), [](std::uint64_t w) { return w != 0; });
}

}  // namespace

// ---- the lazy candidate subset DFA ----

CandidateDfa::CandidateDfa(const DFA& dfa, const std::vector<std::uint32_t>* remap, const ByteEdges* byte_edges,
                           std::size_t words_per_row, bool with_closures)
    : dfa_(dfa), remap_(remap), byte_edges_(byte_edges), words_(words_per_row), with_closures_(with_closures) {
  // The closure cache and the stamps have one slot per lexer state and stay empty without
  // closures. Stamp 0 means not visited, which holds because the generation is raised before it is
  // first compared.
  if (with_closures_) {
    closures_.resize(dfa.state_count());
    stamps_.assign(dfa.state_count(), 0);
  }
}

// Here row is a word offset into rows, not a state id. Bits are OR-ed in, so calling this for each
// member builds the union of their group sets.
void CandidateDfa::set_row_bits(const automata::lexer::GroupSet& groups, std::vector<std::uint64_t>& rows, std::size_t row) {
  groups.for_each([&](std::uint64_t g) {
    std::uint64_t local = g;
    if (remap_) {
      if (g >= remap_->size()) internal_stop("candidate DFA terminal id is beyond the remap list");
      local = (*remap_)[g];
      // A terminal that is not a candidate has no local index. It is skipped, since the sentinel
      // used as a bit number would fail the range check below.
      if (local == 0xFFFFFFFFu) return;
    }
    if (local / 64 >= words_) internal_stop("candidate DFA terminal bit is beyond its row");
    // With local index 70, this sets bit 6 of the row's second word (70 / 64 = 1, 70 % 64 = 6).
    rows[row + local / 64] |= std::uint64_t{1} << (local % 64);
  });
}

// Returns the id of a set of lexer states, creating the state on first sight. The accept row,
// future row, member list, bitmap and 256 cells are all appended together, so one id addresses all
// of them.
std::uint32_t CandidateDfa::intern(std::vector<std::uint32_t> members) {
  // Sorting and removing duplicates gives each set one key: {5, 2, 5} and {2, 5} both look up {2,
  // 5}. Callers may therefore pass targets in any order and with repeats.
  sort_distinct(members);
  // The empty set gets no row and no id; it is the dead state itself.
  if (members.empty()) return CANDIDATE_DEAD;
  if (auto it = index_.find(members); it != index_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(members_.size());
  // The index takes its own copy of the key, because members is still read below and then moved
  // into members_.
  index_.emplace(members, id);
  const std::size_t row = accept_.size();
  // Growing these vectors can move their storage, so spans obtained earlier from accept_row or
  // future_row must not be used after a call that may intern.
  accept_.resize(row + words_, 0);
  future_.resize(row + words_, 0);
  for (std::uint32_t m : members) {
    if (m >= dfa_.state_count()) internal_stop("candidate DFA member is not a lexer state");
    set_row_bits(dfa_.states[m].finalizers, accept_, row);
    set_row_bits(dfa_.states[m].possible_future, future_, row);
  }
  std::vector<std::uint64_t> bits;
  // The bitmap serves only the per-byte edge filter. Without byte edges an empty vector is still
  // pushed below, so that member_bits_ keeps the same indexing as members_.
  if (byte_edges_) {
    bits.assign((std::size_t{dfa_.state_count()} + 63) / 64, 0);
    for (std::uint32_t m : members) bits[m / 64] |= std::uint64_t{1} << (m % 64);
  }
  member_bits_.push_back(std::move(bits));
  members_.push_back(std::move(members));
  cells_.resize(cells_.size() + 256, CANDIDATE_NOT_COMPUTED);
  return id;
}

// Collects the raw targets of one byte, which may be unsorted and repeated; intern puts them into
// canonical form.
std::vector<std::uint32_t> CandidateDfa::successors(std::uint32_t state, std::uint8_t byte) const {
  const std::vector<std::uint32_t>& members = members_[state];
  // Scans whichever list is shorter. If a byte has 3 edges in the whole DFA and the state has 500
  // members, testing 3 sources against the bitmap replaces 500 transition lookups.
  if (byte_edges_ && (*byte_edges_)[byte].size() < members.size()) {
    return filter_byte_transitions((*byte_edges_)[byte], member_bits_[state]);
  }
  std::vector<std::uint32_t> out;
  for (std::uint32_t m : members) {
    const std::uint32_t target = dfa_.states[m].target_on(byte);
    if (target != automata::lexer::DEAD_TARGET) out.push_back(target);
  }
  return out;
}

// Replaces the states by the union of their epsilon closures. A state whose stamp equals the
// current generation is already in the result, so the stamps need no clearing between calls.
void CandidateDfa::close_over_epsilon(std::vector<std::uint32_t>& states) {
  // Before the counter would wrap to 0, all stamps are reset. Otherwise an old stamp could equal a
  // reused generation and its state would be dropped from the closure.
  if (generation_ == UINT32_MAX) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    generation_ = 0;
  }
  ++generation_;
  std::vector<std::uint32_t> closed;
  for (std::uint32_t s : states) {
    if (s >= closures_.size()) internal_stop("candidate DFA successor is not a lexer state");
    // Each closure is computed at most once per lexer state and reused by later steps.
    if (!closures_[s]) closures_[s] = epsilon_closure_of_state(dfa_, s);
    for (std::uint32_t u : *closures_[s]) {
      if (stamps_[u] == generation_) continue;
      stamps_[u] = generation_;
      closed.push_back(u);
    }
  }
  states = std::move(closed);
}

// Answers from the cell table and fills a cell on its first use. A dead result is cached as well,
// so it is not recomputed.
std::uint32_t CandidateDfa::step(std::uint32_t state, std::uint8_t byte) {
  if (state == CANDIDATE_DEAD) return CANDIDATE_DEAD;
  if (state >= members_.size()) internal_stop("candidate DFA state is out of range");
  // Cells are laid out by state, then byte: state 2 on byte 65 is cell 2 * 256 + 65 = 577.
  const std::size_t cell = std::size_t{state} * 256 + byte;
  if (cells_[cell] != CANDIDATE_NOT_COMPUTED) return cells_[cell];
  std::vector<std::uint32_t> next = successors(state, byte);
  if (with_closures_) close_over_epsilon(next);
  // Interning may append 256 cells and move the table, so the cell is kept as an index and written
  // only afterwards.
  const std::uint32_t id = intern(std::move(next));
  cells_[cell] = id;
  return id;
}

// The span points into shared storage and lasts until a new state is interned. The dead state has
// no row, so callers must test for it first.
std::span<const std::uint64_t> CandidateDfa::accept_row(std::uint32_t state) const {
  return {accept_.data() + std::size_t{state} * words_, words_};
}

std::span<const std::uint64_t> CandidateDfa::future_row(std::uint32_t state) const {
  return {future_.data() + std::size_t{state} * words_, words_};
}

std::vector<std::uint32_t> filter_byte_transitions(std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs,
                                                   std::span<const std::uint64_t> members) {
  std::vector<std::uint32_t> out;
  for (const auto& [source, target] : pairs) {
    // A source beyond the bitmap counts as not a member, so a short bitmap cannot cause a read
    // past its end.
    if (source / 64 < members.size() && ((members[source / 64] >> (source % 64)) & 1)) out.push_back(target);
  }
  return out;
}

std::vector<std::uint32_t> epsilon_closure_of_state(const DFA& dfa, std::uint32_t state) {
  const automata::lexer::StateSet closure = automata::lexer::epsilon_closure(dfa, {&state, 1});
  return {closure.begin(), closure.end()};
}

// ---- helpers of the strategy ----

std::vector<Expr> collect_candidate_exprs(const std::vector<std::uint32_t>& candidates,
                                          const automata::lexer::Tokenizer& tokenizer) {
  const automata::lexer::SharedExprList& exprs = tokenizer.terminal_exprs();
  std::vector<Expr> out;
  out.reserve(candidates.size());
  for (std::uint32_t t : candidates) {
    if (!exprs || t >= exprs->size()) internal_stop("missing terminal expression for terminal " + std::to_string(t));
    // The output keeps the order of the candidates, so expression i belongs to local index i.
    // Restricted mode relies on this, because it uses group ids as local indices without a remap.
    out.push_back((*exprs)[t]);
  }
  return out;
}

std::vector<std::uint32_t> states_reaching_candidates(const DFA& dfa, const std::vector<std::uint32_t>* remap,
                                                      std::uint32_t first, std::uint32_t end) {
  std::vector<std::uint32_t> out;
  // The end is clamped to the state count, so a range that is too long is harmless.
  for (std::uint32_t s = first; s < end && s < dfa.state_count(); ++s) {
    bool reaches = false;
    dfa.states[s].possible_future.for_each([&](std::uint64_t g) {
      // Without a remap any group in the possible future is enough. With one, at least one group
      // must map to a local index.
      reaches = reaches || !remap || (g < remap->size() && (*remap)[g] != 0xFFFFFFFFu);
    });
    if (reaches) out.push_back(s);
  }
  return out;
}

std::uint64_t count_dfa_transitions(const DFA& dfa) { return dfa.transition_count(); }

namespace {

// The lexer to walk, with ownership only in restricted mode. There dfa points into the
// heap-allocated tokenizer, so moving this struct leaves the pointer valid; otherwise it borrows
// the caller's tokenizer, which must outlive it.
struct ChosenLexer {
  std::unique_ptr<automata::lexer::Tokenizer> restricted;
  const DFA* dfa = nullptr;
  std::vector<std::uint32_t> remap;  // empty in restricted mode
  bool is_restricted() const { return restricted != nullptr; }
};

ChosenLexer choose_lexer(const automata::lexer::Tokenizer& tokenizer, const std::vector<std::uint32_t>& candidates) {
  ChosenLexer out;
  const std::size_t c_count = candidates.size();
  // With at most 63 candidates every mask fits in one word, as (63 + 63) / 64 = 1. A tokenizer DFA
  // with epsilon edges takes the remap path whatever the count.
  if (c_count <= 63 && !tokenizer.dfa().has_epsilon_targets()) {
    auto exprs = std::make_shared<const std::vector<Expr>>(collect_candidate_exprs(candidates, tokenizer));
    DFA dfa = automata::lexer::compile_plan(automata::lexer::lower_nested_group_ops(*exprs));
    out.restricted = std::make_unique<automata::lexer::Tokenizer>(std::move(dfa), exprs,
                                                                  static_cast<std::uint32_t>(c_count));
    out.dfa = &out.restricted->dfa();
    return out;
  }
  out.dfa = &tokenizer.dfa();
  // Every terminal starts as a non-candidate and the loop then numbers the candidates. Candidates
  // {4, 9} give remap[4] = 0 and remap[9] = 1, with the sentinel elsewhere.
  out.remap.assign(tokenizer.terminal_count(), 0xFFFFFFFFu);
  for (std::size_t i = 0; i < c_count; ++i) {
    if (candidates[i] >= out.remap.size()) internal_stop("candidate terminal id is beyond the tokenizer's terminals");
    out.remap[candidates[i]] = static_cast<std::uint32_t>(i);
  }
  return out;
}

// The suffix automaton of the boundary analysis: a dense table over the
// restricted DFA, or the candidate DFA itself.
struct SuffixAutomaton {
  // A non-null candidate selects the lazy automaton in all three methods. Otherwise restricted and
  // dense are used, and states are plain lexer state ids.
  CandidateDfa* candidate = nullptr;
  const DFA* restricted = nullptr;
  std::vector<std::uint32_t> dense;
  // Stays 0 in restricted mode, where walks begin at the lexer's state 0. In remap mode it is the
  // id of the interned closure of state 0.
  std::uint32_t start = 0;
  std::size_t words = 0;

  std::uint32_t step(std::uint32_t s, std::uint8_t b) {
    if (candidate) return candidate->step(s, b);
    // The dead id is tested first because multiplying it by 256 would index far outside the table.
    return s == CANDIDATE_DEAD ? CANDIDATE_DEAD : dense[std::size_t{s} * 256 + b];
  }
  std::span<const std::uint64_t> accept(std::uint32_t s) const {
    if (candidate) return candidate->accept_row(s);
    return {restricted->states[s].finalizers.dense()->words.data(), words};
  }
  std::span<const std::uint64_t> future(std::uint32_t s) const {
    if (candidate) return candidate->future_row(s);
    return {restricted->states[s].possible_future.dense()->words.data(), words};
  }
};

// In remap mode the suffix walks share the prefix automaton, so cells computed by one serve the
// other, and a suffix step may add states to it.
SuffixAutomaton make_suffix_automaton(const ChosenLexer& lexer, CandidateDfa& prefix, std::uint32_t s0,
                                      std::size_t words) {
  SuffixAutomaton out;
  out.words = words;
  if (!lexer.is_restricted()) {
    out.candidate = &prefix;
    out.start = s0;
    return out;
  }
  out.restricted = lexer.dfa;
  out.dense = l1::build_dense_transition_table(*lexer.dfa);
  // Checks every state once up front, so accept and future can dereference the dense sets and read
  // the full number of words without testing on each step.
  for (const automata::lexer::DfaState& st : lexer.dfa->states) {
    // A restricted lexer has few groups, so its sets are held as words.
    if (!st.finalizers.dense() || !st.possible_future.dense() || st.finalizers.dense()->words.size() < words ||
        st.possible_future.dense()->words.size() < words) {
      internal_stop("restricted candidate lexer state has fewer set words than the candidate masks");
    }
  }
  return out;
}

// Holds the per-split results. Token i owns entries offsets[i] up to offsets[i + 1], and split k
// of it is entry offsets[i] + k - 1. Tokens of 3, 1 and 2 bytes give offsets 0, 2, 2, 3. Each
// entry has one prefix state and one row of suffix mask words.
struct CandidateRun {
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint32_t> prefix_states;
  std::vector<std::uint64_t> suffix_masks;
  std::vector<std::uint64_t> involved;
  std::uint64_t split_checks = 0;
  std::uint64_t allowed_pairs = 0;
  WitnessSlots slots;
};

// Starts from every lexer state that can still reach a candidate, since a token may begin in the
// middle of a terminal.
void walk_prefixes(const ds::Vocab& vocab, CandidateDfa& dfa, std::uint32_t s_any, CandidateRun& run) {
  for (const ds::VocabEntry& e : vocab.entries()) {
    std::uint32_t s = s_any;
    // The last byte is left out because a split needs a byte after it. Writing the test as i + 1 <
    // size also keeps an empty token from underflowing.
    for (std::size_t i = 0; i + 1 < e.bytes.size(); ++i) {
      s = dfa.step(s, static_cast<std::uint8_t>(e.bytes[i]));
      // Dead states are recorded too; skipping them would shift the entries of all later splits.
      run.prefix_states.push_back(s);
    }
    run.offsets.push_back(static_cast<std::uint32_t>(run.prefix_states.size()));
  }
}

// Tokens longer than this share the rest of their suffix walks through a
// memo per (state, position): walking from every split separately costs the
// square of the token's length, which a long token inside a string-like
// terminal would make unbounded.
constexpr std::size_t SUFFIX_MEMO_MIN_LENGTH = 32;

// Adds to mask the candidates that can begin at split k: those accepted after some later byte of
// the token, and those still completable when the token ends.
void direct_suffix_mask(SuffixAutomaton& suffix, std::string_view t, std::size_t k, std::uint64_t* mask) {
  const std::size_t w_count = suffix.words;
  std::uint32_t s = suffix.start;
  for (std::size_t pos = k; s != CANDIDATE_DEAD; ++pos) {
    const std::span<const std::uint64_t> future = suffix.future(s);
    if (pos == t.size()) {
      for (std::size_t w = 0; w < w_count; ++w) mask[w] |= future[w];
      break;
    }
    // When no candidate can be completed from here, further bytes cannot add a bit.
    if (!any_bit(future)) break;
    s = suffix.step(s, static_cast<std::uint8_t>(t[pos]));
    if (s == CANDIDATE_DEAD) break;
    // Fetched after the step, because stepping a lazy automaton can move the storage behind the
    // rows.
    const std::span<const std::uint64_t> accept = suffix.accept(s);
    for (std::size_t w = 0; w < w_count; ++w) mask[w] |= accept[w];
  }
}

// The same masks for every split of one token, splits from the last down,
// each walk ending where an earlier one already knows the rest.
void memoised_suffix_masks(SuffixAutomaton& suffix, std::string_view t, std::uint64_t* masks) {
  const std::size_t w_count = suffix.words;
  // Maps a state and position to an offset in values, where the mask for the rest of the token
  // from there is stored. An offset stays valid when values grows, unlike a pointer.
  platform::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, std::size_t> memo;
  std::vector<std::uint64_t> values;
  struct Step {
    std::uint32_t state, pos, next;
  };
  std::vector<Step> path;
  std::vector<std::uint64_t> acc(w_count);
  // Suppose the start state leads to a state s that loops, in a 40-byte token. Split 39 stores
  // (start, 39), split 38 stores (start, 38) and (s, 39), and split 37 walks two bytes and then
  // hits (s, 39). The caller passes only long tokens, so the size minus one cannot underflow.
  for (std::size_t k = t.size() - 1; k >= 1; --k) {
    path.clear();
    std::fill(acc.begin(), acc.end(), 0);
    std::uint32_t s = suffix.start;
    for (auto pos = static_cast<std::uint32_t>(k); s != CANDIDATE_DEAD; ++pos) {
      if (auto it = memo.find({s, pos}); it != memo.end()) {
        // The stored mask covers everything from this position on, so it becomes the base to which
        // the walked steps are added.
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(it->second), w_count, acc.begin());
        break;
      }
      const std::span<const std::uint64_t> future = suffix.future(s);
      if (pos == t.size()) {
        std::copy_n(future.begin(), w_count, acc.begin());
        break;
      }
      if (!any_bit(future)) break;
      const std::uint32_t next = suffix.step(s, static_cast<std::uint8_t>(t[pos]));
      if (next == CANDIDATE_DEAD) break;
      path.push_back({s, pos, next});
      s = next;
    }
    // Goes backwards so that acc holds the result for the rest of the token at each step. Adding
    // what is accepted on entering the next state gives the value for the step's own state and
    // position.
    for (std::size_t i = path.size(); i-- > 0;) {
      const std::span<const std::uint64_t> accept = suffix.accept(path[i].next);
      for (std::size_t w = 0; w < w_count; ++w) acc[w] |= accept[w];
      memo.emplace(std::pair(path[i].state, path[i].pos), values.size());
      values.insert(values.end(), acc.begin(), acc.end());
    }
    std::copy(acc.begin(), acc.end(), masks + (k - 1) * w_count);
  }
}

// Needs the prefix walk's entry count for sizing and visits tokens in the same order. The running
// entry grows by size - 1 per token, which matches the offsets.
void compute_suffix_masks(const ds::Vocab& vocab, SuffixAutomaton& suffix, CandidateRun& run) {
  const std::size_t w_count = suffix.words;
  run.suffix_masks.assign(run.prefix_states.size() * w_count, 0);
  std::size_t entry = 0;
  for (const ds::VocabEntry& e : vocab.entries()) {
    const std::string_view t = e.bytes;
    // Such tokens have no split and own no entries. For an empty one, size - 1 would also
    // underflow.
    if (t.size() < 2) continue;
    std::uint64_t* masks = run.suffix_masks.data() + entry * w_count;
    if (t.size() > SUFFIX_MEMO_MIN_LENGTH) {
      memoised_suffix_masks(suffix, t, masks);
    } else {
      for (std::size_t k = 1; k < t.size(); ++k) direct_suffix_mask(suffix, t, k, masks + (k - 1) * w_count);
    }
    entry += t.size() - 1;
  }
}

// Row i has bit j set when candidate j may follow candidate i. With two words per row, i = 1 and j
// = 70 land in word 1 * 2 + 1 = 3, bit 6.
std::vector<std::uint64_t> allowed_matrix(const std::vector<std::uint32_t>& candidates,
                                          const DisallowedFollows& disallowed, std::size_t w_count) {
  const std::size_t c_count = candidates.size();
  std::vector<std::uint64_t> rows(c_count * w_count, 0);
  for (std::size_t i = 0; i < c_count; ++i) {
    for (std::size_t j = 0; j < c_count; ++j) {
      if (follow_allowed(disallowed, candidates[i], candidates[j])) rows[i * w_count + j / 64] |= std::uint64_t{1} << (j % 64);
    }
  }
  return rows;
}

// A suffix automaton state together with the candidates that began at an earlier split of the
// token and are still possible. The mask is needed because the state alone also covers candidates
// that were not allowed to start there.
struct Configuration {
  std::uint32_t state;
  std::vector<std::uint64_t> mask;
};

// Keeps one entry per state by OR-ing the masks. The split at which a candidate began is not kept,
// which limits the list to the number of distinct states.
void merge_configuration(std::vector<Configuration>& list, std::uint32_t state, std::span<const std::uint64_t> mask) {
  for (Configuration& c : list) {
    if (c.state != state) continue;
    for (std::size_t w = 0; w < mask.size(); ++w) c.mask[w] |= mask[w];
    return;
  }
  list.push_back({state, std::vector<std::uint64_t>(mask.begin(), mask.end())});
}

// For each split, gathers the candidates that can end there and pairs them with those that can
// start there. Terminals begun at an earlier split are carried along as configurations, which is
// how chains of three or more terminals within one token are followed.
void analyze_boundaries(const ds::Vocab& vocab, CandidateDfa& prefix, SuffixAutomaton& suffix,
                        const std::vector<std::uint64_t>& allowed, std::size_t c_count, bool with_witnesses,
                        CandidateRun& run) {
  const std::size_t w_count = suffix.words;
  run.involved.assign(w_count, 0);
  std::vector<std::uint64_t> ending(w_count), successors(w_count), advanced(w_count);
  std::vector<Configuration> configs, next;
  std::size_t token_index = 0;
  for (const ds::VocabEntry& e : vocab.entries()) {
    const std::string& t = e.bytes;
    configs.clear();
    for (std::size_t k = 1; k < t.size(); ++k) {
      const std::size_t entry = run.offsets[token_index] + k - 1;
      const std::uint32_t ps = run.prefix_states[entry];
      std::fill(ending.begin(), ending.end(), 0);
      // A dead prefix contributes nothing but does not end the token, because configurations
      // opened at earlier splits may still be alive.
      if (ps != CANDIDATE_DEAD) std::copy_n(prefix.accept_row(ps).begin(), w_count, ending.begin());
      next.clear();
      // The byte just before the split. Configurations from earlier splits consume it now, so that
      // their accepted candidates count as ending at this split.
      const auto b = static_cast<std::uint8_t>(t[k - 1]);
      for (const Configuration& c : configs) {
        const std::uint32_t s = suffix.step(c.state, b);
        if (s == CANDIDATE_DEAD) continue;
        const std::span<const std::uint64_t> accept = suffix.accept(s), future = suffix.future(s);
        bool live = false;
        for (std::size_t w = 0; w < w_count; ++w) {
          ending[w] |= c.mask[w] & accept[w];
          // Only candidates that can still be completed stay in the configuration; when none are
          // left it is dropped.
          advanced[w] = c.mask[w] & future[w];
          live |= advanced[w] != 0;
        }
        if (live) merge_configuration(next, s, advanced);
      }
      const std::span<const std::uint64_t> starting(run.suffix_masks.data() + entry * w_count, w_count);
      // Without a candidate on both sides there is no pair to record, and no new configuration is
      // opened.
      if (any_bit(ending) && any_bit(starting)) {
        ++run.split_checks;
        WitnessSink sink{run.slots, t, e.token_id, k};
        run.allowed_pairs += record_boundary_pairs(ending, starting, allowed, w_count, c_count, run.involved,
                                                   successors, with_witnesses ? &sink : nullptr);
        // Opened in next after the stepping loop, so it first consumes the byte after this split.
        // In a token "a,b", one opened at split 1 steps over the comma and can end at split 2.
        if (any_bit(successors)) merge_configuration(next, suffix.start, successors);
      }
      std::swap(configs, next);
    }
    ++token_index;
  }
}

// Translates local indices back to terminal ids. Slots are reached only through the witness sink,
// so without witnesses they are all empty and only two_plus is filled.
TerminalPathResult globalize(const std::vector<std::uint32_t>& candidates, const CandidateRun& run, std::uint64_t n) {
  TerminalPathResult out = empty_terminal_path_result(n);
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    if ((run.involved[j / 64] >> (j % 64)) & 1) out.two_plus.insert(candidates[j]);
    if (!run.slots[j]) continue;
    TerminalBoundaryWitness w = *run.slots[j];
    // Inside a slot both terminals are local indices, so each is mapped through the candidate list
    // before the witness is stored.
    w.terminal_1 = candidates[w.terminal_1];
    w.terminal_2 = candidates[w.terminal_2];
    if (candidates[j] < n) out.witnesses[candidates[j]] = std::move(w);
  }
  return out;
}

}  // namespace

TerminalPathResult terminal_path_candidate_dfa(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                                               const DisallowedFollows& disallowed, const ds::BitSet& candidate_set,
                                               const ClassificationByteSets& sets) {
  const Clock::time_point start = Clock::now();
  std::vector<std::uint32_t> candidates;
  // A candidate's position in this list is its local index in every mask, row and slot that
  // follows.
  candidate_set.for_each([&](std::uint64_t t) { candidates.push_back(static_cast<std::uint32_t>(t)); });
  if (candidates.empty()) return empty_terminal_path_result(candidate_set.len);
  const std::size_t c_count = candidates.size();
  // Rounds up to whole words: 64 candidates need one word and 65 need two.
  const std::size_t w_count = (c_count + 63) / 64;
  const ChosenLexer lexer = choose_lexer(tokenizer, candidates);
  const Clock::time_point compiled = Clock::now();
  const DFA& dfa = *lexer.dfa;
  // The automaton keeps a reference to the DFA and pointers to the remap and byte edges, so lexer
  // and sets must outlive it.
  CandidateDfa prefix(dfa, lexer.is_restricted() ? nullptr : &lexer.remap,
                      lexer.is_restricted() ? nullptr : &sets.byte_edges, w_count, dfa.has_epsilon_targets());
  const std::uint32_t s_any = prefix.intern(states_reaching_candidates(
      dfa, lexer.is_restricted() ? nullptr : &lexer.remap, 0, dfa.state_count()));
  const std::uint32_t s_0 = prefix.intern(epsilon_closure_of_state(dfa, 0));
  CandidateRun run;
  // One slot per candidate must exist even without witnesses, since globalize reads them all.
  run.slots.resize(c_count);
  walk_prefixes(vocab, prefix, s_any, run);
  const Clock::time_point prefixed = Clock::now();
  SuffixAutomaton suffix = make_suffix_automaton(lexer, prefix, s_0, w_count);
  compute_suffix_masks(vocab, suffix, run);
  const Clock::time_point suffixed = Clock::now();
  const std::vector<std::uint64_t> allowed = allowed_matrix(candidates, disallowed, w_count);
  const bool with_witnesses = platform::setting_present_fresh("QUARVEL_DUMP_TERMINAL_PATH_WITNESSES");
  analyze_boundaries(vocab, prefix, suffix, allowed, c_count, with_witnesses, run);
  TerminalPathResult result = globalize(candidates, run, candidate_set.len);
  const Clock::time_point combined = Clock::now();
  if (compile_profiling_enabled()) {
    // Prefix entries and suffix splits are the same count, because both have one entry per split.
    const std::string splits = std::to_string(run.prefix_states.size());
    platform::profile_line(
        "terminal_path_candidate_dfa",
        "tokens=" + std::to_string(vocab.size()) + " candidates=" + std::to_string(c_count) +
            " states=" + std::to_string(dfa.state_count()) + " transitions=" + std::to_string(count_dfa_transitions(dfa)) +
            " prefix_entries=" + splits + " suffix_splits=" + splits + " prefix_configs=" +
            std::to_string(prefix.state_count()) + " split_checks=" + std::to_string(run.split_checks) +
            " allowed_pairs=" + std::to_string(run.allowed_pairs) + " two_plus=" +
            std::to_string(result.two_plus.popcount()) + " compile_ms=" + platform::format_ms(ms_between(start, compiled)) +
            " trie_ms=0.000 prefix_ms=" + platform::format_ms(ms_between(compiled, prefixed)) +
            " suffix_ms=" + platform::format_ms(ms_between(prefixed, suffixed)) +
            " combine_ms=" + platform::format_ms(ms_between(suffixed, combined)) +
            " analyze_ms=" + platform::format_ms(ms_between(compiled, combined)) +
            " total_ms=" + platform::format_ms(ms_between(start, Clock::now())));
  }
  return result;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
