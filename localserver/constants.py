"""Fixed texts shared by the client and the local coordination server.

The client (C++ transport and node) must use these exact values; keep this
module the one place where the server spells them.
"""

# -- Dial handshake -----------------------------------------------------------

#: Request header carrying the account key, raw. Never logged.
KEY_HEADER = "X-Kestrix-Key"
#: Request header carrying the connection's role.
ROLE_HEADER = "X-Kestrix-Role"
#: Request header carrying the client tag (the package version for nodes).
CLIENT_TAG_HEADER = "X-Kestrix-Client"
#: Client tag sent when the caller has none; also the client's fallback reject detail.
DEFAULT_CLIENT_TAG = "unspecified"

#: Node roles. The trainer and simulator roles are also their promotion kinds.
ROLE_TRAINER = "join_trainer"
ROLE_SIMULATOR = "join_simulator"
#: Dial roles of relay connections: env runners (simulator side) and env workers (trainer side).
ROLE_RUNNER_RELAY = "runner_relay"
ROLE_WORKER_RELAY = "worker_relay"
#: Roles whose first dial attempt sends ``hello``. The server never requires it.
HELLO_ROLES = frozenset({ROLE_TRAINER, ROLE_SIMULATOR})

#: Close code and reason the client uses when it leaves a connection after a ``redirect``.
REDIRECT_CLOSE_CODE = 1000
REDIRECT_CLOSE_REASON = "redirected"

#: HTTP statuses of the refused opening handshake.
STATUS_UNKNOWN_KEY = 401  # missing or unknown account key
STATUS_NO_ROLE = 403  # key known, role header missing or empty

# -- Control frames -----------------------------------------------------------

KIND_HELLO = "hello"
KIND_ACCEPT = "accept"
KIND_REDIRECT = "redirect"
KIND_REJECT = "reject"
KIND_JOIN_TRAINER = ROLE_TRAINER
KIND_JOIN_SIMULATOR = ROLE_SIMULATOR
KIND_OPEN_RUNNER = "open_runner"
KIND_ASSIGN_RUNNER = "assign_runner"
KIND_STATUS = "status"
KIND_OPEN_SESSION = "open_session"
KIND_SESSION = "session"
KIND_INVITE = "invite"
KIND_INVITE_REPLY = "invite_reply"
KIND_VAR_UPDATE = "var_update"
KIND_VARIABLES = "variables"
KIND_HEARTBEAT = "heartbeat"
KIND_SERVICE_LOG = "service_log"

#: Promotion kinds: the client waits for a reply of the same kind.
PROMOTION_KINDS = frozenset({KIND_JOIN_TRAINER, KIND_JOIN_SIMULATOR, KIND_OPEN_RUNNER, KIND_ASSIGN_RUNNER})

#: Trainer-role grants carried by ``accept`` next to ``url`` (stored in the client's ``role_keys``).
GRANT_MAX_WORKERS = "max_workers"
GRANT_MAX_ENV_RUNNERS = "max_env_runners"
#: The one granted entry of the ``assign_runner`` reply (stored by the worker, read by nobody).
ASSIGN_GRANT_KEY = "assigned_runner"
#: Key of the inner mapping of ``var_update`` data.
VAR_UPDATE_KEY = "variables"

#: Identifier prefixes of what the server grants; ids are ``<prefix>-<hex>``.
TRAINER_ID_PREFIX = "trainer"
SIMULATOR_ID_PREFIX = "simulator"
SESSION_ID_PREFIX = "session"
RUNNER_ID_PREFIX = "runner"
LINK_ID_PREFIX = "link"

# -- Relay connections --------------------------------------------------------

#: Separator between the five fields of a slice frame (tag, index, total, ref, chunk).
#: Outside the base64 alphabet and the decimal digits; must equal the codec's.
SLICE_SEP = "|"
SLICE_SEP_BIN = SLICE_SEP.encode("ascii")
#: Encoding between packed text and bytes.
RELAY_ENCODING = "ascii"
#: Message keys and their defaults when a message carries none.
REF_KEY = "ref"
TAG_KEY = "tag"
DEFAULT_REF = "0"
DEFAULT_TAG = "msg"
#: A relay notice: JSON object whose ``NOTICE_CODE_KEY`` entry equals ``NOTICE_CODE``.
NOTICE_CODE_KEY = "notice_code"
NOTICE_CODE = 4400
#: Kind text of the relay notices this server sends (the client reads only the code).
KIND_RELAY_NOTICE = "relay_notice"
#: The client answers a relay notice with a control frame of this kind whose ``data`` is ``NOTICE_ANSWER_DATA``.
KIND_NOTICE_ANSWER = "notice_ack"
NOTICE_ANSWER_DATA = {"received": True}

# -- Texts of the server's own ------------------------------------------------

DEFAULT_REJECT_DETAIL = "rejected by the local server"
