/*
 * Refines a labelling of states until the members of each block have equal signatures, built from
 * edge bytes and names of target configurations. The constructor turns labels into blocks, maps
 * states to the configurations holding them and configurations to the states stepping into them,
 * and names the configurations. run() then works through a queue: a first visit signs a whole
 * block, a later one just its dirty states. Groups that leave get new labels, and propagate()
 * renames the configurations holding moved states and queues the blocks stepping into them.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/signature_groups.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Signature = std::vector<std::uint32_t>;

struct SignatureGroup {
  Signature signature;
  std::vector<std::uint32_t> states;
};

// Groups in order of first appearance.
class GroupTable {
 public:
  void add(const Signature& signature, std::uint32_t state) {
    // The group count is the candidate index, so a fresh signature maps to the slot that push_back
    // fills next. With two groups stored, a third signature gets index 2.
    auto [it, fresh] = index_.try_emplace(signature, static_cast<std::uint32_t>(groups_.size()));
    if (fresh) groups_.push_back({signature, {}});
    groups_[it->second].states.push_back(state);
  }
  std::vector<SignatureGroup>& groups() { return groups_; }

 private:
  platform::FlatHashMap<Signature, std::uint32_t> index_;
  std::vector<SignatureGroup> groups_;
};

// The largest group; on a tie the later one.
std::size_t largest_group(const std::vector<SignatureGroup>& groups) {
  // Expects at least one group; both callers rule out an empty list first. Sizes 3, 5, 5 give
  // index 2.
  std::size_t best = 0;
  for (std::size_t i = 1; i < groups.size(); ++i)
    if (groups[i].states.size() >= groups[best].states.size()) best = i;
  return best;
}

template <typename T>
void sort_distinct(T& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

class SignatureRefiner {
 public:
  // Labels are copied because splits rewrite them; configurations and edges stay views and must
  // outlive the object. The build steps depend on their order: dependents and names both need the
  // member sets.
  SignatureRefiner(std::span<const std::uint32_t> initial_labels, std::span<const std::uint32_t> config_by_state,
                   std::span<const Configuration> configurations, std::span<const std::uint64_t> state_of_member,
                   const std::vector<std::uint8_t>* mask, std::span<const std::uint32_t> edge_offsets,
                   std::span<const ByteEdge> edges)
      : labels_(initial_labels.begin(), initial_labels.end()),
        config_by_state_(config_by_state),
        configurations_(configurations),
        edge_offsets_(edge_offsets),
        edges_(edges) {
    build_blocks();
    build_member_states(state_of_member, mask);
    build_dependents();
    name_configurations();
  }

  // Called on an rvalue because it moves labels_ out at the end. The loop ends since blocks are
  // queued again only after a split, and there can be no more splits than states.
  std::vector<std::uint32_t> run() && {
    for (std::uint32_t b = 0; b < blocks_.size(); ++b)
      if (blocks_[b].size() >= 2) enqueue(b);
    while (!queue_.empty()) {
      const std::uint32_t u = queue_.front();
      queue_.pop_front();
      // Cleared before the visit so that propagate() can queue this same block again when its
      // split changes what its own members step into.
      queued_[u] = 0;
      if (blocks_[u].size() < 2) {
        pending_[u].clear();
        continue;
      }
      changed_.clear();
      if (!block_signature_[u]) {
        visit_first(u);
      } else {
        visit_later(u);
      }
      propagate();
    }
    return std::move(labels_);
  }

 private:
  std::uint32_t config_of(std::uint32_t state) const {
    if (state >= config_by_state_.size()) nfa_index_out_of_range(state, config_by_state_.size());
    const std::uint32_t c = config_by_state_[state];
    if (c >= configurations_.size()) nfa_index_out_of_range(c, configurations_.size());
    return c;
  }

  std::span<const ByteEdge> edges_of(std::uint32_t c) const {
    // Widening before the addition keeps the largest 32-bit id from wrapping to 0 where size_t is
    // wider. The offsets need one entry more than there are configurations; equal neighbours give
    // an empty span.
    if (std::size_t{c} + 1 >= edge_offsets_.size()) nfa_index_out_of_range(std::size_t{c} + 1, edge_offsets_.size());
    const std::uint32_t lo = edge_offsets_[c], hi = edge_offsets_[c + 1];
    if (hi > edges_.size()) nfa_index_out_of_range(hi, edges_.size());
    if (lo > hi) nfa_index_out_of_range(lo, hi);
    return edges_.subspan(lo, hi - lo);
  }

  const absl::InlinedVector<std::uint32_t, 4>& members_of(std::uint32_t c) const {
    if (c >= member_states_.size()) nfa_index_out_of_range(c, member_states_.size());
    return member_states_[c];
  }

  void build_blocks() {
    std::uint32_t largest = 0;
    for (std::uint32_t l : labels_) largest = std::max(largest, l);
    // Labels serve directly as block indexes, so gaps become empty blocks: labels 0, 3, 3 make
    // four blocks, 1 and 2 empty, and the first split opens block 4.
    blocks_.resize(std::size_t{largest} + 1);
    position_.resize(labels_.size());
    for (std::uint32_t s = 0; s < labels_.size(); ++s) {
      position_[s] = static_cast<std::uint32_t>(blocks_[labels_[s]].size());
      blocks_[labels_[s]].push_back(s);
    }
    block_signature_.resize(blocks_.size());
    pending_.resize(blocks_.size());
    queued_.assign(blocks_.size(), 0);
    dirty_.assign(labels_.size(), 0);
  }

  void build_member_states(std::span<const std::uint64_t> state_of_member, const std::vector<std::uint8_t>* mask) {
    member_states_.resize(configurations_.size());
    for (std::size_t c = 0; c < configurations_.size(); ++c) {
      auto& states = member_states_[c];
      for (std::uint32_t m : configurations_[c]) {
        if (mask != nullptr) {
          if (m >= mask->size()) nfa_index_out_of_range(m, mask->size());
          if ((*mask)[m] == 0) continue;
        }
        if (m >= state_of_member.size()) nfa_index_out_of_range(m, state_of_member.size());
        const std::uint64_t s = state_of_member[m];
        if (s >= labels_.size()) nfa_index_out_of_range(s, labels_.size());
        states.push_back(static_cast<std::uint32_t>(s));
      }
      // Several raw members may stand for one state; without this step the state would list the
      // configuration more than once in configurations_of_state_.
      sort_distinct(states);
    }
  }

  // Two hops instead of their product: a moved state renames the
  // configurations holding it, and only a configuration whose name changed
  // sends the states stepping into it to be signed again.
  void build_dependents() {
    configurations_of_state_.resize(labels_.size());
    for (std::uint32_t c = 0; c < member_states_.size(); ++c)
      for (std::uint32_t x : member_states_[c]) configurations_of_state_[x].push_back(c);
    states_into_.resize(configurations_.size());
    for (std::uint32_t o = 0; o < labels_.size(); ++o) {
      const std::uint32_t c = config_of(o);
      // sign() returns before reading edges in this case, so no rename can affect such a state.
      if (member_states_[c].empty()) continue;
      for (const ByteEdge& e : edges_of(c)) {
        std::vector<std::uint32_t>& into = states_into_[e.target];
        // States come in ascending order, so a duplicate of o can only be the last entry. A state
        // reaching one target on bytes 97 and 98 is entered once.
        if (!members_of(e.target).empty() && (into.empty() || into.back() != o)) into.push_back(o);
      }
    }
    renaming_.assign(configurations_.size(), 0);
  }

  // A configuration's name stands for the set of its members' labels: equal
  // names, equal sets, so signatures compare names instead of the sets.
  bool rename(std::uint32_t c) {
    // Labels 4, 2, 4 give the key {2, 4}. Entries of names_ are never removed, so a name keeps its
    // meaning for the whole run and stored block signatures stay comparable.
    name_key_.clear();
    for (std::uint32_t x : member_states_[c]) name_key_.push_back(labels_[x]);
    sort_distinct(name_key_);
    const std::uint32_t name =
        names_.try_emplace(name_key_, static_cast<std::uint32_t>(names_.size())).first->second;
    const bool changed = name != name_[c];
    name_[c] = name;
    return changed;
  }

  void name_configurations() {
    name_.assign(configurations_.size(), NO_NAME);
    for (std::uint32_t c = 0; c < configurations_.size(); ++c)
      if (!member_states_[c].empty()) rename(c);
  }

  void sign(std::uint32_t s, Signature& out) const {
    out.clear();
    const std::uint32_t c = config_of(s);
    if (member_states_[c].empty()) return;
    // Room for every edge is made once and written by index: this runs for
    // every state of every pass, and a push per entry is only as cheap as
    // the compiler's choice to inline it, which other code of this unit sways.
    const std::span<const ByteEdge> edges = edges_of(c);
    out.resize(2 * edges.size());
    std::size_t n = 0;
    // Pairs follow the stored edge order and are compared as a sequence. With byte 97 going to a
    // configuration named 5 and byte 98 to one without counted members, the result is 98, 5.
    for (const ByteEdge& e : edges) {
      if (members_of(e.target).empty()) continue;
      out[n++] = std::uint32_t{e.byte} + 1;
      out[n++] = name_[e.target];
    }
    out.resize(n);
  }

  void enqueue(std::uint32_t b) {
    if (queued_[b]) return;
    queued_[b] = 1;
    queue_.push_back(b);
  }

  void place_members(std::uint32_t b) {
    for (std::uint32_t i = 0; i < blocks_[b].size(); ++i) position_[blocks_[b][i]] = i;
  }

  // Gives the group the next free label and records its states for propagate(). The vectors
  // indexed by block must grow together here. The block is not queued: its states were just signed
  // alike, so it waits until a name they use changes.
  void open_block(SignatureGroup group) {
    const auto b = static_cast<std::uint32_t>(blocks_.size());
    for (std::uint32_t s : group.states) {
      labels_[s] = b;
      changed_.push_back(s);
    }
    blocks_.push_back(std::move(group.states));
    place_members(b);
    block_signature_.push_back(std::move(group.signature));
    pending_.emplace_back();
    queued_.push_back(0);
  }

  // The chosen group keeps the block; the first group takes the chosen one's
  // place in the order the others open in.
  void keep_and_split(std::uint32_t u, std::vector<SignatureGroup>& groups, std::size_t keep) {
    std::swap(groups[0], groups[keep]);
    block_signature_[u] = std::move(groups[0].signature);
    blocks_[u] = std::move(groups[0].states);
    place_members(u);
    for (std::size_t i = 1; i < groups.size(); ++i) open_block(std::move(groups[i]));
  }

  void visit_first(std::uint32_t u) {
    GroupTable table;
    Signature signature;
    for (std::uint32_t s : blocks_[u]) {
      sign(s, signature);
      table.add(signature, s);
    }
    std::vector<SignatureGroup>& groups = table.groups();
    if (groups.empty()) internal_stop("nonempty block has a signature group");
    keep_and_split(u, groups, largest_group(groups));
  }

  // Fills the gap with the last member, so removal takes constant time but does not keep the
  // member order. position_[s] is stale until open_block() sets it.
  void remove_member(std::uint32_t u, std::uint32_t s) {
    std::vector<std::uint32_t>& members = blocks_[u];
    const std::uint32_t at = position_[s];
    members[at] = members.back();
    position_[members[at]] = at;
    members.pop_back();
  }

  void visit_later(std::uint32_t u) {
    const std::vector<std::uint32_t> pending = std::exchange(pending_[u], {});
    GroupTable table;
    Signature signature;
    std::size_t moved = 0;
    for (std::uint32_t x : pending) {
      if (!dirty_[x] || labels_[x] != u) continue;
      dirty_[x] = 0;
      sign(x, signature);
      if (signature == *block_signature_[u]) continue;
      table.add(signature, x);
      ++moved;
    }
    std::vector<SignatureGroup>& groups = table.groups();
    if (groups.empty()) return;
    // No member matches the stored signature any more, so the largest group takes over the block.
    // Otherwise the matching members keep it whatever their number: with 10 members and 7 moved,
    // the other 3 stay.
    if (moved == blocks_[u].size()) {
      keep_and_split(u, groups, largest_group(groups));
      return;
    }
    for (SignatureGroup& group : groups) {
      // Removal reads the positions of the states in u, which open_block() overwrites, so it comes
      // first.
      for (std::uint32_t s : group.states) remove_member(u, s);
      open_block(std::move(group));
    }
  }

  // Runs once the visit has settled the labels. Each affected configuration is collected once and
  // renamed from those labels, and labels_[d] gives the block d is in now, so its entry reaches
  // the right pending list.
  void propagate() {
    for (std::uint32_t x : changed_)
      for (std::uint32_t c : configurations_of_state_[x]) {
        if (renaming_[c] != 0) continue;
        renaming_[c] = 1;
        renamed_.push_back(c);
      }
    for (std::uint32_t c : renamed_) {
      renaming_[c] = 0;
      if (!rename(c)) continue;
      for (std::uint32_t d : states_into_[c]) {
        const std::uint32_t m = labels_[d];
        // Three cases need no entry: a lone state cannot split, a block without a signature still
        // awaits visit_first(), which signs all its members, and a dirty state is already pending.
        if (blocks_[m].size() < 2 || !block_signature_[m] || dirty_[d]) continue;
        dirty_[d] = 1;
        pending_[m].push_back(d);
        enqueue(m);
      }
    }
    renamed_.clear();
  }

  static constexpr std::uint32_t NO_NAME = 0xffffffffu;

  std::vector<std::uint32_t> labels_;
  std::span<const std::uint32_t> config_by_state_;
  std::span<const Configuration> configurations_;
  std::span<const std::uint32_t> edge_offsets_;
  std::span<const ByteEdge> edges_;

  std::vector<absl::InlinedVector<std::uint32_t, 4>> member_states_;
  std::vector<std::vector<std::uint32_t>> configurations_of_state_;
  std::vector<std::vector<std::uint32_t>> states_into_;  // per configuration
  std::vector<std::uint32_t> name_;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> names_;
  std::vector<std::uint32_t> name_key_;
  std::vector<std::uint8_t> renaming_;
  std::vector<std::uint32_t> renamed_;
  std::vector<std::vector<std::uint32_t>> blocks_;
  // Index of each state within its block, so that remove_member() need not search.
  std::vector<std::uint32_t> position_;
  // Unset until the first visit; afterwards the signature shared by the members that are not
  // dirty.
  std::vector<std::optional<Signature>> block_signature_;
  std::vector<std::vector<std::uint32_t>> pending_;
  std::vector<std::uint8_t> dirty_, queued_;
  std::deque<std::uint32_t> queue_;
  std::vector<std::uint32_t> changed_;
};

}  // namespace

std::vector<std::uint32_t> refine_signature_groups(std::span<const std::uint32_t> initial_labels,
                                                   std::span<const std::uint32_t> config_by_state,
                                                   std::span<const Configuration> configurations,
                                                   std::span<const std::uint64_t> state_of_member,
                                                   const std::vector<std::uint8_t>* mask,
                                                   std::span<const std::uint32_t> edge_offsets,
                                                   std::span<const ByteEdge> edges) {
  // Fewer than two states cannot be split; the labels come back as given and the other inputs are
  // not checked.
  if (initial_labels.size() < 2) return {initial_labels.begin(), initial_labels.end()};
  return SignatureRefiner(initial_labels, config_by_state, configurations, state_of_member, mask, edge_offsets, edges)
      .run();
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
