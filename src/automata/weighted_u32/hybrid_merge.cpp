// The merge decision of one height of weighted DWA minimization: small
// heights go to the pairwise merge; larger ones are split into exact classes
// (states alike in final weight, labels, target classes and weights, which
// always merge), and the classes go to the strategy their shape calls for.
#include "platform/flat_hash.hpp"

#include <limits>
#include <string>

#include "automata/weighted_u32/internal/profile_clock.hpp"
#include "automata/weighted_u32/merge_strategies.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "automata/weighted_u32/pairwise_small_merge.hpp"
#include "ds/weight_caches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using internal::Clock;
using internal::Stopwatch;

constexpr std::uint64_t POINTWISE_WORK_LIMIT = 8192;
constexpr std::size_t POINTWISE_CLASS_COUNT = 65;
// Inclusive: 64 candidates still go to the pairwise merge, 65 do not.
constexpr std::size_t PAIRWISE_CANDIDATES = 64;
// Serves both as the ceiling of the counters and as the mark of a class that has no representative
// yet.
constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

// The test subtracts instead of adding, so it cannot wrap itself. Once a sum reaches SATURATED it
// stays there, which lets one FULL weight dominate a total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > SATURATED - b ? SATURATED : a + b; }
using internal::count;

// Hashes each candidate to a signature, then compares in full only the candidates whose signatures
// match, so a hash collision costs time but never joins different states. Holds a reference and a
// view, so the DWA and the class table must outlive it.
class ExactPartition {
 public:
  ExactPartition(const Dwa& dwa, std::span<const std::uint32_t> state_class) : dwa_(dwa), classes_(state_class) {}

  // One class id per candidate position, dense from 0: signatures in order
  // of first appearance, and within one signature the exact classes in order
  // of creation, so the numbering follows the candidate order only.
  std::vector<std::uint64_t> classify(std::span<const std::uint64_t> candidates, std::uint64_t& classes) {
    // The positions of one signature are chained in candidate order (one
    // link per candidate rather than one list per signature).
    constexpr std::size_t END = std::numeric_limits<std::size_t>::max();
    // Maps a signature to its index in `head` and `tail`. It is only looked up, never iterated, so
    // its internal order cannot leak into the class numbers.
    platform::FlatHashMap<std::uint64_t, std::size_t> key_of;
    std::vector<std::size_t> head, tail, next(candidates.size(), END);
    key_of.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto [it, inserted] = key_of.try_emplace(signature(state(candidates[i])), head.size());
      if (inserted) {
        head.push_back(i);
        tail.push_back(i);
      } else {
        // The old tail must be linked before it is replaced. Positions 0, 2 and 5 with one
        // signature give head 0, next[0] = 2, next[2] = 5, and next[5] stays END.
        next[tail[it->second]] = i;
        tail[it->second] = i;
      }
    }
    std::vector<std::uint64_t> exact(candidates.size(), 0);
    classes = 0;
    // The first position of each class within the current signature. Usually one is enough; if a
    // chain starting at base 3 holds two unlike states, they get classes 3 and 4 and the next
    // signature starts at 5.
    std::vector<std::size_t> firsts;
    for (std::size_t first : head) {
      firsts.clear();
      std::uint64_t base = classes;
      for (std::size_t i = first; i != END; i = next[i]) {
        std::size_t k = 0;
        while (k < firsts.size() && !alike(state(candidates[i]), state(candidates[firsts[k]]))) ++k;
        if (k == firsts.size()) firsts.push_back(i);
        exact[i] = base + k;
      }
      classes += firsts.size();
    }
    return exact;
  }

 private:
  const DwaState& state(std::uint64_t s) const {
    if (s >= dwa_.states.size()) {
      internal_stop("weighted_dwa_minimize_hybrid: candidate " + std::to_string(s) + " outside the DWA");
    }
    return dwa_.states[s];
  }
  // A target beyond the class table is treated like one without a class.
  std::uint32_t class_of(StateId target) const { return target < classes_.size() ? classes_[target] : NO_CLASS; }

  // States that `alike` accepts must hash the same, or they would land in different chains and
  // never be compared. Every word added here is therefore derived from something `alike` also
  // checks.
  std::uint64_t signature(const DwaState& s) const {
    platform::MultiplicativeHasher h;
    if (s.final_weight) {
      h.add_word(1);
      h.add_word(ds::cached_weight_hash(*s.final_weight));
    } else {
      h.add_word(0);
    }
    for (const auto& [label, move] : s.transitions) {
      std::uint32_t c = class_of(move.target);
      // Leaving such a move out only makes the hash coarser: the transition count below still
      // includes it, and `alike` compares its label and weight.
      if (c == NO_CLASS) continue;
      h.add_word(label);
      h.add_word(c);
      h.add_word(ds::cached_weight_hash(move.weight));
    }
    h.add_word(s.transitions.size());
    return h.finish();
  }

  bool alike(const DwaState& a, const DwaState& b) const {
    if (a.final_weight.has_value() != b.final_weight.has_value()) return false;
    if (a.final_weight && !ds::weight_eq(*a.final_weight, *b.final_weight)) return false;
    if (a.transitions.size() != b.transitions.size()) return false;
    // The lists are walked in step, which relies on both being in the same label order and on the
    // size test above to keep `j` in range.
    for (auto i = a.transitions.begin(), j = b.transitions.begin(); i != a.transitions.end(); ++i, ++j) {
      if (i->first != j->first || class_of(i->second.target) != class_of(j->second.target)) return false;
      if (!ds::weight_eq(i->second.weight, j->second.weight)) return false;
    }
    return true;
  }

  const Dwa& dwa_;
  std::span<const std::uint32_t> classes_;
};

