#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_pair_verification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signatures.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t TOKENS_PER_JOB = 128;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool flag_on(const std::optional<std::string>& value) {
  if (!value || !platform::is_valid_utf8(*value)) return false;
  std::string word(platform::trim_unicode_space(*value));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(word.empty() || word == "0" || word == "false");
}

// Scratches are large (batch x outputs emission entries), so the jobs of a
// call lease them from one pool instead of building one per job.
class TrieWalkScratchPool {
 public:
  TrieWalkScratchPool(std::uint64_t batch, std::uint64_t outputs) : batch_(batch), outputs_(outputs) {}

  std::unique_ptr<TrieWalkScratch> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<TrieWalkScratch> s = std::move(idle_.back());
        idle_.pop_back();
        ++reused_;
        return s;
      }
      ++created_;
    }
    return std::make_unique<TrieWalkScratch>(batch_, outputs_);
  }
  void give_back(std::unique_ptr<TrieWalkScratch> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(s));
  }
  std::uint64_t created() const { return created_; }
  std::uint64_t reused() const { return reused_; }

 private:
  std::uint64_t batch_, outputs_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<TrieWalkScratch>> idle_;
  std::uint64_t created_ = 0, reused_ = 0;
};

struct TrieWalkScratchLease {
  TrieWalkScratchPool& pool;
  std::unique_ptr<TrieWalkScratch> scratch = pool.take();
  ~TrieWalkScratchLease() { pool.give_back(std::move(scratch)); }
};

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
  std::vector<std::pair<std::uint32_t, std::uint64_t>> keyed;
  keyed.reserve(starts.size());
  std::vector<std::uint32_t> seen;
  for (std::uint64_t s : starts) {
    seen.clear();
    for (std::uint32_t c = 0; c < dfa.class_count; ++c) {
      const std::uint32_t t = (*dfa.transitions)[std::size_t{c} * dfa.state_count + s];
      if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
    }
    keyed.emplace_back(static_cast<std::uint32_t>(seen.size()), s);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::uint64_t> order;
  order.reserve(keyed.size());
  for (const auto& k : keyed) order.push_back(k.second);
  return order;
}

struct Refinement {
  std::vector<std::uint64_t> group;
  std::uint64_t group_count = 1;
  std::vector<std::uint64_t> active_tokens;

  // Splits the groups by signature; tokens alone in their group leave play.
  void split(std::span<const std::pair<std::uint64_t, std::uint64_t>> signed_tokens) {
    platform::FlatHashMap<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, platform::MultiplicativeHash> index;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> entries;  // (old group, tokens)
    for (const auto& [token, signature] : signed_tokens) {
      auto [it, fresh] = index.try_emplace(std::pair{group[token], signature}, static_cast<std::uint32_t>(entries.size()));
      if (fresh) entries.push_back({group[token], {}});
      entries[it->second].second.push_back(token);
    }
    std::vector<std::uint8_t> seen(group_count, 0);
    active_tokens.clear();
    for (auto& [old_group, members] : entries) {
      std::uint64_t id = old_group;
      if (seen[old_group]) {
        id = group_count++;
      } else {
        seen[old_group] = 1;
      }
      for (std::uint64_t t : members) group[t] = id;
      if (members.size() >= 2) active_tokens.insert(active_tokens.end(), members.begin(), members.end());
    }
  }
};

std::vector<std::vector<std::uint64_t>> final_classes(const Refinement& r) {
  std::vector<std::vector<std::uint64_t>> lists(r.group_count);
  for (std::uint64_t t = 0; t < r.group.size(); ++t) lists[r.group[t]].push_back(t);
  std::erase_if(lists, [](const auto& l) { return l.empty(); });
  std::sort(lists.begin(), lists.end());
  return lists;
}

struct Timings {
  double build_dfa = 0, state_order = 0, signature = 0, refinement = 0, final_groups = 0;
};

