"""The module surface: attributes, classes, binding and conversion messages,
and the bitmask exchange."""
import re
import struct
import sys

import numpy as np
import pytest

import _quarvel
import _quarvel_testing
from conftest import raises_internal

CLASSES = ["Vocab", "Constraint", "ConstraintState", "DynamicConstraint", "DynamicConstraintState"]
INTERNAL_FUNCTIONS = [
    "clear_stale_weights", "clear_weight_op_caches", "clear_weight_caches", "compiler_cache_stats",
    "prepare_vocab_for_compile", "compile_grammar_def_json", "dump_json_schema_grammar_qvel",
    "num_parser_states", "terminal_display_names", "terminal_display_name", "fill_mask_timed_ns",
    "fill_mask_profiled", "commit_token_timed_ns", "commit_token_profiled", "parser_root_count",
    "parser_path_count", "debug_parser_stacks", "commit_token_per_advance",
]


def test_module_attributes_in_order():
    assert _quarvel.__doc__ == ""
    assert _quarvel.__all__ == CLASSES + ["_internal"]
    public = [name for name in vars(_quarvel) if not name.startswith("__")]
    assert public == CLASSES + ["_internal"]
    internal = _quarvel._internal
    assert internal.__doc__ == "Unstable internal API for QRT and repository tooling. No compatibility guarantees."
    assert internal.__all__ == INTERNAL_FUNCTIONS
    assert [n for n in vars(internal) if not n.startswith("__")] == INTERNAL_FUNCTIONS


def test_reimport_returns_same_module_and_internal_is_not_importable_by_dotted_name():
    first = sys.modules.pop("_quarvel")
    try:
        import _quarvel as again
        assert again is first
    finally:
        sys.modules["_quarvel"] = first
    from _quarvel import _internal  # noqa: F401
    with pytest.raises(ModuleNotFoundError):
        __import__("_quarvel._internal")


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor_subclass_dict_or_weakref(name):
    cls = getattr(_quarvel, name)
    assert cls.__name__ == name and cls.__bases__ == (object,)
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)


def test_instances_have_no_dict_or_weakref(vocab):
    import copy
    import pickle
    import weakref

    with pytest.raises(AttributeError):
        vocab.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(vocab)
    with pytest.raises(TypeError):
        pickle.dumps(vocab)
    assert vocab == vocab and vocab != _quarvel.Vocab.from_dict({})
    with pytest.raises(TypeError):
        copy.copy(vocab)


def test_docs_have_signature_form():
    assert _quarvel.Constraint.__doc__ == "Compiled grammar constraint. Immutable, thread-safe."
    assert _quarvel.ConstraintState.__doc__ == "Mutable per-sequence parse state."
    assert _quarvel.Vocab.__doc__ is None and _quarvel.DynamicConstraint.__doc__ is None
    sigs = {
        _quarvel.Vocab.from_dict: "(token_to_id)",
        _quarvel.Constraint.from_json_schema: "(schema, vocab, end_token_ids=None)",
        _quarvel.Constraint.start: "($self, max_rollback_tokens=0)",
        _quarvel.DynamicConstraint.start: "($self)",
        _quarvel.ConstraintState.mask: "($self, size=None)",
        _quarvel.DynamicConstraintState.fill_mask_bounded: "($self, bitmask, timeout_ms)",
        _quarvel._internal.parser_path_count: "(state, limit)",
        _quarvel._internal.clear_stale_weights: "()",
    }
    for fn, sig in sigs.items():
        assert fn.__text_signature__ == sig, fn
    # The doc text after the signature is empty, which the host shows as None.
    assert _quarvel.ConstraintState.commit_tokens.__doc__ is None


def test_dynamic_state_lacks_static_only_methods():
    for name in ("rollback", "validate_tokens", "is_failed"):
        assert not hasattr(_quarvel.DynamicConstraintState, name)
    assert _quarvel.ConstraintState.is_finished is not None


