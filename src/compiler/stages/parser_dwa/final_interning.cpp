// The final weights of the support DWA, computed once per distinct
// (final weight, residual set) component and once per distinct signature.
#include <algorithm>
#include <optional>
#include <string>

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include "compiler/stages/parser_dwa/support_determinize.hpp"
#include "compiler/stages/parser_dwa/template_bundles.hpp"
#include "compiler/stages/resolve_negatives/profile_clock.hpp"
#include "ds/weight_caches.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::parser_dwa {

namespace {

using ds::Weight;

// One final weight together with the residuals that meet it. Since (r1 ∩ F) ∪ (r2 ∩ F) equals (r1
// ∪ r2) ∩ F, a group needs one union and one intersection however many residuals it holds.
struct FinalGroup {
  Weight final;
  absl::InlinedVector<Weight, 4> residuals;  // ascending identity, distinct
};
using FinalSignature = std::vector<FinalGroup>;

using IdentityKey = std::vector<std::uintptr_t>;
// Hashes the identity words, not the weights' contents, so a lookup does not walk any weight.
struct IdentityKeyHash {
  std::size_t operator()(const IdentityKey& key) const {
    platform::MultiplicativeHasher h;
    h.add_word(key.size());
    for (std::uintptr_t v : key) h.add_word(v);
    return h.finish();
  }
};

// (F, its residual count, residuals) per group, flattened.
IdentityKey group_key(const FinalGroup& g) {
  // The count marks where a group ends, so groups can be joined without ambiguity: F with {a}
  // followed by G with {b} gives F, 1, a, G, 1, b.
  IdentityKey key{g.final.identity(), g.residuals.size()};
  for (const Weight& r : g.residuals) key.push_back(r.identity());
  return key;
}
IdentityKey signature_key(const FinalSignature& sig) {
  IdentityKey key;
  for (const FinalGroup& g : sig) {
    IdentityKey part = group_key(g);
    key.insert(key.end(), part.begin(), part.end());
  }
  return key;
}

// Brings a record into a canonical form, so that states with the same components in another order
// get the same signature. Components (q1, r2), (q2, r1) and (q3, r1), whose states share the final
// weight F, become the single group F with {r1, r2}.
FinalSignature group_components(const PendingFinal& record, const automata::Nwa& nwa) {
  FinalSignature groups;
  for (const SubsetEntry& c : record.components) {
    // Dereferenced without a test: a recorded component must name an NWA state that has a final
    // weight.
    const Weight& f = *nwa.states[c.state].final_weight;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const FinalGroup& g) { return g.final == f; });
    if (it == groups.end()) {
      groups.push_back({f, {}});
      // The append may have moved the vector's storage, so the iterator is taken anew.
      it = groups.end() - 1;
    }
    it->residuals.push_back(c.residual);
  }
  auto by_identity = [](const Weight& a, const Weight& b) { return a.identity() < b.identity(); };
  std::sort(groups.begin(), groups.end(),
            [&](const FinalGroup& a, const FinalGroup& b) { return by_identity(a.final, b.final); });
  for (FinalGroup& g : groups) {
    std::sort(g.residuals.begin(), g.residuals.end(), by_identity);
    // std::unique drops adjacent equals only, which is why the sort by identity comes first.
    g.residuals.erase(std::unique(g.residuals.begin(), g.residuals.end()), g.residuals.end());
  }
  return groups;
}

// Maps the empty weight to none, the form in which a state without a final weight is stored.
std::optional<Weight> present(Weight w) {
  if (ds::weight_is_empty(w)) return std::nullopt;
  return w;
}

std::optional<Weight> union_present(const std::vector<std::optional<Weight>>& parts) {
  std::vector<Weight> list;
  for (const auto& p : parts)
    if (p) list.push_back(*p);
  return present(ds::union_weights(std::span<const Weight>(list.data(), list.size())));
}

// Shows weights by their hash to keep the failure message short, for example "[Some(12), None]".
std::string table_text(const std::vector<std::optional<Weight>>& table) {
  std::string out = "[";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i) out += ", ";
    out += table[i] ? "Some(" + std::to_string(ds::cached_weight_hash(*table[i])) + ")" : "None";
  }
  return out + "]";
}

// Recomputes each signature from its groups without the shared components or the scoped memos,
// then compares by weight_eq, as equal weights need not be the same object. In the message, left
// is the interned table and right the direct one.
void validate_finals(const std::vector<FinalSignature>& signatures, const std::vector<std::optional<Weight>>& finals) {
  std::vector<std::optional<Weight>> direct;
  for (const FinalSignature& sig : signatures) {
    std::vector<std::optional<Weight>> parts;
    for (const FinalGroup& g : sig) {
      std::vector<Weight> rs(g.residuals.begin(), g.residuals.end());
      parts.push_back(
          present(ds::intersect_weights(ds::union_weights(std::span<const Weight>(rs.data(), rs.size())), g.final)));
    }
    direct.push_back(union_present(parts));
  }
  bool same = direct.size() == finals.size();
  for (std::size_t i = 0; same && i < direct.size(); ++i)
    same = direct[i].has_value() == finals[i].has_value() && (!direct[i] || ds::weight_eq(*direct[i], *finals[i]));
  if (!same)
    internal_stop("interned parser final-weight components changed the weighted language: left " + table_text(finals) +
                  ", right " + table_text(direct));
}

}  // namespace

