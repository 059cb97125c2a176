"""Fixed texts shared by the client and the local coordination server.

The client (C++ transport and node) must use these exact values; keep this
module the one place where the server spells them.
"""

# -- Dial handshake -----------------------------------------------------------

#: Request header carrying the account key, raw. Never logged.
KEY_HEADER = "X-Kestrix-Key"
#: What log records show in place of the key header's value (the client masks it the same way).
KEY_MASK = "***"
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
#: ``status`` frames of a failed promotion: the phase that failed and why.
STATUS_PHASE_WAIT = "promotion_wait"  # no answer within the promotion's time limit
STATUS_CAUSE_TIMEOUT = "timeout"
STATUS_PHASE_CHECK = "promotion_check"  # an answer that lacked a wanted key
STATUS_CAUSE_MISSING_KEYS = "missing_keys"
#: Reports from a node's logger (``{"category", "event", "text", "details"}``).
KIND_REPORT = "report"
KIND_OPEN_SESSION = "open_session"
KIND_SESSION = "session"
KIND_INVITE = "invite"
KIND_INVITE_REPLY = "invite_reply"
KIND_VAR_UPDATE = "var_update"
KIND_VARIABLES = "variables"
KIND_HEARTBEAT = "heartbeat"
#: A trainer that shuts down ends every session it opened at once (its farewell on the control connection); the
#: server answers with a frame of the same kind once their runners are reported free.
KIND_END_SESSIONS = "end_sessions"
KIND_SERVICE_LOG = "service_log"

#: Trainer-role grants carried by ``accept`` next to ``url`` (stored in the client's ``role_keys``).
GRANT_MAX_WORKERS = "max_workers"
GRANT_MAX_ENV_RUNNERS = "max_env_runners"
#: Promotion answers (roles.hpp spells them too): ``join_trainer``'s the trainer's id and its limits,
#: ``join_simulator``'s the simulator's id and how many env runners it serves (also what it asks with), and
#: ``open_runner``'s the env runner's id and its link's.
GRANT_TRAINER_ID = "trainer_id"
GRANT_WORKER_LIMIT = "worker_limit"
GRANT_ENV_RUNNER_LIMIT = "env_runner_limit"
GRANT_SIMULATOR_ID = "simulator_id"
GRANT_RUNNER_LIMIT = "runner_limit"
GRANT_RUNNER_ID = "runner_id"
GRANT_LINK_ID = "link_id"
#: The one granted entry of the ``assign_runner`` reply (stored by the worker, read by nobody).
ASSIGN_GRANT_KEY = "assigned_runner"
#: Key of the inner mapping of ``var_update`` data.
VAR_UPDATE_KEY = "variables"

#: Identifier prefixes of what the server grants; ids are ``<prefix>-<hex>``.
TRAINER_ID_PREFIX = "trainer"
#: Random bytes of a trainer id: with 64 random bits, guessing a live id is moot.
TRAINER_ID_RANDOM_BYTES = 8
SIMULATOR_ID_PREFIX = "simulator"
SESSION_ID_PREFIX = "session"
RUNNER_ID_PREFIX = "runner"
LINK_ID_PREFIX = "link"

# -- WebSocket frames the server reads and writes itself -----------------------

#: Opcodes of the frames the server's own frame reader takes (RFC 6455, 5.2); the relay's native reader
#: (``relay_link/frame_header.hpp``) uses the same names and values.
OP_TEXT = 0x1
OP_BINARY = 0x2
OP_PING = 0x9
OP_PONG = 0xA
#: The longest payload a control frame may carry (RFC 6455, 5.5).
CONTROL_PAYLOAD_MAX = 125
#: First header byte bits: the frame ends its message (FIN), and the three reserved bits after it. A frame
#: the reader takes itself has FIN and no reserved bit: its first byte is ``FIN | opcode``.
FIN = 0x80
FIN_AND_RESERVED = 0xF0
#: The bits of the first header byte that hold the opcode.
OPCODE_BITS = 0x0F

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

# -- Sessions -----------------------------------------------------------------

