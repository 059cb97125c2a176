"""Every fixed wire text the modules export equals the local server's spelling of it in localserver/constants.py."""

import pytest

from kestrix._internal import codec, control_link, relay_link, transport, vorel_logger
from kestrix._internal.environment import runner_link, simulator_session
from localserver import constants as C


def row(module, name, server_name, expected=None):
    """One text: the module's attribute against the server's constant (and a known value when given)."""
    return pytest.param(module, name, server_name, expected, id=f"{module.__name__.rsplit('.', 1)[1]}.{name}")


TEXTS = [
    # The dial handshake.
    row(control_link, "KEY_HEADER", "KEY_HEADER"),
    row(control_link, "ROLE_HEADER", "ROLE_HEADER"),
    row(control_link, "CLIENT_TAG_HEADER", "CLIENT_TAG_HEADER"),
    row(control_link, "DEFAULT_CLIENT_TAG", "DEFAULT_CLIENT_TAG"),
    row(control_link, "TRAINER_ROLE", "ROLE_TRAINER"),
    row(control_link, "SIMULATOR_ROLE", "ROLE_SIMULATOR"),
    row(control_link, "HELLO_ROLES", "HELLO_ROLES"),
    row(control_link, "REDIRECT_CLOSE_CODE", "REDIRECT_CLOSE_CODE"),
    row(control_link, "REDIRECT_CLOSE_REASON", "REDIRECT_CLOSE_REASON"),
    row(control_link, "STATUS_UNKNOWN_KEY", "STATUS_UNKNOWN_KEY"),
    row(control_link, "STATUS_NO_ROLE", "STATUS_NO_ROLE"),
    row(control_link, "GRANT_MAX_WORKERS", "GRANT_MAX_WORKERS", "max_workers"),
    row(control_link, "GRANT_MAX_ENV_RUNNERS", "GRANT_MAX_ENV_RUNNERS", "max_env_runners"),
    # Control kinds and fields.
    row(control_link, "KIND_HELLO", "KIND_HELLO"),
    row(control_link, "KIND_ACCEPT", "KIND_ACCEPT"),
    row(control_link, "KIND_REDIRECT", "KIND_REDIRECT"),
    row(control_link, "KIND_REJECT", "KIND_REJECT"),
    row(control_link, "KIND_STATUS", "KIND_STATUS"),
    row(control_link, "KIND_VAR_UPDATE", "KIND_VAR_UPDATE", "var_update"),
    row(control_link, "VAR_UPDATE_KEY", "VAR_UPDATE_KEY", "variables"),
    row(control_link, "STATUS_PHASE_WAIT", "STATUS_PHASE_WAIT"),
    row(control_link, "STATUS_CAUSE_TIMEOUT", "STATUS_CAUSE_TIMEOUT"),
    row(control_link, "STATUS_PHASE_CHECK", "STATUS_PHASE_CHECK"),
    row(control_link, "STATUS_CAUSE_MISSING_KEYS", "STATUS_CAUSE_MISSING_KEYS"),
    row(vorel_logger, "KIND_REPORT", "KIND_REPORT", "report"),
    # Relay connections.
    row(relay_link, "WS_SLICE_SEP_TEXT", "SLICE_SEP"),
    row(relay_link, "WS_SLICE_SEP_BIN", "SLICE_SEP_BIN"),
    row(relay_link, "RELAY_ENCODING", "RELAY_ENCODING"),
    row(relay_link, "REF_KEY", "REF_KEY", "ref"),
    row(relay_link, "TAG_KEY", "TAG_KEY", "tag"),
    row(relay_link, "DEFAULT_REF", "DEFAULT_REF", "0"),
    row(relay_link, "DEFAULT_TAG", "DEFAULT_TAG", "msg"),
    row(relay_link, "NOTICE_CODE_KEY", "NOTICE_CODE_KEY"),
    row(relay_link, "NOTICE_CODE", "NOTICE_CODE"),
    row(relay_link, "KIND_NOTICE_ANSWER", "KIND_NOTICE_ANSWER"),
    row(relay_link, "NOTICE_ANSWER_DATA", "NOTICE_ANSWER_DATA"),
    row(relay_link, "ROLE_RUNNER_RELAY", "ROLE_RUNNER_RELAY", "runner_relay"),
    row(relay_link, "ROLE_WORKER_RELAY", "ROLE_WORKER_RELAY", "worker_relay"),
    # Message stamps of the Communicator.
    row(transport, "SEQ_KEY", "SEQ_KEY", "seq"),
    row(transport, "RID_KEY", "RID_KEY", "rid"),
    # The simulator side.
    row(runner_link, "RUNNER_RELAY_ROLE", "ROLE_RUNNER_RELAY"),
    row(runner_link, "KIND_OPEN_RUNNER", "KIND_OPEN_RUNNER"),
    row(runner_link, "RID_KEY", "RID_KEY"),
    row(runner_link, "RELAY_REF_KEY", "RELAY_REF_KEY"),
    row(runner_link, "RUNNER_ID_KEY", "RUNNER_ID_KEY"),
    row(simulator_session, "KIND_INVITE", "KIND_INVITE"),
    row(simulator_session, "KIND_SESSION", "KIND_SESSION"),
    row(simulator_session, "KIND_INVITE_REPLY", "KIND_INVITE_REPLY"),
    row(simulator_session, "TRAINER_REF_KEY", "INVITE_TRAINER_REF_KEY"),
    row(simulator_session, "INVITED_TRAINER_KEY", "INVITED_TRAINER_KEY"),
    row(simulator_session, "SESSION_ID_KEY", "SESSION_ID_KEY"),
    row(simulator_session, "NUM_RUNNERS_KEY", "SESSION_NUM_RUNNERS_KEY"),
    row(simulator_session, "ACTIVE_RUNNERS", "ACTIVE_RUNNERS_KEY"),
]


@pytest.mark.parametrize("module, name, server_name, expected", TEXTS)
def test_wire_text_matches_the_server(module, name, server_name, expected):
    ours = getattr(module, name)
    assert ours == getattr(C, server_name)
    assert type(ours) is type(getattr(C, server_name))
    if expected is not None:
        assert ours == expected


def test_codec_slices_with_the_relay_separator():
    """The codec cuts slices at the separator the relay reads."""
    assert codec.SLICE_SEPARATOR == relay_link.WS_SLICE_SEP_TEXT


def test_codec_default_tag_is_the_relay_default_tag():
    """One default tag: the codec's slice_data writes the relay's and the server's default."""
    assert codec.DEFAULT_TAG == relay_link.DEFAULT_TAG == C.DEFAULT_TAG
