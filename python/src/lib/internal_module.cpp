// The `_internal` submodule: debugging, cache and profiling functions for
// tooling. Every function binds and converts its arguments like the public
// methods; the bodies call into the library.
#include "bitmask.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "ds/weight_caches.hpp"
#include "import/json_schema/qvel_dump.hpp"
#include "platform/errors.hpp"
#include "runtime/mask/entry.hpp"
#include "results.hpp"

namespace quarvel::py {
namespace {

enum class ParameterKind { Vocab, OptionalVocab, Constraint, SharedState, ExclusiveState, Text, U32, U64, Bitmask };

struct InternalFunction {
  CallableSpec spec;
  std::array<ParameterKind, MAX_PARAMETERS> kinds;
};

// Arguments converted in parameter order; the uses and the bitmask borrow
// are released when the call returns.
struct ConvertedArguments {
  Use uses[MAX_PARAMETERS];
  VocabObject* vocab = nullptr;
  ConstraintObject* constraint = nullptr;
  StateObject* state = nullptr;
  std::string_view text;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  BitmaskWords bitmask;
};

bool convert_argument(ParameterKind kind, const char* name, PyObject* object, Use& use, ConvertedArguments& out) {
  switch (kind) {
    case ParameterKind::OptionalVocab:
      if (object == Py_None) return true;
      [[fallthrough]];
    case ParameterKind::Vocab:
      out.vocab = instance_argument<VocabPayload>(name, ClassId::Vocab, object, use);
      return out.vocab != nullptr;
    case ParameterKind::Constraint:
      out.constraint = instance_argument<ConstraintPayload>(name, ClassId::Constraint, object, use);
      return out.constraint != nullptr;
    case ParameterKind::SharedState:
    case ParameterKind::ExclusiveState:
      out.state = instance_argument<StatePayload>(name, ClassId::ConstraintState, object, use,
                                                  kind == ParameterKind::ExclusiveState);
      return out.state != nullptr;
    case ParameterKind::Text: return text_argument(name, object, out.text);
    case ParameterKind::U32: return u32_argument(name, object, out.u32);
    case ParameterKind::U64: return u64_argument(name, object, out.u64);
    case ParameterKind::Bitmask: return out.bitmask.take(name, object) && out.bitmask.check_contiguous();
  }
  return false;
}

bool convert_all(const InternalFunction& function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 ConvertedArguments& out) {
  PyObject* bound[MAX_PARAMETERS];
  if (!bind_arguments(function.spec, args, nargs, kwnames, bound)) return false;
  for (std::size_t i = 0; i < function.spec.parameter_count; ++i) {
    if (!convert_argument(function.kinds[i], function.spec.parameters[i], bound[i], out.uses[i], out)) return false;
  }
  return true;
}

using K = ParameterKind;
constexpr InternalFunction COMPILER_CACHE_STATS{{"compiler_cache_stats()", {"vocab"}, 1, 1}, {K::OptionalVocab}};
constexpr InternalFunction PREPARE_VOCAB{{"prepare_vocab_for_compile()", {"vocab"}, 1, 1}, {K::Vocab}};
constexpr InternalFunction COMPILE_GRAMMAR_DEF{{"compile_grammar_def_json()", {"grammar_def_json", "vocab"}, 2, 2},
                                               {K::Text, K::Vocab}};
constexpr InternalFunction DUMP_QVEL{{"dump_json_schema_grammar_qvel()", {"schema_json"}, 1, 1}, {K::Text}};
constexpr InternalFunction NUM_PARSER_STATES{{"num_parser_states()", {"constraint"}, 1, 1}, {K::Constraint}};
constexpr InternalFunction TERMINAL_DISPLAY_NAMES{{"terminal_display_names()", {"constraint"}, 1, 1},
                                                  {K::Constraint}};
constexpr InternalFunction TERMINAL_DISPLAY_NAME{{"terminal_display_name()", {"constraint", "terminal_id"}, 2, 2},
                                                 {K::Constraint, K::U32}};
constexpr InternalFunction FILL_MASK_TIMED{{"fill_mask_timed_ns()", {"state", "bitmask"}, 2, 2},
                                           {K::SharedState, K::Bitmask}};
constexpr InternalFunction FILL_MASK_PROFILED{{"fill_mask_profiled()", {"state", "bitmask"}, 2, 2},
                                              {K::SharedState, K::Bitmask}};
constexpr InternalFunction COMMIT_TIMED{{"commit_token_timed_ns()", {"state", "token_id"}, 2, 2},
                                        {K::ExclusiveState, K::U32}};
constexpr InternalFunction COMMIT_PROFILED{{"commit_token_profiled()", {"state", "token_id"}, 2, 2},
                                           {K::ExclusiveState, K::U32}};
constexpr InternalFunction PARSER_ROOT_COUNT{{"parser_root_count()", {"state"}, 1, 1}, {K::SharedState}};
constexpr InternalFunction PARSER_PATH_COUNT{{"parser_path_count()", {"state", "limit"}, 2, 2},
                                             {K::SharedState, K::U64}};
constexpr InternalFunction DEBUG_PARSER_STACKS{{"debug_parser_stacks()", {"state"}, 1, 1}, {K::SharedState}};
constexpr InternalFunction COMMIT_PER_ADVANCE{{"commit_token_per_advance()", {"state", "token_id"}, 2, 2},
                                              {K::ExclusiveState, K::U32}};

// Functions whose bodies belong to subsystems that are not built yet.
template <const InternalFunction& Function>
PyObject* pending_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(Function, args, nargs, kwnames, converted)) return nullptr;
    std::string_view name(Function.spec.full_name);
    name.remove_suffix(2);
    not_built_yet(name);
  });
}

