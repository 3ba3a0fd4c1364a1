/*
 * Sorts the vocabulary's tokens into groups that leave the lexer in the same situation when read
 * from a given source state: the same live end states and the same terminals accepted at the
 * token's last byte. A few source states are chosen from the shape of the lexer DFA, a partition
 * is built for each in parallel by one walk of the vocabulary trie, and the results are stored in
 * the runtime caches under a lock. Later lookups read that map without locking, so the prebuild
 * has to finish before they begin. A source whose tokens fall into too many groups gets no
 * partition, and its lookup returns null.
 */
#include "runtime/artifact/continuation_partition.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <tbb/blocked_range.h>

#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"
#include "automata/lexer/scans.hpp"
#include "runtime/artifact/lexer_subset_automaton.hpp"
#include "runtime/artifact/token_program_build.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime {
namespace {

// A partition may have exactly this many groups; one more and it is given up.
constexpr std::size_t GROUP_CAP = 256;
// Bounded by the two 64-bit words kept per trie node, so raising it means widening `node_groups`
// as well.
constexpr std::size_t NODE_GROUP_CAP = 128;
// The fewest self-loop transitions that make a state a candidate for a source.
constexpr std::uint64_t HOT_SELF_LOOPS = 32;
// The number of distinct bytes leading into a hot state that a state needs to count as its feeder.
constexpr std::uint64_t FEEDER_ENTRY_BYTES = 24;
constexpr std::size_t MAX_SOURCES = 4;

using Key = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;

// `keys` and `members` run in parallel, and `index` maps a key to its position in both. Group
// numbers follow first appearance, so they depend on the order of the walk.
struct Groups {
  std::vector<Key> keys;  // insertion order
  std::vector<std::vector<std::uint32_t>> members;
  platform::FlatHashMap<Key, std::size_t> index;

  std::size_t group_of(Key key) {
    // The key is passed as an lvalue, so the map keeps its own copy and the original is still
    // whole for the move below. The number is the size before the push: the first key gets 0.
    auto [it, inserted] = index.try_emplace(key, keys.size());
    if (inserted) {
      keys.push_back(std::move(key));
      members.emplace_back();
    }
    return it->second;
  }
};

std::string list_text(const std::vector<std::uint32_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

// Depth-first over the trie, one lexer position per node; a label the lexer
// cannot read sends the child's whole subtree to the empty key. Returns
// false when the groups pass the cap.
template <typename Position, typename Feed, typename KeyOf>
bool walk_trie(const DynamicMaskVocab& vocab, Position start, Feed&& feed, KeyOf&& key_of, Groups& groups) {
  // The walk starts at the trie root, node 0, which the caller has checked to exist.
  std::vector<std::pair<std::uint32_t, Position>> stack{{0, start}};
  while (!stack.empty()) {
    // The entry is copied before the pop, as later pushes may reuse or move the stack's storage.
    auto [node, position] = stack.back();
    stack.pop_back();
    const auto& n = vocab.nodes[node];
    if (n.has_token) {
      groups.members[groups.group_of(key_of(position))].push_back(n.token);
      // Tested after the token is added, so the 257th key ends the walk. The groups are then
      // partial and fit only to be discarded.
      if (groups.keys.size() > GROUP_CAP) return false;
    }
    // The sum is taken in 64 bits so that a large edge index cannot wrap around and pass the test.
    if (std::uint64_t{n.first_edge} + n.edge_count > vocab.edges.size()) internal_stop("continuation: trie edge out of range");
    // Children are pushed in reverse so that they are visited in edge order.
    for (std::uint32_t e = n.first_edge + n.edge_count; e-- > n.first_edge;) {
      const auto& edge = vocab.edges[e];
      if (edge.child >= vocab.nodes.size() || std::uint64_t{edge.label_offset} + edge.label_len > vocab.label_bytes.size())
        internal_stop("continuation: trie edge out of range");
      std::optional<Position> next = position;
      // Stops at the first byte the lexer refuses: if `b` fails in the label `abc`, `c` is not fed
      // and `next` stays empty.
      for (std::uint32_t i = 0; i < edge.label_len && next; ++i) next = feed(*next, vocab.label_bytes[edge.label_offset + i]);
      if (next) {
        stack.emplace_back(edge.child, *next);
        continue;
      }
      // The subtree's tokens lie in one half-open slice of `tokens_dfs`, so they are added without
      // visiting its nodes.
      const auto& child = vocab.nodes[edge.child];
      if (child.token_end > vocab.tokens_dfs.size()) internal_stop("continuation: trie token range out of range");
      // Tokens read to the end that leave no live state and accept nothing have this key too, and
      // share the group.
      const std::size_t empty = groups.group_of(Key{});
      for (std::uint32_t i = child.token_start; i < child.token_end; ++i) groups.members[empty].push_back(vocab.tokens_dfs[i]);
      if (groups.keys.size() > GROUP_CAP) return false;
    }
  }
  return true;
}

// With the strict reference on, the epsilon-lexer results are computed a
// second, plainer way and must agree: a cross-check for lexer changes.
bool strict_reference() {
  // Read once, at the first call, and kept for the rest of the process.
  static const bool on = platform::presence_flag_setting("QUARVEL_DYNAMIC_CONTINUATION_NFA_STRICT_REFERENCE");
  return on;
}

std::vector<std::uint32_t> byte_list(const std::array<bool, 256>& set) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t b = 0; b < 256; ++b)
    if (set[b]) out.push_back(b);
  return out;
}

