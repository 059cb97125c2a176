"""What a failed connection says about the server address: which was tried, what chose it, which setting changes it."""

import pytest

from kestrix._internal.node_core import _address_advice

HOSTED = "wss://coordination.kestrix.example/ws"


@pytest.mark.parametrize(
    "env, url, says",
    [
        (
            {},
            HOSTED,
            [
                "No server address is set in KESTRIX_SERVER_URL, so the hosted service's address was tried: " + HOSTED,
                "set KESTRIX_SERVER_URL to its address",
                "ws://127.0.0.1:8765/ws",
            ],
        ),
        (
            {"KESTRIX_SERVER_URL": "ws://example.com/ws"},
            HOSTED,
            ["KESTRIX_SERVER_URL is set but not usable (it must start with wss://", HOSTED],
        ),
        (
            {"KESTRIX_USE_DEPLOYMENT": "on", "KESTRIX_DEPLOYMENT": "eu"},
            "wss://coordination.kestrix.example/eu/ws",
            ["hosted service's Eu deployment address was tried", "KESTRIX_SERVER_URL"],
        ),
        (
            {"KESTRIX_SERVER_URL": "ws://u:secret@127.0.0.1:9/ws"},
            "ws://u:secret@127.0.0.1:9/ws",
            ["The address tried, ws://***@127.0.0.1:9/ws, is the one KESTRIX_SERVER_URL sets"],
        ),
        ({}, "ws://127.0.0.1:9/ws", ["The address tried was ws://127.0.0.1:9/ws."]),
    ],
    ids=["nothing-set", "unusable-setting", "deployment", "setting", "not-from-the-settings"],
)
def test_advice_names_the_address_and_what_chose_it(monkeypatch, env, url, says):
    """The advice names the address tried (credentials masked) and, when the settings chose it, how."""
    for name in ("KESTRIX_USE_DEPLOYMENT", "KESTRIX_DEPLOYMENT", "KESTRIX_SERVER_URL"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    advice = _address_advice(url)
    for part in says:
        assert part in advice
    assert "secret" not in advice