PyObject* num_parser_states(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(NUM_PARSER_STATES, args, nargs, kwnames, converted)) return nullptr;
    return PyLong_FromUnsignedLong(record_parser_state_count(converted.constraint->payload.record));
  });
}

PyObject* terminal_display_names(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(TERMINAL_DISPLAY_NAMES, args, nargs, kwnames, converted)) return nullptr;
    return list_to_python(record_terminal_display_names(converted.constraint->payload.record), text_to_python);
  });
}

PyObject* terminal_display_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(TERMINAL_DISPLAY_NAME, args, nargs, kwnames, converted)) return nullptr;
    const std::vector<std::string>& names = record_terminal_display_names(converted.constraint->payload.record);
    // An id past the last terminal is an answer, not an error.
    if (converted.u32 >= names.size()) return none_result();
    return text_to_python(names[converted.u32]);
  });
}

PyObject* fill_mask_timed_ns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(FILL_MASK_TIMED, args, nargs, kwnames, converted)) return nullptr;
    return PyLong_FromUnsignedLongLong(
        runtime::mask::state_fill_mask_timed_ns(*converted.state->payload.runtime, converted.bitmask.words()));
  });
}

// One key per profile field, in field order.
PyObject* fill_mask_profiled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(FILL_MASK_PROFILED, args, nargs, kwnames, converted)) return nullptr;
    const runtime::mask::MaskProfile profile =
        runtime::mask::state_fill_mask_profiled(*converted.state->payload.runtime, converted.bitmask.words());
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (std::size_t i = 0; i < runtime::mask::MASK_PROFILE_FIELD_COUNT; ++i) {
      PyObject* value = PyLong_FromUnsignedLongLong(profile.values[i]);
      const std::string_view key = runtime::mask::MASK_PROFILE_FIELD_NAMES[i];
      if (!value || PyDict_SetItemString(dict, std::string(key).c_str(), value) < 0) {
        Py_XDECREF(value);
        Py_DECREF(dict);
        return nullptr;
      }
      Py_DECREF(value);
    }
    return dict;
  });
}

PyObject* clear_stale_weights(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    ds::clear_stale_weights();
    return none_result();
  });
}
PyObject* clear_weight_op_caches(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    ds::clear_weight_op_caches();
    return none_result();
  });
}
PyObject* clear_weight_caches(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    ds::clear_weight_caches();
    return none_result();
  });
}

PyObject* prepare_vocab_for_compile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(PREPARE_VOCAB, args, nargs, kwnames, converted)) return nullptr;
    compiler::stages::id_map_and_terminal_dwa::warm_vocab_partition_artifacts(*converted.vocab->payload.vocab);
    return none_result();
  });
}

