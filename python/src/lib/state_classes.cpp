// ConstraintState and DynamicConstraintState. Commits and rollback take
// exclusive use of the state, everything else shared use; each method only
// converts, calls its service and maps the outcome.
#include <new>
#include <string>

#include "bitmask.hpp"
#include "platform/errors.hpp"
#include "results.hpp"

namespace quarvel::py {
namespace {

// The borrow is recorded in the caller's `use`, not in a local, so it can outlast this helper. On
// refusal the callers return null without setting anything themselves, so the failed acquire has
// to leave a Python exception behind. The cast is unchecked, so the method tables below may be
// attached only to types whose instances are laid out as StateObject.
StateObject* take_self(PyObject* self, Use& use, bool exclusive) {
  auto* object = reinterpret_cast<StateObject*>(self);
  bool ok = exclusive ? use.acquire_exclusive(object->borrow) : use.acquire_shared(object->borrow);
  return ok ? object : nullptr;
}

// Stops on an empty runtime pointer rather than dereferencing it. The reference is good only while
// the object holds that runtime, so use it within the call and don't store it.
runtime::RuntimeState& runtime_of(StateObject* object) {
  if (!object->payload.runtime) internal_stop("state has no runtime");
  return *object->payload.runtime;
}

// The full names are spelled out per class: they appear in binding messages.
constexpr CallableSpec spec_of(const char* full_name, std::initializer_list<const char*> parameters,
                               std::size_t required) {
  // Name slots that are not filled stay null. For {"bitmask", "timeout_ms"} with `required` 2 the
  // count is 2 and the third slot is null. The specs below are constexpr, so a list too long for
  // the array fails to compile instead of writing past its end.
  CallableSpec spec{full_name, {nullptr, nullptr, nullptr}, parameters.size(), required};
  std::size_t i = 0;
  for (const char* p : parameters) spec.parameters[i++] = p;
  return spec;
}

// Declared without a body, so just the two specialisations exist. Each method picks its spec with
// the same flag that it passes to the service, which keeps the class name in messages in step with
// the behaviour.
template <bool Dynamic>
struct Names;
// Has `rollback` and `validate_tokens`, which the dynamic table lacks. Instantiating either for
// the dynamic class would need a new spec there first.
template <>
struct Names<false> {
  // Nothing is required, because a missing `size` falls back to the constraint's own token range.
  static constexpr CallableSpec mask = spec_of("ConstraintState.mask()", {"size"}, 0);
  static constexpr CallableSpec fill_mask = spec_of("ConstraintState.fill_mask()", {"bitmask"}, 1);
  static constexpr CallableSpec commit_token = spec_of("ConstraintState.commit_token()", {"token_id"}, 1);
  static constexpr CallableSpec commit_tokens = spec_of("ConstraintState.commit_tokens()", {"token_ids"}, 1);
  static constexpr CallableSpec commit_bytes = spec_of("ConstraintState.commit_bytes()", {"data"}, 1);
  static constexpr CallableSpec rollback = spec_of("ConstraintState.rollback()", {"num_tokens"}, 1);
  static constexpr CallableSpec validate_tokens = spec_of("ConstraintState.validate_tokens()", {"token_ids"}, 1);
};
template <>
struct Names<true> {
  static constexpr CallableSpec mask = spec_of("DynamicConstraintState.mask()", {"size"}, 0);
  static constexpr CallableSpec fill_mask = spec_of("DynamicConstraintState.fill_mask()", {"bitmask"}, 1);
  static constexpr CallableSpec commit_token = spec_of("DynamicConstraintState.commit_token()", {"token_id"}, 1);
  static constexpr CallableSpec commit_tokens = spec_of("DynamicConstraintState.commit_tokens()", {"token_ids"}, 1);
  static constexpr CallableSpec commit_bytes = spec_of("DynamicConstraintState.commit_bytes()", {"data"}, 1);
  // Both parameters are required, so a caller must state a timeout; there is no default.
  static constexpr CallableSpec fill_mask_bounded =
      spec_of("DynamicConstraintState.fill_mask_bounded()", {"bitmask", "timeout_ms"}, 2);
};

// Builds a fresh bool mask: the service fills packed 32-bit words, which are then expanded to
// `length` entries. The state is borrowed before the arguments are looked at, so a borrow conflict
// is reported ahead of a bad argument, and conversion runs with the state already held.
template <bool Dynamic>
PyObject* mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, false);
    if (object == nullptr) return nullptr;
    // One slot for each parameter of the spec; adding a parameter there means growing this array
    // too.
    PyObject* bound[1];
    if (!bind_arguments(Names<Dynamic>::mask, args, nargs, kwnames, bound)) return nullptr;
    std::optional<std::uint64_t> size;
    if (!optional_u64_argument("size", bound[0], size)) return nullptr;
    // Sizes are computed in 64 bits: max_token_id + 1 may be 2^32.
    const std::uint64_t token_range = static_cast<std::uint64_t>(object->payload.max_token_id) + 1;
    // Compares with the largest id, not the range. With a largest id of 99 the range is 100, so
    // size 99 is refused and size 100 is accepted. Size 0 is refused too, since the largest id is
    // at least 0.
    if (size && *size <= object->payload.max_token_id) {
      set_value_error("mask size " + std::to_string(*size) + " is smaller than the constraint token range " +
                      std::to_string(token_range));
      return nullptr;
    }
    const std::uint64_t length = size.value_or(token_range);
    // Rounds up to whole words: 100 entries give 3 full words and a remainder of 4, so 4 words,
    // while 64 entries give exactly 2. Adding 31 before dividing would wrap for lengths close to
    // 2^64.
    const std::uint64_t word_count = length / 32 + (length % 32 != 0 ? 1 : 0);
    // Runs before the vector is sized, so the cast to size_t below cannot truncate and the byte
    // size cannot overflow. The length must also fit Py_ssize_t, the type Python uses for sizes.
    if (word_count > SIZE_MAX / sizeof(std::uint32_t) || length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      throw std::bad_alloc();
    }
    // Starts zeroed, so a word that the fill leaves alone holds zero bits rather than garbage.
    // This matters when the caller asks for more than the token range.
    std::vector<std::uint32_t> words(static_cast<std::size_t>(word_count), 0u);
    fill_state_mask(runtime_of(object), words, Dynamic);
    // The length goes along with the words because the last word may be partly used: 100 entries
    // occupy 4 of its 32 bits.
    return words_to_bool_mask(words, length);
  });
}

