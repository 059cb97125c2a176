// wire.hpp: the environment requests' vocabulary: every request kind a worker sends and a runner
// serves, the farewell that ends them, every key their requests and replies carry and the framework
// tags they name. The gateway, the SB3 vector path, the env proxy, the worker relay, the Communicator
// and the runner read their texts from here; the codec exports the kinds and keys to Python,
// localserver/constants.py spells the same texts and tests/transport/test_wire_texts.py holds the two
// together.
//
// A new kind is one row of KINDS (and its Kind), one row of the gateway's kind table, one row of
// the runner's kind table and the runner method that serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace kx::wire {

// --- request kinds -------------------------------------------------------------------------------
// A kind's text is the `type` of the worker's request and of the runner request the server makes
// of it; on the runner it is also the name of the method that serves it.
enum class Kind : std::uint8_t { Make, MakeVec, Reset, Step, ObservationSpace, ActionSpace, Close, Clear, End };

struct KindText {
    Kind kind;
    const char* text;
};
inline constexpr KindText KINDS[] = {
    {Kind::Make, "make"},
    {Kind::MakeVec, "make_vec"},
    {Kind::Reset, "reset"},
    {Kind::Step, "step"},
    {Kind::ObservationSpace, "observation_space"},
    {Kind::ActionSpace, "action_space"},
    {Kind::Close, "close"},
    // Sent by the server alone: clear drops a runner's environments between sessions, end ends it.
    {Kind::Clear, "clear"},
    {Kind::End, "end"},
};
inline constexpr std::size_t KIND_COUNT = std::size(KINDS);

constexpr std::size_t index_of(Kind kind) { return static_cast<std::size_t>(kind); }
constexpr const char* text_of(Kind kind) { return KINDS[index_of(kind)].text; }
// The kind a `type` text names; nothing for a text no kind has.
constexpr std::optional<Kind> kind_named(std::string_view text) {
    for (const KindText& row : KINDS)
        if (text == row.text) return row.kind;
    return std::nullopt;
}
// KINDS lists the kinds in the enum's order: text_of indexes it by the enum.
constexpr bool kinds_in_order() {
    for (std::size_t i = 0; i < KIND_COUNT; ++i)
        if (index_of(KINDS[i].kind) != i) return false;
    return true;
}
static_assert(kinds_in_order(), "KINDS must list every Kind in the enum's order");

inline constexpr const char* KIND_MAKE = text_of(Kind::Make);
inline constexpr const char* KIND_MAKE_VEC = text_of(Kind::MakeVec);
inline constexpr const char* KIND_RESET = text_of(Kind::Reset);
inline constexpr const char* KIND_STEP = text_of(Kind::Step);
inline constexpr const char* KIND_OBSERVATION_SPACE = text_of(Kind::ObservationSpace);
inline constexpr const char* KIND_ACTION_SPACE = text_of(Kind::ActionSpace);
inline constexpr const char* KIND_CLOSE = text_of(Kind::Close);
inline constexpr const char* KIND_CLEAR = text_of(Kind::Clear);
inline constexpr const char* KIND_END = text_of(Kind::End);

// A worker's relay message that releases one env runner (KEY_RUNNER_ID) or, naming a worker
// (KEY_WORKER_ID), ends the session opened for it. No runner serves it: the server consumes it, so
// it is no Kind.
inline constexpr const char* KIND_FAREWELL = "farewell";

// --- framework tags ------------------------------------------------------------------------------
// What a make request names under KEY_FRAMEWORK (how the simulator makes the environment), a session
// request under its framework entry (whose env runners the session holds) and a worker connection
// under its framework.
// The gymnasium integration's tag; also what a make that names no framework is made as.
inline constexpr const char* GYM_FRAMEWORK = "gym";
// The sessions of a gymnasium AsyncVectorEnv's and a Stable-Baselines3 SubprocVecEnv's children.
inline constexpr const char* GYM_ASYNC_FRAMEWORK = "gym_async";
inline constexpr const char* SB3_SUBPROC_FRAMEWORK = "sb3_subproc";
// The RLlib integration's sessions and its env runners' single-agent makes.
inline constexpr const char* RAY_FRAMEWORK = "ray";
// RLlib creators (register_env(name, creator)): the entry point is called with one positional
// env_config dict; the multi-agent one's environment is served as it is, one per env key.
inline constexpr const char* CREATOR_FRAMEWORK = "rllib_creator";
inline constexpr const char* MULTI_AGENT_CREATOR_FRAMEWORK = "rllib_multi_agent_creator";

