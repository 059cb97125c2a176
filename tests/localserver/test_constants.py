"""The server's spelling of the environment requests' kinds and keys is the codec's, name by name."""

import pytest

from kestrix._internal import codec, transport
from localserver import constants as C

# The codec's vocabulary: KIND_<X> and KEY_<X>.
VOCABULARY = {name: getattr(codec, name) for name in dir(codec) if name.startswith(("KIND_", "KEY_"))}


def codec_name(server_name):
    """The codec's name for a server constant: KIND_<X> is KIND_<X>, <X>_KEY is KEY_<X>; None for other names."""
    if server_name.startswith("KIND_"):
        return server_name
    if server_name.endswith("_KEY"):
        return "KEY_" + server_name.removesuffix("_KEY")
    return None


# Server names of relay-message keys that say which message they belong to, and the codec's name for the key.
QUALIFIED = {
    "RELAY_KIND_KEY": "KEY_TYPE",
    "RUNNER_ACTIONS_KEY": "KEY_ACTIONS",
    "FAREWELL_RUNNER_ID_KEY": "KEY_RUNNER_ID",
    "NOTICE_REASON_KEY": "KEY_REASON",
}

# Every server constant the codec names too, with that name.
PAIRS = {name: codec_name(name) for name in dir(C) if codec_name(name) in VOCABULARY} | QUALIFIED


@pytest.mark.parametrize("server_name, codec_name", PAIRS.items(), ids=list(PAIRS))
def test_the_server_spells_a_kind_or_key_as_the_codec_does(server_name, codec_name):
    """A kind or key the server and the codec both name is the same text on both sides."""
    assert getattr(C, server_name) == VOCABULARY[codec_name]


def test_the_pairing_finds_the_relay_request_names():
    """The names are paired by their form: the request kinds and keys the server names are among the pairs (a rename
    on either side that broke the form would leave them unchecked)."""
    assert {
        "KIND_STEP",
        "KIND_CLEAR",
        "KIND_END",
        "KIND_FAREWELL",
        "RID_KEY",
        "RUNNER_ID_KEY",
        "RELAY_REF_KEY",
        "WORKER_ID_KEY",
        "RUNNER_INDEX_KEY",
        *QUALIFIED,
    } <= set(PAIRS)
    assert all(hasattr(C, name) for name in QUALIFIED)


@pytest.mark.parametrize(
    "table", ["WORKER_TO_RUNNER_KEYS", "WORKER_KINDS", "SERVER_ONLY_KINDS", "UNANSWERED_KINDS", "RUNNER_REPLY_EXTRAS"]
)
def test_the_server_tables_hold_only_the_vocabulary(table):
    """Every kind and key in the server's tables of them (renames included) is a text of the codec's vocabulary, or
    the Communicator's sequence stamp."""
    held = getattr(C, table)
    texts = set(held) | (set(held.values()) if isinstance(held, dict) else set())
    assert texts - set(VOCABULARY.values()) <= {transport.SEQ_KEY}


# The promotion answers' keys: the server's constant and the client's (roles.hpp, exported by control_link) share
# one name.
GRANTS = [
    "GRANT_TRAINER_ID",
    "GRANT_WORKER_LIMIT",
    "GRANT_ENV_RUNNER_LIMIT",
    "GRANT_SIMULATOR_ID",
    "GRANT_RUNNER_LIMIT",
    "GRANT_RUNNER_ID",
    "GRANT_LINK_ID",
]


@pytest.mark.parametrize("name", GRANTS)
def test_the_promotion_answers_keys_are_one_name_on_both_sides(name):
    """join_trainer's, join_simulator's and open_runner's answer keys are the client's texts under the same name."""
    from kestrix._internal import control_link

    assert getattr(C, name) == getattr(control_link, name)


def test_the_registry_answers_under_those_keys():
    """The answers the server builds carry exactly those keys, which the client reads (a key spelled on one side
    alone would leave the node without its id or limit)."""
    from localserver.registry import Registry

    registry = Registry()
    assert set(registry.join_trainer(None)) == {C.GRANT_TRAINER_ID, C.GRANT_WORKER_LIMIT, C.GRANT_ENV_RUNNER_LIMIT}
    assert set(registry.join_simulator(None, 3)) == {C.GRANT_SIMULATOR_ID, C.GRANT_RUNNER_LIMIT}
    assert set(registry.open_runner("simulator-x", "ref", 0)) == {C.GRANT_RUNNER_ID, C.GRANT_LINK_ID}
