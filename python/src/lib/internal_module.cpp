// The `_internal` submodule: debugging, cache and profiling functions for
// tooling. Every function binds and converts its arguments like the public
// methods; the bodies call into the library.
#include "bitmask.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "ds/weight_caches.hpp"
#include "import/json_schema/qvel_dump.hpp"
#include "platform/errors.hpp"
#include "results.hpp"
#include "runtime/commit/profiled_commit.hpp"
#include "runtime/commit/stack_introspection.hpp"
#include "runtime/mask/entry.hpp"

namespace quarvel::py {
namespace {

// Tells convert_argument which converter to run and which slot of ConvertedArguments to fill.
// SharedState and ExclusiveState name the same class and differ only in how the object is held.
enum class ParameterKind { Vocab, OptionalVocab, Constraint, SharedState, ExclusiveState, Text, U32, U64, Bitmask };

// kinds[i] describes spec.parameters[i], so both lists must keep the same order. Entries past the
// parameter count are zero-filled, which reads as Vocab, but convert_all stops before it reaches
// them.
struct InternalFunction {
  CallableSpec spec;
  std::array<ParameterKind, MAX_PARAMETERS> kinds;
};

// Arguments converted in parameter order; the uses and the bitmask borrow
// are released when the call returns.
struct ConvertedArguments {
  // One Use per parameter position, so an object converted earlier stays held while later ones are
  // converted and while the body runs. The raw pointers below own nothing and rely on these holds.
  // There is a single slot per kind of value: a function with two U32 parameters would overwrite
  // the first with the second.
  Use uses[MAX_PARAMETERS];
  VocabObject* vocab = nullptr;
  ConstraintObject* constraint = nullptr;
  StateObject* state = nullptr;
  std::string_view text;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  BitmaskWords bitmask;
};

// Converts one bound argument into its slot. False means the conversion failed and the caller
// should return null.
bool convert_argument(ParameterKind kind, const char* name, PyObject* object, Use& use, ConvertedArguments& out) {
  switch (kind) {
    case ParameterKind::OptionalVocab:
      // None counts as success and leaves `vocab` null, so a function that uses this kind has to
      // test the pointer. Any other object goes through the same conversion as a required
      // vocabulary.
      if (object == Py_None) return true;
      [[fallthrough]];
    case ParameterKind::Vocab:
      out.vocab = instance_argument<VocabPayload>(name, ClassId::Vocab, object, use);
      return out.vocab != nullptr;
    case ParameterKind::Constraint:
      out.constraint = instance_argument<ConstraintPayload>(name, ClassId::Constraint, object, use);
      return out.constraint != nullptr;
    case ParameterKind::SharedState:
    // The last argument asks for exclusive use when it is true. The commit functions request it
    // because they advance the state; the mask and inspection functions share it.
    case ParameterKind::ExclusiveState:
      out.state = instance_argument<StatePayload>(name, ClassId::ConstraintState, object, use,
                                                  kind == ParameterKind::ExclusiveState);
      return out.state != nullptr;
    case ParameterKind::Text: return text_argument(name, object, out.text);
    case ParameterKind::U32: return u32_argument(name, object, out.u32);
    case ParameterKind::U64: return u64_argument(name, object, out.u64);
    // `take` must come first, since check_contiguous reads the array it stored. If contiguity
    // fails, the range is already registered, and the destructor of `out.bitmask` removes it.
    case ParameterKind::Bitmask: return out.bitmask.take(name, object) && out.bitmask.check_contiguous();
  }
  // Every enumerator has returned above; this only gives the function a result for a value outside
  // the enum.
  return false;
}

// The common front end of the functions that take arguments: bind by position or keyword, then
// convert from left to right and stop at the first failure. Whatever was acquired before a failure
// stays in `out` and is released when the caller's ConvertedArguments is destroyed.
bool convert_all(const InternalFunction& function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 ConvertedArguments& out) {
  PyObject* bound[MAX_PARAMETERS];
  if (!bind_arguments(function.spec, args, nargs, kwnames, bound)) return false;
  for (std::size_t i = 0; i < function.spec.parameter_count; ++i) {
    // The bound slots are passed on without a null check, which works because every spec below
    // marks all its parameters as required. A spec with an optional parameter would need a check
    // here first.
    if (!convert_argument(function.kinds[i], function.spec.parameters[i], bound[i], out.uses[i], out)) return false;
  }
  return true;
}

using K = ParameterKind;
// The argument itself is required, but None is accepted as its value, unlike in the entry below.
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
// Filling a mask shares the state and takes exclusive use of the output array instead.
constexpr InternalFunction FILL_MASK_TIMED{{"fill_mask_timed_ns()", {"state", "bitmask"}, 2, 2},
                                           {K::SharedState, K::Bitmask}};
constexpr InternalFunction FILL_MASK_PROFILED{{"fill_mask_profiled()", {"state", "bitmask"}, 2, 2},
                                              {K::SharedState, K::Bitmask}};
// Exclusive, because a commit changes the state: a nested call that already holds it makes the
// conversion fail.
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
    // The names come from the record, which the hold in `converted` keeps available while the list
    // is built.
    return list_to_python(record_terminal_display_names(converted.constraint->payload.record), text_to_python);
  });
}

