// The characterization stage: one analysis per class of terminals with
// equal sparse action signatures, copied to the class's members.
#include <algorithm>
#include <chrono>

#include "platform/flat_hash.hpp"

#include "compiler/pipeline/env_flag.hpp"
#include "compiler/stages/templates/characterize.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::stages {
namespace {

using glr::Action;
using glr::GLRTable;
using Clock = std::chrono::steady_clock;

using platform::ms_since;

// Compares cells by content, not by address, because equal cells of two terminals can sit at
// different places in the table. Two entries without a cell match when state and flag agree.
bool same_entry(const SparseActionEntry& a, const SparseActionEntry& b) {
  if (a.state != b.state || a.forwarded != b.forwarded || (a.action == nullptr) != (b.action == nullptr)) return false;
  return a.action == nullptr || *a.action == *b.action;
}

// Has to agree with SignatureEq: whatever same_entry treats as equal must hash alike, so a cell
// goes in through its content hash and not through its pointer. The presence word marks whether a
// cell hash follows.
struct SignatureHash {
  std::size_t operator()(const SparseActionSignature& sig) const {
    platform::MultiplicativeHasher h;
    for (const SparseActionEntry& e : sig) {
      h.add_word(e.state);
      h.add_word(e.action != nullptr);
      if (e.action != nullptr) h.add_word(glr::action_hash(*e.action));
      h.add_word(e.forwarded);
    }
    return h.finish();
  }
};
struct SignatureEq {
  bool operator()(const SparseActionSignature& a, const SparseActionSignature& b) const {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_entry);
  }
};

// Groups terminals 0 to n-1 by signature. Terminals are visited in ascending order, so each class
// is ascending and its front is its smallest member. With signatures A, B, A for terminals 0, 1, 2
// the classes are {0, 2} and {1}.
std::vector<std::vector<std::uint32_t>> signature_classes(const GLRTable& table, const TerminalActionIndex& index,
                                                          std::uint32_t n) {
  platform::FlatHashMap<SparseActionSignature, std::vector<std::uint32_t>, SignatureHash, SignatureEq> by_signature;
  for (std::uint32_t t = 0; t < n; ++t) by_signature[sparse_action_signature(table, index, t)].push_back(t);
  std::vector<std::vector<std::uint32_t>> classes;
  classes.reserve(by_signature.size());
  for (auto& [sig, members] : by_signature) classes.push_back(std::move(members));
  // The hash map promises no useful iteration order; sorting by the smallest member makes the
  // class order depend on the table alone. No terminal is in two classes, so two fronts cannot
  // tie.
  std::sort(classes.begin(), classes.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return classes;
}

// Shows only whether a cell is present, so signatures that differ just inside a cell print the
// same text.
std::string format_signature(const SparseActionSignature& sig) {
  std::string out = "[";
  for (std::size_t i = 0; i < sig.size(); ++i) {
    out += (i ? ", " : "");
    out += "(" + std::to_string(sig[i].state) + ", " + (sig[i].action ? "Some(..)" : "None") + ", " +
           platform::format_bool(sig[i].forwarded) + ")";
  }
  return out + "]";
}

// Rebuilds each signature by scanning all states and stops if the index led to a different one.
// The scan goes upward through the states, which matters because SignatureEq compares position by
// position.
void validate_signatures(const GLRTable& table, const TerminalActionIndex& index, std::uint32_t n) {
  for (std::uint32_t t = 0; t < n; ++t) {
    SparseActionSignature dense;
    for (std::uint32_t s = 0; s < table.num_states; ++s) {
      // A state past the last action row has no cell but can still be recorded as forwarded.
      const Action* a = s < table.action_rows.size() ? glr::row_action(table.action_rows[s], t) : nullptr;
      bool fwd = table.forwarded_shifts.contains({s, t});
      if (a != nullptr) dense.push_back({s, a, fwd});
      else if (fwd) dense.push_back({s, nullptr, true});
    }
    SparseActionSignature sparse = sparse_action_signature(table, index, t);
    if (!SignatureEq{}(sparse, dense))
      internal_stop("assertion `left == right` failed: sparse terminal action signature mismatch for terminal " +
                    std::to_string(t) + "\n  left: " + format_signature(sparse) + "\n right: " + format_signature(dense));
  }
}

// Analyses every terminal on its own and compares the result with the copy taken from its class,
// so it costs the n analyses that the grouping is there to avoid.
void validate_quotient(const GLRTable& table, const TerminalActionIndex& index, std::uint32_t n,
                       const std::map<std::uint32_t, TerminalCharacterization>& stored) {
  for (std::uint32_t t = 0; t < n; ++t) {
    TerminalCharacterization direct = characterize_terminal(table, index, t);
    auto it = stored.find(t);
    if (it == stored.end()) internal_stop("missing characterization for terminal " + std::to_string(t));
    if (!(it->second == direct))
      internal_stop("assertion `left == right` failed: characterization quotient mismatch for terminal " +
                    std::to_string(t) + "\n  left: " + format_characterization(it->second) +
                    "\n right: " + format_characterization(direct));
  }
}

}  // namespace

