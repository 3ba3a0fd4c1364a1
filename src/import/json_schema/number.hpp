// Numbers of a JSON Schema: the texts and expressions that hold a JSON number
// to its bounds and `multipleOf`.
//
// - `is_multiple_of`: the one "value is a multiple of m" test of the import.
//   The quotient v / m (64-bit floats) passes when it lies within
//   MULTIPLE_OF_TOLERANCE of its nearest integer (halves rounded away from
//   zero); a difference of exactly the tolerance passes. The literal
//   enumeration of short integer ranges and the validation of schema values
//   both call it, so a value at the tolerance is treated alike by both.
//
// Callers: the typed value lowering, the value validation of the combinators.
#pragma once

namespace quarvel::import::json_schema {

inline constexpr double MULTIPLE_OF_TOLERANCE = 1e-9;

// `multiple_of` is positive. A quotient that overflows to infinity passes: the
// step is then far below the spacing of doubles at `value`, where every value
// is a multiple.
bool is_multiple_of(double value, double multiple_of);

}  // namespace quarvel::import::json_schema
