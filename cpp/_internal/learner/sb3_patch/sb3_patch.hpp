// sb3_patch.hpp: the Stable-Baselines3 integration: Monitor results, batched DummyVecEnv steps, SubprocVecEnv on worker
// envs.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::sb3 {

// How long closing a vector environment waits for its env runners to close its sub-environments,
// all together (CLOSE_TIMEOUT, read per call): past it the close goes on without their answer.
inline constexpr double CLOSE_TIMEOUT = 10.0;
// How long closing a vector environment waits for its loop thread to end.
inline constexpr double CLOSE_LOOP_TIMEOUT = 5.0;
inline constexpr const char* LOOP_THREAD_NAME = "kestrix-vec-env-loop";
// The worker id a SubprocVecEnv construction gives its session (wire::SB3_SUBPROC_FRAMEWORK's):
// "<trainer's worker id>/subproc-<n>", so that its runner ids 0..n-1 name that session's slots only.
inline constexpr const char* SUBPROC_WORKER_SEP = "/subproc-";
// Every child steps on an env runner of its own: a session granted fewer runners than children
// cannot serve the vector environment, and its children must not start against runners it lacks.
inline constexpr const char* SUBPROC_TOO_FEW_RUNNERS =
    "this SubprocVecEnv has {} environments, each stepping on an env runner of its own, but its session "
    "was granted {} env runners: lower n_envs, or use a DummyVecEnv (several environments share a runner)";

// The children of a remote SubprocVecEnv (their loop, the tag of a failed command's answer and where
// Stable-Baselines3 keeps its own loop meanwhile are gym_worker's): how long closing the children of
// a construction that failed may take each.
inline constexpr double CHILD_JOIN_TIMEOUT = 5.0;
inline constexpr const char* CHILD_GONE = "SubprocVecEnv child";
// How long a pipe that ended waits for its child's process to end, to name its exit code.
inline constexpr double CHILD_EXIT_WAIT = 1.0;
// Ending a SubprocVecEnv's session when it closes: the farewell's connection and send, each bounded.
inline constexpr double SESSION_END_TIMEOUT = 5.0;
// A SubprocVecEnv whose factories name no environment id and whose children are not served remotely:
// its environment count, and why.
inline constexpr const char* SUBPROC_MADE_LOCALLY =
    "kestrix: this SubprocVecEnv's {} environments are made locally, in its subprocesses: {}.";
inline constexpr const char* SUBPROC_NO_REMOTE_MAKE =
    "its factories made no remote environment (no gym.make of an id a simulator serves)";
inline constexpr const char* SUBPROC_NOT_SERVED = "they could not be served remotely ({})";
// Longest text of that reason (a server's or simulator's words) on the console.
inline constexpr size_t SUBPROC_WHY_LIMIT = 600;
// What every GymWorker holds, and no local environment: a child that answers has_attr of it true
// steps a remote environment.
inline constexpr const char* SERVED_MARK = "process_worker";
// Stable-Baselines3's child command that answers whether the child's environment has an attribute.
inline constexpr const char* HAS_ATTR_COMMAND = "has_attr";
inline constexpr const char* SESSION_NOT_ENDED =
    "kestrix: the closed SubprocVecEnv's session could not be ended; its env runners are freed when the trainer "
    "leaves.";

// Texts that Stable-Baselines3's own consumers read.
inline constexpr const char* INFO_TRUNCATED = "TimeLimit.truncated";
inline constexpr const char* INFO_TERMINAL_OBS = "terminal_observation";
inline constexpr const char* INFO_EPISODE = "episode";
inline constexpr const char* EPISODE_RETURN = "r";
inline constexpr const char* EPISODE_LENGTH = "l";
inline constexpr const char* EPISODE_TIME = "t";
inline constexpr int EPISODE_DIGITS = 6;
// make_vec_env's factory closure: the names read from it.
inline constexpr const char* CLOSURE_ENV_ID = "env_id";
inline constexpr const char* CLOSURE_ENV_KWARGS = "env_kwargs";
inline constexpr const char* CLOSURE_RANK = "rank";
inline constexpr const char* CLOSURE_SEED = "seed";
inline constexpr const char* CLOSURE_MONITOR_DIR = "monitor_dir";
inline constexpr const char* CLOSURE_MONITOR_KWARGS = "monitor_kwargs";
inline constexpr const char* CLOSURE_WRAPPER_CLASS = "wrapper_class";
inline constexpr const char* CLOSURE_WRAPPER_KWARGS = "wrapper_kwargs";
// make_vec_env's own factory (its module and qualified name): the only factory whose finishing
// steps (action-space seed, Monitor, wrapper class) the children repeat themselves. Any other
// factory that names an id (SB3's own multiprocessing example) runs as written in its child.
// The render_mode make_vec_env makes an id with when the caller's env kwargs name none.
inline constexpr const char* MAKE_VEC_ENV_RENDER_MODE = "rgb_array";
inline constexpr const char* MAKE_VEC_ENV_MODULE = "stable_baselines3.common.env_util";
inline constexpr const char* MAKE_VEC_ENV_FACTORY = "make_vec_env.<locals>.make_env.<locals>._init";
// gymnasium's module whose make the names of gym.make are, besides those the gym patch keeps.
inline constexpr const char* GYMNASIUM_MODULE = "gymnasium";
inline constexpr const char* FACTORY_SECOND_MAKE =
    "a SubprocVecEnv factory makes one remote environment: its env runner serves it already (make any other "
    "environment of the factory from its class, not through gym.make)";

