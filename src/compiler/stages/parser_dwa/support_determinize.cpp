/*
 * Determinizes a weighted NWA with epsilon moves by subset construction, where each DWA state
 * stands for a list of NWA states with residual weights. Subsets wait in a first-in, first-out
 * worklist; expanding one sorts its weighted moves into a bucket per label, and each bucket
 * becomes at most one transition. Hash maps of known subsets and earlier successors let equal
 * results share a state. Final weights are only noted on the way and are interned together once
 * the worklist is empty. state_supports grows in step with the DWA states, so one index serves
 * both.
 */
#include "compiler/stages/parser_dwa/support_determinize.hpp"

#include <algorithm>
#include <deque>
#include <optional>

#include "platform/flat_hash.hpp"

#include "compiler/stages/parser_dwa/template_bundles.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::parser_dwa {

namespace {

using automata::DEFAULT_LABEL;
using automata::Label;
using ds::Weight;

using EntryList = std::vector<SubsetEntry>;

// The residual enters the hash by its identity, so residuals that compare equal need equal
// identities for the map to find them.
struct SingletonHash {
  std::size_t operator()(const SubsetEntry& e) const {
    platform::MultiplicativeHasher h;
    h.add_word(e.state);
    h.add_word(e.residual.identity());
    return h.finish();
  }
};
struct SingletonEq {
  bool operator()(const SubsetEntry& a, const SubsetEntry& b) const {
    return a.state == b.state && a.residual == b.residual;
  }
};
using WeightList = std::vector<Weight>;
// The order of the list affects the hash, which is why edge_weight sorts its key first.
struct WeightListHash {
  std::size_t operator()(const WeightList& key) const {
    platform::MultiplicativeHasher h;
    for (const Weight& w : key) h.add_word(w.identity());
    return h.finish();
  }
};

// The outcome remembered for one list of contributions: the transition's weight and its target
// state.
struct SuccessorValue {
  Weight edge;
  automata::StateId state;
};

// Serves a single run: run() moves the result out, and the caches and scratch buffers belong to
// that one NWA.
class SupportRun {
 public:
  SupportRun(const automata::Nwa& nwa, std::uint32_t label_count)
      : nwa_(nwa), label_count_(label_count), table_(nwa.states.size()) {}

  SupportDeterminization run() {
    // State 0 exists before the closure is known, so even an NWA without start states gives a DWA
    // with a start, with no moves and an empty support.
    out_.dwa.states.emplace_back();
    out_.dwa.start_state = 0;
    out_.state_supports.emplace_back();
    std::vector<std::pair<automata::StateId, Weight>> seeds;
    for (automata::StateId s : nwa_.starts) {
      check_state(s);
      // A start listed twice is seeded once, since closure expects distinct seed states.
      auto it = std::find_if(seeds.begin(), seeds.end(), [&](const auto& p) { return p.first == s; });
      if (it == seeds.end()) seeds.emplace_back(s, ds::full_weight());
    }
    EntryList start = closure(std::move(seeds));
    if (start.empty()) return std::move(out_);
    for (const SubsetEntry& e : start) out_.state_supports[0].push_back(e.state);
    // A one-entry start goes into both maps, because intern_singleton looks only in singletons_.
    // Without this, a later move back to the same entry would create a second state.
    if (start.size() == 1) singletons_.emplace(start[0], 0);
    subsets_.emplace(start, 0);
    worklist_.push_back({0, std::move(start)});
    dense_.resize(label_count_);
    seen_.assign(label_count_, 0);
    const bool profiling = determinize_detail_enabled();
    if (profiling) profile_ = &profile_record_;
    while (!worklist_.empty()) {
      // The item is moved out and popped before the expansion, which itself appends to the
      // worklist.
      auto [id, entries] = std::move(worklist_.front());
      worklist_.pop_front();
      expand(id, entries);
    }
    intern_final_weights(pending_, nwa_, out_.dwa, profile_);
    if (profile_) {
      profile_->union_cache_hits = union_hits_;
      profile_->union_cache_misses = union_misses_;
      profile_->union_cache_key_len_sum = union_len_sum_;
      profile_->union_cache_key_len_max = union_len_max_;
      profile_->union_cache_ms = union_ms_;
      print_determinize_profile(*profile_, "support");
    }
    return std::move(out_);
  }