PyObject* compiler_cache_stats(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(COMPILER_CACHE_STATS, args, nargs, kwnames, converted)) return nullptr;
    const ds::Vocab* vocab = converted.vocab != nullptr ? converted.vocab->payload.vocab.get() : nullptr;
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : ds::compiler_cache_stats(vocab)) {
      Ref number(PyLong_FromUnsignedLongLong(value));
      if (!number || PyDict_SetItemString(dict.get(), key.c_str(), number.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* compile_grammar_def_json_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(COMPILE_GRAMMAR_DEF, args, nargs, kwnames, converted)) return nullptr;
    return wrap_constraint_result(compile_grammar_def_json(converted.text, converted.vocab->payload.vocab),
                                  ClassId::Constraint);
  });
}

PyObject* dump_json_schema_grammar_qvel_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(DUMP_QVEL, args, nargs, kwnames, converted)) return nullptr;
    return text_to_python(import::json_schema::dump_json_schema_grammar_qvel(converted.text));
  });
}

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef INTERNAL_FUNCTIONS[] = {
    {"clear_stale_weights", clear_stale_weights, METH_NOARGS, "clear_stale_weights()\n--\n\n"},
    {"clear_weight_op_caches", clear_weight_op_caches, METH_NOARGS, "clear_weight_op_caches()\n--\n\n"},
    {"clear_weight_caches", clear_weight_caches, METH_NOARGS, "clear_weight_caches()\n--\n\n"},
    {"compiler_cache_stats", QUARVEL_FASTCALL(compiler_cache_stats), FASTCALL,
     "compiler_cache_stats(vocab)\n--\n\n"},
    {"prepare_vocab_for_compile", QUARVEL_FASTCALL(prepare_vocab_for_compile), FASTCALL,
     "prepare_vocab_for_compile(vocab)\n--\n\n"},
    {"compile_grammar_def_json", QUARVEL_FASTCALL(compile_grammar_def_json_entry), FASTCALL,
     "compile_grammar_def_json(grammar_def_json, vocab)\n--\n\n"},
    {"dump_json_schema_grammar_qvel", QUARVEL_FASTCALL(dump_json_schema_grammar_qvel_entry), FASTCALL,
     "dump_json_schema_grammar_qvel(schema_json)\n--\n\n"},
    {"num_parser_states", QUARVEL_FASTCALL(num_parser_states), FASTCALL,
     "num_parser_states(constraint)\n--\n\n"},
    {"terminal_display_names", QUARVEL_FASTCALL(terminal_display_names), FASTCALL,
     "terminal_display_names(constraint)\n--\n\n"},
    {"terminal_display_name", QUARVEL_FASTCALL(terminal_display_name), FASTCALL,
     "terminal_display_name(constraint, terminal_id)\n--\n\n"},
    {"fill_mask_timed_ns", QUARVEL_FASTCALL(fill_mask_timed_ns), FASTCALL,
     "fill_mask_timed_ns(state, bitmask)\n--\n\n"},
    {"fill_mask_profiled", QUARVEL_FASTCALL(fill_mask_profiled), FASTCALL,
     "fill_mask_profiled(state, bitmask)\n--\n\n"},
    {"commit_token_timed_ns", QUARVEL_FASTCALL(pending_function<COMMIT_TIMED>), FASTCALL,
     "commit_token_timed_ns(state, token_id)\n--\n\n"},
    {"commit_token_profiled", QUARVEL_FASTCALL(pending_function<COMMIT_PROFILED>), FASTCALL,
     "commit_token_profiled(state, token_id)\n--\n\n"},
    {"parser_root_count", QUARVEL_FASTCALL(pending_function<PARSER_ROOT_COUNT>), FASTCALL,
     "parser_root_count(state)\n--\n\n"},
    {"parser_path_count", QUARVEL_FASTCALL(pending_function<PARSER_PATH_COUNT>), FASTCALL,
     "parser_path_count(state, limit)\n--\n\n"},
    {"debug_parser_stacks", QUARVEL_FASTCALL(pending_function<DEBUG_PARSER_STACKS>), FASTCALL,
     "debug_parser_stacks(state)\n--\n\n"},
    {"commit_token_per_advance", QUARVEL_FASTCALL(pending_function<COMMIT_PER_ADVANCE>), FASTCALL,
     "commit_token_per_advance(state, token_id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* internal_functions() { return INTERNAL_FUNCTIONS; }

}  // namespace quarvel::py