// Groups as (key, sorted members), in key order: the walk and the replay
// add members in different orders.
std::vector<std::pair<Key, std::vector<std::uint32_t>>> canonical_groups(const Groups& groups) {
  std::vector<std::pair<Key, std::vector<std::uint32_t>>> out;
  for (std::size_t g = 0; g < groups.keys.size(); ++g) {
    out.emplace_back(groups.keys[g], groups.members[g]);
    std::sort(out.back().second.begin(), out.back().second.end());
  }
  // Keys are unique within a partition, so the order is settled by the key and the member lists
  // never decide it.
  std::sort(out.begin(), out.end());
  return out;
}

// One group with live state 5, accepted terminal 2 and tokens 10 and 11 prints as `[([5], [2]:
// [10, 11])]`.
std::string groups_text(const std::vector<std::pair<Key, std::vector<std::uint32_t>>>& groups) {
  std::string out = "[";
  for (std::size_t i = 0; i < groups.size(); ++i)
    out += std::string(i ? ", " : "") + "(" + list_text(groups[i].first.first) + ", " + list_text(groups[i].first.second) +
           ": " + list_text(groups[i].second) + ")";
  return out + "]";
}

// Every trie string scanned on its own from the source.
Groups replay_token_groups(const DynamicMaskVocab& vocab, const automata::lexer::Tokenizer& tokenizer,
                           std::uint32_t source) {
  const automata::lexer::DFA& dfa = tokenizer.dfa();
  Groups groups;
  automata::lexer::MatchScan scan;
  automata::lexer::ScanScratch scratch;
  for (const auto& [index, bytes] : list_vocab_trie_entries(vocab)) {
    automata::lexer::scan_all_matches_into(tokenizer, bytes, source, scan, scratch);
    Key key;
    // End states without a possible future are dropped, just as in the keys of the trie walk.
    for (std::uint32_t q : scan.end_states)
      if (!dfa.states[q].possible_future.is_empty()) key.first.push_back(q);
    // Only matches that end at the token's last byte count: for a token of three bytes, a match of
    // width 2 is left out.
    for (const auto& m : scan.matches)
      if (m.width == bytes.size()) key.second.push_back(m.id);
    // Keys are compared as lists, so both halves are sorted and stripped of repeats; otherwise
    // equal sets could land in different groups.
    for (auto* list : {&key.first, &key.second}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    groups.members[groups.group_of(std::move(key))].push_back(index);
  }
  return groups;
}

// A walk that stopped at the cap has only partial groups to compare, so then the replay need only
// exceed the cap as well. Otherwise the groups must agree in keys and members, whatever their
// numbering.
void check_against_replay(const DynamicMaskVocab& vocab, const automata::lexer::Tokenizer& tokenizer,
                          std::uint32_t source, bool walk_complete, const Groups& walked) {
  const Groups replayed = replay_token_groups(vocab, tokenizer, source);
  if (!walk_complete) {
    if (replayed.keys.size() <= GROUP_CAP)
      internal_stop("NFA continuation trie traversal aborted at the group cap but scalar replay did not");
    return;
  }
  const auto a = canonical_groups(walked), b = canonical_groups(replayed);
  if (a != b)
    internal_stop("NFA continuation trie traversal differed from scalar token replay: trie " + groups_text(a) +
                  ", replay " + groups_text(b));
}

}  // namespace

