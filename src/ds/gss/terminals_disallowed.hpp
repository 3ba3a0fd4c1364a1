// `TerminalsDisallowed`: the side map that every parser stack carries, a
// shared, immutable persistent ordered map from tokenizer-state id to the
// ascending set of terminal ids that those stacks must not take from that
// state.
//
// Identity and content are distinct: two side maps are the same object when
// they share one record, and equal when they hold the same entries. The GSS
// operations share side maps by reference, compare them by content and join
// them (`side_map_join`); only the commit path writes their contents (through
// `TerminalsDisallowed::from_entries` and friends).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/persistent_ordered_map.hpp"
#include "platform/rc.hpp"

#include "ds/stack_vecs/record_pool.hpp"

namespace quarvel::ds::gss {

// Ascending terminal ids without repeats.
using TerminalSet = std::vector<std::uint32_t>;
using SideMapEntries = platform::PersistentOrderedMap<std::uint32_t, TerminalSet>;

struct SideMapRecord : platform::RcCounted {
  SideMapEntries entries;

  // Recycled per thread like the stack records: a step that prepares the
  // stacks for a terminal gives them fresh empty maps, and drops the last
  // step's.
  static void* operator new(std::size_t) { return stack_vecs::RecordPool<sizeof(SideMapRecord)>::allocate(); }
  static void operator delete(void* p) noexcept { stack_vecs::RecordPool<sizeof(SideMapRecord)>::release(p); }
};

class TerminalsDisallowed {
 public:
  // The default value is an empty map without its own record; use `empty()`
  // where distinct empty maps must stay distinct objects.
  TerminalsDisallowed() = default;
  static TerminalsDisallowed empty();
  static TerminalsDisallowed from_entries(SideMapEntries entries);
  // Convenience for building maps from lists (sets are sorted and deduplicated).
  static TerminalsDisallowed from_pairs(const std::vector<std::pair<std::uint32_t, TerminalSet>>& pairs);

  const SideMapEntries& entries() const;
  std::size_t size() const { return entries().size(); }
  const TerminalSet* find(std::uint32_t tsid) const { return entries().find(tsid); }
  bool same(const TerminalsDisallowed& other) const { return record_.same(other.record_); }
  const SideMapRecord* identity() const { return record_.get(); }

 private:
  platform::Rc<const SideMapRecord> record_;
};

// The same object, or the same entries in key order.
bool side_map_eq(const TerminalsDisallowed& a, const TerminalsDisallowed& b);
// Key by key the union of the sets; gives an input itself when it already
// contains the other (the second input is tried first).
TerminalsDisallowed side_map_join(const TerminalsDisallowed& a, const TerminalsDisallowed& b);
// Readable form for messages: {1: [5, 6], 2: [7]}.
std::string side_map_text(const TerminalsDisallowed& m);

// The annotation interface of the parser GSS instance.
inline bool annotation_same(const TerminalsDisallowed& a, const TerminalsDisallowed& b) { return a.same(b); }
inline bool annotation_equal(const TerminalsDisallowed& a, const TerminalsDisallowed& b) { return side_map_eq(a, b); }
inline TerminalsDisallowed annotation_join(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  return side_map_join(a, b);
}

// The annotation of the unannotated instance: every stack carries the same.
struct NoAnnotation {};
inline bool annotation_same(NoAnnotation, NoAnnotation) { return true; }
inline bool annotation_equal(NoAnnotation, NoAnnotation) { return true; }
inline NoAnnotation annotation_join(NoAnnotation, NoAnnotation) { return {}; }

}  // namespace quarvel::ds::gss
