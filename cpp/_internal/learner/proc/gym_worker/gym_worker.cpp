// gym_worker.cpp: GymWorker's construction, reset, step and close, and the side of SubprocVecEnv children.
#include "gym_worker.hpp"

#include <string>
#include <string_view>

#include "_internal/env_metadata.hpp"
#include "_internal/error_names.hpp"
#include "_internal/learner/entry_check.hpp"
#include "_internal/learner/generator_mirror.hpp"
#include "_internal/learner/learner.hpp"
#include "_internal/learner/made_wrappers.hpp"
#include "_internal/learner/proc/proc_worker/proc_worker.hpp"
#include "_internal/learner/proc/proc_worker/worker_env.hpp"
#include "_internal/learner/remote_error.hpp"
#include "_internal/learner/reply_tail.hpp"
#include "_internal/learner/unwrapped_view.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::gym_worker {

ModuleGlobals g_module;

using proc::NoResult;

namespace {

// The error a reply that gives no result raises. The environment failed on the simulator (the
// runner's error, at the top of the reply or in its entry): `error_class` naming the remote
// exception, and the environment stays usable as far as the remote one is. Otherwise the
// environment is lost (a server notice in place of the reply, no entry for this runner, an entry
// without a value the call returns): EnvRunnerCrashedError with the cause the server gave.
[[noreturn]] void raise_no_result(const proc::EntryRead& got, const std::string& who, const char* kind,
                                  const char* error_class) {
    py::object lost = g_module(LOST_ERROR);
    switch (got.why) {
        case NoResult::RemoteError: {
            py::object exc = g_module(error_class)(who + ": the environment's " + kind + " raised " +
                                                   proc::remote_failure(got.detail));
            learner::mark_remote_type(exc, got.detail);
            learner::explain_remote_failure(exc, got.detail, kind);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
            throw py::error_already_set();
        }
        case NoResult::Notice: {
            std::string reason = got.detail.is_none() ? std::string(NOTICE_NO_REASON)
                                                      : proc::remote_text(got.detail).cast<std::string>();
            raise(lost, py::str(LOST).format(who, reason).cast<std::string>());
        }
        case NoResult::MissingValue:
            // An empty entry holds no result at all; one that lacks a value is a result cut short.
            if (truthy(got.entry))
                raise(lost, who + " sent a " + kind + " result without " + got.detail.cast<std::string>());
            [[fallthrough]];
        default:
            raise(lost, who + " was lost: its reply to this " + kind + " holds no result for it");
    }
}

}  // namespace

// Every reply to a reset or a step passes here, and only what the call can return leaves it.
// Nothing is filled in with defaults: a made-up observation or reward would train on data that
// never happened.
py::object result_entry(py::handle self, py::handle reply, const char* kind, const char* error_class,
                        std::initializer_list<const char*> required) {
    py::object rk = self.attr("runner_key");
    proc::EntryRead got = proc::read_entry(reply, rk, required);
    std::string who = "env runner " + proc::remote_text(rk).cast<std::string>();
    if (got.why != NoResult::None) raise_no_result(got, who, kind, error_class);
    py::object entry = got.entry;
    // The values themselves must fit the spaces the make returned before training sees them.
    if (const auto* check = entry_check::EntryCheck::from_capsule(getattr_or(self, CHECK_ATTR, py::none()))) {
        bool stepping = std::string_view(kind) == wire::KIND_STEP;
        std::string wrong = stepping ? check->step_problem(entry) : check->reset_problem(entry);
        if (!wrong.empty())
            entry_check::raise_refused(g_module(entry_check::REFUSED_ERROR),
                                       who + ": " + entry_check::REFUSED_CAUSE + wrong, wrong);
    }
    return entry;
}

