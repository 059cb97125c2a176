// vector.cpp: what gym.make_vec returns for a remote id: a gymnasium VectorEnv, as gymnasium's own make_vec does.
//
// Two shapes, chosen by gymnasium's own arguments:
// - The env runner's vector environment (one remote group, one request per vector step) when the call
//   asks for nothing that a remote vector make cannot carry: no env kwargs, no wrappers, no
//   vector_kwargs, and the mode unset or "vector_entry_point". It is presented through
//   RemoteVectorEnv, a VectorEnv with the single spaces and the autoreset metadata; for an id without
//   a vector entry point, whose make_vec is a SyncVectorEnv locally, through RemoteSyncVectorEnv, which
//   adds that class's get_attr, set_attr and call for what the trainer holds of the sub-environments.
// - Otherwise (an id registered in this process among them) a SyncVectorEnv of remote single environments, each made by
// the patched gym.make (so
//   the env kwargs travel as make options) and wrapped by the caller's wrappers, as gymnasium's
//   "sync" mode builds it.
// "async" would fork local processes that hold no connection of their own: it is refused, as is any
// combination gymnasium itself refuses. Nothing asked for is ever dropped silently.
#include "_internal/learner/worker_config.hpp"
#include "gym_patch.hpp"
#include "runtime/errors.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::gym_patch {