PyObject* terminal_display_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(TERMINAL_DISPLAY_NAME, args, nargs, kwnames, converted)) return nullptr;
    // Bound by reference, so no list of names is copied for a single lookup; the hold on the
    // constraint covers its use.
    const std::vector<std::string>& names = record_terminal_display_names(converted.constraint->payload.record);
    // An id past the last terminal is an answer, not an error.
    if (converted.u32 >= names.size()) return none_result();
    return text_to_python(names[converted.u32]);
  });
}

// ---- parser stacks and the measured commits

runtime::RuntimeState& state_of(const ConvertedArguments& converted) { return *converted.state->payload.runtime; }

// A non-empty result is the failure, an empty one means the commit went through. Must be called
// inside `guarded`, which turns the OperationError into a ValueError.
void raise_commit_failure(const runtime::commit::CommitResult& result) {
  if (result) throw OperationError(*result);
}

// Takes over the reference to `value`, whatever the outcome. A null value, left by a conversion
// that failed, gives false with that conversion's exception still set, so callers can nest the
// conversion in the call and chain calls with ||. The dict adds its own reference, so dropping
// `owned` leaves the dict in charge.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}
PyObject* u64_to_python(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
// A plain function with a fixed signature, so that it can also be handed to list_to_python as the
// element converter.
PyObject* values_to_python(const std::vector<std::uint32_t>& values) { return token_id_list_to_python(values); }

PyObject* parser_root_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(PARSER_ROOT_COUNT, args, nargs, kwnames, converted)) return nullptr;
    return u64_to_python(runtime::commit::state_parser_root_count(state_of(converted)));
  });
}

PyObject* parser_path_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(PARSER_PATH_COUNT, args, nargs, kwnames, converted)) return nullptr;
    // The `limit` argument arrives in the u64 slot and is passed through unchanged.
    return u64_to_python(runtime::commit::state_parser_path_count(state_of(converted), converted.u64));
  });
}

// (values, [(key, members), ...]) for one stack with its side map.
PyObject* debug_stack_to_python(const ds::gss::EnumeratedStack& stack) {
  // Collects the side map in a list of pairs. A stack with values 3 and 7 and a side map from 2 to
  // {5} comes out as ([3, 7], [(2, [5])]).
  Ref side(PyList_New(0));
  if (!side) return nullptr;
  // The callback has no result through which to report a failure, so the flag remembers it; once
  // false it stays false and nothing more is appended.
  bool ok = true;
  stack.annotation.entries().for_each([&](std::uint32_t key, const ds::gss::TerminalSet& members) {
    // "N" hands the new references to the tuple. If one of them is null, Py_BuildValue releases
    // the other and returns null, so no separate checks are needed.
    Ref entry(Py_BuildValue("(NN)", PyLong_FromUnsignedLong(key), values_to_python(members)));
    ok = ok && entry && PyList_Append(side.get(), entry.get()) == 0;
  });
  if (!ok) return nullptr;
  // release() gives the list to the tuple; with get() both the tuple and `side` would drop the
  // same reference.
  return Py_BuildValue("(NN)", values_to_python(stack.values), side.release());
}

