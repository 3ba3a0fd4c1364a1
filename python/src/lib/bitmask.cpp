/*
 * Checks NumPy arrays handed in as bitmasks and lends their memory to the library as 32-bit words
 * for one call. `take` records the array's byte range in a process-wide list, `check_contiguous`
 * then exposes the words, and the destructor takes the range off the list again.
 * `words_to_bool_mask` goes the other way and builds a new array. `init_numpy_api` must have
 * succeeded before the rest is used.
 */
#include "bitmask.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL quarvel_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <vector>

#include "binding.hpp"

namespace quarvel::py {
namespace {

// Memory ranges of the arrays that calls hold in exclusive use right now.
// Every call holds the interpreter lock, so the list needs no lock of its own;
// it stays tiny (one entry per nested call).
std::vector<std::pair<const char*, const char*>>& borrowed_ranges() {
  static auto* ranges = new std::vector<std::pair<const char*, const char*>>();
  return *ranges;
}

}  // namespace

bool init_numpy_api() {
  if (PyArray_API != nullptr) return true;
  return _import_array() >= 0;
}

bool BitmaskWords::take(const char* parameter, PyObject* object) {
  bool ok = PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == 1;
  if (ok) {
    PyArray_Descr* expected = PyArray_DescrFromType(NPY_INT32);
    ok = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(object)), expected);
    // PyArray_DescrFromType returns a new reference, while PyArray_DESCR only lends one, so just
    // this one is released.
    Py_DECREF(expected);
  }
  if (!ok) {
    set_conversion_type_error(object, "ndarray[int32]");
    return prefix_argument_type_error(parameter);
  }
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (!PyArray_ISWRITEABLE(array)) {
    set_internal_error("bitmask array is not writeable");
    return false;
  }
  const char* begin = static_cast<const char*>(PyArray_DATA(array));
  const char* end = begin + PyArray_NBYTES(array);
  for (const auto& [held_begin, held_end] : borrowed_ranges()) {
    // The ranges are half-open: bytes [0, 128) and [128, 256) do not clash, [0, 128) and [64, 192)
    // do.
    if (begin < held_end && held_begin < end) {
      set_internal_error("bitmask array is already borrowed");
      return false;
    }
  }
  borrowed_ranges().emplace_back(begin, end);
  // Set last: the destructor reads a null array_ as nothing held, so a refused array leaves the
  // other call's range in the list. No reference is taken, so the caller must keep the array
  // alive.
  array_ = object;
  return true;
}

bool BitmaskWords::check_contiguous() {
  auto* array = reinterpret_cast<PyArrayObject*>(array_);
  if (!PyArray_IS_C_CONTIGUOUS(array) && !PyArray_IS_F_CONTIGUOUS(array)) {
    set_value_error("Array must be contiguous: not contiguous");
    return false;
  }
  words_ = std::span<std::uint32_t>(static_cast<std::uint32_t*>(PyArray_DATA(array)),
                                    static_cast<std::size_t>(PyArray_SIZE(array)));
  return true;
}

BitmaskWords::~BitmaskWords() {
  if (array_ == nullptr) return;
  auto* array = reinterpret_cast<PyArrayObject*>(array_);
  const char* begin = static_cast<const char*>(PyArray_DATA(array));
  auto& ranges = borrowed_ranges();
  for (auto it = ranges.end(); it != ranges.begin();) {
    --it;
    if (it->first == begin) {
      ranges.erase(it);
      break;
    }
  }
}

PyObject* words_to_bool_mask(std::span<const std::uint32_t> words, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  npy_intp dims[1] = {static_cast<npy_intp>(length)};
  PyObject* result = PyArray_ZEROS(1, dims, NPY_BOOL, 0);
  if (result == nullptr) return nullptr;
  auto* out = static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
  // With length 70 and three words, two full words fill elements 0 to 63 and the low 6 bits of
  // words[2] fill 64 to 69. With one word, elements 32 to 69 keep their zeros.
  std::uint64_t full_words = std::min<std::uint64_t>(words.size(), length / 32);
  for (std::uint64_t w = 0; w < full_words; ++w) {
    std::uint32_t word = words[w];
    for (int bit = 0; bit < 32; ++bit) out[w * 32 + bit] = static_cast<npy_bool>((word >> bit) & 1u);
  }
  std::uint64_t rest = length % 32;
  if (rest != 0 && full_words < words.size()) {
    std::uint32_t word = words[full_words];
    for (std::uint64_t bit = 0; bit < rest; ++bit) {
      out[full_words * 32 + bit] = static_cast<npy_bool>((word >> bit) & 1u);
    }
  }
  return result;
}

}  // namespace quarvel::py