// --- a worker's request (what the gateway and the SB3 vector path send) ---------------------------
// The kind of every relay message: a request's, its reply's and a farewell's.
inline constexpr const char* KEY_TYPE = "type";
// The env-runner slot of the worker the request goes to.
inline constexpr const char* KEY_RUNNER_INDEX = "runner_index";
// The worker's numbers of the environments a request is for; the server turns them into env ids.
inline constexpr const char* KEY_ENV_NUMBERS = "env_numbers";
inline constexpr const char* KEY_ACTION = "action";
inline constexpr const char* KEY_SEEDS = "seeds";
inline constexpr const char* KEY_RESET_OPTIONS = "reset_options";
inline constexpr const char* KEY_FRAMEWORK = "framework";
inline constexpr const char* KEY_ENV_ID = "env_id";
inline constexpr const char* KEY_MAKE_OPTIONS = "make_options";
// One make's options (the keyword arguments gym.make was given) as a keyword, from the gym patch through
// the gateway proxy (create_gym_env, request_process) and, on the simulator, into gymnasium's make and
// MultiAgentEnv.make: each side hands it to the next by this name.
inline constexpr const char* MAKE_OPTION_KEYWORD = "make_option";
inline constexpr const char* KEY_ENTRY_POINTS = "entry_points";
inline constexpr const char* KEY_NUM_ENVS = "num_envs";
// What a process worker's requests carry instead: its worker id stamped into each, and three
// arguments under names of its own (the server maps seed and env_count to the runner's keys).
// The worker id also names the worker in its runner assignments and in a session's farewell.
inline constexpr const char* KEY_WORKER_ID = "worker_id";
inline constexpr const char* KEY_ENTRY_POINT = "entry_point";
inline constexpr const char* KEY_SEED = "seed";
inline constexpr const char* KEY_ENV_COUNT = "env_count";

// The position of each environment's generator (its np_random; the form is generator_state.hpp's), under the
// same name both ways: in a step or reset request, a map keyed as the request's other maps, for the environments
// whose generator the trainer drew from or replaced since; in a make, reset or step reply, an entry of an
// environment's share when its generator moved otherwise than the trainer last heard. The server passes it on
// unchanged (a process worker's map is keyed by runner id, and split as its others are).
inline constexpr const char* KEY_NP_RANDOM = "np_random";

// --- a runner's request (what the server makes of it) ----------------------------------------------
// Request id: a repeated request carries the same one, and the reply carries it back.
inline constexpr const char* KEY_RID = "rid";
// A worker's request carries the seconds its worker waits for the reply to one send of it (its
// Timeouts.request_timeout; nil: no limit), so that the server's own wait for the runner never ends a
// request the worker still waits for. The server reads it and forwards it to no runner.
inline constexpr const char* KEY_REQUEST_TIMEOUT = "request_timeout";
// Added by the server to every runner request; removed unread.
inline constexpr const char* KEY_RELAY_REF = "relay_ref";
// The relay connection's reference entry: set on every message it reassembles, and what a message it
// sends is sent under; a runner removes it unread (never a make option).
inline constexpr const char* KEY_REF = "ref";
inline constexpr const char* KEY_ENV_IDS = "env_ids";
// A make request's options for every key: the worker's make_options as the server renames them. A
// make's framework and entry point travel under KEY_FRAMEWORK and KEY_ENTRY_POINT.
inline constexpr const char* KEY_ENV_OPTION = "env_option";
inline constexpr const char* KEY_OPTIONS = "options";
inline constexpr const char* KEY_ACTIONS = "actions";
inline constexpr const char* KEY_KEYS = "keys";
// The env runner a reply comes from, a runner assignment binds and a farewell releases.
inline constexpr const char* KEY_RUNNER_ID = "runner_id";