// Writes into the buffer that the caller passed and returns None, so a sampler can reuse one
// allocation across steps, where `mask` builds a new result each time.
template <bool Dynamic>
PyObject* fill_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, false);
    if (object == nullptr) return nullptr;
    PyObject* bound[1];
    if (!bind_arguments(Names<Dynamic>::fill_mask, args, nargs, kwnames, bound)) return nullptr;
    BitmaskWords bitmask;
    // The short circuit matters: contiguity is checked only on a buffer that was taken
    // successfully, and `words()` is read only after both have passed.
    if (!bitmask.take("bitmask", bound[0]) || !bitmask.check_contiguous()) return nullptr;
    fill_state_mask(runtime_of(object), bitmask.words(), Dynamic);
    return none_result();
  });
}

// Not a template, because it exists for the dynamic class alone: it uses that class's spec and is
// listed only in that class's method table.
PyObject* fill_mask_bounded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, false);
    if (object == nullptr) return nullptr;
    PyObject* bound[2];
    if (!bind_arguments(Names<true>::fill_mask_bounded, args, nargs, kwnames, bound)) return nullptr;
    BitmaskWords bitmask;
    if (!bitmask.take("bitmask", bound[0])) return nullptr;
    std::uint64_t timeout_ms = 0;
    if (!u64_argument("timeout_ms", bound[1], timeout_ms)) return nullptr;
    // Contiguity is checked after the timeout is converted, so when both arguments are bad the
    // timeout error is the one reported. Moving this up next to `take` would change which
    // exception callers see.
    if (!bitmask.check_contiguous()) return nullptr;
    fill_dynamic_mask_bounded(runtime_of(object), bitmask.words(), timeout_ms);
    return none_result();
  });
}

