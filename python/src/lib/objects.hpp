// The five classes of the module and what their instances hold.
//
// An instance is a Python object header, a borrow flag and a C++ payload
// built in place after allocation and destroyed before the memory is freed.
// No class can be subclassed or instantiated from Python, and none has an
// instance dict or weak references. Type objects are made once per process,
// on first use.
#pragma once

#include "binding.hpp"

#include <memory>
#include <new>
#include <vector>

#include "ds/vocab.hpp"

namespace quarvel::runtime {
struct Constraint;
struct RuntimeState;
}  // namespace quarvel::runtime

namespace quarvel::py {

struct VocabPayload {
  std::vector<std::uint32_t> llama_cpp_end_token_ids;
  std::shared_ptr<const ds::Vocab> vocab;
};

// Shared by Constraint and DynamicConstraint.
struct ConstraintPayload {
  std::shared_ptr<const runtime::Constraint> record;
  std::uint32_t max_token_id = 0;
};

// Shared by ConstraintState and DynamicConstraintState. The runtime block is
// owned by this one object, beside its own share of the record it reads.
struct StatePayload {
  std::shared_ptr<const runtime::Constraint> record;
  std::shared_ptr<runtime::RuntimeState> runtime;
  std::uint32_t max_token_id = 0;
};

template <typename Payload>
struct Instance {
  PyObject_HEAD
  BorrowFlag borrow;
  Payload payload;
};

using VocabObject = Instance<VocabPayload>;
using ConstraintObject = Instance<ConstraintPayload>;
using StateObject = Instance<StatePayload>;

enum class ClassId { Vocab, Constraint, ConstraintState, DynamicConstraint, DynamicConstraintState };

// The type object of a class; null with an exception set if it cannot be made.
PyTypeObject* class_type(ClassId id);

// Makes an instance holding `payload`; null with an exception set on failure.
template <typename Payload>
PyObject* new_instance(ClassId id, Payload payload) {
  PyTypeObject* type = class_type(id);
  if (type == nullptr) return nullptr;
  auto* object = reinterpret_cast<Instance<Payload>*>(type->tp_alloc(type, 0));
  if (object == nullptr) return nullptr;
  new (&object->borrow) BorrowFlag();
  new (&object->payload) Payload(std::move(payload));
  return reinterpret_cast<PyObject*>(object);
}

// Checks that `object` is an instance of the class and takes the given use
// of it; on refusal sets "'{}' object cannot be converted to '{class}'" (a
// TypeError, to be prefixed by the caller) or the borrow RuntimeError.
template <typename Payload>
Instance<Payload>* instance_argument(const char* parameter, ClassId id, PyObject* object, Use& use,
                                     bool exclusive = false);

// Registration helpers used by the per-class files.
PyTypeObject* make_class_type(const char* name, const char* doc, std::size_t basic_size,
                              void (*dealloc)(PyObject*), PyMethodDef* methods, PyGetSetDef* getset);

template <typename Payload>
void dealloc_instance(PyObject* self) {
  auto* object = reinterpret_cast<Instance<Payload>*>(self);
  object->payload.~Payload();
  object->borrow.~BorrowFlag();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // heap types are held by their instances
}

PyMethodDef* vocab_methods();
PyGetSetDef* vocab_getset();
PyMethodDef* constraint_methods();
PyMethodDef* dynamic_constraint_methods();
PyMethodDef* constraint_state_methods();
PyMethodDef* dynamic_constraint_state_methods();
PyMethodDef* internal_functions();

}  // namespace quarvel::py