PyObject* debug_parser_stacks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(DEBUG_PARSER_STACKS, args, nargs, kwnames, converted)) return nullptr;
    // Builds a list of (key, stacks) pairs, where the inner list_to_python converts each stack
    // into its own (values, side map) pair.
    return list_to_python(runtime::commit::state_debug_parser_stacks(state_of(converted)), [](const auto& entry) {
      return Py_BuildValue("(NN)", PyLong_FromUnsignedLong(entry.first),
                           list_to_python(entry.second, debug_stack_to_python));
    });
  });
}

PyObject* fill_mask_timed_ns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(FILL_MASK_TIMED, args, nargs, kwnames, converted)) return nullptr;
    // words() is valid here because convert_all succeeds only after check_contiguous. The span
    // points at the caller's array, so the mask is written in place and only the elapsed time is
    // returned.
    return u64_to_python(runtime::mask::state_fill_mask_timed_ns(state_of(converted), converted.bitmask.words()));
  });
}

PyObject* fill_mask_profiled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(FILL_MASK_PROFILED, args, nargs, kwnames, converted)) return nullptr;
    const runtime::mask::MaskProfile profile =
        runtime::mask::state_fill_mask_profiled(state_of(converted), converted.bitmask.words());
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    // Names and values are parallel arrays, so index f must mean the same field in both.
    for (std::size_t f = 0; f < runtime::mask::MASK_PROFILE_FIELD_COUNT; ++f) {
      // PyDict_SetItemString needs a null-terminated key, which the std::string copy provides.
      const std::string key(runtime::mask::MASK_PROFILE_FIELD_NAMES[f]);
      if (!set_item(dict.get(), key.c_str(), u64_to_python(profile.values[f]))) return nullptr;
    }
    return dict.release();
  });
}

// Turns a profile into a dict of integers. commit_token_profiled passes false and gets every
// field; commit_token_per_advance passes true and gets the shorter set.
PyObject* commit_profile_to_python(const runtime::commit::CommitProfile& profile, bool per_advance) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t f = 0; f < runtime::commit::COMMIT_PROFILE_FIELDS; ++f) {
    // Skips by index rather than by compacting the arrays, so the remaining keys stay aligned with
    // their values.
    if (per_advance && runtime::commit::omitted_from_per_advance_profile(f)) continue;
    if (!set_item(dict.get(), runtime::commit::COMMIT_PROFILE_KEYS[f], u64_to_python(profile[f]))) return nullptr;
  }
  return dict.release();
}

PyObject* commit_token_timed_ns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(COMMIT_TIMED, args, nargs, kwnames, converted)) return nullptr;
    runtime::commit::TimedCommit r = runtime::commit::state_commit_token_timed_ns(state_of(converted), converted.u32);
    // Checked before the time is used, so a failed commit raises and returns no measurement.
    raise_commit_failure(r.error);
    return u64_to_python(r.elapsed_ns);
  });
}

PyObject* commit_token_profiled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(COMMIT_PROFILED, args, nargs, kwnames, converted)) return nullptr;
    runtime::commit::ProfiledCommit r = runtime::commit::state_commit_token_profiled(state_of(converted), converted.u32);
    // Throws on failure, and the profile gathered up to then is discarded.
    raise_commit_failure(r.error);
    return commit_profile_to_python(r.profile, false);
  });
}

// Suffixes for put_shape, in exactly the order of its `values` array. An entry added, removed or
// moved here needs the same change there, or numbers end up under the wrong key.
const char* const SHAPE_KEYS[] = {"_path_count",          "_top_values_count",    "_upper_branch_nodes",
                                  "_upper_interface_nodes", "_lower_nodes",         "_lower_general_nodes",
                                  "_lower_segment_nodes",  "_total_unique_nodes",  "_total_edges",
                                  "_accumulator_instances", "_max_depth"};

