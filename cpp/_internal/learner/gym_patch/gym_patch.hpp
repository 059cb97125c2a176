// gym_patch.hpp: the gym integration: the session and pool of the trainer role, gym's make functions, and the
// registration hook.
#pragma once

#include <functional>
#include <string>

#include "_internal/learner/makes_swapped.hpp"
#include "_internal/wire.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::gym_patch {

// An id written "kestrix/<id>" names <id>: the prefix only marks, in training code, what runs remotely.
inline constexpr const char* ID_PREFIX = "kestrix/";
// RLlib registers and makes its own helper ids in the trainer process; they never leave it.
inline constexpr const char* RLLIB_ID_PREFIX = "rllib-";
// "module:name", gymnasium's form of an entry-point text.
inline constexpr const char* ENTRY_SEPARATOR = ":";
// gymnasium's own package, and its package whose import registers the ids gymnasium ships.
inline constexpr const char* GYMNASIUM_PACKAGE = "gymnasium";
inline constexpr const char* GYMNASIUM_IDS_MODULE = "gymnasium.envs";
// Keywords of ThreadEnvManager.create_gym_env that the gateway proxy sends with a make request.
using wire::MAKE_OPTION_KEYWORD;
inline constexpr const char* ENTRY_POINT_KEYWORD = "entry_point";

inline constexpr const char* ALREADY_PATCHED_TEXT = "gymnasium is already patched by kestrix.";
inline constexpr const char* PATCHED_TEXT =
    "gymnasium patched: gym.make and gym.make_vec are served remotely; their session opens with the first "
    "environment.";
// The session's worker and env-runner counts.
inline constexpr const char* SESSION_OPEN_TEXT =
    "gymnasium session open: {} worker(s), {} env runner(s) serve gym.make and gym.make_vec.";
inline constexpr const char* NOT_PATCHED_TEXT = "gymnasium is not patched by kestrix: there is no session to open.";
// The entry of the pending session request that holds the configuration sent with it.
inline constexpr const char* SESSION_REQUEST_CONFIG = "config";
// The entry saying that the caller named the env-runner count: its environments go round robin over
// every env runner of the session.
inline constexpr const char* SESSION_REQUEST_SPREAD = "spread";
// A worker count left open takes what the server granted this trainer (its node's role keys).
// The env runners the environments are placed on when the caller left the count open. A session
// sits on one simulator, whose env runners step one after another: spreading the environments of
// a vector step over several of them buys no parallelism and costs one request (and one gateway
// round) per runner on every step, where one runner takes the whole vector step in one request.
inline constexpr long PACKED_ENV_RUNNERS = 1;
inline constexpr const char* DETACHED_TEXT = "gymnasium restored: environments are made locally again.";
// A make that could not be served remotely: reported, then made locally.
inline constexpr const char* REPORT_CATEGORY = "gym_patch";
inline constexpr const char* REPORT_EVENT = "remote_make_failed";
// The fallback line of an environment and of a vector environment: the id.
inline constexpr const char* MAKE_FAILED_TEXT = "kestrix: could not make '{}' remotely; it is made locally instead.";
inline constexpr const char* MAKE_VEC_FAILED_TEXT =
    "kestrix: could not make the vector environment '{}' remotely; it is made locally instead.";
// A make that found the gym session dead, before it asks for a new one: what it found (the failure
// that stopped its gateway, or the server's notice of a lost env runner), at most
// SESSION_HEALED_CAUSE_LIMIT characters of it.
inline constexpr const char* SESSION_HEALED_TEXT =
    "kestrix: the gym session can serve no more makes ({}); a new session is asked for.";
inline constexpr size_t SESSION_HEALED_CAUSE_LIMIT = 600;
// The fallback lines of a make the server could not serve although it was asked (out of reach past the
// reconnection budget, or a session that failed again once healed): the id, and the cause.
inline constexpr const char* MAKE_UNSERVED_TEXT =
    "kestrix: could not make '{}' remotely: {}; it is made locally instead.";
inline constexpr const char* MAKE_VEC_UNSERVED_TEXT =
    "kestrix: could not make the vector environment '{}' remotely: {}; it is made locally instead.";
// The fallback lines of an environment no simulator will serve: the id, and the simulator's refusal
// quoted, naming why: a space no simulator can write (wire::SPACE_REFUSAL: the space, its class), or
// code its operator does not admit (wire::ALLOW_LIST_REFUSAL: the entry point or id, its module, the
// setting KESTRIX_ALLOWED_ENTRY_POINTS and what it admits).
inline constexpr const char* MAKE_SPACE_TEXT = "kestrix: could not make '{}' remotely: {}; it is made locally instead.";
inline constexpr const char* MAKE_VEC_SPACE_TEXT =
    "kestrix: could not make the vector environment '{}' remotely: {}; it is made locally instead.";
