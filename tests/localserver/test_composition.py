"""Each part of the server and of its pairing finds, on what it is given, everything its Protocol says it uses: a
binding forgotten in ``LocalServer`` or ``Pairing`` fails here, not on the first rare path that calls it."""

import pytest

from localserver import LocalServer
from localserver.admission import AdmissionHost
from localserver.control_kinds import ControlHost
from localserver.immediate import ImmediateNeeds
from localserver.peer import ServerSide
from localserver.placement import PlacementNeeds
from localserver.relay_dispatch import DispatchNeeds
from localserver.relay_slots import SlotsNeeds
from localserver.routed import RoutedNeeds
from localserver.sending import SendingHost
from localserver.serving import ServingHost
from localserver.session_end import EndingNeeds
from localserver.trainer_joins import JoinsNeeds

PAIRING_NEEDS = [JoinsNeeds, PlacementNeeds, EndingNeeds, SlotsNeeds, DispatchNeeds, RoutedNeeds, ImmediateNeeds]
SERVER_HOSTS = [ServerSide, AdmissionHost, ControlHost, SendingHost, ServingHost]


def members(protocol):
    """The names a Protocol declares: its methods and its annotated attributes."""
    return {name for name in {**vars(protocol), **protocol.__annotations__} if not name.startswith("_")}


@pytest.mark.parametrize("protocol", PAIRING_NEEDS + SERVER_HOSTS, ids=lambda p: p.__name__)
def test_what_each_part_uses_is_bound(protocol):
    server = LocalServer(api_keys=["composition-test-key"])
    given = server.pairing if protocol in PAIRING_NEEDS else server
    missing = [name for name in members(protocol) if not hasattr(given, name)]
    assert members(protocol) and missing == []