// The entries of a group's request map: its request target, its env keys, and one list per field
// under the gateway request record's own field names (gateway_loop/record.hpp).
inline constexpr const char* ENTRY_TARGET = "request_target";
inline constexpr const char* ENTRY_ENV_KEYS = "env_keys";
// Where a remote DummyVecEnv keeps its sub-environments' proxies (each one's unwrapped), in the order of its
// routes: the batched calls take each one's generator position along (generator_mirror.hpp).
inline constexpr const char* PROXIES_ATTR = "_kxr_proxies";

// Notices and messages.
inline constexpr const char* ALREADY_PATCHED_TEXT = "Stable-Baselines3 is already patched by kestrix.";
inline constexpr const char* PATCHED_TEXT =
    "Stable-Baselines3 patched: DummyVecEnv and SubprocVecEnv step remote environments together.";
inline constexpr const char* DETACHED_TEXT = "Stable-Baselines3 restored: its vector environments are its own again.";
inline constexpr const char* GATEWAY_GONE = "the gateway of this environment is shut down; nothing was sent";
// A vector call past its bound: the bound, in seconds.
inline constexpr const char* STEP_TIMED_OUT =
    "The env runners did not answer the vector step within {:g} s, the longest a request may take; it was cancelled.";
inline constexpr const char* RESET_TIMED_OUT =
    "The env runners did not answer the vector reset within {:g} s, the longest a request may take; it was "
    "cancelled.";
inline constexpr const char* NO_RESULT = "No result came back for sub-environment {}.";
inline constexpr const char* FAILED_RESULT = "The env runner failed sub-environment {}: {}";
inline constexpr const char* NEEDS_RESET = "Tried to step environment that needs reset";
inline constexpr const char* EARLY_RESET =
    "Tried to reset an environment before done. If you want to allow early resets, wrap your env with "
    "Monitor(env, path, allow_early_resets=True)";
inline constexpr const char* MISSING_RESET_KEYWORD = "Expected you to pass keyword argument {} into reset";
inline constexpr const char* LOOP_DID_NOT_STOP = "The vector environment's loop thread did not stop in time.";

extern ModuleGlobals g_module;

// entry.cpp
// The module's state before any patch: nothing patched, nothing kept, no SubprocVecEnv session.
void define_patch_state(py::module_& m);
void apply_kestrix_sb3(py::object config);
void detach_kestrix_sb3();
// Keeps cls.name (or its absence) so that detach can put it back.
void keep_member(py::handle cls, const char* name);

// monitor.cpp
void patch_gym_monitor();
py::tuple monitor_post_step(py::object self, py::object result);
py::tuple monitor_post_step_body(py::object self, py::object result);
py::object monitor_post_reset(py::object self, py::object result, py::kwargs kwargs);
py::object monitor_post_reset_body(py::object self, py::object result, py::kwargs kwargs);
// A reset's refusals (early reset, a missing reset keyword) as Stable-Baselines3's Monitor raises them.
void monitor_refusals(py::object self, const py::dict& kwargs);

// dummy_vec_env.cpp
void patch_dummy_vec_env();
void kxr_patched_init(py::object self, py::args args, py::kwargs kwargs);
void kxr_patched_close(py::object self, py::args args, py::kwargs kwargs);
void kxr_start_loop(py::object self);
void kxr_close_loop(py::object self, double timeout);
py::object kxr_step_wait(py::object self);
py::object kxr_reset(py::object self);
// The sub-environments' routes when every one is served through a gateway, else None.
py::object remote_routes(py::object self);

