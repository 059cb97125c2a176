// make.cpp: apply and detach, and the replacements of gym.make and gym.make_vec.
#include "gym_patch.hpp"

#include "_internal/learner/worker_config.hpp"
#include "runtime/objects.hpp"

#include <cstring>

namespace kx::gym_patch {

ModuleGlobals g_module;

namespace keys = kx::learner::keys;

namespace {

void set(const char* name, py::handle value) { g_module.dict()[name] = value; }

bool is_text(py::handle id) { return PyUnicode_Check(id.ptr()); }

bool starts_with(py::handle text, const char* prefix) {
    return truthy(text.attr("startswith")(prefix));
}

// The keywords of a remote make: the environment's own keyword arguments and the registered entry
// point, nothing else (the session configuration, the account key among it, never travels here).
py::dict remote_keywords(py::handle id, const py::kwargs& kwargs) {
    py::dict kw;
    if (py::len(kwargs) > 0) kw[MAKE_OPTION_KEYWORD] = learner::new_dict(kwargs);
    py::object entry = g_module("_global_kestrix_registry").attr("get")(id);
    if (!entry.is_none()) kw[ENTRY_POINT_KEYWORD] = entry;
    return kw;
}

// Reports a failed remote make and prints the fallback line.
void report_failure(const py::error_already_set& e, py::handle id, const char* before) {
    py::object config = g_module("_global_session_config");
    py::object api_key = config.is_none() ? py::object(py::none()) : config.attr("get")(keys::API_KEY);
    py::object node = g_module("VorelNode").attr("instance")(api_key);
    node.attr("report_sync")(REPORT_CATEGORY, REPORT_EVENT, py::arg("text") = py::str(e.value()));
    g_module("safe_print")(std::string(before) + py::str(id).cast<std::string>() + FAILED_AFTER);
}

}  // namespace

py::object apply_kestrix_gym(py::object ws_url, py::object api_key, py::object worker_id, py::object num_workers,
                             py::object num_env_runners) {
    if (truthy(g_module("_IS_GYM_PATCHED"))) {
        g_module("patch_news")(ALREADY_PATCHED_TEXT);
        return py::none();
    }
    py::dict trainer_config;
    trainer_config[keys::URL] = ws_url;
    trainer_config[keys::API_KEY] = api_key;
    trainer_config[keys::WORKER_ID] = worker_id;
    // The session request travels to the server inside a control frame: the account key stays out of it.
    py::dict request_config = learner::new_dict(trainer_config);
    request_config.attr("pop")(keys::API_KEY);
    g_module("Trainer").attr("instance")(api_key);
    // The session of the gateways is opened by the first environment made through them
    // (gateway_pool): opened here, its env runners would be held from start-up on, and a
    // SubprocVecEnv or RLlib, which open sessions of their own, would find the simulator full.
    py::dict pending;
    pending[SESSION_REQUEST_CONFIG] = request_config;
    pending[keys::NUM_WORKERS] = num_workers;
    pending[keys::NUM_ENV_RUNNERS] = num_env_runners;
    set("_global_session_request", pending);
    set("_global_gateway_pool", py::none());
    patch_gym_functions(learner::new_dict(trainer_config));
    py::object gym = g_module("gym");
    set("_ORIGINAL_GYM_REGISTER", gym.attr("register"));
    gym.attr("register") = g_module("_register_hook");
    set("_global_trainer_config", trainer_config);
    set("_IS_GYM_PATCHED", py::bool_(true));
    g_module("patch_news")(PATCHED_TEXT);
    return trainer_config;
}

py::object gateway_pool() {
    py::object pool = g_module("_global_gateway_pool");
    if (!pool.is_none()) return pool;
    // One session for the process, also when several threads make their first environments at once.
    py::object lock = g_module("_session_lock");
    lock.attr("acquire")();
    try {
        pool = g_module("_global_gateway_pool");
        if (pool.is_none()) pool = open_gateway_session();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return pool;
}

py::object open_gateway_session() {
    py::object pending = g_module("_global_session_request");
    py::object trainer_config = g_module("_global_trainer_config");
    if (pending.is_none() || trainer_config.is_none()) throw std::runtime_error(NOT_PATCHED_TEXT);
    py::object trainer = g_module("Trainer").attr("instance")(trainer_config.attr("get")(keys::API_KEY));
    py::tuple opened = py::tuple(trainer.attr("open_session")(pending[SESSION_REQUEST_CONFIG],
                                                              pending[keys::NUM_WORKERS],
                                                              pending[keys::NUM_ENV_RUNNERS], FRAMEWORK));
    if (py::len(opened) != 3) throw py::value_error("open_session returns three values");
    py::dict session_config = learner::new_dict(trainer_config);
    session_config[keys::SESSION_INFO] = opened[0];
    session_config[keys::NUM_WORKERS] = opened[1];
    session_config[keys::NUM_ENV_RUNNERS] = opened[2];
    py::object pool = g_module("ThreadWorkerPool")(session_config);
    set("_global_gateway_pool", pool);
    set("_global_session_config", session_config);
    g_module("patch_news")(std::string(PATCHED_BEFORE) + py::str(opened[1]).cast<std::string>() + PATCHED_MIDDLE +
                           py::str(opened[2]).cast<std::string>() + PATCHED_AFTER);
    return pool;
}

void patch_gym_functions(py::object config) {
    py::object gym = g_module("gym");
    py::object vector = gym.attr("vector");
    py::object make = getattr_or(gym, "make", py::none());
    py::object make_vec = getattr_or(gym, "make_vec", py::none());
    py::object vector_make = getattr_or(vector, "make", py::none());
    set("_ORIGINAL_GYM_MAKE", make);
    set("_ORIGINAL_GYM_MAKE_VEC", make_vec);
    set("_ORIGINAL_GYM_VECTOR_MAKE", vector_make);
    set("_global_session_config", config);
    if (truthy(make)) {
        py::object replacement = g_module("custom_make");
        set("_PATCHED_GYM_MAKE", replacement);
        gym.attr("make") = replacement;
    }
    if (truthy(make_vec) || truthy(vector_make)) {
        py::object replacement = g_module("custom_make_vec");
        if (truthy(make_vec)) {
            set("_PATCHED_GYM_MAKE_VEC", replacement);
            gym.attr("make_vec") = replacement;
        }
        if (truthy(vector_make)) {
            set("_PATCHED_GYM_VECTOR_MAKE", replacement);
            vector.attr("make") = replacement;
        }
    }
}

py::object custom_make(py::object id, py::kwargs kwargs) {
    // An EnvSpec (RLlib passes them) and RLlib's own helper ids are gymnasium's business.
    if (!is_text(id) || starts_with(id, RLLIB_ID_PREFIX)) return g_module("_ORIGINAL_GYM_MAKE")(id, **kwargs);
    if (starts_with(id, ID_PREFIX)) id = id[py::slice(static_cast<py::ssize_t>(std::strlen(ID_PREFIX)), {}, {})];
    py::dict kw = remote_keywords(id, kwargs);
    // A session the server refuses is the caller's error, with the server's reason: made locally
    // instead, the script would train on this machine while it believes it does not.
    py::object pool = gateway_pool();
    try {
        py::object manager = g_module("ThreadEnvManager")(pool);
        return manager.attr("create_gym_env")(id, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        report_failure(e, id, MAKE_FAILED_BEFORE);
    }
    return g_module("_ORIGINAL_GYM_MAKE")(id, **kwargs);
}

py::object custom_make_vec(py::object id, py::object num_envs, py::kwargs kwargs) {
    py::object found_make_vec = g_module("_ORIGINAL_GYM_MAKE_VEC");
    py::object found_vector_make = g_module("_ORIGINAL_GYM_VECTOR_MAKE");
    py::object local = truthy(found_make_vec) ? found_make_vec : found_vector_make;
    if (!is_text(id) || starts_with(id, RLLIB_ID_PREFIX)) {
        if (!truthy(local)) throw py::type_error(NO_LOCAL_MAKE_VEC);
        return local(id, num_envs, **kwargs);
    }
    if (starts_with(id, ID_PREFIX)) id = id[py::slice(static_cast<py::ssize_t>(std::strlen(ID_PREFIX)), {}, {})];
    py::object entry = g_module("_global_kestrix_registry").attr("get")(id);
    py::object pool = gateway_pool();  // a refused session is raised, as for gym.make
    try {
        py::object manager = g_module("ThreadEnvManager")(pool);
        if (entry.is_none()) return manager.attr("create_gym_env")(id, num_envs);
        return manager.attr("create_gym_env")(id, num_envs, py::arg(ENTRY_POINT_KEYWORD) = entry);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        report_failure(e, id, MAKE_VEC_FAILED_BEFORE);
    }
    if (truthy(found_make_vec)) return g_module("_ORIGINAL_GYM_MAKE_VEC")(id, num_envs, **kwargs);
    if (truthy(found_vector_make)) return g_module("_ORIGINAL_GYM_VECTOR_MAKE")(id, num_envs, **kwargs);
    throw std::runtime_error(NO_LOCAL_MAKE_VEC);
}

void detach_kestrix_gym() {
    if (!truthy(g_module("_IS_GYM_PATCHED"))) return;
    py::object gym = py::module_::import("gymnasium");
    struct Kept {
        const char* global;
        py::object owner;
        const char* attr;
    } kept[] = {{"_ORIGINAL_GYM_MAKE", gym, "make"},
                {"_ORIGINAL_GYM_MAKE_VEC", gym, "make_vec"},
                {"_ORIGINAL_GYM_VECTOR_MAKE", gym.attr("vector"), "make"},
                {"_ORIGINAL_GYM_REGISTER", gym, "register"}};
    for (const Kept& k : kept) {
        py::object original = g_module(k.global);
        if (original.is_none()) continue;
        py::setattr(k.owner, k.attr, original);
        set(k.global, py::none());
    }
    for (const char* name : {"_PATCHED_GYM_MAKE", "_PATCHED_GYM_MAKE_VEC", "_PATCHED_GYM_VECTOR_MAKE"})
        set(name, py::none());
    set("_global_num_workers", py::int_(0));
    set("_global_kestrix_registry", py::dict());
    set("_global_gateway_pool", py::none());
    set("_global_session_request", py::none());
    set("_global_session_config", py::none());
    set("_global_trainer_config", py::none());
    set("_IS_GYM_PATCHED", py::bool_(false));
    g_module("patch_news")(DETACHED_TEXT);
}

}  // namespace kx::gym_patch