// Picks the hot states, meaning all those tied for the highest self-loop count, then the first
// state that feeds them on enough bytes, then state 0. With self-loop counts of 40, 200 and 200
// for states 1, 2 and 3, only 2 and 3 are hot, although 40 passes the threshold too. The result is
// sorted and free of repeats, or empty when no state reaches the threshold.
std::vector<std::uint32_t> continuation_sources(const automata::lexer::Tokenizer& tokenizer) {
  const automata::lexer::DFA& dfa = tokenizer.dfa();
  const std::uint32_t n = dfa.state_count();
  std::vector<std::uint64_t> loops(n, 0);
  std::uint64_t best = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& t : dfa.states[s].transitions) loops[s] += t.target == s;
    if (loops[s] >= HOT_SELF_LOOPS) best = std::max(best, loops[s]);
  }
  if (best == 0) return {};
  std::vector<bool> hot(n, false);
  std::vector<std::uint32_t> sources;
  for (std::uint32_t s = 0; s < n; ++s)
    if (loops[s] == best) {
      hot[s] = true;
      sources.push_back(s);
    }
  const bool epsilon = dfa.has_epsilon_targets();
  const automata::lexer::EpsilonClosureTable* closures = epsilon ? &tokenizer.epsilon_closure_table() : nullptr;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (hot[s]) continue;
    std::array<bool, 256> entry{};
    // Collects bytes rather than transitions, so a byte that reaches hot states from several
    // members of a closure counts once.
    auto mark = [&](std::uint32_t q) {
      for (const auto& t : dfa.states[q].transitions)
        if (t.target < n && hot[t.target]) entry[t.byte] = true;
    };
    if (epsilon) {
      // With epsilon targets a state acts through its whole closure, so the transitions of each
      // closure member are marked.
      for (std::uint32_t q : closures->closure(s)) mark(q);
      if (strict_reference()) {
        std::array<bool, 256> reference{};
        // The same set found the other way round, by asking for the target on each byte value
        // instead of listing the transitions.
        for (std::uint32_t b = 0; b < 256; ++b)
          for (std::uint32_t q : closures->closure(s)) {
            const std::uint32_t t = dfa.states[q].target_on(static_cast<std::uint8_t>(b));
            if (t != automata::lexer::DEAD_TARGET && t < n && hot[t]) reference[b] = true;
          }
        if (reference != entry)
          internal_stop("NFA continuation source discovery differed from scalar reference: transitions " +
                        list_text(byte_list(entry)) + ", reference " + list_text(byte_list(reference)));
      }
    } else {
      mark(s);
    }
    // A state entering a hot state on the 26 lowercase letters qualifies, one doing so on the ten
    // digits does not. Only the lowest-numbered feeder is taken.
    if (static_cast<std::uint64_t>(std::count(entry.begin(), entry.end(), true)) >= FEEDER_ENTRY_BYTES) {
      sources.push_back(s);
      break;
    }
  }
  // State 0 may already be in the list as a hot state or feeder; the sort and `unique` below
  // remove the repeat.
  sources.push_back(0);
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  // Cutting after the sort keeps the lowest numbers, so state 0 always stays: hot states 5, 6, 7
  // and 8 give 0, 5, 6 and 7.
  if (sources.size() > MAX_SOURCES) sources.resize(MAX_SOURCES);
  return sources;
}