// Writes the shape of one stack graph as flat keys into the caller's dict: prefix "gss_before" and
// suffix "_max_depth" give "gss_before_max_depth". The path count is a separate parameter because
// callers take it from the length of their stack list, not from the summary.
bool put_shape(PyObject* dict, const std::string& prefix, std::size_t paths,
               const runtime::commit::GssShapeSummary& s) {
  const std::uint64_t values[] = {paths,         s.top_values_count,    s.upper_branch_nodes, s.upper_interface_nodes,
                                  s.lower_nodes, s.lower_general_nodes, s.lower_segment_nodes, s.total_unique_nodes,
                                  s.total_edges, s.accumulator_instances, s.max_depth};
  // The loop bound comes from `values`, so SHAPE_KEYS must be at least as long. The joined string
  // lives until the end of the condition, which covers the use of its c_str().
  for (std::size_t i = 0; i < std::size(values); ++i)
    if (!set_item(dict, (prefix + SHAPE_KEYS[i]).c_str(), u64_to_python(values[i]))) return false;
  return true;
}

// Keeps only the values and drops the side map, in contrast to debug_stack_to_python.
PyObject* stack_values_to_python(const ds::gss::EnumeratedStack& stack) { return values_to_python(stack.values); }

PyObject* goto_to_python(const compiler::glr::GotoTargetTrace& g) {
  // The pattern of the converters below: || stops at the first failure, so no further Python
  // object is created after it, and `dict` releases the partly filled result on the early return.
  Ref dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "source_state", PyLong_FromUnsignedLong(g.source_state)) ||
      !set_item(dict.get(), "target_state", PyLong_FromUnsignedLong(g.target_state)) ||
      !set_item(dict.get(), "replace", bool_result(g.replace)))
    return nullptr;
  return dict.release();
}

PyObject* reduce_to_python(const compiler::glr::ReduceTrace& r) {
  Ref dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "lhs_nt", PyLong_FromUnsignedLong(r.lhs_nt))) return nullptr;
  // A missing name leaves the key out instead of storing None, so readers of the dict must test
  // for it.
  if (r.lhs_name && !set_item(dict.get(), "lhs_name", text_to_python(*r.lhs_name))) return nullptr;
  if (!set_item(dict.get(), "pop_len", PyLong_FromUnsignedLong(r.pop_len)) ||
      !set_item(dict.get(), "goto_sources", values_to_python(r.goto_sources)) ||
      !set_item(dict.get(), "goto_targets", list_to_python(r.goto_targets, goto_to_python)))
    return nullptr;
  return dict.release();
}

// Converts one parser step; the same form serves the deterministic steps and the branches of a
// wave.
PyObject* step_to_python(const compiler::glr::AdvanceTraceEntry& e) {
  Ref dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "source_state", PyLong_FromUnsignedLong(e.source_state)) ||
      !set_item(dict.get(), "action_kind", text_to_python(std::string(e.action_kind))))
    return nullptr;
  if (e.shift_target && !set_item(dict.get(), "shift_target", PyLong_FromUnsignedLong(*e.shift_target))) return nullptr;
  // The first test asks whether a value is present, not whether it is true: a present false is
  // stored as False, and an absent one leaves no key.
  if (e.shift_replace && !set_item(dict.get(), "shift_replace", bool_result(*e.shift_replace))) return nullptr;
  // Written even when there were no reductions, in which case the list is empty.
  if (!set_item(dict.get(), "reduces", list_to_python(e.reduces, reduce_to_python))) return nullptr;
  return dict.release();
}

// One wave holds its frontier states and a list of branches, each converted by step_to_python.
PyObject* wave_to_python(const compiler::glr::WaveTrace& w) {
  Ref dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "wave_index", PyLong_FromUnsignedLong(w.wave_index)) ||
      !set_item(dict.get(), "frontier_states", values_to_python(w.frontier_states)) ||
      !set_item(dict.get(), "branches", list_to_python(w.branches, step_to_python)))
    return nullptr;
  return dict.release();
}

