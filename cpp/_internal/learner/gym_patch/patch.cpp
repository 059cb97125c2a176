// patch.cpp: apply and detach, the patch's state, and the gateway pool whose session the first make opens.
#include <functional>

#include "_internal/learner/learner.hpp"
#include "_internal/learner/worker_config.hpp"
#include "_internal/roles.hpp"
#include "_internal/wire.hpp"
#include "gym_patch.hpp"
#include "runtime/distributions.hpp"
#include "runtime/errors.hpp"
#include "runtime/held.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::gym_patch {

namespace keys = kx::learner::keys;

namespace {

// The configuration the gateway pool places environments by: the session's, or, when the caller
// left the env-runner count open, one env runner (and one gateway) for every environment, so that a
// vector step of any width is one request.
py::dict placement_config(const py::dict& session_config, py::handle pending) {
    if (truthy(pending.attr("get")(SESSION_REQUEST_SPREAD, true))) return session_config;
    py::dict packed = learner::new_dict(session_config);
    packed[keys::NUM_ENV_RUNNERS] = PACKED_ENV_RUNNERS;
    packed[keys::NUM_WORKERS] = PACKED_ENV_RUNNERS;
    return packed;
}

}  // namespace

void define_patch_state(py::module_& m) {
    m.attr("_IS_GYM_PATCHED") = false;
    for (const char* name :
         {"_ORIGINAL_GYM_MAKE", "_ORIGINAL_GYM_MAKE_VEC", "_ORIGINAL_GYM_VECTOR_MAKE", "_ORIGINAL_GYM_REGISTER",
          "_ORIGINAL_GYM_REGISTRATION_MAKE", "_ORIGINAL_GYM_ENVS_MAKE", "_PATCHED_GYM_MAKE", "_PATCHED_GYM_MAKE_VEC",
          "_PATCHED_GYM_VECTOR_MAKE", "_global_gateway_pool", "_global_session_request", "_global_session_config",
          "_global_trainer_config"})
        m.attr(name) = py::none();
    m.attr("_global_kestrix_registry") = py::dict();
    m.attr("_global_local_ids") = py::set();
    // Ids whose vector entry point registered only here was said to make them here (make.cpp).
    m.attr("_global_vector_entry_said") = py::set();
    // The lines said of make arguments no simulator can be sent (after_failure.cpp): each said once.
    m.attr("_global_unsendable_said") = py::set();
    m.attr("_gymnasium_ids") = py::none();
    m.attr("_global_patch_pid") = py::none();
    m.attr("_global_async_state") = py::none();
    m.attr("_own_sessions") = 0;
    // True in a thread (and the processes it forks) while kestrix makes something locally through
    // gymnasium's own functions: every name of gym.make then answers with gymnasium's own make.
    m.attr("_local_make") = kx::global("contextvars", "ContextVar")("kestrix_local_make", py::arg("default") = false);
    m.attr("_session_lock") = kx::global("threading", "Lock")();
}

py::object trainer_config() { return g_module("_global_trainer_config"); }

py::object kestrix_registry() { return g_module("_global_kestrix_registry"); }

