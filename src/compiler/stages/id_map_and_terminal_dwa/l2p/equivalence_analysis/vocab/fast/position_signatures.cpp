/*
 * Computes a signature for the suffix positions of one token in two passes over a graph of
 * (position, state) nodes. The forward pass creates the nodes layer by layer, decides where walks
 * start, and hands each walk's mask on to the nodes it passes. The backward pass goes from the
 * token end to the front, turning the records of the layer after a position into that position's
 * signature and then into its own layer's records. That order matters, because a record hashes the
 * signatures of the positions it emits at. Masks are interned, so nodes and records refer to them
 * by id.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/position_signatures.hpp"

#include <algorithm>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signatures.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Mixer = SignatureMixer;

// Sequences hash modulo a prime, so that every base power is invertible in
// effect and no fixed pattern of entries cancels (as one does modulo 2^64).
constexpr std::uint64_t PRIME = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t BASE = 0x0F3A5C7E9B1D2468ull;  // below PRIME

// Since 2^61 is 1 modulo PRIME, the bits above the low 61 can be added back to them. With both
// factors below PRIME the sum stays below twice PRIME, so one subtraction is enough to reduce it.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  const std::uint64_t r = (static_cast<std::uint64_t>(p) & PRIME) + static_cast<std::uint64_t>(p >> 61);
  return r >= PRIME ? r - PRIME : r;
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t r = a + b;
  return r >= PRIME ? r - PRIME : r;
}

// Outputs at or past the mask's length count as not hidden.
bool in_mask(const ds::BitSet& mask, std::uint64_t o) { return o < mask.len && mask.contains(o); }

const ds::BitSet& walk_follow_row(const VocabWalkDfa& dfa, std::uint64_t o) {
  if (o >= dfa.disallowed_follows.size()) internal_stop("index out of bounds: output beyond the disallowed follows");
  return dfa.disallowed_follows[o];
}

struct Walker {
  const VocabWalkDfa& dfa;
  std::string_view token;
  TrieWalkScratch& scratch;
  PositionWalk& w;
  std::uint64_t n = 0, outputs = 0;
  std::uint32_t base_stamp = 0;

  // Entry e holds BASE to the power e. The table only grows and stays valid from token to token,
  // because BASE is fixed.
  std::uint64_t power(std::uint64_t e) {
    if (w.powers.empty()) w.powers.push_back(1);
    while (w.powers.size() <= e) w.powers.push_back(mul_mod(w.powers.back(), BASE));
    return w.powers[e];
  }
  // Shifts the left hash by the length of the right one, as appending the entries singly would.
  // Joining [b, c] to [a] gives a*BASE^2 + b*BASE + c.
  void join(ListSegment& into, const ListSegment& s) {
    if (s.length == 0) return;
    into.hash = add_mod(mul_mod(into.hash, power(s.length)), s.hash);
    into.length += s.length;
  }

  // Gives one node per state and layer; the stamp tells whether the stored id belongs to this
  // layer of this token. A new node may move `nodes`, so references into it must be taken after
  // this call.
  std::uint32_t node_at(std::uint64_t layer, std::uint64_t state) {
    const std::uint32_t stamp = base_stamp + static_cast<std::uint32_t>(layer);
    if (w.node_stamp[state] == stamp) return w.node_of_state[state];
    w.node_stamp[state] = stamp;
    const auto id = static_cast<std::uint32_t>(w.nodes.size());
    if (id == NO_WALK_NODE) internal_stop("index out of bounds: position walk nodes beyond 32 bits");
    WalkNode& node = w.nodes.emplace_back();
    node.state = state;
    w.node_of_state[state] = id;
    return id;
  }

  // An empty mask maps to id 0, so equal ids mean equal masks within a token.
  std::uint32_t intern_mask(const ds::BitSet& mask) {
    if (mask.is_empty()) return 0;
    auto [it, fresh] = w.mask_ids.try_emplace(mask, static_cast<std::uint32_t>(w.masks.size()));
    if (fresh) w.masks.push_back(mask);
    return it->second;
  }

  void prepare() {
    w.nodes.clear();
    // Two extra entries let the token-end layer n find its end at index n + 1, as the other layers
    // do.
    w.layer_begin.assign(n + 2, 0);
    w.start_node.assign(n + 1, NO_WALK_NODE);
    w.walk_mask.assign(n + 1, 0);
    w.opened.assign(n + 1, 0);
    w.masks.resize(1);
    if (w.masks[0].len != outputs) w.masks[0] = ds::bitset_new_zeroed(outputs);
    w.mask_ids.clear();
    if (w.node_stamp.size() < dfa.state_count) {
      w.node_stamp.resize(dfa.state_count, 0);
      w.node_of_state.resize(dfa.state_count, 0);
    }
    // Each token takes a fresh range of n + 2 stamps, so old stamps never match and the arrays
    // need no clearing. Before the counter would wrap, they are zeroed and counting restarts;
    // stamps in use begin at 1, so 0 means unseen.
    if (w.stamp > 0xFFFFFFFFu - (n + 2)) {
      std::fill(w.node_stamp.begin(), w.node_stamp.end(), 0);
      w.stamp = 0;
    }
    base_stamp = w.stamp + 1;
    w.stamp += static_cast<std::uint32_t>(n + 2);
    w.target_mask.assign(n + 1, NO_WALK_NODE);
  }

  void add_target(std::uint64_t p, std::span<const std::uint32_t> ids) {
    if (p >= n) return;  // the token end has no record
    w.opened[p] = 1;
    if (ids.empty()) return;
    // An output is hidden only if every target output at p disallows it. Rows {3, 4} and {4, 5}
    // hide just 4, because 3 may still follow the second and 5 the first.
    w.meet = walk_follow_row(dfa, ids[0]);
    for (std::size_t j = 1; j < ids.size(); ++j) w.meet.intersect_with(walk_follow_row(dfa, ids[j]));
    w.target_mask[p] = intern_mask(w.meet);
  }

  // The outputs a node's passing walks may still show: those outside the
  // mask of at least one of them.
  const ds::BitSet& passing_mask(const WalkNode& node) {
    // Needs a node with at least one mask. The intersection holds exactly the outputs that are
    // hidden from all the walks passing the node.
    if (node.masks.size() == 1) return w.masks[node.masks[0]];
    w.passing = w.masks[node.masks[0]];
    for (std::size_t k = 1; k < node.masks.size(); ++k) w.passing.intersect_with(w.masks[node.masks[k]]);
    return w.passing;
  }

  // Layer by layer: which positions the walks reach, their masks (final
  // before the walk from there starts, since every walk reaching a position
  // started before it), and the nodes one byte on.
  void walk_forward(std::uint64_t initial) {
    for (std::uint64_t r = 0; r <= n; ++r) {
      const std::uint32_t begin = w.layer_begin[r];
      if (r < n) {
        bool opened = w.opened[r] != 0;
        // NO_WALK_NODE means that no target output gave a mask yet, which differs from id 0, a
        // mask that hides nothing. In the first case the first visible output sets `meet`; in the
        // second it narrows it.
        bool has = w.target_mask[r] != NO_WALK_NODE;
        if (has) w.meet = w.masks[w.target_mask[r]];
        for (std::uint32_t i = begin, end = static_cast<std::uint32_t>(w.nodes.size()); i < end; ++i) {
          if (w.nodes[i].masks.empty()) continue;
          const ds::BitSet& passing = passing_mask(w.nodes[i]);
          for (const std::uint32_t o : dfa.final_outputs[w.nodes[i].state]) {
            if (o >= outputs) continue;
            opened = true;
            if (in_mask(passing, o)) continue;
            if (has) {
              w.meet.intersect_with(walk_follow_row(dfa, o));
            } else {
              w.meet = walk_follow_row(dfa, o);
              has = true;
            }
          }
        }
        if (opened) {
          w.opened[r] = 1;
          const std::uint32_t mask = has ? intern_mask(w.meet) : 0;
          // The initial state may already be a node of this layer, reached by an earlier walk; the
          // new walk then shares it.
          const std::uint32_t u = node_at(r, initial);
          w.nodes[u].start_mask = mask;
          w.start_node[r] = u;
          w.walk_mask[r] = mask;
        }
      }
      const auto end = static_cast<std::uint32_t>(w.nodes.size());
      w.layer_begin[r + 1] = end;
      if (r == n) break;
      const auto c = static_cast<std::uint8_t>(token[r]);
      for (std::uint32_t i = begin; i < end; ++i) {
        const std::uint64_t s = w.nodes[i].state;
        if (dfa.finished[s]) continue;
        const std::uint32_t t = dfa.step(s, c);
        if (t == NO_TARGET) continue;
        if (t >= dfa.state_count) internal_stop("index out of bounds: walk state beyond the analysis DFA");
        const std::uint32_t j = node_at(r + 1, t);
        // Taken only after `node_at`, which can reallocate the nodes.
        WalkNode& from = w.nodes[i];
        WalkNode& to = w.nodes[j];
        from.next = j;
        // Keeps the list ascending and free of duplicates: `record` finds a mask by binary search
        // and uses its rank to pick the record.
        auto add = [&](std::uint32_t m) {
          const auto at = std::lower_bound(to.masks.begin(), to.masks.end(), m);
          if (at == to.masks.end() || *at != m) to.masks.insert(at, m);
        };
        for (const std::uint32_t m : from.masks) add(m);
        // A walk's own mask joins the passing masks only one byte on, since a walk does not emit
        // at the position where it starts. Its record is thus read from the successor of its start
        // node.
        if (from.start_mask != NO_WALK_NODE) add(from.start_mask);
      }
    }
  }

  // The record of `node`'s chain for `mask`, in the next layer's buffers.
  std::span<const ChainOutput> record(std::uint32_t node, std::uint32_t mask, int next_layer) const {
    // The node's records lie side by side in the order of its masks, so the rank of the mask is
    // the offset from `records`. Only the layer built just before is still held.
    const WalkNode& v = w.nodes[node];
    const auto at = std::lower_bound(v.masks.begin(), v.masks.end(), mask);
    if (at == v.masks.end() || *at != mask) internal_stop("position walk node lacks the record of a passing mask");
    const auto [from, count] = w.ranges[next_layer][v.records + static_cast<std::uint32_t>(at - v.masks.begin())];
    return std::span<const ChainOutput>(w.outputs[next_layer]).subspan(from, count);
  }

  // Node v (at position r) prepends its emissions to its successor's record.
  void build_record(std::uint32_t node, std::uint32_t mask, std::uint64_t r, int cur, int next) {
    // The successor carries every mask of this node, so a record for the same mask exists there.
    // Its entries are ordered by first emission, and `lead` collects earlier emissions that belong
    // before the first entry left in `work`.
    const WalkNode& v = w.nodes[node];
    const ds::BitSet& hidden = w.masks[mask];
    w.work.clear();
    if (v.next != NO_WALK_NODE && !dfa.finished[v.state]) {
      const std::span<const ChainOutput> from = record(v.next, mask, next);
      w.work.assign(from.begin(), from.end());
    }
    ListSegment lead;
    w.carried.clear();
    bool any = false;
    for (const std::uint32_t o : dfa.final_outputs[v.state]) {
      if (o >= outputs || in_mask(hidden, o)) continue;
      any = true;
      std::uint32_t last = static_cast<std::uint32_t>(r);
      const auto it = std::find_if(w.work.begin(), w.work.end(), [&](const ChainOutput& e) { return e.output == o; });
      if (it != w.work.end()) {
        // Its first emission further on now follows this one.
        ListSegment& before = it == w.work.begin() ? lead : (it - 1)->after;
        // The emission at r takes the place of the old first one, which followed it. If the
        // successor has A with segment X, then B with segment Y, and B is emitted at r, A's
        // segment becomes X, (B, signature of r), Y; B moves to the front and keeps its last
        // position.
        list_append(before, position_list_entry(o, scratch.position_signatures[r]));
        join(before, it->after);
        last = it->last;
        w.work.erase(it);
      }
      w.carried.push_back(last);
    }
    const auto begin = static_cast<std::uint32_t>(w.outputs[cur].size());
    // This loop must skip the same outputs as the one above, since `carried` is matched to them by
    // order alone.
    if (any) {
      std::size_t k = 0;
      for (const std::uint32_t o : dfa.final_outputs[v.state]) {
        if (o >= outputs || in_mask(hidden, o)) continue;
        w.outputs[cur].push_back({o, w.carried[k++], {}});
      }
      // What stood before the first remaining entry now follows the last of the new ones; the
      // other new entries have nothing between them.
      w.outputs[cur].back().after = lead;
    }
    w.outputs[cur].insert(w.outputs[cur].end(), w.work.begin(), w.work.end());
    w.ranges[cur].emplace_back(begin, static_cast<std::uint32_t>(w.outputs[cur].size()) - begin);
  }

  // The walk from the initial state at position p: its last emissions in
  // first-seen order (the initial state's outputs first), then the earlier
  // ones, segment by segment.
  std::uint64_t walk_signature(std::uint64_t p, std::uint64_t initial, int next) {
    const WalkNode& u = w.nodes[w.start_node[p]];
    const std::uint32_t mask = w.walk_mask[p];
    const ds::BitSet* shown = mask == 0 ? nullptr : &w.masks[mask];
    const ds::BitSet& hidden = w.masks[mask];
    // A walk that cannot take its first byte has no end state and an empty list.
    if (dfa.finished[initial] || u.next == NO_WALK_NODE)
      return position_signature_of(state_class_signature(dfa, NO_STATE64, shown), {});
    const WalkNode& first = w.nodes[u.next];
    const std::span<const ChainOutput> chain = record(u.next, mask, next);
    // `emission_steps` serves as a lookup from output to chain index here. The loop over the chain
    // below resets these entries to NO_POSITION, which the next position relies on.
    for (std::size_t i = 0; i < chain.size(); ++i) scratch.emission_steps[chain[i].output] = static_cast<std::uint32_t>(i);
    if (scratch.generation == 0xFFFFFFFFu) {
      std::fill(scratch.dedup_marks.begin(), scratch.dedup_marks.end(), 0);
      scratch.generation = 1;
    } else {
      ++scratch.generation;
    }
    ListSegment list;
    // An initial output that the chain never emits adds no entry, but one that it does emit moves
    // to the front. The generation mark keeps it from being listed twice.
    for (const std::uint32_t o : dfa.final_outputs[initial]) {
      if (o >= outputs || in_mask(hidden, o)) continue;
      scratch.dedup_marks[o] = scratch.generation;
      if (const std::uint32_t i = scratch.emission_steps[o]; i != NO_POSITION)
        list_append(list, position_list_entry(o, scratch.position_signatures[chain[i].last]));
    }
    for (const ChainOutput& e : chain) {
      if (scratch.dedup_marks[e.output] != scratch.generation)
        list_append(list, position_list_entry(e.output, scratch.position_signatures[e.last]));
      scratch.emission_steps[e.output] = NO_POSITION;
    }
    // Segments hold only emissions that are not the last of their output, so they come after all
    // the last ones, still in chain order.
    for (const ChainOutput& e : chain) join(list, e.after);
    return position_signature_of(state_class_signature(dfa, first.final_state, shown), list);
  }

  void walk_backward(std::uint64_t initial) {
    int cur = 0, next = 1;
    w.outputs[next].clear();
    w.ranges[next].clear();
    for (std::uint64_t r = n + 1; r-- > 0;) {
      // Must run before this layer's records are built: they hash the signature of r, while the
      // walk from r reads only signatures of later positions.
      if (r < n && w.start_node[r] != NO_WALK_NODE) scratch.position_signatures[r] = walk_signature(r, initial, next);
      w.outputs[cur].clear();
      w.ranges[cur].clear();
      for (std::uint32_t i = w.layer_begin[r]; i < w.layer_begin[r + 1]; ++i) {
        WalkNode& v = w.nodes[i];
        // A finished state gives no end state even at the token end; elsewhere the end state is
        // passed back from the successor, whose layer is already done.
        if (dfa.finished[v.state]) {
          v.final_state = NO_STATE64;
        } else if (r == n) {
          v.final_state = v.state;
        } else {
          v.final_state = v.next == NO_WALK_NODE ? NO_STATE64 : w.nodes[v.next].final_state;
        }
        v.records = static_cast<std::uint32_t>(w.ranges[cur].size());
        for (std::size_t k = 0; k < w.nodes[i].masks.size(); ++k) build_record(i, w.nodes[i].masks[k], r, cur, next);
      }
      // The layer just built becomes the successor layer for r - 1, and the older buffers are
      // reused.
      std::swap(cur, next);
    }
  }
};

}  // namespace

// Folds the 64-bit mix to below PRIME, which the modular arithmetic needs of its operands. The top
// three bits add at most 7, so one subtraction is enough.
std::uint64_t position_list_entry(std::uint64_t output, std::uint64_t signature) {
  const std::uint64_t m = Mixer::mix({output, signature});
  const std::uint64_t r = (m & PRIME) + (m >> 61);
  return r >= PRIME ? r - PRIME : r;
}

void list_append(ListSegment& list, std::uint64_t entry) {
  list.hash = add_mod(mul_mod(list.hash, BASE), entry);
  ++list.length;
}

// The length is mixed in because the hash alone cannot see leading zero entries: an empty list and
// a list of one zero both hash to 0.
std::uint64_t position_signature_of(std::uint64_t end_class, const ListSegment& list) {
  return Mixer::mix({end_class, list.length, list.hash});
}

// Expects the scratch to hold the targets already recorded for this token. If there are none, or
// no outputs, every position keeps signature 0.
void suffix_position_signatures(const VocabWalkDfa& dfa, std::string_view token, TrieWalkScratch& scratch) {
  const std::uint64_t n = token.size();
  scratch.position_signatures.assign(n + 1, 0);
  if (scratch.outputs == 0 || scratch.targets.empty()) return;
  if (n >= NO_POSITION) internal_stop("index out of bounds: token longer than the walk positions");
  const std::uint64_t initial = dfa.initial_state;
  if (initial >= dfa.final_outputs.size() || initial >= dfa.state_count)
    internal_stop("index out of bounds: initial state beyond the analysis DFA");
  Walker walker{dfa, token, scratch, scratch.position_walk, n, scratch.outputs};
  walker.prepare();
  // An empty map means that at most one position has targets, kept in the single-target fields.
  if (scratch.target_map.empty()) {
    if (scratch.single_target_position != NO_STATE64)
      walker.add_target(scratch.single_target_position, scratch.single_target_ids);
  } else {
    for (const auto& [p, ids] : scratch.target_map) walker.add_target(p, ids);
  }
  walker.walk_forward(initial);
  walker.walk_backward(initial);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
