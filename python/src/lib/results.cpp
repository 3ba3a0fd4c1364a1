#include "results.hpp"

namespace quarvel::py {

PyObject* wrap_constraint_result(RecordPtr record, ClassId class_id) {
  ConstraintPayload payload;
  payload.max_token_id = record_max_token_id(record);
  payload.record = std::move(record);
  return new_instance(class_id, std::move(payload));
}

PyObject* token_id_list_to_python(const std::vector<std::uint32_t>& ids) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(ids[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace quarvel::py