namespace {

constexpr const char* MODE_KEYWORD = "vectorization_mode";
constexpr const char* VECTOR_KWARGS_KEYWORD = "vector_kwargs";
constexpr const char* WRAPPERS_KEYWORD = "wrappers";
constexpr const char* MODE_SYNC = "sync";
constexpr const char* MODE_ASYNC = "async";
constexpr const char* MODE_ENTRY_POINT = "vector_entry_point";
constexpr const char* ASYNC_REFUSED =
    "vectorization_mode='async' is not served for remote environments: its subprocesses would hold no connection "
    "of their own. Use 'sync' (each sub-environment remote, stepped from this process) or leave the mode unset "
    "(the env runner's own vector environment).";
constexpr const char* ENTRY_POINT_REFUSED =
    "vectorization_mode='vector_entry_point' of a remote environment takes no env kwargs, wrappers or "
    "vector_kwargs (the env runner builds the vector environment from the id alone): use 'sync' for those.";

// What gym.make_vec with the mode unset gives for an id without a vector entry point is, locally, a
// SyncVectorEnv, whose get_attr, set_attr and call reach each sub-environment. The runner's vector
// environment served whole answers what the trainer holds of its sub-environments (SUB_ATTRS); the rest
// stays on the simulator and is refused, saying so and what to do instead.
constexpr const char* SUB_ATTRS[] = {"spec", "observation_space", "action_space", "metadata", "render_mode"};
constexpr const char* SUB_NOT_READ =
    "{0!r} of the sub-environments of a vector environment its env runner serves whole stays on the simulator: "
    "the trainer holds their spec, observation_space, action_space, metadata and render_mode. "
    "gym.make_vec(id, num_envs=n, vectorization_mode=\"sync\") holds a proxy of each sub-environment here, which "
    "also answers the attributes of the wrappers gym.make adds";
constexpr const char* SUB_NOT_CALLED =
    "call({0!r}) of a vector environment its env runner serves whole cannot be carried out: the sub-environments' "
    "methods run on the simulator, where only reset, step and close reach them; the trainer holds their spec, "
    "observation_space, action_space, metadata and render_mode";
constexpr const char* SUB_NOT_WRITTEN =
    "set_attr({0!r}) of a vector environment its env runner serves whole cannot be carried out: its "
    "sub-environments, with the wrappers gym.make adds to them, run on the simulator, which this write does not "
    "reach (it would change nothing there). Give the value to the make instead (gym.make_vec(id, num_envs=n, "
    "{0}=...) reaches each sub-environment's constructor when it takes that argument, and reset(options={{...}}) "
    "reaches its reset; a step limit is gym.make_vec(id, num_envs=n, max_episode_steps=N)), or register an id "
    "whose entry point makes the environment with it (gym.register(id, entry_point=\"my_module:make_env\"), "
    "imported on the simulator when its KESTRIX_ALLOWED_ENTRY_POINTS admits the module)";

py::object spaces() { return g_module("gym_spaces"); }

bool is(py::handle space, const char* cls) {
    int k = PyObject_IsInstance(space.ptr(), spaces().attr(cls).ptr());
    if (k < 0) throw py::error_already_set();
    return k == 1;
}

// The single space whose batch of n is `space` (gymnasium's batch_space run backwards), for the
// spaces batch_space builds; raises ValueError for anything else.
py::object unbatch(py::handle space, Py_ssize_t n) {
    py::object s = spaces();
    if (is(space, "Box")) {
        py::tuple shape = space.attr("shape");
        if (py::len(shape) < 1 || shape[0].cast<Py_ssize_t>() != n) throw py::value_error("batch size differs");
        return s.attr("Box")(space.attr("low")[py::int_(0)], space.attr("high")[py::int_(0)],
                             py::arg("dtype") = space.attr("dtype"));
    }
    if (is(space, "MultiDiscrete")) {
        py::object nvec = space.attr("nvec"), start = space.attr("start");
        if (py::len(nvec) != static_cast<size_t>(n)) throw py::value_error("batch size differs");
        if (py::int_(nvec.attr("ndim")).cast<int>() == 1)
            return s.attr("Discrete")(py::int_(nvec[py::int_(0)]), py::arg("start") = py::int_(start[py::int_(0)]));
        return s.attr("MultiDiscrete")(nvec[py::int_(0)], py::arg("dtype") = space.attr("dtype"),
                                       py::arg("start") = start[py::int_(0)]);
    }
    if (is(space, "MultiBinary")) {
        py::tuple shape = space.attr("shape");
        if (py::len(shape) < 2 || shape[0].cast<Py_ssize_t>() != n) throw py::value_error("batch size differs");
        py::object rest = shape[py::slice(1, static_cast<Py_ssize_t>(py::len(shape)), 1)];
        return s.attr("MultiBinary")(py::len(rest) == 1 ? py::object(rest[py::int_(0)]) : rest);
    }
    if (is(space, "Dict")) {
        py::dict members;
        py::object sub = space.attr("spaces");
        for (py::handle key : sub) members[key] = unbatch(sub[key], n);
        return s.attr("Dict")(members);
    }
    if (is(space, "Tuple")) {
        py::list members;
        for (py::handle sub : space.attr("spaces")) members.append(unbatch(sub, n));
        return s.attr("Tuple")(py::tuple(members));
    }
    throw py::value_error("no single space is known for " + py::repr(space).cast<std::string>());
}

// unbatch, checked: batching the single space again must give the vector space back.
py::object single_space(py::handle space, Py_ssize_t n) {
    py::object single = unbatch(space, n);
    py::object again = g_module("batch_space")(single, n);
    if (!truthy(again.attr("__eq__")(space))) throw py::value_error("the vector space is not a batch of one space");
    return single;
}

// gymnasium's VectorizeMode value text of `mode` (None stays None); an unknown mode raises
// gymnasium's own ValueError.
py::object mode_text(py::handle mode) {
    if (mode.is_none()) return py::none();
    py::object modes = g_module("gym_registration").attr("VectorizeMode");
    return modes(mode).attr("value");
}

bool equals(py::handle text, const char* value) {
    return PyUnicode_Check(text.ptr()) && text.cast<std::string>() == value;
}

// The EnvSpec gymnasium's make_vec records on its result: the id's EnvSpec, its kwargs as the make used
// them plus num_envs (when not 1), the mode and the vectorizer's options.
void record_spec(py::handle env, py::handle id, py::dict env_kwargs, py::handle num_envs, const char* mode,
                 py::handle vector_kwargs, py::handle wrappers) {
    // A "module:Id" is described by the Id its module registers, as gymnasium's make_vec describes it.
    py::object env_id = resolved_id(id);
    py::object env_spec = g_module("registry").attr("get")(env_id);
    py::dict kwargs = learner::new_dict(env_kwargs);
    // gymnasium's make_vec hands a vector entry point the EnvSpec's step limit as a keyword, and records it.
    py::object steps = env_spec.is_none() ? py::object(py::none()) : env_spec.attr(wire::SPEC_MAX_EPISODE_STEPS);
    if (equals(py::str(mode), MODE_ENTRY_POINT) && !steps.is_none() && !kwargs.contains(wire::SPEC_MAX_EPISODE_STEPS))
        kwargs[wire::SPEC_MAX_EPISODE_STEPS] = steps;
    if (!py::reinterpret_borrow<py::object>(num_envs).equal(py::int_(1))) kwargs["num_envs"] = num_envs;
    kwargs[MODE_KEYWORD] = mode;
    if (truthy(vector_kwargs)) kwargs[VECTOR_KWARGS_KEYWORD] = vector_kwargs;
    if (truthy(wrappers)) kwargs[WRAPPERS_KEYWORD] = wrappers;
    if (env_spec.is_none()) {
        env_spec = g_module("EnvSpec")(py::arg("id") = env_id, py::arg(wire::SPEC_KWARGS) = kwargs);
    } else {
        env_spec = kx::global("dataclasses", "replace")(env_spec, py::arg(wire::SPEC_KWARGS) = kwargs);
    }
    py::setattr(env.attr("unwrapped"), "spec", env_spec);
}

}  // namespace