// FULL is answered as SATURATED rather than by its coverage count, so in the shape line it also
// counts as over 256 and becomes the maximum.
std::uint64_t tsid_cells(const Weight& w) {
  if (ds::weight_is_full(w)) return SATURATED;
  return ds::weight_tsid_coverage(w)->count;
}

// Maximal runs of consecutive TSIDs over the transition weights of every
// class: what a pointwise strategy pays per class to describe them.
std::uint64_t estimated_pointwise_work(std::span<const ClassProfile> profiles) {
  std::uint64_t work = 0;
  for (const ClassProfile& p : profiles) {
    for (const auto& [label, w] : p.transitions) work = saturating_add(work, ds::count_outer_ranges(w));
  }
  return work;
}

void write_shape_line(std::uint64_t candidates, std::span<const Weight> supports, std::span<const ClassProfile> profiles,
                      std::uint64_t work) {
  std::uint64_t cells = 0, max_cells = 0, over_256 = 0, weight_cells = 0;
  for (const Weight& s : supports) {
    std::uint64_t c = tsid_cells(s);
    cells = saturating_add(cells, c);
    max_cells = std::max(max_cells, c);
    over_256 += c > 256;
  }
  for (const ClassProfile& p : profiles) {
    for (const auto& [label, w] : p.transitions) weight_cells = saturating_add(weight_cells, tsid_cells(w));
  }
  platform::profile_line("weighted_dwa_minimize_hybrid_shape",
                         "candidates=" + count(candidates) + " classes=" + count(supports.size()) +
                             " coverage_cells=" + count(cells) + " max_coverage_cells=" + count(max_cells) +
                             " coverage_over_256=" + count(over_256) + " total_profile_weight_ranges=" + count(work) +
                             " total_profile_weight_cells=" + count(weight_cells));
}

// QUARVEL_POINTWISE_TSID_RANGES: on unless absent, not UTF-8, blank, 0 or
// false (any case).
bool tsid_ranges_on() {
  std::optional<std::string> value = platform::read_unicode_setting_fresh("QUARVEL_POINTWISE_TSID_RANGES");
  if (!value) return false;
  std::string text(platform::trim_unicode_space(*value));
  // Folds ASCII letters only, independent of the locale: " False " ends as "false" and turns the
  // setting off, while "auto" turns it on.
  for (char& ch : text) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return !text.empty() && text != "0" && text != "false";
}

}  // namespace

