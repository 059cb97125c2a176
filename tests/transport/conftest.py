"""Fixtures of the transport tests."""

import sys
import types

import pytest
from transport_kit import StandInControl, StandInRelay


@pytest.fixture
def link_modules(monkeypatch):
    """Installs stand-in control_link and relay_link modules (imported by the adapters at call time)."""
    control = types.ModuleType("kestrix._internal.control_link")
    control.VorelControl = StandInControl
    relay = types.ModuleType("kestrix._internal.relay_link")
    relay.VorelRelay = StandInRelay
    monkeypatch.setitem(sys.modules, "kestrix._internal.control_link", control)
    monkeypatch.setitem(sys.modules, "kestrix._internal.relay_link", relay)
    return types.SimpleNamespace(VorelControl=StandInControl, VorelRelay=StandInRelay)