// A make argument no simulator can be sent (an instance of a class of the caller's, a set, a callable),
// found before anything is sent: the argument (with its place inside a list or dict), the value's type,
// and what the wire codec said beyond naming the type. Such a make is made here, that once, with one line
// quoting it (MAKE_UNSERVED_TEXT, MAKE_VEC_UNSERVED_TEXT), said once per process.
inline constexpr const char* UNSENDABLE_ARGUMENT =
    "its argument {} holds a value of type {} that cannot be sent to a simulator{} (give the make data the "
    "environment builds it from: numbers, texts, lists, tuples, dicts, NumPy arrays)";
// The part of UNSENDABLE_ARGUMENT a failure's chain is searched for (a SubprocVecEnv child's make).
inline constexpr const char* UNSENDABLE_MARK = "that cannot be sent to a simulator";
// How deep into an argument's lists and dicts the refused value is looked for.
inline constexpr int UNSENDABLE_SEARCH_DEPTH = 8;
// The setting a simulator names when its operator does not admit the code of an environment: such an
// environment cannot be served remotely at all (nothing on the simulator was tried), so it is made here.
inline constexpr const char* OPERATOR_ALLOW_LIST = wire::OPERATOR_ALLOW_LIST;
inline constexpr const char* CHILD_MAKE_REFUSED =
    "gym.make was called in process {}, started from the trainer (process {}), which holds none of the "
    "trainer's connections: make remote environments in the trainer, or in the subprocesses of a SubprocVecEnv "
    "or an AsyncVectorEnv, which kestrix serves.";
// An EnvSpec whose entry point has no "module:name" (a lambda, a partial): no simulator can import it.
inline constexpr const char* UNNAMED_ENTRY_POINT =
    "its EnvSpec's entry point has no importable module:name, so no simulator can import it";
// gym.make's other names, each kept in its global while the patch is in: gymnasium's registration
// module (EnvSpec.make and gymnasium's make_vec call it) and gymnasium.envs, which re-exports it.
struct OtherMake {
    const char* module;
    const char* global;
};
inline constexpr OtherMake OTHER_MAKES[] = {{learner::GYMNASIUM_MAKE_OWNERS[0], "_ORIGINAL_GYM_REGISTRATION_MAKE"},
                                            {learner::GYMNASIUM_MAKE_OWNERS[1], "_ORIGINAL_GYM_ENVS_MAKE"}};
// gymnasium's make's words for an EnvSpec's wrapper it cannot build again (the wrapper's name).
inline constexpr const char* NOT_RECREATED_WRAPPER =
    "{} wrapper does not inherit from `gymnasium.utils.RecordConstructorArgs`, therefore, the wrapper cannot be "
    "recreated.";
// A make_vec that gymnasium serves from a vector entry point registered in this process only: no
// simulator is sent a vector entry point, so it is made here (said once per id).
inline constexpr const char* MAKE_VEC_ENTRY_HERE_TEXT =
    "kestrix: the vector environment '{}' is made locally: its vector entry point ({}) is registered in this "
    "process only, and a remote make_vec carries no vector entry point to the simulator.";
inline constexpr const char* NO_LOCAL_MAKE_VEC = "gymnasium has neither make_vec nor vector.make to fall back on.";

extern ModuleGlobals g_module;
// Rebinds one of the module's globals (the patch's state lives there, where tests and detach read it).
inline void set_global(const char* name, py::handle value) { g_module.dict()[name] = value; }

// The module's state before any patch: nothing kept, no session, no registration (patch.cpp).
void define_patch_state(py::module_& m);
// apply_kestrix_gym, detach_kestrix_gym and the gateway pool (patch.cpp).
void define_patch(py::module_& m);
// gym.make's and gym.make_vec's replacements, and what a remote environment is given (make.cpp).
void define_make(py::module_& m);
py::object apply_kestrix_gym(py::object ws_url, py::object api_key, py::object worker_id, py::object num_workers,
                             py::object num_env_runners);