 private:
  void check_state(automata::StateId s) const {
    if (s >= nwa_.states.size()) internal_stop("parser support determinization: NWA state index out of range");
  }
  // Without a profile no time is read, and since() yields 0 for the matching call.
  std::uint64_t clock() const { return profile_ ? monotonic_ns() : 0; }
  double since(std::uint64_t start) const { return profile_ ? elapsed_ms(start) : 0.0; }

  // Runs in two phases: first all entries spread their moves over the label buckets, then each
  // bucket is turned into a transition. A label's transition therefore sees the contributions of
  // every entry.
  void expand(automata::StateId id, const EntryList& entries) {
    if (profile_) ++profile_->states_processed;
    PendingFinal final{id, {}};
    // The entry is stored with its full residual; the final weight is not applied to it here.
    for (const SubsetEntry& e : entries)
      if (nwa_.states[e.state].final_weight) final.components.push_back(e);
    if (!final.components.empty()) pending_.push_back(std::move(final));
    current_ = id;
    default_touched_ = false;
    std::uint64_t t = clock();
    for (const SubsetEntry& e : entries)
      for (const auto& [label, moves] : nwa_.states[e.state].transitions)
        for (const automata::WeightedTarget& m : moves) {
          if (profile_) {
            ++profile_->outgoing_transitions_scanned;
            ++profile_->intersection_calls;
          }
          Weight x = ds::intersect_weights_scoped(memos_, e.residual, m.weight);
          if (ds::weight_is_empty(x)) continue;
          if (profile_) ++profile_->nonempty_intersections;
          // The bucket is asked for only after the empty test, so a label without a real
          // contribution is not marked as touched.
          LabelBucket& bucket = bucket_of(label);
          if (profile_) {
            ++profile_->target_contribution_pushes;
            profile_->count_push(bucket.size(), bucket.size() + 1);
          }
          bucket.push_back({m.target, std::move(x)});
        }
    if (profile_) profile_->intersection_scan_ms += since(t);
    t = clock();
    // The order here decides the numbers of new states: parser labels as first met, then the
    // default, then the remaining labels in ascending order. Those are sorted because a hash map
    // gives no dependable order.
    for (Label l : touched_) {
      // Only touched labels are reset, which spares a sweep over all label_count_ flags for each
      // state.
      seen_[l] = 0;
      expand_label(l, dense_[l]);
    }
    touched_.clear();
    if (default_touched_) expand_label(DEFAULT_LABEL, default_bucket_);
    if (!sparse_.empty()) {
      sparse_labels_.clear();
      for (const auto& [label, bucket] : sparse_) sparse_labels_.push_back(label);
      std::sort(sparse_labels_.begin(), sparse_labels_.end());
      for (Label l : sparse_labels_) expand_label(l, sparse_[l]);
      sparse_.clear();
    }
    if (profile_) profile_->label_processing_ms += since(t);
  }

  // Parser labels get a slot in a dense array, the default has its own bucket, and other labels go
  // to a hash map. Use the reference before the next call, as an insertion into the map may move
  // its buckets.
  LabelBucket& bucket_of(Label label) {
    if (static_cast<std::int32_t>(label) >= 0 && label < label_count_) {
      if (!seen_[label]) {
        seen_[label] = 1;
        touched_.push_back(label);
      }
      return dense_[label];
    }
    if (label == DEFAULT_LABEL) {
      default_touched_ = true;
      return default_bucket_;
    }
    return sparse_[label];
  }

