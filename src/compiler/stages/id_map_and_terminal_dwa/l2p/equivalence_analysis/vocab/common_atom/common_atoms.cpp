/*
 * Looks for one sub-expression around which all the given terminals can be written. It counts the
 * bodies of repeats, orders them by count, and tries each against every terminal with
 * match_atom_run_shape; the first that fits them all is returned with its shapes.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atoms.hpp"

#include <algorithm>

#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::Expr;

const Expr& through_shared(const Expr& e) {
  const Expr* x = &e;
  while (const Expr::Shared* s = x->as<Expr::Shared>()) x = s->expr.get();
  return *x;
}

using Occurrences = platform::FlatHashMap<Expr, std::uint64_t, automata::lexer::LexerExprHash,
                                          automata::lexer::LexerExprEq>;

// Does not descend into a repeat's body, so of nested repeats only the outer body is counted.
// Nodes other than Seq and Repeat add nothing.
void count_repeat_bodies(const Expr& e, Occurrences& counts, std::vector<Expr>& candidates) {
  const Expr& x = through_shared(e);
  if (const Expr::Seq* seq = x.as<Expr::Seq>()) {
    for (const Expr& item : seq->items) count_repeat_bodies(item, counts, candidates);
  } else if (const Expr::Repeat* r = x.as<Expr::Repeat>()) {
    const Expr& body = through_shared(*r->expr);
    auto [it, inserted] = counts.try_emplace(body, 0);
    // Added on first sight only, which removes duplicates and records the first-occurrence order
    // that the hash map does not give.
    if (inserted) candidates.push_back(body);
    ++it->second;
  }
}

// (min, max) when x is the atom or a repeat of it.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> atom_run(const Expr& e, const Expr& atom) {
  const Expr& x = through_shared(e);
  // Tested before the repeat case, so an atom that is itself a repeat counts as exactly one atom.
  if (automata::lexer::lexer_expr_eq(x, atom)) return std::pair{std::uint64_t{1}, std::optional<std::uint64_t>{1}};
  if (const Expr::Repeat* r = x.as<Expr::Repeat>())
    if (automata::lexer::lexer_expr_eq(through_shared(*r->expr), atom)) return std::pair{r->min, r->max};
  return std::nullopt;
}

}  // namespace

// A Seq of "(", a repeat of the atom from 0 to 5 times and ")" gives prefix '(', suffix ')', min 0
// and max 5. A second run, or any item that is neither bytes nor epsilon, rejects the terminal.
std::optional<AtomRunShape> match_atom_run_shape(std::uint32_t terminal, const Expr& expr, const Expr& atom) {
  const Expr& e = through_shared(expr);
  AtomRunShape shape;
  shape.terminal = terminal;
  if (auto run = atom_run(e, atom)) {
    shape.min_count = run->first;
    shape.max_count = run->second;
    return shape;
  }
  const Expr::Seq* seq = e.as<Expr::Seq>();
  if (seq == nullptr) return std::nullopt;
  std::string prefix, suffix;
  bool seen = false;
  for (const Expr& item : seq->items) {
    if (auto run = atom_run(item, atom)) {
      if (seen) return std::nullopt;
      seen = true;
      shape.min_count = run->first;
      shape.max_count = run->second;
      continue;
    }
    const Expr& x = through_shared(item);
    if (const Expr::U8Seq* bytes = x.as<Expr::U8Seq>()) {
      // Bytes before the run collect in prefix, later ones in suffix. The limit applies to the
      // joined text, so two adjacent one-byte items fail as well, while an empty byte sequence
      // passes.
      std::string& buffer = seen ? suffix : prefix;
      buffer += bytes->bytes;
      if (buffer.size() >= 2) return std::nullopt;
    } else if (x.as<Expr::Epsilon>() == nullptr) {
      return std::nullopt;
    }
  }
  if (!seen) return std::nullopt;
  if (prefix.size() == 1) shape.prefix_byte = static_cast<std::uint8_t>(prefix[0]);
  if (suffix.size() == 1) shape.suffix_byte = static_cast<std::uint8_t>(suffix[0]);
  return shape;
}

std::optional<CommonAtom> collect_common_atoms(const std::vector<std::pair<std::uint32_t, Expr>>& active_terminals) {
  if (active_terminals.empty()) return std::nullopt;
  Occurrences counts;
  std::vector<Expr> candidates;
  for (const auto& [id, expr] : active_terminals) count_repeat_bodies(expr, counts, candidates);
  const auto count_of = [&](const Expr& e) {
    auto it = counts.find(e);
    if (it == counts.end()) internal_stop("no entry found for key");
    return it->second;
  };
  // The sort has to be stable, or candidates with equal counts would lose their first-occurrence
  // order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Expr& a, const Expr& b) { return count_of(a) > count_of(b); });
  for (const Expr& atom : candidates) {
    // Counts only fall from here on, so the first one below 2 ends the whole search.
    if (count_of(atom) < 2) return std::nullopt;
    CommonAtom found{atom, {}};
    bool fits = true;
    for (const auto& [id, expr] : active_terminals) {
      std::optional<AtomRunShape> shape = match_atom_run_shape(id, expr, atom);
      if (!shape) {
        fits = false;
        break;
      }
      found.shapes.push_back(*shape);
    }
    if (fits) return found;
  }
  return std::nullopt;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