py::object make_wrapped_single(py::object id, py::object wrappers, py::kwargs kwargs) {
    py::object env = g_module("custom_make")(id, **kwargs);
    if (!wrappers.is_none()) {
        for (py::handle wrapper : wrappers) env = wrapper(env);
    }
    return env;
}

void refuse_unserved_vector(py::dict kwargs) {
    py::object mode = mode_text(kwargs.attr("get")(MODE_KEYWORD));
    if (equals(mode, MODE_ASYNC)) kx::raise(PyExc_ValueError, ASYNC_REFUSED);
    bool asks_more = false;
    for (auto item : kwargs) {
        std::string key = py::str(item.first).cast<std::string>();
        if (key == MODE_KEYWORD) continue;
        if ((key == VECTOR_KWARGS_KEYWORD || key == WRAPPERS_KEYWORD) && !truthy(item.second)) continue;
        asks_more = true;
    }
    if (equals(mode, MODE_ENTRY_POINT) && asks_more)
        kx::raise(g_module("gym_error").attr("Error"), ENTRY_POINT_REFUSED);
}

void refuse_as_gymnasium(py::object id, py::object num_envs, py::dict kwargs) {
    // gymnasium's make_vec takes an unset mode as the id's vector entry point when its EnvSpec names
    // one, and then refuses wrappers and vector_kwargs before it makes anything: its own make_vec
    // raises its own error here, as it would without kestrix.
    if (!kwargs.attr("get")(MODE_KEYWORD).is_none()) return;
    if (!truthy(kwargs.attr("get")(WRAPPERS_KEYWORD)) && !truthy(kwargs.attr("get")(VECTOR_KWARGS_KEYWORD))) return;
    py::object env_spec = g_module("registry").attr("get")(id);
    if (env_spec.is_none() || getattr_or(env_spec, wire::SPEC_VECTOR_ENTRY_POINT, py::none()).is_none()) return;
    py::object local = g_module("_ORIGINAL_GYM_MAKE_VEC");
    if (!truthy(local)) return;
    // A gymnasium that no longer refuses made a local vector environment: closed again, and the call
    // goes on to be served remotely.
    make_locally(local, id, py::make_tuple(num_envs), kwargs).attr("close")();
}

namespace {

py::object sync_vector(py::object id, py::object num_envs, py::dict env_kwargs, py::object vector_kwargs,
                       py::object wrappers) {
    py::list fns;
    py::object partial = kx::global("functools", "partial");
    // As gymnasium's make_vec makes them: from the EnvSpec it looked up once (no lookup, no warning, per
    // sub-environment).
    py::object env_spec = g_module("registry").attr("get")(id);
    py::object made = env_spec.is_none() ? id : env_spec;
    for (Py_ssize_t i = 0, n = num_envs.cast<Py_ssize_t>(); i < n; ++i)
        fns.append(partial(g_module("_make_wrapped_single"), made, wrappers, **env_kwargs));
    py::dict vk = vector_kwargs.is_none() ? py::dict() : learner::new_dict(vector_kwargs);
    py::object env = g_module("gym_vector").attr("SyncVectorEnv")(fns, **vk);
    record_spec(env, id, env_kwargs, num_envs, MODE_SYNC, vector_kwargs, wrappers);
    return env;
}

}  // namespace