// Adds its keys to the dict of the enclosing advance record instead of making a nested one, so
// they must not collide with the keys advance_record_to_python writes. On false the dict is partly
// filled and the caller has to drop it.
bool put_advance_trace(PyObject* dict, const compiler::glr::AdvanceTrace& t) {
  // Kept apart from the numbers so that these reach Python as bool rather than int.
  const std::pair<const char*, bool> flags[] = {{"pure_shift", t.pure_shift},
                                                {"deterministic_entered", t.deterministic_entered},
                                                {"deterministic_finished", t.deterministic_finished},
                                                {"nondeterministic_entered", t.nondeterministic_entered}};
  // Values of narrower integer types are widened to 64 bits here, so one conversion serves the
  // whole table.
  const std::pair<const char*, std::uint64_t> numbers[] = {
      {"vstack_len", t.vstack_len}, {"n_reduces_above_floor", t.n_reduces_above_floor},
      {"n_floor_crossings", t.n_floor_crossings}, {"n_nondet_waves", t.n_nondet_waves},
      {"n_nondet_branches", t.n_nondet_branches}, {"top_states", t.top_states}, {"gss_depth", t.gss_depth},
      {"total_ns", t.total_ns}, {"clone_ns", t.clone_ns}, {"fast_path_ns", t.fast_path_ns},
      {"stack_shift_apply_ns", t.stack_shift_apply_ns}, {"det_ns", t.det_ns},
      {"det_floor_cross_ns", t.det_floor_cross_ns}, {"nondet_ns", t.nondet_ns}, {"nondet_det_ns", t.nondet_det_ns},
      {"nondet_det_floor_cross_ns", t.nondet_det_floor_cross_ns}, {"det_exit_reason", t.det_exit_reason},
      {"det_exit_state", t.det_exit_state}, {"n_det_action_lookups", t.n_det_action_lookups},
      {"n_det_goto_lookups", t.n_det_goto_lookups}, {"n_det_popn_ops", t.n_det_popn_ops},
      {"n_nondet_reduce_ops", t.n_nondet_reduce_ops}, {"n_nondet_merges", t.n_nondet_merges},
      {"n_nondet_isolates", t.n_nondet_isolates}};
  for (const auto& [key, value] : flags)
    if (!set_item(dict, key, bool_result(value))) return false;
  for (const auto& [key, value] : numbers)
    if (!set_item(dict, key, u64_to_python(value))) return false;
  // The step-by-step trace is optional; without it the "trace" key is absent and the call still
  // succeeds.
  if (!t.trace) return true;
  Ref trace(PyDict_New());
  if (!trace || !set_item(trace.get(), "det_steps", list_to_python(t.trace->det_steps, step_to_python)) ||
      !set_item(trace.get(), "nondet_waves", list_to_python(t.trace->nondet_waves, wave_to_python)))
    return false;
  // set_item takes ownership, so the reference is released from `trace` first; passing get() would
  // drop it twice.
  return set_item(dict, "trace", trace.release());
}

// Flattens one advance into a single dict: the stacks and graph shape before and after it, the
// matched span, and the parser trace. The path counts are the lengths of the two stack lists. The
// matched text is returned as bytes because it need not be valid UTF-8.
PyObject* advance_record_to_python(const runtime::commit::AdvanceTraceRecord& r) {
  Ref dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "terminal_id", PyLong_FromUnsignedLong(r.terminal_id)) ||
      !set_item(dict.get(), "tokenizer_state", PyLong_FromUnsignedLong(r.tokenizer_state)) ||
      !set_item(dict.get(), "gss_stacks_before", list_to_python(r.gss_stacks_before, stack_values_to_python)) ||
      !set_item(dict.get(), "gss_stacks_after", list_to_python(r.gss_stacks_after, stack_values_to_python)) ||
      !put_shape(dict.get(), "gss_before", r.gss_stacks_before.size(), r.gss_before) ||
      !put_shape(dict.get(), "gss", r.gss_stacks_after.size(), r.gss) ||
      !set_item(dict.get(), "match_start", u64_to_python(r.match_start)) ||
      !set_item(dict.get(), "match_end", u64_to_python(r.match_end)) ||
      !set_item(dict.get(), "token_bound", u64_to_python(r.token_bound)) ||
      !set_item(dict.get(), "match_bytes",
                PyBytes_FromStringAndSize(r.match_bytes.data(), static_cast<Py_ssize_t>(r.match_bytes.size()))) ||
      !put_advance_trace(dict.get(), r.trace) || !set_item(dict.get(), "summary_ns", u64_to_python(r.summary_ns)))
    return nullptr;
  return dict.release();
}

