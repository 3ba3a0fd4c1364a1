/*
 * Turns each push that is later read back into a direct epsilon edge, then strips the pushes and
 * tidies what is left. A worklist tracks, for each state, which pushes can still be open there and
 * under what weight; a growing weight queues the entry again, and derived edges feed the same
 * worklist, so nested push and read pairs resolve from the inside out. The four steps run in a
 * fixed order: the finality fixpoint needs the push moves still in place, and the pruning needs
 * them gone.
 */
#include "compiler/stages/resolve_negatives/resolve_negatives.hpp"

#include <deque>
#include <string>
#include <variant>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include "compiler/stages/resolve_negatives/finality_fixpoint.hpp"
#include "compiler/stages/resolve_negatives/prune_defaults.hpp"
#include "compiler/stages/resolve_negatives/profile_clock.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/diagnostics.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::Label;
using automata::Nwa;
using automata::NwaState;
using automata::StateId;
using ds::Weight;

bool is_push(Label label) { return static_cast<std::int32_t>(label) < 0; }

// Names one open push: the state it left from and the value it put on the stack. An entry at state
// t under this key says that t can be reached from source with that value still unread.
struct PendingKey {
  StateId source;
  std::uint32_t value;
  friend auto operator<=>(const PendingKey&, const PendingKey&) = default;
};

// Most states see at most one pending push; a map only when a second
// distinct (source, value) arrives. Ordered so the walk order is fixed.
struct PendingOne {
  PendingKey key;
  Weight weight;
};
using PendingMany = absl::btree_map<PendingKey, Weight>;
using PendingNegatives = std::variant<std::monostate, PendingOne, PendingMany>;

struct QueueEntry {
  StateId target;
  PendingKey key;
};

struct IdentityPairHash {
  std::size_t operator()(const std::pair<std::uintptr_t, std::uintptr_t>& k) const {
    platform::MultiplicativeHasher h;
    h.add_word(k.first);
    h.add_word(k.second);
    return h.finish();
  }
};

// Unites w into slot and tells whether slot grew. An unchanged slot returns false, which keeps a
// cycle of epsilon moves from queueing the same entry for ever.
bool accumulate_weight(Weight& slot, Weight w) {
  if (ds::weight_is_empty(w)) return false;
  if (ds::weight_is_empty(slot)) {
    slot = std::move(w);
    return true;
  }
  Weight u = ds::union_two_weights(slot, w);
  if (ds::weight_eq(u, slot)) return false;
  slot = std::move(u);
  return true;
}

Weight path_product(const Weight& w, const Weight& x) {
  if (ds::weight_is_full(w)) return x;
  if (ds::weight_is_full(x)) return w;
  if (w->size() == 1) return ds::weight_intersect_token_set(w->entries().front(), x);
  return ds::intersect_weights(w, x);
}

class Cancellation {
 public:
  explicit Cancellation(Nwa& nwa)
      : states_(nwa.states), n_(states_.size()), pending_(n_), derived_(n_) {}

  // With a push of 5 from state 0 to 1, a read of 5 from 1 to 2 and weights that meet, seed
  // records (0, 5) at state 1 and work derives the edge 0 to 2. A push (9, 7) pending at 0 then
  // moves on to 2 over that edge. Derived edges join the epsilon lists only once the worklist is
  // empty, since work walks those lists.
  void run() {
    seed();
    work();
    append_derived();
  }

 private:
  void seed() {
    for (std::size_t s = 0; s < n_; ++s)
      for (const auto& [label, targets] : states_[s].transitions) {
        if (!is_push(label)) break;  // push labels sort first
        for (const auto& e : targets)
          if (e.target < n_ && !ds::weight_is_empty(e.weight))
            record(e.target, {static_cast<StateId>(s), label & 0x7FFFFFFFu}, e.weight);
      }
  }

  void work() {
    while (!queue_.empty()) {
      // The entry carries no weight: it is read from pending_ at this point, so all growth since
      // it was queued is included.
      QueueEntry entry = queue_.front();
      queue_.pop_front();
      const Weight* found = pending_weight(entry.target, entry.key);
      if (found == nullptr) continue;
      const Weight w = *found;  // records may grow below
      const StateId t = entry.target;
      // record changes pending_ and queue_ but not derived_, so this walk stays valid. read_back
      // may add to derived_[t] when the push began at t, and so must stay outside this loop.
      for (const auto& [k, x] : derived_[t]) {
        Weight p = path_product(w, x);
        if (!ds::weight_is_empty(p)) record(k, entry.key, std::move(p));
      }
      read_back(t, entry.key.value, w, entry.key.source);
      read_back(t, DEFAULT_LABEL, w, entry.key.source);
      for (const auto& e : states_[t].epsilon) {
        if (e.target >= n_) continue;
        Weight p = path_product(w, e.weight);
        if (!ds::weight_is_empty(p)) record(e.target, entry.key, std::move(p));
      }
    }
  }

  void read_back(StateId t, Label label, const Weight& w, StateId source) {
    auto it = states_[t].transitions.find(label);
    if (it == states_[t].transitions.end()) return;
    for (const auto& e : it->second)
      if (e.target < n_) add_cancellation_epsilon(w, source, e.target, e.weight);
  }

