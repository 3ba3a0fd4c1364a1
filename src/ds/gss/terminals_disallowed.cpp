/*
 * Builds, compares and joins side maps whose records are not changed once they are handed out.
 * Construction goes through one function that wraps finished entries in a new record. Comparison
 * and join try the cheap answers first, a shared record or containment, and only then go through
 * the entries, so a join allocates only when neither input covers the other.
 */
#include "ds/gss/terminals_disallowed.hpp"

#include <algorithm>

namespace quarvel::ds::gss {

namespace {

// Never deleted, so the reference stays valid even while other static objects are being destroyed.
const SideMapEntries& no_entries() {
  static const SideMapEntries* empty = new SideMapEntries();
  return *empty;
}

// Both sets must be ascending, as std::includes requires.
bool contains_all(const TerminalSet& big, const TerminalSet& small) {
  return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

// Every key of `small` is in `big` with a superset.
bool map_contains(const TerminalsDisallowed& big, const TerminalsDisallowed& small) {
  // Keys are distinct, so a map with more keys cannot fit into one with fewer.
  if (small.size() > big.size()) return false;
  return small.entries().for_each([&](const std::uint32_t& k, const TerminalSet& s) {
    const TerminalSet* b = big.find(k);
    return b && contains_all(*b, s);
  });
}

}  // namespace

TerminalsDisallowed TerminalsDisallowed::empty() { return from_entries(SideMapEntries()); }

TerminalsDisallowed TerminalsDisallowed::from_entries(SideMapEntries entries) {
  auto record = platform::Rc<SideMapRecord>::make();
  record->entries = std::move(entries);
  TerminalsDisallowed out;
  out.record_ = platform::Rc<const SideMapRecord>(record.get());
  return out;
}

// A key may occur more than once; its sets are united. The pairs 1 with 6, 5 and 1 with 5, 7 give
// 1 with 5, 6, 7.
TerminalsDisallowed TerminalsDisallowed::from_pairs(const std::vector<std::pair<std::uint32_t, TerminalSet>>& pairs) {
  SideMapEntries entries;
  for (const auto& [k, set] : pairs) {
    TerminalSet merged = set;
    if (const TerminalSet* old = entries.find(k)) merged.insert(merged.end(), old->begin(), old->end());
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    entries.insert(k, std::move(merged));
  }
  return from_entries(std::move(entries));
}

const SideMapEntries& TerminalsDisallowed::entries() const { return record_ ? record_->entries : no_entries(); }

bool side_map_eq(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  if (a.same(b)) return true;
  if (a.size() != b.size()) return false;
  if (a.entries().same_root(b.entries())) return true;
  SideMapEntries::Iterator ia(a.entries()), ib(b.entries());
  // The sizes are equal here, so checking one iterator for the end covers both.
  for (; !ia.done(); ia.advance(), ib.advance()) {
    if (ia.key() != ib.key() || ia.value() != ib.value()) return false;
  }
  return true;
}

TerminalsDisallowed side_map_join(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  if (a.same(b)) return a;
  if (map_contains(b, a)) return b;
  if (map_contains(a, b)) return a;
  const TerminalsDisallowed& big = a.size() >= b.size() ? a : b;
  const TerminalsDisallowed& small = a.size() >= b.size() ? b : a;
  // Starting from the map with more keys leaves fewer to insert. Joining {1: [5]} with {1: [6], 2:
  // [7]} starts from the second and replaces only key 1, with [5, 6].
  SideMapEntries entries = big.entries();
  small.entries().for_each([&](const std::uint32_t& k, const TerminalSet& s) {
    const TerminalSet* old = entries.find(k);
    if (!old) {
      entries.insert(k, s);
      return;
    }
    // `old` points into `entries`, so the union is built apart before the insert replaces that
    // set.
    TerminalSet merged;
    merged.reserve(old->size() + s.size());
    std::set_union(old->begin(), old->end(), s.begin(), s.end(), std::back_inserter(merged));
    entries.insert(k, std::move(merged));
  });
  return TerminalsDisallowed::from_entries(std::move(entries));
}

std::string side_map_text(const TerminalsDisallowed& m) {
  std::string out = "{";
  bool first = true;
  m.entries().for_each([&](const std::uint32_t& k, const TerminalSet& s) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(k) + ": [";
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(s[i]);
    }
    out += "]";
  });
  return out + "}";
}

}  // namespace quarvel::ds::gss