  automata::StateId intern_singleton(const SubsetEntry& e) {
    auto it = singletons_.find(e);
    if (it != singletons_.end()) {
      if (profile_) ++profile_->subset_intern_hits;
      return it->second;
    }
    if (profile_) ++profile_->subset_intern_misses;
    const automata::StateId id = push_state({e.state});
    // The entry is recorded in subsets_ as well, as the start subset is, so both maps agree on its
    // state.
    subsets_.emplace(EntryList{e}, id);
    singletons_.emplace(e, id);
    worklist_.push_back({id, EntryList{e}});
    return id;
  }

  automata::StateId push_state(std::vector<automata::StateId> support) {
    const auto id = static_cast<automata::StateId>(out_.dwa.states.size());
    out_.dwa.states.emplace_back();
    out_.state_supports.push_back(std::move(support));
    return id;
  }

  void add_transition(Label label, automata::StateId target, Weight weight) {
    const std::uint64_t t = clock();
    // The state is looked up by index each time, since push_state may have moved the states in
    // memory.
    if (current_ < out_.dwa.states.size())
      out_.dwa.states[current_].transitions.insert_or_assign(label, automata::WeightedTarget{target, std::move(weight)});
    if (profile_) profile_->add_transition_ms += since(t);
  }

  // Merges the contributions in place so that each target appears once, in ascending order. For
  // example, (5,{1}), (3,{2}), (5,{4}) becomes (3,{2}), (5,{1,4}). This fixed order also makes the
  // bucket usable as a key in successor_general.
  void expand_label(Label label, LabelBucket& bucket) {
    if (bucket.empty()) return;
    if (profile_) {
      ++profile_->labels_processed;
      profile_->label_contribs_sum += bucket.size();
      profile_->label_contribs_max = std::max<std::uint64_t>(profile_->label_contribs_max, bucket.size());
    }
    std::uint64_t t = clock();
    std::stable_sort(bucket.begin(), bucket.end(), [](const auto& a, const auto& b) { return a.target < b.target; });
    std::size_t n = 0;
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      if (n > 0 && bucket[n - 1].target == bucket[i].target) {
        bucket[n - 1].weight = ds::union_two_weights(bucket[n - 1].weight, bucket[i].weight);
        if (profile_) ++profile_->target_contribution_merges;
      } else {
        // The index test avoids moving an element onto itself.
        if (n != i) bucket[n] = std::move(bucket[i]);
        ++n;
      }
    }
    bucket.resize(n);
    if (profile_) profile_->contribution_sort_ms += since(t);
    // The targets come from the NWA's moves and must be checked before they index its states
    // below.
    for (const Contribution& c : bucket) check_state(c.target);
    // A lone target without epsilon moves is its own closure, so the successor cache and the
    // closure can both be skipped. Its weight serves as the residual and as the transition weight.
    if (bucket.size() == 1 && nwa_.states[bucket[0].target].epsilon.empty()) {
      t = clock();
      const automata::StateId id = intern_singleton({bucket[0].target, bucket[0].weight});
      if (profile_) profile_->subset_map_lookup_ms += since(t);
      add_transition(label, id, std::move(bucket[0].weight));
      bucket.clear();
      return;
    }
    successor_general(label, bucket);
    bucket.clear();
  }

