// unwrapped_view.hpp: env.unwrapped of a remote environment's proxy: the environment itself, whose EnvSpec is the
// minimal one gymnasium's make gives it, everything else read, written and called on the proxy.
//
// gymnasium's make gives the environment itself a minimal EnvSpec (no step limit, order_enforce False, the checker
// disabled, no additional wrappers), and each wrapper it adds reports its own part on top: env.spec reads the full
// EnvSpec and env.unwrapped.spec the minimal one, and training code reads either (a step limit from env.spec, an id
// or kwargs from the environment itself). The proxy a make described stands for the environment and the make's
// wrappers at once (made_wrappers.hpp), and its spec is the full one. Its unwrapped is a view of it, made once: the
// view reads the minimal EnvSpec, and sends every other read, write and call to the proxy, so that writes are taken
// or refused as the proxy takes or refuses them, and np_random goes on the environment's own stream
// (generator_mirror.hpp). A proxy no make described (a vector group, RLlib's) is its own unwrapped, as before.
//
// Hazards:
// - One view per proxy, held by the proxy: Stable-Baselines3's DummyVecEnv tells its sub-environments apart by
//   id(env.unwrapped), and a view made per read and dropped at once could take the address of another's: two remote
//   environments would read as one and be refused. The proxy and its view hold each other; the cyclic collector
//   frees them together (neither has a finalizer).
// - The package's own code that reaches for the proxy through unwrapped (the vector paths' routes) takes
//   proxy_behind, never the view: the view answers each name through a Python-level __getattribute__, which a step
//   must not pay.
// - The view reads its own state from its __dict__ directly: its __getattribute__ sends other names to the proxy.
// - A write of spec through the view is the environment's own EnvSpec: read back from the view, and taken by the
//   proxy as before (env.spec reads it too, as a local make's wrappers read it from the environment).
// - Walks down a wrapper chain (`while env is not env.unwrapped: env = env.env`) take the proxy's env, the step
//   from the make's wrappers to the environment inside them: the view, whose own env raises AttributeError as an
//   environment's does. Without it the walk passes the proxy and fails there; the view's env answered by the
//   proxy would be the view again, and a walk `while hasattr(env, "env")` would never end.
#pragma once

#include "_internal/learner/made_wrappers.hpp"
#include "_internal/wire.hpp"
#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace kx::learner::unwrapped_view {

// The view's class, one per module that binds a proxy class: its name, and where the proxy class keeps it.
inline constexpr const char* VIEW_CLASS_NAME = "UnwrappedEnv";
inline constexpr const char* VIEW_CLASS = "_kx_unwrapped_class";
// In the proxy's __dict__: its view, once read.
inline constexpr const char* VIEW = "_kx_unwrapped";
// In the view's __dict__: its proxy, the EnvSpec it reads, and the proxy's spec that one was made from.
inline constexpr const char* PROXY = "_kx_proxy";
inline constexpr const char* SPEC = "_kx_spec";
inline constexpr const char* SPEC_FROM = "_kx_spec_from";
// The wrappers' attribute that holds what they wrap: the proxy's is its view, the view has none.
inline constexpr const char* INNER = "env";
// The names the view answers itself (besides dunders): spec, unwrapped (gym.Env's: itself), and gym.Env's wrapper
// attribute methods, which read and write through the view (set_wrapper_attr of spec lands on it).
inline constexpr const char* OWN[] = {"spec", "unwrapped", "get_wrapper_attr", "has_wrapper_attr", "set_wrapper_attr"};

namespace detail {

// obj.__dict__[name] (borrowed), or null.
inline PyObject* held(py::handle obj, py::handle name) { return kx::own_entry(obj, name); }

// obj.__dict__[name] = value, past obj's __setattr__.
inline void put(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_GenericSetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The proxy behind view `view`; a view built by hand without one raises.
inline py::object proxy(py::handle view) {
    PyObject* held_proxy = held(view, KX_NAME(PROXY));
    if (!held_proxy) throw py::type_error("an UnwrappedEnv is made by a remote environment's unwrapped, not by hand");
    return py::reinterpret_borrow<py::object>(held_proxy);
}

inline bool is_dunder(py::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    return n > 4 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_' && PyUnicode_READ_CHAR(name.ptr(), 1) == '_' &&
           PyUnicode_READ_CHAR(name.ptr(), n - 1) == '_' && PyUnicode_READ_CHAR(name.ptr(), n - 2) == '_';
}

[[noreturn]] inline void no_attribute(py::handle obj, py::handle name) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(obj.ptr())->tp_name, name.ptr());
    throw py::error_already_set();
}