void detach_kestrix_gym();
// What apply_kestrix_gym made for the worker environments (url, api_key, worker_id), or None.
py::object trainer_config();
// The ids registered through the gym hook and their entry points (replaced at detach: read it anew).
py::object kestrix_registry();
void patch_gym_functions(py::object config);
// The gateway pool, its session opened on the first call (held until the teardown).
py::object gateway_pool();
py::object open_gateway_session();
// gateway_pool() for a make. A session the server refuses (or leaves unanswered) is raised marked
// SESSION_REFUSED_ATTR (session_refused): the make raises it, with the server's reason. One that could not be asked
// for (the server out of reach past the reconnection budget) is raised unmarked: the make falls back to a local one.
py::object pool_for_make();
inline constexpr const char* SESSION_REFUSED_ATTR = "_kx_session_refused";
bool session_refused(const py::error_already_set& e);
// make(pool) on pool_for_make(). A make that finds the session dead (its failure left the pool serving no more:
// the session gone on a restarted server, a gateway stopped after a fault, a runner lost with its simulator) heals
// as the next make after a step's fault does, the pool given up and a new session opened, and is made once more on
// it.
py::object make_on_pool(const std::function<py::object(py::object)>& make);
py::object custom_make(py::object id, py::kwargs kwargs);
// gymnasium's own make, also while the patch sits on its names.
py::object gymnasium_make();
// make(id, *args, **kwargs) with every name of gym.make answering locally in this thread meanwhile
// (gymnasium's make_vec makes its sub-environments through one of them); making_locally() is true then.
py::object make_locally(py::handle make, py::handle id, const py::args& args, const py::kwargs& kwargs);
bool making_locally();
void describe_py(py::object env, py::object id, py::kwargs kwargs);
// `env` wrapped in the EnvSpec's additional_wrappers, as gymnasium's make wraps what it made: after
// TimeLimit, which the remote environment already carries. A remote make sends no wrapper: they run
// here, around the remote environment, where they see what they would see locally.
py::object wrap_as_spec(py::object env, py::handle env_spec);
// The same with the WrapperSpecs themselves (a SubprocVecEnv child's registry need not hold the id).
py::object wrap_in(py::object env, py::object wrappers);
py::object custom_make_vec(py::object id, py::object num_envs, py::kwargs kwargs);
// True when `env_spec` names a vector entry point registered in this process only (register.cpp): a
// simulator's registry has none for it (gymnasium's own ids' vector entry points travel with the id).
bool vector_entry_registered_here(py::handle env_spec);

// --- how an id is resolved, and what its remote make carries (resolution.cpp) -------------------------
// The id's EnvSpec in gymnasium's registry, or None.
py::object env_spec_of(py::handle id);
bool is_env_spec(py::handle id);
// Ids whose environment no simulator will serve: every make of them is local. Keyed by resolved_id:
// the id gymnasium makes for a "module:Id" text or an EnvSpec.
bool made_here(py::handle id);
py::object resolved_id(py::handle id);
// The keywords of create_gym_env for a remote make of `id` (make_option, entry_point): the caller's
// keyword arguments and, for an id registered here, its entry point and EnvSpec.
py::dict remote_keywords(py::handle id, const py::kwargs& kwargs);
py::dict remote_make_keywords(py::object id, py::kwargs kwargs);
// create_gym_env's keywords for a remote make of an EnvSpec; None when it cannot be served.
py::object spec_keywords(py::handle env_spec, const py::kwargs& kwargs);
// The make option wire::MAKE_SPEC_OPTION: the EnvSpec `made` as the simulator makes it (`bare`: nothing of
// gymnasium's make's own, whose make here wraps what the simulator returns), and the registration
// `registered` (None: none here) it compares with its own.
py::dict spec_option(py::handle made, py::handle registered, bool bare = false);
// spec_option of the EnvSpec of `id` this registry holds (RLlib's remote makes carry it too); None when none.
py::object spec_option_of(py::object id);
// What one call of gym.make (by any of its names) makes: gymnasium's own environment (remote false:
// an EnvSpec of RLlib's, an id made here), or a remote one of env_id (the id text), described by
// id (the EnvSpec given, or the id without its prefix), with create_gym_env's keywords (None when
// no simulator could import the EnvSpec's entry point).
// `spec`: the EnvSpec gymnasium's make would use (the one given, or the one the lookup found here),
// None when this registry has none; `lookup_error`: gymnasium's own error of the lookup here, for a
// name only the simulator may know. A local make is given `local_target()`: what the lookup found, so
// gymnasium neither looks it up nor warns a second time.
// `unsendable`: UNSENDABLE_ARGUMENT for a remote make whose arguments cannot be sent, else empty.
struct MakePlan {
    bool remote;
    py::object env_id;
    py::object id;
    py::object keywords;
    py::object spec = py::none();
    py::object lookup_error = py::none();
    std::string unsendable = {};
    py::object local_target() const { return spec.is_none() ? id : spec; }
};
MakePlan plan_make(py::object id, const py::kwargs& kwargs);
// plan_make for other modules: (env_id, id, keywords), None for gymnasium's own; an EnvSpec no
// simulator could import, or arguments no simulator can be sent, raise ValueError.
py::object remote_make_plan(py::object id, py::kwargs kwargs);
// UNSENDABLE_ARGUMENT for the first of a make's keyword arguments that the wire codec refuses (the value
// inside it that it refuses, followed down its lists, tuples and dicts); empty when they all pack.
std::string unsendable_argument(py::handle kwargs);
// Says once per process, as MAKE_UNSERVED_TEXT (MAKE_VEC_UNSERVED_TEXT for a vector environment), that
// `id` is made here because of `why` (unsendable_argument); reported like any failed remote make.
void say_unsendable(py::handle id, const std::string& why, bool vector);
// unsendable_argument for other modules: the text, or None when the arguments can be sent.
py::object unsendable_argument_py(py::object kwargs);
void raise_where_gymnasium_decides(py::handle id);
// gymnasium's lookup of a text id in this trainer's registry: its EnvSpec (an unversioned id's latest
// version), or, for a name this registry does not know, gymnasium's own error for it (the simulator's
// registry may know the name). gymnasium's other errors (a namespace unknown here, a deprecated or
// missing version of a name registered here) are raised, as a local make raises them.
struct Lookup {
    py::object spec = py::none();
    py::object error = py::none();
};
Lookup look_up(py::handle id);
// The id a remote make sends for `id`: the id the lookup found (KxNs/KxEnv names KxNs/KxEnv-v5), else
// `id`; gymnasium's own error raised where the lookup or its make decides (an EnvSpec without an
// entry point).
py::object make_id(py::handle id);

