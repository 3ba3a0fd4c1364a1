/*
 * Groups tokens by a vector of integers that describes how their bytes move through the atom
 * automaton. Each token is traced from every automaton state and, for each prefix byte it starts
 * with, from the start state one byte further in. Each end offset met on the way is then paired
 * with the class of the suffix that begins there. SuffixClasses works those classes out from the
 * token's end backwards, by fitting the suffix to each terminal's shape. Equal vectors make one
 * preclass, and the two collect helpers lead from preclass indices back to tokens and token
 * indices.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/atom_run_preclasses.hpp"

#include <algorithm>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/internal/invariant_checks.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::AtomRunAutomaton;
using automata::lexer::NO_SUFFIX_RANK;

std::uint32_t step(const AtomRunAutomaton& atoms, std::uint32_t s, std::uint8_t b) {
  if (s >= atoms.state_count()) return automata::lexer::DEAD_TARGET;
  return atoms.states()[s].target_on(b);
}

// A move counts only when its target is below the state count, so the dead target must never be a
// valid state id.
bool stepped(std::uint32_t t, const AtomRunAutomaton& atoms) { return t < atoms.state_count(); }

// Outcome of one walk from the start state. Entries of ends already include offset while consumed
// does not, so of_suffix adds offset to consumed before using it as a position.
struct Run {
  std::vector<std::uint32_t> ends;
  int kind = 0;  // 0 all consumed, 1 stopped at a suffix byte in the boundary state, 2 stopped otherwise
  bool at_boundary = false;
  std::uint8_t stop_byte = 0;
  // Includes the stopping byte; stays 0 when the walk used up all bytes.
  std::uint32_t consumed = 0;
  std::uint32_t offset = 0;
};

// Each return to the start state closes one whole atom. If "ab" leads back to the start and ';' is
// a suffix byte with no move there, "abab;" gives ends {2, 4}, kind 1 and consumed 5. Empty input
// gives kind 0 at a boundary with no ends.
Run run_of(const AtomRunAutomaton& atoms, std::string_view x, std::uint32_t offset) {
  Run r;
  r.offset = offset;
  std::uint32_t s = atoms.start_state;
  for (std::uint32_t i = 0; i < x.size(); ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(x[i]);
    const std::uint32_t t = step(atoms, s, b);
    if (!stepped(t, atoms)) {
      // Reached only after the atom itself refused the byte, so a byte that can begin an atom is
      // taken as atom text first. Kind 1 means a suffix byte of some shape; of_suffix still
      // compares it with the shape at hand.
      r.kind = s == atoms.start_state && atoms.suffix_index[b] != NO_SUFFIX_RANK ? 1 : 2;
      r.stop_byte = b;
      r.consumed = i + 1;
      return r;
    }
    s = t;
    if (s == atoms.start_state) r.ends.push_back(offset + i + 1);
  }
  r.at_boundary = s == atoms.start_state;
  return r;
}

struct VectorHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const {
    std::uint64_t h = v.size();
    for (std::uint32_t x : v) h = (h ^ x) * 0x517cc1b727220a95ull;
    return static_cast<std::size_t>(h);
  }
};

// Class ids are dense, in order of first appearance, and comparable only within one instance. One
// map shortcuts suffixes with the same bytes, the other gives different bytes with the same
// behaviour one id.
class SuffixClasses {
 public:
  explicit SuffixClasses(const AtomRunAutomaton& atoms) : atoms_(atoms) {}

  // class_of[q] for q = n .. 0, each from the classes of later offsets.
  std::vector<std::uint32_t> of_token(std::string_view w) {
    std::vector<std::uint32_t> classes(w.size() + 1, 0);
    // Runs down from the empty suffix at w.size(), because a class is built from the classes of
    // the offsets where its completions end.
    for (std::size_t q = w.size() + 1; q-- > 0;) classes[q] = of_suffix(w, q, classes);
    return classes;
  }

 private:
  std::uint32_t of_suffix(std::string_view w, std::size_t q, const std::vector<std::uint32_t>& later) {
    const std::string_view x = w.substr(q);
    // A suffix's class depends on its bytes alone, the later classes it refers to included, so it
    // can be reused across tokens.
    if (auto it = by_bytes_.find(x); it != by_bytes_.end()) return it->second;
    const std::uint32_t length = static_cast<std::uint32_t>(x.size());
    const Run r1 = run_of(atoms_, x, 0);
    std::optional<Run> r2;
    // The binary search needs prefix_bytes sorted. One run from the second byte then serves every
    // shape whose prefix byte matches.
    if (length > 0 && std::binary_search(atoms_.prefix_bytes.begin(), atoms_.prefix_bytes.end(),
                                         static_cast<std::uint8_t>(x[0])))
      r2 = run_of(atoms_, x.substr(1), 1);
    std::vector<std::uint32_t> partial;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> completions;
    for (const automata::lexer::AtomRunShape& shape : atoms_.terminals) {
      const Run* r = &r1;
      if (shape.prefix_byte) {
        // With no bytes left, a shape with a prefix is still waiting for that byte, so it stays
        // possible.
        if (length == 0) {
          partial.push_back(shape.terminal);
          continue;
        }
        if (static_cast<std::uint8_t>(x[0]) != *shape.prefix_byte) continue;
        if (!r2) internal_stop("matching prefix run must be available");
        r = &*r2;
      }
      const std::uint64_t c = r->ends.size();
      const std::uint64_t max = shape.max_count.value_or(~std::uint64_t{0});
      if (shape.suffix_byte) {
        if (r->kind == 1 && r->stop_byte == *shape.suffix_byte && shape.min_count <= c && c <= max) {
          completions.emplace_back(shape.terminal, r->consumed + r->offset);
        } else if (r->kind == 0 && (r->at_boundary ? c <= max : c < max)) {
          partial.push_back(shape.terminal);
        }
        continue;
      }
      std::optional<std::uint32_t> position;
      // Only the longest completion is kept. With min 1, max 3 and ends {2, 4, 6, 8}, high is 3
      // and the position is 6. The floor of 1 on low keeps high - 1 a valid index, since zero
      // atoms leave no entry in ends.
      const std::uint64_t low = std::max<std::uint64_t>(shape.min_count, 1), high = std::min(c, max);
      if (low <= high) {
        position = r->ends[high - 1];
      } else if (shape.min_count == 0 && shape.prefix_byte) {
        // Zero atoms after a prefix still consume the prefix byte itself.
        position = 1;
      }
      if (r->kind == 0 && c < max) partial.push_back(shape.terminal);
      if (position) completions.emplace_back(shape.terminal, *position);
    }
    // Tags and list lengths keep the two lists from running into each other. Both follow the order
    // of atoms_.terminals, so no sorting is needed.
    std::vector<std::uint32_t> sig;
    if (!partial.empty()) {
      sig.push_back(11);
      sig.push_back(static_cast<std::uint32_t>(partial.size()));
      sig.insert(sig.end(), partial.begin(), partial.end());
    } else {
      sig.push_back(10);
    }
    sig.push_back(12);
    sig.push_back(static_cast<std::uint32_t>(completions.size()));
    for (auto [terminal, p] : completions) {
      if (p > length) index_out_of_range(p, length);
      sig.push_back(terminal);
      sig.push_back(p);
      // Every p is at least 1, so this slot is already filled; p == length reads the class of the
      // empty suffix.
      sig.push_back(later[q + p]);
    }
    auto [it, inserted] = by_signature_.try_emplace(std::move(sig), static_cast<std::uint32_t>(by_signature_.size()));
    by_bytes_.emplace(x, it->second);
    return it->second;
  }

  const AtomRunAutomaton& atoms_;
  platform::FlatHashMap<std::string_view, std::uint32_t> by_bytes_;  // views into the token list
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t, VectorHash> by_signature_;
};

}  // namespace

// Every event gets its own tag, so traces can be appended one after another and still compare
// exactly. The caller must expect repeated entries in ends.
void trace_atom_runs(std::vector<std::uint32_t>& signature, std::vector<std::uint32_t>& ends,
                     const AtomRunAutomaton& atoms, std::string_view bytes, std::uint32_t state, std::uint32_t offset) {
  signature.push_back(1);
  signature.push_back(state);
  const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(bytes[i]);
    const std::uint32_t p = offset + i + 1;
    const std::uint32_t t = step(atoms, state, b);
    if (!stepped(t, atoms)) {
      if (atoms.suffix_index[b] != NO_SUFFIX_RANK && state == atoms.start_state) {
        // Tells a suffix byte that is the token's last byte from one with bytes after it. Those
        // bytes are not traced here; they count through the suffix class at p.
        signature.push_back(i + 1 == length ? 4 : 5);
        signature.push_back(atoms.suffix_index[b]);
        signature.push_back(p);
        ends.push_back(p);
      } else {
        signature.push_back(3);
      }
      return;
    }
    state = t;
    if (state == atoms.start_state) {
      signature.push_back(2);
      signature.push_back(p);
      ends.push_back(p);
    }
  }
  // The bytes ran out during the walk, so the state reached is recorded: it decides how following
  // text would continue.
  signature.push_back(6);
  signature.push_back(state);
}

Preclasses classify_tokens_by_atom_runs(const AtomRunAutomaton& atoms, std::span<const std::string_view> tokens) {
  SuffixClasses suffixes(atoms);
  platform::FlatHashMap<std::vector<std::uint32_t>, std::vector<std::uint64_t>, VectorHash> preclass;
  const std::uint32_t states = atoms.state_count();
  for (std::uint64_t index = 0; index < tokens.size(); ++index) {
    const std::string_view w = tokens[index];
    const std::vector<std::uint32_t> classes = suffixes.of_token(w);
    std::vector<std::uint32_t> sig, ends;
    sig.reserve(6 * std::size_t{states});
    for (std::uint32_t s = 0; s < states; ++s) trace_atom_runs(sig, ends, atoms, w, s, 0);
    for (std::uint32_t k = 0; k < atoms.prefix_bytes.size(); ++k) {
      sig.push_back(7);
      sig.push_back(k);
      if (!w.empty() && static_cast<std::uint8_t>(w[0]) == atoms.prefix_bytes[k]) {
        sig.push_back(8);
        // Offset 1 keeps positions counted from the token's first byte although the walk starts at
        // the second.
        trace_atom_runs(sig, ends, atoms, w.substr(1), atoms.start_state, 1);
      } else {
        sig.push_back(9);
      }
    }
    // Several start states can meet the same end, so {4, 2, 4} becomes {2, 4} and each position
    // adds one pair of offset and suffix class.
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    sig.push_back(13);
    sig.push_back(static_cast<std::uint32_t>(ends.size()));
    for (std::uint32_t p : ends) {
      if (p >= classes.size()) index_out_of_range(p, classes.size());
      sig.push_back(p);
      sig.push_back(classes[p]);
    }
    preclass[std::move(sig)].push_back(index);
  }
  Preclasses out;
  out.reserve(preclass.size());
  for (auto& [sig, members] : preclass) out.push_back(std::move(members));
  // Hash map order must not leak into the result. The lists are disjoint and not empty, so
  // comparing them is settled by their first members.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string_view> collect_preclass_representatives(const Preclasses& preclasses,
                                                               std::span<const std::string_view> tokens) {
  std::vector<std::string_view> out;
  out.reserve(preclasses.size());
  for (const std::vector<std::uint64_t>& p : preclasses) {
    if (p.empty()) index_out_of_range(0, 0);
    if (p.front() >= tokens.size()) index_out_of_range(p.front(), tokens.size());
    out.push_back(tokens[p.front()]);
  }
  return out;
}

// The entries of classes are preclass indices. With preclasses {0, 3}, {1}, {2, 4}, the class {0,
// 2} expands to {0, 2, 3, 4}; the sort is needed because the lists interleave.
std::vector<std::vector<std::uint64_t>> collect_preclass_members(const std::vector<std::vector<std::uint64_t>>& classes,
                                                                 const Preclasses& preclasses) {
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(classes.size());
  for (const std::vector<std::uint64_t>& c : classes) {
    std::vector<std::uint64_t> members;
    for (std::uint64_t k : c) {
      if (k >= preclasses.size()) index_out_of_range(k, preclasses.size());
      members.insert(members.end(), preclasses[k].begin(), preclasses[k].end());
    }
    std::sort(members.begin(), members.end());
    out.push_back(std::move(members));
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