C = _quarvel.Constraint
D = _quarvel.DynamicConstraint
I = _quarvel._internal

BINDING_CASES = [
    # (call, expected message)
    (lambda v: I.terminal_display_name(), "terminal_display_name() missing 2 required positional arguments: 'constraint' and 'terminal_id'"),
    (lambda v: I.num_parser_states(), "num_parser_states() missing 1 required positional argument: 'constraint'"),
    (lambda v: C.from_lark(), "Constraint.from_lark() missing 2 required positional arguments: 'lark_source' and 'vocab'"),
    (lambda v: D.load(b""), "DynamicConstraint.load() missing 1 required positional argument: 'vocab'"),
    (lambda v: I.compiler_cache_stats(v, extra=1), "compiler_cache_stats() got an unexpected keyword argument 'extra'"),
    (lambda v: C.from_ebnf("x", v, ebnf_source="y"), "Constraint.from_ebnf() got multiple values for argument 'ebnf_source'"),
    (lambda v: I.num_parser_states(1, 2), "num_parser_states() takes 1 positional arguments but 2 were given"),
    (lambda v: C.load(b"", v, 3), "Constraint.load() takes 2 positional arguments but 3 were given"),
    (lambda v: C.from_qvel_grammar("a", v, [], 4), "Constraint.from_qvel_grammar() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda v: _quarvel.Vocab.from_dict({}, {}), "Vocab.from_dict() takes 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("call,message", BINDING_CASES)
def test_binding_messages(vocab, call, message):
    with pytest.raises(TypeError) as info:
        call(vocab)
    assert str(info.value) == message


@pytest.mark.parametrize("fn", [I.clear_stale_weights, I.clear_weight_op_caches, I.clear_weight_caches])
def test_no_argument_callables_refuse_any_argument(fn):
    with pytest.raises(TypeError, match="takes no arguments"):
        fn(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        fn(x=1)


CONVERSION_CASES = [
    # (call, exception type, message regex)
    (lambda v: C.from_json_schema({}, v), TypeError, r"^argument 'schema': 'dict' object cannot be converted to 'str'$"),
    (lambda v: D.from_lark(b"x", v), TypeError, r"^argument 'lark_source': 'bytes' object cannot be converted to 'str'$"),
    (lambda v: C.from_qvel_grammar("\ud800", v), UnicodeEncodeError, r"surrogate"),
    (lambda v: C.from_json_schema("{}", {}), TypeError, r"^argument 'vocab': 'dict' object cannot be converted to 'Vocab'$"),
    (lambda v: C.from_json_schema("{}", v, "ab"), TypeError, r"^argument 'end_token_ids': "),
    (lambda v: C.from_json_schema("{}", v, {1: 2}), TypeError, r"^argument 'end_token_ids': 'dict' object cannot be converted"),
    (lambda v: C.from_json_schema("{}", v, {1}), TypeError, r"^argument 'end_token_ids': 'set' object cannot be converted"),
    (lambda v: C.from_json_schema("{}", v, iter([1])), TypeError, r"^argument 'end_token_ids': "),
    (lambda v: C.from_json_schema("{}", v, ["x"]), TypeError, r"^argument 'end_token_ids': "),
    (lambda v: C.from_json_schema("{}", v, [-1]), OverflowError, r"^can't convert negative int to unsigned$"),
    (lambda v: C.from_json_schema("{}", v, [2**32]), OverflowError, r"^out of range integral type conversion attempted$"),
    (lambda v: C.load(bytearray(b"x"), v), TypeError, r"^argument 'data': 'bytearray' object cannot be converted to 'bytes'$"),
    (lambda v: C.load(memoryview(b"x"), v), TypeError, r"^argument 'data': 'memoryview' object cannot be converted"),
    (lambda v: C.load(b"x", None), TypeError, r"^argument 'vocab': 'NoneType' object cannot be converted to 'Vocab'$"),
    (lambda v: I.prepare_vocab_for_compile(None), TypeError, r"^argument 'vocab': 'NoneType' object"),
    (lambda v: I.num_parser_states(v), TypeError, r"^argument 'constraint': 'Vocab' object cannot be converted to 'Constraint'$"),
    (lambda v: I.parser_root_count(v), TypeError, r"^argument 'state': 'Vocab' object cannot be converted to 'ConstraintState'$"),
    (lambda v: I.dump_json_schema_grammar_qvel(1), TypeError, r"^argument 'schema_json': 'int' object"),
]


@pytest.mark.parametrize("call,exc,pattern", CONVERSION_CASES)
def test_conversion_refusals(vocab, call, exc, pattern):
    with pytest.raises(exc) as info:
        call(vocab)
    assert type(info.value) is exc
    assert re.search(pattern, str(info.value)), str(info.value)
    if exc is TypeError and str(info.value).startswith("argument "):
        assert isinstance(info.value.__cause__, TypeError)


class _IndexZero:
    def __index__(self):
        return 0


# An exact int in range is read inline on the per-token path; every other
# value goes through the general conversion. Both must give the outcomes
# below: the id's own commit outcome, or the conversion's refusal.
TOKEN_ID_ARGUMENT_CASES = [
    # (token id argument, exception type or None, message regex)
    (0, None, None),
    (1, ValueError, r"^commit rejected: no valid parser states remain$"),
    (2**32 - 1, ValueError, r"^commit_token: token_id 4294967295 not in vocabulary or special-token terminals$"),
    (-1, OverflowError, r"^can't convert negative int to unsigned$"),
    (2**32, OverflowError, r"^out of range integral type conversion attempted$"),
    (2**64, OverflowError, r"^int too big to convert$"),
    (True, ValueError, r"^commit rejected: no valid parser states remain$"),
    (_IndexZero(), None, None),
    (np.uint32(0), None, None),
    (1.5, TypeError, r"^argument 'token_id': 'float' object cannot be interpreted as an integer$"),
    ("0", TypeError, r"^argument 'token_id': 'str' object cannot be interpreted as an integer$"),
]


@pytest.mark.parametrize("dynamic", [False, True])
@pytest.mark.parametrize("token_id,exc,pattern", TOKEN_ID_ARGUMENT_CASES)
def test_commit_token_id_argument(vocab, dynamic, token_id, exc, pattern):
    cls = D if dynamic else C
    constraint = cls.from_qvel_grammar(TINY_GRAMMAR, vocab, [1])
    state = constraint.start()
    if exc is None:
        assert state.commit_token(token_id) is None
        assert constraint.start().commit_token(token_id=token_id) is None
        return
    with pytest.raises(exc) as info:
        state.commit_token(token_id)
    assert type(info.value) is exc
    assert re.search(pattern, str(info.value)), str(info.value)


TINY_GRAMMAR = 'start s; nt s ::= "a";'


@pytest.mark.parametrize("end_ids,expected", [
    (None, []), ([], []), ((5, 6), [5, 6]), (range(5, 7), [5, 6]), (np.array([5, 6], dtype=np.int64), [5, 6]),
    (b"\x05\x06", [5, 6]), ([True], [1]),
])
def test_accepted_token_id_lists_become_the_end_tokens(end_ids, expected):
    # After the whole text "a" exactly the end tokens are allowed, so the mask
    # shows which ids the conversion produced.
    vocab = _quarvel.Vocab.from_dict({b"a": 0})
    for constraint in (D.from_qvel_grammar(TINY_GRAMMAR, vocab, end_ids),
                       D.from_qvel_grammar(qvel_source=TINY_GRAMMAR, vocab=vocab, end_token_ids=end_ids)):
        state = constraint.start()
        state.commit_token(0)
        assert np.flatnonzero(state.mask(8)).tolist() == expected


def test_internal_error_is_not_an_exception():
    # A bitmask shorter than the mask is a broken caller invariant of the
    # filler, reported as the internal error.
    state = D.from_qvel_grammar(TINY_GRAMMAR, _quarvel.Vocab.from_dict({b"a": 0}), [40]).start()
    with raises_internal("^mask buffer is smaller than constraint mask$") as info:
        state.fill_mask(np.zeros(1, dtype=np.int32))
    assert not isinstance(info.value, Exception)


def static_artifact_from(dynamic, token_bytes_field):
    """A static artifact holding the parse table, terminal names and lexer of a
    saved dynamic constraint, every other field empty; returns it with the
    number of table rows that its bytes declare."""
    payload = dynamic.save()[18:]
    # The dynamic payload starts with the table, the names, the lexer and the
    # ignore terminal; the token bytes follow.
    head = payload[:payload.index(token_bytes_field)]
    empty = struct.pack("<Q", 0)
    static = empty * 3 + struct.pack("<I", 0) + empty + head + empty * 9
    rows = struct.unpack_from("<Q", head)[0]
    return b"QVLCONS\0" + struct.pack("<HQ", 3, len(static)) + static, rows


def test_internal_readers_answer_on_a_loaded_constraint_and_refuse_a_dynamic_one():
    vocab = _quarvel.Vocab.from_dict({b"a": 0})
    dynamic = D.from_qvel_grammar('start s; nt s ::= "a" | "[" s "]" | N; t N ::= /[0-9]+/;', vocab)
    artifact, rows = static_artifact_from(dynamic, struct.pack("<QIQ", 1, 0, 1) + b"a")
    loaded = C.load(artifact, vocab)
    assert I.num_parser_states(loaded) == rows > 1
    assert I.num_parser_states(constraint=loaded) == rows
    names = I.terminal_display_names(loaded)
    assert sorted(names) == ["N", "[", "]", "a"]
    # Past the last terminal the answer is None, not an error.
    assert [I.terminal_display_name(loaded, i) for i in range(len(names) + 1)] == names + [None]
    assert I.terminal_display_name(loaded, 2**32 - 1) is None
    refused = "^argument 'constraint': 'DynamicConstraint' object cannot be converted to 'Constraint'$"
    for call in (I.num_parser_states, I.terminal_display_names, lambda c: I.terminal_display_name(c, 0)):
        with pytest.raises(TypeError, match=refused):
            call(dynamic)


BITMASK_REFUSALS = [
    (np.zeros(4, dtype=np.uint32), TypeError, r"^argument 'bitmask': 'ndarray' object cannot be converted"),
    (np.zeros(4, dtype=np.int64), TypeError, r"^argument 'bitmask': "),
    (np.zeros((2, 2), dtype=np.int32), TypeError, r"^argument 'bitmask': "),
    (np.zeros(4, dtype=">i4"), TypeError, r"^argument 'bitmask': "),
    ([0, 0], TypeError, r"^argument 'bitmask': 'list' object cannot be converted"),
    (np.zeros(8, dtype=np.int32)[::2], ValueError, r"^Array must be contiguous: "),
]


@pytest.mark.parametrize("array,exc,pattern", BITMASK_REFUSALS)
def test_bitmask_refusals(array, exc, pattern):
    with pytest.raises(exc, match=pattern):
        _quarvel_testing.check_bitmask(array)


def test_bitmask_checks_run_in_order():
    readonly = np.zeros(4, dtype=np.int32)
    readonly.flags.writeable = False
    with raises_internal("not writeable"):
        _quarvel_testing.check_bitmask(readonly)
    # A read-only strided view fails on writeability before contiguity.
    strided = np.zeros(8, dtype=np.int32)[::2]
    strided.flags.writeable = False
    with raises_internal("^bitmask array is not writeable$"):
        _quarvel_testing.check_bitmask(strided)
    # The wrong type is reported before anything else.
    wrong = np.zeros(8, dtype=np.uint32)[::2]
    wrong.flags.writeable = False
    with pytest.raises(TypeError):
        _quarvel_testing.check_bitmask(wrong)


def test_bitmask_words_are_written_in_place_and_borrow_released():
    words = np.full(5, -1, dtype=np.int32)
    assert _quarvel_testing.check_bitmask(words) == 5
    assert list(words) == [0, 1, 2, 3, 4]
    assert _quarvel_testing.check_bitmask(words) == 5  # the borrow was released
    sub = np.zeros(3, dtype=np.int32).view(type("Sub", (np.ndarray,), {}))
    assert _quarvel_testing.check_bitmask(sub) == 3


@pytest.mark.parametrize("words,length", [([], 0), ([0xFFFFFFFF], 32), ([0x80000001, 0b101], 35), ([1, 2], 100), ([0xFFFFFFFF], 5)])
def test_bool_mask_matches_bits(words, length):
    mask = _quarvel_testing.bool_mask(words, length)
    assert mask.dtype == np.bool_ and mask.shape == (length,)
    expected = [k // 32 < len(words) and bool(words[k // 32] >> (k % 32) & 1) for k in range(length)]
    assert mask.tolist() == expected


def test_bool_mask_too_large_is_memory_error():
    with pytest.raises(MemoryError):
        _quarvel_testing.bool_mask([], 2**63)


HOST_ALLOCATOR_PROBE = """
import ctypes, os, sys
# Loaded into the global scope, the module and everything loaded with it
# would take over these names if they exported them.
sys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)
import _quarvel
_quarvel.DynamicConstraint.from_qvel_grammar('start s; nt s ::= "a";', _quarvel.Vocab.from_dict({b"a": 0}))

class DlInfo(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]

process = ctypes.CDLL(None)
def library_of(name):
    info = DlInfo()
    address = ctypes.cast(getattr(process, name), ctypes.c_void_p)
    assert process.dladdr(address, ctypes.byref(info)) != 0
    return info.fname.decode()

print(any("libmimalloc" in line for line in open("/proc/self/maps")))
print(hasattr(process, "mi_malloc"))
for name in ("malloc", "free", "_Znwm", "_ZdlPv"):
    print(name, library_of(name) if hasattr(process, name) else "-")
"""


def test_module_allocations_use_mimalloc_without_changing_the_host_allocator():
    import subprocess

    done = subprocess.run([sys.executable, "-c", HOST_ALLOCATOR_PROBE], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    mapped, exported, *names = done.stdout.splitlines()
    assert mapped == "True" and exported == "False"
    # Process-wide, the allocation names still belong to the C and C++
    # runtimes, not to mimalloc or to the module's own replacements.
    for line in names:
        assert "mimalloc" not in line and "_quarvel" not in line, line


DECOMMIT_DELAY_PROBE = """
import ctypes
import _quarvel
_quarvel.DynamicConstraint.from_qvel_grammar('start s; nt s ::= "a";', _quarvel.Vocab.from_dict({b"a": 0}))
mimalloc = ctypes.CDLL("libmimalloc.so.2")  # the copy the module opened
mimalloc.mi_option_get.restype = ctypes.c_long
print(mimalloc.mi_option_get(15))  # mi_option_decommit_delay
"""


@pytest.mark.parametrize("setting,expected", [(None, "1000"), ("40", "40")])
def test_freed_pages_stay_committed_unless_the_process_sets_the_delay(setting, expected):
    import os
    import subprocess

    env = {k: v for k, v in os.environ.items() if k != "MIMALLOC_DECOMMIT_DELAY"}
    if setting is not None:
        env["MIMALLOC_DECOMMIT_DELAY"] = setting
    done = subprocess.run([sys.executable, "-c", DECOMMIT_DELAY_PROBE], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [expected]
