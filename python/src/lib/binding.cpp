/*
 * Turns the arguments of a Python call into C++ values and guards objects against conflicting use.
 * The binder first sorts positional and keyword arguments into one slot per parameter, as borrowed
 * references; a conversion per parameter then reads its slot. The parameter conversions wrap the
 * raw ones and, when these fail, pass the pending exception through one shared step that adds the
 * parameter's name to a TypeError. Text and bytes come out as views into the Python object, so the
 * object must outlive them. Borrowing is separate: a Use takes a BorrowFlag and gives it back when
 * it is released or destroyed.
 */
#include "binding.hpp"

#include <algorithm>
#include <string>

namespace quarvel::py {
namespace {

std::string quoted_name_list(const std::vector<const char*>& names) {
  // Joined as the interpreter joins them: 'a', 'a' and 'b', 'a', 'b', and 'c'.
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Two names are tested first: their second name is also the last one and would otherwise get
      // the comma of the longer lists.
      if (names.size() == 2) {
        text += " and ";
      } else if (i + 1 == names.size()) {
        text += ", and ";
      } else {
        text += ", ";
      }
    }
    text += "'";
    text += names[i];
    text += "'";
  }
  return text;
}

// With one required parameter of two and three arguments given, the text reads "takes from 1 to 2
// positional arguments but 3 were given".
void set_too_many_positional(const CallableSpec& spec, Py_ssize_t given) {
  std::string message = spec.full_name;
  message += " takes ";
  if (spec.required_count == spec.parameter_count) {
    message += std::to_string(spec.parameter_count);
  } else {
    message += "from " + std::to_string(spec.required_count) + " to " + std::to_string(spec.parameter_count);
  }
  message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  set_type_error(message);
}

// Compares a keyword name with a parameter name without allocating.
bool keyword_is(PyObject* keyword, const char* name) {
  return PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

}  // namespace

