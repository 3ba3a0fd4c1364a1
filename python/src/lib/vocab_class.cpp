// The Vocab class: three static constructors and one property.
#include <cstdlib>
#include <string>

#include "results.hpp"

namespace quarvel::py {
namespace {

// The end ids are stored beside the vocabulary, not merged into it. The vocabulary is built first,
// so a failure there happens before a Python object exists.
PyObject* make_vocab(ds::VocabPairs pairs, std::vector<std::uint32_t> end_token_ids) {
  VocabPayload payload{std::move(end_token_ids), ds::vocab_from_pairs(std::move(pairs))};
  return new_instance(ClassId::Vocab, std::move(payload));
}

// Both dict constructors walk the dict in iteration order. A value's own
// __index__ may run Python code that mutates the dict; that is caught by
// re-checking the size and refusing, never by iterating freed entries.
template <typename Item>
PyObject* vocab_from_dict(PyObject* dict, Item&& convert_item) {
  // Callers have already checked that this is a dict. For anything else the size would be -1,
  // which the cast below would turn into a huge reservation.
  Py_ssize_t initial_size = PyDict_Size(dict);
  ds::VocabPairs pairs;
  pairs.reserve(static_cast<std::size_t>(initial_size));
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &position, &key, &value)) {
    // PyDict_Next lends its references. Python code run by the conversion could drop the entry and
    // free both objects, so they are held until the item is done.
    Ref held_key = Ref::borrowed(key);
    Ref held_value = Ref::borrowed(value);
    if (!convert_item(held_key.get(), held_value.get(), pairs)) return nullptr;
    // Has to come after each conversion and before the next PyDict_Next, because a stored position
    // means nothing once the dict has been resized.
    if (PyDict_Size(dict) != initial_size) {
      set_internal_error("dictionary changed size during vocabulary construction");
      return nullptr;
    }
  }
  // Catches changes that keep the size. Removing one key and adding another during a conversion
  // can make the walk visit a different number of entries, such as 4 pairs from a dict of 3. It
  // works because a successful conversion appends exactly one pair.
  if (static_cast<Py_ssize_t>(pairs.size()) != initial_size) {
    set_internal_error("dictionary changed keys during vocabulary construction");
    return nullptr;
  }
  // Dict input has no notion of end tokens, so `llama_cpp_end_token_ids` is empty for these
  // vocabularies.
  return make_vocab(std::move(pairs), {});
}

constexpr CallableSpec FROM_DICT{"Vocab.from_dict()", {"token_to_id"}, 1, 1};
// Static method, so the first parameter carries no instance and stays unnamed.
PyObject* from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_arguments(FROM_DICT, args, nargs, kwnames, bound)) return nullptr;
    if (!dict_argument("token_to_id", bound[0])) return nullptr;
    return vocab_from_dict(bound[0], [](PyObject* key, PyObject* value, ds::VocabPairs& pairs) {
      // The key is checked before the value is converted, so an entry with both wrong reports the
      // key.
      if (!PyBytes_Check(key)) {
        set_value_error("vocab keys must be Python bytes");
        return false;
      }
      // Built with an explicit length, so zero bytes inside a token are kept.
      std::string bytes(PyBytes_AS_STRING(key), static_cast<std::size_t>(PyBytes_GET_SIZE(key)));
      std::uint32_t id = 0;
      if (!convert_u32(value, id)) return false;
      // Pairs are always id first, whichever way round the dict maps. Different keys may carry the
      // same id: {b"a": 5, b"b": 5} passes on two pairs with id 5, leaving it to
      // `vocab_from_pairs` to deal with them.
      pairs.emplace_back(id, std::move(bytes));
      return true;
    });
  });
}

constexpr CallableSpec FROM_ID_TO_BYTES{"Vocab.from_id_to_bytes()", {"id_to_bytes"}, 1, 1};
// The reverse mapping of `from_dict`. Here the key supplies the id and is converted first, so a
// bad id is reported before a value that is not bytes.
PyObject* from_id_to_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_arguments(FROM_ID_TO_BYTES, args, nargs, kwnames, bound)) return nullptr;
    if (!dict_argument("id_to_bytes", bound[0])) return nullptr;
    return vocab_from_dict(bound[0], [](PyObject* key, PyObject* value, ds::VocabPairs& pairs) {
      std::uint32_t id = 0;
      if (!convert_u32(key, id)) return false;
      if (!PyBytes_Check(value)) {
        set_value_error("vocab values must be Python bytes");
        return false;
      }
      pairs.emplace_back(id, std::string(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))));
      return true;
    });
  });
}