namespace {

// True when the make failed on the environment's constructor refusing make_vec_env's default
// render_mode: the default is then left out of the worker's make options, for a second make.
bool drops_default_render_mode(py::handle pw, py::handle failure) {
    py::object config = pw.attr("config");
    if (!truthy(config.attr("get")(DEFAULT_RENDER_MODE_KEY))) return false;
    py::object origin = getattr_or(failure, learner::REMOTE_TYPE_ATTR, py::none());
    if (!PyUnicode_Check(origin.ptr()) || origin.cast<std::string>() != "TypeError") return false;
    py::dict options = learner::new_dict(pw.attr("make_options"));
    options.attr("pop")(RENDER_MODE, py::none());
    pw.attr("make_options") = py::len(options) > 0 ? py::object(options) : py::object(py::none());
    return true;
}

py::object make_single(py::handle pw, const proc::Opened& opened) {
    auto make = [&] {
        return pw.attr("make_call")(opened.runner_key, wire::GYM_FRAMEWORK, pw.attr("env_id"),
                                    py::arg("make_options") = pw.attr("make_options"),
                                    py::arg("entry_point") = pw.attr("entry_point"));
    };
    try {
        return make();
    } catch (py::error_already_set& e) {
        if (!e.matches(g_module(kx::err::EnvMakeError)) || !drops_default_render_mode(pw, e.value())) throw;
    }
    return make();
}

// Makes the environment (or group) on the runner and keeps its spaces and the checker of every
// later result on `self`. The environment's own failure on the simulator (EnvMakeError) and a warning
// raised as an error leave as they are; any other failure of the make leaves as MAKE_FAILED with its cause.
void make_on_runner(py::handle self, const proc::Opened& opened) {
    py::object pw = opened.pw;
    try {
        py::object made;
        if (truthy(pw.attr("is_vec")))
            made = pw.attr("make_vec_call")(opened.runner_key, wire::GYM_FRAMEWORK, pw.attr("env_id"),
                                            py::arg("env_count") = opened.num_envs,
                                            py::arg("entry_point") = pw.attr("entry_point"));
        else
            made = make_single(pw, opened);
        py::tuple parts = py::tuple(made);
        // Raised as a Python error, so that the start's clean-up sees it and shuts the relay down.
        if (py::len(parts) != 3) raise(PyExc_ValueError, "a make result has three parts");
        self.attr("runner_key") = parts[0];
        self.attr("observation_space") = parts[1];
        self.attr("action_space") = parts[2];
        // Every space has a shape (None for composite ones): a missing space fails here. (The
        // attribute is read now; an accessor left unevaluated would read nothing.)
        py::object(self.attr("observation_space").attr("shape"));
        py::object(self.attr("action_space").attr("shape"));
        // The checker of every later result, built once from the spaces the make returned.
        Py_ssize_t size = truthy(pw.attr("is_vec")) ? static_cast<Py_ssize_t>(opened.count) : -1;
        self.attr(CHECK_ATTR) = entry_check::EntryCheck(self.attr("observation_space"), size).as_capsule();
        // The environment's own metadata, as a wrapper reads it locally (none from an older runner).
        py::object metadata = env_metadata::remote_metadata(getattr_or(pw, proc::MADE_METADATA_ATTR, py::none()));
        if (!metadata.is_none()) self.attr("metadata") = metadata;
        py::object render_mode = getattr_or(pw, proc::MADE_RENDER_MODE_ATTR, py::none());
        if (PyUnicode_Check(render_mode.ptr())) self.attr(RENDER_MODE) = render_mode;
        // The environment's generator, when its construction made one.
        learner::generator_mirror::take_report(self, getattr_or(pw, proc::MADE_NP_RANDOM_ATTR, py::none()));
    } catch (py::error_already_set& e) {
        // A warning of the make that the caller's filters raise is raised as it stands, as gym.make raises it.
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_Warning)) throw;
        if (e.matches(g_module(kx::err::EnvMakeError))) throw;
        raise_with_context(py::handle(PyExc_Exception)(MAKE_FAILED), e.value());
    }
}

// What ran out of time when `failure`'s chain holds a time-out (the package's own: a remote environment's
// TimeoutError never comes back as one), as the link that the time-out caused says it (its own words are the
// last of its arguments; the handlers on the way put theirs first); None for any other failure.
py::object timed_out_text(py::handle failure) {
    py::object effect = py::none();
    for (const py::object& link : kx::chain_links(failure, kx::Chain::Shown)) {
        if (is_instance(link, PyExc_TimeoutError)) {
            py::object said = effect.is_none() ? link : effect;
            py::tuple args = py::reinterpret_borrow<py::tuple>(said.attr("args"));
            py::object text = py::len(args) > 0 ? py::object(args[py::len(args) - 1]) : py::object(py::str(said));
            if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) text = py::str(said);
            if (PyUnicode_GET_LENGTH(text.ptr()) == 0) text = py::type::handle_of(said).attr("__name__");
            return proc::remote_text(text);
        }
        effect = link;
    }
    return py::none();
}

}  // namespace