// Answers one group number per position in `candidates`. Candidates are state ids: `supports` and
// `state_class` are indexed by state, whereas `exact` below is indexed by position and the class
// arrays by exact class.
std::vector<std::uint64_t> weighted_dwa_minimize_hybrid(const Dwa& dwa, std::span<const std::uint64_t> candidates,
                                                        std::span<const Weight> supports,
                                                        std::span<const std::uint32_t> state_class,
                                                        const ProductiveLists& productive, bool order_switch) {
  bool profile = compile_profile_enabled();
  std::uint64_t n = candidates.size();
  // The mere presence of the setting, whatever its value, sends small heights through the class
  // strategies too.
  if (n <= PAIRWISE_CANDIDATES && !platform::setting_present_fresh("QUARVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL")) {
    return pairwise_small_merge(dwa, candidates, supports, state_class, productive);
  }
  HybridPhaseTimes times;
  times.total_start = Clock::now();
  Stopwatch phase(profile);
  std::uint64_t classes = 0;
  std::vector<std::uint64_t> exact = ExactPartition(dwa, state_class).classify(candidates, classes);
  times.partition_refine_ms = phase.ms();
  // A single class means every entry of `exact` is 0, which is already a valid grouping, so
  // supports and profiles need not be built.
  if (classes == 1) {
    if (profile) {
      platform::profile_line("weighted_dwa_minimize_hybrid",
                             "candidates=" + count(n) + " classes=1 groups=1 partition_refine_ms=" +
                                 platform::format_ms(times.partition_refine_ms) +
                                 " class_union_ms=0.000 class_profiles_ms=0.000 greedy_merge_ms=0.000 map_ms=0.000"
                                 " total_ms=" + platform::format_ms(internal::ms_since(times.total_start)));
    }
    return exact;
  }

  phase.restart();
  std::vector<Weight> class_support(classes, ds::empty_weight());
  std::vector<std::uint64_t> representative(classes, SATURATED);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t s = candidates[i];
    if (s >= supports.size()) internal_stop("weighted_dwa_minimize_hybrid: candidate without a support weight");
    // The class support must cover every member, not just the representative, because
    // compatibility is tested on the pairs that two class supports share.
    class_support[exact[i]] = ds::union_two_weights(class_support[exact[i]], supports[s]);
    // The first member stands for the class; the others agree with it in final weight, labels,
    // target classes and weights.
    if (representative[exact[i]] == SATURATED) representative[exact[i]] = s;
  }
  times.class_union_ms = phase.ms();
  phase.restart();
  std::vector<ClassProfile> profiles;
  profiles.reserve(classes);
  // Each class id was given to at least one candidate, so no entry is still SATURATED here.
  for (std::uint64_t rep : representative) {
    profiles.push_back(build_class_profile(static_cast<StateId>(rep), state_class, productive, dwa));
  }
  times.class_profiles_ms = phase.ms();

  // Holds views of the local vectors, which therefore must stay unchanged until a strategy has
  // answered.
  ClassInputs in{n, exact, class_support, profiles};
  std::uint64_t work = estimated_pointwise_work(profiles);
  if (profile) write_shape_line(n, class_support, profiles, work);
  // Many classes lead to the pointwise attempt whatever the work: 65 classes with work 9000 try
  // it, while 20 classes with the same work go straight to the overlap-indexed merge, and with
  // work 8191 they try it as well.
  if (work < POINTWISE_WORK_LIMIT || classes >= POINTWISE_CLASS_COUNT) {
    std::optional<std::vector<std::uint64_t>> groups = tsid_ranges_on()
                                                           ? pointwise_tsid_range_merge(in, order_switch, profile)
                                                           : weighted_dwa_minimize_pointwise(in, order_switch, profile);
    // No value means the strategy declined; control then falls through to the overlap-indexed
    // merge with the same inputs.
    if (groups) {
      if (profile) {
        platform::profile_line("weighted_dwa_minimize_pointwise_preamble",
                               "candidates=" + count(n) + " classes=" + count(classes) +
                                   " partition_refine_ms=" + platform::format_ms(times.partition_refine_ms) +
                                   " class_union_ms=" + platform::format_ms(times.class_union_ms) +
                                   " class_profiles_ms=" + platform::format_ms(times.class_profiles_ms));
      }
      return std::move(*groups);
    }
  } else if (profile) {
    // Written only when the estimate ruled the pointwise attempt out, not when that attempt was
    // made and declined.
    platform::profile_line("weighted_dwa_minimize_overlap_choice",
                           "candidates=" + count(n) + " classes=" + count(classes) +
                               " estimated_pointwise_work=" + count(work) + " strategy=overlap_indexed");
  }
  // Receives the phase times because it prints them along with its own.
  return overlap_indexed_merge(in, profile, times);
}

}  // namespace quarvel::automata::weighted_u32
