// Token bitmasks exchanged with NumPy.
//
// A bitmask is a one-dimensional, contiguous, writeable NumPy array whose
// element type is equivalent to native int32; bit i of element j stands for
// token 32j+i. The checks run in a fixed order (type and shape, exclusive use
// of the memory, contiguity) so that callers see the same error for the
// same array whatever else is wrong with it. `mask` builds a new bool array.
#pragma once

#include "boundary.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarvel::py {

// Imports NumPy's C API; false with an exception set on failure.
bool init_numpy_api();

// Exclusive use of an array's memory for the duration of one call. An array
// already held by another call (through a nested Python callback) or not
// writeable is refused with the internal-error exception.
class BitmaskWords {
 public:
  BitmaskWords() = default;
  BitmaskWords(const BitmaskWords&) = delete;
  BitmaskWords& operator=(const BitmaskWords&) = delete;
  ~BitmaskWords();

  // Steps 1 and 2 of the exchange: type, then exclusive use.
  bool take(const char* parameter, PyObject* array);
  // Step 3: contiguity; on success `words()` is valid.
  bool check_contiguous();
  std::span<std::uint32_t> words() const { return words_; }

 private:
  PyObject* array_ = nullptr;
  std::span<std::uint32_t> words_;
};

// A new one-dimensional bool array of `length` elements, element k being bit
// (k mod 32) of word (k div 32); elements no word covers are false.
PyObject* words_to_bool_mask(std::span<const std::uint32_t> words, std::uint64_t length);

}  // namespace quarvel::py
