// Test-only extension module: runs the bitmask exchange and the bool-mask
// builder of the binding layer directly, so their checks are testable before
// any constraint state exists.
#include "bitmask.hpp"
#include "binding.hpp"

namespace quarvel::py {
namespace {

constexpr CallableSpec CHECK_BITMASK{"check_bitmask()", {"bitmask"}, 1, 1};
// Runs the exchange steps in order and, like a filler, writes the word index
// into every word; returns the word count.
PyObject* check_bitmask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_arguments(CHECK_BITMASK, args, nargs, kwnames, bound)) return nullptr;
    BitmaskWords bitmask;
    if (!bitmask.take("bitmask", bound[0]) || !bitmask.check_contiguous()) return nullptr;
    BitmaskWords second;
    if (second.take("bitmask", bound[0])) {
      set_internal_error("a borrowed array was taken twice");
      return nullptr;
    }
    PyErr_Clear();
    auto words = bitmask.words();
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint32_t>(i);
    return PyLong_FromSize_t(words.size());
  });
}

constexpr CallableSpec BOOL_MASK{"bool_mask()", {"words", "length"}, 2, 2};
PyObject* bool_mask(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_arguments(BOOL_MASK, args, nargs, kwnames, bound)) return nullptr;
    std::vector<std::uint32_t> words;
    std::uint64_t length = 0;
    if (!token_id_list_argument("words", bound[0], false, words) || !u64_argument("length", bound[1], length)) {
      return nullptr;
    }
    return words_to_bool_mask(words, length);
  });
}

PyObject* internal_error_class(PyObject*, PyObject*) { return Py_XNewRef(internal_error_type()); }

PyMethodDef FUNCTIONS[] = {
    {"internal_error_class", internal_error_class, METH_NOARGS, nullptr},
    {"check_bitmask", QUARVEL_FASTCALL(check_bitmask), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"bool_mask", QUARVEL_FASTCALL(bool_mask), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "_quarvel_testing", nullptr, -1, FUNCTIONS,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quarvel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quarvel_testing() {
  if (!quarvel::py::init_numpy_api()) return nullptr;
  return PyModule_Create(&quarvel::py::MODULE);
}
