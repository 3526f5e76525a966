import pytest

import varnel_py


@pytest.fixture
def reg():
    return varnel_py.Registry()


def is_fatal(exc):
    """Whether `exc` is the module's fatal error: a BaseException that no
    `except Exception` catches."""
    return type(exc).__name__ == "FatalError" and not isinstance(exc, Exception)