py::object remote_make_vec(py::object id, py::object num_envs, py::dict env_kwargs, py::object entry) {
    refuse_unserved_vector(env_kwargs);
    py::object mode = mode_text(env_kwargs.attr("pop")(MODE_KEYWORD, py::none()));
    py::object vector_kwargs = env_kwargs.attr("pop")(VECTOR_KWARGS_KEYWORD, py::none());
    py::object wrappers = env_kwargs.attr("pop")(WRAPPERS_KEYWORD, py::none());
    // An id registered here has no vector entry point and its EnvSpec lives only here: gymnasium's
    // make_vec vectorises it "sync", and only single makes carry its EnvSpec to the simulator.
    bool registered_here = !entry.is_none() && !equals(mode, MODE_ENTRY_POINT);
    if (equals(mode, MODE_SYNC) || registered_here || py::len(env_kwargs) > 0 || truthy(wrappers) ||
        truthy(vector_kwargs))
        return sync_vector(id, num_envs, env_kwargs, vector_kwargs, wrappers);
    py::object group = make_on_pool([&](py::object pool) {
        py::object manager = g_module("ThreadEnvManager")(pool);
        return entry.is_none() ? manager.attr("create_gym_env")(id, num_envs)
                               : manager.attr("create_gym_env")(id, num_envs, py::arg(ENTRY_POINT_KEYWORD) = entry);
    });
    // Locally the mode unset is the id's vector entry point when it has one, else a SyncVectorEnv.
    py::object env_spec = g_module("registry").attr("get")(resolved_id(id));
    bool sync_locally = mode.is_none() && (env_spec.is_none() ||
                                           getattr_or(env_spec, wire::SPEC_VECTOR_ENTRY_POINT, py::none()).is_none());
    py::object env;
    try {
        env = g_module(sync_locally ? "RemoteSyncVectorEnv" : "RemoteVectorEnv")(group);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        // Spaces that name no single space: the sub-environments are made one by one instead.
        group.attr("close")();
        return sync_vector(id, num_envs, env_kwargs, vector_kwargs, wrappers);
    }
    // Recorded as the local make_vec records it: a SyncVectorEnv's EnvSpec names the sync mode.
    record_spec(env, id, env_kwargs, num_envs, sync_locally ? MODE_SYNC : MODE_ENTRY_POINT, py::none(), py::none());
    return env;
}

// --- RemoteVectorEnv ------------------------------------------------------------------------------

namespace {

void remote_vector_init(py::object self, py::object group) {
    Py_ssize_t n = py::int_(group.attr("num_envs")).cast<Py_ssize_t>();
    self.attr("env") = group;
    self.attr("num_envs") = n;
    self.attr("observation_space") = group.attr("observation_space");
    self.attr("action_space") = group.attr("action_space");
    self.attr("single_observation_space") = single_space(group.attr("observation_space"), n);
    self.attr("single_action_space") = single_space(group.attr("action_space"), n);
    // gymnasium's vector environments, the ones a runner's make_vec builds among them, reset a
    // finished sub-environment on the step after the one that ended it.
    py::dict metadata;
    metadata["autoreset_mode"] = g_module("gym_vector").attr("AutoresetMode").attr("NEXT_STEP");
    metadata["render_modes"] = py::list();
    self.attr("metadata") = metadata;
    self.attr("render_mode") = py::none();
    self.attr("closed") = false;
}

py::object remote_vector_step(py::object self, py::object actions) { return self.attr("env").attr("step")(actions); }

py::object remote_vector_reset(py::object self, py::object seed, py::object options) {
    // The seed reaches the vector environment itself on the simulator, whose own reset seeds its np_random as
    // locally (a CartPoleVectorEnv's, which its sub-environments draw from) or leaves it be (a SyncVectorEnv's).
    return self.attr("env").attr("reset")(py::arg("seed") = seed, py::arg("options") = options);
}

// The vector environment's np_random (VectorEnv's _np_random and _np_random_seed, which its np_random and
// np_random_seed read) is the env runner's vector environment's own: its group's proxy follows it.
py::object remote_vector_generator(py::object self) { return self.attr("env").attr("_np_random"); }
void set_remote_vector_generator(py::object self, py::object value) {
    py::setattr(self.attr("env"), "_np_random", value);
}
py::object remote_vector_seed(py::object self) { return self.attr("env").attr("_np_random_seed"); }
void set_remote_vector_seed(py::object self, py::object value) {
    py::setattr(self.attr("env"), "_np_random_seed", value);
}

void remote_vector_close_extras(py::object self, py::kwargs) { self.attr("env").attr("close")(); }

bool answered(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    for (const char* attr : SUB_ATTRS) {
        if (PyUnicode_CompareWithASCIIString(name.ptr(), attr) == 0) return true;
    }
    return false;
}

[[noreturn]] void refuse_sub(const char* text, py::handle name) {
    py::object exc =
        py::reinterpret_borrow<py::object>(PyExc_AttributeError)(py::str(text).format(name), py::arg("name") = name);
    PyErr_SetObject(PyExc_AttributeError, exc.ptr());
    throw py::error_already_set();
}

// A sub-environment's `name` of SUB_ATTRS, as a local one made by gym.make answers it.
py::object sub_attr(py::object self, py::handle name) {
    std::string n = py::str(name).cast<std::string>();
    if (n == "observation_space") return self.attr("single_observation_space");
    if (n == "action_space") return self.attr("single_action_space");
    if (n == "render_mode") return py::none();
    if (n == "metadata") return learner::new_dict(getattr_or(self.attr("env"), "metadata", py::dict()));
    // The vector make's EnvSpec without what only the vector make takes: a sub-environment's.
    py::object vector_spec = self.attr("spec");
    if (vector_spec.is_none()) return vector_spec;
    py::dict kwargs = learner::new_dict(getattr_or(vector_spec, wire::SPEC_KWARGS, py::dict()));
    for (const char* key : {"num_envs", MODE_KEYWORD, VECTOR_KWARGS_KEYWORD, WRAPPERS_KEYWORD})
        kwargs.attr("pop")(key, py::none());
    return kx::global("dataclasses", "replace")(vector_spec, py::arg(wire::SPEC_KWARGS) = kwargs);
}

py::tuple remote_get_attr(py::object self, py::object name) {
    if (!answered(name)) refuse_sub(SUB_NOT_READ, name);
    Py_ssize_t n = py::int_(self.attr("num_envs")).cast<Py_ssize_t>();
    py::tuple out(n);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = sub_attr(self, name);
    return out;
}

py::tuple remote_call(py::object self, py::object name, py::args, py::kwargs) {
    if (!answered(name)) refuse_sub(SUB_NOT_CALLED, name);
    return remote_get_attr(self, name);
}

[[noreturn]] void remote_set_attr(py::object, py::object name, py::object) { refuse_sub(SUB_NOT_WRITTEN, name); }

// A SyncVectorEnv's np_random and np_random_seed are its sub-environments' (get_attr's): they stay on the simulator.
[[noreturn]] void refuse_sub_generator(py::object) { refuse_sub(SUB_NOT_READ, py::str("np_random")); }
[[noreturn]] void refuse_sub_seed(py::object) { refuse_sub(SUB_NOT_READ, py::str("np_random_seed")); }

}  // namespace

