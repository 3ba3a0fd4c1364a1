/*
 * Finds nonterminals whose alternatives are equal once merged nonterminals count as one, and
 * renames each group to a single member. Rules are grouped by left-hand side into candidates, and
 * nonterminals with one acyclic body are expanded in place so that an alias matches what it stands
 * for. Hash signatures then split the candidates into classes, recomputed from the classes they
 * refer to until the partition settles. Hashes only propose: an exact comparison confirms each
 * class before rules are renamed and duplicates dropped. No result means the rules stand as they
 * are.
 */
#include "compiler/grammar/merge_identical.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "platform/flat_hash.hpp"
#include "platform/sharded_map.hpp"

#include "compiler/grammar/rule_helpers.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

constexpr std::uint64_t SIGNATURE_MULTIPLIER = 0x9E3779B97F4A7C15ULL;
// Stands for every candidate before the first refinement, so references to different candidates
// look alike. It differs from the all-ones value that marks a self reference.
constexpr std::uint64_t SHAPE_CLASS = 0xFFFFFFFFFFFFFFFEULL;

// Writes the low byte first whatever the host's byte order. `bytes` must not exceed 8, the size of
// the buffer.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  char little[8];
  for (int i = 0; i < bytes; ++i) little[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(little, static_cast<std::size_t>(bytes));
}

// How a reference to another candidate is written: by id (initial) or by
// its current class value (refined).
struct ClassView {
  // `candidate_index` is indexed by nonterminal id and valid only up to this id, while
  // `class_values` is indexed by candidate. Both are pointers, so a view sees later updates to the
  // class values.
  std::uint32_t largest_candidate;
  const std::vector<std::uint32_t>* candidate_index;
  const std::vector<std::uint64_t>* class_values;  // null for the initial form
};

// The encoding of one alternative, as (value, byte count) pieces; also the
// exact comparison key used to verify a merge, so hash and verification
// always agree on what is equal.
template <typename Write>
void encode_alternative_as(const SymbolList& alternative, std::uint32_t self, const ClassView& view, Write&& write) {
  // The leading tag fixes how many bytes follow, so different symbol sequences cannot run together
  // into the same bytes.
  for (const Symbol& symbol : alternative) {
    if (symbol.is_terminal()) {
      write(0, 1);
      write(symbol.id, 4);
    } else if (symbol.id == self) {
      write(1, 1);
      write(~std::uint64_t{0}, 8);
    } else if (view.class_values && symbol.id <= view.largest_candidate &&
               (*view.candidate_index)[symbol.id] != NOT_A_CANDIDATE) {
      write(1, 1);
      write((*view.class_values)[(*view.candidate_index)[symbol.id]], 8);
    } else {
      write(2, 1);
      write(symbol.id, 4);
    }
  }
}

std::string encode_alternative(const SymbolList& alternative, std::uint32_t self, const ClassView& view) {
  std::string bytes;
  encode_alternative_as(alternative, self, view, [&](std::uint64_t value, unsigned count) { append_le(bytes, value, count); });
  return bytes;
}

std::uint64_t candidate_signature(std::uint32_t self, const std::vector<SymbolList>& alternatives,
                                  const ClassView& view) {
  // A wrapping sum does not depend on the order of the alternatives. Alternatives that became
  // equal through expansion count separately, as they do in the exact keys.
  std::uint64_t signature = 0;
  for (const SymbolList& alternative : alternatives) {
    // SipHash-1-3 with the all-zero key over the encoding.
    platform::SipHash13 hash(0, 0);
    encode_alternative_as(alternative, self, view,
                          [&](std::uint64_t value, unsigned count) { hash.write_bytes(value, count); });
    signature += hash.finish() * SIGNATURE_MULTIPLIER;
  }
  return signature;
}

