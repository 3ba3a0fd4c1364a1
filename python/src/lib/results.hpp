// Conversions of results back to Python, and the wrapper that turns a
// compiled or loaded record into a Constraint or DynamicConstraint object.
#pragma once

#include "objects.hpp"
#include "services.hpp"

namespace quarvel::py {

// A compile or load entry's result: the record with its largest token id,
// moved into a new instance of the class. ConstraintErrors thrown by the
// entry reach Python through the boundary guard as ValueError.
PyObject* wrap_constraint_result(RecordPtr record, ClassId class_id);

PyObject* token_id_list_to_python(const std::vector<std::uint32_t>& ids);
inline PyObject* none_result() { Py_RETURN_NONE; }
inline PyObject* bool_result(bool value) { return PyBool_FromLong(value ? 1 : 0); }

}  // namespace quarvel::py