  // An edge from s to t2 must carry every push pending at s, whichever comes first: those already
  // there are carried here when the edge grows, later ones in work through derived_[s].
  void add_cancellation_epsilon(const Weight& w, StateId s, StateId t2, const Weight& x) {
    Weight p = path_product(w, x);
    if (ds::weight_is_empty(p)) return;
    auto [it, inserted] = derived_[s].try_emplace(t2, ds::empty_weight());
    if (!accumulate_weight(it->second, std::move(p))) return;
    const Weight e = it->second;
    // Every pending push at s is collected before any is recorded: t2 may be s.
    std::vector<std::pair<PendingKey, Weight>> carried;
    auto carry = [&](const PendingKey& key, const Weight& pending) {
      // When e lies inside pending, the intersection is e itself, so the memoised subset test
      // saves computing it.
      Weight q = within(e, pending) ? e : path_product(pending, e);
      if (!ds::weight_is_empty(q)) carried.emplace_back(key, std::move(q));
    };
    if (auto* one = std::get_if<PendingOne>(&pending_[s])) carry(one->key, one->weight);
    else if (auto* many = std::get_if<PendingMany>(&pending_[s]))
      for (const auto& [key, pending] : *many) carry(key, pending);
    for (auto& [key, q] : carried) record(t2, key, std::move(q));
  }

  bool within(const Weight& a, const Weight& b) {
    auto key = std::make_pair(b.identity(), a.identity());
    auto it = subset_memo_.find(key);
    if (it != subset_memo_.end()) return it->second;
    bool result = ds::weight_is_subset(a, b);
    // Strong handles keep both identities from being reused while the memo lives.
    memo_holds_.push_back(a);
    memo_holds_.push_back(b);
    subset_memo_.emplace(key, result);
    return result;
  }

  const Weight* pending_weight(StateId t, const PendingKey& key) const {
    if (auto* one = std::get_if<PendingOne>(&pending_[t])) return one->key == key ? &one->weight : nullptr;
    if (auto* many = std::get_if<PendingMany>(&pending_[t])) {
      auto it = many->find(key);
      return it == many->end() ? nullptr : &it->second;
    }
    return nullptr;
  }

  // Adds w to what is pending at t for key and queues the pair when the weight grew. Storage goes
  // from nothing to one entry to a map and never back.
  void record(StateId t, const PendingKey& key, Weight w) {
    bool changed = false;
    PendingNegatives& record = pending_[t];
    if (std::holds_alternative<std::monostate>(record)) {
      if (ds::weight_is_empty(w)) return;
      record = PendingOne{key, std::move(w)};
      changed = true;
    } else if (auto* one = std::get_if<PendingOne>(&record)) {
      if (one->key == key) {
        changed = accumulate_weight(one->weight, std::move(w));
      } else {
        if (ds::weight_is_empty(w)) return;
        PendingMany many;
        // The old entry is moved out first, since assigning the map to record destroys the
        // PendingOne that one points into.
        many.emplace(one->key, std::move(one->weight));
        many.emplace(key, std::move(w));
        record = std::move(many);
        changed = true;
      }
    } else {
      auto& many = std::get<PendingMany>(record);
      auto [it, inserted] = many.try_emplace(key, ds::empty_weight());
      changed = accumulate_weight(it->second, std::move(w));
    }
    if (changed) queue_.push_back({t, key});
  }

  void append_derived() {
    for (std::size_t s = 0; s < n_; ++s)
      for (auto& [k, e] : derived_[s])
        if (!ds::weight_is_empty(e)) states_[s].epsilon.push_back({k, std::move(e)});
  }

  // Declared first because n_, pending_ and derived_ are sized from it, and members are
  // initialised in declaration order.
  std::vector<NwaState>& states_;
  const std::size_t n_;
  std::vector<PendingNegatives> pending_;
  // Ordered by target: the derived edges are appended in that order.
  std::vector<absl::btree_map<StateId, Weight>> derived_;
  std::deque<QueueEntry> queue_;
  platform::FlatHashMap<std::pair<std::uintptr_t, std::uintptr_t>, bool, IdentityPairHash> subset_memo_;
  std::vector<Weight> memo_holds_;
};

void remove_pushes(std::vector<NwaState>& states) {
  for (NwaState& state : states)
    absl::erase_if(state.transitions, [](const auto& entry) { return is_push(entry.first); });
}

}  // namespace

void resolve_negatives(Nwa& nwa) {
  ProfileClock clock(compile_profiling_on());
  if (!nwa.states.empty()) Cancellation(nwa).run();
  double cancellation_ms = clock.lap();
  solve_finality_fixpoint(nwa.states);
  double finality_ms = clock.lap();
  remove_pushes(nwa.states);
  double remove_ms = clock.lap();
  prune_default_transitions(nwa.states);
  double prune_ms = clock.lap();
  if (!clock.on()) return;
  platform::profile_line("resolve_negatives",
                         "states=" + std::to_string(nwa.states.size()) +
                             " cancellation_ms=" + platform::format_ms(cancellation_ms) +
                             " finality_ms=" + platform::format_ms(finality_ms) +
                             " remove_negative_ms=" + platform::format_ms(remove_ms) +
                             " prune_defaults_ms=" + platform::format_ms(prune_ms));
}

}  // namespace quarvel::compiler::stages