// vector_calls.cpp
py::dict build_step_kwargs(py::object entry);
py::dict build_reset_kwargs(py::object entry);
py::dict build_close_kwargs(py::object entry);
py::dict custom_pre_step(py::object self);
py::object custom_vorel_step(py::object self, py::object requests);
py::tuple custom_post_step(py::object self, py::object results);
py::tuple custom_step(py::object self);
py::dict custom_pre_reset(py::object self);
py::object custom_vorel_reset(py::object self, py::object requests);
py::object custom_post_reset(py::object self, py::object results);
py::object custom_reset(py::object self);
// Closes every remote sub-environment of `self` (one request per env runner, within CLOSE_TIMEOUT)
// and marks each closed, so that its own close sends nothing; never fails for want of the runners.
void custom_close(py::object self);

// buffers.cpp
// The Stable-Baselines3 releases (`stable_baselines3.__version__`) whose DummyVecEnv internals the
// native bookkeeping was written against and tested with: buf_obs an OrderedDict keyed by `keys`,
// _save_obs writing into it, _obs_from_buf a deep copy of it through dict_to_obs, and step_wait's
// deep copy of buf_infos. On any other release a vector step calls the library's own _save_obs and
// _obs_from_buf and copy.deepcopy.
inline constexpr const char* NATIVE_BOOKKEEPING_VERSIONS[] = {"2.9.2"};
// True when the installed Stable-Baselines3 is one of NATIVE_BOOKKEEPING_VERSIONS.
bool native_bookkeeping_on();
// NATIVE_BOOKKEEPING_VERSIONS as a tuple of str.
py::tuple native_bookkeeping_versions();
// A DummyVecEnv's observation buffers, saved and copied out as its _save_obs and _obs_from_buf do,
// and its infos copied as its step_wait copies them (natively on the releases above, while the
// buffer methods are the library's own).
class ObsBuffers {
public:
    explicit ObsBuffers(py::handle self);
    void save(py::ssize_t i, py::handle obs);
    py::object from_buf();
    // copy.deepcopy(infos), made directly for the plain objects a step's infos hold.
    py::object copy_infos(py::handle infos) const;

private:
    py::handle self_;
    bool native_ = false, native_save_ = false, native_from_buf_ = false;
    py::object buf_obs_, keys_;
};

// subproc.cpp
// _ChildLink, the parent's end of a remote SubprocVecEnv child's pipe.
void define_child_link(py::module_& m);
void patch_subproc_vec_env(py::object config);
void patched_subproc_init(py::object self, py::object env_fns, py::args args, py::kwargs kwargs);
void patched_subproc_close(py::object self);
void end_subproc_session(py::object session);
void child_link_init(py::object self, py::object conn, py::object group, py::object owner, py::object index);
void child_link_send(py::object self, py::object message);
py::object child_link_recv(py::object self);
void child_link_close(py::object self);
py::tuple child_link_reduce(py::object self);
py::object subproc_remotes_get(py::object self);
void subproc_remotes_set(py::object self, py::object value);
py::tuple extract_env_meta(py::object factory);
py::dict set_sb3_subproc_config(py::object config, py::object worker_index, py::object env_id, py::object entry_point,
                                py::object make_options);
// The environment of a child of a SubprocVecEnv of the caller's own factories: the factory run in
// the child with every name of gym.make standing for a GymWorker on env runner `index` of `session`.
py::object factory_child_env(py::object session, py::object index, py::object factory);
// gym.make while such a factory runs (`state`: the session, the index, whether it made one already,
// gymnasium's own make).
py::object factory_child_make(py::object state, py::object id, py::kwargs kwargs);

// Binds the Monitor patch and its post-step and post-reset bodies; monitor.cpp.
void define_monitor(py::module_& m);

// Binds the DummyVecEnv patch, its close and its routes; dummy_vec_env.cpp.
void define_dummy_vec_env(py::module_& m);

// Binds a remote DummyVecEnv's batched step and reset, and their stages; vector_calls.cpp.
void define_vector_calls(py::module_& m);

// Binds the SubprocVecEnv patch and its children's factory calls; subproc.cpp.
void define_subproc_vec_env(py::module_& m);

}  // namespace kx::sb3