py::object apply_kestrix_gym(py::object ws_url, py::object api_key, py::object worker_id, py::object num_workers,
                             py::object num_env_runners) {
    if (truthy(g_module("_IS_GYM_PATCHED"))) {
        g_module("patch_news")(ALREADY_PATCHED_TEXT);
        return py::none();
    }
    py::dict trainer_config;
    trainer_config[keys::URL] = ws_url;
    trainer_config[keys::API_KEY] = api_key;
    trainer_config[wire::KEY_WORKER_ID] = worker_id;
    // The session request travels to the server inside a control frame: the account key stays out of it.
    py::dict request_config = learner::new_dict(trainer_config);
    request_config.attr("pop")(keys::API_KEY);
    py::object trainer = g_module("Trainer").attr("instance")(api_key);
    // A count left open asks for the one env runner that every environment then shares: holding the
    // rest of the grant would leave none for a SubprocVecEnv or RLlib beside it.
    py::object grants = trainer.attr("node").attr("role_keys");
    bool spread = !num_env_runners.is_none();
    if (num_workers.is_none()) num_workers = grants.attr("get")(wire::GRANT_MAX_WORKERS, 1);
    if (num_env_runners.is_none()) num_env_runners = py::int_(PACKED_ENV_RUNNERS);
    // The session of the gateways is opened by the first environment made through them
    // (gateway_pool): opened here, its env runners would be held from start-up on, and a
    // SubprocVecEnv or RLlib, which open sessions of their own, would find the simulator full.
    py::dict pending;
    pending[SESSION_REQUEST_CONFIG] = request_config;
    pending[keys::NUM_WORKERS] = num_workers;
    pending[keys::NUM_ENV_RUNNERS] = num_env_runners;
    pending[SESSION_REQUEST_SPREAD] = spread;
    set_global("_global_session_request", pending);
    set_global("_global_gateway_pool", py::none());
    patch_gym_functions(learner::new_dict(trainer_config));
    py::object gym = g_module("gym");
    set_global("_ORIGINAL_GYM_REGISTER", gym.attr("register"));
    gym.attr("register") = g_module("_register_hook");
    set_global("_global_trainer_config", trainer_config);
    set_global("_global_patch_pid", kx::global("os", "getpid")());
    patch_async_vector_env();
    patch_sync_vector_env();
    set_global("_IS_GYM_PATCHED", py::bool_(true));
    g_module("patch_news")(PATCHED_TEXT);
    return trainer_config;
}