void print_profile_line(std::size_t tokens, std::size_t starts, std::uint64_t batches, std::uint64_t active_final,
                        const VocabWalkDfa& dfa, const Timings& t, const TrieWalkScratchPool* pool, double total_ms) {
  auto ms = [](double v) { return platform::format_ms(v); };
  const std::string states = std::to_string(dfa.state_count);
  std::string line = "strings=" + std::to_string(tokens) + " initial_states=" + std::to_string(starts) +
                     " batches=" + std::to_string(batches) + " used_trie_walk=false active_final=" +
                     std::to_string(active_final) + " original_states=" + states + " effective_states=" + states +
                     " compacted=false build_dfa_ms=" + ms(t.build_dfa) + " compact_dfa_ms=0.000";
  if (pool == nullptr) {
    line += " state_order_ms=0.000 sort_tokens_ms=0.000 signature_ms=0.000 refinement_ms=0.000 final_groups_ms=0.000"
            " dfs_step_ms=0.000 collect_targets_ms=0.000 single_target_suffix_ms=0.000 multi_target_suffix_ms=0.000"
            " finish_signature_ms=0.000 dfs_steps=0 dfs_steps_without_new_dirty=0 dfs_states_visited=0"
            " dfs_dead_transitions=0 dfs_dead_without_new_dirty=0 dfs_new_dirty_groups=0 dfs_new_dirty_states=0"
            " clean_tokens=" + std::to_string(tokens) +
            " dirty_tokens=0 single_target_tokens=0 multi_target_tokens=0 total_targets=0";
  } else {
    line += " state_order_ms=" + ms(t.state_order) + " sort_tokens_ms=0.000 signature_ms=" + ms(t.signature) +
            " refinement_ms=" + ms(t.refinement) + " final_groups_ms=" + ms(t.final_groups) +
            " dfs_step_ms=0.000 collect_targets_ms=0.000 single_target_suffix_ms=0.000"
            " multi_target_suffix_ms=0.000 finish_signature_ms=0.000 dfs_steps=0 dfs_steps_without_new_dirty=0"
            " dfs_states_visited=0 dfs_dead_transitions=0 dfs_dead_without_new_dirty=0 dfs_new_dirty_groups=0"
            " dfs_new_dirty_states=0 dfs_noop_self_loops=0 clean_tokens=0 dirty_tokens=0 single_target_tokens=0"
            " multi_target_tokens=0 total_targets=0 scratch_pool_allocations=" +
            std::to_string(pool->created()) + " scratch_pool_reuses=" + std::to_string(pool->reused());
  }
  line += " total_ms=" + ms(total_ms);
  platform::profile_line("vocab_equiv", line);
}

}  // namespace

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

std::uint64_t default_vocab_batch_size(std::uint64_t n, std::uint64_t outputs) {
  if (n == 0) return 0;
  if (outputs == 0) return std::min<std::uint64_t>(n, 4000);
  std::uint64_t per = outputs <= 4194304 / 4 ? 4194304 / (4 * outputs) : 0;
  per = std::max<std::uint64_t>(per, 1);
  return std::min({n, per, std::uint64_t{4000}});
}

std::uint64_t vocab_group_size(std::uint64_t length, std::uint64_t outputs, bool ungrouped) {
  if (ungrouped || outputs == 0 || length < 2) return length;
  const std::uint64_t per = outputs <= 262144 / 4 ? 262144 / (4 * outputs) : 0;
  return std::min(length, std::max<std::uint64_t>(1, per));
}

VocabEquivSettings vocab_equiv_settings_from_env() {
  static const bool ungrouped = flag_on(platform::read_setting("QUARVEL_VOCAB_UNGROUPED_BATCH"));
  VocabEquivSettings settings;
  settings.ungrouped_batch = ungrouped;
  settings.diversity_order = !flag_on(platform::read_setting_fresh("QUARVEL_DISABLE_DIVERSITY_STATE_ORDER"));
  if (const auto value = platform::read_setting_fresh("QUARVEL_VOCAB_EQUIV_BATCH_SIZE"))
    settings.batch_size = parse_vocab_batch_size(*value).value_or(0);
  return settings;
}