void init(py::object self, py::object config) {
    g_module("Env").attr("__init__")(self);
    try {
        proc::open_on_runner(g_module, self, config, wire::GYM_FRAMEWORK, [&](const proc::Opened& opened) {
            py::list agents;
            for (long i = 0; i < opened.count; ++i) agents.append(py::str(py::int_(i)));
            self.attr("agents") = agents;
            self.attr("possible_agents") = py::list(agents);
            self.attr("runner_key") = opened.runner_key;
            make_on_runner(self, opened);
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object timed_out = timed_out_text(e.value());
        py::object unanswered = kx::find_in_chain(e.value(), [](py::handle link) {
            return truthy(getattr_or(link, proc::UNANSWERED_MAKE_ATTR, py::bool_(false)));
        });
        if (timed_out.is_none() && unanswered.is_none()) throw;
        // Raised as the start's own error class, which the failure wrapper keeps as it is, with the time-out's
        // (or the lost runner's) headline and hint in place of the class's.
        py::object error = g_module(err::GymWorkerStartupError)(INIT_FAILED);
        if (!timed_out.is_none()) {
            py::setattr(error, error_model::OWN_HEADLINE_ATTR, py::str(START_TIMED_OUT_HEADLINE));
            py::setattr(error, error_model::OWN_HINT_ATTR, py::str(START_TIMED_OUT_HINT).format(timed_out));
        } else {
            py::setattr(error, error_model::OWN_HEADLINE_ATTR, py::str(START_LOST_HEADLINE));
            py::setattr(error, error_model::OWN_HINT_ATTR,
                        py::str(START_LOST_HINT).format(proc::remote_text(py::str(unanswered))));
        }
        raise_with_context(error, e.value());
    }
}

namespace {

// A reset's or step's request sent: one that fails leaves the generator position it carried to the next request.
py::object positioned_send(py::handle self, py::dict& payload, py::handle position) {
    try {
        return self.attr("process_worker").attr("send_and_receive_sync")(payload);
    } catch (py::error_already_set&) {
        if (position) learner::generator_mirror::not_taken(self);
        throw;
    }
}

}  // namespace

py::tuple reset(py::object self, py::object seed, py::object options) {
    // The seed reaches the environment's own generator on the simulator, whose reply brings np_random its
    // position (and np_random_seed its seed), as the gateway's proxy has it.
    py::object position = learner::generator_mirror::outgoing(self);
    py::dict payload = proc::reset_request(self.attr("runner_key"), seed, options, position);
    py::object reply = positioned_send(self, payload, position);
    py::object entry = result_entry(self, reply, wire::KIND_RESET, kx::err::EnvResetError, {wire::KEY_OBS});
    learner::reply_tail::after_reset(self, entry);
    return py::make_tuple(entry[py::str(wire::KEY_OBS)], learner::reply_tail::info_of(entry));
}

py::tuple step(py::object self, py::object action) {
    py::object position = learner::generator_mirror::outgoing(self);
    py::dict payload = proc::step_request(self.attr("runner_key"), action, position);
    py::object reply = positioned_send(self, payload, position);
    py::object entry = result_entry(self, reply, wire::KIND_STEP, kx::err::EnvStepError,
                                    {wire::KEY_OBS, wire::KEY_REWARD, wire::KEY_TERMINATED, wire::KEY_TRUNCATED});
    learner::reply_tail::after_step(self, entry);
    // The reward as the environment returned it (the check above let only numbers through): a NumPy
    // float32 stays one, as SubprocVecEnv's np.stack of the children's rewards keeps it locally.
    return py::make_tuple(entry[py::str(wire::KEY_OBS)], entry[py::str(wire::KEY_REWARD)],
                          py::bool_(truthy(entry[py::str(wire::KEY_TERMINATED)])),
                          py::bool_(truthy(entry[py::str(wire::KEY_TRUNCATED)])), learner::reply_tail::info_of(entry));
}

void render(py::object self) { learner::refuse_render(self); }

void close(py::object self) {
    learner::made_wrappers::after_close(self);
    self.attr("process_worker").attr("close")();
    g_module("Env").attr("close")(self);
}

void refuse_pickle(py::object self, py::object) {
    learner::refuse_pickle(
        py::str(WHICH_WORKER).format(getattr_or(self, "runner_key", py::str("?"))).cast<std::string>());
}

py::object subproc_env(py::object config, py::object finish) {
    py::object env = g_module("GymWorker")(config);
    // Its EnvSpec, render_mode and the attributes of the wrappers gym.make adds, as make_vec_env's
    // gym.make gives them (get_attr reads them), from the make options the env runner took.
    py::object env_id = config.attr("get")(learner::keys::ENV_ID);
    py::object options = env.attr("process_worker").attr("make_options");
    py::dict made_with = options.is_none() ? py::dict() : learner::new_dict(options);
    if (!env_id.is_none()) kx::global(GYM_PATCH_MODULE, "_describe")(env, env_id, **made_with);
    py::object spec_wrappers = finish.attr("get")(FINISH_SPEC_WRAPPERS);
    if (!spec_wrappers.is_none()) env = kx::global(GYM_PATCH_MODULE, "_wrap_in")(env, spec_wrappers);
    py::object seed = finish.attr("get")(FINISH_ACTION_SEED);
    if (!seed.is_none()) env.attr("action_space").attr("seed")(seed);
    py::object monitor_dir = finish.attr("get")(FINISH_MONITOR_DIR);
    py::object monitor_path = finish.attr("get")(FINISH_MONITOR_PATH);
    if (!monitor_dir.is_none() && !monitor_path.is_none())
        g_module("makedirs")(monitor_dir, py::arg("exist_ok") = true);
    py::object monitor_cls = g_module("Monitor");
    py::dict monitor_kwargs(finish.attr("get")(FINISH_MONITOR_KWARGS, py::dict()));
    env = monitor_cls(env, py::arg("filename") = monitor_path, **monitor_kwargs);
    py::object wrapper_class = finish.attr("get")(FINISH_WRAPPER_CLASS);
    if (!wrapper_class.is_none()) {
        py::dict wrapper_kwargs(finish.attr("get")(FINISH_WRAPPER_KWARGS, py::dict()));
        env = wrapper_class(env, **wrapper_kwargs);
    }
    return env;
}

namespace {

// The command name of a SubprocVecEnv command tuple, None for anything else.
py::object command_name(py::handle command) {
    if (!PyTuple_Check(command.ptr()) || PyTuple_GET_SIZE(command.ptr()) == 0) return py::none();
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(command.ptr(), 0));
}

bool is_close(py::handle name) {
    if (name.is_none()) return false;
    int same = PyObject_RichCompareBool(name.ptr(), py::str(CLOSE_COMMAND).ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

// exc itself when it survives a pickle round trip, else a RuntimeError that names it.
py::object travelling(py::handle exc) {
    try {
        py::object pickle = g_module("pickle");
        return pickle.attr("loads")(pickle.attr("dumps")(exc));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    std::string text = py::type::handle_of(exc).attr("__qualname__").cast<std::string>();
    try {
        text += ": " + proc::remote_text(exc).cast<std::string>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::handle(PyExc_RuntimeError)(text);
}

// After the environment could not be built: every command is answered with that failure until the
// parent closes the child (or goes away).
void answer_with_failure(py::handle remote, py::handle failure) {
    while (true) {
        py::object command;
        try {
            command = remote.attr("recv")();
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_EOFError)) return;
            throw;
        }
        if (is_close(command_name(command))) {
            remote.attr("close")();
            return;
        }
        remote.attr("send")(failure);
    }
}

}  // namespace

py::tuple child_failure(py::object exc) {
    py::list chain;
    for (const py::object& link : kx::chain_links(exc, kx::Chain::Shown)) chain.append(travelling(link));
    return py::make_tuple(CHILD_FAILURE, chain);
}

void child_remote_init(py::object self, py::object conn) {
    self.attr("conn") = conn;
    self.attr("command") = py::none();
}

py::object child_remote_recv(py::object self) {
    py::object command = self.attr("conn").attr("recv")();
    self.attr("command") = command_name(command);
    return command;
}

void child_remote_send(py::object self, py::object message) { self.attr("conn").attr("send")(message); }

void child_remote_close(py::object self) { self.attr("conn").attr("close")(); }

void subproc_worker(py::object remote, py::object parent_remote, py::object env_fn_wrapper) {
    py::object sb3 = g_module("subproc_vec_env");
    // A forked child inherits the parent's module while ours stands in for Stable-Baselines3's loop.
    py::object loop = getattr_or(sb3, KEPT_SB3_WORKER, py::none());
    if (loop.is_none()) loop = sb3.attr(SB3_WORKER);
    py::object env;
    try {
        env = env_fn_wrapper.attr("var")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::tuple failure = child_failure(e.value());
        parent_remote.attr("close")();
        answer_with_failure(remote, failure);
        return;
    }
    // The environment is built once; each run of the library's loop gets it back from the holder.
    py::object again = g_module("repeat")(env).attr("__next__");
    py::object holder = g_module("SimpleNamespace")(py::arg("var") = again);
    py::object link = g_module("ChildRemote")(remote);
    while (true) {
        try {
            loop(link, parent_remote, holder);
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object failure = child_failure(e.value());
            if (is_close(link.attr("command"))) {
                remote.attr("close")();
                return;
            }
            remote.attr("send")(failure);
        }
    }
}

void define_child_remote(py::module_& m) {
    py::object child_remote = kx::make_class("ChildRemote", m.attr("__name__"));
    child_remote.attr("__doc__") = "A SubprocVecEnv child's end of its pipe, remembering the command being served.";
    kx::def_method(child_remote, "__init__", &child_remote_init, py::arg("conn"));
    kx::def_method(child_remote, "recv", &child_remote_recv, "The next command.");
    kx::def_method(child_remote, "send", &child_remote_send, py::arg("message"), "Answer the command.");
    kx::def_method(child_remote, "close", &child_remote_close, "Close the pipe.");
    m.attr("ChildRemote") = child_remote;
}

void define_gym_worker(py::module_& m) {
    py::object cls = kx::make_class("GymWorker", m.attr("__name__"), py::make_tuple(m.attr("Env")));
    cls.attr("__doc__") = "A gym environment whose make, reset, step and close are carried out by one env runner.";
    kx::proc::bind_worker_env(
        cls,
        {err::GymWorkerStartupError, INIT_FAILED, CLOSE_FAILED, RESET_FAILED, STEP_FAILED,
         "A GymWorker for one environment of env_id.", "A GymWorker for a vector environment of env_id.",
         "Reset on the env runner; (observation, info).",
         "Step on the env runner; (observation, reward, terminated, truncated, info).", "action"},
        &init, &kx::gym_worker::close, &reset, &step);
    kx::def_method(cls, "__reduce_ex__", &refuse_pickle, py::arg("protocol"),
                   "A GymWorker holds its connection: it cannot be pickled (a clear TypeError).");
    // gym.Env's render is a Python function, which def_method would try to overload: shadow it first.
    py::setattr(cls, "render", py::none());
    kx::def_method(cls, "render", &kx::gym_worker::render, "Refused: frames are not served remotely.");
    kx::def_method(cls, "__getattr__", &learner::refuse_attribute, py::arg("name"),
                   "Says that the environment's own attributes stay on the simulator (an AttributeError).");
    // __setattr__, set_wrapper_attr and has_reset: writes that would not reach the environment are refused.
    kx::learner::made_wrappers::bind(cls);
    // _np_random and _np_random_seed, which gym.Env's np_random and np_random_seed read: the environment's own.
    kx::learner::generator_mirror::bind(cls);
    // unwrapped: the environment itself, with the minimal EnvSpec gymnasium's make gives it.
    kx::learner::unwrapped_view::bind(m, cls, m.attr("Env"));
    m.attr("GymWorker") = cls;
}

}  // namespace kx::gym_worker
