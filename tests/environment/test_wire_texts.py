"""The simulator side spells every text it shares with the coordination server as the local server does."""

import pytest

from kestrix._internal.environment import runner_link, simulator_session
from localserver import constants as C


@pytest.mark.parametrize(
    "module, name, server_text",
    [
        (runner_link, "RUNNER_RELAY_ROLE", C.ROLE_RUNNER_RELAY),
        (runner_link, "KIND_OPEN_RUNNER", C.KIND_OPEN_RUNNER),
        (runner_link, "RID_KEY", C.RID_KEY),
        (runner_link, "RELAY_REF_KEY", C.RELAY_REF_KEY),
        (runner_link, "RUNNER_ID_KEY", C.RUNNER_ID_KEY),
        (simulator_session, "KIND_INVITE", C.KIND_INVITE),
        (simulator_session, "KIND_SESSION", C.KIND_SESSION),
        (simulator_session, "KIND_INVITE_REPLY", C.KIND_INVITE_REPLY),
        (simulator_session, "TRAINER_REF_KEY", C.INVITE_TRAINER_REF_KEY),
        (simulator_session, "INVITED_TRAINER_KEY", C.INVITED_TRAINER_KEY),
        (simulator_session, "SESSION_ID_KEY", C.SESSION_ID_KEY),
        (simulator_session, "NUM_RUNNERS_KEY", C.SESSION_NUM_RUNNERS_KEY),
        (simulator_session, "ACTIVE_RUNNERS", C.ACTIVE_RUNNERS_KEY),
    ],
)
def test_shared_texts(module, name, server_text):
    """Each shared text is the server's."""
    assert getattr(module, name) == server_text