CharacterizationResult characterize_terminals(const GLRTable& table, const grammar::GrammarDef& grammar) {
  return characterize_terminals(table, static_cast<std::uint32_t>(grammar.terminals.size()));
}

CharacterizationResult characterize_terminals(const GLRTable& table, std::uint32_t n) {
  const auto total_start = Clock::now();
  CharacterizationResult result;
  result.terminals = n;
  const TerminalActionIndex index = build_terminal_action_index(table, n);
  result.characterization_quotient_disabled = pipeline::env_flag("QUARVEL_DISABLE_CHARACTERIZATION_QUOTIENT");
  // Without grouping each terminal counts as its own class, hits stay 0 and the largest class has
  // size 1, or 0 when there are no terminals. This path returns before the two validations are
  // reached.
  if (result.characterization_quotient_disabled) {
    const auto start = Clock::now();
    for (std::uint32_t t = 0; t < n; ++t) result.characterizations.emplace(t, characterize_terminal(table, index, t));
    result.characterization_ms = ms_since(start);
    result.action_signature_classes = n;
    result.max_action_signature_multiplicity = n > 0 ? 1 : 0;
    result.characterization_total_ms = ms_since(total_start);
    return result;
  }

  auto start = Clock::now();
  std::vector<std::vector<std::uint32_t>> classes = signature_classes(table, index, n);
  for (const auto& c : classes)
    result.max_action_signature_multiplicity = std::max<std::uint64_t>(result.max_action_signature_multiplicity, c.size());
  result.action_signature_classes = classes.size();
  // Counts the analyses saved: 5 terminals in 2 classes need 2 analyses and give 3 hits.
  result.action_quotient_hits = n > classes.size() ? n - classes.size() : 0;
  result.characterization_signature_ms = ms_since(start);

  start = Clock::now();
  std::vector<TerminalCharacterization> per_class(classes.size());
  // Equal signatures give equal results, so the front stands for its whole class. Each task writes
  // only its own slot of the presized vector, so the tasks need no lock and may finish in any
  // order.
  platform::parallel_for(std::size_t{0}, classes.size(),
                    [&](std::size_t i) { per_class[i] = characterize_terminal(table, index, classes[i].front()); });
  result.characterization_ms = ms_since(start);

  start = Clock::now();
  // Every member gets its own copy. The class's result is then cleared, so it is not held while
  // the remaining classes are copied.
  for (std::size_t i = 0; i < classes.size(); ++i) {
    for (std::uint32_t t : classes[i]) result.characterizations.emplace(t, per_class[i]);
    per_class[i] = {};
  }
  result.characterization_fanout_ms = ms_since(start);

  // Time spent here also counts in the total, so totals measured with a validation flag set do not
  // compare with those measured without.
  start = Clock::now();
  if (pipeline::env_flag("QUARVEL_VALIDATE_SPARSE_ACTION_SIGNATURES")) validate_signatures(table, index, n);
  if (pipeline::env_flag("QUARVEL_VALIDATE_CHARACTERIZATION_QUOTIENT"))
    validate_quotient(table, index, n, result.characterizations);
  result.characterization_validation_ms = ms_since(start);
  result.characterization_total_ms = ms_since(total_start);
  return result;
}

// Pairs are separated by one space with none at either end, so a caller that appends more has to
// add its own separator.
std::string characterization_statistics(const CharacterizationResult& r) {
  return "terminals=" + std::to_string(r.terminals) + " action_signature_classes=" +
         std::to_string(r.action_signature_classes) + " action_quotient_hits=" + std::to_string(r.action_quotient_hits) +
         " max_action_signature_multiplicity=" + std::to_string(r.max_action_signature_multiplicity) +
         " characterization_signature_ms=" + platform::format_ms(r.characterization_signature_ms) +
         " characterization_ms=" + platform::format_ms(r.characterization_ms) +
         " characterization_fanout_ms=" + platform::format_ms(r.characterization_fanout_ms) +
         " characterization_validation_ms=" + platform::format_ms(r.characterization_validation_ms) +
         " characterization_total_ms=" + platform::format_ms(r.characterization_total_ms) +
         " characterization_quotient_disabled=" + platform::format_bool(r.characterization_quotient_disabled);
}

}  // namespace quarvel::compiler::stages
