// Id maps: the two compressed id spaces that every terminal and parser
// automaton of a compile speaks. A TSID is a class of lexer states that no
// token tells apart; an internal token is a class of vocabulary tokens that
// behave alike. Each route and family builds its own `IdMap`, whose ids are
// local to it until the merges build one common map over all inputs.
//
// Invariants of a `ClassMap` (checked by `class_map_is_consistent`):
// - `internal_to_originals` and `representatives` have one entry per class.
// - Every member m of class c has `original_to_internal[m] == c`; no id is in
//   two classes; every mapped id is listed in its class.
// - A class with members has one of them as its representative; a class may
//   have no members (merge inputs may carry such classes).
// - `original_to_internal` may end before the last id of its space: ids at or
//   beyond its end have no class, as do ids holding UNMAPPED.
// Builders that make classes from scratch list members ascending and take
// the smallest as representative; copied classes keep their source's order.
//
// The constraint record saves an id map as the two `original_to_internal`
// and the two `internal_to_originals` lists; representatives are not saved.
#pragma once

#include <cstdint>
#include <vector>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

// The slot has no class (no TSID, no internal token).
inline constexpr std::uint32_t UNMAPPED = 0xFFFFFFFFu;

struct ClassMap {
  std::vector<std::uint32_t> original_to_internal;
  std::vector<std::vector<std::uint32_t>> internal_to_originals;
  std::vector<std::uint32_t> representatives;

  std::uint32_t class_count() const { return static_cast<std::uint32_t>(internal_to_originals.size()); }
  // The class of `original`, UNMAPPED when it has none (also past the end).
  std::uint32_t class_of(std::uint32_t original) const {
    return original < original_to_internal.size() ? original_to_internal[original] : UNMAPPED;
  }
  friend bool operator==(const ClassMap&, const ClassMap&) = default;
};

// `states`: lexer states of the global lexer to TSIDs; `tokens`: vocabulary
// token ids to internal tokens.
struct IdMap {
  ClassMap states;
  ClassMap tokens;
  friend bool operator==(const IdMap&, const IdMap&) = default;
};

// Builds a class map from a class per original (UNMAPPED for none): members
// ascending, the smallest member as representative, UNMAPPED as the
// representative of a class without members.
ClassMap class_map_from_classes(std::vector<std::uint32_t> original_to_internal, std::uint32_t class_count);

// True when the invariants above hold.
bool class_map_is_consistent(const ClassMap& map);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
