/*
 * Removes from an expanded DWA the paths in which a terminal is followed by one its row forbids.
 * It builds the product of the DWA with a context, the class of the last terminal read, and drops
 * a move when that class's row contains the label. Terminals either share a class when their rows
 * are equal or have one each, depending on the sizes. When no row forbids a terminal below the
 * count, the DWA is returned unchanged.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/raw_follow_restore.hpp"

#include <string>
#include <utility>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::Dwa;
using automata::DwaState;
using automata::WeightedTarget;

// A label with this bit is not checked against a row and leaves the context as it was.
constexpr std::uint32_t TOP_BIT = 0x80000000u;

// Per terminal below n its row, null when it has none or forbids nothing.
std::vector<const ds::BitSet*> row_list_of(const DisallowedFollows& raw_follows, std::uint32_t n) {
  // Holds pointers into raw_follows, which must outlive the list and the classes made from it.
  std::vector<const ds::BitSet*> rows(n, nullptr);
  for (const auto& [terminal, row] : raw_follows) {
    if (terminal < n && row.any()) rows[terminal] = &row;
  }
  return rows;
}

// Bits at or above n can't forbid anything, because the product checks only labels below n. If no
// row has a lower bit, the product would drop no move.
bool forbids_below(const std::vector<const ds::BitSet*>& rows, std::uint32_t n) {
  for (const ds::BitSet* row : rows) {
    if (row == nullptr) continue;
    bool below = false;
    row->for_each([&](std::uint64_t t) { below = below || t < n; });
    if (below) return true;
  }
  return false;
}

// The context of the product: the class of the last terminal read.
struct RowClasses {
  // A null class row forbids nothing.
  std::vector<std::uint32_t> class_of;       // per terminal below n
  std::vector<const ds::BitSet*> class_rows;  // per class
};

// Without the quotient a terminal's class is its own number. With it, rows {A, null, A, null} give
// class_of {0, 1, 0, 1} and class_rows {A, null}.
RowClasses row_classes(const std::vector<const ds::BitSet*>& rows, bool quotient) {
  RowClasses classes;
  if (!quotient) {
    classes.class_of.resize(rows.size());
    for (std::uint32_t t = 0; t < rows.size(); ++t) classes.class_of[t] = t;
    classes.class_rows = rows;
    return classes;
  }
  platform::FlatHashMap<ds::BitSet, std::uint32_t, ds::BitSetHash> number;
  std::optional<std::uint32_t> absent;
  for (const ds::BitSet* row : rows) {
    std::uint32_t c;
    if (row == nullptr) {
      if (!absent) {
        absent = static_cast<std::uint32_t>(classes.class_rows.size());
        classes.class_rows.push_back(nullptr);
      }
      c = *absent;
    } else {
      // Keyed by the row's content, so equal rows in separate objects fall into one class.
      const auto [it, fresh] = number.try_emplace(*row, static_cast<std::uint32_t>(classes.class_rows.size()));
      if (fresh) classes.class_rows.push_back(row);
      c = it->second;
    }
    classes.class_of.push_back(c);
  }
  return classes;
}

// The context before a terminal has been read, and also after a plain label that is not below n.
// No row applies in it.
constexpr std::uint32_t NO_CONTEXT = 0xFFFFFFFFu;

std::uint64_t product_key(std::uint32_t state, std::uint32_t context) {
  // Contexts are shifted by one so that 0 can mean none: state 3 with context 0 has low word 1,
  // and without context low word 0. Adding one to NO_CONTEXT itself would carry into the state's
  // bits, hence the separate case.
  return (std::uint64_t{state} << 32) | (context == NO_CONTEXT ? 0 : std::uint64_t{context} + 1);
}

// Explores breadth first from the start state, so only reachable pairs become states. The queue
// and product.states grow together, which makes a pair's id its place in the queue.
Dwa follow_product(const Dwa& expanded, const RowClasses& classes, std::uint32_t n,
                   std::optional<std::uint32_t> ignore_terminal, std::uint64_t max_states) {
  platform::FlatHashMap<std::uint64_t, std::uint32_t, platform::MultiplicativeHash> ids;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queue{{expanded.start_state, NO_CONTEXT}};
  ids.emplace(product_key(expanded.start_state, NO_CONTEXT), 0);
  Dwa product;
  product.states.emplace_back();
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // Copied, not referenced, because the queue grows inside the loop.
    const auto [q, c] = queue[head];
    const auto found = ids.find(product_key(q, c));
    if (found == ids.end()) internal_stop("no entry found for key");
    const std::uint32_t id = found->second;
    const DwaState& source = ti_at(expanded.states, q);
    product.states[id].final_weight = source.final_weight;
    for (const auto& [label, move] : source.transitions) {
      std::uint32_t next = NO_CONTEXT;
      // These labels carry the context along. If terminal 2 forbids 5, then 5 is still dropped
      // when an ignored terminal stands between them.
      if ((label & TOP_BIT) != 0 || (ignore_terminal && label == *ignore_terminal)) {
        next = c;
      } else if (label < n) {
        if (c != NO_CONTEXT) {
          const ds::BitSet* row = ti_at(classes.class_rows, c);
          // The length test comes first because a row may be shorter than the label. A dropped
          // move does not queue its target, so states reached only that way never appear.
          if (row != nullptr && label < row->len && row->contains(label)) continue;
        }
        next = classes.class_of[label];
      }
      const auto [it, fresh] = ids.try_emplace(product_key(move.target, next), product.states.size());
      if (fresh) {
        // Checked before the new state is added, so a product of exactly max_states states still
        // passes.
        if (product.states.size() >= max_states) {
          throw ConstraintError::compilation("TI raw-follow restore is too large to compile (more than " +
                                             std::to_string(max_states) + " automaton states)");
        }
        product.states.emplace_back();
        queue.emplace_back(move.target, next);
      }
      // Source labels are distinct and a label leads to one context, so a second insert under the
      // same label would mean a broken invariant.
      if (!product.states[id].transitions.try_emplace(label, WeightedTarget{it->second, move.weight}).second) {
        internal_stop("expanded DWA and raw follow product must remain deterministic");
      }
    }
  }
  product.start_state = 0;
  return product;
}

}  // namespace

// Returns true only when the row is new to the set. A null row has no content to store, so a flag
// stands for it, and its old value tells whether it was seen before.
bool insert_follow_row(FollowRowSet& rows, const ds::BitSet* row) {
  if (row == nullptr) return !std::exchange(rows.holds_absent, true);
  return rows.rows.insert(*row).second;
}

RawFollowRestore restore_raw_follows(Dwa expanded, const DisallowedFollows& raw_follows, std::uint32_t terminal_count,
                                     std::optional<std::uint32_t> ignore_terminal, std::uint64_t max_states) {
  const std::vector<const ds::BitSet*> rows = row_list_of(raw_follows, terminal_count);
  if (!forbids_below(rows, terminal_count)) return {std::move(expanded), false};
  // The row classes count the distinct rows (absent as one) that decide
  // the quotient, so the rows are grouped once.
  const RowClasses grouped = row_classes(rows, true);
  const std::uint64_t r = grouped.class_rows.size(), s = expanded.states.size();
  // All three limits must hold. With 40 classes and 24 states the product is 960 and the quotient
  // is used; with 60 classes it is 1440 and it is not. Both ways forbid the same sequences, since
  // terminals of one class have equal rows.
  const bool quotient = r < 65 && s < 25 && r * s < 1201;
  const RowClasses plain = quotient ? RowClasses{} : row_classes(rows, false);
  Dwa product = follow_product(expanded, quotient ? grouped : plain, terminal_count, ignore_terminal, max_states);
  if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) {
    platform::profile_line("ti_post_dwa_raw_follow",
                           "source_states=" + std::to_string(s) + " follow_row_classes=" + std::to_string(r) +
                               " used_row_quotient=" + platform::format_bool(quotient) +
                               " result_states=" + std::to_string(product.states.size()));
  }
  // The flag tells whether rows were merged; it is false both for the plain product and for the
  // unchanged DWA above.
  return {std::move(product), quotient};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
