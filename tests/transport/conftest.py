"""Fixtures of the transport tests."""

import types

import pytest
from transport_kit import StandInControl, StandInRelay

from kestrix._internal import transport


@pytest.fixture
def link_modules(monkeypatch):
    """Stand-in VorelControl and VorelRelay classes as the transport's adapters see them."""
    monkeypatch.setattr(transport, "VorelControl", StandInControl, raising=False)
    monkeypatch.setattr(transport, "VorelRelay", StandInRelay, raising=False)
    return types.SimpleNamespace(VorelControl=StandInControl, VorelRelay=StandInRelay)