// Takes over the new reference that Python returns. On failure the result is empty and the
// exception is already set, so callers just return.
Ref attribute(PyObject* object, const char* name) { return Ref(PyObject_GetAttrString(object, name)); }

// The arguments are borrowed for the duration of the call and none may be null, so callers check
// each object first. The const_cast only satisfies the C signature.
Ref call(PyObject* function, std::initializer_list<PyObject*> arguments) {
  return Ref(PyObject_Vectorcall(function, const_cast<PyObject**>(arguments.begin()), arguments.size(), nullptr));
}

bool u32_attribute(PyObject* module, const char* name, std::uint32_t& out) {
  Ref value = attribute(module, name);
  return value && convert_u32(value.get(), out);
}

// The outside calls of one model, looked up once.
struct LlamaVocabAccess {
  // Owned references, so the functions and the handle stay alive for the whole token loop even if
  // Python code rebinds the module attributes meanwhile.
  Ref handle, is_eog, get_attr, token_to_piece, create_string_buffer;
  std::uint32_t skip_mask = 0;
};

// Appends the token's pair, or nothing when the token is skipped; false with
// an exception set on failure.
bool read_llama_token(const LlamaVocabAccess& access, std::uint32_t token, ds::VocabPairs& pairs,
                      std::vector<std::uint32_t>& end_token_ids) {
  Ref id(PyLong_FromUnsignedLong(token));
  if (!id) return false;
  Ref eog = call(access.is_eog.get(), {access.handle.get(), id.get()});
  if (!eog) return false;
  // The truth test has three outcomes; -1 means that it raised, and must not be taken for true.
  int truth = PyObject_IsTrue(eog.get());
  if (truth < 0) return false;
  // Tested before the attributes, so an end token that is also marked as control still has its id
  // recorded. Testing the skip mask first would lose it.
  if (truth) {
    end_token_ids.push_back(token);
    return true;
  }
  Ref attr = call(access.get_attr.get(), {access.handle.get(), id.get()});
  std::uint32_t attr_bits = 0;
  if (!attr || !convert_u32(attr.get(), attr_bits)) return false;
  if ((attr_bits & access.skip_mask) != 0) return true;

  Ref zero(PyLong_FromLong(0));
  if (!zero) return false;
  // Sizing call with no buffer and length 0. llama.cpp answers with the negated number of bytes it
  // needs. The last two arguments turn off stripping of leading spaces and rendering of special
  // tokens; the second call must pass the same values or the sizes would not agree.
  Ref probe = call(access.token_to_piece.get(), {access.handle.get(), id.get(), Py_None, zero.get(), zero.get(), Py_False});
  std::int64_t probe_size = 0;
  if (!probe || !convert_i64(probe.get(), probe_size)) return false;
  if (probe_size == 0) return true;
  // Refused first because negating the smallest 64-bit value overflows, which is undefined
  // behaviour.
  if (probe_size == INT64_MIN) {
    set_value_error("llama_token_to_piece returned an invalid size for token " + std::to_string(token));
    return false;
  }
  // A probe of -5 means that 5 bytes are needed, so the buffer gets exactly 5.
  std::int64_t size = probe_size < 0 ? -probe_size : probe_size;
  Ref size_object(PyLong_FromLongLong(size));
  if (!size_object) return false;
  Ref buffer = call(access.create_string_buffer.get(), {size_object.get()});
  if (!buffer) return false;
  Ref written_object =
      call(access.token_to_piece.get(), {access.handle.get(), id.get(), buffer.get(), size_object.get(), zero.get(), Py_False});
  std::int64_t written = 0;
  if (!written_object || !convert_i64(written_object.get(), written)) return false;
  // The piece has to fit the buffer just sized. With size 5, a result of -6 says that it is still
  // too small and 6 claims more than there was room for; both are errors.
  if (written < 0 || written > size) {
    set_value_error("llama_token_to_piece returned invalid length " + std::to_string(written) + " for token " +
                    std::to_string(token));
    return false;
  }
  if (written == 0) return true;
  // `raw` returns the whole buffer, while `value` would stop at the first zero byte and cut short
  // tokens that contain one.
  Ref raw = attribute(buffer.get(), "raw");
  if (!raw) return false;
  std::string_view raw_bytes;
  if (!convert_bytes(raw.get(), raw_bytes)) return false;
  // Without this check `substr` would quietly clamp to the buffer and store a shortened token.
  if (static_cast<std::uint64_t>(written) > raw_bytes.size()) {
    set_value_error("llama.cpp wrote " + std::to_string(written) + " bytes for token " + std::to_string(token) +
                    " into a " + std::to_string(raw_bytes.size()) + "-byte buffer");
    return false;
  }
  pairs.emplace_back(token, std::string(raw_bytes.substr(0, static_cast<std::size_t>(written))));
  return true;
}