  // Looks up the contributions as they are before the epsilon closure; a hit saves the union, the
  // closure and the subset lookup. Different lists can still close to the same subset, so a miss
  // goes on to check the known subsets.
  void successor_general(Label label, LabelBucket& bucket) {
    std::uint64_t t = clock();
    key_.clear();
    for (const Contribution& c : bucket) key_.push_back({c.target, c.weight});
    if (profile_) {
      ++profile_->subset_key_constructions;
      profile_->closure_key_ms += since(t);
    }
    t = clock();
    if (!successors_.empty()) {
      auto hit = successors_.find(key_);
      if (profile_) profile_->closure_lookup_ms += since(t);
      if (hit != successors_.end()) {
        if (profile_) ++profile_->closure_cache_hits;
        add_transition(label, hit->second.state, hit->second.edge);
        return;
      }
    }
    if (profile_) ++profile_->closure_cache_misses;
    t = clock();
    Weight edge = edge_weight(bucket);
    if (profile_) profile_->edge_weight_union_ms += since(t);
    if (ds::weight_is_empty(edge)) return;
    t = clock();
    std::vector<std::pair<automata::StateId, Weight>> seeds;
    seeds.reserve(bucket.size());
    for (const Contribution& c : bucket) seeds.emplace_back(c.target, c.weight);
    EntryList entries = closure(std::move(seeds));
    if (profile_) profile_->local_epsilon_closure_miss_ms += since(t);
    if (entries.empty()) return;
    t = clock();
    automata::StateId id;
    // One-entry subsets take the same route as the shortcut in expand_label, so both arrive at the
    // same state.
    if (entries.size() == 1) {
      id = intern_singleton(entries[0]);
    } else {
      if (profile_) ++profile_->subset_key_constructions;
      auto found = subsets_.find(entries);
      if (found != subsets_.end()) {
        if (profile_) ++profile_->subset_intern_hits;
        id = found->second;
      } else {
        if (profile_) ++profile_->subset_intern_misses;
        std::vector<automata::StateId> support;
        for (const SubsetEntry& e : entries) support.push_back(e.state);
        id = push_state(std::move(support));
        // The map takes a copy, because the entries themselves move into the worklist on the next
        // line.
        subsets_.emplace(entries, id);
        worklist_.push_back({id, std::move(entries)});
      }
    }
    if (profile_) profile_->subset_map_lookup_ms += since(t);
    // The edge is copied into the cache before it is moved into the transition. key_ still holds
    // this bucket's list, as nothing in between rebuilds it.
    successors_.insert_or_assign(key_, SuccessorValue{edge, id});
    add_transition(label, id, std::move(edge));
  }

  // Unites the contributions, with a cache keyed by the distinct weights. Weights a, b, a give the
  // key a, b, whatever order they came in.
  Weight edge_weight(const LabelBucket& bucket) {
    absl::InlinedVector<Weight, 8> collected;
    for (const Contribution& c : bucket) {
      // FULL already covers every other weight, so the rest need not be looked at.
      if (ds::weight_is_full(c.weight)) return ds::full_weight();
      if (!ds::weight_is_empty(c.weight)) collected.push_back(c.weight);
    }
    if (collected.empty()) return ds::empty_weight();
    if (collected.size() == 1) return collected[0];
    const std::uint64_t t = clock();
    std::sort(collected.begin(), collected.end(),
              [](const Weight& a, const Weight& b) { return a.identity() < b.identity(); });
    // Sorting by identity has put equal weights side by side, which unique needs in order to
    // remove them.
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
    union_len_sum_ += collected.size();
    union_len_max_ = std::max<std::uint64_t>(union_len_max_, collected.size());
    if (collected.size() == 1) return collected[0];
    WeightList key(collected.begin(), collected.end());
    if (!unions_.empty()) {
      auto hit = unions_.find(key);
      if (hit != unions_.end()) {
        ++union_hits_;
        union_ms_ += since(t);
        return hit->second;
      }
    }
    ++union_misses_;
    Weight w = ds::union_weights(std::span<const Weight>(key.data(), key.size()));
    unions_.emplace(std::move(key), w);
    union_ms_ += since(t);
    return w;
  }

