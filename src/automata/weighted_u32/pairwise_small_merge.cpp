/*
 * Sorts candidate states into groups by greedy first fit and returns one group number per
 * candidate, in input order. The merge function builds one compatibility object over the caller's
 * DWA, supports, classes and productive lists, then tests each new candidate against the members
 * of a group until one refuses. That test tries label targets and cheap equalities first and
 * compares weights on the overlap of two supports only when those leave the answer open. The
 * object holds references and spans, so the caller's data must stay in place during the call. A
 * separate helper reads two profiling settings.
 */
#include "automata/weighted_u32/pairwise_small_merge.hpp"

#include <absl/container/inlined_vector.h>

#include <optional>
#include <string>

#include "automata/weighted_u32/internal/support_overlap.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using Overlap = internal::SupportOverlap;

class Compatibility {
 public:
  Compatibility(const Dwa& dwa, std::span<const Weight> supports, std::span<const std::uint32_t> state_class,
                const ProductiveLists& productive)
      : dwa_(dwa), supports_(supports), classes_(state_class), productive_(productive) {}

  // A clash of coloured targets rejects the pair even when the supports are disjoint. After that
  // test, disjoint supports or equal weights accept at once, and only the remaining pairs pay for
  // building the overlap.
  bool operator()(StateId v, StateId u) const {
    const Weight &sv = support(v), &su = support(u);
    const auto &tv = list(v), &tu = list(u);
    // The target pass needs no weight walk, so it runs before the support
    // test whose answer it does not depend on.
    if (!targets_agree(tv, tu)) return false;
    if (ds::weights_disjoint(sv, su)) return true;
    // These subscripts have no bounds test of their own: list() has already stopped on a v or u
    // beyond dwa_.states.
    const auto &fv = dwa_.states[v].final_weight, &fu = dwa_.states[u].final_weight;
    if (same_final(fv, fu) && same_transitions(tv, tu)) return true;
    Overlap m(sv, su);
    if (fv.has_value() != fu.has_value()) {
      // With only one state final, the pair still fits if that final weight has nothing on the
      // overlap.
      if (!m.misses(fv ? *fv : *fu)) return false;
    } else if (fv && !m.agree(*fv, *fu)) {
      return false;
    }
    return transitions_agree_on(tv, tu, m);
  }

 private:
  const Weight& support(StateId s) const {
    if (s >= supports_.size()) index_out_of_range("support", s, supports_.size());
    return supports_[s];
  }
  const std::vector<ProductiveTransition>& list(StateId s) const {
    if (s >= productive_.size()) index_out_of_range("productive list", s, productive_.size());
    if (s >= dwa_.states.size()) index_out_of_range("state", s, dwa_.states.size());
    return productive_[s];
  }
  [[noreturn]] static void index_out_of_range(const char* what, std::uint64_t i, std::uint64_t n) {
    internal_stop(std::string("pairwise_small_merge: index out of range: ") + what + " " + std::to_string(i) +
                  " of " + std::to_string(n));
  }

  bool present(StateId target) const { return target < dwa_.states.size(); }
  // NO_CLASS stands for an uncoloured target, which is a class of its own.
  std::uint32_t class_of(StateId target) const { return target < classes_.size() ? classes_[target] : NO_CLASS; }

  // Calls `both(x, y)` for labels on both lists and `one(x)` for labels on
  // one list only, in ascending signed label order, until one returns false.
  template <class Both, class One>
  static bool walk(const std::vector<ProductiveTransition>& a, const std::vector<ProductiveTransition>& b,
                   Both&& both, One&& one) {
    // Merges two lists that must already be in LabelLess order. Labels 1, 3 against 2, 3 give
    // one(1), one(2), both(3, 3); `one` is not told which list its argument came from.
    std::size_t i = 0, j = 0;
    LabelLess less;
    while (i < a.size() || j < b.size()) {
      if (j >= b.size() || (i < a.size() && less(a[i].label, b[j].label))) {
        if (!one(a[i++])) return false;
      } else if (i >= a.size() || less(b[j].label, a[i].label)) {
        if (!one(b[j++])) return false;
      } else {
        if (!both(a[i++], b[j++])) return false;
      }
    }
    return true;
  }