// Builds the partition for one source, or returns null when it passes the group cap. It writes to
// no shared structure of its own, which lets the prebuild run several calls at once over the same
// vocabulary, aliases and tokenizer.
std::shared_ptr<const ContinuationPartition> build_continuation_partition(std::uint32_t source,
                                                                          const DynamicMaskVocab& vocab,
                                                                          const TokenAliases& aliases,
                                                                          const automata::lexer::Tokenizer& tokenizer,
                                                                          std::uint64_t word_count) {
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_DYNAMIC_MASK");
  Stopwatch watch;
  const automata::lexer::DFA& dfa = tokenizer.dfa();
  // These two tests cover the unchecked indexing that follows: the source as a DFA state and node
  // 0 as the trie root.
  if (source >= dfa.state_count()) internal_stop("continuation: source beyond the lexer DFA");
  if (vocab.nodes.empty()) internal_stop("continuation: the vocabulary trie has no nodes");
  Groups groups;
  bool complete;
  // Without epsilon targets a position is a single DFA state, so the state half of a key has at
  // most one entry.
  if (!dfa.has_epsilon_targets()) {
    auto feed = [&](std::uint32_t q, std::uint8_t byte) -> std::optional<std::uint32_t> {
      const std::uint32_t t = dfa.states[q].target_on(byte);
      if (t == automata::lexer::DEAD_TARGET || t >= dfa.state_count()) return std::nullopt;
      return t;
    };
    auto key_of = [&](std::uint32_t q) {
      Key key;
      // Leaving out states with no future merges tokens that differ only in a dead end: if states
      // 4 and 9 both accept terminal 2 and neither can continue, both give the key `([], [2])`.
      if (!dfa.states[q].possible_future.is_empty()) key.first.push_back(q);
      dfa.states[q].finalizers.for_each([&](std::uint64_t t) { key.second.push_back(static_cast<std::uint32_t>(t)); });
      return key;
    };
    complete = walk_trie(vocab, source, feed, key_of, groups);
  } else {
    // With epsilon targets a position is a row of this automaton, standing for a set of DFA
    // states. The automaton is local to the call, so parallel builds do not share its rows.
    LexerSubsetAutomaton automaton(dfa, tokenizer.epsilon_closure_table());
    auto feed = [&](std::uint32_t row, std::uint8_t byte) -> std::optional<std::uint32_t> {
      const std::uint32_t next = automaton.subset_step(row, byte);
      if (next == SUBSET_DEAD) return std::nullopt;
      return next;
    };
    auto key_of = [&](std::uint32_t row) {
      Key key;
      for (std::uint32_t q : automaton.members(row)) {
        if (!dfa.states[q].possible_future.is_empty()) key.first.push_back(q);
        dfa.states[q].finalizers.for_each([&](std::uint64_t t) { key.second.push_back(static_cast<std::uint32_t>(t)); });
      }
      // Several members of a row can accept the same terminal, hence the sort and `unique`. The
      // state half keeps the order of `members(row)`, which must be ascending and without repeats
      // to match the strict replay.
      std::sort(key.second.begin(), key.second.end());
      key.second.erase(std::unique(key.second.begin(), key.second.end()), key.second.end());
      return key;
    };
    complete = walk_trie(vocab, automaton.closure_row(source), feed, key_of, groups);
    // Runs before the declined case returns, so that a walk stopped at the cap is checked too.
    if (strict_reference()) check_against_replay(vocab, tokenizer, source, complete, groups);
  }
  if (!complete || groups.keys.size() > GROUP_CAP) {
    if (profiling)
      platform::profile_line("dynamic_continuation_partition", "source=" + std::to_string(source) +
                                                                    " declined=true build_ms=" +
                                                                    platform::format_ms(watch.elapsed_ms()));
    return nullptr;
  }
  auto out = std::make_shared<ContinuationPartition>();
  std::uint32_t largest = 0;
  for (std::uint32_t t : vocab.tokens_dfs) largest = std::max(largest, t);
  // Indexed directly by token: tokens 3 and 9 give ten entries, of which eight keep the no-group
  // mark. The writes below are not range-checked, so a token on a trie node must also appear in
  // `tokens_dfs`.
  out->token_group.assign(vocab.tokens_dfs.empty() ? 1 : std::size_t{largest} + 1, NO_CONTINUATION_GROUP);
  std::uint64_t tokens = 0;
  for (std::size_t g = 0; g < groups.keys.size(); ++g) {
    ContinuationGroup group;
    group.token_words.assign(word_count, 0u);
    for (std::uint32_t rep : groups.members[g]) {
      // The cast loses nothing, as group numbers stay below the cap of 256.
      out->token_group[rep] = static_cast<std::uint16_t>(g);
      // A trie token stands for all the ids in its alias group. The count and the bitmap are over
      // those ids, and a token without an alias group adds to neither.
      const AliasGroup* ids = aliases.group_of(rep);
      if (ids == nullptr) continue;
      for (std::uint32_t id : *ids) {
        ++group.token_count;
        // Id 70 sets bit 6 of word 2. An id beyond the last word is counted but has no bit.
        if (id / 32 < word_count) group.token_words[id / 32] |= 1u << (id % 32);
      }
    }
    tokens += group.token_count;
    // The key is moved out, so `groups.keys` must not be read for its contents after this loop.
    group.end_states = std::move(groups.keys[g].first);
    group.accepted = std::move(groups.keys[g].second);
    out->groups.push_back(std::move(group));
  }
  // Above this limit the partition is still returned, but with `node_groups` empty, so a reader
  // has to test for that before indexing by node.
  if (out->groups.size() <= NODE_GROUP_CAP) {
    // Children always have higher node numbers than their parents.
    out->node_groups.assign(vocab.nodes.size(), {0, 0});
    // Going from the highest node down, each child's mask is complete before its parent takes it
    // in, so one pass leaves every node with the groups of its whole subtree.
    for (std::size_t i = vocab.nodes.size(); i-- > 0;) {
      const auto& n = vocab.nodes[i];
      auto& set = out->node_groups[i];
      if (n.has_token && n.token < out->token_group.size() && out->token_group[n.token] != NO_CONTINUATION_GROUP) {
        const std::uint16_t g = out->token_group[n.token];
        // Group 70 is bit 6 of the second word. The group comes from `token_group` and not from
        // the walk, so nodes below a refused label are covered as well.
        set[g / 64] |= std::uint64_t{1} << (g % 64);
      }
      for (std::uint32_t e = n.first_edge; e < n.first_edge + n.edge_count; ++e) {
        const auto child = vocab.edges[e].child;
        // A child numbered at or below its parent would not have its final mask yet, and the
        // parent's would silently lack groups.
        if (child <= i) internal_stop("continuation: trie child numbered before its parent");
        set[0] |= out->node_groups[child][0];
        set[1] |= out->node_groups[child][1];
      }
    }
  }
  if (profiling)
    platform::profile_line("dynamic_continuation_partition",
                           "source=" + std::to_string(source) + " groups=" + std::to_string(out->groups.size()) +
                               " tokens=" + std::to_string(tokens) + " build_ms=" + platform::format_ms(watch.elapsed_ms()));
  return out;
}

