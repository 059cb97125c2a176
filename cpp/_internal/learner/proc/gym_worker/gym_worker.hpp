// gym_worker.hpp: GymWorker, the single-agent environment of worker processes, and the factory that SubprocVecEnv
// children run.
#pragma once

#include <initializer_list>

#include "_internal/error_names.hpp"
#include "runtime/globals.hpp"
#include "runtime/pybind.hpp"

namespace kx::gym_worker {

inline constexpr const char* INIT_FAILED = "The worker environment could not be started on its env runner.";
inline constexpr const char* RESET_FAILED = "The worker environment could not be reset.";
inline constexpr const char* STEP_FAILED = "The worker environment could not be stepped.";
inline constexpr const char* CLOSE_FAILED = "The worker environment could not be closed.";
inline constexpr const char* MAKE_FAILED = "The env runner could not make the worker environment.";
// A start that ran out of time (its make, or the relay's opening, unanswered within its limit) says so in its
// headline and hint, in place of the start's hint about the id and its arguments: under load the same id is
// served everywhere else. The hint quotes what ran out of time.
inline constexpr const char* START_TIMED_OUT_HEADLINE = "its start timed out";
inline constexpr const char* START_TIMED_OUT_HINT =
    "The start ran out of time ({}); the environment id and its arguments are not in question. A busy simulator "
    "or server can be slow to answer: try again, or check the simulator's console.";
// A start whose make the server answered in place of its env runner (proc::UNANSWERED_MAKE_ATTR): the runner is
// gone, most often with its simulator (stopped, killed, disconnected), and the class's hint about the id and its
// arguments would send the user after values that are fine. The hint quotes the server's words.
inline constexpr const char* START_LOST_HEADLINE = "its env runner is gone, most likely with its simulator";
inline constexpr const char* START_LOST_HINT =
    "The server answered the make in place of its env runner ({}): the simulator serving it has stopped or lost its "
    "connection; the environment id and its arguments are not in question. Check that the simulator is running "
    "and connected (its console says why it stopped), then make the environment again.";
// The class of a lost environment's error: its hint points at the simulator.
inline constexpr const char* LOST_ERROR = kx::err::EnvRunnerCrashedError;
// Where the worker keeps its reply checker (a capsule of entry_check::EntryCheck).
inline constexpr const char* CHECK_ATTR = "_entry_check";
// What a lost environment's error says when the server's notice gave no reason.
inline constexpr const char* NOTICE_NO_REASON = "the server ended the exchange without giving a reason";
// A lost environment's error when a reply said why in place of a result (a server notice, or a
// runner whose environments the server cleared): who was lost, the reason, and what the user does
// next, as the thread gateway's lost environments say it.
inline constexpr const char* LOST = "{} was lost: {}; make the environment again to go on";

// What SubprocVecEnv children are handed (see subproc_env): the entries of `finish`.
inline constexpr const char* FINISH_ACTION_SEED = "action_seed";
inline constexpr const char* FINISH_MONITOR_DIR = "monitor_dir";
inline constexpr const char* FINISH_MONITOR_PATH = "monitor_path";
inline constexpr const char* FINISH_MONITOR_KWARGS = "monitor_kwargs";
inline constexpr const char* FINISH_WRAPPER_CLASS = "wrapper_class";
inline constexpr const char* FINISH_WRAPPER_KWARGS = "wrapper_kwargs";
// The WrapperSpecs of the id's EnvSpec here (additional_wrappers), which gym.make applies after its own.
inline constexpr const char* FINISH_SPEC_WRAPPERS = "spec_wrappers";

// Stable-Baselines3's make_vec_env makes an id with render_mode "rgb_array" unless the caller's env
// kwargs name one, and makes it again without when the environment's constructor refuses the keyword
// (TypeError). A worker configuration whose make options carry that default says so under this key.
inline constexpr const char* DEFAULT_RENDER_MODE_KEY = "render_mode_is_default";
inline constexpr const char* RENDER_MODE = "render_mode";
// The gym patch, whose _describe gives a child's environment what gym.make gives a local one.
inline constexpr const char* GYM_PATCH_MODULE = "kestrix._internal.learner.gym_patch";

// A SubprocVecEnv child whose command failed answers its parent with (CHILD_FAILURE, [the exception,
// its cause, ...]) in place of the result, and goes on serving: the parent raises the failure on
// that one call, and the environment stays usable as far as the remote one is. Without this the
// child would die and the parent would read only an EOFError.
inline constexpr const char* CHILD_FAILURE = "kestrix: a SubprocVecEnv child's command failed";
// The links of an exception's chain (as its traceback shows them, kx::CHAIN_LIMIT at most) travel to the parent;
// each one that cannot be pickled (and unpickled) travels as a RuntimeError naming its type and text.
inline constexpr const char* CLOSE_COMMAND = "close";
// Stable-Baselines3's SubprocVecEnv module, and where it keeps its own child loop while ours stands in.
inline constexpr const char* SB3_SUBPROC_MODULE = "stable_baselines3.common.vec_env.subproc_vec_env";
inline constexpr const char* SB3_WORKER = "_worker";
inline constexpr const char* KEPT_SB3_WORKER = "_kxr_kept_worker";

// A GymWorker asked to travel to another process (SubprocVecEnv's get_attr("unwrapped") pickles it
// to the parent) says which it is in learner::NOT_PICKLED.
inline constexpr const char* WHICH_WORKER = "a GymWorker on env runner {}";

extern ModuleGlobals g_module;

void init(py::object self, py::object config);
py::tuple reset(py::object self, py::object seed, py::object options);
py::tuple step(py::object self, py::object action);
void close(py::object self);
[[noreturn]] void refuse_pickle(py::object self, py::object protocol);
// Refused with the text every remote proxy gives: frames stay on the simulator.
[[noreturn]] void render(py::object self);
// The runner's entry of a reply to `kind` holding every `required` value, or the failure that stands for it.
py::object result_entry(py::handle self, py::handle reply, const char* kind, const char* error_class,
                        std::initializer_list<const char*> required);

// The environment of one SubprocVecEnv child: a GymWorker on `config`, finished as Stable-Baselines3's
// make_vec_env finishes its environments (action-space seed, Monitor, extra wrapper).
py::object subproc_env(py::object config, py::object finish);

// The child process of a remote SubprocVecEnv: Stable-Baselines3's own child loop on the environment
// the factory builds, with every failed command answered by its failure instead of ending the child.
void subproc_worker(py::object remote, py::object parent_remote, py::object env_fn_wrapper);
// The child's end of its pipe as the library's loop uses it, remembering the command being served
// (a failed close is not answered: the parent waits in join then, reading nothing).
void child_remote_init(py::object self, py::object conn);
py::object child_remote_recv(py::object self);
void child_remote_send(py::object self, py::object message);
void child_remote_close(py::object self);
// (CHILD_FAILURE, chain) for an exception.
py::tuple child_failure(py::object exc);

// Binds ChildRemote, a SubprocVecEnv child's end of its pipe.
void define_child_remote(py::module_& m);

// Binds GymWorker over the module's gymnasium Env.
void define_gym_worker(py::module_& m);

}  // namespace kx::gym_worker