// Dense numbering in candidate order; returns whether every value is distinct.
bool number_densely(std::vector<std::uint64_t>& values) {
  platform::FlatHashMap<std::uint64_t, std::uint64_t> numbers;
  numbers.reserve(values.size());
  // The size is read before the insertion, so a new value gets the next unused number: {90, 7, 90}
  // becomes {0, 1, 0}, and two numbers for three values gives false.
  for (std::uint64_t& value : values) value = numbers.try_emplace(value, numbers.size()).first->second;
  return numbers.size() == values.size();
}

// Whether no cycle of single bodies is reachable from n's; `state` by id
// (0 unvisited) is shared by the calls of one merge step.
bool single_body_is_acyclic(std::uint32_t n, const std::vector<const SymbolList*>& bodies,
                            std::vector<std::uint8_t>& state) {
  enum : std::uint8_t { Unvisited = 0, InProgress = 1, Fine = 2, Bad = 3 };
  auto single = [&](std::uint32_t id) { return id < bodies.size() && bodies[id] != nullptr; };
  // Iterative depth-first walk; a chain of aliases may be long.
  struct Frame {
    std::uint32_t node;
    std::size_t next;
  };
  // A nonterminal with several distinct bodies, or none, is never expanded, so it does not qualify
  // itself and ends the walk when met inside a body.
  if (!single(n)) return false;
  if (state[n] != Unvisited) return state[n] == Fine;
  std::vector<Frame> stack{{n, 0}};
  state[n] = InProgress;
  bool child_ok = true;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // Failure unwinds the entire path: with A -> B, B -> C b and C -> B, the walk from A marks C,
    // B and A as Bad, although A only leads to the cycle.
    if (!child_ok) {
      state[frame.node] = Bad;
      stack.pop_back();
      continue;
    }
    const SymbolList& body = *bodies[frame.node];
    if (frame.next == body.size()) {
      state[frame.node] = Fine;
      stack.pop_back();
      continue;
    }
    const Symbol symbol = body[frame.next++];
    if (!symbol.is_nonterminal() || !single(symbol.id)) continue;
    // A symbol still InProgress is on the current path and closes a cycle. It is not Fine, so it
    // fails here just like one already known to be Bad.
    if (state[symbol.id] != Unvisited) {
      child_ok = state[symbol.id] == Fine;
      continue;
    }
    state[symbol.id] = InProgress;
    // May move the stack's storage, so `frame` must not be used after this; its position was
    // already advanced when the symbol was read.
    stack.push_back(Frame{symbol.id, 0});
  }
  return child_ok;
}

}  // namespace

// Relies on `table.bodies` holding only acyclic bodies. The cache entry is written after the
// recursion returns, so it would not stop a cycle.
void expand_symbol_inline(const Symbol& symbol, SymbolList& out, InlineTable& table) {
  if (symbol.is_terminal() || symbol.id >= table.bodies.size() || table.bodies[symbol.id] == nullptr) {
    out.push_back(symbol);
    return;
  }
  auto& cached = table.cache[symbol.id];
  if (!std::holds_alternative<std::monostate>(cached)) {
    const auto* expansion = std::get_if<SymbolList>(&cached);
    // An expansion that no longer fits, or one recorded as too long, leaves the symbol itself in
    // place, which denotes the same strings.
    if (expansion && out.size() + expansion->size() <= MAX_EXPANSION_SYMBOLS) {
      out.insert(out.end(), expansion->begin(), expansion->end());
    } else {
      out.push_back(symbol);
    }
    return;
  }
  SymbolList fresh;
  for (const Symbol& inner : *table.bodies[symbol.id]) {
    // A fresh expansion is appended without looking at the room left in the output, so the size
    // has to be checked after each symbol, here and in `expand_rhs_inline`.
    expand_symbol_inline(inner, fresh, table);
    if (fresh.size() > MAX_EXPANSION_SYMBOLS) {
      table.cache[symbol.id] = ExpansionTooLong{};
      out.push_back(symbol);
      return;
    }
  }
  out.insert(out.end(), fresh.begin(), fresh.end());
  table.cache[symbol.id] = std::move(fresh);
}

