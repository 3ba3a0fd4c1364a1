// The boundary between Python and the library.
//
// Every entry point runs its body through `guarded`, so no C++ exception
// ever crosses the C API: a ConstraintError becomes ValueError with its
// display text, an OperationError ValueError with its message, an internal
// stop the module's internal-error exception, std::bad_alloc MemoryError,
// and anything else the internal-error exception too. A body that returns
// null has already set a Python exception (a failed conversion).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace quarvel::py {

// The process-wide internal-error exception class, derived directly from
// BaseException so that `except Exception` does not swallow a broken
// invariant. Created on first use.
PyObject* internal_error_type();

void set_internal_error(std::string_view message);
void set_value_error(std::string_view message);
void set_type_error(std::string_view message);

// "'{type name}' object cannot be converted to '{target}'"
void set_conversion_type_error(PyObject* object, std::string_view target);
std::string python_type_name(PyObject* object);

void set_error_from_current_exception() noexcept;

template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// An owned Python reference, released on every path.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = other.release();
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }
  static Ref borrowed(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  PyObject* get() const { return object_; }
  PyObject* release() {
    PyObject* o = object_;
    object_ = nullptr;
    return o;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace quarvel::py
