#include "runtime/dynamic_mask/generate.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ds/gss/gss_ops.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"
#include "runtime/commit/commit.hpp"
#include "runtime/dynamic_mask/generation_context.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime {
namespace {

using namespace mask_generation;

constexpr std::uint32_t KEY_MAX_DEPTH = 256;
constexpr std::uint64_t KEY_MAX_STACKS = 4096;

// The buffers the whole-mask cache key is built in, kept by the thread so
// that a fill (a cache hit above all) allocates nothing once they have grown.
struct KeyScratch {
  struct Stack {
    std::uint32_t offset = 0, length = 0;  // in `values`
    TerminalsDisallowed side_map;
  };
  DynamicMaskKey key;
  ds::gss::PathBuffer path;
  std::vector<std::uint32_t> values;  // the stacks of one tokenizer state, bottom first, end to end
  std::vector<Stack> stacks;
  bool in_use = false;

  void release() {
    key.clear();
    stacks.clear();
  }
};

// Takes a single stack's values top first (as the single-path walk gives
// them, a value or a Segment at a time) into the room before `at`, so that
// they end bottom first where the key wants them; a value beyond the room
// marks the walk as not fitting.
struct BackwardKeyWriter {
  std::uint32_t* first;
  std::uint32_t* at;
  bool overflowed = false;
  void push_back(std::uint32_t v) {
    if (at == first) {
      overflowed = true;
      return;
    }
    *--at = v;
  }
  void push_segment(std::span<const std::uint32_t> bottom_first) {
    if (static_cast<std::size_t>(at - first) < bottom_first.size()) {
      overflowed = true;
      return;
    }
    at -= bottom_first.size();
    std::copy(bottom_first.begin(), bottom_first.end(), at);
  }
};

// The words of a tokenizer state whose graph is one stack, written straight
// into the key (its length is the graph's depth): most parses are one
// stack, often hundreds of values deep, and walking it into the path
// buffer, then into the stack values, then into the key was most of a
// mid-size mask's key. The words are those the general build gives one
// stack. False, with the key as it was, when the graph is not one stack.
bool single_stack_key_words(std::uint32_t tokenizer_state, const ds::gss::LeveledGss& g, std::uint32_t depth,
                            DynamicMaskKey& key) {
  std::vector<std::uint32_t>& words = key.words;
  const std::size_t mark = words.size();
  words.resize(mark + 3 + depth);
  words[mark] = tokenizer_state;
  words[mark + 1] = 1;
  words[mark + 2] = depth;
  std::uint32_t* first = words.data() + mark + 3;
  BackwardKeyWriter writer{first, first + depth};
  std::optional<TerminalsDisallowed> side_map = ds::gss::collect_single_path(g, writer);
  if (!side_map || writer.overflowed || writer.at != first) {
    words.resize(mark);
    return false;
  }
  key.side_maps.push_back(std::move(*side_map));
  return true;
}

// The key of the parse into `s.key`; false when the parse is too deep or
// has too many stacks to be keyed.
bool mask_key(const ParserStacks& stacks, KeyScratch& s) {
  s.key.clear();
  std::uint64_t budget = KEY_MAX_STACKS;
  for (const auto& [tokenizer_state, g] : stacks) {
    const std::uint32_t depth = ds::gss::gss_depth(g);
    if (depth > KEY_MAX_DEPTH) return false;
    if (budget > 0 && single_stack_key_words(tokenizer_state, g, depth, s.key)) {
      budget -= 1;
      continue;
    }
    s.values.clear();
    s.stacks.clear();
    // Not clear(): on an inlined vector that gives its heap room back, and
    // the next deep parse would grow it again.
    s.path.resize(0);
    std::uint64_t listed = 0;
    auto emit = [&s, &listed, budget](const ds::gss::PathBuffer& path, const TerminalsDisallowed& side_map) {
      if (listed >= budget) return false;
      ++listed;
      s.stacks.push_back(KeyScratch::Stack{static_cast<std::uint32_t>(s.values.size()),
                                           static_cast<std::uint32_t>(path.size()), side_map});
      s.values.insert(s.values.end(), path.rbegin(), path.rend());
      return true;
    };
    if (!ds::gss::detail::root_paths_walk<TerminalsDisallowed>(g, s.path, emit)) return false;
    const std::vector<std::uint32_t>& values = s.values;
    auto span_of = [&values](const KeyScratch::Stack& x) {
      return std::span<const std::uint32_t>(values.data() + x.offset, x.length);
    };
    std::sort(s.stacks.begin(), s.stacks.end(), [&span_of](const KeyScratch::Stack& a, const KeyScratch::Stack& b) {
      const auto x = span_of(a), y = span_of(b);
      if (!std::equal(x.begin(), x.end(), y.begin(), y.end()))
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
      if (ds::gss::side_map_eq(a.side_map, b.side_map)) return false;
      return ds::gss::side_map_text(a.side_map) < ds::gss::side_map_text(b.side_map);
    });
    s.key.words.push_back(tokenizer_state);
    s.key.words.push_back(static_cast<std::uint32_t>(s.stacks.size()));
    for (const KeyScratch::Stack& stack : s.stacks) {
      const auto v = span_of(stack);
      s.key.words.push_back(stack.length);
      s.key.words.insert(s.key.words.end(), v.begin(), v.end());
      s.key.side_maps.push_back(stack.side_map);
    }
    budget -= s.stacks.size();
  }
  return true;
}

struct ThreadContext;
// The thread's context once made, and null again from its end on (see
// t_made_slots in mask_cache.cpp): a record's end asks it for the memos of
// the record.
thread_local ThreadContext* t_made_context = nullptr;

struct ThreadContext {
  Context context;
  ThreadContext() { t_made_context = this; }
  ~ThreadContext() { t_made_context = nullptr; }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
};

thread_local ThreadContext t_context;

thread_local KeyScratch t_key_scratch;

// The thread's own item, or a fresh one when a call on this thread already
// holds it.
template <typename T>
struct ThreadLease {
  T* item;
  std::unique_ptr<T> own;
  explicit ThreadLease(T& local) {
    if (local.in_use) {
      own = std::make_unique<T>();
      item = own.get();
    } else {
      item = &local;
    }
    item->in_use = true;
  }
  ~ThreadLease() {
    item->release();
    item->in_use = false;
  }
};

}  // namespace