inline bool answers_itself(py::handle name) {
    if (!PyUnicode_Check(name.ptr()) || is_dunder(name)) return true;
    for (const char* own : OWN) {
        if (PyUnicode_CompareWithASCIIString(name.ptr(), own) == 0) return true;
    }
    return false;
}

// The EnvSpec gymnasium's make gives the environment itself, from the full one its outermost wrapper reports: no
// step limit, no OrderEnforcing, the checker disabled, no additional wrappers, and a dict of kwargs of its own.
// Anything but an EnvSpec written to the proxy's spec is the environment's as it stands.
inline py::object minimal_spec(py::handle full) {
    if (full.is_none() || !truthy(kx::global("dataclasses", "is_dataclass")(full))) {
        return py::reinterpret_borrow<py::object>(full);
    }
    py::object kwargs = kx::getattr_or(full, wire::SPEC_KWARGS, py::none());
    if (PyDict_Check(kwargs.ptr())) kwargs = py::reinterpret_steal<py::object>(PyDict_Copy(kwargs.ptr()));
    if (!kwargs) throw py::error_already_set();
    return kx::global("dataclasses", "replace")(
        full, py::arg(wire::SPEC_MAX_EPISODE_STEPS) = py::none(), py::arg(wire::SPEC_ORDER_ENFORCE) = py::bool_(false),
        py::arg(wire::SPEC_DISABLE_ENV_CHECKER) = py::bool_(true),
        py::arg(wire::SPEC_ADDITIONAL_WRAPPERS) = py::tuple(), py::arg(wire::SPEC_KWARGS) = kwargs);
}

// spec written through the view: the proxy takes it as before, and the view reads it back.
inline void write_spec(py::handle view, py::handle value) {
    py::setattr(proxy(view), "spec", value);
    put(view, KX_NAME(SPEC_FROM), value);
    put(view, KX_NAME(SPEC), value);
}

}  // namespace detail

// env.unwrapped for the package's own code: the proxy where it is a proxy's view, else env.unwrapped itself.
inline py::object proxy_behind(py::handle env) {
    py::object inner = env.attr("unwrapped");
    if (!_PyType_Lookup(Py_TYPE(inner.ptr()), KX_NAME(PROXY).ptr())) return inner;
    PyObject* held_proxy = detail::held(inner, KX_NAME(PROXY));
    return held_proxy ? py::reinterpret_borrow<py::object>(held_proxy) : inner;
}

// --- the view ------------------------------------------------------------------------------------------------------

inline void init(py::object view, py::object proxy) { detail::put(view, KX_NAME(PROXY), proxy); }

// The minimal EnvSpec of the proxy's spec as it stands now (made again when the proxy's spec was replaced).
inline py::object spec(py::object view) {
    py::object full = kx::getattr_or(detail::proxy(view), KX_NAME("spec"), py::none());
    PyObject* from = detail::held(view, KX_NAME(SPEC_FROM));
    PyObject* made = detail::held(view, KX_NAME(SPEC));
    if (from == full.ptr() && made) return py::reinterpret_borrow<py::object>(made);
    py::object minimal = detail::minimal_spec(full);
    detail::put(view, KX_NAME(SPEC_FROM), full);
    detail::put(view, KX_NAME(SPEC), minimal);
    return minimal;
}

inline py::object get_attribute(py::object view, py::object name) {
    if (detail::answers_itself(name)) {
        PyObject* value = PyObject_GenericGetAttr(view.ptr(), name.ptr());
        if (!value) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }
    py::object proxy = detail::proxy(view);
    // The wrappers' own attributes (TimeLimit's _max_episode_steps, the checker's checked_step, ...) are the proxy's
    // as it stands for those wrappers, and so is env; the environment itself has none of them, locally as here.
    if (made_wrappers::detail::given(proxy, name) || PyUnicode_CompareWithASCIIString(name.ptr(), INNER) == 0)
        detail::no_attribute(view, name);
    return proxy.attr(name);
}

