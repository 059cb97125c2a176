"""Every fixed wire text the modules export equals the local server's spelling of it in localserver/constants.py
(or, where the server has no constant of its own for it, the known text)."""

import pytest

from kestrix._internal import bootstrap, codec, control_link, relay_link, transport, vorel_logger
from kestrix._internal.environment import runner_link, simulator_session
from kestrix._internal.learner import trainer_session, worker_relay
from kestrix._internal.learner.thread import gateway_loop
from localserver import constants as C


def row(module, name, server_name, expected=None):
    """One text: the module's attribute against the server's constant (None: the server has none) and a known
    value when given."""
    return pytest.param(module, name, server_name, expected, id=f"{module.__name__.rsplit('.', 1)[1]}.{name}")


def known(module, name, expected):
    """A text the server passes on without a constant of its own: the module's attribute against its known value."""
    return row(module, name, None, expected)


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
    row(bootstrap, "TRAINER_ROLE", "ROLE_TRAINER"),
    row(bootstrap, "SIMULATOR_ROLE", "ROLE_SIMULATOR"),
    # Relay connections.
    row(relay_link, "WS_SLICE_SEP_TEXT", "SLICE_SEP"),
    row(relay_link, "WS_SLICE_SEP_BIN", "SLICE_SEP_BIN"),
    row(relay_link, "RELAY_ENCODING", "RELAY_ENCODING"),
    row(relay_link, "TAG_KEY", "TAG_KEY", "tag"),
    row(relay_link, "DEFAULT_REF", "DEFAULT_REF", "0"),
    row(relay_link, "DEFAULT_TAG", "DEFAULT_TAG", "msg"),
    row(relay_link, "NOTICE_CODE_KEY", "NOTICE_CODE_KEY"),
    row(relay_link, "NOTICE_CODE", "NOTICE_CODE"),
    row(relay_link, "KIND_NOTICE_ANSWER", "KIND_NOTICE_ANSWER"),
    row(relay_link, "NOTICE_ANSWER_DATA", "NOTICE_ANSWER_DATA"),
    row(relay_link, "ROLE_RUNNER_RELAY", "ROLE_RUNNER_RELAY", "runner_relay"),
    row(relay_link, "ROLE_WORKER_RELAY", "ROLE_WORKER_RELAY", "worker_relay"),
    # The packed text the relay carries.
    row(codec, "DEFAULT_TAG", "DEFAULT_TAG"),
    row(codec, "SLICE_SEPARATOR", "SLICE_SEP"),
    row(codec, "PACKED_TEXT_ENCODING", "RELAY_ENCODING"),
    # Message stamps of the Communicator.
    row(transport, "SEQ_KEY", "SEQ_KEY", "seq"),
    # The simulator side.
    row(runner_link, "RUNNER_RELAY_ROLE", "ROLE_RUNNER_RELAY"),
    row(runner_link, "KIND_OPEN_RUNNER", "KIND_OPEN_RUNNER"),
    row(simulator_session, "KIND_INVITE", "KIND_INVITE"),
    row(simulator_session, "KIND_SESSION", "KIND_SESSION"),
    row(simulator_session, "KIND_INVITE_REPLY", "KIND_INVITE_REPLY"),
    row(simulator_session, "TRAINER_REF_KEY", "INVITE_TRAINER_REF_KEY"),
    row(simulator_session, "INVITED_TRAINER_KEY", "INVITED_TRAINER_KEY"),
    row(simulator_session, "SESSION_ID_KEY", "SESSION_ID_KEY"),
    row(simulator_session, "NUM_RUNNERS_KEY", "SESSION_NUM_RUNNERS_KEY"),
    row(simulator_session, "ACTIVE_RUNNERS", "ACTIVE_RUNNERS_KEY"),
    # The trainer side.
    row(worker_relay, "KIND_ASSIGN_RUNNER", "KIND_ASSIGN_RUNNER"),
    row(worker_relay, "ASSIGN_GRANT_KEY", "ASSIGN_GRANT_KEY"),
    row(worker_relay, "ASSIGN_SESSION_REF_KEY", "ASSIGN_SESSION_REF_KEY"),
    row(trainer_session, "KIND_OPEN_SESSION", "KIND_OPEN_SESSION"),
    row(trainer_session, "KIND_SESSION", "KIND_SESSION"),
    row(trainer_session, "SESSION_ID_KEY", "SESSION_ID_KEY"),
    row(trainer_session, "SESSION_DETAIL_KEY", "SESSION_DETAIL_KEY"),
    row(trainer_session, "SESSION_NUM_ENV_RUNNERS_KEY", "SESSION_NUM_ENV_RUNNERS_KEY"),
    row(codec, "KEY_FRAMEWORK", "SESSION_FRAMEWORK_KEY"),  # the session request's keys are the wire vocabulary's
    row(trainer_session, "SESSION_CONFIG_KEY", "SESSION_CONFIG_KEY"),
    row(codec, "KEY_RID", "SESSION_RID_KEY"),
    # The environment requests' kinds, as every peer reads them from the one vocabulary.
    known(codec, "KIND_MAKE", "make"),
    known(codec, "KIND_MAKE_VEC", "make_vec"),
    known(codec, "KIND_RESET", "reset"),
    row(codec, "KIND_STEP", "KIND_STEP"),
    known(codec, "KIND_OBSERVATION_SPACE", "observation_space"),
    known(codec, "KIND_ACTION_SPACE", "action_space"),
    known(codec, "KIND_CLOSE", "close"),
    row(codec, "KIND_CLEAR", "KIND_CLEAR"),
    row(codec, "KIND_END", "KIND_END"),
    row(codec, "KIND_FAREWELL", "KIND_FAREWELL"),
    # ... and their keys: a worker's request,
    row(codec, "KEY_TYPE", "RELAY_KIND_KEY"),
    row(codec, "KEY_RUNNER_INDEX", "RUNNER_INDEX_KEY"),
    known(codec, "KEY_ENV_NUMBERS", "env_numbers"),
    known(codec, "KEY_ACTION", "action"),
    known(codec, "KEY_SEEDS", "seeds"),
    known(codec, "KEY_RESET_OPTIONS", "reset_options"),
    known(codec, "KEY_FRAMEWORK", "framework"),
    known(codec, "KEY_ENV_ID", "env_id"),
    known(codec, "KEY_MAKE_OPTIONS", "make_options"),
    known(codec, "KEY_ENTRY_POINTS", "entry_points"),
    known(codec, "KEY_NUM_ENVS", "num_envs"),
    # a process worker's request,
    known(codec, "KEY_SEED", "seed"),
    known(codec, "KEY_ENV_COUNT", "env_count"),
    known(codec, "KEY_ENTRY_POINT", "entry_point"),
    row(codec, "KEY_WORKER_ID", "WORKER_ID_KEY"),
    # a runner's request,
    row(codec, "KEY_RID", "RID_KEY", "rid"),
    row(codec, "KEY_REQUEST_TIMEOUT", "REQUEST_TIMEOUT_KEY", "request_timeout"),
    row(codec, "KEY_RELAY_REF", "RELAY_REF_KEY"),
    row(codec, "KEY_REF", "REF_KEY", "ref"),
    known(codec, "KEY_ENV_IDS", "env_ids"),
    known(codec, "KEY_ENV_OPTION", "env_option"),
    known(codec, "KEY_OPTIONS", "options"),
    row(codec, "KEY_ACTIONS", "RUNNER_ACTIONS_KEY"),
    known(codec, "KEY_KEYS", "keys"),
    row(codec, "KEY_RUNNER_ID", "RUNNER_ID_KEY"),
    # and the replies.
    known(codec, "KEY_OBS", "obs"),
    known(codec, "KEY_REWARD", "reward"),
    known(codec, "KEY_TERMINATED", "terminated"),
    known(codec, "KEY_TRUNCATED", "truncated"),
    known(codec, "KEY_INFO", "info"),
    known(codec, "KEY_OBSERVATION_SPACE", "observation_space"),
    known(codec, "KEY_ACTION_SPACE", "action_space"),
    known(codec, "KEY_VECTOR_OBSERVATION_SPACE", "vector_observation_space"),
    known(codec, "KEY_VECTOR_ACTION_SPACE", "vector_action_space"),
    known(codec, "KEY_RENDER_MODE", "render_mode"),
    known(codec, "KEY_RELEASES", "releases"),
    known(codec, "KEY_OUTCOME", "outcome"),
    known(codec, "KEY_NOTE", "note"),
    row(codec, "KEY_REASON", "NOTICE_REASON_KEY"),
    known(codec, "KEY_ERROR", "error"),
    known(codec, "KEY_ERROR_KIND", "kind"),
    known(codec, "KEY_ERROR_EXCEPTION", "exception"),
    known(codec, "KEY_ERROR_MESSAGE", "message"),
    known(codec, "KEY_ERROR_TRACEBACK", "traceback"),
]


