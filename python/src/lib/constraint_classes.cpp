// Constraint and DynamicConstraint: four grammar constructors, load, save,
// mask_len and start. Both classes share every body; they differ in the
// class they instantiate and in the compile, codec and state entries.
#include "results.hpp"

namespace quarvel::py {
namespace {

template <bool Dynamic>
constexpr ClassId constraint_class = Dynamic ? ClassId::DynamicConstraint : ClassId::Constraint;
template <bool Dynamic>
constexpr ClassId state_class = Dynamic ? ClassId::DynamicConstraintState : ClassId::ConstraintState;

// Full names for the binding messages, per class and constructor.
template <bool Dynamic, SourceFormat Format>
constexpr CallableSpec grammar_constructor_spec() {
  constexpr const char* source_parameter = Format == SourceFormat::JsonSchema ? "schema"
                                           : Format == SourceFormat::Lark     ? "lark_source"
                                           : Format == SourceFormat::Qvel     ? "qvel_source"
                                                                              : "ebnf_source";
  // The row is Dynamic (false 0, true 1) and the column is the numeric value of Format, so the
  // enumerators must run JsonSchema, Lark, Qvel, Ebnf from 0. Dynamic with Lark reads names[1][1],
  // "DynamicConstraint.from_lark()".
  constexpr const char* names[2][4] = {
      {"Constraint.from_json_schema()", "Constraint.from_lark()", "Constraint.from_qvel_grammar()",
       "Constraint.from_ebnf()"},
      {"DynamicConstraint.from_json_schema()", "DynamicConstraint.from_lark()",
       "DynamicConstraint.from_qvel_grammar()", "DynamicConstraint.from_ebnf()"}};
  // Three parameters, of which the first two are required; end_token_ids may be left out.
  return CallableSpec{names[Dynamic][static_cast<int>(Format)], {source_parameter, "vocab", "end_token_ids"}, 3, 2};
}

// Binds, then converts source, vocabulary and end tokens in that order, so the first bad argument
// decides which error the caller sees. Each helper that fails has set the exception, and the null
// return passes it on.
template <bool Dynamic, SourceFormat Format>
PyObject* grammar_constructor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr CallableSpec spec = grammar_constructor_spec<Dynamic, Format>();
    PyObject* bound[3];
    if (!bind_arguments(spec, args, nargs, kwnames, bound)) return nullptr;
    std::string_view source;
    if (!text_argument(spec.parameters[0], bound[0], source)) return nullptr;
    // Declared outside the conversion so that the hold on the vocabulary lasts through the compile
    // below.
    Use vocab_use;
    auto* vocab = instance_argument<VocabPayload>("vocab", ClassId::Vocab, bound[1], vocab_use);
    if (vocab == nullptr) return nullptr;
    std::vector<std::uint32_t> end_ids;
    if (!token_id_list_argument("end_token_ids", bound[2], true, end_ids)) return nullptr;
    // `source` is a view that owns no text; the caller's argument keeps the characters alive until
    // the compile returns.
    RecordPtr record = Dynamic ? compile_dynamic_constraint(Format, source, vocab->payload.vocab, end_ids)
                               : compile_constraint(Format, source, vocab->payload.vocab, end_ids);
    return wrap_constraint_result(std::move(record), constraint_class<Dynamic>);
  });
}

template <bool Dynamic>
PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr CallableSpec spec{Dynamic ? "DynamicConstraint.load()" : "Constraint.load()",
                                       {"data", "vocab"}, 2, 2};
    PyObject* bound[2];
    if (!bind_arguments(spec, args, nargs, kwnames, bound)) return nullptr;
    std::string_view data;
    if (!bytes_argument("data", bound[0], data)) return nullptr;
    // The artifact carries everything the record needs; a dynamic record
    // shares the vocabulary's prepared side where its token bytes are the
    // vocabulary's.
    Use vocab_use;
    auto* vocab = instance_argument<VocabPayload>("vocab", ClassId::Vocab, bound[1], vocab_use);
    if (vocab == nullptr) return nullptr;
    // `data` is only a view into the bytes object. A dynamic decode also gets a holder for that
    // object, so the bytes can outlive this call; a static decode gets none, so its record must
    // not keep pointing into `data`.
    std::shared_ptr<const void> owner = Dynamic ? reference_holder(bound[0]) : nullptr;
    return wrap_constraint_result(decode_constraint(data, Dynamic, vocab->payload.vocab, std::move(owner)),
                                  constraint_class<Dynamic>);
  });
}

// Takes a shared hold on the constraint and returns null if that fails; callers then return null
// at once, so the exception must already be set. The Use belongs to the caller, which keeps the
// hold for its whole body. The cast needs no type check because Python's method descriptors accept
// only instances of their own class.
ConstraintObject* shared_self(PyObject* self, Use& use) {
  auto* object = reinterpret_cast<ConstraintObject*>(self);
  return use.acquire_shared(object->borrow) ? object : nullptr;
}

