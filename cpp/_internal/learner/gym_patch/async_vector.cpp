// async_vector.cpp: gymnasium's AsyncVectorEnv built from factories that call gym.make, in a trainer.
//
// Its subprocesses hold none of the trainer's gateway threads or connections (a forked child would
// wait for them forever), so they never make their environments through the gateway. A
// construction whose factories make remote environments opens a session of its own, one env runner
// per sub-environment, and each factory runs with gym.make standing for a GymWorker on its runner:
// the worker environment that talks to the runner over a connection of its own, synchronously, in
// whatever process it is made. The factories are picklable (a module function bound to a plain
// plan and the caller's factory), so every start method serves. Closing the vector environment
// ends the session.
#include <cstring>
#include <string>

#include "_internal/learner/makes_swapped.hpp"
#include "_internal/learner/request_bound.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "gym_patch.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::gym_patch {

namespace keys = kx::learner::keys;

namespace {

// The label of an AsyncVectorEnv construction's worker id (its session is wire::GYM_ASYNC_FRAMEWORK's).
constexpr const char* ASYNC_WORKER_SEP = "/async-";
constexpr const char* ASYNC_TOO_FEW_RUNNERS =
    "this AsyncVectorEnv has {} environments, each stepping on an env runner of its own, but its session "
    "was granted {} env runners: use fewer environments, or a SyncVectorEnv";
constexpr const char* ASYNC_SESSION_NOT_ENDED =
    "kestrix: the closed AsyncVectorEnv's session could not be ended; its env runners are freed when the trainer "
    "leaves.";
constexpr const char* SECOND_MAKE = "an AsyncVectorEnv factory makes one environment: its env runner serves it already";
constexpr const char* NO_ASYNC_SESSION =
    "this AsyncVectorEnv's first factory made no remote environment, so it has no session for the others: give "
    "every factory the same kind of environment";
// The plan of one construction, shared by its factories: the sub-environment count and the session
// (None until the first remote make); and what one factory's gym.make knows.
constexpr const char* PLAN_SIZE = "size";
constexpr const char* PLAN_SESSION = "session";
constexpr const char* PLAN = "plan";
constexpr const char* PLAN_INDEX = "index";
constexpr const char* MADE = "made";
// Ending a session: the farewell's connection and send, each bounded.
constexpr double SESSION_END_TIMEOUT = 5.0;
constexpr const char* SESSION_ATTR = "_kxr_session";
// The open AsyncVectorEnvs that have a session (a weak set), and the exit hook that ends their children.
constexpr const char* OPEN_AT_EXIT = "_async_open_at_exit";
constexpr const char* END_CHILDREN_HOOK = "_end_async_children_at_exit";
// How long the exit waits for each terminated child.
constexpr double CHILD_END_TIMEOUT = 5.0;

void set(const char* name, py::handle value) { g_module.dict()[name] = value; }

bool in_patching_process() {
    py::object patched_in = g_module("_global_patch_pid");
    return !patched_in.is_none() && kx::global("os", "getpid")().equal(patched_in);
}

// This construction's session; one granted fewer runners than children is ended again and refused.
py::dict open_async_session(size_t children) {
    py::object trainer_config = g_module("_global_trainer_config");
    if (trainer_config.is_none()) throw std::runtime_error(NOT_PATCHED_TEXT);
    py::dict session = open_own_session(trainer_config, children, wire::GYM_ASYNC_FRAMEWORK, ASYNC_WORKER_SEP);
    py::object granted = session[py::str(keys::NUM_ENV_RUNNERS)];
    if (!granted.is_none() && granted.cast<long>() < static_cast<long>(children)) {
        end_async_session(session);
        throw py::value_error(py::str(ASYNC_TOO_FEW_RUNNERS).format(children, granted).cast<std::string>());
    }
    return session;
}

// The worker configuration of sub-environment i: runner i of the session, one environment.
py::dict child_config(py::handle session, size_t i) {
    py::dict config = learner::new_dict(session);
    config[keys::WORKER_INDEX] = py::int_(static_cast<long>(i));
    config[keys::VECTOR_INDEX] = 0;
    config[keys::NUM_ENVS] = 1;
    config[keys::IS_VEC] = false;
    return config;
}

}  // namespace