@pytest.mark.parametrize("module, name, server_name, expected", TEXTS)
def test_wire_text_matches_the_server(module, name, server_name, expected):
    ours = getattr(module, name)
    if server_name is not None:
        assert ours == getattr(C, server_name)
        assert type(ours) is type(getattr(C, server_name))
    if expected is not None:
        assert ours == expected


def test_every_kind_of_the_vocabulary_is_in_the_table():
    """KINDS lists each kind once, and every one is checked above: a new kind cannot go unchecked."""
    checked = {name for (module, name, *_rest) in (p.values for p in TEXTS) if module is codec}
    assert len(set(codec.KINDS)) == len(codec.KINDS)
    assert {f"KIND_{kind.upper()}" for kind in codec.KINDS} <= checked
    assert C.SERVER_ONLY_KINDS <= set(codec.KINDS)


@pytest.mark.parametrize(
    "worker_key, runner_key",
    [
        ("KEY_ACTION", "KEY_ACTIONS"),
        ("KEY_RESET_OPTIONS", "KEY_OPTIONS"),
        ("KEY_ENV_ID", "KEY_ENV_IDS"),
        ("KEY_ENV_NUMBERS", "KEY_KEYS"),
        ("KEY_ENTRY_POINTS", "KEY_ENTRY_POINT"),
        ("KEY_SEED", "KEY_SEEDS"),
        ("KEY_ENV_COUNT", "KEY_NUM_ENVS"),
        ("KEY_MAKE_OPTIONS", "KEY_ENV_OPTION"),
    ],
)
def test_the_server_renames_worker_keys_into_the_runner_keys(worker_key, runner_key):
    """A worker's request key becomes, on the server's way to the runner, the runner key the vocabulary holds."""
    assert C.WORKER_TO_RUNNER_KEYS[getattr(codec, worker_key)] == getattr(codec, runner_key)


