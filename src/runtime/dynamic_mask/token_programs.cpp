#include "runtime/dynamic_mask/generation_context.hpp"

#include "compiler/glr/parser/row_presence.hpp"
#include "platform/errors.hpp"
#include "platform/word_blocks.hpp"

namespace quarvel::runtime::mask_generation {

namespace {

const DynamicTokenProgram& program_of(const DynamicTokenProgramPartition& partition, std::uint32_t p) {
  if (p >= partition.programs.size()) internal_stop("dynamic mask: token program beyond the partition");
  return partition.programs[p];
}

// The boundary test, answered by the root graph's slots when the graph is
// the one whose root programs are evaluated, and a slot's first question
// by the graph's advancing columns (its advances are answered by the
// call's advance front).
bool end_state_allowed(Context& c, std::uint32_t e, const DynamicGss& graph) {
  RootGraphAnswers::Boundary* slot = c.root_answers.boundary(identity(graph), e);
  if (slot == nullptr) return boundary_allowed(c, e, graph);
  if (slot->stamp == c.root_answers.stamp() && slot->lexer_state == e) return slot->allowed;
  const bool allowed = root_boundary_allowed(c, e, graph);
  *slot = RootGraphAnswers::Boundary{e, c.root_answers.stamp(), allowed};
  return allowed;
}

// The root graph's slots answer while the scope lasts (a stop thrown on
// the way ends them too).
struct RootAnswersScope {
  RootAnswersScope(Context& c, const DynamicGss& graph) : answers(c.root_answers) {
    answers.begin(identity(graph));
  }
  RootAnswersScope(const RootAnswersScope&) = delete;
  RootAnswersScope& operator=(const RootAnswersScope&) = delete;
  ~RootAnswersScope() { answers.end(); }
  RootGraphAnswers& answers;
};

// Settles a program that needs no branch; none when branches must be tried.
// `end_allowed(e)` answers the boundary test of end state e for `graph`;
// with `KEEP` the answer goes to the call's program memo.
template <bool KEEP, typename EndAllowed>
std::optional<bool> settled_program_with(Context& c, const DynamicTokenProgram& prog, std::uint32_t p,
                                         const DynamicGss& graph, EndAllowed&& end_allowed) {
  if (prog.accept) return true;
  if (const bool* known = c.program_cache.find(identity(graph), p)) return *known;
  for (std::uint32_t e : prog.end_states)
    if (end_allowed(e)) {
      if (KEEP) c.program_cache.emplace(identity(graph), p, true);
      return true;
    }
  if (prog.branches.empty()) {
    if (KEEP) c.program_cache.emplace(identity(graph), p, false);
    return false;
  }
  return std::nullopt;
}

std::optional<bool> settled_program(Context& c, const DynamicTokenProgram& prog, std::uint32_t p,
                                    const DynamicGss& graph) {
  return settled_program_with<true>(c, prog, p, graph,
                                    [&](std::uint32_t e) { return end_state_allowed(c, e, graph); });
}

// Whether the branches of a program that `settled_program` left open admit
// for `g`: depth-first without recursion (branches nest as deep as a token
// has terminals), each program's answer memoised as it is found.
bool branches_admit(Context& c, const DynamicTokenProgramPartition& partition, std::uint32_t program,
                    const DynamicGss& g) {
  auto& stack = c.program_stack;
  const std::size_t floor = stack.size();
  stack.push_back(Context::ProgramFrame{program, &g, 0});
  bool result = false;
  // A program's branches can fan out far on an ambiguous parse; the clock
  // is read every few steps so a bounded call still ends near its deadline.
  std::uint32_t steps = 0;
  while (stack.size() > floor) {
    if ((++steps & 31) == 0) c.budget.deadline_check();
    auto& frame = stack.back();
    const DynamicTokenProgram& prog = program_of(partition, frame.program);
    if (result || frame.next_branch == prog.branches.size()) {
      // `result` carries a child's success up; exhausting the branches fails.
      c.program_cache.emplace(identity(*frame.graph), frame.program, result);
      stack.pop_back();
      continue;
    }
    const auto [terminal, next] = prog.branches[frame.next_branch++];
    const DynamicGss* advanced = cached_child_advance(c, *frame.graph, terminal);
    if (!advanced) continue;
    if (auto known = settled_program(c, program_of(partition, next), next, *advanced)) {
      result = *known;
      continue;
    }
    stack.push_back(Context::ProgramFrame{next, advanced, 0});
  }
  return result;
}

// Whether a top-level program admits the token for the parse `g`: it
// accepts, one of its end states can still produce a terminal the parse
// takes, or the parse advances over a branch terminal and the branch's
// program admits for the advanced parse. Memoised per call. A root
// program's branches mostly lead to programs that the call has settled
// already (the root programs of a partition share their continuations), so
// its own level is walked here without a frame, and only a branch program
// with branches still open goes to the stack.
// `dies(t)` is true only where the parse surely dies on terminal t, which
// the advance would find too.
template <bool KEEP, typename EndAllowed, typename Dies>
bool evaluate_program_with(Context& c, const DynamicTokenProgramPartition& partition, std::uint32_t program,
                           const DynamicGss& g, EndAllowed&& end_allowed, Dies&& dies) {
  const DynamicTokenProgram& prog = program_of(partition, program);
  if (auto known = settled_program_with<KEEP>(c, prog, program, g, end_allowed)) return *known;
  bool result = false;
  std::uint32_t steps = 0;
  for (const auto& [terminal, next] : prog.branches) {
    if ((++steps & 31) == 0) c.budget.deadline_check();
    if (dies(terminal)) continue;
    const DynamicGss* advanced = cached_child_advance(c, g, terminal);
    if (!advanced) continue;
    const std::optional<bool> known = settled_program(c, program_of(partition, next), next, *advanced);
    if (known ? *known : branches_admit(c, partition, next, *advanced)) {
      result = true;
      break;
    }
  }
  if (KEEP) c.program_cache.emplace(identity(g), program, result);
  return result;
}

// What the root programs' own level reads of the graph whose root answers
// are begun, taken once for all of them.
struct RootLevel {
  std::uint32_t stamp;
  // The columns the graph advances on (null with their route off): a
  // branch terminal outside them, other than the ignored one, kills the
  // parse, as its advance would say.
  const ds::BitSet* advancing;
  std::uint32_t dense;
  std::optional<std::uint32_t> ignored;
  bool dies(std::uint32_t t) const {
    return advancing != nullptr && t < dense && t != ignored &&
           (t >= advancing->len || ((advancing->words[t >> 6] >> (t & 63)) & 1) == 0);
  }
};

// The boundary test of end state e over the graph whose root answers are
// begun, through its slot; inline, as the root level asks it of every end
// state of thousands of programs and a call was a third of that work.
[[gnu::always_inline]] inline bool root_end_allowed(Context& c, const DynamicGss& g, const RootLevel& level,
                                                     std::uint32_t e) {
  RootGraphAnswers::Boundary& slot = c.root_answers.begun_slot(e);
  if (slot.stamp == level.stamp && slot.lexer_state == e) return slot.allowed;
  const bool allowed = level.advancing != nullptr ? root_future_meets(c, e) : root_boundary_allowed(c, e, g);
  slot = RootGraphAnswers::Boundary{e, level.stamp, allowed};
  return allowed;
}

// `evaluate_token_program` of a root program over the graph whose root
// answers are begun, with the slot of each end state and the advancing
// columns read inline: a record's first mask asks them of thousands of
// root programs, a few end states and branches each, and the calls were
// most of its cost. Its own answer is not memoised: the root programs are
// asked once each, and a branch that leads back to one over this graph
// (only the ignored terminal does) evaluates it as any branch program,
// memo and all.
bool evaluate_root_program(Context& c, const DynamicTokenProgramPartition& partition, std::uint32_t program,
                           const DynamicGss& g, const RootLevel& level) {
  return evaluate_program_with<false>(
      c, partition, program, g, [&](std::uint32_t e) { return root_end_allowed(c, g, level, e); },
      [&](std::uint32_t t) { return level.dies(t); });
}

// Every root program's flag from the laid-out level, asking what
// `evaluate_root_program` asks of each: its end states first, then its
// branches in order up to the first that admits. The branches are taken
// terminal by terminal, those of terminals the parse dies on not at all,
// and the advance over a terminal is asked once for all of its branches.
void laid_out_root_flags(Context& c, const DynamicTokenProgramPartition& partition, const RootProgramLevel& laid,
                         const DynamicGss& g, const RootLevel& level, std::vector<std::uint8_t>& flags) {
  // The flags are bytes, which may alias anything: the lists are read
  // through locals, else every store made the loops load them again.
  std::uint8_t* const flag = flags.data();
  const std::size_t count = flags.size();
  const auto* const accept = laid.accept.data();
  const std::uint32_t* const end_begin = laid.end_begin.data();
  const std::uint32_t* const end_states = laid.end_states.data();
  c.counters.programs_evaluated += count;
  for (std::size_t i = 0; i < count; ++i) {
    if ((i & 31) == 0) c.budget.deadline_check();
    if (accept[i]) {
      flag[i] = 1;
      continue;
    }
    for (std::uint32_t k = end_begin[i]; k < end_begin[i + 1]; ++k)
      if (root_end_allowed(c, g, level, end_states[k])) {
        flag[i] = 1;
        break;
      }
  }
  const auto* const branches = laid.branches.data();
  std::uint32_t steps = 0;
  for (std::uint32_t t = 0; t + 1 < laid.branch_begin.size(); ++t) {
    const std::uint32_t from = laid.branch_begin[t], to = laid.branch_begin[t + 1];
    if (from == to || level.dies(t)) continue;
    const DynamicGss* advanced = nullptr;
    for (std::uint32_t k = from; k < to; ++k) {
      const auto [root, next] = branches[k];
      // Most branches are of roots admitted already: only those asked count
      // towards the clock's reading.
      if (flag[root]) continue;
      if ((++steps & 31) == 0) c.budget.deadline_check();
      if (advanced == nullptr && (advanced = cached_child_advance(c, g, t)) == nullptr) break;
      const std::optional<bool> known = settled_program(c, program_of(partition, next), next, *advanced);
      if (known ? *known : branches_admit(c, partition, next, *advanced)) flag[root] = 1;
    }
  }
}

}  // namespace

bool evaluate_token_program(Context& c, const DynamicTokenProgramPartition& partition, std::uint32_t program,
                            const DynamicGss& g) {
  return evaluate_program_with<true>(
      c, partition, program, g, [&](std::uint32_t e) { return end_state_allowed(c, e, g); },
      [](std::uint32_t) { return false; });
}

// A program of a source partition's own list: its branches continue in the
// top-level programs.
bool evaluate_source_program(Context& c, const DynamicTokenProgramPartition& partition,
                             const DynamicTokenProgram& prog, const DynamicGss& g) {
  if (prog.accept) return true;
  for (std::uint32_t e : prog.end_states)
    if (end_state_allowed(c, e, g)) return true;
  for (const auto& [terminal, next] : prog.branches) {
    const DynamicGss* advanced = cached_child_advance(c, g, terminal);
    if (advanced && evaluate_token_program(c, partition, next, *advanced)) return true;
  }
  return false;
}

void set_program_tokens(std::span<std::uint32_t> mask, std::span<const TokenWord> program) {
  if (program.empty()) return;
  std::uint32_t* words = mask.data();
  const std::uint64_t word_count = mask.size();
  // Indices ascend, so one test of the last clears the whole program: the
  // loop then runs without a test per word.
  if (program.back().index < word_count) {
    for (const TokenWord& w : program) words[w.index] |= w.bits;
    return;
  }
  for (const TokenWord& w : program)
    if (w.index < word_count) words[w.index] |= w.bits;
}

// The tokens of every program whose flag is set (flags by program; one
// beyond the list is clear). A token is in one program at most, so when the
// admitted programs hold more words than the union and twice the others'
// words, the union less the others' tokens is set instead (the others'
// words are gathered in the scratch words, then cleared from them again):
// a string context admits most of the vocabulary through a few thousand
// programs.
void gather_admitted_program_tokens(Context& c, std::span<std::uint32_t> mask, const ProgramTokenWords& grouped,
                                    std::span<const std::uint8_t> flags) {
  std::uint64_t admitted_words = 0, other_words = 0;
  for (std::size_t p = 0; p < grouped.programs(); ++p) {
    const std::uint64_t size = grouped.of(p).size();
    (p < flags.size() && flags[p] ? admitted_words : other_words) += size;
  }
  if (admitted_words <= 2 * other_words + grouped.all.size()) {
    for (std::size_t p = 0; p < grouped.programs() && p < flags.size(); ++p)
      if (flags[p]) set_program_tokens(mask, grouped.of(p));
    return;
  }
  std::vector<std::uint32_t>& others = c.scratch_words;
  if (others.size() < mask.size()) others.resize(mask.size());
  const std::uint64_t word_count = mask.size();
  auto for_each_other_word = [&](auto&& f) {
    for (std::size_t p = 0; p < grouped.programs(); ++p) {
      if (p < flags.size() && flags[p]) continue;
      for (const TokenWord& w : grouped.of(p))
        if (w.index < word_count) f(w);
    }
  };
  for_each_other_word([&](const TokenWord& w) { others[w.index] |= w.bits; });
  std::uint32_t* words = mask.data();
  for (const TokenWord& w : grouped.all)
    if (w.index < word_count) words[w.index] |= w.bits & ~others[w.index];
  for_each_other_word([&](const TokenWord& w) { others[w.index] = 0; });
}

// The same, from the thread's cache of recent admitted sets when it holds
// this one.
void set_admitted_program_tokens(Context& c, const ProgramTokenWords& grouped, std::span<const std::uint8_t> flags) {
  if (!dynamic_mask_route_switches().admitted_words_cache) {
    gather_admitted_program_tokens(c, c.words, grouped, flags);
    return;
  }
  AdmittedWordsCache::Entry* entry = c.admitted_words.find_or_note(grouped, flags);
  if (entry == nullptr) {
    gather_admitted_program_tokens(c, c.words, grouped, flags);
    return;
  }
  if (!entry->kept || entry->words.size() != c.word_count) {
    entry->words.assign(c.word_count, 0u);
    gather_admitted_program_tokens(c, entry->words, grouped, flags);
    entry->kept = true;
  }
  platform::or_words_into(c.words.data(), entry->words.data(), entry->words.size());
}

// Whether some token of the program still has its bit clear.
bool program_has_clear_token(const Context& c, std::span<const TokenWord> program) {
  const std::uint32_t* words = c.words.data();
  const std::uint64_t word_count = c.word_count;
  for (const TokenWord& w : program)
    if (w.index < word_count && (words[w.index] & w.bits) != w.bits) return true;
  return false;
}

// The flags that this thread kept for the same source states and parse,
// by the parse's content or else by its graph.
bool recalled_program_flags(const MaskCacheOwnerHandle& owner, std::span<const std::uint32_t> source_states,
                            const LeveledGss& shard, std::span<std::uint8_t> flags) {
  RecordMaskCaches& caches = thread_mask_caches(owner);
  return lookup_program_result(caches.content_program_results, caches.program_results, source_states, shard, flags);
}

void keep_program_flags(const MaskCacheOwnerHandle& owner, std::span<const std::uint32_t> source_states,
                        const LeveledGss& shard, std::span<const std::uint8_t> flags) {
  RecordMaskCaches& caches = thread_mask_caches(owner);
  store_program_result(caches.content_program_results, caches.program_results, source_states, shard, flags);
}

// The admitted flag of every root program for the shard (one byte each, in
// `root_programs` order): from the thread's program-result cache of the
// record when the shard was evaluated before by any state on this thread,
// else evaluated and stored.
void root_program_flags(Context& c, const DynamicTokenProgramPartition& partition, const PartitionTokenIndex& index,
                        const LeveledGss& shard, const DynamicGss& form) {
  static constexpr std::uint32_t initial_source[] = {0};
  std::vector<std::uint8_t>& flags = c.root_flags;
  flags.assign(partition.root_programs.size(), 0);
  const MaskCacheOwnerHandle& owner = c.record->caches.mask_cache_owner;
  const bool cached = dynamic_mask_route_switches().program_result_cache;
  if (cached && recalled_program_flags(owner, initial_source, shard, flags)) {
    ++c.counters.program_result_hits;
    dynamic_mask_route_tally().program_result_hits.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const RootAnswersScope answers(c, form);
  const RootLevel level{c.root_answers.stamp(), root_advancing_columns_of(c, form), c.record->table.num_terminals,
                        c.record->ignore_terminal};
  // The laid-out level serves where dead terminals are known; without the
  // advancing columns every branch is asked, program by program.
  const RootProgramLevel& laid = index.root_level;
  if (level.advancing != nullptr && laid.laid_out && laid.accept.size() == flags.size() &&
      dynamic_mask_route_switches().laid_out_root_programs)
    laid_out_root_flags(c, partition, laid, form, level, flags);
  else
    for (std::size_t i = 0; i < partition.root_programs.size(); ++i) {
      c.budget.deadline_check();
      ++c.counters.programs_evaluated;
      flags[i] = evaluate_root_program(c, partition, partition.root_programs[i], form, level) ? 1 : 0;
    }
  if (cached) keep_program_flags(owner, initial_source, shard, flags);
}

// Under an exclusion entry a token's first lexeme begins in the seed's
// tokenizer state, so it must not end as an excluded terminal: a program
// whose every first terminal that the parse could take is excluded is
// dropped; ignored and unusable terminals decide nothing.
bool excluded_by_entry(const Context& c, const DynamicTokenProgram& program, const Exclusion& exclusion) {
  const Constraint& record = *c.record;
  bool decided = false;
  std::optional<std::uint32_t> previous;
  for (const auto& [terminal, next] : program.branches) {
    if (previous == terminal) continue;
    previous = terminal;
    if (record.ignore_terminal && *record.ignore_terminal == terminal) continue;
    if (!compiler::glr::states_have_action_on_terminal(record.table, *exclusion.tops, terminal)) continue;
    if (!std::binary_search(exclusion.excluded->begin(), exclusion.excluded->end(), terminal)) return false;
    decided = true;
  }
  return decided;
}

// Tokenizer state 0: every whole-token program, then the tokens of the
// admitted ones.
void root_program_route(Context& c, const DynamicTokenProgramPartition& partition, const PartitionTokenIndex& index,
                        const LeveledGss& shard, const DynamicGss& form, const Exclusion* exclusion) {
  root_program_flags(c, partition, index, shard, form);
  if (exclusion) dynamic_mask_route_tally().root_programs_under_exclusion.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::uint8_t>& admitted = c.program_flags;
  admitted.assign(index.top.programs(), 0);
  for (std::size_t i = 0; i < partition.root_programs.size(); ++i) {
    if (c.root_flags[i] == 0) continue;
    const std::uint16_t p = partition.root_programs[i];
    if (p >= partition.programs.size()) internal_stop("dynamic mask: token program beyond the partition");
    if (exclusion && excluded_by_entry(c, partition.programs[p], *exclusion)) continue;
    ++c.counters.programs_admitted;
    if (p < admitted.size()) admitted[p] = 1;
  }
  set_admitted_program_tokens(c, index.top, admitted);
}

// Admitted flags of a source partition's programs (one byte per program)
// for the programs of the tokens whose bits are still 0: what an earlier
// route of the call admitted is not asked again. A few of them are
// evaluated directly; from three quarters of the root programs on, all root
// programs are evaluated once and shared through the record's
// program-result cache.
void source_program_flags(Context& c, const DynamicTokenProgramPartition& partition,
                          const DynamicSourceTokenProgramPartition& part, const ProgramTokenWords& grouped,
                          const LeveledGss& shard, const DynamicGss& form) {
  std::vector<std::uint8_t>& flags = c.source_flags;
  flags.assign(part.programs.size(), 0);
  const RootAnswersScope answers(c, form);
  auto evaluate = [&](std::size_t p) {
    c.budget.deadline_check();
    ++c.counters.programs_evaluated;
    if (p >= part.programs.size()) internal_stop("dynamic mask: token program beyond the partition");
    flags[p] = evaluate_source_program(c, partition, part.programs[p], form) ? 1 : 0;
  };
  auto has_tokens = [&](std::size_t p) { return p < grouped.programs() && !grouped.of(p).empty(); };
  std::vector<std::uint8_t>& requests = c.source_requests;
  requests.assign(part.programs.size(), 0);
  std::size_t request_count = 0;
  // A partition over several lexer states asks for all its root programs.
  const bool all_roots = part.source_states.size() > 1;
  if (all_roots)
    for (std::uint16_t p : part.root_programs)
      if (p < requests.size() && requests[p] == 0) {
        requests[p] = 1;
        ++request_count;
      }
  for (std::size_t p = 0; p < part.programs.size() && !all_roots; ++p) {
    if (!has_tokens(p) || !program_has_clear_token(c, grouped.of(p))) continue;
    requests[p] = 1;
    ++request_count;
  }
  if (request_count == 0) return;
  if (4 * request_count < 3 * part.root_programs.size()) {
    for (std::size_t p = 0; p < part.programs.size(); ++p)
      if (requests[p]) evaluate(p);
    return;
  }
  const MaskCacheOwnerHandle& owner = c.record->caches.mask_cache_owner;
  const bool cached = dynamic_mask_route_switches().program_result_cache;
  if (cached && recalled_program_flags(owner, part.source_states, shard, flags)) {
    ++c.counters.program_result_hits;
    dynamic_mask_route_tally().program_result_hits.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (std::uint16_t p : part.root_programs) evaluate(p);
  // Tokens' programs are root programs; any other is evaluated too, since a
  // later call with other bits set may ask for it from the stored flags.
  const std::vector<std::uint16_t>& roots = part.root_programs;
  if (std::is_sorted(roots.begin(), roots.end())) {
    // As built: one pass beside the roots instead of a search per program.
    std::size_t k = 0;
    for (std::size_t p = 0; p < part.programs.size(); ++p) {
      while (k < roots.size() && roots[k] < p) ++k;
      if (has_tokens(p) && (k == roots.size() || roots[k] != p)) evaluate(p);
    }
  } else {
    // A loaded list need not ascend.
    for (std::size_t p = 0; p < part.programs.size(); ++p)
      if (has_tokens(p) && !std::binary_search(roots.begin(), roots.end(), p)) evaluate(p);
  }
  if (cached) keep_program_flags(owner, part.source_states, shard, flags);
}

// A tokenizer state with a source partition: each program that some token
// resolves to (its own, or its base's), evaluated once. A source left for
// its first use is built here; false, with nothing set, when its build
// passed an encoding limit (the state is then served as one without a
// source).
bool source_route(Context& c, const DynamicTokenProgramPartition& partition, const PartitionTokenIndex& index,
                  std::size_t source, const LeveledGss& shard, const DynamicGss& form) {
  const SourceProgramTokens* tokens = built_source_tokens(partition, index, source);
  const DynamicSourceTokenProgramPartition* own = built_source(partition, source);
  if (tokens == nullptr || own == nullptr) return false;
  const DynamicSourceTokenProgramPartition* base =
      tokens->base_index ? built_source(partition, *tokens->base_index) : nullptr;
  if (tokens->base_index && base == nullptr) internal_stop("dynamic mask: a built source without its base");
  auto admit = [&](const DynamicSourceTokenProgramPartition& part, const ProgramTokenWords& grouped) {
    source_program_flags(c, partition, part, grouped, shard, form);
    for (std::size_t p = 0; p < c.source_flags.size() && p < grouped.programs(); ++p)
      if (c.source_flags[p] != 0 && !grouped.of(p).empty()) ++c.counters.programs_admitted;
    set_admitted_program_tokens(c, grouped, c.source_flags);
  };
  admit(*own, tokens->own);
  if (base != nullptr) admit(*base, tokens->base);
  return true;
}

}  // namespace quarvel::runtime::mask_generation