void define_remote_vector_env(py::module_& m) {
    py::object base = g_module("gym_vector").attr("VectorEnv");
    py::object cls = kx::make_class("RemoteVectorEnv", m.attr("__name__"), py::make_tuple(base));
    cls.attr("__doc__") = "An env runner's vector environment, as a gymnasium VectorEnv.";
    for (const char* inherited : {"step", "reset", "close_extras"}) py::setattr(cls, inherited, py::none());
    kx::def_method(cls, "__init__", &remote_vector_init, py::arg("group"));
    kx::def_method(cls, "step", &remote_vector_step, py::arg("actions"), "Step every sub-environment remotely.");
    kx::def_method(cls, "reset", &remote_vector_reset, py::kw_only(), py::arg("seed") = py::none(),
                   py::arg("options") = py::none(), "Reset every sub-environment remotely.");
    kx::def_method(cls, "close_extras", &remote_vector_close_extras, "Close the remote vector environment.");
    kx::def_property(cls, "_np_random", &remote_vector_generator, &set_remote_vector_generator,
                     "The remote vector environment's generator, following its own (np_random reads it).");
    kx::def_property(cls, "_np_random_seed", &remote_vector_seed, &set_remote_vector_seed,
                     "The seed of the remote vector environment's generator (np_random_seed).");
    m.attr("RemoteVectorEnv") = cls;

    py::object sync = kx::make_class("RemoteSyncVectorEnv", m.attr("__name__"), py::make_tuple(cls));
    sync.attr("__doc__") =
        "An env runner's vector environment where gym.make_vec makes a SyncVectorEnv locally: with its get_attr, "
        "set_attr and call.";
    kx::def_method(sync, "get_attr", &remote_get_attr, py::arg("name"),
                   "The sub-environments' spec, spaces, metadata or render_mode; the rest stays on the simulator.");
    kx::def_method(sync, "call", &remote_call, py::arg("name"),
                   "As get_attr for what the trainer holds; the sub-environments' methods are refused.");
    kx::def_method(sync, "set_attr", &remote_set_attr, py::arg("name"), py::arg("values"),
                   "Refused: the sub-environments run on the simulator, which the write would not reach.");
    kx::def_property(sync, "np_random", &refuse_sub_generator,
                     "Refused: the sub-environments' generators (a SyncVectorEnv's np_random) stay on the simulator.");
    kx::def_property(sync, "np_random_seed", &refuse_sub_seed,
                     "Refused: the sub-environments' seeds (a SyncVectorEnv's np_random_seed) stay on the simulator.");
    m.attr("RemoteSyncVectorEnv") = sync;
}

}  // namespace kx::gym_patch