// --- what follows a remote make that failed (after_failure.cpp) ---------------------------------------
// The make that failed, as its path knows it.
struct FailedMake {
    py::handle id;                         // what was made (an id or an EnvSpec): its line names it
    py::handle lookup_error = py::none();  // gymnasium's error of the lookup here (Lookup::error)
    bool vector = false;                   // a vector environment: the vector lines
    bool may_make_here = false;            // the path can make it here this once (gym.make, gym.make_vec)
    bool callers_code = false;             // the failed call ran code of the caller's own (make_vec's wrappers)
};
enum class AfterFailure { MadeHereFromNowOn, MadeHereThisOnce };
// The one verdict on a remote make that failed with `e`, for every path: raised (the caller's error,
// gymnasium's lookup error here, the environment's own, a failure that path cannot make up for), or
// made here, from now on or this once, with its line said. The order is after_failure.cpp's.
AfterFailure after_failed_make(py::error_already_set& e, const FailedMake& failed);
// after_failed_make for other modules: which verdict, by these texts.
inline constexpr const char* AFTER_FAILURE_MADE_HERE = "made_here_from_now_on";
inline constexpr const char* AFTER_FAILURE_THIS_ONCE = "made_here_this_once";
py::str after_failed_make_py(py::object id, py::object exc, bool vector, bool may_make_here);
// When the simulator did not know a name this registry does not know either, the lookup error here
// (Lookup::error) is raised alone, as a local make raises it, with gymnasium's suggestions from this
// registry. Returns otherwise.
void raise_lookup_error_instead(py::handle lookup_error, py::handle failure);
// True when exc's chain holds a simulator's refusal that no simulator would lift (wire::MADE_HERE_MARKS).
bool refused_by_operator(py::handle exc);
// That refusal quoted for a line (or UNNAMED_ENTRY_POINT); empty when there is none.
std::string operator_refusal(py::handle exc);
// From now on `id` is made locally; reports exc and prints the fallback line, once per id (false
// when the id was made here already).
bool make_here_from_now_on(py::handle id, py::handle exc, const char* line);
bool make_vec_here_from_now_on(py::object id, py::object exc);
// Reports a failed remote make and prints the fallback line (MAKE_FAILED_TEXT or MAKE_VEC_FAILED_TEXT; their
// refusal variant, quoting it, for a refusal no simulator would lift).
void report_failure(py::handle exc, py::handle id, const char* line);
// What made a call of the way there fail: the first failure of exc's chain (its deepest cause or context that says
// something), the one that names the fault itself rather than the call it ended (a kestrix error by its title and
// hint), as a sentence (an error of several texts by them, never a tuple's repr); printable, cut, without a closing
// full stop (a line goes on after it).
py::str failure_cause(py::handle exc);
// Reports a make the way there failed for and prints the fallback line (MAKE_UNSERVED_TEXT or
// MAKE_VEC_UNSERVED_TEXT) naming its cause: the id is tried remotely again on the next make.
void report_unserved(py::handle exc, py::handle id, const char* line);