void end_async_session(py::object session) { end_own_session(session, ASYNC_SESSION_NOT_ENDED); }

py::dict open_own_session(py::object config, size_t children, const char* kind, const char* label) {
    long serial = g_module("_own_sessions").cast<long>() + 1;
    set("_own_sessions", py::int_(serial));
    py::str worker_id(py::str(config.attr("get")(wire::KEY_WORKER_ID)).cast<std::string>() + label +
                      std::to_string(serial));
    py::dict request = learner::new_dict(config);
    request.attr("pop")(keys::API_KEY, py::none());  // the session request travels in a frame body
    request[wire::KEY_WORKER_ID] = worker_id;
    py::object trainer = g_module("Trainer").attr("instance")(config.attr("get")(keys::API_KEY));
    py::tuple opened = py::tuple(trainer.attr("open_session")(request, 1, py::int_(static_cast<long>(children)), kind));
    if (py::len(opened) != 3) throw py::value_error("open_session returns three values");
    py::dict session = learner::new_dict(config);
    session[wire::KEY_WORKER_ID] = worker_id;
    session[keys::SESSION_INFO] = opened[0];
    session[keys::NUM_WORKERS] = opened[1];
    session[keys::NUM_ENV_RUNNERS] = opened[2];
    // Its children may be started afresh (forkserver, spawn): they take the trainer's time limit along.
    learner::stamp_request_timeout(session);
    return session;
}

py::dict open_own_session_py(py::object config, size_t children, std::string kind, std::string label) {
    return open_own_session(config, children, kind.c_str(), label.c_str());
}

void end_own_session_py(py::object session, std::string not_ended) { end_own_session(session, not_ended.c_str()); }

void end_own_session(py::object session, const char* not_ended) {
    // A vector environment collected as the interpreter ends (Ctrl-C, the script's end): the trainer's
    // departure ends its sessions on the server; nothing is sent, and nothing is said.
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_IsFinalizing()) return;
#else
    if (_Py_IsFinalizing()) return;
#endif
    // Bounded and never raised: closing a vector environment does not fail because the server is gone.
    try {
        g_module("end_worker_session")(session[py::str(keys::URL)], session.attr("get")(keys::API_KEY),
                                       session[py::str(wire::KEY_WORKER_ID)], SESSION_END_TIMEOUT);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Once kestrix has shut down (its teardown detached the patch), the trainer has left: the server
        // ended the session with it.
        if (truthy(g_module.get("_IS_GYM_PATCHED", py::bool_(true)))) g_module("warn_news")(not_ended);
    }
}

void async_vector_init(py::object self, py::object env_fns, py::args args, py::kwargs kwargs) {
    py::list factories(env_fns);
    // The session is opened by the first remote make, which gymnasium's constructor runs here, in
    // this process, on factory 0 before it starts any subprocess: factories that make nothing
    // remote (local classes, ids made here) hold no env runners.
    py::dict plan;
    plan[PLAN_SIZE] = py::int_(static_cast<long>(py::len(factories)));
    plan[PLAN_SESSION] = py::none();
    py::object partial = kx::global("functools", "partial");
    py::list workers;
    for (size_t i = 0; i < py::len(factories); ++i)
        workers.append(partial(g_module("_async_child_env"), plan, py::int_(static_cast<long>(i)), factories[i]));
    try {
        g_module("_kept_async_init")(self, workers, *args, **kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!plan[PLAN_SESSION].is_none()) end_async_session(plan[PLAN_SESSION]);
        throw;
    }
    if (plan[PLAN_SESSION].is_none()) return;
    self.attr("__dict__")[SESSION_ATTR] = plan[PLAN_SESSION];
    g_module(OPEN_AT_EXIT).attr("add")(self);
    // Moved behind every exit hook registered so far, the node's among them: it runs before them.
    py::module_ atexit = py::module_::import("atexit");
    py::object hook = g_module(END_CHILDREN_HOOK);
    atexit.attr("unregister")(hook);
    atexit.attr("register")(hook);
}

