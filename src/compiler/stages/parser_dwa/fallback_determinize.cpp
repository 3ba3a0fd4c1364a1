/*
 * Builds the output automaton from a worklist: an output state stands for a subset of (input
 * state, residual weight) pairs, and processing it sorts the moves of its members into per-label
 * buckets that then become edges. scan_member fills the buckets and spreads a member's
 * DEFAULT_LABEL move over the labels where it must still count; emit turns a bucket into one
 * weighted edge and finds or creates the successor. New successors join the back of the worklist
 * until it runs dry. Buckets, intern tables and weight memos are shared by these steps, so one
 * FallbackRun serves one call.
 */
#include "compiler/stages/parser_dwa/fallback_determinize.hpp"

#include <algorithm>
#include <deque>

#include "platform/flat_hash.hpp"

#include "compiler/stages/parser_dwa/determinize_profile.hpp"
#include "compiler/stages/parser_dwa/support_determinize.hpp"
#include "compiler/stages/parser_dwa/template_bundles.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::parser_dwa {

namespace {

using automata::DEFAULT_LABEL;
using automata::Label;
using Subset = std::vector<SubsetEntry>;

// Keeps at most one entry per target in a bucket, which emit relies on when it uses the bucket's
// size to tell a single successor from a real subset. A repeated target has its weights united:
// (4, a) followed by (4, b) leaves (4, a ∪ b).
void add_target_contribution(LabelBucket& bucket, StateId target, Weight weight, DeterminizeProfile* profile) {
  if (ds::weight_is_empty(weight)) return;
  const std::uint64_t before = bucket.size();
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Contribution& c) { return c.target == target; });
  if (it != bucket.end()) {
    it->weight = ds::union_two_weights(it->weight, weight);
    if (profile) ++profile->target_contribution_merges;
  } else {
    bucket.push_back({target, std::move(weight)});
    if (profile) ++profile->target_contribution_pushes;
  }
  if (profile) profile->count_push(before, bucket.size());
}

class FallbackRun {
 public:
  FallbackRun(const Dwa& input, std::span<const FallbackExpansion> expansions, std::uint32_t label_count,
              bool normalize)
      : in_(input), expansions_(expansions), label_count_(label_count), normalize_(normalize) {}

  // Can be called once, since it moves out_ away and leaves the tables filled.
  Dwa run() {
    if (determinize_detail_enabled()) profile_ = &profile_record_;
    check(in_.start_state);
    out_.states.emplace_back();
    out_.start_state = 0;
    Subset start{{in_.start_state, ds::full_weight()}};
    subsets_.emplace(start, 0);
    // The start subset is entered in the table that emit will consult for one-contribution
    // successors in this mode. Without it, an edge back to the start could create a second copy of
    // output state 0.
    if (normalize_)
      full_singletons_.emplace(in_.start_state, 0);
    else
      subsets_by_singleton_.emplace(start, 0);
    worklist_.push_back({0, std::move(start)});
    dense_.resize(label_count_);
    touched_flag_.assign(label_count_, 0);
    while (!worklist_.empty()) {
      // The item is moved out before it is processed, because processing pushes onto the same
      // deque.
      auto [id, subset] = std::move(worklist_.front());
      worklist_.pop_front();
      process(id, subset);
    }
    if (profile_) print_determinize_profile(*profile_, "fallback");
    return std::move(out_);
  }

 private:
  void check(StateId s) const {
    if (s >= in_.states.size()) internal_stop("parser fallback determinization: input state index out of range");
  }
  // A state beyond the end of the span has no expansion; its fallback then reaches just its own
  // listed labels and the output DEFAULT_LABEL edge.
  const FallbackExpansion* expansion(StateId q) const { return q < expansions_.size() ? &expansions_[q] : nullptr; }

  // The id is the size before the append, so ids follow creation order and match the order of the
  // worklist.
  StateId new_state(Subset subset) {
    const auto id = static_cast<StateId>(out_.states.size());
    out_.states.emplace_back();
    subsets_.emplace(subset, id);
    worklist_.push_back({id, std::move(subset)});
    return id;
  }

  // The input state alone is enough as key, because the residual is FULL in this table; the real
  // weight sits on the edge that leads here.
  StateId full_singleton(StateId t) {
    auto it = full_singletons_.find(t);
    if (it != full_singletons_.end()) {
      if (profile_) ++profile_->subset_intern_hits;
      return it->second;
    }
    if (profile_) ++profile_->subset_intern_misses;
    const StateId id = new_state({{t, ds::full_weight()}});
    full_singletons_.emplace(t, id);
    return id;
  }

  LabelBucket& bucket_of(Label l) {
    // The signed cast keeps labels with the top bit set out of the dense table. With label_count_
    // 10, label 3 is dense while label 10 goes to the sparse map.
    if (static_cast<std::int32_t>(l) >= 0 && l < label_count_) {
      if (!touched_flag_[l]) {
        touched_flag_[l] = 1;
        touched_.push_back(l);
      }
      return dense_[l];
    }
    return sparse_[l];
  }