// An inlined nonterminal with an empty body simply vanishes: with E -> empty, x E y becomes x y.
SymbolList expand_rhs_inline(const SymbolList& rhs, InlineTable& table) {
  // Most bodies name no inlined nonterminal: they come out as they are, in
  // one copy rather than a symbol at a time.
  const auto inlined = [&](const Symbol& symbol) {
    return symbol.is_nonterminal() && symbol.id < table.bodies.size() && table.bodies[symbol.id] != nullptr;
  };
  if (std::none_of(rhs.begin(), rhs.end(), inlined)) return rhs;
  SymbolList out;
  out.reserve(rhs.size());
  for (const Symbol& symbol : rhs) {
    expand_symbol_inline(symbol, out, table);
    // Gives up on the whole alternative rather than keeping a partly expanded one.
    if (out.size() > MAX_EXPANSION_SYMBOLS) return rhs;
  }
  return out;
}

// The result runs parallel to the candidates. One table serves all of them, so a body expanded for
// one candidate is reused for the next.
std::vector<std::vector<SymbolList>> expand_candidate_alternatives(const AlternativeIndex& alternatives,
                                                                   InlineTable& table) {
  std::vector<std::vector<SymbolList>> expanded;
  expanded.reserve(alternatives.candidates.size());
  for (std::size_t i = 0; i < alternatives.candidates.size(); ++i) {
    auto& list = expanded.emplace_back();
    list.reserve(alternatives.starts[i + 1] - alternatives.starts[i]);
    for (std::uint32_t k = alternatives.starts[i]; k < alternatives.starts[i + 1]; ++k)
      list.push_back(expand_rhs_inline(*alternatives.bodies[k], table));
  }
  return expanded;
}

// Covers candidates from `first` up to but not including `last`, with the value for candidate i at
// place i - first. References to other nonterminals are written by id.
std::vector<std::uint64_t> initial_candidate_signatures(const std::vector<std::uint32_t>& candidates,
                                                        const std::vector<std::vector<SymbolList>>& expanded,
                                                        std::size_t first, std::size_t last) {
  std::vector<std::uint64_t> signatures;
  const ClassView view{0, nullptr, nullptr};
  signatures.reserve(last - first);
  for (std::size_t i = first; i < last; ++i)
    signatures.push_back(candidate_signature(candidates[i], expanded[i], view));
  return signatures;
}

std::vector<std::uint64_t> refined_candidate_signatures(const std::vector<std::uint32_t>& candidates,
                                                        const std::vector<std::vector<SymbolList>>& expanded,
                                                        std::uint32_t largest_candidate,
                                                        const std::vector<std::uint32_t>& candidate_index,
                                                        const std::vector<std::uint64_t>& class_values,
                                                        std::size_t first, std::size_t last) {
  // Results go to a new vector while the old class values are only read, so every candidate is
  // judged against the same partition and the visiting order does not matter.
  std::vector<std::uint64_t> signatures;
  const ClassView view{largest_candidate, &candidate_index, &class_values};
  signatures.reserve(last - first);
  for (std::size_t i = first; i < last; ++i)
    signatures.push_back(candidate_signature(candidates[i], expanded[i], view));
  return signatures;
}