def test_worker_request_keys_are_the_ones_the_server_translates():
    """The gateway's worker-request keys are exactly the keys the server renames for runners (besides `seed`/`env_count`)."""
    ours = {
        getattr(codec, n)
        for n in (
            "KEY_ACTION",
            "KEY_RESET_OPTIONS",
            "KEY_ENV_ID",
            "KEY_MAKE_OPTIONS",
            "KEY_ENTRY_POINTS",
            "KEY_ENV_NUMBERS",
        )
    }
    assert ours <= set(C.WORKER_TO_RUNNER_KEYS)


@pytest.mark.parametrize(
    "module",
    [gateway_loop, runner_link, transport, relay_link, worker_relay],
    ids=lambda m: m.__name__.rsplit(".", 1)[1],
)
def test_the_request_vocabulary_has_one_python_name(module):
    """A kind or key of the environment requests is exported by the codec alone, never again under a module's name."""
    vocabulary = {getattr(codec, n) for n in dir(codec) if n.startswith(("KEY_", "KIND_"))}
    again = [
        n
        for n in dir(module)
        if (n.endswith("_KEY") or n.startswith(("KEY_", "KIND_")))
        and isinstance(getattr(module, n), str)
        and getattr(module, n) in vocabulary
    ]
    assert again == []


def test_codec_slices_with_the_relay_separator():
    """The codec cuts slices at the separator the relay reads."""
    assert codec.SLICE_SEPARATOR == relay_link.WS_SLICE_SEP_TEXT


def test_codec_default_tag_is_the_relay_default_tag():
    """One default tag: the codec's slice_data writes the relay's and the server's default."""
    assert codec.DEFAULT_TAG == relay_link.DEFAULT_TAG == C.DEFAULT_TAG