// Works in steps that feed one another: records become signatures, signatures are split into
// distinct components, the components are evaluated in parallel, their results are united per
// signature, and the outcome is written to the states. If ten states share one signature, its
// union is computed once and assigned ten times.
void intern_final_weights(const std::vector<PendingFinal>& pending, const automata::Nwa& nwa, automata::Dwa& dwa,
                          DeterminizeProfile* profile) {
  std::uint64_t t = monotonic_ns();
  std::vector<FinalSignature> signatures;
  platform::FlatHashMap<IdentityKey, std::size_t, IdentityKeyHash> signature_index;
  std::vector<std::pair<automata::StateId, std::size_t>> assignment;
  for (const PendingFinal& record : pending) {
    if (profile) {
      profile->final_weight_entries += record.components.size();
      profile->final_weight_entries_max =
          std::max<std::uint64_t>(profile->final_weight_entries_max, record.components.size());
    }
    FinalSignature sig = group_components(record, nwa);
    // The stored value is the index that the signature gets if it is new, so map values and
    // positions in signatures stay in step.
    auto [it, inserted] = signature_index.try_emplace(signature_key(sig), signatures.size());
    if (inserted) signatures.push_back(std::move(sig));
    assignment.emplace_back(record.dwa_state, it->second);
  }
  if (profile) {
    profile->final_grouping_ms += elapsed_ms(t);
    profile->final_weight_states = pending.size();
    profile->final_weight_signature_distinct = signatures.size();
    // The number of states that reuse an earlier signature: 10 records with 7 distinct signatures
    // give 3.
    profile->final_weight_signature_hit_potential =
        pending.size() > signatures.size() ? pending.size() - signatures.size() : 0;
  }

  t = monotonic_ns();
  // Points into signatures, which must therefore not grow or be reordered from here on.
  std::vector<const FinalGroup*> components;
  std::vector<std::vector<std::size_t>> signature_components(signatures.size());
  platform::FlatHashMap<IdentityKey, std::size_t, IdentityKeyHash> component_index;
  std::uint64_t total_components = 0;
  for (std::size_t s = 0; s < signatures.size(); ++s)
    for (const FinalGroup& g : signatures[s]) {
      // With signature 0 made of groups F{a} and G{b}, and signature 1 of F{a} alone, components
      // holds two entries, signature_components is [[0, 1], [0]] and total_components is 3.
      auto [it, inserted] = component_index.try_emplace(group_key(g), components.size());
      if (inserted) components.push_back(&g);
      signature_components[s].push_back(it->second);
      ++total_components;
    }
  const double intern_ms = elapsed_ms(t);

  // Sized up front so that a parallel task writes only the slots of its own index and needs no
  // lock.
  std::vector<std::optional<Weight>> component_weights(components.size());
  std::vector<double> union_ms(components.size()), intersect_ms(components.size());
  platform::parallel_for(std::size_t{0}, components.size(), [&](std::size_t c) {
    // The memo cache is local to the task, so no two tasks share one.
    ds::ScopedWeightOpCache memos;
    const FinalGroup& g = *components[c];
    std::uint64_t lap = profile ? monotonic_ns() : 0;
    std::vector<Weight> rs(g.residuals.begin(), g.residuals.end());
    Weight u = ds::union_weights_scoped(memos, std::span<const Weight>(rs.data(), rs.size()));
    if (profile) union_ms[c] = elapsed_ms(lap), lap = monotonic_ns();
    component_weights[c] = present(ds::intersect_weights_scoped(memos, u, g.final));
    if (profile) intersect_ms[c] = elapsed_ms(lap);
  });
  if (profile)
    for (std::size_t c = 0; c < components.size(); ++c) {
      // Added up after the loop, since the tasks must not write to the shared record. The sums are
      // time spent across the tasks and can exceed the elapsed time.
      profile->final_path_union_ms += union_ms[c];
      profile->final_intersection_ms += intersect_ms[c];
    }

  t = monotonic_ns();
  std::vector<std::optional<Weight>> finals(signatures.size());
  platform::parallel_for(std::size_t{0}, signatures.size(), [&](std::size_t s) {
    std::vector<std::optional<Weight>> parts;
    // Reads the results of the first parallel loop, which must have finished; nothing writes to
    // component_weights any more.
    for (std::size_t c : signature_components[s]) parts.push_back(component_weights.at(c));
    finals[s] = union_present(parts);
  });
  // Runs before the lap is closed, so with profiling on its cost is included in
  // final_output_union_ms.
  if (platform::setting_present_fresh("QUARVEL_VALIDATE_INTERNED_FINAL_GROUPS")) validate_finals(signatures, finals);
  if (profile) profile->final_output_union_ms += elapsed_ms(t);

  if (compile_profiling_on())
    platform::profile_line("parser_final_group_intern",
                           "signatures=" + std::to_string(signatures.size()) +
                               " total_components=" + std::to_string(total_components) +
                               " unique_components=" + std::to_string(components.size()) +
                               " intern_ms=" + platform::format_ms(intern_ms));

  for (const auto& [state, sig] : assignment) {
    // A record whose state index lies outside the DWA is skipped.
    if (state >= dwa.states.size()) continue;
    const std::optional<Weight>& w = finals.at(sig);
    // For a signature without a weight, the state's final_weight is left as it was.
    if (w) dwa.states[state].final_weight = *w;
  }
}

}  // namespace quarvel::compiler::stages::parser_dwa
