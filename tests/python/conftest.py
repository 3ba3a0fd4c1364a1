import contextlib
import os
import re

import pytest

import _quarvel


def inputs_required():
    """Under CI (`CI` set) and scripts/test (`QUARVEL_REQUIRE_TEST_INPUTS`), a
    missing vocabulary file or package is a failure: a skip there would hide
    that the test never ran."""
    return any(os.environ.get(name, "").lower() not in ("", "0", "false")
               for name in ("CI", "QUARVEL_REQUIRE_TEST_INPUTS"))


def skip_or_fail(reason):
    if inputs_required():
        pytest.fail(reason + " (required under CI and scripts/test)", pytrace=False)
    pytest.skip(reason)


@pytest.fixture
def vocab():
    return _quarvel.Vocab.from_dict({b"a": 0, b"b": 1, b"ab": 2})


@contextlib.contextmanager
def raises_internal(pattern):
    """Expects the module's internal-error exception (a BaseException that is
    not an Exception). The test-only module carries its own copy of the class,
    so the class is recognised by its name."""
    info = pytest.raises(BaseException)
    with info as caught:
        yield caught
    error = caught.value
    assert type(error).__qualname__ == "InternalError" and type(error).__module__ == "_quarvel", repr(error)
    assert not isinstance(error, Exception)
    assert re.search(pattern, str(error)), str(error)