// Takes exclusive use, since a commit changes the state that masks and queries read under shared
// use.
template <bool Dynamic>
PyObject* commit_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, true);
    if (object == nullptr) return nullptr;
    PyObject* bound[1];
    if (!bind_arguments(Names<Dynamic>::commit_token, args, nargs, kwnames, bound)) return nullptr;
    std::uint32_t token_id = 0;
    if (!u32_argument("token_id", bound[0], token_id)) return nullptr;
    // Tests whether a message is present, not whether it has text, so a refusal with an empty
    // message still raises. An empty optional means that the token was committed.
    if (const std::optional<std::string> refused = commit_state_token(runtime_of(object), token_id, Dynamic)) {
      // The ValueError a thrown refusal would give.
      set_value_error(*refused);
      return nullptr;
    }
    return none_result();
  });
}

template <bool Dynamic>
PyObject* commit_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, true);
    if (object == nullptr) return nullptr;
    PyObject* bound[1];
    if (!bind_arguments(Names<Dynamic>::commit_tokens, args, nargs, kwnames, bound)) return nullptr;
    // The whole list converts before anything commits, so a bad item commits nothing.
    std::vector<std::uint32_t> token_ids;
    if (!token_id_list_argument("token_ids", bound[0], false, token_ids)) return nullptr;
    // This service returns nothing, so unlike the single-token commit a refusal can reach Python
    // only as a C++ exception passing through `guarded`. The vector is lent as a span and outlives
    // the call. An empty list is passed on as well.
    commit_state_tokens(runtime_of(object), token_ids, Dynamic);
    return none_result();
  });
}

template <bool Dynamic>
PyObject* commit_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, true);
    if (object == nullptr) return nullptr;
    PyObject* bound[1];
    if (!bind_arguments(Names<Dynamic>::commit_bytes, args, nargs, kwnames, bound)) return nullptr;
    // A view, not a copy. It relies on the argument staying alive until the commit returns, which
    // holds because a caller keeps its references to the arguments during the call.
    std::string_view data;
    if (!bytes_argument("data", bound[0], data)) return nullptr;
    commit_state_bytes(runtime_of(object), data, Dynamic);
    return none_result();
  });
}

// Offered by ConstraintState alone, which is why it uses that spec directly and the service takes
// no `dynamic` flag. It needs exclusive use for the same reason as a commit.
PyObject* rollback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, true);
    if (object == nullptr) return nullptr;
    PyObject* bound[1];
    if (!bind_arguments(Names<false>::rollback, args, nargs, kwnames, bound)) return nullptr;
    std::uint64_t num_tokens = 0;
    if (!u64_argument("num_tokens", bound[0], num_tokens)) return nullptr;
    rollback_state(runtime_of(object), num_tokens);
    return none_result();
  });
}

PyObject* validate_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, false);
    if (object == nullptr) return nullptr;
    PyObject* bound[1];
    if (!bind_arguments(Names<false>::validate_tokens, args, nargs, kwnames, bound)) return nullptr;
    std::vector<std::uint32_t> token_ids;
    if (!token_id_list_argument("token_ids", bound[0], false, token_ids)) return nullptr;
    // The service hands back a vector of its own, so the result does not alias `token_ids`, and
    // the Python object is built while the borrow is still held.
    return token_id_list_to_python(validate_state_tokens(runtime_of(object), token_ids));
  });
}

// The unnamed second parameter is there because METH_NOARGS functions are still called with two
// pointers, the second one null.
PyObject* is_failed(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, false);
    if (object == nullptr) return nullptr;
    return bool_result(state_is_failed(runtime_of(object)));
  });
}

template <bool Dynamic>
PyObject* forced(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, false);
    if (object == nullptr) return nullptr;
    return token_id_list_to_python(state_forced(runtime_of(object), Dynamic));
  });
}

// Registered under two names, `is_complete` and `is_finished`, so a change here alters both in
// both classes.
template <bool Dynamic>
PyObject* is_complete(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Use use;
    StateObject* object = take_self(self, use, false);
    if (object == nullptr) return nullptr;
    return bool_result(state_is_complete(runtime_of(object), Dynamic));
  });
}