VocabEquivResult vocab_equiv(const RawLexerTable& view, std::span<const std::string_view> tokens,
                             std::span<const std::uint64_t> start_states, const DisallowedFollows& follows,
                             const ByteClassMap* byte_classes, const ActiveTerminals* active_outputs,
                             const VocabEquivSettings& settings) {
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
                         platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY");
  const Clock::time_point start = Clock::now();
  check_start_states(start_states, view.state_count(), tokens.size());
  VocabEquivResult result;
  Refinement refinement;
  refinement.group.assign(tokens.size(), 0);
  if (tokens.empty() || start_states.empty()) {
    result.classes = tokens.empty() ? std::vector<std::vector<std::uint64_t>>{{}} : final_classes(refinement);
    return result;
  }
  Timings timings;
  const VocabWalkDfa dfa = determinize_vocab_analysis_nfa(view, follows, byte_classes, active_outputs);
  result.build_dfa_ms = timings.build_dfa = ms_since(start);

  const bool all_finished = std::all_of(start_states.begin(), start_states.end(),
                                        [&](std::uint64_t s) { return dfa.finished[s] != 0; });
  if (all_finished) {
    result.classes = final_classes(refinement);
    if (profiling) print_profile_line(tokens.size(), start_states.size(), 0, tokens.size(), dfa, timings, nullptr,
                                      ms_since(start));
    return result;
  }

  Clock::time_point t = Clock::now();
  const std::vector<std::uint64_t> order = settings.diversity_order
                                               ? diversity_order(dfa, start_states)
                                               : std::vector<std::uint64_t>(start_states.begin(), start_states.end());
  timings.state_order = ms_since(t);
  const std::uint64_t n = order.size(), outputs = dfa.output_count;
  const std::uint64_t batch_size = settings.batch_size != 0 ? settings.batch_size : default_vocab_batch_size(n, outputs);
  TrieWalkScratchPool pool(std::min(batch_size, n), outputs);
  refinement.active_tokens.resize(tokens.size());
  std::iota(refinement.active_tokens.begin(), refinement.active_tokens.end(), 0);

  std::uint64_t batches = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> signed_tokens;
  for (std::uint64_t pos = 0; pos < n && !refinement.active_tokens.empty();) {
    // A few cheap signatures settle most of a short token list first.
    const bool cut_first = pos == 0 && tokens.size() <= 64 && n >= 17;
    const std::uint64_t length = std::min(n - pos, cut_first ? std::min<std::uint64_t>(batch_size, 16) : batch_size);
    const std::span<const std::uint64_t> batch(order.data() + pos, length);
    const std::uint64_t group = vocab_group_size(length, outputs, settings.ungrouped_batch);
    ++batches;
    t = Clock::now();
    const std::vector<std::uint64_t>& active = refinement.active_tokens;
    signed_tokens.assign(active.size(), {});
    platform::parallel_for(std::size_t{0}, (active.size() + TOKENS_PER_JOB - 1) / TOKENS_PER_JOB, [&](std::size_t job) {
      TrieWalkScratchLease lease{pool};
      const std::size_t end = std::min(active.size(), (job + 1) * TOKENS_PER_JOB);
      for (std::size_t i = job * TOKENS_PER_JOB; i < end; ++i)
        signed_tokens[i] = {active[i], token_signature_direct(dfa, tokens[active[i]], batch, group, *lease.scratch)};
    });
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
  if (profiling)
    print_profile_line(tokens.size(), start_states.size(), batches, refinement.active_tokens.size(), dfa, timings,
                       &pool, ms_since(start));
  return result;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
