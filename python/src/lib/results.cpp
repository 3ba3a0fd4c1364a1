/*
 * Wraps records as Python constraint objects and converts token id lists and text to Python
 * values.
 */
#include "results.hpp"

namespace quarvel::py {

PyObject* wrap_constraint_result(RecordPtr record, ClassId class_id) {
  ConstraintPayload payload;
  // Read before the move on the next line, which leaves `record` empty.
  payload.max_token_id = record_max_token_id(record);
  payload.record = std::move(record);
  return new_instance(class_id, std::move(payload));
}

PyObject* token_id_list_to_python(const std::vector<std::uint32_t>& ids) {
  return list_to_python(ids, [](std::uint32_t id) { return PyLong_FromUnsignedLong(id); });
}

PyObject* text_to_python(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace quarvel::py