namespace {

// Candidate indexes sorted by the height of their strongly connected
// component in the reference graph (lowest first, stable by index), so that a
// candidate is visited after the candidates it refers to unless they share a
// cycle.
std::vector<std::size_t> processing_order(const std::vector<std::vector<std::size_t>>& edges) {
  // An edge leads from a candidate to one it refers to. If A refers to B, B and C to each other
  // and C to D, the heights are D 0, B and C 1, A 2, so A comes last.
  const std::size_t n = edges.size();
  // Tarjan's algorithm, iterative.
  std::vector<std::size_t> index(n, SIZE_MAX), low(n, 0), component(n, SIZE_MAX);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> scc_stack;
  std::size_t counter = 0, component_count = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != SIZE_MAX) continue;
    std::vector<std::pair<std::size_t, std::size_t>> call{{root, 0}};
    index[root] = low[root] = counter++;
    scc_stack.push_back(root);
    on_stack[root] = true;
    while (!call.empty()) {
      // These names refer into the last element of `call`. The push below can move that storage,
      // so the loop goes straight on afterwards without touching them.
      auto& [v, next] = call.back();
      if (next < edges[v].size()) {
        std::size_t w = edges[v][next++];
        if (index[w] == SIZE_MAX) {
          index[w] = low[w] = counter++;
          scc_stack.push_back(w);
          on_stack[w] = true;
          call.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        for (;;) {
          std::size_t w = scc_stack.back();
          scc_stack.pop_back();
          on_stack[w] = false;
          component[w] = component_count;
          if (w == v) break;
        }
        ++component_count;
      }
      // Copied because popping the entry ends the life of what `v` refers to. The parent then
      // takes over the finished node's low value, as it would on return from a recursive call.
      std::size_t finished = v;
      call.pop_back();
      if (!call.empty()) low[call.back().first] = std::min(low[call.back().first], low[finished]);
    }
  }
  // Tarjan numbers components in reverse topological order: every edge leads
  // to a component numbered no higher, so heights settle in number order.
  std::vector<std::vector<std::size_t>> members(component_count);
  for (std::size_t v = 0; v < n; ++v) members[component[v]].push_back(v);
  std::vector<std::uint64_t> height(component_count, 0);
  for (std::size_t c = 0; c < component_count; ++c) {
    for (std::size_t v : members[c]) {
      for (std::size_t w : edges[v]) {
        // Edges within a component are left out, since its height would otherwise depend on
        // itself.
        if (component[w] != c) height[c] = std::max(height[c], height[component[w]] + 1);
      }
    }
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return height[component[a]] < height[component[b]]; });
  return order;
}

// The alternatives of every left-hand side, grouped with a counting pass
// (nonterminal ids are dense) so that only the bodies of one lhs are
// compared with each other: a sort of the whole list compared long shared
// prefixes of unrelated rules again and again.
AlternativeIndex alternatives_of(const RuleList& rules) {
  std::uint32_t count = 0;
  for (const Rule& rule : rules) count = std::max(count, rule.lhs + 1);
  std::vector<std::uint32_t> starts(std::size_t{count} + 1, 0);
  // Counting one place to the right makes the running sum give each group's start. Left-hand sides
  // 0, 2, 0 count as {0, 2, 0, 1} and sum to {0, 2, 2, 3}: id 0 owns places 0 and 1, id 1 none, id
  // 2 place 2.
  for (const Rule& rule : rules) ++starts[rule.lhs + 1];
  for (std::size_t n = 0; n < count; ++n) starts[n + 1] += starts[n];
  std::vector<const SymbolList*> sorted(rules.size());
  {
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    // Only pointers into `rules` are kept, so the index is usable only while that list stays
    // unchanged.
    for (const Rule& rule : rules) sorted[next[rule.lhs]++] = &rule.rhs;
  }
  AlternativeIndex index;
  index.bodies.reserve(rules.size());
  for (std::uint32_t lhs = 0; lhs < count; ++lhs) {
    const auto first = sorted.begin() + starts[lhs], last = sorted.begin() + starts[lhs + 1];
    // Ids without rules are not candidates. The others are added in ascending order, which is why
    // the caller can take the last one as the largest.
    if (first == last) continue;
    std::sort(first, last, [](const SymbolList* a, const SymbolList* b) { return *a < *b; });
    index.candidates.push_back(lhs);
    index.starts.push_back(static_cast<std::uint32_t>(index.bodies.size()));
    for (auto it = first; it != last; ++it) {
      // Sorting made equal bodies neighbours, so a rule listed twice counts as one alternative.
      if (it == first || **std::prev(it) != **it) index.bodies.push_back(*it);
    }
  }
  // A closing entry, so that the range from starts[i] to starts[i + 1] also exists for the last
  // candidate.
  index.starts.push_back(static_cast<std::uint32_t>(index.bodies.size()));
  return index;
}

