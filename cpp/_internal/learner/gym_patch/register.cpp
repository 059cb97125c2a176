// register.cpp: the registration hook: ids that training code registers are made through the gateway.
#include "_internal/learner/worker_config.hpp"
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
    return py::str(module) + py::str(ENTRY_SEPARATOR) + py::str(name);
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
    py::dict kw;
    if (py::len(kwargs) > 0) kw[MAKE_OPTION_KEYWORD] = learner::new_dict(kwargs);
    kw[ENTRY_POINT_KEYWORD] = g_module("_global_kestrix_registry")[env_id];
    py::object manager = g_module("ThreadEnvManager")(gateway_pool());
    return manager.attr("create_gym_env")(env_id, **kw);
}

void define_register(py::module_& m) {
    m.def("_register_hook", &register_hook, py::arg("id"), py::arg("entry_point") = py::none(),
          "gym.register: the id is registered with gymnasium and made through the gateway.");
    m.def("_kestrix_register", &kestrix_register, py::arg("env_id"), py::arg("entry_point"), py::arg("config"),
          "Register env_id with gymnasium under a forwarding entry point and remember its entry text.");
    m.def("_forward_entry_point", &forward_entry_point, py::arg("env_id"), py::arg("original"),
          "The entry point of a hooked id: the gateway while patched, the registered entry point otherwise.");
    m.def("entry_text", &entry_text, py::arg("entry_point"),
          "'module:name' of a callable entry point, a text one unchanged; None for a callable without those names.");
    m.def("gateway_entry_point", &gateway_entry_point, py::arg("env_id"),
          "A gateway environment of a hooked id, made with the call's keyword arguments.");
}

}  // namespace kx::gym_patch