PyObject* commit_token_per_advance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(COMMIT_PER_ADVANCE, args, nargs, kwnames, converted)) return nullptr;
    // The commit runs first and everything is returned by value, so the conversion below works on
    // finished data. A Python error during conversion therefore does not undo the commit.
    runtime::commit::PerAdvanceCommit r =
        runtime::commit::state_commit_token_per_advance(state_of(converted), converted.u32);
    // Must come before the dict is built: on a failed commit the caller gets a ValueError, not a
    // partial trace.
    raise_commit_failure(r.error);
    Ref dict(PyDict_New());
    // Three keys: the converted advances, the final stacks as (key, list of value lists) pairs,
    // and the profile without the fields left out of the per-advance form.
    if (!dict || !set_item(dict.get(), "advances", list_to_python(r.advances, advance_record_to_python)) ||
        !set_item(dict.get(), "final_stacks", list_to_python(r.final_stacks, [](const auto& entry) {
          return Py_BuildValue("(NN)", PyLong_FromUnsignedLong(entry.first), list_to_python(entry.second, values_to_python));
        })) ||
        !set_item(dict.get(), "commit_profile", commit_profile_to_python(r.profile, true)))
      return nullptr;
    return dict.release();
  });
}

// This and the next two functions take no arguments, so they skip convert_all, but they still run
// under `guarded` to keep library exceptions out of the C API.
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
    // The dereference relies on K::Vocab, for which convert_all succeeds only with a vocabulary
    // object stored. The function is called for its effect and its Python result is None.
    compiler::stages::id_map_and_terminal_dwa::warm_vocab_partition_artifacts(*converted.vocab->payload.vocab);
    return none_result();
  });
}

PyObject* compiler_cache_stats(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(COMPILER_CACHE_STATS, args, nargs, kwnames, converted)) return nullptr;
    // None arrives as a null `converted.vocab` and is passed on as a null pointer. Otherwise the
    // plain pointer stays valid through the hold in `converted`.
    const ds::Vocab* vocab = converted.vocab != nullptr ? converted.vocab->payload.vocab.get() : nullptr;
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : ds::compiler_cache_stats(vocab)) {
      // The dict takes its own reference, so `number` can release this one at the end of each
      // round.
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
    // Goes through the same wrapping step as the public constructors, so the result is an ordinary
    // Constraint. No end tokens are passed, as the function has no parameter for them.
    return wrap_constraint_result(compile_grammar_def_json(converted.text, converted.vocab->payload.vocab),
                                  ClassId::Constraint);
  });
}

PyObject* dump_json_schema_grammar_qvel_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    ConvertedArguments converted;
    if (!convert_all(DUMP_QVEL, args, nargs, kwnames, converted)) return nullptr;
    // Needs only the schema text, which is a view into the argument and is used before the call
    // returns.
    return text_to_python(import::json_schema::dump_json_schema_grammar_qvel(converted.text));
  });
}

// No METH_STATIC here: these are module functions, whose first C argument is the module, and they
// ignore it.
constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

// Python keeps pointers into this table, so it has static storage, and the null entry marks its
// end. Functions with keyword arguments have a different C signature and need the QUARVEL_FASTCALL
// cast; the METH_NOARGS ones fit as they are. A new function needs matching names in its spec, its
// entry and the signature line of its doc string.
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
    {"commit_token_timed_ns", QUARVEL_FASTCALL(commit_token_timed_ns), FASTCALL,
     "commit_token_timed_ns(state, token_id)\n--\n\n"},
    {"commit_token_profiled", QUARVEL_FASTCALL(commit_token_profiled), FASTCALL,
     "commit_token_profiled(state, token_id)\n--\n\n"},
    {"parser_root_count", QUARVEL_FASTCALL(parser_root_count), FASTCALL,
     "parser_root_count(state)\n--\n\n"},
    {"parser_path_count", QUARVEL_FASTCALL(parser_path_count), FASTCALL,
     "parser_path_count(state, limit)\n--\n\n"},
    {"debug_parser_stacks", QUARVEL_FASTCALL(debug_parser_stacks), FASTCALL,
     "debug_parser_stacks(state)\n--\n\n"},
    {"commit_token_per_advance", QUARVEL_FASTCALL(commit_token_per_advance), FASTCALL,
     "commit_token_per_advance(state, token_id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Gives other files access to the table, which has internal linkage.
PyMethodDef* internal_functions() { return INTERNAL_FUNCTIONS; }

}  // namespace quarvel::py
