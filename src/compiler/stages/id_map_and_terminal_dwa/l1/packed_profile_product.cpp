/*
 * Works out, for one first-byte bucket and many target states, which runs of token ranks end under
 * which key. compute_bucket_profiles settles targets that loop on every suffix byte, groups the
 * others by second-byte moves where it may, and hands the group roots to PackedProduct. There
 * propagate goes down the trie, listing the distinct states of each node and one code per state
 * and edge, and behave goes back through the same queue, folding codes into ids. An id has a
 * meaning only together with its node, so uniform_key_of and emit take both and are usable only
 * after run.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/packed_profile_product.hpp"

#include "platform/flat_hash.hpp"

#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l1/bucket_walk.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_jobs.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

// Marks a code or id whose whole subtree ends under one key, held in the low bits: 0x80000005
// means key 5 throughout. Keys, list positions and record numbers must stay below this bit.
constexpr std::uint32_t kUniform = 0x80000000u;
// Has the high bit set as well, so a code must be compared with this value before kUniform is
// tested, as translate does.
constexpr std::uint32_t kDeadCode = 0xFFFFFFFFu;

bool subset_of(const ByteSet256& a, const ByteSet256& b) {
  for (int w = 0; w < 4; ++w)
    if ((a[w] & ~b[w]) != 0) return false;
  return true;
}

// The outcome shared by all states of a node that have equal terminal key and child ids.
// child_start points at one entry of child_ids_ per edge, in edge order; uniform_key is non-zero
// only if every token at and below the node ends under that key.
struct BehaviorRecord {
  std::uint32_t terminal_key = 0;
  std::uint32_t child_start = 0;
  std::uint32_t uniform_key = 0;
};

// Keeps references to the trie and the context, so both must outlive it. Codes, records and the
// record counts of nodes are not reset, so one object serves one run.
class PackedProduct {
 public:
  PackedProduct(const SuffixTrie& trie, const BucketProfileContext& context, std::uint8_t byte)
      : trie_(trie), context_(context), byte_(byte), nodes_(trie.nodes.size()) {}

  std::uint32_t key(std::uint32_t state) const {
    if (state >= context_.keys.size()) internal_stop("packed profile state beyond the keys");
    return context_.keys[state];
  }
  std::uint32_t step(std::uint32_t state, std::uint8_t byte) const {
    return l1_step_target(state, byte, context_.dense, {}, context_.live, nullptr);
  }
  const ByteSet256& self_loops(std::uint32_t state) {
    auto [it, fresh] = loops_.try_emplace(state);
    if (fresh) it->second = self_loop_bytes(context_.dense, state);
    return it->second;
  }

  // The root product id of every root state, in order.
  std::vector<std::uint32_t> run(std::span<const std::uint32_t> roots) {
    const L1Clock::time_point start = L1Clock::now();
    propagate(roots);
    propagate_ms = l1_ms_since(start);
    const L1Clock::time_point behave_start = L1Clock::now();
    behave();
    behavior_ms = l1_ms_since(behave_start);
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < roots.size(); ++i) ids.push_back(product_[nodes_[0].product_start + i]);
    return ids;
  }

  // The key under which every token of the subtree ends, or 0 if there is no such key. At a leaf
  // the id is the key itself.
  std::uint32_t uniform_key_of(std::uint32_t node, std::uint32_t id) const {
    if (id == 0) return 0;
    if (id & kUniform) return id & ~kUniform;
    // Chain nodes own no records; their id was passed up from below and has to be read at the node
    // where the chain ends.
    node = chain_end(node);
    const SuffixTrieNode& n = trie_.nodes[node];
    if (n.edge_count == 0) return id;
    return record(node, id).uniform_key;
  }

  // Turns an id back into runs of ranks. A uniform subtree becomes one run; otherwise the node's
  // own tokens come before its children, which is rank order because a prefix sorts before its
  // extensions.
  void emit(std::uint32_t node, std::uint32_t id, std::vector<ProfileEntry>& out) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending{{node, id}};
    while (!pending.empty()) {
      auto [at, v] = pending.back();
      pending.pop_back();
      if (v == 0) continue;
      const SuffixTrieNode* n = &trie_.nodes[at];
      if (v & kUniform) {
        append(out, v & ~kUniform, n->range_start, n->range_end);
        continue;
      }
      at = chain_end(at);
      n = &trie_.nodes[at];
      if (n->edge_count == 0) {
        append(out, v, n->range_start, n->range_end);
        continue;
      }
      const BehaviorRecord& r = record(at, v);
      if (r.uniform_key != 0) {
        append(out, r.uniform_key, n->range_start, n->range_end);
        continue;
      }
      if (r.terminal_key != 0) append(out, r.terminal_key, n->first_terminal, n->last_terminal);
      // Pushed last to first so that the smallest label is popped first; append merges only runs
      // that arrive in ascending order.
      for (std::uint32_t e = n->edge_count; e-- > 0;)
        pending.push_back({trie_.edges[n->edge_start + e].child, child_ids_[r.child_start + e]});
    }
  }

  std::uint64_t active_nodes = 0, uniform_transitions = 0;
  double propagate_ms = 0.0, behavior_ms = 0.0;
  std::size_t pool_size() const { return pool_.size(); }

 private:
  // Offsets into the shared flat vectors. code_start leads to one code per state listed at the
  // parent, while product_start leads to one id per state listed at this node.
  struct NodeData {
    std::uint32_t list_start = 0, list_len = 0;
    std::uint32_t code_start = 0;  // codes of the edge into this node
    std::uint32_t product_start = 0;
    std::uint32_t record_start = 0, record_count = 0;
  };

  // After {2, 5, 7}, key 2 from 8 to 9 widens the entry to {2, 5, 9}; a run starting at 9, or one
  // with another key, opens a new entry.
  static void append(std::vector<ProfileEntry>& out, std::uint32_t key, std::uint32_t first, std::uint32_t last) {
    if (!out.empty() && out.back().key == key && out.back().last + 1 == first) {
      out.back().last = last;
      return;
    }
    out.push_back({key, first, last});
  }

  // With one child and no token ending here, the node covers the same ranks as its child, so ids
  // and ranges carry over unchanged.
  bool is_chain(std::uint32_t node) const {
    const SuffixTrieNode& n = trie_.nodes[node];
    return n.edge_count == 1 && n.first_terminal == NO_RANK;
  }
  std::uint32_t chain_end(std::uint32_t node) const {
    while (is_chain(node)) node = trie_.edges[trie_.nodes[node].edge_start].child;
    return node;
  }
  // Ids are 1-based within a node because 0 means no output: id 1 is the record at record_start.
  const BehaviorRecord& record(std::uint32_t node, std::uint32_t id) const {
    const NodeData& d = nodes_[node];
    if (id == 0 || id > d.record_count) internal_stop("packed profile record beyond the node's records");
    return records_[d.record_start + id - 1];
  }

  // Visits parents before children. The root list is the roots in the given order, which lets run
  // read the id of root i at slot i.
  void propagate(std::span<const std::uint32_t> roots) {
    pool_.assign(roots.begin(), roots.end());
    nodes_[0].list_start = 0;
    nodes_[0].list_len = static_cast<std::uint32_t>(roots.size());
    queue_.assign(1, 0);
    platform::FlatHashMap<std::uint32_t, std::uint32_t> index_in_child;
    for (std::size_t qi = 0; qi < queue_.size(); ++qi) {
      const std::uint32_t n = queue_[qi];
      const SuffixTrieNode& node = trie_.nodes[n];
      for (std::uint32_t e = node.edge_start; e < node.edge_start + node.edge_count; ++e) {
        const SuffixTrieEdge& edge = trie_.edges[e];
        NodeData& c = nodes_[edge.child];
        c.code_start = static_cast<std::uint32_t>(codes_.size());
        c.list_start = static_cast<std::uint32_t>(pool_.size());
        index_in_child.clear();
        const NodeData parent = nodes_[n];
        for (std::uint32_t i = 0; i < parent.list_len; ++i) {
          const std::uint32_t y = step(pool_[parent.list_start + i], edge.label);
          if (y == NO_STATE) {
            codes_.push_back(kDeadCode);
          } else if (subset_of(trie_.subtree_bytes[edge.child], self_loops(y))) {
            ++uniform_transitions;
            // Every byte left in the subtree leads from y back to y, so all tokens below end in y
            // and its key settles them. Key 0 adds nothing to a profile and is coded like a
            // missing move.
            codes_.push_back(key(y) == 0 ? kDeadCode : (kUniform | key(y)));
          } else {
            // Positions count from the start of the child's list: moves to states 9, 4, 9 give
            // codes 0, 1, 0 and the list {9, 4}.
            auto [it, fresh] = index_in_child.try_emplace(y, static_cast<std::uint32_t>(pool_.size()) - c.list_start);
            if (fresh) pool_.push_back(y);
            codes_.push_back(it->second);
          }
        }
        c.list_len = static_cast<std::uint32_t>(pool_.size()) - c.list_start;
        // With an empty list, all codes into the child are dead or uniform, so nothing below it
        // needs a visit and translate does not look up its ids.
        if (c.list_len > 0) queue_.push_back(edge.child);
      }
    }
    active_nodes = queue_.size();
  }

  std::uint32_t translate(std::uint32_t code, std::uint32_t child) const {
    if (code == kDeadCode) return 0;
    if (code & kUniform) return code;
    return product_[nodes_[child].product_start + code];
  }

  // Runs backward through the queue because a node's ids are made from those of its children,
  // which were queued after it.
  void behave() {
    product_.clear();
    std::vector<std::uint32_t> scratch;
    platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> record_of;
    for (std::size_t qi = queue_.size(); qi-- > 0;) {
      const std::uint32_t n = queue_[qi];
      const SuffixTrieNode& node = trie_.nodes[n];
      NodeData& d = nodes_[n];
      d.product_start = static_cast<std::uint32_t>(product_.size());
      d.record_start = static_cast<std::uint32_t>(records_.size());
      record_of.clear();
      for (std::uint32_t i = 0; i < d.list_len; ++i) {
        const std::uint32_t s = pool_[d.list_start + i];
        if (node.edge_count == 0) {
          product_.push_back(key(s));
          continue;
        }
        // Passing the child's id through saves a record for each byte of an unbranched stretch.
        if (is_chain(n)) {
          const std::uint32_t child = trie_.edges[node.edge_start].child;
          product_.push_back(translate(codes_[nodes_[child].code_start + i], child));
          continue;
        }
        const std::uint32_t t = node.first_terminal != NO_RANK ? key(s) : 0;
        // The row is the terminal key followed by one id per edge. States with equal rows produce
        // the same runs from here on and share a record.
        scratch.assign(1, t);
        bool all_zero = t == 0;
        for (std::uint32_t e = 0; e < node.edge_count; ++e) {
          const std::uint32_t child = trie_.edges[node.edge_start + e].child;
          scratch.push_back(translate(codes_[nodes_[child].code_start + i], child));
          all_zero &= scratch.back() == 0;
        }
        if (all_zero) {
          product_.push_back(0);
          continue;
        }
        auto [it, fresh] = record_of.try_emplace(scratch, d.record_count + 1);
        if (fresh) {
          BehaviorRecord r;
          r.terminal_key = t;
          r.child_start = static_cast<std::uint32_t>(child_ids_.size());
          child_ids_.insert(child_ids_.end(), scratch.begin() + 1, scratch.end());
          // NO_STATE stands for no key seen yet. A token ending here supplies the first key, and
          // if that is 0 the node cannot be uniform. Terminal key 3 with child keys 3 and 3 gives
          // 3; with child keys 3 and 4, or 3 and 0, the result is 0 and emit descends into the
          // children.
          std::uint32_t common = node.first_terminal != NO_RANK ? t : NO_STATE;
          bool uniform = node.first_terminal == NO_RANK || t != 0;
          for (std::uint32_t e = 0; e < node.edge_count && uniform; ++e) {
            const std::uint32_t k = uniform_key_of(trie_.edges[node.edge_start + e].child, scratch[1 + e]);
            if (k == 0 || (common != NO_STATE && k != common)) uniform = false;
            common = k;
          }
          r.uniform_key = uniform && common != NO_STATE ? common : 0;
          records_.push_back(r);
          ++d.record_count;
        }
        product_.push_back(it->second);
      }
    }
  }

  const SuffixTrie& trie_;
  const BucketProfileContext& context_;
  std::uint8_t byte_;
  std::vector<NodeData> nodes_;
  std::vector<std::uint32_t> pool_, codes_, queue_, product_, child_ids_;
  std::vector<BehaviorRecord> records_;
  platform::FlatHashMap<std::uint32_t, ByteSet256> loops_;
};

}  // namespace

std::vector<TargetProfile> compute_bucket_profiles(std::uint8_t b, std::span<const std::uint32_t> targets,
                                                   const BucketProfileContext& context) {
  const bool profiling = compile_profiling_enabled();
  const L1Clock::time_point start = L1Clock::now();
  const OrderedVocab& vocab = *context.vocab;
  const std::vector<std::uint32_t>& ranks = vocab.bucket_ranks[b];
  std::vector<TargetProfile> items;
  items.reserve(targets.size());
  if (ranks.empty()) {
    for (std::uint32_t t : targets) items.push_back({b, t, nullptr});
    return items;
  }
  const std::uint32_t first = ranks.front(), last = ranks.back();
  platform::FlatHashMap<std::uint32_t, Profile> whole_bucket;
  // Hands out one shared object per key for profiles that cover the whole bucket. A single entry
  // from first to last suffices because the ranks of a bucket are contiguous.
  auto whole = [&](std::uint32_t key) -> Profile {
    if (key == 0) return nullptr;
    Profile& p = whole_bucket[key];
    if (!p) p = std::make_shared<const std::vector<ProfileEntry>>(1, ProfileEntry{key, first, last});
    return p;
  };
  auto key_of = [&](std::uint32_t s) {
    if (s >= context.keys.size()) internal_stop("packed profile state beyond the keys");
    return context.keys[s];
  };

  // Targets looping on every suffix byte end every token in themselves.
  std::vector<std::uint32_t> rest;
  for (std::uint32_t t : targets) {
    if (subset_of(vocab.bucket_suffix_bytes[b], self_loop_bytes(context.dense, t)))
      items.push_back({b, t, whole(key_of(t))});
    else
      rest.push_back(t);
  }
  if (rest.empty()) return items;

  // Equal second-byte moves, in a bucket where every token has a second byte.
  std::vector<std::uint32_t> roots;
  std::vector<std::vector<std::uint32_t>> members;
  // A one-byte token ends in the target itself and reads the target's own key, so equal
  // second-byte moves would not prove equal profiles. Such a bucket keeps each target as its own
  // root, with no members.
  if (!vocab.bucket_has_single_byte[b]) {
    SecondByteGroups groups = group_by_second_byte(vocab.bucket_second_bytes[b], rest, [&](std::uint32_t t, std::uint8_t c) {
      return l1_step_target(t, c, context.dense, {}, context.live, nullptr);
    });
    for (std::uint32_t t : groups.dropped) items.push_back({b, t, nullptr});
    roots = std::move(groups.roots);
    members = std::move(groups.members);
  } else {
    roots = rest;
    members.resize(roots.size());
  }
  if (roots.empty()) return items;

  const std::shared_ptr<const SuffixTrie>& prepared = vocab.bucket_suffix_tries[b];
  const L1Clock::time_point trie_start = L1Clock::now();
  // Declared outside the branch so that it outlives product, which refers to the trie.
  SuffixTrie built;
  const SuffixTrie* trie = prepared.get();
  if (trie == nullptr) {
    built = build_suffix_trie(*vocab.entries, ranks, vocab.bucket_suffix_lcp[b]);
    trie = &built;
  }
  const double trie_ms = l1_ms_since(trie_start);
  PackedProduct product(*trie, context, b);
  const std::vector<std::uint32_t> ids = product.run(roots);
  const L1Clock::time_point materialize_start = L1Clock::now();
  // Roots with equal ids at node 0 have equal profiles, so each id is materialized once. Id 0
  // keeps the null profile that try_emplace put in.
  platform::FlatHashMap<std::uint32_t, Profile> by_root_id;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const std::uint32_t v = ids[i];
    auto [it, fresh] = by_root_id.try_emplace(v);
    if (fresh) {
      // A uniform result comes from whole, so it shares its object with the self-looping targets
      // of the same key.
      const std::uint32_t k = product.uniform_key_of(0, v);
      if (k != 0) {
        it->second = whole(k);
      } else if (v != 0) {
        std::vector<ProfileEntry> entries;
        product.emit(0, v, entries);
        if (!entries.empty()) it->second = std::make_shared<const std::vector<ProfileEntry>>(std::move(entries));
      }
    }
    for (std::uint32_t m : members[i]) items.push_back({b, m, it->second});
    items.push_back({b, roots[i], it->second});
  }
  if (profiling)
    platform::profile_line(
        "l1_packed_product",
        "first_byte=" + std::to_string(b) + " tokens=" + std::to_string(ranks.size()) +
            " targets=" + std::to_string(roots.size()) + " trie_nodes=" + std::to_string(trie->nodes.size()) +
            " active_nodes=" + std::to_string(product.active_nodes) + " states=" + std::to_string(product.pool_size()) +
            " uniform_subtree_transitions=" + std::to_string(product.uniform_transitions) +
            " trie_ms=" + platform::format_ms(trie_ms) + " propagate_ms=" + platform::format_ms(product.propagate_ms) +
            " behavior_ms=" + platform::format_ms(product.behavior_ms) + " materialize_ms=" + platform::format_ms(l1_ms_since(materialize_start)) +
            " total_ms=" + platform::format_ms(l1_ms_since(start)));
  return items;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