// --- replies --------------------------------------------------------------------------------------
// One entry per environment, under its env number (gateway side) or env id (runner side).
inline constexpr const char* KEY_OBS = "obs";
inline constexpr const char* KEY_REWARD = "reward";
inline constexpr const char* KEY_TERMINATED = "terminated";
inline constexpr const char* KEY_TRUNCATED = "truncated";
inline constexpr const char* KEY_INFO = "info";
inline constexpr const char* KEY_OBSERVATION_SPACE = "observation_space";
inline constexpr const char* KEY_ACTION_SPACE = "action_space";
inline constexpr const char* KEY_VECTOR_OBSERVATION_SPACE = "vector_observation_space";
inline constexpr const char* KEY_VECTOR_ACTION_SPACE = "vector_action_space";
// A make reply's entry also carries the environment's metadata (its plain part, env_metadata.hpp),
// so that a wrapper reading render_fps reads it as locally; an older runner's reply has none.
inline constexpr const char* KEY_METADATA = "metadata";
// And the render_mode the environment was made with, when it has one (a text), so that the trainer reads what the
// make gave it however the make named it (a keyword, an EnvSpec's kwargs, a registration's, gymnasium's own choice).
inline constexpr const char* KEY_RENDER_MODE = "render_mode";
// And the releases of the distributions the environment's code comes from on the simulator, {distribution:
// release}, for the trainer to hold against its own (learner/releases.hpp); a make's error entry carries them too.
inline constexpr const char* KEY_RELEASES = "releases";
// The warnings an environment's call raised on the simulator (its make, reset, step; a close's answer carries
// those of its close), when it raised any: a list, in the order they were raised, of [category, text,
// filename, lineno, module, logger]: the category a built-in class's name, any other's "module:qualname";
// module the name of the code that warned (nil when unknown); logger true for gymnasium's logger's warn (the
// passive env checker's findings among them), whose "WARN: " and colour the trainer adds. The trainer warns
// each again through its own warnings machinery.
inline constexpr const char* KEY_WARNINGS = "warnings";
// The answers of close and clear.
inline constexpr const char* KEY_OUTCOME = "outcome";
inline constexpr const char* KEY_NOTE = "note";
// A server notice in place of a reply names why under `reason`.
inline constexpr const char* KEY_REASON = "reason";
// An error reply: {"type": kind, "runner_id", "rid", "error": {kind, exception, message, traceback}}.
inline constexpr const char* KEY_ERROR = "error";
inline constexpr const char* KEY_ERROR_KIND = "kind";
inline constexpr const char* KEY_ERROR_EXCEPTION = "exception";
inline constexpr const char* KEY_ERROR_MESSAGE = "message";
inline constexpr const char* KEY_ERROR_TRACEBACK = "traceback";
// The exception an error reply names when the runner could not send a result (a value the codec
// cannot carry): what the codec raised. Such a reply, like every refusal of the runner's own, has an
// empty traceback; an exception the environment raised has its frames there.
inline constexpr const char* UNSENDABLE_EXCEPTION = "TypeError";

// --- refusals both sides read ---------------------------------------------------------------------
// The make refusal of an environment whose observation or action space the space dict cannot write (a
// space class outside its six, at any depth): "observation" or "action", the space, and the class that
// has no form. The simulator closes what it made and refuses with it; the trainer, finding
// SPACE_NOT_WRITTEN in the failure, makes that environment itself from then on (no simulator could
// serve it), as it makes one whose code the simulator's operator does not admit, and its line quotes
// the refusal from SPACE_REFUSAL_HEAD on.
inline constexpr const char* SPACE_REFUSAL =
    "its {} space {} cannot be written as a space dict: {} is none of Box, Discrete, MultiDiscrete, MultiBinary, "
    "Tuple and Dict, the spaces that travel (nested in one another)";
inline constexpr const char* SPACE_NOT_WRITTEN = "cannot be written as a space dict";
// The same refusal of a space that is written but takes more than one message may carry (its bounds are
// arrays; a large image Box): "observation" or "action", the space, the bytes it packs to, and the limit
// every receiver holds to (the codec's MAX_UNPACKED_SIZE). It holds SPACE_NOT_WRITTEN: the trainer makes
// such an environment itself, as above.
inline constexpr const char* SPACE_SIZE_REFUSAL =
    "its {} space {} cannot be written as a space dict: it packs to {} bytes, more than the {} one message may "
    "carry (MAX_UNPACKED_SIZE of kestrix._internal.codec, on the simulator and the trainer)";
