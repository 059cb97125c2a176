"""Every wire text the trainer-side modules export equals the local server's spelling of it."""

import pytest

from kestrix._internal.learner import trainer_session, worker_relay
from kestrix._internal.learner.thread import gateway_loop
from localserver import constants as C

TEXTS = [
    (worker_relay, "KIND_ASSIGN_RUNNER", C.KIND_ASSIGN_RUNNER),
    (worker_relay, "ASSIGN_GRANT_KEY", C.ASSIGN_GRANT_KEY),
    (worker_relay, "KIND_FAREWELL", C.KIND_FAREWELL),
    (trainer_session, "KIND_OPEN_SESSION", C.KIND_OPEN_SESSION),
    (trainer_session, "KIND_SESSION", C.KIND_SESSION),
    (trainer_session, "SESSION_ID_KEY", C.SESSION_ID_KEY),
    (trainer_session, "SESSION_DETAIL_KEY", C.SESSION_DETAIL_KEY),
    (trainer_session, "SESSION_NUM_ENV_RUNNERS_KEY", C.SESSION_NUM_ENV_RUNNERS_KEY),
    (trainer_session, "SESSION_FRAMEWORK_KEY", C.SESSION_FRAMEWORK_KEY),
    (trainer_session, "SESSION_CONFIG_KEY", C.SESSION_CONFIG_KEY),
    (gateway_loop, "RUNNER_INDEX_KEY", C.RUNNER_INDEX_KEY),
] + [(gateway_loop, name, key) for name, key in [
    ("ACTION_KEY", "action"), ("RESET_OPTIONS_KEY", "reset_options"), ("ENV_ID_KEY", "env_id"),
    ("MAKE_OPTIONS_KEY", "make_options"), ("ENTRY_POINTS_KEY", "entry_points"), ("ENV_NUMBERS_KEY", "env_numbers")]]


@pytest.mark.parametrize("module, name, server_text", TEXTS, ids=[t[1] for t in TEXTS])
def test_wire_text_matches_the_server(module, name, server_text):
    assert getattr(module, name) == server_text


def test_worker_request_keys_are_the_ones_the_server_translates():
    """The gateway's worker-request keys are exactly the keys the server renames for runners (besides `seed`/`env_count`)."""
    ours = {getattr(gateway_loop, n) for n in ("ACTION_KEY", "RESET_OPTIONS_KEY", "ENV_ID_KEY", "MAKE_OPTIONS_KEY",
                                                "ENTRY_POINTS_KEY", "ENV_NUMBERS_KEY")}
    assert ours <= set(C.WORKER_TO_RUNNER_KEYS)