// These flags must match the four-parameter signature. Python passes positional values first and
// keyword values after them in `args`; `nargs` counts only the positional ones, and `kwnames`
// holds the names of the rest.
constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

// The null entry ends the table. Each doc string starts with a signature closed by "--" and a
// blank line, the form from which Python derives `__text_signature__`; breaking that form loses
// the signature in help and introspection.
PyMethodDef CONSTRAINT_STATE_METHODS[] = {
    {"mask", QUARVEL_FASTCALL(mask<false>), FASTCALL, "mask($self, size=None)\n--\n\n"},
    {"fill_mask", QUARVEL_FASTCALL(fill_mask<false>), FASTCALL, "fill_mask($self, bitmask)\n--\n\n"},
    {"commit_token", QUARVEL_FASTCALL(commit_token<false>), FASTCALL, "commit_token($self, token_id)\n--\n\n"},
    {"commit_tokens", QUARVEL_FASTCALL(commit_tokens<false>), FASTCALL, "commit_tokens($self, token_ids)\n--\n\n"},
    {"commit_bytes", QUARVEL_FASTCALL(commit_bytes<false>), FASTCALL, "commit_bytes($self, data)\n--\n\n"},
    {"rollback", QUARVEL_FASTCALL(rollback), FASTCALL, "rollback($self, num_tokens)\n--\n\n"},
    {"validate_tokens", QUARVEL_FASTCALL(validate_tokens), FASTCALL, "validate_tokens($self, token_ids)\n--\n\n"},
    {"is_failed", reinterpret_cast<PyCFunction>(is_failed), METH_NOARGS, "is_failed($self)\n--\n\n"},
    {"forced", reinterpret_cast<PyCFunction>(forced<false>), METH_NOARGS, "forced($self)\n--\n\n"},
    {"is_complete", reinterpret_cast<PyCFunction>(is_complete<false>), METH_NOARGS, "is_complete($self)\n--\n\n"},
    {"is_finished", reinterpret_cast<PyCFunction>(is_complete<false>), METH_NOARGS, "is_finished($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Differs from the table above in more than its order: it adds `fill_mask_bounded` and has no
// `rollback`, `validate_tokens` or `is_failed`.
PyMethodDef DYNAMIC_CONSTRAINT_STATE_METHODS[] = {
    {"commit_bytes", QUARVEL_FASTCALL(commit_bytes<true>), FASTCALL, "commit_bytes($self, data)\n--\n\n"},
    {"commit_token", QUARVEL_FASTCALL(commit_token<true>), FASTCALL, "commit_token($self, token_id)\n--\n\n"},
    {"commit_tokens", QUARVEL_FASTCALL(commit_tokens<true>), FASTCALL, "commit_tokens($self, token_ids)\n--\n\n"},
    {"fill_mask", QUARVEL_FASTCALL(fill_mask<true>), FASTCALL, "fill_mask($self, bitmask)\n--\n\n"},
    {"fill_mask_bounded", QUARVEL_FASTCALL(fill_mask_bounded), FASTCALL,
     "fill_mask_bounded($self, bitmask, timeout_ms)\n--\n\n"},
    {"forced", reinterpret_cast<PyCFunction>(forced<true>), METH_NOARGS, "forced($self)\n--\n\n"},
    {"is_complete", reinterpret_cast<PyCFunction>(is_complete<true>), METH_NOARGS, "is_complete($self)\n--\n\n"},
    {"is_finished", reinterpret_cast<PyCFunction>(is_complete<true>), METH_NOARGS, "is_finished($self)\n--\n\n"},
    {"mask", QUARVEL_FASTCALL(mask<true>), FASTCALL, "mask($self, size=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Python keeps pointers into a method table rather than copying it, so these return static arrays
// that live as long as the process.
PyMethodDef* constraint_state_methods() { return CONSTRAINT_STATE_METHODS; }
PyMethodDef* dynamic_constraint_state_methods() { return DYNAMIC_CONSTRAINT_STATE_METHODS; }

}  // namespace quarvel::py