namespace {

// A pool all of whose gateways still take requests on runners that still live. A gateway stops for good after a
// failed request that ends its session (a connection out of reach past its budget, the server restarted without the
// session; a time-out ends only its own request), and an env runner the server gave notice of (its simulator lost)
// stays gone from the session: a make sent there would fail, so that every later environment would be made locally.
bool still_serving(const py::object& pool) {
    if (truthy(getattr_or(pool, "closed", py::bool_(false)))) return false;
    for (auto gateway : py::list(pool.attr("gateways"))) {
        if (truthy(getattr_or(gateway, "closing", py::bool_(false)))) return false;
        if (truthy(getattr_or(gateway, learner::RUNNER_LOST_ATTR, py::bool_(false)))) return false;
    }
    return true;
}

// Bound of each step of ending a given-up session (its farewell's connection and its answer).
constexpr double GIVEN_UP_END_TIMEOUT = 5.0;

// Ends the session of a pool given up after a fault, on the server, before a new one is asked for: a session that
// lost one simulator's share still holds its runners on the others, and the new session would find them taken. The
// farewell names the session's worker reference, so it ends that session alone, and is answered once its runners are
// free; it also takes the session off this trainer's tally. A server that does not answer (out of reach, or
// restarted and holding no such session) changes nothing here: the new session's request meets the same server and
// says what it finds.
void end_given_up_session() {
    py::object config = g_module("_global_session_config");
    if (config.is_none() || !truthy(config.attr("__contains__")(keys::SESSION_INFO))) return;
    try {
        g_module("end_worker_session")(config[py::str(keys::URL)], config.attr("get")(keys::API_KEY),
                                       config[py::str(wire::KEY_WORKER_ID)], GIVEN_UP_END_TIMEOUT,
                                       config[py::str(keys::SESSION_INFO)]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// What a pool that serves no more makes met, for the line that says a new session is asked for: the failure its
// gateway stopped on, or the server's notice of a lost env runner, as the gateway keeps them; else the make's own
// failure.
py::object why_not_serving(const py::object& pool, py::handle failure) {
    for (auto gateway : py::list(getattr_or(pool, "gateways", py::list()))) {
        for (const char* kept : {"_stopped_because", learner::RUNNER_LOST_ATTR}) {
            py::object said = getattr_or(gateway, kept, py::none());
            if (PyUnicode_Check(said.ptr()) && PyUnicode_GET_LENGTH(said.ptr()) > 0)
                return kx::printable(said, SESSION_HEALED_CAUSE_LIMIT);
        }
    }
    return failure_cause(failure);
}

}  // namespace

py::object gateway_pool() {
    py::object pool = g_module("_global_gateway_pool");
    if (!pool.is_none() && still_serving(pool)) return pool;
    // One session for the process, also when several threads make their first environments at once.
    kx::Held held(g_module("_session_lock"), "the gym session's lock");
    pool = g_module("_global_gateway_pool");
    if (!pool.is_none() && still_serving(pool)) return pool;
    // A session a fault ended is given up (its runners freed on the server) and the next environment opens a new one.
    if (!pool.is_none()) {
        pool.attr("shutdown")();
        end_given_up_session();
    }
    return open_gateway_session();
}

namespace {

// The trainer's control connection is down: a session could not even be asked for.
bool server_out_of_reach() {
    py::object config = g_module("_global_trainer_config");
    if (config.is_none()) return false;
    py::object node = g_module("Trainer").attr("instance")(config.attr("get")(keys::API_KEY)).attr("node");
    py::object connection = getattr_or(node, "connection", py::none());
    return connection.is_none() || truthy(getattr_or(connection, "closed", py::bool_(false)));
}

}  // namespace

bool session_refused(const py::error_already_set& e) {
    return truthy(getattr_or(e.value(), SESSION_REFUSED_ATTR, py::bool_(false)));
}

py::object pool_for_make() {
    try {
        return gateway_pool();
    } catch (py::error_already_set& e) {
        // The server answered and refused (or did not answer in time): the caller's error, raised with the server's
        // reason, never made locally behind the caller's back. A server out of reach is what the make's local
        // fallback is for.
        if (e.matches(PyExc_Exception) && !server_out_of_reach())
            py::setattr(e.value(), SESSION_REFUSED_ATTR, py::bool_(true));
        throw;
    }
}

py::object make_on_pool(const std::function<py::object(py::object)>& make) {
    py::object pool = pool_for_make();
    try {
        return make(pool);
    } catch (py::error_already_set& e) {
        // Only a failure that left the pool serving no more is the session's; any other (the environment's own
        // error, the operator's refusal) is the make's, raised to the caller as it stands.
        if (!e.matches(PyExc_Exception) || still_serving(pool)) throw;
        g_module("warn_news")(py::str(SESSION_HEALED_TEXT).format(why_not_serving(pool, e.value())));
    }
    return make(pool_for_make());
}

py::object open_gateway_session() {
    py::object pending = g_module("_global_session_request");
    py::object trainer_config = g_module("_global_trainer_config");
    if (pending.is_none() || trainer_config.is_none()) throw std::runtime_error(NOT_PATCHED_TEXT);
    py::object trainer = g_module("Trainer").attr("instance")(trainer_config.attr("get")(keys::API_KEY));
    py::tuple opened =
        py::tuple(trainer.attr("open_session")(pending[SESSION_REQUEST_CONFIG], pending[keys::NUM_WORKERS],
                                               pending[keys::NUM_ENV_RUNNERS], wire::GYM_FRAMEWORK));
    if (py::len(opened) != 3) throw py::value_error("open_session returns three values");
    py::dict session_config = learner::new_dict(trainer_config);
    session_config[keys::SESSION_INFO] = opened[0];
    session_config[keys::NUM_WORKERS] = opened[1];
    session_config[keys::NUM_ENV_RUNNERS] = opened[2];
    py::object pool = g_module("ThreadWorkerPool")(placement_config(session_config, pending));
    set_global("_global_gateway_pool", pool);
    set_global("_global_session_config", session_config);
    g_module("patch_news")(py::str(SESSION_OPEN_TEXT).format(opened[1], opened[2]));
    return pool;
}

void patch_gym_functions(py::object config) {
    py::object gym = g_module("gym");
    py::object vector = gym.attr("vector");
    py::object make = getattr_or(gym, "make", py::none());
    py::object make_vec = getattr_or(gym, "make_vec", py::none());
    py::object vector_make = getattr_or(vector, "make", py::none());
    set_global("_ORIGINAL_GYM_MAKE", make);
    set_global("_ORIGINAL_GYM_MAKE_VEC", make_vec);
    set_global("_ORIGINAL_GYM_VECTOR_MAKE", vector_make);
    set_global("_global_session_config", config);
    if (truthy(make)) {
        py::object replacement = g_module("custom_make");
        set_global("_PATCHED_GYM_MAKE", replacement);
        gym.attr("make") = replacement;
        // gym.make's other names: EnvSpec.make and gymnasium's make_vec call the registration
        // module's, and gymnasium.envs re-exports it. Each is kept to be put back at detach.
        for (const OtherMake& other : OTHER_MAKES) {
            py::object owner = py::module_::import(other.module);
            set_global(other.global, getattr_or(owner, "make", py::none()));
            owner.attr("make") = replacement;
        }
    }
    if (truthy(make_vec) || truthy(vector_make)) {
        py::object replacement = g_module("custom_make_vec");
        if (truthy(make_vec)) {
            set_global("_PATCHED_GYM_MAKE_VEC", replacement);
            gym.attr("make_vec") = replacement;
        }
        if (truthy(vector_make)) {
            set_global("_PATCHED_GYM_VECTOR_MAKE", replacement);
            vector.attr("make") = replacement;
        }
    }
}

void detach_kestrix_gym() {
    if (!truthy(g_module("_IS_GYM_PATCHED"))) return;
    py::object gym = g_module("gym");
    struct Kept {
        const char* global;
        py::object owner;
        const char* attr;
    } kept[] = {{"_ORIGINAL_GYM_MAKE", gym, "make"},
                {"_ORIGINAL_GYM_MAKE_VEC", gym, "make_vec"},
                {"_ORIGINAL_GYM_VECTOR_MAKE", gym.attr("vector"), "make"},
                {OTHER_MAKES[0].global, py::module_::import(OTHER_MAKES[0].module), "make"},
                {OTHER_MAKES[1].global, py::module_::import(OTHER_MAKES[1].module), "make"},
                {"_ORIGINAL_GYM_REGISTER", gym, "register"}};
    for (const Kept& k : kept) {
        py::object original = g_module(k.global);
        if (original.is_none()) continue;
        py::setattr(k.owner, k.attr, original);
        set_global(k.global, py::none());
    }
    for (const char* name : {"_PATCHED_GYM_MAKE", "_PATCHED_GYM_MAKE_VEC", "_PATCHED_GYM_VECTOR_MAKE"})
        set_global(name, py::none());
    detach_async_vector_env();
    detach_sync_vector_env();
    set_global("_global_patch_pid", py::none());
    set_global("_global_kestrix_registry", py::dict());
    set_global("_global_local_ids", py::set());
    set_global("_global_vector_entry_said", py::set());
    set_global("_global_unsendable_said", py::set());
    kx::forget_first_times();  // the releases that differ are named again in the next session
    set_global("_global_gateway_pool", py::none());
    set_global("_global_session_request", py::none());
    set_global("_global_session_config", py::none());
    set_global("_global_trainer_config", py::none());
    set_global("_IS_GYM_PATCHED", py::bool_(false));
    g_module("patch_news")(DETACHED_TEXT);
}

void define_patch(py::module_& m) {
    m.def("apply_kestrix_gym", &apply_kestrix_gym, py::arg("ws_url"), py::arg("api_key"), py::arg("worker_id"),
          py::arg("num_workers") = py::none(), py::arg("num_env_runners") = py::none(),
          "Patch gym (the session and the gateway pool are made with the first environment); the trainer "
          "configuration, or None when gym is already patched. Counts left open take the server's grants, "
          "and the environments then share one env runner: one request per vector step.");
    m.def("trainer_config", &trainer_config,
          "The trainer configuration that apply_kestrix_gym made (url, api_key, worker_id), or None while unpatched.");
    m.def("kestrix_registry", &kestrix_registry,
          "The ids registered through the gym hook, mapped to their entry points (read it anew: detach replaces it).");
    m.def("gateway_pool", &gateway_pool, "The gateway pool; the first call opens its session.");
    m.def("detach_kestrix_gym", &detach_kestrix_gym, "Give gym its own make functions and register back.");
    m.def("patch_gym_functions", &patch_gym_functions, py::arg("config"),
          "Keep gym's make functions and install the remote ones.");
}

}  // namespace kx::gym_patch