// Splits off every candidate whose class-mapped alternatives differ from its
// class representative's, until none does; returns the representative of each
// candidate index.
std::vector<std::size_t> verified_representatives(const std::vector<std::uint32_t>& candidates,
                                                  const std::vector<std::vector<SymbolList>>& expanded,
                                                  std::uint32_t largest_candidate,
                                                  const std::vector<std::uint32_t>& candidate_index,
                                                  std::vector<std::uint64_t>& class_values, std::uint32_t start) {
  const std::size_t n = candidates.size();
  // Lies above every class in use, so a split-off candidate cannot land in an existing class. The
  // list must not be empty.
  std::uint64_t next_class = *std::max_element(class_values.begin(), class_values.end()) + 1;
  std::vector<std::size_t> representative(n);
  for (;;) {
    platform::FlatHashMap<std::uint64_t, std::size_t> first_of_class;
    first_of_class.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, inserted] = first_of_class.try_emplace(class_values[i], i);
      // The start symbol represents its class wherever it stands in the order, so its id is never
      // renamed away.
      if (candidates[i] == start) it->second = i;
    }
    const ClassView view{largest_candidate, &candidate_index, &class_values};
    auto key_of = [&](std::size_t i) {
      std::vector<std::string> key;
      for (const SymbolList& alternative : expanded[i]) key.push_back(encode_alternative(alternative, candidates[i], view));
      std::sort(key.begin(), key.end());
      return key;
    };
    // Splits are gathered first and applied after the sweep, because the keys read the class
    // values and must all be built from the same partition.
    std::vector<std::size_t> split;
    for (std::size_t i = 0; i < n; ++i) {
      representative[i] = first_of_class.at(class_values[i]);
      if (representative[i] != i && key_of(i) != key_of(representative[i])) split.push_back(i);
    }
    if (split.empty()) return representative;
    // Each split-off candidate gets a class of its own, even if two of them match each other,
    // which can miss a merge but not make a wrong one. Keys that refer to it may now differ, hence
    // another round. A candidate alone in its class cannot split again, so the rounds end.
    for (std::size_t i : split) class_values[i] = next_class++;
  }
}

}  // namespace

