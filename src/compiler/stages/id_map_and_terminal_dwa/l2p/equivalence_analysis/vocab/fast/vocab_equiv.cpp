/*
 * Partitions a token list into classes of tokens that act alike from a set of start states. After
 * shortcuts for trivial input and a probe for tokens that are all distinct, vocab_equiv obtains a
 * walk DFA, possibly shrinks it, and orders the starts. It then goes through the starts in
 * batches: the tokens still sharing a group are signed, by trie walk or directly, and Refinement
 * splits their groups by signature. Tokens left alone drop out, so later batches get cheaper, and
 * the loop stops when no token is left in play or the starts run out.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>

#include <tbb/task_arena.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/compaction.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/identity_probe.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/scratch_pool.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_pair_verification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signatures.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;
// Tokens handled by one parallel job under one scratch lease. Prefixes are not shared across jobs,
// so a smaller value spreads the work better but repeats more walking.
constexpr std::size_t TOKENS_PER_JOB = 128;

using platform::ms_since;

// Runs before any table is indexed by a start and reports the first one out of range. The message
// says whether the value is the 32-bit all-ones sentinel, which tells an unmapped state from a
// plain bad index.
void check_start_states(std::span<const std::uint64_t> starts, std::uint64_t state_count, std::size_t tokens) {
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (starts[i] < state_count) continue;
    internal_stop("vocabulary-equivalence input state is outside the analysis-view domain: position=" +
                  std::to_string(i) + " state=" + std::to_string(starts[i]) +
                  " state_count=" + std::to_string(state_count) +
                  " sentinel=" + (starts[i] == 0xFFFFFFFFull ? "true" : "false") +
                  " token_count=" + std::to_string(tokens));
  }
}

// States with many distinct successors split the tokens most: they go first.
std::vector<std::uint64_t> diversity_order(const VocabWalkDfa& dfa, std::span<const std::uint64_t> starts) {
  constexpr std::size_t STATES_PER_JOB = 1024;
  // Pairs of state and distinct target count. Each job writes its own range of 1024 slots, so the
  // jobs need no lock.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed(starts.size());
  platform::parallel_for(std::size_t{0}, (starts.size() + STATES_PER_JOB - 1) / STATES_PER_JOB, [&](std::size_t job) {
    const std::size_t from = job * STATES_PER_JOB, count = std::min(STATES_PER_JOB, starts.size() - from);
    const auto counts = count_distinct_targets(dfa, dfa.class_count, starts.subspan(from, count));
    std::copy(counts.begin(), counts.end(), keyed.begin() + static_cast<std::ptrdiff_t>(from));
  });
  // Ties go to the lower state, which makes the order independent of thread timing: counts 3, 5, 3
  // for states 7, 2, 4 give 2, 4, 7.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::uint64_t> order;
  order.reserve(keyed.size());
  for (const auto& k : keyed) order.push_back(k.first);
  return order;
}

// The partition found so far. group maps a token to a group id below group_count; active_tokens
// lists the tokens whose group still has two or more members, and active_flags marks the same set
// for lookup by token.
struct Refinement {
  std::vector<std::uint64_t> group;
  std::uint64_t group_count = 1;
  std::vector<std::uint64_t> active_tokens;
  std::vector<std::uint8_t> active_flags;

  // Splits the groups by signature; tokens alone in their group leave play.
  void split(std::span<const std::pair<std::uint64_t, std::uint64_t>> signed_tokens) {
    // Keyed by old group and signature, so equal signatures never join tokens that an earlier
    // batch separated. The entries keep first-appearance order, which makes the new ids
    // independent of hash table order.
    platform::FlatHashMap<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, platform::MultiplicativeHash> index;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> entries;  // (old group, tokens)
    for (const auto& [token, signature] : signed_tokens) {
      auto [it, fresh] = index.try_emplace(std::pair{group[token], signature}, static_cast<std::uint32_t>(entries.size()));
      if (fresh) entries.push_back({group[token], {}});
      entries[it->second].second.push_back(token);
    }
    // Sized by the group count before the split, which is enough because it is indexed by old ids
    // alone.
    std::vector<std::uint8_t> seen(group_count, 0);
    active_tokens.clear();
    for (auto& [old_group, members] : entries) {
      std::uint64_t id = old_group;
      // The first part of an old group keeps its id and later parts get new ones. If tokens 3, 5,
      // 9 of group 0 sign A, B, A, then 3 and 9 stay in 0, while 5 gets a new id and leaves play.
      if (seen[old_group]) {
        id = group_count++;
      } else {
        seen[old_group] = 1;
      }
      for (std::uint64_t t : members) group[t] = id;
      if (members.size() >= 2) active_tokens.insert(active_tokens.end(), members.begin(), members.end());
    }
    // Cleared in full, because the tokens that just left play are no longer listed anywhere to be
    // reset one by one.
    std::fill(active_flags.begin(), active_flags.end(), 0);
    for (std::uint64_t t : active_tokens) active_flags[t] = 1;
  }
};

// Tokens are visited in index order, so each list is ascending, and sorting the lists orders the
// classes by smallest token. The result thus does not depend on the group ids handed out during
// refinement.
std::vector<std::vector<std::uint64_t>> final_classes(const Refinement& r) {
  std::vector<std::vector<std::uint64_t>> lists(r.group_count);
  for (std::uint64_t t = 0; t < r.group.size(); ++t) lists[r.group[t]].push_back(t);
  std::erase_if(lists, [](const auto& l) { return l.empty(); });
  std::sort(lists.begin(), lists.end());
  return lists;
}

// Milliseconds per stage. sort_tokens, signature and refinement accumulate over batches; the
// others are measured once.
struct Timings {
  double build_dfa = 0, compact_dfa = 0, state_order = 0, sort_tokens = 0, signature = 0, refinement = 0,
         final_groups = 0;
};

// vocab_equiv fills this by position, so reordering fields would silently mix up the numeric ones.
struct ProfileFacts {
  std::size_t tokens = 0, starts = 0;
  std::uint64_t batches = 0, active_final = 0, original_states = 0, effective_states = 0;
  bool compacted = false, used_trie_walk = false;
};

// Null counters mean that no batch ran: the stage and walk figures are then printed as zeros, all
// tokens count as clean, and `pool` is not touched. With counters given, `pool` must not be null.
void print_profile_line(const ProfileFacts& f, const Timings& t, const TrieWalkCounters* counters,
                        const TrieWalkScratchPool* pool, double total_ms) {
  auto ms = [](double v) { return platform::format_ms(v); };
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  std::string line = "strings=" + n(f.tokens) + " initial_states=" + n(f.starts) + " batches=" + n(f.batches) +
                     " used_trie_walk=" + (f.used_trie_walk ? "true" : "false") + " active_final=" +
                     n(f.active_final) + " original_states=" + n(f.original_states) + " effective_states=" +
                     n(f.effective_states) + " compacted=" + (f.compacted ? "true" : "false") +
                     " build_dfa_ms=" + ms(t.build_dfa) + " compact_dfa_ms=" + ms(t.compact_dfa);
  if (counters == nullptr) {
    line += " state_order_ms=0.000 sort_tokens_ms=0.000 signature_ms=0.000 refinement_ms=0.000 final_groups_ms=0.000"
            " dfs_step_ms=0.000 collect_targets_ms=0.000 single_target_suffix_ms=0.000 multi_target_suffix_ms=0.000"
            " finish_signature_ms=0.000 dfs_steps=0 dfs_steps_without_new_dirty=0 dfs_states_visited=0"
            " dfs_dead_transitions=0 dfs_dead_without_new_dirty=0 dfs_new_dirty_groups=0 dfs_new_dirty_states=0"
            " clean_tokens=" + n(f.tokens) +
            " dirty_tokens=0 single_target_tokens=0 multi_target_tokens=0 total_targets=0";
  } else {
    const TrieWalkCounters& c = *counters;
    line += " state_order_ms=" + ms(t.state_order) + " sort_tokens_ms=" + ms(t.sort_tokens) + " signature_ms=" +
            ms(t.signature) + " refinement_ms=" + ms(t.refinement) + " final_groups_ms=" + ms(t.final_groups) +
            " dfs_step_ms=" + ms(c.dfs_step_ms) + " collect_targets_ms=" + ms(c.collect_targets_ms) +
            " single_target_suffix_ms=" + ms(c.single_target_suffix_ms) + " multi_target_suffix_ms=" +
            ms(c.multi_target_suffix_ms) + " finish_signature_ms=" + ms(c.finish_signature_ms) +
            " dfs_steps=" + n(c.dfs_steps) + " dfs_steps_without_new_dirty=" + n(c.dfs_steps_without_new_dirty) +
            " dfs_states_visited=" + n(c.dfs_states_visited) + " dfs_dead_transitions=" + n(c.dfs_dead_transitions) +
            " dfs_dead_without_new_dirty=" + n(c.dfs_dead_without_new_dirty) + " dfs_new_dirty_groups=" +
            n(c.dfs_new_dirty_groups) + " dfs_new_dirty_states=" + n(c.dfs_new_dirty_states) +
            " dfs_noop_self_loops=" + n(c.dfs_noop_self_loops) + " clean_tokens=" + n(c.clean_tokens) +
            " dirty_tokens=" + n(c.dirty_tokens) + " single_target_tokens=" + n(c.single_target_tokens) +
            " multi_target_tokens=" + n(c.multi_target_tokens) + " total_targets=" + n(c.total_targets) +
            " scratch_pool_allocations=" + n(pool->created()) + " scratch_pool_reuses=" + n(pool->reused());
  }
  line += " total_ms=" + ms(total_ms);
  platform::profile_line("vocab_equiv", line);
}

// Compares bytes as unsigned, since plain char may be signed and would then put byte 0x80 before
// 'a'. Tokens with a common prefix become neighbours, which is what lets the trie walk share work.
// Equal tokens keep their index order.
std::vector<std::uint64_t> lexical_order(std::span<const std::string_view> tokens) {
  std::vector<std::uint64_t> order(tokens.size());
  std::iota(order.begin(), order.end(), 0);
  const auto before = [&](std::uint64_t a, std::uint64_t b) {
    return std::lexicographical_compare(tokens[a].begin(), tokens[a].end(), tokens[b].begin(), tokens[b].end(),
                                        [](char x, char y) { return static_cast<std::uint8_t>(x) < static_cast<std::uint8_t>(y); });
  };
  // Callers with an ordered vocabulary (the possible matches) pass it sorted.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::stable_sort(order.begin(), order.end(), before);
  return order;
}

// Asks about the arena the caller runs in, so the answer can differ between calls from different
// arenas.
bool compile_pool_is_single_thread() { return tbb::this_task_arena::max_concurrency() == 1; }

}  // namespace

// Accepts surrounding space, one leading plus sign and decimal digits: " +250 " gives 250. Empty
// text, any other character, a value beyond 64 bits and zero give none; zero is refused because a
// batch size of 0 stands for the default.
std::optional<std::uint64_t> parse_vocab_batch_size(std::string_view value) {
  std::string_view v = platform::trim_unicode_space(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n))
      return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return n;
}

// Limits starts times outputs to 1048576 and the batch to 4000 starts, but allows at least one
// start when n is not 0. With 1000 outputs the quotient is 4194304 / 4000 = 1048; with 100 it is
// 10485, so the cap of 4000 applies.
std::uint64_t default_vocab_batch_size(std::uint64_t n, std::uint64_t outputs) {
  if (n == 0) return 0;
  if (outputs == 0) return std::min<std::uint64_t>(n, 4000);
  // The comparison comes first so that 4 * outputs cannot overflow; a larger output count gives 0,
  // which is raised to 1 below.
  std::uint64_t per = outputs <= 4194304 / 4 ? 4194304 / (4 * outputs) : 0;
  per = std::max<std::uint64_t>(per, 1);
  return std::min({n, per, std::uint64_t{4000}});
}

// Same scheme as the batch size with a smaller budget: 500 starts and 1000 outputs give 262144 /
// 4000 = 65. A length below 2 cannot be divided and is returned unchanged.
std::uint64_t vocab_group_size(std::uint64_t length, std::uint64_t outputs, bool ungrouped) {
  if (ungrouped || outputs == 0 || length < 2) return length;
  const std::uint64_t per = outputs <= 262144 / 4 ? 262144 / (4 * outputs) : 0;
  return std::min(length, std::max<std::uint64_t>(1, per));
}

// The two static flags are fixed at the first call in the process, while the state order and batch
// size settings are looked up at each call.
VocabEquivSettings vocab_equiv_settings_from_env() {
  static const bool ungrouped = vocab_flag_on(platform::read_setting("QUARVEL_VOCAB_UNGROUPED_BATCH"));
  static const bool trie_walk_off = vocab_flag_on(platform::read_setting("QUARVEL_DISABLE_TRIE_WALK"));
  VocabEquivSettings settings;
  settings.ungrouped_batch = ungrouped;
  settings.trie_walk = !trie_walk_off;
  settings.diversity_order = !vocab_flag_on(platform::read_setting_fresh("QUARVEL_DISABLE_DIVERSITY_STATE_ORDER"));
  // An unusable value becomes 0, which vocab_equiv takes as a request for the default size.
  if (const auto value = platform::read_setting_fresh("QUARVEL_VOCAB_EQUIV_BATCH_SIZE"))
    settings.batch_size = parse_vocab_batch_size(*value).value_or(0);
  return settings;
}

VocabEquivResult vocab_equiv(const AnalysisView& view, std::span<const std::string_view> tokens,
                             std::span<const std::uint64_t> start_states, const DisallowedFollows& follows,
                             const ByteClassMap* byte_classes, const ActiveTerminals* active_outputs,
                             VocabAnalysisDfaSlot* byte_class_dfa, VocabWalkDfaCache* dfa_cache,
                             const VocabEquivSettings& settings) {
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
                         platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY");
  const Clock::time_point start = Clock::now();
  check_start_states(start_states, view.state_count(), tokens.size());
  VocabEquivResult result;
  Refinement refinement;
  refinement.group.assign(tokens.size(), 0);
  // No tokens give a single empty class. Without starts nothing can tell tokens apart, so they all
  // stay in group 0 and form one class.
  if (tokens.empty() || start_states.empty()) {
    result.classes = tokens.empty() ? std::vector<std::vector<std::uint64_t>>{{}} : final_classes(refinement);
    return result;
  }
  if (identity_probe_applies(tokens.size(), start_states.size(), view.state_count())) {
    const IdentityProbeResult probe = identity_probe(view, tokens, start_states, follows, active_outputs,
                                                     settings.ungrouped_batch, profiling);
    // A positive probe settles the matter: every token becomes its own class and no walk is
    // needed. Otherwise the probe's result is dropped and the full computation follows.
    if (probe.distinct) {
      for (std::uint64_t t = 0; t < tokens.size(); ++t) result.classes.push_back({t});
      result.build_dfa_ms = probe.build_dfa_ms;
      return result;
    }
  }

  Timings timings;
  const Clock::time_point stage = Clock::now();
  // A handful of tokens touches little of a large view: restrict it first.
  std::optional<CompactView> compact_view;
  // Tried only when the caller passes no active outputs, DFA slot or cache: a slot or cache is
  // filled for the full view and must not receive a DFA of the restricted one.
  if (active_outputs == nullptr && byte_class_dfa == nullptr && dfa_cache == nullptr && tokens.size() <= 16)
    compact_view = compact_analysis_view(view, tokens, start_states);
  const AnalysisView& walk_view = compact_view ? compact_view->view : view;
  std::span<const std::uint64_t> starts = compact_view ? std::span<const std::uint64_t>(compact_view->start_states)
                                                       : start_states;
  // The caller's byte classes were given for the full view, so they are not applied to the
  // restricted one.
  const ByteClassMap* classes_given = compact_view ? nullptr : byte_classes;
  const std::shared_ptr<const VocabWalkDfa> full_dfa =
      dfa_cache != nullptr
          ? dfa_cache->get_or_build(walk_view, follows, classes_given, active_outputs, byte_class_dfa)
          : std::make_shared<const VocabWalkDfa>(
                determinize_vocab_analysis_nfa(walk_view, follows, classes_given, active_outputs, byte_class_dfa));
  result.build_dfa_ms = timings.build_dfa = ms_since(stage);

  Clock::time_point t = Clock::now();
  std::optional<CompactDfa> compact_dfa;
  // starts * tokens estimates the walking saved by a smaller DFA. A product too large for 64 bits
  // counts as enough work.
  std::uint64_t work = 0;
  if (starts.size() >= settings.compact_dfa_min_starts &&
      (__builtin_mul_overflow(std::uint64_t{starts.size()}, std::uint64_t{tokens.size()}, &work) ||
       work >= settings.compact_dfa_min_work)) {
    compact_dfa = compact_vocab_dfa(*full_dfa, tokens, starts);
    // Compaction may decline, leaving the full DFA and the old starts in use. When it succeeds,
    // the starts must be replaced together with the DFA, since states are renumbered; the span
    // points into compact_dfa, which lives until the function returns.
    if (compact_dfa) starts = compact_dfa->start_states;
  }
  const VocabWalkDfa& dfa = compact_dfa ? compact_dfa->dfa : *full_dfa;
  if (profiling) timings.compact_dfa = ms_since(t);
  // Checks the remapped starts against the DFA actually walked, because the lookups below index
  // its tables directly by state.
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (starts[i] < dfa.state_count) continue;
    internal_stop("vocabulary-equivalence state remapping produced an invalid compact-DFA coordinate: position=" +
                  std::to_string(i) + " state=" + std::to_string(starts[i]) + " compact_state_count=" +
                  std::to_string(dfa.state_count) + " source_state_count=" + std::to_string(full_dfa->state_count) +
                  " compacted=" + (compact_dfa ? "true" : "false") + " sentinel=" +
                  (starts[i] == 0xFFFFFFFFull ? "true" : "false") + " token_count=" + std::to_string(tokens.size()));
  }
  ProfileFacts facts{tokens.size(), start_states.size(), 0, tokens.size(), full_dfa->state_count, dfa.state_count,
                     compact_dfa.has_value(), false};

  // If no start can move, no token can be told from another, so the untouched refinement gives one
  // class. This also covers an empty list of starts, so at least one start exists from here on.
  if (std::all_of(starts.begin(), starts.end(), [&](std::uint64_t s) { return dfa.finished[s] != 0; })) {
    result.classes = final_classes(refinement);
    if (profiling) print_profile_line(facts, timings, nullptr, nullptr, ms_since(start));
    return result;
  }

  t = Clock::now();
  const std::vector<std::uint64_t> order =
      settings.diversity_order ? diversity_order(dfa, starts) : std::vector<std::uint64_t>(starts.begin(), starts.end());
  timings.state_order = ms_since(t);
  const std::uint64_t n = order.size(), outputs = dfa.output_count;
  // An explicit setting wins. The default is at least 1 here, so each pass of the loop below
  // advances.
  const std::uint64_t batch_size = settings.batch_size != 0 ? settings.batch_size : default_vocab_batch_size(n, outputs);

  std::vector<std::uint64_t> lexical;
  // Sorted once and filtered per batch. The tokens in play only decrease, so a list below the
  // threshold now cannot reach it in a later batch.
  if (settings.trie_walk && tokens.size() >= TRIE_WALK_MIN_TOKENS) {
    t = Clock::now();
    lexical = lexical_order(tokens);
    timings.sort_tokens += ms_since(t);
  }
  TrieWalkScratchPool pool;
  std::optional<PooledWalkScratch> own;
  // On one thread a single scratch, sized for the longest batch, serves the whole run and the pool
  // stays unused. With more threads each job leases from the pool.
  if (compile_pool_is_single_thread()) own.emplace(new_trie_walk_scratch(std::min(batch_size, n), outputs));
  refinement.active_tokens.resize(tokens.size());
  std::iota(refinement.active_tokens.begin(), refinement.active_tokens.end(), 0);
  refinement.active_flags.assign(tokens.size(), 1);

  TrieWalkCounters counters;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> signed_tokens;
  std::vector<std::uint64_t> chunk_list;
  // Each pass signs the tokens in play against the next batch of starts. Stopping early is sound
  // because a token alone in its group cannot be split further.
  for (std::uint64_t pos = 0; pos < n && !refinement.active_tokens.empty();) {
    // A few cheap signatures settle most of a short token list first.
    const bool cut_first = pos == 0 && tokens.size() <= 64 && n >= 17;
    // With 100 starts, 20 tokens and a batch size of 40, the lengths are 16, 40, 40 and 4.
    const std::uint64_t length = std::min(n - pos, cut_first ? std::min<std::uint64_t>(batch_size, 16) : batch_size);
    const std::span<const std::uint64_t> batch(order.data() + pos, length);
    const std::uint64_t group = vocab_group_size(length, outputs, settings.ungrouped_batch);
    ++facts.batches;
    t = Clock::now();
    // A reference, not a copy: split() rewrites this list, so it must not be read as the signed
    // set after that call.
    const std::vector<std::uint64_t>& active = refinement.active_tokens;
    if (settings.trie_walk && active.size() >= TRIE_WALK_MIN_TOKENS) {
      if (lexical.empty()) internal_stop("trie walk must precompute lexical token order");
      const Clock::time_point filter = Clock::now();
      chunk_list.clear();
      // Taken from the lexical list because split() leaves active_tokens ordered by group, which
      // would break up runs of shared prefixes.
      for (std::uint64_t tok : lexical)
        if (refinement.active_flags[tok]) chunk_list.push_back(tok);
      timings.sort_tokens += ms_since(filter);
      facts.used_trie_walk = true;
      const std::size_t chunks = (chunk_list.size() + TOKENS_PER_JOB - 1) / TOKENS_PER_JOB;
      std::vector<TrieWalkChunkResult> results;
      if (own) {
        // The whole list goes in as one chunk, so prefixes are shared across all tokens instead of
        // being walked again every 128.
        TrieWalkJob job{dfa, tokens, batch, chunk_list.size(), profiling};
        results = run_trie_walk_chunks(*own, job, chunk_list);
      } else {
        // Sized beforehand so that each job fills its own slot without locking, and the chunks are
        // later joined in list order whichever job ends first.
        results.resize(chunks);
        const TrieWalkJob job{dfa, tokens, batch, TOKENS_PER_JOB, profiling};
        platform::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
          TrieWalkScratchLease lease = lease_trie_walk_scratch(pool, length, outputs);
          const std::size_t from = c * TOKENS_PER_JOB;
          std::vector<TrieWalkChunkResult> one = run_trie_walk_chunks(
              lease.item(), job, std::span<const std::uint64_t>(chunk_list).subspan(from, std::min(TOKENS_PER_JOB, chunk_list.size() - from)));
          // The job's list is no longer than the chunk size, so a different number of results
          // would leave tokens out when the slot is filled.
          if (one.size() != 1) internal_stop("a trie-walk job must yield one chunk result");
          results[c] = std::move(one.front());
        });
      }
      signed_tokens.clear();
      for (TrieWalkChunkResult& r : results) {
        signed_tokens.insert(signed_tokens.end(), r.signatures.begin(), r.signatures.end());
        counters += r.counters;
      }
    } else {
      // With few tokens left, they are signed one by one, with no sorting or prefix sharing;
      // `group` is used on this path alone.
      const DirectSignatureJob job{dfa, tokens, batch, group};
      if (own) {
        signed_tokens = run_direct_signatures(*own, job, active);
      } else {
        // Filled with empty pairs first, since the jobs copy their results into separate ranges by
        // offset.
        signed_tokens.assign(active.size(), {});
        platform::parallel_for(std::size_t{0}, (active.size() + TOKENS_PER_JOB - 1) / TOKENS_PER_JOB, [&](std::size_t j) {
          TrieWalkScratchLease lease = lease_trie_walk_scratch(pool, length, outputs);
          const std::size_t from = j * TOKENS_PER_JOB, count = std::min(TOKENS_PER_JOB, active.size() - from);
          const auto pairs = run_direct_signatures(lease.item(), job, std::span<const std::uint64_t>(active).subspan(from, count));
          std::copy(pairs.begin(), pairs.end(), signed_tokens.begin() + static_cast<std::ptrdiff_t>(from));
        });
      }
    }
    // split() rebuilds the active list from the signed tokens, so a token missing here would drop
    // out of play unnoticed and keep its old group.
    if (signed_tokens.size() != active.size()) internal_stop("vocabulary walk must sign every token in play");
    timings.signature += ms_since(t);
    t = Clock::now();
    refinement.split(signed_tokens);
    timings.refinement += ms_since(t);
    pos += length;
  }
  t = Clock::now();
  result.classes = final_classes(refinement);
  timings.final_groups = ms_since(t);
  run_vocab_verification_modes({dfa, tokens, order, order, batch_size, settings.ungrouped_batch}, result.classes);
  // Tokens that still share a group after the last batch; 0 means that every token ended up in a
  // class of its own.
  facts.active_final = refinement.active_tokens.size();
  // The counters are passed even if every batch was signed directly; the walk figures are then
  // zero, and used_trie_walk tells the cases apart.
  if (profiling) print_profile_line(facts, timings, &counters, &pool, ms_since(start));
  return result;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
