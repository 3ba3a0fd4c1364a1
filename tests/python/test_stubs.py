"""The type stubs shipped beside the module name what the module holds: the
same classes, methods, `_internal` functions and parameters; every stubbed
callable says in one line what it returns (the module's own doc strings carry
only the signature, so the stub is where an editor finds that line)."""
import ast
import inspect
import pathlib

import numpy as np
import pytest

import _quarvel

REPO = pathlib.Path(__file__).resolve().parents[2]
STUB = REPO / "python" / "_quarvel.pyi"
# Stub-only classes: the internal-error exception (no module attribute) and
# the shape of the `_internal` submodule.
STUB_ONLY = {"InternalError", "_InternalModule"}


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def members(class_node):
    return {item.name: item for item in class_node.body if isinstance(item, ast.FunctionDef)}


def public_names(namespace):
    return [name for name in vars(namespace) if not name.startswith("_")]


def stub_parameters(function):
    """(name, default text or None) per parameter, self left out."""
    args = function.args
    names = [a.arg for a in args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    pairs = list(zip(names, defaults))
    return pairs[1:] if pairs and pairs[0][0] == "self" else pairs


def runtime_parameters(callable_object):
    signature = inspect.signature(callable_object)
    return [(p.name, None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in signature.parameters.values() if p.name != "self"]


def internal_error_class():
    # The class has no module attribute: it is met as the type of an error.
    vocab = _quarvel.Vocab.from_dict({b"a": 0})
    state = _quarvel.DynamicConstraint.from_lark('start: "a"', vocab, [40]).start()
    try:
        state.fill_mask(np.zeros(1, dtype=np.int32))
    except BaseException as error:  # noqa: B036 - the class is not an Exception
        return type(error)
    raise AssertionError("a too short bitmask was accepted")


def assert_one_line_doc(node, name):
    doc = ast.get_docstring(node)
    assert doc and "\n" not in doc, name


def test_module_names_match():
    tree = stub_tree()
    classes = stub_classes()
    assert [name for name in classes if name not in STUB_ONLY] == public_names(_quarvel)
    assigned = [node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)]
    assert assigned == ["_internal"]
    functions = [node.name for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert functions == [name for name in public_names(_quarvel) if callable(getattr(_quarvel, name))
                         and not isinstance(getattr(_quarvel, name), type)] == []
    stub_all = next(node.value for node in tree.body if isinstance(node, ast.Assign)
                    and node.targets[0].id == "__all__")
    assert ast.literal_eval(stub_all) == _quarvel.__all__


@pytest.mark.parametrize("name", _quarvel.__all__[:-1])
def test_class_members_signatures_and_docs_match(name):
    node = stub_classes()[name]
    cls = getattr(_quarvel, name)
    assert_one_line_doc(node, name)
    stubbed = members(node)
    assert sorted(stubbed) == sorted(public_names(cls))
    for member_name, function in stubbed.items():
        runtime = vars(cls)[member_name]
        if member_name == "from_llama_cpp":
            # The one callable whose module doc has text of its own.
            assert ast.get_docstring(function) == inspect.cleandoc(getattr(cls, member_name).__doc__)
        else:
            assert_one_line_doc(function, member_name)
        if isinstance(runtime, property) or type(runtime).__name__ == "getset_descriptor":
            assert any(ast.unparse(d) == "property" for d in function.decorator_list), member_name
            continue
        is_static = isinstance(runtime, staticmethod) or type(runtime).__name__ == "staticmethod"
        assert is_static == any(ast.unparse(d) == "staticmethod" for d in function.decorator_list), member_name
        assert stub_parameters(function) == runtime_parameters(getattr(cls, member_name)), member_name


def test_internal_functions_match():
    stubbed = members(stub_classes()["_InternalModule"])
    internal = _quarvel._internal
    assert list(stubbed) == internal.__all__
    assert ast.get_docstring(stub_classes()["_InternalModule"]) == internal.__doc__
    for name, function in stubbed.items():
        assert_one_line_doc(function, name)
        assert stub_parameters(function) == runtime_parameters(getattr(internal, name)), name


def test_internal_error_matches():
    node = stub_classes()["InternalError"]
    error = internal_error_class()
    assert [ast.unparse(base) for base in node.bases] == [b.__name__ for b in error.__bases__] == ["BaseException"]
    assert ast.get_docstring(node) == error.__doc__
    assert not hasattr(_quarvel, "InternalError")


def test_stub_sits_beside_the_built_module():
    beside = pathlib.Path(_quarvel.__file__).with_name("_quarvel.pyi")
    assert beside.read_bytes() == STUB.read_bytes()