// gym.make_vec's remote result (vector.cpp).
void refuse_unserved_vector(py::dict kwargs);
// Raises gymnasium's own error for what its make_vec refuses of an unset mode (wrappers or
// vector_kwargs for an id with a vector entry point).
void refuse_as_gymnasium(py::object id, py::object num_envs, py::dict kwargs);
py::object remote_make_vec(py::object id, py::object num_envs, py::dict env_kwargs, py::object entry);
py::object make_wrapped_single(py::object id, py::object wrappers, py::kwargs kwargs);
void define_remote_vector_env(py::module_& m);

// Gives a remote environment the EnvSpec and render_mode gymnasium's make gives a local one; a
// failure to do so is said as unraisable, never raised (the environment is made and usable).
void describe(py::handle env, py::handle id, const py::kwargs& kwargs);

// gymnasium's AsyncVectorEnv in a trainer: a session per construction, each factory's gym.make a
// GymWorker on its own env runner (async_vector.cpp).
void patch_async_vector_env();
void detach_async_vector_env();
void async_vector_init(py::object self, py::object env_fns, py::args args, py::kwargs kwargs);
void async_vector_close_extras(py::object self, py::args args, py::kwargs kwargs);
void end_async_children_at_exit();
void end_async_session(py::object session);
// A session of `children` env runners, one worker, for a vector environment whose subprocesses each
// step one of them, under a worker id of its own ("<trainer's worker id><label><n>"): its runner ids
// 0..n-1 name that session's slots only, whatever other vector environments (or RLlib) use the same
// runner ids. The session configuration: `config` with the worker id and the session's answer.
py::dict open_own_session(py::object config, size_t children, const char* kind, const char* label);
// Ends such a session, bounded and never raised; `not_ended` is said when it could not be ended.
void end_own_session(py::object session, const char* not_ended);
py::dict open_own_session_py(py::object config, size_t children, std::string kind, std::string label);
void end_own_session_py(py::object session, std::string not_ended);
py::object async_child_env(py::object plan, py::object index, py::object factory);
py::object async_child_make(py::object state, py::object id, py::kwargs kwargs);

// gymnasium's SyncVectorEnv over remote sub-environments: each one's call (its wrappers included) on a
// chain thread, their requests sent together (sync_vector.cpp).
void patch_sync_vector_env();
void detach_sync_vector_env();
void define_sync_vector(py::module_& m);

// Registration (register.cpp).
py::object register_hook(py::object id, py::object entry_point, py::kwargs fields);
void kestrix_register(py::object env_id, py::object entry_point, py::object config, py::kwargs fields);
py::object forward_entry_point(py::object env_id, py::object original, py::kwargs kwargs);
py::object gateway_entry_point(py::object env_id, py::kwargs kwargs);
// "module:name" of a callable entry point, the text itself otherwise; None when it has no such name.
py::object entry_text(py::handle entry_point);
// The entry point training code gave for an EnvSpec's entry point (the hook registers a forwarder).
py::object given_entry_point(py::handle entry_point);
// What a remote make carries of an id's registration here. An id gymnasium ships, or one unknown here,
// travels alone: the simulator's registry has it. Any other id in this trainer's registry, however
// it got there (the hook, gymnasium's register before or after the start, a package's import),
// travels with its entry point and its EnvSpec, which the simulator registers and makes as this
// registry does (its own registry first, its operator's allow-list for the entry point); one whose
// entry point no simulator could import is made here.
struct Registration {
    enum Kind { Alone, Travels, Unservable } kind = Alone;
    py::object entry = py::none();  // the entry-point text that travels
};
Registration registration_of(py::handle id);
// registration_of for other modules: the entry-point text that travels with id, None when there is none.
py::object registered_entry_point(py::object id);

// Binds gym.register's hook and the forwarding entry points; register.cpp.
void define_register(py::module_& m);

// Binds an AsyncVectorEnv's child calls and its own sessions; async_vector.cpp.
void define_async_vector(py::module_& m);

}  // namespace kx::gym_patch