// Passes the same Dynamic flag to the encoder that `load` passes to the decoder, so the two must
// stay in step.
template <bool Dynamic>
PyObject* save(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Use use;
    ConstraintObject* object = shared_self(self, use);
    if (object == nullptr) return nullptr;
    std::string bytes = encode_constraint(object->payload.record, Dynamic);
    // Python copies the bytes, so the local string can go away on return.
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  });
}

PyObject* mask_len(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Use use;
    ConstraintObject* object = shared_self(self, use);
    if (object == nullptr) return nullptr;
    return PyLong_FromUnsignedLongLong(record_mask_word_count(object->payload.record));
  });
}

// Shared by both start methods. The payload is filled completely before the Python object is made,
// so an exception from start_state leaves no half-built state behind. The record is copied, not
// moved, because the constraint stays usable and can start further states.
PyObject* make_state(const ConstraintObject& constraint, std::uint64_t max_rollback_tokens, bool dynamic) {
  StatePayload payload;
  payload.record = constraint.payload.record;
  payload.runtime = start_state(constraint.payload.record, max_rollback_tokens, dynamic);
  payload.max_token_id = constraint.payload.max_token_id;
  return new_instance(dynamic ? ClassId::DynamicConstraintState : ClassId::ConstraintState, std::move(payload));
}

constexpr CallableSpec START{"Constraint.start()", {"max_rollback_tokens"}, 1, 0};
PyObject* start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Use use;
    // The hold comes before argument binding, so a constraint that is in exclusive use is reported
    // ahead of a bad argument.
    ConstraintObject* object = shared_self(self, use);
    if (object == nullptr) return nullptr;
    PyObject* bound[1];
    if (!bind_arguments(START, args, nargs, kwnames, bound)) return nullptr;
    std::uint64_t max_rollback_tokens = 0;
    // An omitted argument is bound as null and leaves the limit at 0.
    if (bound[0] != nullptr && !u64_argument("max_rollback_tokens", bound[0], max_rollback_tokens)) return nullptr;
    return make_state(*object, max_rollback_tokens, false);
  });
}

// The dynamic method accepts no arguments, so its rollback limit is fixed at 0 here.
PyObject* start_dynamic(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Use use;
    ConstraintObject* object = shared_self(self, use);
    if (object == nullptr) return nullptr;
    return make_state(*object, 0, true);
  });
}

// With METH_STATIC Python passes null as the first C argument, which is why the constructors and
// `load` leave it unnamed.
constexpr int STATIC_FASTCALL = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// Each instantiation has its own static table, because Python keeps pointers to the entries for as
// long as the type exists. The "name(...)\n--\n\n" opening of a doc string is what Python turns
// into the text signature, so it has to match the entry's name and its CallableSpec.
template <bool Dynamic>
PyMethodDef* methods_of_class() {
  static PyMethodDef methods[] = {
      {"from_json_schema", QUARVEL_FASTCALL((grammar_constructor<Dynamic, SourceFormat::JsonSchema>)), STATIC_FASTCALL,
       "from_json_schema(schema, vocab, end_token_ids=None)\n--\n\n"},
      {"from_lark", QUARVEL_FASTCALL((grammar_constructor<Dynamic, SourceFormat::Lark>)), STATIC_FASTCALL,
       "from_lark(lark_source, vocab, end_token_ids=None)\n--\n\n"},
      {"from_qvel_grammar", QUARVEL_FASTCALL((grammar_constructor<Dynamic, SourceFormat::Qvel>)), STATIC_FASTCALL,
       "from_qvel_grammar(qvel_source, vocab, end_token_ids=None)\n--\n\n"},
      {"from_ebnf", QUARVEL_FASTCALL((grammar_constructor<Dynamic, SourceFormat::Ebnf>)), STATIC_FASTCALL,
       "from_ebnf(ebnf_source, vocab, end_token_ids=None)\n--\n\n"},
      {"load", QUARVEL_FASTCALL(load<Dynamic>), STATIC_FASTCALL, "load(data, vocab)\n--\n\n"},
      {"save", reinterpret_cast<PyCFunction>(save<Dynamic>), METH_NOARGS, "save($self)\n--\n\n"},
      {"mask_len", reinterpret_cast<PyCFunction>(mask_len), METH_NOARGS, "mask_len($self)\n--\n\n"},
      Dynamic ? PyMethodDef{"start", reinterpret_cast<PyCFunction>(start_dynamic), METH_NOARGS, "start($self)\n--\n\n"}
              : PyMethodDef{"start", QUARVEL_FASTCALL(start), METH_FASTCALL | METH_KEYWORDS,
                            "start($self, max_rollback_tokens=0)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };
  return methods;
}

}  // namespace

PyMethodDef* constraint_methods() { return methods_of_class<false>(); }
PyMethodDef* dynamic_constraint_methods() { return methods_of_class<true>(); }

}  // namespace quarvel::py