void end_async_children_at_exit() {
    // The interpreter's exit with an AsyncVectorEnv still open and a call in flight (Ctrl-C in a step): its
    // children are ended first, as multiprocessing's own exit hook ends daemonic children a moment
    // later. Left running until the trainer's departure ended their session, a child in a step would
    // fail and report it, and the collector's close at the very end would try to read that report
    // with the imports already gone (an ImportError traceback, where the local run has none of it).
    py::object open_envs = g_module(OPEN_AT_EXIT);
    py::object pid = kx::global("os", "getpid")();
    py::list ended;
    for (py::handle env : py::list(open_envs)) {
        py::object own = py::reinterpret_borrow<py::object>(env).attr("__dict__");
        if (!own.contains(SESSION_ATTR)) continue;  // closed meanwhile
        // Only a call in flight fails at the departure: an idle child is closed by the collector's close as locally.
        py::object state = getattr_or(env, "_state", py::none());
        if (!state.is_none() && py::str(getattr_or(state, "name", py::none())).equal(py::str("DEFAULT"))) continue;
        for (py::handle proc : py::list(getattr_or(env, "processes", py::list()))) {
            try {
                if (!truthy(getattr_or(proc, "daemon", py::bool_(false))) ||
                    !py::object(proc.attr("_parent_pid")).equal(pid) || !truthy(proc.attr("is_alive")()))
                    continue;
                proc.attr("terminate")();
                ended.append(proc);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    open_envs.attr("clear")();
    for (py::handle proc : ended) {
        try {
            proc.attr("join")(CHILD_END_TIMEOUT);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

void async_vector_close_extras(py::object self, py::args args, py::kwargs kwargs) {
    // The session ends also when closing the children failed: its runners serve nobody any more.
    py::object session = py::object(self.attr("__dict__")).attr("pop")(SESSION_ATTR, py::none());
    try {
        g_module("_kept_async_close_extras")(self, *args, **kwargs);
    } catch (py::error_already_set&) {
        if (!session.is_none()) end_async_session(session);
        throw;
    }
    if (!session.is_none()) end_async_session(session);
}

py::object async_child_env(py::object plan, py::object index, py::object factory) {
    // The factory's gym.make is this sub-environment's: a GymWorker on its runner. The factory may
    // read gym.make when it runs (a lambda) or hold the function itself (a partial of gym.make):
    // both are served, gym.make swapped for the call (a spawned child's gymnasium is unpatched) and
    // the patched make told which sub-environment is being made; both are put back afterwards.
    py::object gym = g_module("gym");
    py::object kept_state = g_module("_global_async_state");
    py::dict state;
    state[PLAN] = plan;
    state[PLAN_INDEX] = index;
    state[MADE] = false;
    set("_global_async_state", state);
    struct StateBack {
        py::object kept;
        ~StateBack() {
            try {
                set("_global_async_state", kept);
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable(__func__);
            }
        }
    } state_back{kept_state};
    learner::MakesSwapped swapped(gym, kx::global("functools", "partial")(g_module("_async_child_make"), state));
    return factory();
}

py::object async_child_make(py::object state, py::object id, py::kwargs kwargs) {
    // Planned as gym.make plans it: an EnvSpec (EnvSpec.make, gym.make(spec)) is made as its id is;
    // RLlib's helper ids and ids made locally are gymnasium's.
    py::object local = gymnasium_make();
    MakePlan made = plan_make(id, kwargs);
    if (!made.remote) return local(made.local_target(), **kwargs);
    if (made.keywords.is_none()) {
        // Nothing a simulator could import: said once, and made here every time.
        make_here_from_now_on(made.id, py::handle(PyExc_ValueError)(UNNAMED_ENTRY_POINT), MAKE_FAILED_TEXT);
        return local(made.local_target(), **kwargs);
    }
    if (!made.unsendable.empty()) {
        // Said once: factory 0 runs here first, and the children forked after it know it was said.
        say_unsendable(made.id, made.unsendable, false);
        return local(made.local_target(), **kwargs);
    }
    if (truthy(state[MADE])) throw std::runtime_error(SECOND_MAKE);
    py::object plan = state[PLAN];
    if (plan[PLAN_SESSION].is_none()) {
        // Only the constructing process opens the session (factory 0 runs there first); a subprocess
        // whose factory 0 made nothing remote has none to step on.
        if (!in_patching_process()) throw std::runtime_error(NO_ASYNC_SESSION);
        plan[PLAN_SESSION] = open_async_session(plan[PLAN_SIZE].cast<size_t>());
    }
    py::dict kw = made.keywords;
    py::dict config = child_config(plan[PLAN_SESSION], state[PLAN_INDEX].cast<size_t>());
    config[keys::ENV_ID] = made.env_id;
    py::object options = kw.attr("get")(MAKE_OPTION_KEYWORD);
    if (!options.is_none()) config[keys::MAKE_OPTIONS] = options;
    py::object entry = kw.attr("get")(ENTRY_POINT_KEYWORD);
    if (!entry.is_none()) config[keys::ENTRY_POINT] = entry;
    py::object env;
    try {
        env = g_module("GymWorker")(config);
    } catch (py::error_already_set& e) {
        // Made locally where no simulator would serve it, as gym.make does; raised otherwise (its
        // subprocesses have no way of their own to make it here).
        after_failed_make(e, FailedMake{made.id, made.lookup_error});
        return local(made.local_target(), **kwargs);
    }
    state[MADE] = true;
    describe(env, made.id, kwargs);
    return wrap_as_spec(env, made.spec);
}

void patch_async_vector_env() {
    py::object cls = g_module("gym_vector").attr("AsyncVectorEnv");
    set("_kept_async_init", cls.attr("__init__"));
    set("_kept_async_close_extras", cls.attr("close_extras"));
    kx::def_method(cls, "__init__", &async_vector_init, py::arg("env_fns"));
    kx::def_method(cls, "close_extras", &async_vector_close_extras,
                   "Close the subprocesses, then end the session they stepped on.");
}

void detach_async_vector_env() {
    py::object cls = g_module("gym_vector").attr("AsyncVectorEnv");
    for (const char* member : {"__init__", "close_extras"}) {
        std::string global = std::string(member) == "__init__" ? "_kept_async_init" : "_kept_async_close_extras";
        py::object kept = g_module(global.c_str());
        if (kept.is_none()) continue;
        py::setattr(cls, member, kept);
        set(global.c_str(), py::none());
    }
}

void define_async_vector(py::module_& m) {
    m.attr(OPEN_AT_EXIT) = kx::global("weakref", "WeakSet")();
    m.def(END_CHILDREN_HOOK, &end_async_children_at_exit,
          "At the interpreter's exit: terminate the daemonic children of open AsyncVectorEnvs with a session.");
    m.def("_async_child_env", &async_child_env, py::arg("plan"), py::arg("index"), py::arg("factory"),
          "An AsyncVectorEnv sub-environment: the factory run with gym.make standing for a GymWorker on its runner.");
    m.def("_async_child_make", &async_child_make, py::arg("state"), py::arg("id"),
          "gym.make inside an AsyncVectorEnv factory: a GymWorker on the sub-environment's env runner.");
    m.def("_open_own_session", &open_own_session_py, py::arg("config"), py::arg("children"), py::arg("kind"),
          py::arg("label"), "A session of `children` env runners under a worker id of its own (label and count).");
    m.def("_end_own_session", &end_own_session_py, py::arg("session"), py::arg("not_ended"),
          "End a session opened by _open_own_session, bounded and never raised.");
}

}  // namespace kx::gym_patch