// The thread that ends a record drops its memos of it here rather than in
// its next record's first mask (the memos hold the last calls' graphs, a
// few thousand blocks freed one by one). A context in a call keeps them:
// the next call on another record drops them as before.
MaskCacheOwner::~MaskCacheOwner() {
  release_thread_mask_caches(this);
  ThreadContext* t = t_made_context;
  if (t != nullptr && !t->context.in_use && t->context.memo_owner.taken_of(this)) t->context.drop_parse_memos();
}

std::size_t thread_generation_memo_graphs() {
  const Context& c = t_context.context;
  return c.held.size() + c.advanced.size();
}

DynamicMaskRouteSwitches& dynamic_mask_route_switches() {
  // The whole-mask cache can also be turned off for a process, so that the
  // benchmarks can time every mask as a computed one.
  static DynamicMaskRouteSwitches switches = [] {
    DynamicMaskRouteSwitches s;
    s.whole_mask_cache = !platform::presence_flag_setting("QUARVEL_DISABLE_DYNAMIC_WHOLE_MASK_CACHE");
    s.profile = platform::presence_flag_setting("QUARVEL_PROFILE_DYNAMIC_MASK");
    return s;
  }();
  return switches;
}

DynamicMaskRouteTally& dynamic_mask_route_tally() {
  thread_local DynamicMaskRouteTally tally;
  return tally;
}

MaskOutcome check_generation_budget(std::optional<MaskClock::time_point> deadline, std::uint64_t used,
                                    std::uint64_t added) {
  try {
    Budget{deadline}.check(used, added);
  } catch (const BudgetStop& stop) {
    return std::string(stop.message);
  }
  return std::nullopt;
}

