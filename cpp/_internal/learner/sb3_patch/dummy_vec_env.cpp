// dummy_vec_env.cpp: the DummyVecEnv patch: a private loop per remote vector environment, and the choice of step path.
//
// Only a DummyVecEnv whose every sub-environment is a gateway proxy (bare, or directly inside a
// Monitor) takes the batched path; any other one (local environments, an evaluation environment,
// make_vec_env's wrapper_class around the Monitor) keeps Stable-Baselines3's own step_wait and
// reset, untouched, and gets no loop thread.
#include <optional>

#include "_internal/learner/unwrapped_view.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_thread.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"
#include "sb3_patch.hpp"

namespace kx::sb3 {

namespace {

py::object missing() { return g_module("_MISSING"); }

// The first of `names` that `obj` has, or _MISSING.
py::object first_attr(py::handle obj, std::initializer_list<const char*> names) {
    py::object gone = missing();
    for (const char* name : names) {
        py::object v = getattr_or(obj, name, gone);
        if (!v.is(gone)) return v;
    }
    return gone;
}

}  // namespace

py::object remote_routes(py::object self) {
    py::object envs = getattr_or(self, "envs", py::none());
    if (envs.is_none() || py::len(envs) == 0) return py::none();
    py::object monitor_cls = g_module("Monitor");
    py::object gone = missing();
    py::list routes;
    for (py::handle env : envs) {
        // The proxy itself (a made environment's unwrapped is a view of it), which the routes hold and compare.
        py::object u = learner::unwrapped_view::proxy_behind(env);
        py::object gateway = getattr_or(u, "gateway", gone);
        if (gateway.is(gone) || !py::hasattr(u, "post_step") || !py::hasattr(u, "post_reset")) return py::none();
        // A proxy of a vector group is not one sub-environment.
        if (!getattr_or(u, "num_envs", py::none()).is_none()) return py::none();
        py::object handler;
        if (env.is(u)) {
            handler = u;
        } else if (is_instance(env, monitor_cls) && py::object(env.attr("env")).is(u) &&
                   py::hasattr(env, "post_step")) {
            handler = py::reinterpret_borrow<py::object>(env);
        } else {
            return py::none();
        }
        py::object target = first_attr(u, {"request_target", "runner_index"});
        py::object key = first_attr(u, {"env_key", "env_number"});
        if (target.is(gone) || key.is(gone)) return py::none();
        routes.append(py::make_tuple(handler, gateway, target, key));
    }
    return py::tuple(routes);
}

void kxr_start_loop(py::object self) {
    if (!getattr_or(self, "_kxr_loop", py::none()).is_none()) return;
    LoopThread lt = LoopThread::start(LOOP_THREAD_NAME);
    self.attr("_kxr_loop") = lt.loop;
    self.attr("_kxr_loop_thread") = lt.thread;
}

void kxr_close_loop(py::object self, double timeout) {
    py::object loop = getattr_or(self, "_kxr_loop", py::none());
    py::object thread = getattr_or(self, "_kxr_loop_thread", py::none());
    if (loop.is_none() || thread.is_none()) return;
    // The stop is posted whenever the loop is not closed, running yet or not: a close right after
    // construction must not find the loop "not running" and then wait for a thread that never stops.
    LoopThread lt{loop, thread};
    lt.stop();
    lt.join(timeout);
    if (!truthy(loop.attr("is_closed")())) {
        if (truthy(loop.attr("is_running")())) raise(PyExc_RuntimeError, LOOP_DID_NOT_STOP);
        loop.attr("close")();
    }
    self.attr("_kxr_loop") = py::none();
    self.attr("_kxr_loop_thread") = py::none();
}

void kxr_patched_init(py::object self, py::args args, py::kwargs kwargs) {
    g_module("_kept_dummy_init")(self, *args, **kwargs);
    py::object routes = remote_routes(self);
    self.attr("_kxr_routes") = routes;
    if (routes.is_none()) return;
    py::list proxies;
    for (py::handle env : self.attr("envs")) proxies.append(learner::unwrapped_view::proxy_behind(env));
    self.attr(PROXIES_ATTR) = py::tuple(proxies);
    self.attr("_kxr_start_loop")();
    // A remote vector environment keeps its own close: one made before the trainer shut down (and
    // Stable-Baselines3 detached) is still closed by it, without failing on proxies the shutdown emptied.
    py::dict(self.attr("__dict__"))["close"] = kx::global("types", "MethodType")(g_module("_kxr_close"), self);
}

namespace {

// The trainer shut down under this vector environment: its gateways are shut down, the proxies
// emptied and their runners released.
bool trainer_gone(py::handle self) {
    py::object routes = getattr_or(self, "_kxr_routes", py::none());
    if (routes.is_none()) return false;
    for (py::handle route : routes) {
        py::object gateway = py::reinterpret_borrow<py::tuple>(route)[1];
        if (gateway.is_none() || truthy(getattr_or(gateway, "shut_down", py::bool_(false)))) return true;
    }
    return false;
}

}  // namespace

namespace {

// Stops the vector environment's loop thread; its failure is kept, not raised, so that the
// sub-environments are closed whatever happened to the loop.
void stop_loop(py::handle self, std::optional<py::error_already_set>& failure) {
    try {
        py::object close_loop = getattr_or(self, "_kxr_close_loop", py::none());
        if (close_loop.is_none())
            kxr_close_loop(py::reinterpret_borrow<py::object>(self),
                           CLOSE_LOOP_TIMEOUT);  // Stable-Baselines3 was detached meanwhile
        else
            close_loop();
    } catch (py::error_already_set& e) {
        failure = std::move(e);
    }
}

// The trainer has shut down: nothing remote is left to close; what is left is local, each Monitor's file.
void close_monitor_files(py::handle self) {
    for (py::handle route : py::reinterpret_borrow<py::tuple>(self.attr("_kxr_routes"))) {
        py::object handler = py::reinterpret_borrow<py::tuple>(route)[0];
        py::object writer = getattr_or(handler, "results_writer", py::none());
        if (!writer.is_none()) writer.attr("close")();
    }
}

// The remote sub-environments closed together, one request per env runner within one time limit;
// a failure of that is kept, not raised, so that the sub-environments' own closes still run.
void close_remote_together(py::handle self, std::optional<py::error_already_set>& failure) {
    try {
        custom_close(py::reinterpret_borrow<py::object>(self));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!failure) failure = std::move(e);
    }
}

// The library's close (each sub-environment's close in turn), one sub-environment at a time, once
// the remote side is closed: what is left of each is local (its Monitor's file), and one that fails
// must not keep the others open. The first failure is kept.
void close_sub_environments(py::handle self, std::optional<py::error_already_set>& failure) {
    for (py::handle env : py::reinterpret_borrow<py::object>(self.attr("envs"))) {
        try {
            env.attr("close")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!failure) failure = std::move(e);
        }
    }
}

}  // namespace

