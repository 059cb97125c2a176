// registration.cpp: the RLlib env creator, names registered with RLlib for remote environments, and the
// gym-id-to-RLlib-name mapping.
//
// Hazards:
// - The API key must never ride in a registration: RLlib prints its env config, Tune keeps every
//   registration (token included) and checkpoints keep both. The creator takes the key from the
//   process (the trainer's own, or KESTRIX_API_KEY that ray.init hands to every Ray worker).
// - Env runners live in other processes: a name that is not registered with Tune's registry there
//   is looked up as a gym id that only the trainer process knows. Every name this module hands to
//   RLlib is registered with Tune's registry, which reaches every Ray process.
#include <string>

#include "rllib_patch.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/text.hpp"

namespace kx::rllib {

namespace {

bool ends_with_tag(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    std::string s = py::reinterpret_borrow<py::str>(text).cast<std::string>();
    std::string tag = REGISTRATION_TAG;
    return s.size() >= tag.size() && s.compare(s.size() - tag.size(), tag.size(), tag) == 0;
}

py::str untagged(py::handle text) {
    std::string s = py::reinterpret_borrow<py::str>(text).cast<std::string>();
    return py::str(s.substr(0, s.size() - std::string(REGISTRATION_TAG).size()));
}

// Keys of the wrapper configuration whose text values lose the registration tag.
constexpr const char* UNTAG_KEYS[] = {keys::ENV_ID};

bool contains(py::handle mapping, py::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

py::object _api_key_here() {
    // The trainer's own key first: in the trainer process it is the key of its session.
    py::object held = held_api_key();
    if (!held.is_none()) return held;
    py::object from_env = py::module_::import("os").attr("environ").attr("get")(API_KEY_ENV);
    if (truthy(from_env)) return from_env;
    return py::none();
}

namespace {

void untag_keys(py::object config) {
    for (const char* key : UNTAG_KEYS) {
        if (!contains(config, py::str(key))) continue;
        py::object value = config[key];
        if (ends_with_tag(value)) config[key] = untagged(value);
    }
}

void add_api_key(py::object config) {
    py::object key = _api_key_here();
    if (key.is_none()) raise(g_module("error_model").attr(kx::err::NoApiKeyError), NO_API_KEY_TEXT);
    config[keys::API_KEY] = key;
}

// The user's own entries of an env runner's env_config: without the ones kestrix adds for its session.
py::dict run_env_config(py::handle env_config) {
    py::dict env_kwargs;
    for (auto item : env_config.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object key = kv[0];
        if (key.equal(py::str(keys::NUM_ENVS)) || key.equal(py::str(EVAL_RUNNER_BASE_KEY))) continue;
        env_kwargs[key] = kv[1];
    }
    return env_kwargs;
}

// Raises `local` with `first` at the end of its chain of contexts: a local make that failed after the
// simulator's refusal (an Ray env runner whose process never registered the id) says both.
[[noreturn]] void raise_after(py::error_already_set& local, py::object first) {
    std::vector<py::object> contexts = kx::chain_links(local.value(), kx::Chain::Contexts);
    for (const py::object& link : contexts)
        if (link.is(first)) throw local;
    const py::object& last = contexts.back();
    if (kx::next_link(last, kx::Chain::Contexts).is_none()) PyException_SetContext(last.ptr(), first.release().ptr());
    throw local;
}

// RLlib's single-agent env runner in the vector-entry-point form calls the creator once, with a
// plain dict (its env_config and num_envs) that carries no worker index: the env runner then
// assigns a runner id of its own, which the session places on its lowest free runner.
py::object vector_env_creator(py::object env_config, py::object token) {
    py::object count = env_config.attr("get")(keys::NUM_ENVS);
    py::dict config = new_dict(g_module("KestrixConfig").attr("from_token")(token));
    config[keys::NUM_ENVS] = count;
    config[keys::IS_VEC] = true;
    untag_keys(config);
    // The run's env_config, as RLlib gives a gym id's make its env_config: keyword arguments of every
    // hosted environment. It travels packed, so it must be data (JSON-like values).
    py::dict env_kwargs = run_env_config(env_config);
    // And the vectorize mode the run's config asked for, as RLlib passes it to make_vec locally.
    py::object mode = config.attr("pop")(VECTORIZE_MODE_KEY, py::none());
    if (!mode.is_none()) env_kwargs[VECTORIZE_MODE_KEY] = mode;
    // Under them the id's registered kwargs, as gymnasium's make merges the call's keywords over them.
    py::object registered = config.attr("get")(keys::MAKE_OPTIONS);
    if (PyDict_Check(registered.ptr()))
        for (auto item : registered.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            if (!env_kwargs.contains(kv[0])) env_kwargs[kv[0]] = kv[1];
        }
    if (py::len(env_kwargs) > 0) config[keys::MAKE_OPTIONS] = env_kwargs;
    config[keys::ENV_RUNNER_ID] = py::str(std::string(OWN_RUNNER_ID_PREFIX) +
                                          py::module_::import("secrets").attr("token_hex")(8).cast<std::string>());
    add_api_key(config);
    // Arguments no simulator can be sent: made here this once, with the one line, as gym.make_vec makes them.
    py::object gym_patch = g_module("gym_patch");
    py::object unsendable = gym_patch.attr("_unsendable_argument")(run_env_config(env_config));
    if (!unsendable.is_none()) {
        gym_patch.attr("_say_unsendable")(config[keys::ENV_ID], unsendable, py::arg("vector") = true);
        env_kwargs.attr("pop")(wire::MAKE_SPEC_OPTION, py::none());  // the simulator's, no keyword of the environment's
        return py::module_::import("gymnasium").attr("make_vec")(config[keys::ENV_ID], count, **env_kwargs);
    }
    try {
        return g_module("VectorEnvWrapper")(config);
    } catch (py::error_already_set& e) {
        // The simulator's operator does not admit the environment's code: made here, as gym.make_vec
        // makes such an id, with the one line, and as RLlib itself makes it (make_vec of the id with
        // the run's env_config).
        if (!e.matches(PyExc_Exception) || !truthy(gym_patch.attr("_refused_by_operator")(e.value()))) throw;
        py::object env_id = config[keys::ENV_ID];
        gym_patch.attr("_make_vec_here_from_now_on")(env_id, e.value());
        env_kwargs.attr("pop")(wire::MAKE_SPEC_OPTION, py::none());  // the simulator's, no keyword of the environment's
        try {
            return py::module_::import("gymnasium").attr("make_vec")(env_id, count, **env_kwargs);
        } catch (py::error_already_set& local) {
            raise_after(local, e.value());
        }
    }
}

}  // namespace

py::object kestrix_env_creator(py::object env_config, py::object token) {
    if (!py::hasattr(env_config, "worker_index")) return vector_env_creator(env_config, token);
    py::object worker_index = env_config.attr("worker_index");
    py::object vector_index = env_config.attr("vector_index");
    if (!py::int_(0).equal(vector_index))
        raise(PyExc_ValueError, VECTOR_INDEX_TEXT + py::str(vector_index).cast<std::string>());
    py::object count = env_config.attr("get")(keys::NUM_ENVS);
    py::object decoded = g_module("KestrixConfig").attr("from_token")(token);
    py::object config = _update_rllib_env_config(decoded, worker_index, vector_index, count);
    untag_keys(config);
    // Evaluation env runners: ids past the training runners' ids, so both groups never share one.
    py::object base = env_config.attr("get")(EVAL_RUNNER_BASE_KEY);
    if (!base.is_none()) config[keys::ENV_RUNNER_ID] = base + worker_index;
    // A creator is called with the run's env_config on the simulator, as RLlib calls it locally.
    py::object framework = config.attr("get")(wire::KEY_FRAMEWORK);
    if (PyUnicode_Check(framework.ptr()) && py::str(framework).equal(py::str(wire::CREATOR_FRAMEWORK))) {
        py::dict env_kwargs = run_env_config(env_config);
        config[keys::MAKE_OPTIONS] = env_kwargs;
    }
    add_api_key(config);
    return g_module("MultiAgentEnvWrapper")(config);
}

py::object _update_rllib_env_config(py::object env_config, py::object worker_index, py::object vector_index,
                                    py::object count) {
    py::object copy = env_config.attr("copy")();
    copy[keys::WORKER_INDEX] = worker_index;
    copy[keys::VECTOR_INDEX] = vector_index;
    if (py::int_(0).equal(vector_index)) {
        copy[keys::NUM_ENVS] = count;
        copy[keys::IS_VEC] = true;
    } else {
        copy[keys::NUM_ENVS] = py::none();
        copy[keys::IS_VEC] = false;
    }
    return copy;
}

py::dict _set_default_rllib_config(py::object name, py::object env, py::object config) {
    py::dict copy = config.attr("copy")();
    copy[keys::ENV_ID] = name;
    copy[keys::WORKER_INDEX] = 0;
    copy[keys::VECTOR_INDEX] = 0;
    copy[keys::OBSERVATION_SPACE] = py::none();
    copy[keys::ACTION_SPACE] = py::none();
    copy[keys::IS_VEC] = true;
    copy[keys::ENTRY_POINT] = env;
    return copy;
}

void _patch_rllib_register(py::object name, py::object env, py::object config) {
    py::dict registration = _set_default_rllib_config(name, env, config);
    // A caller's config may carry the key; the token goes where RLlib prints and stores it.
    if (registration.contains(keys::API_KEY)) PyDict_DelItemString(registration.ptr(), keys::API_KEY);
    py::object register_rllib_env = g_module("rllib_hooks").attr("register_rllib_env");
    py::object token = g_module("KestrixConfig")(registration).attr("encode")();
    register_rllib_env(name, py::arg("config_token") = token);
}

py::str _entry_point_text(py::object fn) {
    return py::str(py::str(fn.attr("__module__")).cast<std::string>() + ENTRY_POINT_SEPARATOR +
                   py::str(fn.attr("__qualname__")).cast<std::string>());
}

void kestrix_register_env(py::object name, py::object creator, py::object config) {
    if (!PyCallable_Check(creator.ptr())) {
        PyErr_SetObject(PyExc_TypeError, py::make_tuple(NOT_CALLABLE_TEXT, creator).ptr());
        throw py::error_already_set();
    }
    // RLlib calls a registered creator with env_config as one argument: the simulator does the same.
    py::dict registration = new_dict(config);
    registration[wire::KEY_FRAMEWORK] = wire::CREATOR_FRAMEWORK;
    py::str entry = _entry_point_text(creator);
    g_module("_creator_entries")[name] = entry;
    _patch_rllib_register(name, entry, registration);
}

namespace {

// The EnvSpec field gymnasium's make turns into a TimeLimit, and the one that leaves out its PassiveEnvChecker.
constexpr const char* MAX_EPISODE_STEPS = wire::SPEC_MAX_EPISODE_STEPS;
constexpr const char* DISABLE_ENV_CHECKER = wire::SPEC_DISABLE_ENV_CHECKER;
// An id whose EnvSpec names additional wrappers (the id, the wrappers' names).
constexpr const char* SPEC_WRAPPERS_REFUSED =
    "kestrix cannot serve {} to RLlib: its EnvSpec's additional_wrappers ({}) wrap each environment gym.make makes, "
    "and an RLlib env runner's remote vector environment holds no single environment to wrap; register the id "
    "without them and apply them in an env creator of your own (ray.tune.register_env), which the simulator runs";

// `config` with the kwargs of gym id `env`'s spec as the make options of its registration: the
// simulator makes the id from its entry point, and without them an id registered with kwargs= in
// the trainer would be made with its constructor's defaults (gym.make applies them locally). An id
// whose registration travels (the simulator's registry may not have it) carries its step limit too,
// which the simulator's make applies as this trainer's make would, and its checker setting: without it
// the simulator's make would check what this trainer's leaves unchecked, and warn of it.
py::object with_spec_kwargs(py::object env, py::object config) {
    py::object spec = g_module("registry").attr("get")(env);
    // gymnasium's make wraps each environment in the EnvSpec's additional wrappers; an env runner's
    // remote vector environment has no single environment here to wrap, and dropping them would train
    // on rewards and observations the registration changes.
    py::object wrappers =
        spec.is_none() ? py::object(py::tuple()) : getattr_or(spec, wire::SPEC_ADDITIONAL_WRAPPERS, py::tuple());
    if (truthy(wrappers)) {
        py::list names;
        for (py::handle wrapper : wrappers) names.append(getattr_or(wrapper, "name", py::str("?")));
        raise(PyExc_ValueError, py::str(SPEC_WRAPPERS_REFUSED)
                                    .format(py::repr(env), kx::printable(py::str(", ").attr("join")(names), 200))
                                    .cast<std::string>());
    }
    py::object registered = spec.is_none() ? py::object(py::none()) : getattr_or(spec, wire::SPEC_KWARGS, py::none());
    py::dict kwargs = PyDict_Check(registered.ptr()) ? new_dict(registered) : py::dict();
    py::object steps = spec.is_none() ? py::object(py::none()) : getattr_or(spec, MAX_EPISODE_STEPS, py::none());
    bool travels = !g_module("gym_patch").attr("_registered_entry_point")(env).is_none();
    if (!steps.is_none() && !kwargs.contains(MAX_EPISODE_STEPS) && travels) kwargs[MAX_EPISODE_STEPS] = steps;
    if (travels && !spec.is_none() && truthy(getattr_or(spec, DISABLE_ENV_CHECKER, py::bool_(false))) &&
        !kwargs.contains(DISABLE_ENV_CHECKER))
        kwargs[DISABLE_ENV_CHECKER] = true;
    // The EnvSpec the simulator makes, as gym.make's remote makes carry it: not its own registry's entry.
    py::object made_as = g_module("gym_patch").attr("_spec_option")(env);
    if (!made_as.is_none()) kwargs[wire::MAKE_SPEC_OPTION] = made_as;
    if (py::len(kwargs) == 0) return config;
    // They travel in the registration's token, which is JSON.
    try {
        py::module_::import("json").attr("dumps")(kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        raise(PyExc_ValueError, "kestrix cannot serve " + py::repr(env).cast<std::string>() +
                                    " to RLlib: the kwargs it was registered with cannot travel to the simulator (" +
                                    kx::safe_text(e.value()) + "); pass them in env_config as plain data");
    }
    py::dict copy = new_dict(config);
    copy[keys::MAKE_OPTIONS] = new_dict(kwargs);
    return copy;
}

}  // namespace

py::object untag_registered_env(py::object env, py::object config) {
    // A creator registered before the build holds the configuration of its registration: registered
    // again with the build's, its env runners bind to this build's session.
    py::object creators = g_module("_creator_entries");
    if (contains(creators, env)) {
        py::dict registration = new_dict(config);
        registration[wire::KEY_FRAMEWORK] = wire::CREATOR_FRAMEWORK;
        _patch_rllib_register(env, creators[env], registration);
        return env;
    }
    py::object kestrix_registry = gym_hook_registry();
    if (contains(kestrix_registry, env)) {
        // An id registered through the gym hook exists only in the trainer's gym registry: RLlib's
        // env runners elsewhere find it only through Tune's registry.
        _patch_rllib_register(env, kestrix_registry[env], with_spec_kwargs(env, config));
        // Kept past detach, it would send RLlib's own make of the id to kestrix's creator, which
        // then finds no API key.
        g_module("rllib_hooks").attr("forget_at_detach")(env);
        return env;
    }
    py::object gym_registry = g_module("registry");
    if (contains(gym_registry, env)) {
        py::object spec = gym_registry[env];
        py::object entry_point = spec.attr(wire::SPEC_ENTRY_POINT);
        if (PyCallable_Check(entry_point.ptr())) entry_point = _entry_point_text(entry_point);
        py::object tagged = ends_with_tag(env) ? env : py::object(py::str(env) + py::str(REGISTRATION_TAG));
        if (contains(kestrix_registry, tagged)) entry_point = kestrix_registry[tagged];
        _patch_rllib_register(tagged, entry_point, with_spec_kwargs(env, config));
        return tagged;
    }
    return env;
}

void define_registration(py::module_& m) {
    // Env creator, registration, gym ids.
    m.def("_update_rllib_env_config", &_update_rllib_env_config, py::arg("env_config"), py::arg("worker_index"),
          py::arg("vector_index"), py::arg("count"), "A copy of env_config with the runner's indices and env count.");
    m.def("kestrix_env_creator", &kestrix_env_creator, py::arg("env_config"), py::arg("token"),
          "RLlib env creator: a MultiAgentEnvWrapper over the hosted environments of this env runner.");
    m.def("_set_default_rllib_config", &_set_default_rllib_config, py::arg("name"), py::arg("env") = py::none(),
          py::arg("config") = py::dict(), "The registration configuration of a name.");
    m.def("_patch_rllib_register", &_patch_rllib_register, py::arg("name"), py::arg("env") = py::none(),
          py::arg("config") = py::dict(), "Register a name with RLlib for a remote environment.");
    m.def("kestrix_register_env", &kestrix_register_env, py::arg("name"), py::arg("creator"), py::arg("config"),
          "Register `name` with RLlib, served remotely from the creator's entry point.");
    m.def("untag_registered_env", &untag_registered_env, py::arg("env"), py::arg("config") = py::dict(),
          "The RLlib name under which an algorithm finds the environment.");
}

}  // namespace kx::rllib