// Both space refusals, for the trainer that quotes them.
inline constexpr const char* SPACE_REFUSALS[] = {SPACE_REFUSAL, SPACE_SIZE_REFUSAL};
// The setting a simulator names when its operator does not admit the code of an environment: such an
// environment cannot be served remotely at all (nothing on the simulator was tried), so the trainer
// makes it itself too.
inline constexpr const char* OPERATOR_ALLOW_LIST = "KESTRIX_ALLOWED_ENTRY_POINTS";
// That refusal: what was refused (ALLOW_LIST_WHAT: an entry point, or the module of a "module:Id" id),
// why (the module, or that it names none), the setting's variable and keyword, and what it admits. The
// trainer's line quotes it from the head of ALLOW_LIST_WHAT to ALLOW_LIST_TAIL, so the user reads the
// module refused and the setting beside the id made locally.
inline constexpr const char* ALLOW_LIST_REFUSAL = "{} refused: {} ({} / {}=, admitting {}); {}";
inline constexpr const char* ALLOW_LIST_TAIL = "ids registered on the simulator are always allowed";
inline constexpr const char* ALLOW_LIST_WHAT[] = {"entry point {!r}", "environment id {!r}"};
inline constexpr const char* SPACE_REFUSAL_HEAD = "its {} space ";
inline constexpr const char* SPACE_ROLES[] = {"observation", "action"};
// The make refusal of an id the simulator registers otherwise than the trainer that makes it (another release
// of its package there, an operator's registration of its own): the id, and each field that differs with the
// simulator's value and the trainer's. Made from either registration the environment would be neither the one
// the trainer's EnvSpec describes nor a mix the user could see; the trainer makes it itself, as for the two
// refusals above, and its line quotes the refusal from REGISTRATION_REFUSAL_HEAD to REGISTRATION_REFUSAL_TAIL.
inline constexpr const char* REGISTRATION_REFUSAL =
    "the simulator registers {!r} otherwise than this trainer ({}): register it alike on both (the same release of "
    "the package that registers it, the same register call), or leave it unregistered on the simulator";
inline constexpr const char* REGISTRATION_REFUSAL_HEAD = "the simulator registers ";
inline constexpr const char* REGISTRATION_DIFFERS = "otherwise than this trainer (";
inline constexpr const char* REGISTRATION_REFUSAL_TAIL = "or leave it unregistered on the simulator";
// One differing field of that refusal: its name, the simulator's value, the trainer's.
inline constexpr const char* REGISTRATION_FIELD_DIFFERS = "{} {} on the simulator, {} on the trainer";
// The make refusals of a simulator's caps (sub-environments per key, environments per env runner, a make's
// options' packed size) each say SIMULATOR_CAP, the cap and its setting: the trainer then leads its error with
// that refusal, not with its class's hint about the id and its arguments, which are fine.
inline constexpr const char* SIMULATOR_CAP = "the simulator's cap";
// Every refusal the trainer answers by making the environment itself.
inline constexpr const char* MADE_HERE_MARKS[] = {OPERATOR_ALLOW_LIST, SPACE_NOT_WRITTEN, REGISTRATION_DIFFERS};

// --- the trainer's EnvSpec in a make's options -----------------------------------------------------
// A single make's options carry, beside the keyword arguments of the trainer's gym.make, the EnvSpec that
// make makes, under this key (a map; never a keyword of the environment's). The simulator makes exactly
// gymnasium's make of it without its additional wrappers (they run on the trainer, around the remote
// environment), whatever its own registry holds of the id: its entry point (the request's, else the one of
// the simulator's registration of an id that travels alone), MAKE_SPEC_FIELDS, and under
// MAKE_SPEC_REGISTERED the trainer's registration of the id (those fields, its entry point and additional
// wrappers as [name, entry point, repr of kwargs]), or None when the trainer has none, for the simulator to
// compare with its own.
inline constexpr const char* MAKE_SPEC_OPTION = "kestrix_env_spec";
inline constexpr const char* MAKE_SPEC_REGISTERED = "registered";
// EnvSpec's own field names, which every module that reads or writes an EnvSpec reads here.
inline constexpr const char* SPEC_ENTRY_POINT = "entry_point";
inline constexpr const char* SPEC_KWARGS = "kwargs";
inline constexpr const char* SPEC_MAX_EPISODE_STEPS = "max_episode_steps";
inline constexpr const char* SPEC_ORDER_ENFORCE = "order_enforce";
inline constexpr const char* SPEC_DISABLE_ENV_CHECKER = "disable_env_checker";
inline constexpr const char* SPEC_ADDITIONAL_WRAPPERS = "additional_wrappers";
inline constexpr const char* SPEC_VECTOR_ENTRY_POINT = "vector_entry_point";
inline constexpr const char* MAKE_SPEC_FIELDS[] = {SPEC_KWARGS, SPEC_MAX_EPISODE_STEPS, SPEC_ORDER_ENFORCE,
                                                   SPEC_DISABLE_ENV_CHECKER};
// The fields of a registration the simulator compares, in the order its refusal names them.
inline constexpr const char* REGISTRATION_FIELDS[] = {SPEC_ENTRY_POINT,         SPEC_KWARGS,
                                                      SPEC_MAX_EPISODE_STEPS,   SPEC_ORDER_ENFORCE,
                                                      SPEC_DISABLE_ENV_CHECKER, SPEC_ADDITIONAL_WRAPPERS};

}  // namespace kx::wire
