"""What a failed connection says about the server address: which was tried, what chose it, which setting changes it."""

import pytest

from kestrix._internal.node_core import _address_advice, _override_refusal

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


ANY_FORM = "an address of that form (the local server on port 8765: ws://127.0.0.1:8765/ws)"


@pytest.mark.parametrize(
    "value, to_set",
    [
        ("http://127.0.0.1:8765/ws", "ws://127.0.0.1:8765/ws"),
        ("ws://127.0.0.1:8765", "ws://127.0.0.1:8765/ws"),
        ("ws://localhost:8765/ws/", "ws://localhost:8765/ws"),
        ("127.0.0.1:8765", "ws://127.0.0.1:8765/ws"),
        ("https://other.example/ws", "wss://other.example/ws"),
        ("ws://other.example/ws", "wss://other.example/ws"),
        ("wss://other.example/api", ANY_FORM),
        ("wss:///ws", ANY_FORM),
        ("ws://[::1", ANY_FORM),
        ("https://u:secret@other.example", "wss://***@other.example/ws"),
    ],
)
def test_unusable_override_is_refused_with_the_address_to_set(monkeypatch, value, to_set):
    """An override set but unusable is refused with its value (credentials masked), the rule and the address to set:
    the same with its slip mended where the slip is a usual one, else the form with an example."""
    monkeypatch.setenv("KESTRIX_SERVER_URL", value)
    refusal = _override_refusal()
    shown = value.replace("u:secret@", "***@")
    assert refusal.startswith(f"KESTRIX_SERVER_URL is set to {shown}, which is not a usable server address")
    assert "(it must start with wss://, or ws:// for a loopback host, and end with /ws)" in refusal
    assert f"Set KESTRIX_SERVER_URL to {to_set}, or unset it" in refusal
    assert "secret" not in refusal


@pytest.mark.parametrize("value", [None, "  ", "ws://127.0.0.1:9/ws", "wss://other.example/ws"])
def test_usable_or_unset_override_is_not_refused(monkeypatch, value):
    """No refusal without an override, or with one the address check takes."""
    monkeypatch.delenv("KESTRIX_SERVER_URL", raising=False)
    if value is not None:
        monkeypatch.setenv("KESTRIX_SERVER_URL", value)
    assert _override_refusal() == ""
