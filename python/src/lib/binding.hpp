// Argument binding and conversion for every callable of the module.
//
// Binding follows a Python function's rules: each parameter may be given
// positionally or by keyword; there are no positional-only, keyword-only or
// catch-all parameters. The checks run in the interpreter's own order
// (too many positional, then each keyword, then missing ones), and the
// messages name the callable by its full name ("ConstraintState.fill_mask()").
//
// Conversions set a Python exception and return false on failure. A
// TypeError raised while converting a parameter is re-raised as
// "argument '{name}': {message}" with the original as its cause
// (`prefix_argument_type_error`); other exception types pass unchanged.
#pragma once

#include "boundary.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// Method-table entry for a METH_FASTCALL | METH_KEYWORDS function.
#define QUARVEL_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

namespace quarvel::py {

inline constexpr std::size_t MAX_PARAMETERS = 3;

struct CallableSpec {
  const char* full_name;  // e.g. "Vocab.from_dict()" or "num_parser_states()"
  std::array<const char*, MAX_PARAMETERS> parameters;
  std::size_t parameter_count;
  std::size_t required_count;  // the leading parameters without a default
};

// Fills `bound[i]` with a borrowed reference per parameter, null for an
// optional parameter that was not given.
bool bind_arguments_general(const CallableSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject** bound);
// Every parameter given by position, the usual call on the per-token paths,
// is bound here without a call: nothing is left to match or to report.
inline bool bind_arguments(const CallableSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** bound) {
  if (kwnames == nullptr && static_cast<std::size_t>(nargs) == spec.parameter_count) {
    for (std::size_t i = 0; i < spec.parameter_count; ++i) bound[i] = args[i];
    return true;
  }
  return bind_arguments_general(spec, args, nargs, kwnames, bound);
}

// Re-raises a pending TypeError behind the "argument '{}': " prefix; always
// returns false so that callers can write `return prefix_argument_type_error(...)`.
bool prefix_argument_type_error(const char* parameter);

// Raw conversions (no prefix); each returns false with an exception set.
bool convert_text(PyObject* object, std::string_view& out);
bool convert_bytes(PyObject* object, std::string_view& out);
bool convert_u32(PyObject* object, std::uint32_t& out);
bool convert_u64(PyObject* object, std::uint64_t& out);
bool convert_i64(PyObject* object, std::int64_t& out);
bool convert_token_id_list(PyObject* object, std::vector<std::uint32_t>& out);

// Parameter conversions: the raw ones with the argument prefix applied.
bool text_argument(const char* parameter, PyObject* object, std::string_view& out);
bool bytes_argument(const char* parameter, PyObject* object, std::string_view& out);
// A holder of a reference to `object` (bytes, which never change), for a
// record that reads from the bytes after the call returns. Its last holder
// may drop it on any thread: without the interpreter lock the reference is
// released by the interpreter's thread later, since a worker of a call
// waiting for the lock would block the call that waits for the worker.
std::shared_ptr<const void> reference_holder(PyObject* object);
bool u32_argument_general(const char* parameter, PyObject* object, std::uint32_t& out);
// An exact int in range, the token id of every sampler step, is read here;
// anything else (and every failure, with its message) takes the general
// conversion.
inline bool u32_argument(const char* parameter, PyObject* object, std::uint32_t& out) {
  if (PyLong_CheckExact(object)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0 && value >= 0 && value <= static_cast<long long>(UINT32_MAX)) {
      out = static_cast<std::uint32_t>(value);
      return true;
    }
  }
  return u32_argument_general(parameter, object, out);
}
bool u64_argument(const char* parameter, PyObject* object, std::uint64_t& out);
// None (or a parameter left out, passed as null) gives `std::nullopt`.
bool optional_u64_argument(const char* parameter, PyObject* object, std::optional<std::uint64_t>& out);
// None (or left out) gives the empty list when `none_allowed`.
bool token_id_list_argument(const char* parameter, PyObject* object, bool none_allowed,
                            std::vector<std::uint32_t>& out);
bool dict_argument(const char* parameter, PyObject* object);

// Borrow flags: a count of shared uses, or -1 for one exclusive use.
class BorrowFlag {
 public:
  bool try_shared();
  // Inline: every commit takes it.
  bool try_exclusive() {
    std::int64_t expected = 0;
    return count_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_shared() { count_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> count_{0};
};

// RAII use of an object's borrow flag; `acquire` sets RuntimeError on refusal.
class Use {
 public:
  Use() = default;
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() { release(); }
  bool acquire_shared(BorrowFlag& flag);
  // Inline, the refusal out of line: every commit and mask passes here.
  bool acquire_exclusive(BorrowFlag& flag) {
    if (!flag.try_exclusive()) return refuse_exclusive();
    flag_ = &flag;
    exclusive_ = true;
    return true;
  }
  void release() {
    if (flag_ == nullptr) return;
    if (exclusive_) flag_->release_exclusive();
    else flag_->release_shared();
    flag_ = nullptr;
  }

 private:
  static bool refuse_exclusive();

  BorrowFlag* flag_ = nullptr;
  bool exclusive_ = false;
};

}  // namespace quarvel::py