#: ``open_session`` (trainer to server): top-level ``trainer_id``; ``data`` holds these three keys.
SESSION_TRAINER_ID_KEY = "trainer_id"
SESSION_NUM_ENV_RUNNERS_KEY = "num_env_runners"
SESSION_FRAMEWORK_KEY = "framework"
SESSION_CONFIG_KEY = "config"
#: The one trainer configuration entry the server reads: the worker id its worker relays assign under.
CONFIG_WORKER_ID_KEY = "worker_id"
#: ``session`` data: the session id (to the trainer and the simulator), the runner count (to the
#: simulator), or, in place of the id, why the server cannot serve the request (to the trainer).
SESSION_ID_KEY = "session_id"
SESSION_NUM_RUNNERS_KEY = "num_runners"
SESSION_DETAIL_KEY = "detail"
#: ``open_session`` data entry numbering the trainer's request; its ``session`` answer carries it back, so an
#: answer that comes late (after the trainer gave up on that request) is never taken for the next one's.
SESSION_RID_KEY = "rid"
#: Entry of a ``session`` refusal for want of env runners: how many simulators of the account are connected
#: (0: there is none to serve any session, whatever the count).
SESSION_SIMULATORS_KEY = "simulators"
#: ``end_sessions`` answer data, and the answer to a farewell naming a worker: how many sessions ended, and
#: whether their runners were reported free before the server answered (``free_timeout``).
ENDED_SESSIONS_KEY = "ended"
RUNNERS_FREE_KEY = "runners_free"
#: ``invite`` data (server to simulator) and the ``invite_reply`` entries (simulator to server). The reference is
#: opaque and new for every invitation: a trainer's id is never shown to simulators.
INVITE_TRAINER_REF_KEY = "trainer_ref"
INVITE_REF_PREFIX = "invite"
INVITED_TRAINER_KEY = "invited_trainer"
INVITE_SIMULATOR_ID_KEY = "simulator_id"
#: Node variable a simulator reports (``var_update``, ``invite_reply`` data): runners it serves now.
ACTIVE_RUNNERS_KEY = "active_runners"
#: Node variables a trainer reports (``var_update``) and the server sets (``variables``): the env runners and
#: workers its sessions hold. The trainer adds each new session's counts to them; the server sets them to what its
#: live sessions hold whenever one of them ends, so that the trainer's line for its next session counts what is
#: in use, not every session it ever opened.
VAR_ENV_RUNNER_TOTAL = "env_runner_total"
VAR_WORKER_TOTAL = "worker_total"
#: ``open_runner`` payload keys (runner relay to server).
OPEN_RUNNER_SIMULATOR_ID_KEY = "simulator_id"
OPEN_RUNNER_SESSION_REF_KEY = "session_ref"
OPEN_RUNNER_INDEX_KEY = "index"
#: Between the session id and the random part of the session reference a simulator's runners name
#: (the session id alone does not open a runner slot).
SESSION_REF_SEP = "-"
#: ``assign_runner`` payload keys (worker relay to server). ``session_ref`` is the session's worker reference: the
#: ``session_id`` of the trainer's ``session`` answer (the session id, ``SESSION_REF_SEP`` and a random part that
#: only the trainer's control connection is told); it alone binds a worker to the session.
ASSIGN_WORKER_ID_KEY = "worker_id"
ASSIGN_RUNNER_ID_KEY = "runner_id"
ASSIGN_SESSION_REF_KEY = "session_ref"
#: ``assign_runner`` / ``open_runner`` answer on a connection of the wrong role, and a refused ``join_trainer``
#: answer: why nothing was granted.
PROMOTION_DETAIL_KEY = "detail"
#: The trainer's secret: an extra entry of the ``join_trainer`` answer to a first join (clients that do not know
#: it ignore it), presented at the top level of a ``join_trainer`` under that trainer's id and of its
#: ``end_sessions``. Only the node that joined first is told it; the trainer id alone is shown on its console.
TRAINER_SECRET_KEY = "trainer_secret"

# -- Relay requests between workers and runners -------------------------------

