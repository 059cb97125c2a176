// build_hook.cpp: before RLlib builds an algorithm: open the training session and rewrite the config to one hosted
// vector env (single-agent) or group (multi-agent) per env runner.
//
// The session holds one runner per RLlib env runner, one for the env runner in the trainer process
// (it makes environments only when there is no remote one) and the evaluation env runners.
// Single-agent env runners give themselves runner ids (RLlib's vector form tells them no index);
// multi-agent ones use their worker_index: 1..R, then one range for the evaluation env runners,
// whose RLlib worker_index starts at 1 again.
//
// Each build's session is opened under a worker id of its own ("<trainer's worker id>/rllib-<n>"):
// the env runners register under it, and algo.stop() ends exactly that session by naming it in a
// farewell. Under the trainer's shared worker id, ending one build's session would also end the
// gym session and every other build's.
#include <algorithm>
#include <string>

#include "_internal/learner/request_bound.hpp"
#include "rllib_patch.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"

namespace kx::rllib {

namespace {

// What RLlib itself tests before it makes an evaluation env runner group.
bool evaluates(py::handle algo_config) {
    return py::int_(algo_config.attr("evaluation_num_env_runners")).cast<long>() > 0 ||
           truthy(algo_config.attr("evaluation_interval"));
}

// Puts `base` into the evaluation overrides' env_config (RLlib merges it over the main env_config).
void set_eval_runner_base(py::handle algo_config, long base) {
    py::object overrides = algo_config.attr("evaluation_config");
    py::object algo_config_cls = global(ALGORITHM_CONFIG_MODULE, ALGORITHM_CONFIG_CLASS);
    if (is_instance(overrides, algo_config_cls)) {
        py::dict env_config = new_dict(overrides.attr("env_config"));
        env_config[EVAL_RUNNER_BASE_KEY] = base;
        overrides.attr("env_config") = env_config;
        return;
    }
    py::dict merged = overrides.is_none() ? py::dict() : new_dict(overrides);
    py::object user_env_config = merged.attr("get")("env_config");
    py::dict env_config = user_env_config.is_none() ? py::dict() : new_dict(user_env_config);
    env_config[EVAL_RUNNER_BASE_KEY] = base;
    merged["env_config"] = env_config;
    algo_config.attr("evaluation_config") = merged;
}

// Builds whose session was opened in this process: numbers each build's own worker id.
long g_build_sessions = 0;

}  // namespace

py::str _map_to_shared_policy(py::object, py::args, py::kwargs) { return py::str(SHARED_POLICY_ID); }

bool serves_env(py::object env) {
    if (!PyUnicode_Check(env.ptr())) return false;
    if (truthy(g_module("rllib_hooks").attr("is_kestrix_env")(env))) return true;
    if (gym_hook_registry().contains(env)) return true;
    return g_module("registry").contains(env);
}

py::tuple open_vorel_envs(py::object config, py::object n) {
    py::object get = config.attr("get");
    py::object key = get(keys::API_KEY);
    if (key.is_none()) key = _api_key_here();
    py::object trainer = g_module("Trainer").attr("instance")(key);
    // The session request travels to the server as data: the key goes only in the handshake.
    py::dict session_config = new_dict(config);
    if (session_config.contains(keys::API_KEY)) PyDict_DelItemString(session_config.ptr(), keys::API_KEY);
    // This session's own worker id, written back into `config`: the env runners built from it
    // register under it, and the session can be ended alone.
    py::object base = get(wire::KEY_WORKER_ID);
    if (PyUnicode_Check(base.ptr())) {
        py::str own(base.cast<std::string>() + BUILD_WORKER_SEP + std::to_string(++g_build_sessions));
        session_config[wire::KEY_WORKER_ID] = own;
        config[py::str(wire::KEY_WORKER_ID)] = own;
    }
    // By position: (config, num_workers, num_env_runners, framework tag).
    py::object result;
    try {
        result = trainer.attr("open_session")(session_config, 1, n, wire::RAY_FRAMEWORK);
    } catch (py::error_already_set& e) {
        // The refusal's reason (the server's detail) is in the error's full message only; the build
        // raises it in its text, with what was asked.
        py::object full = getattr_or(e.value(), "full_message", py::none());
        py::object error_model = g_module("error_model");
        if (!e.matches(error_model.attr(kx::err::VorelException)) || !truthy(full)) throw;
        py::object error =
            error_model.attr(kx::err::TrainerSessionOpenError)(py::str(SESSION_REFUSED_TEXT).format(n, full));
        raise_with_context(error, e.value());
    }
    py::tuple values = py::module_::import("builtins").attr("tuple")(result);
    if (values.size() != 3)
        throw py::value_error("open_session gave " + std::to_string(values.size()) + " values, expected 3");
    return py::make_tuple(values[0], values[1], values[2]);
}

py::dict build_session_record(py::object config, py::object granted) {
    py::dict record;
    record[keys::URL] = config.attr("get")(keys::URL);
    record[wire::KEY_WORKER_ID] = config.attr("get")(wire::KEY_WORKER_ID);
    record[learner::keys::NUM_ENV_RUNNERS] = granted;
    return record;
}

void end_build_session(py::object record) {
    py::object get = record.attr("get");
    py::object worker_id = get(wire::KEY_WORKER_ID);
    if (worker_id.is_none()) return;
    // Bounded and never raised: stopping an algorithm does not fail because the server is gone.
    try {
        g_module("worker_relay")
            .attr("end_worker_session")(get(keys::URL), _api_key_here(), worker_id, SESSION_END_TIMEOUT);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        g_module("warn_news")(SESSION_NOT_ENDED_TEXT);
    }
    // The trainer's tally of held env runners is updated by end_worker_session itself.
}

py::object kestrix_build_algo(py::object algo_config, py::object token) {
    py::object decoded = g_module("KestrixConfig").attr("from_token")(token);
    py::object given = algo_config.attr("env");
    py::object env = given;
    // A config that an earlier build rewrote (here, or in the process that saved a checkpoint) holds
    // the tagged name: it is served again from its gym id, with this build's session.
    if (PyUnicode_Check(env.ptr()) && truthy(env.attr("endswith")(REGISTRATION_TAG))) {
        py::object bare = env[py::slice(0, -static_cast<py::ssize_t>(std::string(REGISTRATION_TAG).size()), 1)];
        if (g_module("registry").contains(bare) || gym_hook_registry().contains(bare)) env = bare;
    }
    if (!serves_env(env)) {
        // An env class, a creator registered with Tune before kestrix started, or no env at all: RLlib
        // makes these itself, so no session is opened and nothing is rewritten.
        g_module("patch_news")(py::str(LOCAL_ENV_TEXT) + py::repr(env));
        return py::none();
    }
    py::object env_config = algo_config.attr("env_config");
    py::object count = env_config.contains(keys::NUM_ENVS) ? py::object(env_config[keys::NUM_ENVS])
                                                           : py::object(algo_config.attr("num_envs_per_env_runner"));
    bool multi_agent = truthy(algo_config.attr("is_multi_agent"));
    // The single-agent config's own vectorize mode, for the registration (not for the session request).
    py::object mode = py::none();
    if (multi_agent) {
        // One multi-agent group per env runner: agent i is hosted environment i.
        env_config[keys::NUM_ENVS] = count;
        algo_config.attr("num_envs_per_env_runner") = 1;
    } else {
        // RLlib's single-agent env runner over one hosted vector env: every hosted environment is an
        // episode of its own, as with local environments, and the policy stays default_policy.
        mode = global("gymnasium", "VectorizeMode")(algo_config.attr("gym_env_vectorize_mode")).attr("value");
        if (mode.equal(py::str(ASYNC_MODE))) mode = py::str(SYNC_MODE);
        algo_config.attr("num_envs_per_env_runner") = count;
        algo_config.attr("gym_env_vectorize_mode") = VECTOR_ENTRY_POINT_MODE;
    }

    long asked = py::int_(algo_config.attr("num_env_runners")).cast<long>();
    long eval_runners = py::int_(algo_config.attr("evaluation_num_env_runners")).cast<long>();
    // An evaluation group of no remote env runners evaluates on its one runner in this process.
    long eval_slots = evaluates(algo_config) ? std::max(eval_runners, 1L) : 0;
    py::tuple opened = g_module("open_vorel_envs")(decoded, asked + 1 + eval_slots);
    long granted = py::int_(opened[2]).cast<long>();
    long training = std::max(granted - 1 - eval_slots, 0L);
    algo_config.attr("num_env_runners") = training;
    if (eval_slots > 0) set_eval_runner_base(algo_config, eval_runners > 0 ? training : training + 1);
    decoded[keys::SESSION_INFO] = opened[0];
    // The env runners run in Ray's worker processes: they take the trainer's time limit along.
    learner::stamp_request_timeout(decoded);
    if (!mode.is_none()) decoded[VECTORIZE_MODE_KEY] = mode;

    // The config keeps its env id: RLlib's env runners look it up in Tune's registry where they make their
    // environments, and there it names the creator of the tagged registration. Written into the config, the
    // tagged name would reach the algorithm's config and every checkpoint, which then restore nowhere else
    // ("Malformed environment ID"). Only a tagged id that an earlier rewrite left in a config is given back
    // its gym id.
    py::object name = g_module("untag_registered_env")(env, decoded);
    if (!name.equal(env)) g_module("rllib_hooks").attr("alias_rllib_env")(env, name);
    if (!env.equal(given)) {
        algo_config.attr("env") = env;
        py::object overrides = algo_config.attr("evaluation_config");
        if (PyDict_Check(overrides.ptr()) && overrides.contains("env") && py::object(overrides["env"]).equal(given))
            overrides["env"] = env;
    }

    // An env runner whose simulator is gone cannot be brought back by restarting it: it would fail
    // again at once, and RLlib would go on training on no samples without ever raising. Its error
    // reaches train() instead, unless the config asks for env runner failures to be ignored.
    if (!truthy(algo_config.attr("ignore_env_runner_failures"))) algo_config.attr("restart_failed_env_runners") = false;
    return build_session_record(decoded, opened[2]);
}

void define_build_hook(py::module_& m) {
    // Build hook.
    m.def("open_vorel_envs", &open_vorel_envs, py::arg("config"), py::arg("n"),
          "Open a training session of n env runners: (session answer, workers, env runners).");
    m.def("serves_env", &serves_env, py::arg("env"),
          "Whether kestrix serves this env name: registered through kestrix, or a gym id.");
    m.def("kestrix_build_algo", &kestrix_build_algo, py::arg("algo_config"), py::arg("token"),
          "Rewrite an algorithm config to one hosted env group per env runner, session opened; "
          "the session's record (None for an env RLlib makes itself).");
    m.def("build_session_record", &build_session_record, py::arg("config"), py::arg("granted"),
          "What ending a build's session needs: the server address, the session's worker id, its env runners.");
    m.def("end_build_session", &end_build_session, py::arg("record"),
          "End a build's session (bounded, never raises) and take its env runners off the trainer's tally.");
    m.def("_map_to_shared_policy", &_map_to_shared_policy, py::arg("agent_id"),
          "Policy mapping of single-agent configs: every hosted environment trains the one policy.");
}

}  // namespace kx::rllib