constexpr CallableSpec FROM_LLAMA_CPP{"Vocab.from_llama_cpp()", {"llm"}, 1, 1};
PyObject* from_llama_cpp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_arguments(FROM_LLAMA_CPP, args, nargs, kwnames, bound)) return nullptr;
    PyObject* llm = bound[0];
    // Imported when called, so llama_cpp is needed only by those who use this constructor.
    Ref llama(PyImport_ImportModule("llama_cpp"));
    if (!llama) return nullptr;
    Ref ctypes(PyImport_ImportModule("ctypes"));
    if (!ctypes) return nullptr;
    LlamaVocabAccess access;
    Ref get_vocab = attribute(llama.get(), "llama_model_get_vocab");
    if (!get_vocab) return nullptr;
    Ref model = attribute(llm, "model");
    if (!model) return nullptr;
    access.handle = call(get_vocab.get(), {model.get()});
    if (!access.handle) return nullptr;
    Ref n_vocab_object(PyObject_CallMethod(llm, "n_vocab", nullptr));
    std::uint32_t n_vocab = 0;
    if (!n_vocab_object || !convert_u32(n_vocab_object.get(), n_vocab)) return nullptr;
    std::uint32_t control = 0, unused = 0;
    if (!u32_attribute(llama.get(), "LLAMA_TOKEN_ATTR_CONTROL", control)) return nullptr;
    if (!u32_attribute(llama.get(), "LLAMA_TOKEN_ATTR_UNUSED", unused)) return nullptr;
    // A token is skipped when either bit is set. Bits 8 and 2, for instance, would combine to 10,
    // and a token with attributes 2 or 12 would match.
    access.skip_mask = control | unused;
    if (!(access.is_eog = attribute(llama.get(), "llama_vocab_is_eog"))) return nullptr;
    if (!(access.get_attr = attribute(llama.get(), "llama_vocab_get_attr"))) return nullptr;
    if (!(access.token_to_piece = attribute(llama.get(), "llama_token_to_piece"))) return nullptr;
    if (!(access.create_string_buffer = attribute(ctypes.get(), "create_string_buffer"))) return nullptr;

    ds::VocabPairs pairs;
    pairs.reserve(n_vocab);
    std::vector<std::uint32_t> end_token_ids;
    // Ids are visited in ascending order, and one failing token abandons the whole vocabulary.
    // Skipped ids leave gaps in `pairs`, so a pair's position is not its id.
    for (std::uint32_t token = 0; token < n_vocab; ++token) {
      if (!read_llama_token(access, token, pairs, end_token_ids)) return nullptr;
    }
    return make_vocab(std::move(pairs), std::move(end_token_ids));
  });
}

// Borrows the object like the state methods do, and converts the stored ids anew on each read, so
// a caller gets no handle on the internal vector.
PyObject* get_llama_cpp_end_token_ids(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    Use use;
    auto* vocab = reinterpret_cast<VocabObject*>(self);
    if (!use.acquire_shared(vocab->borrow)) return nullptr;
    return token_id_list_to_python(vocab->payload.llama_cpp_end_token_ids);
  });
}

PyMethodDef VOCAB_METHODS[] = {
    {"from_dict", QUARVEL_FASTCALL(from_dict), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dict(token_to_id)\n--\n\n"},
    {"from_id_to_bytes", QUARVEL_FASTCALL(from_id_to_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_id_to_bytes(id_to_bytes)\n--\n\n"},
    {"from_llama_cpp", QUARVEL_FASTCALL(from_llama_cpp), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_llama_cpp(llm)\n--\n\n"
     "Build the byte vocabulary used by a llama-cpp-python `Llama` model.\n\n"
     "EOG, control, unused, and empty-piece tokens are omitted from the byte\n"
     "vocabulary. EOG IDs remain available through `llama_cpp_end_token_ids`\n"
     "so callers can pass them explicitly to a constraint constructor."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes the property read-only.
PyGetSetDef VOCAB_GETSET[] = {
    {"llama_cpp_end_token_ids", get_llama_cpp_end_token_ids, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyMethodDef* vocab_methods() { return VOCAB_METHODS; }
PyGetSetDef* vocab_getset() { return VOCAB_GETSET; }

}  // namespace quarvel::py