void kxr_patched_close(py::object self, py::args args, py::kwargs kwargs) {
    (void)args, (void)kwargs;  // the library's close takes none; any given are ignored as it would
    std::optional<py::error_already_set> failure;
    stop_loop(self, failure);
    if (trainer_gone(self)) {
        close_monitor_files(self);
    } else {
        if (!getattr_or(self, "_kxr_routes", py::none()).is_none()) close_remote_together(self, failure);
        close_sub_environments(self, failure);
    }
    if (failure) throw *failure;
}

// The Monitors' refusals are the caller's errors, raised as Stable-Baselines3 raises them (its
// RuntimeError and ValueError texts) and before anything is sent: the failure wrapper of the batched
// call would turn them into a kestrix failure with a hint to report it.
void refuse_as_monitor(py::handle self, bool resetting) {
    py::object monitor_cls = g_module("Monitor");
    for (py::handle route : py::reinterpret_borrow<py::tuple>(self.attr("_kxr_routes"))) {
        py::object monitor = py::reinterpret_borrow<py::tuple>(route)[0];
        if (!is_instance(monitor, monitor_cls)) continue;
        if (resetting) {
            monitor_refusals(monitor, py::dict());
        } else if (truthy(monitor.attr("needs_reset"))) {
            raise(PyExc_RuntimeError, NEEDS_RESET);
        }
    }
}