std::optional<RuleList> merged_identical_nonterminals(const RuleList& rules, std::uint32_t start) {
  if (rules.empty()) return std::nullopt;
  const AlternativeIndex alternatives = alternatives_of(rules);
  const std::vector<std::uint32_t>& candidates = alternatives.candidates;
  if (candidates.size() < 2) return std::nullopt;

  const std::uint32_t largest = candidates.back();
  std::vector<std::uint32_t> candidate_index(std::size_t{largest} + 1, NOT_A_CANDIDATE);
  std::vector<const SymbolList*> single_bodies(std::size_t{largest} + 1, nullptr);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidate_index[candidates[i]] = static_cast<std::uint32_t>(i);
    // Counts distinct bodies, so a nonterminal whose one rule is repeated still qualifies for
    // expansion.
    if (alternatives.starts[i + 1] - alternatives.starts[i] == 1)
      single_bodies[candidates[i]] = alternatives.bodies[alternatives.starts[i]];
  }
  InlineTable table;
  table.bodies.assign(std::size_t{largest} + 1, nullptr);
  table.cache.resize(std::size_t{largest} + 1);
  {
    std::vector<std::uint8_t> acyclic_state(std::size_t{largest} + 1, 0);
    for (std::uint32_t id = 0; id <= largest; ++id) {
      if (single_bodies[id] && single_body_is_acyclic(id, single_bodies, acyclic_state))
        table.bodies[id] = single_bodies[id];
    }
  }
  const auto expanded = expand_candidate_alternatives(alternatives, table);
  const std::size_t n = candidates.size();

  {
    auto initial = initial_candidate_signatures(candidates, expanded, 0, n);
    // With references written by id, at least two candidates must agree for the work to go on. The
    // numbers themselves are then dropped.
    if (number_densely(initial)) return std::nullopt;
  }
  std::vector<std::uint64_t> class_values(n, SHAPE_CLASS);
  // The old values are read in full before the assignment replaces them. All references to other
  // candidates look the same in this round, so only the shape of the alternatives separates
  // classes.
  class_values = refined_candidate_signatures(candidates, expanded, largest, candidate_index, class_values, 0, n);
  if (number_densely(class_values)) return std::nullopt;

  std::vector<std::vector<std::size_t>> edges(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t k = alternatives.starts[i]; k < alternatives.starts[i + 1]; ++k) {
      for (const Symbol& symbol : *alternatives.bodies[k]) {
        // Taken from the bodies before expansion. Self references are left out, as they do not
        // affect the order.
        if (symbol.is_nonterminal() && symbol.id != candidates[i] && symbol.id <= largest &&
            candidate_index[symbol.id] != NOT_A_CANDIDATE) {
          edges[i].push_back(candidate_index[symbol.id]);
        }
      }
    }
  }
  const std::vector<std::size_t> order = processing_order(edges);
  // The in-place updates make the passes settle in practice; a bound keeps a
  // pathological grammar from spinning, and the verification below keeps the
  // merge sound whatever partition the loop ends with.
  const ClassView in_place{largest, &candidate_index, &class_values};
  std::vector<std::uint64_t> remembered;
  for (std::size_t pass = 0; pass < 4 * n + 16; ++pass) {
    remembered = class_values;
    // Candidates later in the order already see the new signatures of those before them, so a
    // change can travel up a chain of references within one pass.
    for (std::size_t i : order) class_values[i] = candidate_signature(candidates[i], expanded[i], in_place);
    if (number_densely(class_values)) return std::nullopt;
    // Numbers go by first appearance, so the same partition gives the same numbers and equal
    // vectors mean that the pass separated or joined nothing.
    if (class_values == remembered) break;
  }

  const auto representative =
      verified_representatives(candidates, expanded, largest, candidate_index, class_values, start);
  // By id up to the largest candidate; every other id stays.
  std::vector<std::uint32_t> rename(std::size_t{largest} + 1);
  // Starts as the identity, so ids without rules and class representatives map to themselves.
  for (std::uint32_t id = 0; id <= largest; ++id) rename[id] = id;
  bool any_renamed = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (representative[i] == i) continue;
    rename[candidates[i]] = candidates[representative[i]];
    any_renamed = true;
  }
  if (!any_renamed) return std::nullopt;
  auto renamed = [&](std::uint32_t id) { return id <= largest ? rename[id] : id; };
  // The set names rules of `output`, whose room is taken up front so that
  // they never move.
  RuleList output;
  output.reserve(rules.size());
  platform::FlatHashSet<const Rule*, RuleAtHash, RuleAtEq> seen;
  seen.reserve(rules.size());
  for (const Rule& rule : rules) {
    Rule mapped{renamed(rule.lhs), rule.rhs};
    for (Symbol& symbol : mapped.rhs) {
      if (symbol.is_nonterminal()) symbol.id = renamed(symbol.id);
    }
    // With A -> B and B -> x, both expand to x and B is renamed to A. The first rule then reads A
    // -> A, which derives nothing new and is dropped, and the second becomes A -> x.
    if (mapped.rhs.size() == 1 && mapped.rhs[0] == Symbol::nonterminal(mapped.lhs)) continue;
    // The set compares rules by content, not by address, so the local copy finds an equal rule
    // already kept. The first occurrence stays, and the kept rules hold their order.
    if (seen.contains(&mapped)) continue;
    output.push_back(std::move(mapped));
    seen.insert(&output.back());
  }
  return output;
}

RuleList merge_identical_nonterminals(const RuleList& rules, std::uint32_t start) {
  std::optional<RuleList> merged = merged_identical_nonterminals(rules, start);
  return merged ? std::move(*merged) : rules;
}

}  // namespace quarvel::compiler::grammar_transforms
