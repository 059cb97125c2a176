"""The package imports and carries a version."""

import kestrix


def test_version():
    """The package exposes its version."""
    assert kestrix.__version__
