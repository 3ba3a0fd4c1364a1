import contextlib
import re

import pytest

import _quarvel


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