  // The weighted epsilon closure of the seeds, as entries ascending by state
  // with non-empty residuals.
  EntryList closure(std::vector<std::pair<automata::StateId, Weight>> seeds) {
    EntryList out;
    // This index is used without a check, because run() and expand_label have checked the seeds
    // before calling.
    if (seeds.size() == 1 && nwa_.states[seeds[0].first].epsilon.empty()) {
      if (!ds::weight_is_empty(seeds[0].second)) out.push_back({seeds[0].first, std::move(seeds[0].second)});
      return out;
    }
    for (auto& [s, w] : seeds) {
      check_state(s);
      // The weight is assigned, not united, so a repeated seed would overwrite the earlier one.
      // run() and expand_label both pass distinct states.
      table_[s] = std::move(w);
      queue_.push_back(s);
      touched_states_.push_back(s);
    }
    while (!queue_.empty()) {
      const automata::StateId s = queue_.front();
      queue_.pop_front();
      if (!table_[s]) continue;
      // A copy is needed: an epsilon move back to s may replace this slot while the loop still
      // uses the weight.
      const Weight r = *table_[s];
      for (const automata::WeightedTarget& e : nwa_.states[s].epsilon) {
        check_state(e.target);
        Weight x = ds::intersect_weights(r, e.weight);
        if (ds::weight_is_empty(x)) continue;
        std::optional<Weight>& slot = table_[e.target];
        if (!slot) {
          slot = std::move(x);
          queue_.push_back(e.target);
          touched_states_.push_back(e.target);
        } else if (!ds::weight_is_subset(x, *slot)) {
          slot = ds::union_two_weights(*slot, x);
          queue_.push_back(e.target);
        }
      }
    }
    for (automata::StateId s : touched_states_) {
      // Emptying the slot as it is read leaves the table blank for the next closure, without
      // clearing all NWA states.
      std::optional<Weight> w = std::exchange(table_[s], std::nullopt);
      if (w && !ds::weight_is_empty(*w)) out.push_back({s, std::move(*w)});
    }
    touched_states_.clear();
    // Subsets are compared entry by entry, so equal ones need the same order to be recognised.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.state < b.state; });
    return out;
  }

  const automata::Nwa& nwa_;
  std::uint32_t label_count_;
  SupportDeterminization out_;
  platform::FlatHashMap<EntryList, automata::StateId, SubsetKeyHash, SubsetKeyEq> subsets_;
  platform::FlatHashMap<SubsetEntry, automata::StateId, SingletonHash, SingletonEq> singletons_;
  // Keyed by merged contributions before the closure, unlike subsets_, whose keys are closed entry
  // lists.
  platform::FlatHashMap<EntryList, SuccessorValue, SubsetKeyHash, SubsetKeyEq> successors_;
  platform::FlatHashMap<WeightList, Weight, WeightListHash> unions_;
  std::uint64_t union_hits_ = 0, union_misses_ = 0, union_len_sum_ = 0, union_len_max_ = 0;
  double union_ms_ = 0;
  std::deque<std::pair<automata::StateId, EntryList>> worklist_;
  automata::StateId current_ = 0;
  // One slot per NWA state, filled only while closure runs.
  std::vector<std::optional<Weight>> table_;
  std::deque<automata::StateId> queue_;
  std::vector<automata::StateId> touched_states_;
  EntryList key_;
  ds::ScopedWeightOpCache memos_;
  std::vector<LabelBucket> dense_;
  std::vector<std::uint8_t> seen_;
  std::vector<Label> touched_;
  LabelBucket default_bucket_;
  bool default_touched_ = false;
  platform::FlatHashMap<Label, LabelBucket> sparse_;
  std::vector<Label> sparse_labels_;
  std::vector<PendingFinal> pending_;
  DeterminizeProfile profile_record_;
  // Null unless detailed profiling is on; otherwise it points to profile_record_.
  DeterminizeProfile* profile_ = nullptr;
};

}  // namespace

// Adds the length and then each entry in order, in line with SubsetKeyEq, which also depends on
// order.
std::size_t SubsetKeyHash::operator()(const std::vector<SubsetEntry>& key) const {
  platform::MultiplicativeHasher h;
  h.add_word(key.size());
  for (const SubsetEntry& e : key) {
    h.add_word(e.state);
    h.add_word(e.residual.identity());
  }
  return h.finish();
}

bool SubsetKeyEq::operator()(const std::vector<SubsetEntry>& a, const std::vector<SubsetEntry>& b) const {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.state == y.state && x.residual == y.residual;
         });
}

SupportDeterminization determinize_parser_support(const automata::Nwa& nwa, std::uint32_t label_count) {
  return SupportRun(nwa, label_count).run();
}

}  // namespace quarvel::compiler::stages::parser_dwa