  bool targets_agree(const std::vector<ProductiveTransition>& a, const std::vector<ProductiveTransition>& b) const {
    return walk(
        a, b,
        [&](const ProductiveTransition& x, const ProductiveTransition& y) {
          if (!present(x.target) || !present(y.target)) return true;
          std::uint32_t cx = class_of(x.target), cy = class_of(y.target);
          if (cx == NO_CLASS || cy == NO_CLASS || cx == cy) return true;
          // Different classes are tolerated only when neither transition carries weight. With
          // classes 4 and 7, a single non-empty weight rejects the pair.
          return ds::weight_is_empty(x.weight) && ds::weight_is_empty(y.weight);
        },
        [](const ProductiveTransition&) { return true; });
  }

  static bool same_final(const std::optional<Weight>& a, const std::optional<Weight>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || ds::weight_eq(*a, *b);
  }

  static bool same_transitions(const std::vector<ProductiveTransition>& a, const std::vector<ProductiveTransition>& b) {
    // Equal lengths let one index serve both lists. Targets are not compared here, because
    // operator() runs targets_agree first.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].label != b[i].label || !ds::weight_eq(a[i].weight, b[i].weight)) return false;
    }
    return true;
  }

  bool transitions_agree_on(const std::vector<ProductiveTransition>& a, const std::vector<ProductiveTransition>& b,
                            const Overlap& m) const {
    return walk(
        a, b,
        [&](const ProductiveTransition& x, const ProductiveTransition& y) {
          // A transition whose target lies outside the state table counts as absent, so the weight
          // on the other side must miss the overlap.
          if (!present(x.target)) return !present(y.target) || m.misses(y.weight);
          if (!present(y.target)) return m.misses(x.weight);
          if (ds::weight_eq(x.weight, y.weight)) return true;
          bool dx = m.misses(x.weight), dy = m.misses(y.weight);
          // If one weight misses the overlap and the other meets it, the states differ there; if
          // both miss it, the label does not matter.
          if (dx || dy) return dx && dy;
          return m.agree(x.weight, y.weight) && class_of(x.target) == class_of(y.target);
        },
        [&](const ProductiveTransition& x) { return !present(x.target) || m.misses(x.weight); });
  }

  const Dwa& dwa_;
  std::span<const Weight> supports_;
  std::span<const std::uint32_t> classes_;
  const ProductiveLists& productive_;
};

}  // namespace

std::vector<std::uint64_t> pairwise_small_merge(const Dwa& dwa, std::span<const std::uint64_t> candidates,
                                                std::span<const Weight> supports,
                                                std::span<const std::uint32_t> state_class,
                                                const ProductiveLists& productive) {
  Compatibility compatible(dwa, supports, state_class, productive);
  std::vector<absl::InlinedVector<StateId, 16>> groups;
  std::vector<std::uint64_t> result;
  result.reserve(candidates.size());
  for (std::uint64_t candidate : candidates) {
    auto v = static_cast<StateId>(candidate);
    // groups.size() means "no group found yet"; it is also the index the new group gets if none
    // accepts v.
    std::size_t chosen = groups.size();
    for (std::size_t g = 0; g < groups.size() && chosen == groups.size(); ++g) {
      bool all = true;
      for (StateId u : groups[g]) {
        if (!compatible(v, u)) {
          all = false;
          break;
        }
      }
      if (all) chosen = g;
    }
    if (chosen == groups.size()) groups.emplace_back();
    groups[chosen].push_back(v);
    // If the second candidate refuses the first and the third accepts the first, the result is 0,
    // 1, 0.
    result.push_back(chosen);
  }
  return result;
}

bool compile_profile_enabled() {
  return platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
         platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY");
}

}  // namespace quarvel::automata::weighted_u32