  void process(StateId id, const Subset& subset) {
    // Unlike the other buckets, this one is read but not emptied by the emission below, so it must
    // be cleared for the next state.
    all_bucket_.clear();
    if (profile_) ++profile_->states_processed;
    const std::uint64_t scan = profile_ ? monotonic_ns() : 0;
    std::vector<Weight> products;
    for (const SubsetEntry& m : subset) {
      check(m.state);
      const std::optional<Weight>& f = in_.states[m.state].final_weight;
      if (!f) continue;
      if (profile_) ++profile_->intersection_calls;
      Weight p = ds::intersect_weights_scoped(memos_, m.residual, *f);
      if (ds::weight_is_empty(p)) continue;
      if (profile_) ++profile_->nonempty_intersections;
      products.push_back(std::move(p));
    }
    // The final weight is the union over the members of residual ∩ final weight; an empty result
    // leaves the output state without one.
    Weight final = ds::union_weights(std::span<const Weight>(products.data(), products.size()));
    if (!ds::weight_is_empty(final)) out_.states[id].final_weight = std::move(final);

    // With a single FULL member and no fallback move, intersecting would change no weight and no
    // labels could merge, so the transitions can be copied with their targets renumbered. Legacy
    // mode cannot do this, as its successors keep their weight in the subset.
    if (normalize_ && subset.size() == 1 && ds::weight_is_full(subset[0].residual) &&
        !in_.states[subset[0].state].transitions.contains(DEFAULT_LABEL)) {
      copy_full_singleton(id, subset[0].state);
      return;
    }
    bool fallback = false;
    // The |= does not short-circuit, so the remaining members are still scanned after one has
    // reported a fallback.
    for (const SubsetEntry& m : subset) fallback |= scan_member(m);
    if (profile_) profile_->intersection_scan_ms += elapsed_ms(scan);
    const std::uint64_t labels = profile_ ? monotonic_ns() : 0;
    for (Label l : touched_) {
      touched_flag_[l] = 0;
      // An All expansion is applied here, once the labels touched by the whole subset are known.
      // Say member A falls back to d with All and member B lists label 2 to x: bucket 2 becomes
      // {x, d}, while the untouched labels 0, 1 and 3 need no edge, as the output DEFAULT_LABEL
      // edge already leads to d.
      for (const Contribution& c : all_bucket_) add_target_contribution(dense_[l], c.target, c.weight, nullptr);
      emit(id, l, dense_[l]);
    }
    touched_.clear();
    if (fallback) emit(id, DEFAULT_LABEL, default_bucket_);
    if (!sparse_.empty()) {
      std::vector<Label> sparse_labels;
      for (const auto& [l, b] : sparse_) sparse_labels.push_back(l);
      // Hash map order is not fixed, and emitting may create states, so the labels are sorted to
      // keep the state numbering stable.
      std::sort(sparse_labels.begin(), sparse_labels.end(), automata::LabelLess{});
      for (Label l : sparse_labels) emit(id, l, sparse_[l]);
      sparse_.clear();
    }
    if (profile_) profile_->label_processing_ms += elapsed_ms(labels);
  }

  void copy_full_singleton(StateId id, StateId q) {
    automata::LabelMap<automata::WeightedTarget> moves;
    for (const auto& [label, move] : in_.states[q].transitions) {
      if (profile_) ++profile_->outgoing_transitions_scanned;
      if (ds::weight_is_empty(move.weight)) continue;
      if (profile_) ++profile_->nonempty_intersections;
      check(move.target);
      const StateId target = full_singleton(move.target);
      moves.insert({label, {target, move.weight}});
    }
    // The moves are collected aside and stored last, because full_singleton can grow out_.states
    // and would invalidate a reference into it.
    out_.states[id].transitions = std::move(moves);
  }

