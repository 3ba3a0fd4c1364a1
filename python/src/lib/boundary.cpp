#include "boundary.hpp"

#include <exception>
#include <new>
#include <string_view>
#include <system_error>

#include "platform/errors.hpp"

namespace quarvel::py {

PyObject* internal_error_type() {
  // Never released: the class lives for the process, like the module.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "_quarvel.InternalError",
      "A broken internal invariant of quarvel stopped the operation.", PyExc_BaseException, nullptr);
  return type;
}

void set_internal_error(std::string_view message) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // creating the class failed; that error stays set
  if (message.empty()) message = "quarvel stopped on an internal error";
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

static void set_error_with_text(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void set_value_error(std::string_view message) { set_error_with_text(PyExc_ValueError, message); }
void set_type_error(std::string_view message) { set_error_with_text(PyExc_TypeError, message); }

static void rethrow_and_set();

// A thread that could not be started is memory the process did not get (an
// address-space limit leaves no room for its stack): std::thread reports it
// as a system error, the pool library as a runtime error with this text.
static bool is_thread_start_failure(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code() == std::errc::resource_unavailable_try_again;
  }
  return std::string_view(error.what()).starts_with("pthread_create has failed");
}

std::string python_type_name(PyObject* object) {
  PyObject* name = PyType_GetName(Py_TYPE(object));
  if (name == nullptr) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  const char* utf8 = PyUnicode_AsUTF8(name);
  std::string result = utf8 != nullptr ? utf8 : Py_TYPE(object)->tp_name;
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return result;
}

void set_conversion_type_error(PyObject* object, std::string_view target) {
  std::string message = "'";
  message += python_type_name(object);
  message += "' object cannot be converted to '";
  message += target;
  message += "'";
  set_type_error(message);
}

void set_error_from_current_exception() noexcept {
  // Building a message can itself run out of memory; the outer handler keeps
  // even that from leaving the function.
  try {
    rethrow_and_set();
  } catch (...) {
    PyErr_NoMemory();
  }
}

void rethrow_and_set() {
  try {
    throw;
  } catch (const ConstraintError& error) {
    set_value_error(error.display());
  } catch (const OperationError& error) {
    set_value_error(error.message());
  } catch (const InternalStop& stop) {
    set_internal_error(stop.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    if (is_thread_start_failure(error)) {
      PyErr_NoMemory();
      return;
    }
    set_internal_error(error.what());
  } catch (...) {
    set_internal_error("");
  }
}


}  // namespace quarvel::py
