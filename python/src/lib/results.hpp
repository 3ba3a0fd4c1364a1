// Conversions of results back to Python, and the wrapper that turns a
// compiled or loaded record into a Constraint or DynamicConstraint object.
#pragma once

#include "objects.hpp"
#include "services.hpp"

#include <string>
#include <vector>

namespace quarvel::py {

// A compile or load entry's result: the record with its largest token id,
// moved into a new instance of the class. ConstraintErrors thrown by the
// entry reach Python through the boundary guard as ValueError.
PyObject* wrap_constraint_result(RecordPtr record, ClassId class_id);

// A new list with one item per element, each a new reference made by `item`
// (null with an exception set ends the list).
template <typename T, typename Item>
PyObject* list_to_python(const std::vector<T>& elements, Item&& item) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(elements.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    PyObject* object = item(elements[i]);
    if (object == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), object);
  }
  return list.release();
}

PyObject* token_id_list_to_python(const std::vector<std::uint32_t>& ids);
// A new str from UTF-8 text.
PyObject* text_to_python(const std::string& text);
inline PyObject* none_result() { Py_RETURN_NONE; }
inline PyObject* bool_result(bool value) { return PyBool_FromLong(value ? 1 : 0); }

}  // namespace quarvel::py
