// subproc.cpp: the SubprocVecEnv patch: every child steps a GymWorker that talks to one env runner of a session of its own.
//
// The factories that make_vec_env hands SubprocVecEnv are replaced by picklable ones (a module
// function of gym_worker bound to a plain configuration): Stable-Baselines3 still wraps each in its
// CloudpickleWrapper and starts its children as it always does, and each child builds its worker
// environment itself. Nothing holding a loop or a socket ever crosses a process boundary; the session
// is opened here, in the constructing process.
#include "sb3_patch.hpp"

#include "_internal/learner/worker_config.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

#include <algorithm>
#include <vector>

namespace kx::sb3 {

namespace keys = kx::learner::keys;

namespace {

// The free variables of a factory's closure, by name (empty cells left out).
py::dict closure_of(py::handle factory) {
    py::dict values;
    py::object cells = getattr_or(factory, "__closure__", py::none());
    py::object code = getattr_or(factory, "__code__", py::none());
    if (cells.is_none() || code.is_none()) return values;
    py::tuple names = code.attr("co_freevars");
    py::tuple tuple_cells = cells;
    for (size_t i = 0; i < std::min(py::len(names), py::len(tuple_cells)); ++i) {
        PyObject* content = PyCell_Get(tuple_cells[i].ptr());
        if (!content) {
            PyErr_Clear();  // an empty cell: the name has no value yet
            continue;
        }
        values[names[i]] = py::reinterpret_steal<py::object>(content);
    }
    return values;
}

py::object or_empty_dict(py::object value) { return value.is_none() ? py::object(py::dict()) : value; }

}  // namespace

py::tuple extract_env_meta(py::object factory) {
    py::object env_id = closure_of(factory).attr("get")(CLOSURE_ENV_ID);
    if (!PyUnicode_Check(env_id.ptr()) || !truthy(env_id)) return py::make_tuple(py::none(), py::none());
    py::object entry;
    try {
        entry = kx::global("gymnasium", "spec")(env_id).attr("entry_point");
    } catch (py::error_already_set& e) {
        if (!e.matches(kx::global("gymnasium.error", "Error"))) throw;
        return py::make_tuple(env_id, py::none());
    }
    if (PyCallable_Check(entry.ptr())) {
        py::object text = kx::global("kestrix._internal.learner.gym_patch", "entry_text")(entry);
        entry = text;
    } else if (!entry.is_none() && truthy(py::str(entry).attr("startswith")(GYMNASIUM_ENTRY_PREFIX))) {
        // A standard gymnasium id: the simulator has it, and an entry point would only meet its allow-list.
        entry = py::none();
    }
    return py::make_tuple(env_id, entry);
}

py::dict set_sb3_subproc_config(py::object config, py::object worker_index, py::object env_id,
                                py::object entry_point, py::object make_options) {
    py::dict worker = learner::new_dict(config);
    worker[keys::WORKER_INDEX] = worker_index;
    worker[keys::VECTOR_INDEX] = 0;
    if (!env_id.is_none()) worker[keys::ENV_ID] = env_id;
    if (!entry_point.is_none()) worker[keys::ENTRY_POINT] = entry_point;
    worker[keys::NUM_ENVS] = 1;
    worker[keys::OBSERVATION_SPACE] = py::none();
    worker[keys::ACTION_SPACE] = py::none();
    worker[keys::IS_VEC] = false;
    if (!make_options.is_none()) worker[keys::MAKE_OPTIONS] = make_options;
    return worker;
}

void patched_subproc_init(py::object self, py::object env_fns, py::args args, py::kwargs kwargs) {
    py::list factories(env_fns);
    py::object kept_init = g_module("_kept_subproc_init");
    // Factories that are not make_vec_env's for one registered id (a lambda around a local class, a
    // mix of ids) are served locally, as Stable-Baselines3 would serve them.
    std::vector<py::dict> closures;
    py::object env_id = py::none();
    for (py::handle factory : factories) {
        py::dict c = closure_of(factory);
        py::object id = c.attr("get")(CLOSURE_ENV_ID);
        if (!PyUnicode_Check(id.ptr()) || (!env_id.is_none() && !truthy(id.attr("__eq__")(env_id)))) {
            kept_init(self, env_fns, *args, **kwargs);
            return;
        }
        env_id = id;
        closures.push_back(c);
    }
    if (closures.empty()) {
        kept_init(self, env_fns, *args, **kwargs);
        return;
    }
    py::object entry_point = extract_env_meta(factories[0])[1];

    py::object config = g_module("_global_subproc_config");
    py::object api_key = config.attr("get")(keys::API_KEY);
    // This construction's own worker id: its runners 0..n-1 are this session's, whatever other vector
    // environments (or RLlib) use the same runner ids.
    long serial = g_module("_subproc_sessions").cast<long>() + 1;
    g_module.dict()["_subproc_sessions"] = serial;
    py::str worker_id(py::str(config.attr("get")(keys::WORKER_ID)).cast<std::string>() + SUBPROC_WORKER_SEP +
                      std::to_string(serial));
    py::dict request = learner::new_dict(config);
    request.attr("pop")(keys::API_KEY, py::none());  // the session request travels in a frame body
    request[keys::WORKER_ID] = worker_id;
    py::object trainer = g_module("Trainer").attr("instance")(api_key);
    py::tuple opened = py::tuple(
        trainer.attr("open_session")(request, 1, py::int_(static_cast<long>(closures.size())), SUBPROC_FRAMEWORK));
    if (py::len(opened) != 3) throw py::value_error("open_session returns three values");
    py::dict session = learner::new_dict(config);
    session[keys::WORKER_ID] = worker_id;
    session[keys::SESSION_INFO] = opened[0];
    session[keys::NUM_WORKERS] = opened[1];
    session[keys::NUM_ENV_RUNNERS] = opened[2];
    py::object granted = opened[2];
    if (!granted.is_none() && granted.cast<long>() < static_cast<long>(closures.size()))
        throw py::value_error(py::str(SUBPROC_TOO_FEW_RUNNERS).format(closures.size(), granted).cast<std::string>());

    py::object partial = kx::global("functools", "partial");
    py::object child_env = g_module("_subproc_env");
    py::object join = kx::global("os.path", "join");
    py::list workers;
    for (size_t i = 0; i < closures.size(); ++i) {
        py::object get = closures[i].attr("get");
        py::object rank = get(CLOSURE_RANK, py::int_(static_cast<long>(i)));
        py::object seed = get(CLOSURE_SEED);
        py::object monitor_dir = get(CLOSURE_MONITOR_DIR);
        py::object env_kwargs = get(CLOSURE_ENV_KWARGS);
        py::dict finish;
        finish["action_seed"] = seed.is_none() ? py::object(py::none()) : py::object(seed + rank);
        finish["monitor_dir"] = monitor_dir;
        finish["monitor_path"] = monitor_dir.is_none() ? py::object(py::none()) : join(monitor_dir, py::str(rank));
        finish["monitor_kwargs"] = or_empty_dict(get(CLOSURE_MONITOR_KWARGS));
        finish["wrapper_class"] = get(CLOSURE_WRAPPER_CLASS);
        finish["wrapper_kwargs"] = or_empty_dict(get(CLOSURE_WRAPPER_KWARGS));
        py::object make_options = truthy(env_kwargs) ? py::object(learner::new_dict(env_kwargs)) : py::object(py::none());
        py::dict worker_config = set_sb3_subproc_config(session, py::int_(static_cast<long>(i)), env_id, entry_point,
                                                        make_options);
        workers.append(partial(child_env, worker_config, finish));
    }
    kept_init(self, workers, *args, **kwargs);
}

void patch_subproc_vec_env(py::object config) {
    if (truthy(g_module("_IS_S3B_SUBPROCE_VEC_ENV_PATCHED"))) return;
    py::object module = py::module_::import("stable_baselines3.common.vec_env.subproc_vec_env");
    py::module_::import("gymnasium");
    py::object child_env = py::module_::import("kestrix._internal.learner.proc.gym_worker").attr("_subproc_env");
    py::object trainer = py::module_::import("kestrix._internal.learner.trainer_session").attr("Trainer");
    py::object cls = module.attr("SubprocVecEnv");
    py::object kept = cls.attr("__init__");
    g_module.dict()["_subproc_env"] = child_env;
    g_module.dict()["Trainer"] = trainer;
    g_module.dict()["_kept_subproc_init"] = kept;
    g_module.dict()["_global_subproc_config"] = config;
    keep_member(cls, "__init__");
    kx::def_method(cls, "__init__", &patched_subproc_init, py::arg("env_fns"));
    g_module.dict()["_IS_S3B_SUBPROCE_VEC_ENV_PATCHED"] = true;
}

}  // namespace kx::sb3
