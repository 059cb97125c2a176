// register.cpp: the registration hook: ids that training code registers are made through the gateway.
#include "_internal/learner/worker_config.hpp"
#include "_internal/wire.hpp"
#include "gym_patch.hpp"
#include "runtime/objects.hpp"
#include "runtime/pyclass.hpp"

namespace kx::gym_patch {

namespace {

bool starts_with(py::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

// gymnasium's own register, as it was before the hook (also while the hook is installed).
py::object original_register() {
    py::object kept = g_module("_ORIGINAL_GYM_REGISTER");
    return kept.is_none() ? g_module("gym_registration").attr("register") : kept;
}

}  // namespace

py::object entry_text(py::handle entry_point) {
    if (!PyCallable_Check(entry_point.ptr())) return py::reinterpret_borrow<py::object>(entry_point);
    py::object module = getattr_or(entry_point, "__module__", py::none());
    py::object name = getattr_or(entry_point, "__name__", py::none());
    if (module.is_none() || name.is_none()) return py::none();
    // gymnasium imports the module and reads one attribute of it: a lambda, a nested or a local
    // class or function has no name there.
    py::object qualname = getattr_or(entry_point, "__qualname__", name);
    if (!qualname.equal(name) || starts_with(name, "<")) return py::none();
    return py::str(module) + py::str(ENTRY_SEPARATOR) + py::str(name);
}

py::object given_entry_point(py::handle entry_point) {
    py::object given = py::reinterpret_borrow<py::object>(entry_point);
    int k = PyObject_IsInstance(given.ptr(), kx::global("functools", "partial").ptr());
    if (k < 0) throw py::error_already_set();
    if (k == 1 && py::object(given.attr("func")).is(g_module("_forward_entry_point")))
        return py::tuple(given.attr("args"))[1];
    return given;
}

namespace {

// The ids gymnasium registers when it is imported: the literal ids of the register calls of its
// envs package, read from its source once. gymnasium's registry does not record who registered an
// id, and by the time kestrix starts the packages imported before it have registered theirs beside
// gymnasium's, some with gymnasium's own entry points. Empty when the source cannot be read: every
// id then travels with its entry point, which a simulator that knows the id never uses.
py::object gymnasium_ids() {
    py::object cached = g_module("_gymnasium_ids");
    if (!cached.is_none()) return cached;
    py::set ids;
    try {
        py::object ast = py::module_::import("ast");
        py::object origin = kx::global("importlib.util", "find_spec")(GYMNASIUM_IDS_MODULE).attr("origin");
        py::object source = kx::global("pathlib", "Path")(origin).attr("read_text")(py::arg("encoding") = "utf-8");
        for (py::handle node : ast.attr("walk")(ast.attr("parse")(source))) {
            if (!py::isinstance(node, ast.attr("Call"))) continue;
            if (!py::str("register").equal(getattr_or(node.attr("func"), "id", py::none()))) continue;
            py::list given(node.attr("args"));
            for (py::handle keyword : node.attr("keywords"))
                if (py::str("id").equal(keyword.attr("arg"))) given.insert(0, keyword.attr("value"));
            if (py::len(given) == 0 || !py::isinstance(given[0], ast.attr("Constant"))) continue;
            py::object id = given[0].attr("value");
            if (PyUnicode_Check(id.ptr())) ids.add(id);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        ids = py::set();
    }
    py::object frozen = py::reinterpret_steal<py::object>(PyFrozenSet_New(ids.ptr()));
    if (!frozen) throw py::error_already_set();
    g_module.dict()["_gymnasium_ids"] = frozen;
    return frozen;
}

// gymnasium's own id, as gymnasium ships it: every simulator's registry has it.
bool gymnasium_ships(py::handle id, py::handle text) {
    py::tuple parts = py::str(text).attr("partition")(ENTRY_SEPARATOR);
    py::str module(parts[0]);
    bool own_code =
        module.equal(py::str(GYMNASIUM_PACKAGE)) || starts_with(module, (std::string(GYMNASIUM_PACKAGE) + ".").c_str());
    return own_code && PySequence_Contains(gymnasium_ids().ptr(), id.ptr()) == 1;
}

}  // namespace

Registration registration_of(py::handle id) {
    py::object hooked = g_module("_global_kestrix_registry").attr("get")(id);
    if (!hooked.is_none()) return {Registration::Travels, hooked};
    py::object env_spec = PyUnicode_Check(id.ptr()) ? g_module("registry").attr("get")(id) : py::object(py::none());
    // Unknown here (the simulator's own id, a "module:Id" for it to import), or an EnvSpec without
    // an entry point (gymnasium raises its own error): the id alone.
    if (env_spec.is_none() || py::object(env_spec.attr(wire::SPEC_ENTRY_POINT)).is_none()) return {};
    py::object text = entry_text(given_entry_point(env_spec.attr(wire::SPEC_ENTRY_POINT)));
    if (text.is_none()) return {Registration::Unservable, py::none()};
    if (gymnasium_ships(id, text)) return {};
    return {Registration::Travels, text};
}

py::object registered_entry_point(py::object id) { return registration_of(id).entry; }

bool vector_entry_registered_here(py::handle env_spec) {
    py::object vector_entry = getattr_or(env_spec, wire::SPEC_VECTOR_ENTRY_POINT, py::none());
    if (vector_entry.is_none()) return false;
    py::object text = entry_text(given_entry_point(vector_entry));
    return text.is_none() || !gymnasium_ships(env_spec.attr("id"), text);
}

py::object register_hook(py::object id, py::object entry_point, py::kwargs fields) {
    kestrix_register(id, entry_point, g_module("_global_session_config"), fields);
    return py::none();
}

void kestrix_register(py::object env_id, py::object entry_point, py::object, py::kwargs fields) {
    py::object text = entry_point.is_none() ? py::object(py::none()) : entry_text(entry_point);
    // Served locally, exactly as gymnasium would: RLlib's helper ids, registrations without an entry
    // point (gymnasium's own checks answer them) and callables without an importable name.
    if (!PyUnicode_Check(env_id.ptr()) || starts_with(env_id, RLLIB_ID_PREFIX) || text.is_none()) {
        original_register()(env_id, py::arg("entry_point") = entry_point, **fields);
        return;
    }
    // gymnasium's own register builds the EnvSpec, so every field it knows (max_episode_steps, kwargs,
    // vector_entry_point, ...) keeps its meaning; only the entry point forwards to the gateway.
    py::object forward = kx::global("functools", "partial")(g_module("_forward_entry_point"), env_id, entry_point);
    original_register()(env_id, py::arg("entry_point") = forward, **fields);
    g_module("_global_kestrix_registry")[env_id] = text;
}

py::object forward_entry_point(py::object env_id, py::object original, py::kwargs kwargs) {
    bool served = truthy(g_module("_IS_GYM_PATCHED")) && !g_module("_global_session_request").is_none() &&
                  PySequence_Contains(g_module("_global_kestrix_registry").ptr(), env_id.ptr()) == 1 &&
                  !made_here(env_id);
    if (served) return gateway_entry_point(env_id, kwargs);
    // Detached (or the id's entry was dropped): the registered entry point makes the environment
    // locally, as if the hook had never been there.
    py::object creator = original;
    if (PyUnicode_Check(original.ptr())) creator = g_module("gym_registration").attr("load_env_creator")(original);
    return creator(**kwargs);
}

py::object gateway_entry_point(py::object env_id, py::kwargs kwargs) {
    // gymnasium's make here called this entry point with the EnvSpec's kwargs merged in, and wraps what it
    // returns in the checker, OrderEnforcing, TimeLimit and the additional wrappers itself: the simulator
    // makes the environment alone, whatever its own registry holds of the id.
    py::dict options = learner::new_dict(kwargs);
    py::object env_spec = g_module("registry").attr("get")(env_id);
    if (!env_spec.is_none()) options[wire::MAKE_SPEC_OPTION] = spec_option(env_spec, env_spec, true);
    py::dict kw;
    if (py::len(options) > 0) kw[MAKE_OPTION_KEYWORD] = options;
    kw[ENTRY_POINT_KEYWORD] = g_module("_global_kestrix_registry")[env_id];
    return make_on_pool(
        [&](py::object pool) { return g_module("ThreadEnvManager")(pool).attr("create_gym_env")(env_id, **kw); });
}

void define_register(py::module_& m) {
    m.def("_register_hook", &register_hook, py::arg("id"), py::arg("entry_point") = py::none(),
          "gym.register: the id is registered with gymnasium and made through the gateway.");
    m.def("_kestrix_register", &kestrix_register, py::arg("env_id"), py::arg("entry_point"), py::arg("config"),
          "Register env_id with gymnasium under a forwarding entry point and remember its entry text.");
    m.def("_forward_entry_point", &forward_entry_point, py::arg("env_id"), py::arg("original"),
          "The entry point of a hooked id: the gateway while patched, the registered entry point otherwise.");
    m.def("_registered_entry_point", &registered_entry_point, py::arg("id"),
          "The entry point that travels with a remote make of id; None when there is none.");
    m.def("entry_text", &entry_text, py::arg("entry_point"),
          "'module:name' of a callable entry point, a text one unchanged; None for a callable without those names.");
    m.def("gateway_entry_point", &gateway_entry_point, py::arg("env_id"),
          "A gateway environment of a hooked id, made with the call's keyword arguments.");
}

}  // namespace kx::gym_patch