bool bind_arguments_general(const CallableSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject** bound) {
  // Null marks a parameter as not given; the duplicate and missing checks below both rely on it.
  for (std::size_t i = 0; i < spec.parameter_count; ++i) bound[i] = nullptr;
  // Must come before the copy, which would otherwise write past the caller's `bound` array.
  if (static_cast<std::size_t>(nargs) > spec.parameter_count) {
    set_too_many_positional(spec, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
  Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    // One past the last slot stands for "no parameter of this name".
    std::size_t slot = spec.parameter_count;
    for (std::size_t p = 0; p < spec.parameter_count; ++p) {
      if (keyword_is(keyword, spec.parameters[p])) {
        slot = p;
        break;
      }
    }
    if (slot == spec.parameter_count) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", spec.full_name, keyword);
      return false;
    }
    // The slot may have been filled by position or by an earlier keyword. For parameters a and b,
    // a call f(1, a=2) fills slot 0 with 1 and is refused here.
    if (bound[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", spec.full_name,
                   spec.parameters[slot]);
      return false;
    }
    // Keyword values follow the positional ones in `args`: with two positionals, the first
    // keyword's value is args[2].
    bound[slot] = args[nargs + k];
  }
  std::vector<const char*> missing;
  // Only the leading required parameters are checked; an optional one stays null for its
  // conversion to handle. All missing names are gathered so that one message lists them.
  for (std::size_t p = 0; p < spec.required_count; ++p) {
    if (bound[p] == nullptr) missing.push_back(spec.parameters[p]);
  }
  if (!missing.empty()) {
    std::string message = spec.full_name;
    message += " missing " + std::to_string(missing.size()) + " required positional " +
               (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_name_list(missing);
    set_type_error(message);
    return false;
  }
  return true;
}

bool prefix_argument_type_error(const char* parameter) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type, *value, *traceback;
  // Fetching clears the pending error and hands over three references, so that str() below can run
  // without an exception set. Normalizing then makes sure the value is an exception instance,
  // which can serve as a cause.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  // Takes over the reference to the value, which is why only the type and the traceback are
  // dropped by hand.
  Ref cause(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref text(cause ? PyObject_Str(cause.get()) : nullptr);
  // If building the replacement fails, the exception of that failure stays pending in place of the
  // original.
  if (!text) return false;
  Ref message(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return false;
  Ref replacement(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return false;
  PyException_SetCause(replacement.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, replacement.get());
  return false;
}

bool convert_text(PyObject* object, std::string_view& out) {
  if (!PyUnicode_Check(object)) {
    set_conversion_type_error(object, "str");
    return false;
  }
  // The size counts UTF-8 bytes, not characters: "é" gives 2. The buffer is kept by the str
  // object, and nothing is copied.
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return false;  // lone surrogates: UnicodeEncodeError
  out = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert_bytes(PyObject* object, std::string_view& out) {
  if (!PyBytes_Check(object)) {
    set_conversion_type_error(object, "bytes");
    return false;
  }
  out = std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  return true;
}

bool convert_u64(PyObject* object, std::uint64_t& out) {
  // An exact int is its own index: read without the new reference.
  if (PyLong_CheckExact(object)) {
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    // The error value equals the largest valid one, 2^64 - 1, so only the pending exception tells
    // them apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
  }
  // Accepts any object with `__index__`; a float is refused with a TypeError.
  Ref index(PyNumber_Index(object));
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert_u32(PyObject* object, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!convert_u64(object, wide)) return false;
  // 4294967295 passes and 4294967296 does not. Being no TypeError, this error gets no argument
  // prefix.
  if (wide > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool convert_i64(PyObject* object, std::int64_t& out) {
  Ref index(PyNumber_Index(object));
  if (!index) return false;
  long long value = PyLong_AsLongLong(index.get());
  // -1 is also an ordinary value here, hence the second test.
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert_token_id_list(PyObject* object, std::vector<std::uint32_t>& out) {
  // A str is itself a sequence; without this check an empty one would pass as an empty list.
  if (PyUnicode_Check(object)) {
    set_type_error("a str is not accepted as a list of token ids");
    return false;
  }
  if (!PySequence_Check(object)) {
    set_conversion_type_error(object, "Sequence");
    return false;
  }
  Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return false;
  out.clear();
  // Only a list or a tuple is known to hold as many items as its length
  // says; any other sequence reports its own length, which may be far more
  // than it yields, so its reservation is capped and the vector grows.
  constexpr Py_ssize_t UNTRUSTED_RESERVATION = 4096;
  const bool exact = PyList_CheckExact(object) || PyTuple_CheckExact(object);
  out.reserve(static_cast<std::size_t>(exact ? size : std::min(size, UNTRUSTED_RESERVATION)));
  // Converting an item can run Python code that changes the sequence. If it shrinks, fetching an
  // item fails and so does the conversion; items added past the first size are not read. On
  // failure `out` keeps the ids converted so far.
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(object, i));
    if (!item) return false;
    std::uint32_t id = 0;
    if (!convert_u32(item.get(), id)) return false;
    out.push_back(id);
  }
  return true;
}

bool text_argument(const char* parameter, PyObject* object, std::string_view& out) {
  return convert_text(object, out) || prefix_argument_type_error(parameter);
}
namespace {

// Has the signature of a pending call; returning 0 reports that no exception was raised.
int release_reference(void* object) {
  Py_DECREF(static_cast<PyObject*>(object));
  return 0;
}

}  // namespace

std::shared_ptr<const void> reference_holder(PyObject* object) {
  // Needs the interpreter lock, unlike the release below.
  Py_INCREF(object);
  // The deleter runs should the holder fail to be made, balancing the reference.
  return std::shared_ptr<const void>(object, [](const void* held) {
    auto* o = const_cast<PyObject*>(static_cast<const PyObject*>(held));
    if (PyGILState_Check()) {
      Py_DECREF(o);
      return;
    }
    // A full queue of pending calls keeps the reference (the bytes stay, nothing breaks).
    (void)Py_AddPendingCall(release_reference, o);
  });
}

bool bytes_argument(const char* parameter, PyObject* object, std::string_view& out) {
  return convert_bytes(object, out) || prefix_argument_type_error(parameter);
}
bool u32_argument_general(const char* parameter, PyObject* object, std::uint32_t& out) {
  return convert_u32(object, out) || prefix_argument_type_error(parameter);
}
bool u64_argument(const char* parameter, PyObject* object, std::uint64_t& out) {
  return convert_u64(object, out) || prefix_argument_type_error(parameter);
}
bool optional_u64_argument(const char* parameter, PyObject* object, std::optional<std::uint64_t>& out) {
  // Zero stays distinct from absent: passing 0 gives an optional that holds 0.
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  std::uint64_t value = 0;
  if (!u64_argument(parameter, object, value)) return false;
  out = value;
  return true;
}
bool token_id_list_argument(const char* parameter, PyObject* object, bool none_allowed,
                            std::vector<std::uint32_t>& out) {
  // When None is not allowed, it goes on to the conversion and fails there as a non-sequence. A
  // null object must not get that far, since the conversion inspects its type.
  if (none_allowed && (object == nullptr || object == Py_None)) {
    out.clear();
    return true;
  }
  return convert_token_id_list(object, out) || prefix_argument_type_error(parameter);
}
bool dict_argument(const char* parameter, PyObject* object) {
  if (PyDict_Check(object)) return true;
  set_conversion_type_error(object, "dict");
  return prefix_argument_type_error(parameter);
}

bool BorrowFlag::try_shared() {
  std::int64_t current = count_.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the sign is tested again before each retry, and an
  // exclusive use taken meanwhile (-1) ends the loop. The weak exchange may also fail without a
  // change, which the loop absorbs.
  while (current >= 0) {
    if (count_.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) return true;
  }
  return false;
}

bool Use::acquire_shared(BorrowFlag& flag) {
  if (!flag.try_shared()) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  // Recorded only after success, so the destructor never gives back a use that was refused. A Use
  // must be released before it takes another flag, as this overwrites the pointer.
  flag_ = &flag;
  exclusive_ = false;
  return true;
}

// Reached for shared and exclusive holders alike, because an exclusive use needs a count of
// exactly 0.
bool Use::refuse_exclusive() {
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  return false;
}

}  // namespace quarvel::py