  // The member's contributions; true when it has a fallback contribution.
  bool scan_member(const SubsetEntry& m) {
    const auto& moves = in_.states[m.state].transitions;
    for (const auto& [label, move] : moves) {
      if (label == DEFAULT_LABEL) continue;
      if (profile_) {
        ++profile_->outgoing_transitions_scanned;
        ++profile_->intersection_calls;
      }
      Weight p = ds::intersect_weights_scoped(memos_, m.residual, move.weight);
      if (ds::weight_is_empty(p)) continue;
      if (profile_) ++profile_->nonempty_intersections;
      check(move.target);
      add_target_contribution(bucket_of(label), move.target, std::move(p), profile_);
    }
    auto def = moves.find(DEFAULT_LABEL);
    if (def == moves.end()) return false;
    if (profile_) {
      ++profile_->outgoing_transitions_scanned;
      ++profile_->intersection_calls;
    }
    // The fallback move is intersected once, and the product pd is reused for all the labels it is
    // spread over.
    const Weight pd = ds::intersect_weights_scoped(memos_, m.residual, def->second.weight);
    if (ds::weight_is_empty(pd)) return false;
    if (profile_) ++profile_->nonempty_intersections;
    const StateId d = def->second.target;
    check(d);
    add_target_contribution(default_bucket_, d, pd, profile_);
    for (const auto& [label, move] : moves) {
      if (label == DEFAULT_LABEL) continue;
      if (profile_) ++profile_->fallback_labels_expanded, ++profile_->fallback_contrib_entries_duplicated;
      // In the output an explicit label hides DEFAULT_LABEL, so the fallback must be added to the
      // member's own labels. A member with 5 to x and DEFAULT_LABEL to d puts both x and d in
      // bucket 5.
      add_target_contribution(bucket_of(label), d, pd, profile_);
    }
    const FallbackExpansion* x = expansion(m.state);
    if (x && x->kind == FallbackExpansion::Kind::All) {
      if (profile_) profile_->fallback_labels_expanded += label_count_, ++profile_->fallback_contrib_entries_duplicated;
      add_target_contribution(all_bucket_, d, pd, profile_);
    } else if (x && x->kind == FallbackExpansion::Kind::Labels) {
      for (std::size_t w = 0; w < x->bits.size(); ++w)
        for (std::uint64_t bits = x->bits[w]; bits; bits &= bits - 1) {
          // Takes the lowest set bit; the loop header then clears it. Bit 3 of word 1 gives label
          // 1 * 64 + 3 = 67.
          const auto l = static_cast<Label>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
          if (l >= label_count_) internal_stop("parser fallback determinization: expansion label out of range");
          if (profile_) ++profile_->fallback_labels_expanded, ++profile_->fallback_contrib_entries_duplicated;
          add_target_contribution(bucket_of(l), d, pd, profile_);
        }
    }
    return true;
  }

  void emit(StateId cur, Label label, LabelBucket& bucket) {
    LabelBucket c = std::move(bucket);
    // A moved-from vector has an unspecified content, so it is cleared explicitly before the next
    // state reuses the bucket.
    bucket.clear();
    if (c.empty()) return;
    // Ordering by target gives equal sets equal keys, whatever order the members contributed in.
    std::sort(c.begin(), c.end(), [](const Contribution& a, const Contribution& b) { return a.target < b.target; });
    std::vector<Weight> parts;
    for (const Contribution& x : c) parts.push_back(x.weight);
    Weight edge = ds::union_weights(std::span<const Weight>(parts.data(), parts.size()));
    if (ds::weight_is_empty(edge)) return;
    StateId s;
    // Two or more contributions keep their weights in the key: (7, b) and (3, a) give the subset
    // {(3, a), (7, b)} and the edge weight a ∪ b. A single (7, b) in normalized mode instead leads
    // to the shared FULL state of 7 with b on the edge.
    if (c.size() >= 2 || !normalize_) {
      Subset key;
      for (Contribution& x : c) key.push_back({x.target, std::move(x.weight)});
      if (profile_ && key.size() >= 2) ++profile_->subset_key_constructions;
      auto& table = key.size() >= 2 ? subsets_ : subsets_by_singleton_;
      auto found = table.find(key);
      if (found != table.end()) {
        if (profile_) ++profile_->subset_intern_hits;
        s = found->second;
      } else {
        if (profile_) ++profile_->subset_intern_misses;
        if (key.size() == 1) {
          // This is the id that new_state returns just below; the entry is made first because key
          // is moved away there.
          s = static_cast<StateId>(out_.states.size());
          subsets_by_singleton_.emplace(key, s);
        }
        s = new_state(std::move(key));
      }
    } else {
      s = full_singleton(c[0].target);
    }
    // Indexes out_.states only now, after a possible new state has been appended.
    out_.states[cur].transitions.insert_or_assign(label, automata::WeightedTarget{s, std::move(edge)});
  }

  const Dwa& in_;
  std::span<const FallbackExpansion> expansions_;
  std::uint32_t label_count_;
  bool normalize_;
  Dwa out_;
  std::deque<std::pair<StateId, Subset>> worklist_;
  // Receives the new subsets of all sizes, but emit looks up just those with two or more entries
  // here; single ones are found through the two tables below.
  platform::FlatHashMap<Subset, StateId, SubsetKeyHash, SubsetKeyEq> subsets_;
  platform::FlatHashMap<Subset, StateId, SubsetKeyHash, SubsetKeyEq> subsets_by_singleton_;
  platform::FlatHashMap<StateId, StateId> full_singletons_;
  // Lives for the whole run, so products computed for one output state can be reused for later
  // ones.
  ds::ScopedWeightOpCache memos_;
  // Indexed by label. Between states the dense buckets are empty and their flags are 0, which emit
  // and the touched_ loop restore without walking the whole table.
  std::vector<LabelBucket> dense_;
  std::vector<std::uint8_t> touched_flag_;
  std::vector<Label> touched_;
  LabelBucket default_bucket_, all_bucket_;
  platform::FlatHashMap<Label, LabelBucket> sparse_;
  DeterminizeProfile profile_record_;
  DeterminizeProfile* profile_ = nullptr;
};

}  // namespace

Dwa determinize_parser_fallback(const Dwa& input, std::span<const FallbackExpansion> expansions,
                                std::uint32_t label_count, bool normalize) {
  return FallbackRun(input, expansions, label_count, normalize).run();
}

}  // namespace quarvel::compiler::stages::parser_dwa