#: Entry of every relay request and reply naming its kind.
RELAY_KIND_KEY = "type"
#: Request id of a relay request; the reply carries the same text. A runner request carries the
#: worker's id plus ``RID_SEP`` plus the runner's index within its session.
RID_KEY = "rid"
RID_SEP = "/"
#: Worker request entry: the seconds the worker waits for the reply to one send of the request (None: no limit).
#: The server's wait for the runner's reply follows it (``reply_grace`` more), never forwarded to the runner.
REQUEST_TIMEOUT_KEY = "request_timeout"
#: Worker request entry naming the runner slot (thread workers); absent, the maps are keyed by runner id.
RUNNER_INDEX_KEY = "runner_index"
#: Worker id that process workers stamp into every request; not forwarded.
WORKER_ID_KEY = "worker_id"
#: Entry the server adds to every runner request (the runner removes it unread).
RELAY_REF_KEY = "relay_ref"
#: ``relay_ref`` values: a worker's requests carry the prefix and the worker connection's number; the
#: server's own requests (``clear``, ``end``) carry ``SERVER_RELAY_REF``.
WORKER_RELAY_REF_PREFIX = "worker-"
SERVER_RELAY_REF = "server"
#: Worker request keys and the runner request keys they become; keys not listed pass unchanged.
WORKER_TO_RUNNER_KEYS = {
    "action": "actions",
    "reset_options": "options",
    "env_id": "env_ids",
    "make_options": "env_option",
    "entry_points": "entry_point",
    "env_numbers": "keys",
    # Process workers name two arguments in the singular form of their own.
    "seed": "seeds",
    "env_count": "num_envs",
}
#: Entries of a runner reply that describe the reply, not an environment; a joined reply leaves them out.
#: Entry of a runner reply naming the runner (kept on a reply joined from one runner).
RUNNER_ID_KEY = "runner_id"
#: Sequence stamp of the sender's communicator.
SEQ_KEY = "seq"
RUNNER_REPLY_EXTRAS = frozenset({RELAY_KIND_KEY, RUNNER_ID_KEY, SEQ_KEY, RID_KEY, REF_KEY, RELAY_REF_KEY})
#: Relay kinds: a worker's farewell (releases one runner, no reply; naming a worker instead, it ends that worker's
#: sessions and is answered when it carries a ``rid``); what the server sends a runner to
#: free its environments (``clear``, answered) or to stop it (``end``, not answered).
KIND_FAREWELL = "farewell"
KIND_CLEAR = "clear"
KIND_END = "end"
FAREWELL_RUNNER_ID_KEY = "runner_id"
#: A farewell naming a worker names the session it ends by its worker reference too.
FAREWELL_SESSION_REF_KEY = ASSIGN_SESSION_REF_KEY
#: The relay kind that steps environments, and the runner request entry holding one action per environment
#: (the server counts the steps it routes from it, for its heartbeats).
KIND_STEP = "step"
RUNNER_ACTIONS_KEY = "actions"
#: Relay kinds only the server sends to runners; a worker request of these kinds is refused with a notice.
SERVER_ONLY_KINDS = frozenset({KIND_CLEAR, KIND_END})
#: Relay kinds a worker may send; any other kind is refused with a notice and never reaches a runner (a runner
#: that meets a kind it does not serve stops, which would end the session for the worker's trainer).
WORKER_KINDS = frozenset(
    {
        "make",
        "make_vec",
        "reset",
        KIND_STEP,
        "close",
        "observation_space",
        "action_space",
        KIND_FAREWELL,
    }
)
#: Relay kinds answered by no reply.
UNANSWERED_KINDS = frozenset({KIND_FAREWELL, KIND_END})
#: Entry of a relay notice telling why the server answers a worker request with a notice.
NOTICE_REASON_KEY = "reason"

# -- Texts of the server's own ------------------------------------------------

#: The service that the server's own ``service_log`` lines (sessions opened and ended) name, and their level
#: (below the console's first threshold: an information line, shown green).
SERVICE_NAME = "localserver"
SERVICE_LEVEL_OK = 0

#: Environment variable ``python -m localserver`` reads the admitted API key from, unless ``--api-key-env`` names
#: another.
DEFAULT_KEY_ENV = "KESTRIX_API_KEY"
#: Body of the 401 refusal of an unknown key: the remedy on a local server is the key it was started with, not a
#: new key from a dashboard.
UNKNOWN_KEY_TEXT = (
    "Unknown API key. This local server admits only the key it was started with (python -m localserver reads it "
    f"from the environment variable that --api-key-env names, {DEFAULT_KEY_ENV} by default): pass that key to "
    "init_kestrix."
)
#: The local remedy for a session asking more env runners than the server grants; and the end of the trainer's
#: session line for a session of as many env runners as the server grants (a trainer that asked more cut its
#: request to the grant, and its console has just shown the hosted service's hint: a plan's limits on a dashboard).
MORE_RUNNERS_REMEDY = "start this server with python -m localserver --max-env-runners {} to grant more"
AT_GRANT_NOTE = " (the most this server grants one session; " + MORE_RUNNERS_REMEDY.format("N") + ")"

DEFAULT_REJECT_DETAIL = "rejected by the local server"