void prebuild_continuation_partitions(RuntimeCaches& caches, const TokenAliases& aliases,
                                      const automata::lexer::Tokenizer& tokenizer, std::uint64_t word_count) {
  const bool profiling = platform::setting_present_fresh("QUARVEL_PROFILE_DYNAMIC_MASK");
  Stopwatch watch;
  std::vector<std::uint32_t> sources = continuation_sources(tokenizer);
  if (sources.empty()) return;
  if (profiling)
    platform::profile_line("dynamic_continuation_prebuild", "sources=" + list_text(sources) + " source_discovery_ms=" +
                                                                platform::format_ms(watch.elapsed_ms()));
  // One slot per source, so the parallel tasks write to separate elements and need no lock.
  std::vector<std::shared_ptr<const ContinuationPartition>> built(sources.size());
  // A grain of 1 lets each source become its own task, as there are few of them and each costs a
  // full trie walk.
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, sources.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      built[i] = build_continuation_partition(sources[i], *caches.dynamic_mask_vocab, aliases, tokenizer, word_count);
  });
  std::lock_guard<std::mutex> lock(caches.continuation_partitions->mutex);
  // Declined sources are left out of the map, so a later lookup cannot tell them from states that
  // were not chosen.
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (built[i]) caches.continuation_partitions->map.insert_or_assign(sources[i], built[i]);
}

const ContinuationPartition* lookup_continuation_partition(const RuntimeCaches& caches, std::uint32_t source) {
  // The map is filled only while the record is built, before any state can
  // reach it, so the mask reads it without the lock and without touching
  // the partition's reference count.
  auto it = caches.continuation_partitions->map.find(source);
  // The map keeps ownership; the raw pointer is good only while the entry stays in the caches.
  return it == caches.continuation_partitions->map.end() ? nullptr : it->second.get();
}

}  // namespace quarvel::runtime