inline void set_attribute(py::object view, py::object name, py::object value) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "spec") == 0) {
        detail::write_spec(view, value);
        return;
    }
    py::setattr(detail::proxy(view), name, value);
}

inline void del_attribute(py::object view, py::object name) { py::delattr(detail::proxy(view), name); }

inline bool set_wrapper_attribute(py::object view, py::object name, py::object value, bool force) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "spec") == 0) {
        detail::write_spec(view, value);
        return true;
    }
    return kx::truthy(detail::proxy(view).attr("set_wrapper_attr")(name, value, py::arg("force") = force));
}

// Pickled or copied, the view is its proxy: refused with the proxy's own text.
inline py::object reduce_ex(py::object view, py::object protocol) {
    return detail::proxy(view).attr("__reduce_ex__")(protocol);
}

// --- the proxy's unwrapped -----------------------------------------------------------------------------------------

// The view of a proxy a make described (made on the first read, then the same one), else the proxy itself.
inline py::object unwrapped(py::object proxy) {
    if (!made_wrappers::detail::given_names(proxy)) return proxy;
    if (PyObject* view = detail::held(proxy, KX_NAME(VIEW))) return py::reinterpret_borrow<py::object>(view);
    PyObject* cls = _PyType_Lookup(Py_TYPE(proxy.ptr()), KX_NAME(VIEW_CLASS).ptr());  // borrowed
    if (!cls) return proxy;
    py::object view = py::reinterpret_borrow<py::object>(cls)(proxy);
    detail::put(proxy, KX_NAME(VIEW), view);
    return view;
}

// The proxy's env: the environment inside the make's wrappers it stands for (its unwrapped view); a proxy that is its
// own unwrapped wraps nothing, and has none.
inline py::object inner(py::object proxy) {
    py::object view = unwrapped(proxy);
    if (view.is(proxy)) detail::no_attribute(proxy, KX_NAME(INNER));
    return view;
}

// Builds module `m`'s UnwrappedEnv (a subclass of `env_base`, gym.Env) and gives `proxy_cls` its unwrapped.
inline void bind(py::module_& m, py::handle proxy_cls, py::handle env_base) {
    py::object cls = kx::make_class(VIEW_CLASS_NAME, m.attr("__name__"), py::make_tuple(env_base));
    cls.attr("__doc__") =
        "A remote environment itself, as its unwrapped: the minimal EnvSpec gymnasium's make gives an environment, "
        "every other attribute and method its proxy's.";
    // Marks the class as a view's for proxy_behind; the instance's own entry holds the proxy.
    py::setattr(cls, PROXY, py::none());
    kx::def_method(cls, "__init__", &init, py::arg("proxy"));
    kx::def_method(cls, "__getattribute__", &get_attribute, py::arg("name"));
    kx::def_method(cls, "__setattr__", &set_attribute, py::arg("name"), py::arg("value"),
                   "spec is the environment's own; every other write is the proxy's to take or refuse.");
    kx::def_method(cls, "__delattr__", &del_attribute, py::arg("name"));
    kx::def_method(cls, "set_wrapper_attr", &set_wrapper_attribute, py::arg("name"), py::arg("value"), py::kw_only(),
                   py::arg("force") = true, "As gym.Env's: spec here, every other name the proxy's.");
    kx::def_method(cls, "__reduce_ex__", &reduce_ex, py::arg("protocol"));
    kx::def_property(cls, "spec", &spec, &detail::write_spec,
                     "The EnvSpec gymnasium's make gives the environment itself (its wrappers report the full one).");
    m.attr(VIEW_CLASS_NAME) = cls;
    py::setattr(proxy_cls, VIEW_CLASS, cls);
    kx::def_property(proxy_cls, "unwrapped", &unwrapped,
                     "The environment itself: for an environment gym.make made, a view with the minimal EnvSpec.");
    kx::def_property(proxy_cls, INNER, &inner,
                     "What the make's wrappers the proxy stands for wrap: the environment itself (its unwrapped).");
}

}  // namespace kx::learner::unwrapped_view