namespace {

// A gateway of this vector environment takes no more requests: shut down, stopped after a fault, or given up in a
// child made with os.fork() (its connection is the parent's). The step then fails with the gateway's own reason; a
// Monitor's "needs reset", read from the state the child inherited, would send the user after the wrong cause.
bool a_gateway_refuses(py::handle self) {
    for (py::handle route : py::reinterpret_borrow<py::tuple>(self.attr("_kxr_routes"))) {
        py::object gateway = py::reinterpret_borrow<py::tuple>(route)[1];
        if (!gateway.is_none() && truthy(getattr_or(gateway, "closing", py::bool_(false)))) return true;
    }
    return false;
}

}  // namespace

py::object kxr_step_wait(py::object self) {
    if (getattr_or(self, "_kxr_routes", py::none()).is_none()) return g_module("_kept_dummy_step_wait")(self);
    if (!a_gateway_refuses(self)) refuse_as_monitor(self, false);
    return g_module("_remote_step_wait")(self);
}

py::object kxr_reset(py::object self) {
    if (getattr_or(self, "_kxr_routes", py::none()).is_none()) return g_module("_kept_dummy_reset")(self);
    refuse_as_monitor(self, true);
    return g_module("_remote_reset")(self);
}

void patch_dummy_vec_env() {
    py::object cls = g_module("DummyVecEnv");
    if (!g_module("_orig_sb3_dummy_vec_env").is_none()) return;
    g_module.dict()["_orig_sb3_dummy_vec_env"] = cls;
    for (const char* name : {"step_wait", "reset", "__init__", "close", "_kxr_start_loop", "_kxr_close_loop"})
        keep_member(cls, name);
    g_module.dict()["_kept_dummy_step_wait"] = cls.attr("step_wait");
    g_module.dict()["_kept_dummy_reset"] = cls.attr("reset");
    g_module.dict()["_kept_dummy_init"] = cls.attr("__init__");
    g_module.dict()["_kept_dummy_close"] = cls.attr("close");
    // Read by the vector step to tell the library's own buffer methods from a subclass's.
    g_module.dict()["_kept_dummy_save_obs"] = cls.attr("_save_obs");
    g_module.dict()["_kept_dummy_obs_from_buf"] = cls.attr("_obs_from_buf");
    kx::def_method(cls, "step_wait", &kxr_step_wait, "Step every sub-environment (batched when all are remote).");
    kx::def_method(cls, "reset", &kxr_reset, "Reset every sub-environment (batched when all are remote).");
    kx::def_method(cls, "_kxr_start_loop", &kxr_start_loop, "Start this vector environment's loop thread.");
    kx::def_method(cls, "_kxr_close_loop", &kxr_close_loop, py::kw_only(), py::arg("timeout") = CLOSE_LOOP_TIMEOUT,
                   "Stop, join and close this vector environment's loop thread.");
    kx::def_method(cls, "__init__", &kxr_patched_init);
    kx::def_method(cls, "close", &kxr_patched_close, "Stop the loop thread, then close every sub-environment.");
    g_module.dict()["_IS_S3B_DUMMY_VEC_ENV_PATCHED"] = true;
}

void define_dummy_vec_env(py::module_& m) {
    m.def("patch_dummy_vec_env", &patch_dummy_vec_env, "Batched step and reset for remote DummyVecEnvs.");
    m.def("_kxr_close", &kxr_patched_close, py::arg("self"),
          "Close a remote DummyVecEnv: its loop, then its sub-environments (only their Monitor files once the "
          "trainer has shut down).");
    m.def("_remote_routes", &remote_routes, py::arg("self"),
          "Each sub-environment's (handler, gateway, request target, env key), or None unless all are remote.");
}

}  // namespace kx::sb3
