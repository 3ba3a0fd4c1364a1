// Module initialisation of `_quarvel`.
//
// The module is built once per process and the same object is returned on
// every later import (the definition has m_size 0, so the interpreter calls
// the init function again instead of copying a dict). Subinterpreters are
// refused: the process-wide state of the library belongs to one interpreter.
#include "bitmask.hpp"
#include "objects.hpp"

#include "compiler/pipeline/worker_pools.hpp"

namespace quarvel::py {
namespace {

// The method table is null because functions live on `_internal`; this object carries the classes,
// `_internal` and `__all__`.
PyModuleDef MODULE_DEF = {PyModuleDef_HEAD_INIT, "_quarvel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef INTERNAL_DEF = {PyModuleDef_HEAD_INIT,
                            "_internal",
                            "Unstable internal API for QRT and repository tooling. No compatibility guarantees.",
                            -1,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

// run_module_body indexes this by the numeric value of ClassId, so the order must follow the enum;
// a swap would publish a class under another's name. ClassId::ConstraintState is 2, which picks
// "ConstraintState".
constexpr const char* CLASS_NAMES[] = {"Vocab", "Constraint", "ConstraintState", "DynamicConstraint",
                                       "DynamicConstraintState"};
constexpr ClassId CLASS_IDS[] = {ClassId::Vocab, ClassId::Constraint, ClassId::ConstraintState,
                                 ClassId::DynamicConstraint, ClassId::DynamicConstraintState};

// PyList_Append takes a reference of its own, so `text` can drop its one on return. False means a
// Python exception is set.
bool append_name(PyObject* list, const char* name) {
  Ref text(PyUnicode_FromString(name));
  return text && PyList_Append(list, text.get()) == 0;
}

// Binds each entry of the null-terminated internal_functions() table to the `_internal` module and
// lists its name in `__all__` in the same pass, so the two stay in step. The parent gets
// `_internal` last, so a failure midway leaves the parent without it.
bool build_internal_module(PyObject* module) {
  Ref internal(PyModule_Create(&INTERNAL_DEF));
  if (!internal) return false;
  Ref all(PyList_New(0));
  if (!all) return false;
  Ref module_name(PyUnicode_FromString("_internal"));
  if (!module_name) return false;
  for (PyMethodDef* def = internal_functions(); def->ml_name != nullptr; ++def) {
    Ref function(PyCFunction_NewEx(def, internal.get(), module_name.get()));
    if (!function || PyModule_AddObjectRef(internal.get(), def->ml_name, function.get()) < 0) return false;
    if (!append_name(all.get(), def->ml_name)) return false;
  }
  if (PyModule_AddObjectRef(internal.get(), "__all__", all.get()) < 0) return false;
  return PyModule_AddObjectRef(module, "_internal", internal.get()) == 0;
}

bool run_module_body(PyObject* module) {
  compiler::pipeline::init_compile_pool();
  if (!init_numpy_api()) return false;
  for (ClassId id : CLASS_IDS) {
    PyTypeObject* type = class_type(id);
    if (type == nullptr) return false;
    if (PyModule_AddObjectRef(module, CLASS_NAMES[static_cast<int>(id)], reinterpret_cast<PyObject*>(type)) < 0) {
      return false;
    }
  }
  if (!build_internal_module(module)) return false;
  Ref all(PyList_New(0));
  if (!all) return false;
  for (const char* name : CLASS_NAMES) {
    if (!append_name(all.get(), name)) return false;
  }
  if (!append_name(all.get(), "_internal")) return false;
  return PyModule_AddObjectRef(module, "__all__", all.get()) == 0;
}

PyObject* built_module = nullptr;
std::int64_t first_interpreter_id = -1;

PyObject* init_module() {
  // A failure gives -1 with an exception set. Valid ids start at 0, which is why -1 can also mark
  // first_interpreter_id as unset.
  std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter_id < 0) return nullptr;
  // Recorded before the build, so even a failed first import ties the process to this interpreter.
  if (first_interpreter_id < 0) first_interpreter_id = interpreter_id;
  if (interpreter_id != first_interpreter_id) {
    PyErr_SetString(PyExc_ImportError, "_quarvel cannot be imported in a subinterpreter");
    return nullptr;
  }
  if (built_module != nullptr) return Py_NewRef(built_module);
  Ref module(PyModule_Create(&MODULE_DEF));
  if (!module || !run_module_body(module.get())) return nullptr;
  // Set after the whole body has succeeded: a failed import leaves it null and the next one runs
  // run_module_body again. This reference is separate from the one returned.
  built_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace quarvel::py

// The import system looks for PyInit_ plus the module name, with C linkage. The body runs inside
// guarded because a C++ exception must not unwind into the interpreter.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quarvel() {
  return quarvel::py::guarded([] { return quarvel::py::init_module(); });
}
