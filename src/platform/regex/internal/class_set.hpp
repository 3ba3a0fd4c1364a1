// Set operations on class ranges and the Unicode tables the parser needs.
//
// All results are canonical (sorted, disjoint, adjacent ranges merged). The
// Unicode tables (\d as general category Nd, \s as White_Space, \w as
// Alphabetic, marks, Nd, Pc and Join_Control, and simple case folding) are
// computed once from utf8proc on first use and then shared read-only.
//
// Internal to the regular-expression parser.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/regex/parse_tree.hpp"

namespace quarvel::platform::regex::internal {

using Ranges = std::vector<ClassRange>;

inline constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;

// Sorts and merges overlapping or adjacent ranges.
void canonicalize(Ranges& ranges);
// Complement within 0..0xFF (bytes) or within the Unicode scalar values
// (code points: the surrogate block is left out of every gap).
Ranges negate(const Ranges& ranges, bool bytes);
// Adds every simple case-fold variant of the members. Bytes fold ASCII only.
void add_case_variants(Ranges& ranges, bool bytes);
// The members that are simple case variants of `value` (itself included),
// ascending; ASCII only when `bytes`.
std::vector<std::uint32_t> case_variants(std::uint32_t value, bool bytes);

enum class PerlClass : std::uint8_t { Digit, Space, Word };
// The class behind \d \s \w: Unicode tables, or ASCII when `bytes`.
const Ranges& perl_class(PerlClass which, bool bytes);

}  // namespace quarvel::platform::regex::internal
