"""A seam looked for with seam_if_present is absent only when its provider holds no such capsule; a provider
that fails to import is raised, with its own error as the cause."""

import sys
import types

import pytest

from kestrix import _probe as probe


@pytest.fixture
def provider(monkeypatch):
    """A stand-in provider module under a name of its own, in sys.modules."""
    module = types.ModuleType("kx_stand_in_provider")
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module


@pytest.mark.parametrize("holder", [None, "not a capsule"], ids=["no attribute", "not a capsule"])
def test_a_stand_in_without_the_capsule_reads_as_absent(provider, holder):
    """No attribute, or one that is not the capsule: absent, no error."""
    if holder is not None:
        provider.calls = holder
    assert probe.seam_present("kx_stand_in_provider.calls") is False


def test_a_provider_that_fails_to_import_is_raised(monkeypatch, tmp_path):
    """A provider whose import raises is an ImportError naming the seam, caused by the import's own error."""
    (tmp_path / "kx_broken_provider.py").write_text("raise RuntimeError('half-installed build')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ImportError, match="kx_broken_provider.calls is not published") as caught:
        probe.seam_present("kx_broken_provider.calls")
    assert isinstance(caught.value.__cause__, RuntimeError) and "half-installed" in str(caught.value.__cause__)


def test_an_attribute_that_fails_to_read_is_raised(provider):
    """Reading the attribute raising anything but AttributeError is not taken for a missing capsule."""

    class Provider(types.ModuleType):
        @property
        def calls(self):
            raise ValueError("broken provider")

    provider.__class__ = Provider
    with pytest.raises(ImportError, match="is not published") as caught:
        probe.seam_present("kx_stand_in_provider.calls")
    assert isinstance(caught.value.__cause__, ValueError)
