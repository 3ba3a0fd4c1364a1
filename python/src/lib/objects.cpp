/*
 * Builds the heap types behind the five Python classes and checks arguments against them.
 * class_type is the entry: it looks in a process-wide table and on a miss runs build_class_type,
 * which pairs a class with its instance size, deallocator and method tables and hands them to
 * make_class_type. instance_argument compares an object with that same cached type, then takes a
 * shared or exclusive borrow on it.
 */
#include "objects.hpp"

#include <string>

namespace quarvel::py {
namespace {

const char* class_name(ClassId id) {
  switch (id) {
    case ClassId::Vocab: return "Vocab";
    case ClassId::Constraint: return "Constraint";
    case ClassId::ConstraintState: return "ConstraintState";
    case ClassId::DynamicConstraint: return "DynamicConstraint";
    case ClassId::DynamicConstraintState: return "DynamicConstraintState";
  }
  return "?";
}

// Fills tp_new, so calling the class from Python raises TypeError. new_instance is unaffected,
// since it goes through tp_alloc.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", type->tp_name);
  return nullptr;
}

// Size and deallocator must name the same payload, because dealloc_instance casts to that Instance
// and runs its destructor. Constraint and DynamicConstraint share one layout, as do the two state
// classes.
PyTypeObject* build_class_type(ClassId id) {
  switch (id) {
    case ClassId::Vocab:
      return make_class_type("Vocab", nullptr, sizeof(VocabObject), dealloc_instance<VocabPayload>,
                             vocab_methods(), vocab_getset());
    case ClassId::Constraint:
      return make_class_type("Constraint", "Compiled grammar constraint. Immutable, thread-safe.",
                             sizeof(ConstraintObject), dealloc_instance<ConstraintPayload>,
                             constraint_methods(), nullptr);
    case ClassId::ConstraintState:
      return make_class_type("ConstraintState", "Mutable per-sequence parse state.", sizeof(StateObject),
                             dealloc_instance<StatePayload>, constraint_state_methods(), nullptr);
    case ClassId::DynamicConstraint:
      return make_class_type("DynamicConstraint", nullptr, sizeof(ConstraintObject),
                             dealloc_instance<ConstraintPayload>, dynamic_constraint_methods(), nullptr);
    case ClassId::DynamicConstraintState:
      return make_class_type("DynamicConstraintState", nullptr, sizeof(StateObject),
                             dealloc_instance<StatePayload>, dynamic_constraint_state_methods(), nullptr);
  }
  return nullptr;
}

}  // namespace

PyTypeObject* make_class_type(const char* name, const char* doc, std::size_t basic_size,
                              void (*dealloc)(PyObject*), PyMethodDef* methods, PyGetSetDef* getset) {
  // Room for the worst case: tp_new, tp_dealloc, three optional slots and the zero terminator make
  // 6. Another slot needs a larger array.
  PyType_Slot slots[6];
  int n = 0;
  slots[n++] = {Py_tp_new, reinterpret_cast<void*>(refuse_construction)};
  slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)};
  if (doc != nullptr) slots[n++] = {Py_tp_doc, const_cast<char*>(doc)};
  if (methods != nullptr) slots[n++] = {Py_tp_methods, methods};
  if (getset != nullptr) slots[n++] = {Py_tp_getset, getset};
  slots[n++] = {0, nullptr};
  // The type-spec name is dotted so that the class gets its __module__; the type
  // name is then set back to the bare class name, which every message prints.
  std::string dotted = std::string("_quarvel.") + name;
  // Py_TPFLAGS_BASETYPE is left out, which is what refuses subclassing; the exact type test in
  // instance_argument relies on that.
  PyType_Spec spec{dotted.c_str(), static_cast<int>(basic_size), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (type == nullptr) return nullptr;
  type->tp_name = name;  // a string literal: lives as long as the type
  PyType_Modified(type);
  return type;
}

PyTypeObject* class_type(ClassId id) {
  // Built once and kept for the process; a failed build is retried on next use.
  static PyTypeObject* types[5] = {};
  // A reference into the table, so the assignment below also fills the cache. The array must grow
  // with the enum.
  PyTypeObject*& slot = types[static_cast<int>(id)];
  if (slot == nullptr) slot = build_class_type(id);
  return slot;
}

template <typename Payload>
Instance<Payload>* instance_argument(const char* parameter, ClassId id, PyObject* object, Use& use,
                                     bool exclusive) {
  PyTypeObject* type = class_type(id);
  if (type == nullptr) return nullptr;
  // Has to come before the cast below, which would otherwise read a foreign object's memory as a
  // borrow flag. The parameter name is added to the error here.
  if (Py_TYPE(object) != type) {
    set_conversion_type_error(object, class_name(id));
    prefix_argument_type_error(parameter);
    return nullptr;
  }
  auto* instance = reinterpret_cast<Instance<Payload>*>(object);
  bool ok = exclusive ? use.acquire_exclusive(instance->borrow) : use.acquire_shared(instance->borrow);
  return ok ? instance : nullptr;
}

// The template body is in this source file, so other files link against these instantiations; a
// new payload type needs its own line.
template VocabObject* instance_argument<VocabPayload>(const char*, ClassId, PyObject*, Use&, bool);
template ConstraintObject* instance_argument<ConstraintPayload>(const char*, ClassId, PyObject*, Use&, bool);
template StateObject* instance_argument<StatePayload>(const char*, ClassId, PyObject*, Use&, bool);

}  // namespace quarvel::py