MaskClock::time_point mask_deadline_after(std::uint64_t timeout_ms) {
  const MaskClock::time_point now = MaskClock::now();
  using Ns = std::chrono::nanoseconds;
  const auto max_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(MaskClock::time_point::max() - now).count());
  if (timeout_ms >= max_ms) return MaskClock::time_point::max();
  return now + std::chrono::duration_cast<MaskClock::duration>(Ns(static_cast<std::int64_t>(timeout_ms) * 1000000));
}

void add_special_token_bits(const RuntimeState& state, std::span<std::uint32_t> words, std::uint64_t word_count) {
  const Constraint& record = *state.constraint;
  // The walk never sets a special token's bit: the record's token bytes,
  // and so the trie, hold text tokens only.
  std::optional<std::uint32_t> previous;
  for (const SpecialTokenTerminal& s : record.special_token_terminals) {
    if (previous && *previous == s.token_id) continue;
    previous = s.token_id;
    std::optional<LeveledGss> advanced = commit::advance_special_token_terminal(record, state.stacks, s.token_id);
    if (!advanced || ds::gss::gss_is_empty(*advanced)) continue;
    if (s.token_id / 32 < word_count) words[s.token_id / 32] |= 1u << (s.token_id % 32);
  }
}

MaskOutcome generate_dynamic_mask(const RuntimeState& state, std::span<std::uint32_t> words,
                                  std::optional<MaskClock::time_point> deadline) {
  if (state.constraint == nullptr) internal_stop("dynamic mask: the state has no constraint record");
  const Constraint& record = *state.constraint;
  const std::uint64_t word_count = record_mask_word_count(record);
  if (words.size() < word_count) internal_stop("mask buffer is smaller than constraint mask");
  std::fill(words.begin() + static_cast<std::ptrdiff_t>(word_count), words.end(), 0u);
  const std::span<std::uint32_t> used = words.first(word_count);

  const bool profiling = dynamic_mask_route_switches().profile;
  Stopwatch generation, key_watch;
  ThreadLease<KeyScratch> key_lease(t_key_scratch);
  const DynamicMaskKey& key = key_lease.item->key;
  bool keyed = mask_key(state.stacks, *key_lease.item);
  const double key_ms = profiling ? key_watch.elapsed_ms() : 0;
  const MaskCacheOwnerHandle& owner = record.caches.mask_cache_owner;
  if (!dynamic_mask_route_switches().whole_mask_cache) keyed = false;
  // A state not committed since its start holds the record's initial
  // parse; a thread new to the record takes that mask from the record, and
  // so does any state whose parse is that one again (the key decides).
  SharedInitialMask* initial = record.caches.initial_mask.get();
  const bool sets_initial = state.commit_counter == 0 && initial != nullptr;
  const std::uint64_t key_hash = keyed ? dynamic_mask_key_hash(key) : 0;
  if (keyed && (lookup_dynamic_mask_cache(thread_mask_caches(owner).whole_masks, key, key_hash, used) ||
                (initial != nullptr && initial->lookup(key, used)))) {
    if (profiling) {
      ProfileFields f;
      f.count("generation", state.commit_counter).flag("cache_hit", true).ms("key_ms", key_ms).ms("total_ms",
                                                                                                 generation.elapsed_ms());
      platform::profile_line("dynamic_mask", f.text());
    }
    return std::nullopt;
  }
  fill_mask_words(used, 0u);
  if (!record.tokenizer) internal_stop("dynamic mask: the constraint record has no tokenizer");
  const TokenAliases* aliases = token_aliases_of(record.caches);
  if (aliases == nullptr || !record.caches.dynamic_mask_vocab || !record.caches.dfs_token_ids)
    internal_stop("dynamic mask: the record's vocabulary trie is not prepared");

  ThreadLease<Context> lease(t_context.context);
  Context& c = *lease.item;
  c.record = &record;
  c.trie = record.caches.dynamic_mask_vocab.get();
  c.dfs_positions = c.trie->tokens_dfs.size();
  c.chains = &lexer_chains(record);
  c.lexer_states = &record.tokenizer->dfa().states;
  c.classes = &lexer_future_classes(record);
  c.aliases = aliases;
  c.dfs_ids = record.caches.dfs_token_ids.get();
  c.words = used;
  c.word_count = word_count;
  note_dfs_ids(c, record.caches.dfs_token_ids);
  c.bounded_chains = dynamic_mask_route_switches().bounded_chains;
  c.long_chains = dynamic_mask_route_switches().long_chains;
  c.bounded_regions = dynamic_mask_route_switches().bounded_regions;
  c.strides_route = dynamic_mask_route_switches().strides;
  c.crossing_regions = dynamic_mask_route_switches().crossing_regions;
  c.crossing_reaches = dynamic_mask_route_switches().crossing_reaches;
  c.item_results_route = dynamic_mask_route_switches().item_results_across_calls;
  c.advancing_route = dynamic_mask_route_switches().advancing_columns;
  c.settled_leaves_route = dynamic_mask_route_switches().settled_leaves;
  c.single_lexeme_route = dynamic_mask_route_switches().single_lexeme_steps;
  c.single_rows_route = dynamic_mask_route_switches().single_row_answers && !dynamic_mask_route_switches().profile;
  c.budget.deadline = deadline;
  c.lexer.reset(record);
  c.admitted_words.reset(record);
  c.begin_call(record);
  if (c.work.capacity() < 4096) c.work.reserve(4096);
  if (profiling) {
    ProfileFields f;
    f.count("tokenizer_states", record.tokenizer->dfa().state_count())
        .flag("epsilon", record.tokenizer->dfa().has_epsilon_targets())
        .count("fast_transition_rows", record.tokenizer_fast_transitions.size());
    platform::profile_line("dynamic_mask_config", f.text());
  }
  try {
    seed(c, state, profiling);
    walk(c);
  } catch (const BudgetStop& stop) {
    c.drop_parse_memos();
    return std::string(stop.message);
  }
  if (c.counters.stride_marks > 0) dynamic_mask_route_tally().strides.fetch_add(1, std::memory_order_relaxed);
  if (c.counters.item_replays > 0) dynamic_mask_route_tally().item_answers.fetch_add(1, std::memory_order_relaxed);
  if (c.counters.subtrees_set_before > 0)
    dynamic_mask_route_tally().subtrees_set_by_other_seeds.fetch_add(1, std::memory_order_relaxed);
  add_special_token_bits(state, used, word_count);
  // The record's first mask is kept once, as its initial mask, which every
  // thread reads right after its own cache: keeping it in this thread's
  // cache as well encoded and copied it twice, a fifth of a small schema's
  // first mask.
  if (keyed && sets_initial && !initial->held())
    initial->set(key, used);
  else if (keyed)
    store_dynamic_mask_cache(thread_mask_caches(owner).whole_masks, key, key_hash, used);
  if (profiling) {
    ProfileFields f;
    f.count("generation", state.commit_counter)
        .flag("cache_hit", false)
        .ms("key_ms", key_ms)
        .count("work_items", c.counters.work_items)
        .count("leaf_items", c.counters.leaf_items)
        .count("trie_edges", c.counters.trie_edges)
        .count("lexer_execs", c.counters.lexer_execs)
        .count("subtree_marks", c.counters.subtree_marks)
        .count("subtree_tokens", c.counters.subtree_tokens)
        .count("item_replays", c.counters.item_replays)
        .count("token_program_evaluated", c.counters.programs_evaluated)
        .count("token_program_admitted", c.counters.programs_admitted)
        .count("token_program_acceptance_cache_hits", c.counters.program_result_hits)
        .count("token_program_cache", c.program_cache.size())
        .count("continuation_admitted", c.counters.continuation_admitted)
        .count("continuation_traversed", c.counters.continuation_traversed)
        .count("boundary_cache", c.boundary_cache.touched())
        .count("relevant_cache", c.relevant_cache.touched())
        .count("child_cache", c.child_cache.touched())
        .ms("total_ms", generation.elapsed_ms());
    platform::profile_line("dynamic_mask", f.text());
  }
  return std::nullopt;
}

}  // namespace quarvel::runtime
