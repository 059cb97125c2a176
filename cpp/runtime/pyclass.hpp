// pyclass.hpp: classes with Python bases (exceptions, gym.Env, dict), their methods and properties, and Python source
// embedded in a module.
#pragma once

#include <pybind11/eval.h>

#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/pybind.hpp"

namespace kx {

// Builds `class name(*bases)` in module `module_name` (bases default to object),
// honouring the bases' metaclass, __prepare__ and __init_subclass__ (as a class
// statement does).
inline py::object make_class(const char* name, py::handle module_name, py::tuple bases = py::tuple(),
                             py::dict ns = py::dict(), const char* qualname = nullptr) {
    py::module_ types = py::module_::import("types");
    py::tuple prepared = types.attr("prepare_class")(name, bases);
    py::object meta = prepared[0];
    py::object body = prepared[1];
    for (auto item : ns) body[item.first] = item.second;
    body["__module__"] = module_name;
    body["__qualname__"] = py::str(qualname ? qualname : name);
    return meta(name, bases, body, **py::dict(prepared[2]));
}

// The name of `cls` to use in qualnames of its members.
inline std::string qualname_of(py::handle cls, const char* member) {
    return py::str(cls.attr("__qualname__")).cast<std::string>() + "." + member;
}

// Makes a pybind11 function look like a Python function defined in `cls`: a
// native function (native_function.hpp) with __qualname__ "<Class>.<name>" (pybind11
// leaves an internal record name there), the class's __module__, and a
// __signature__ that inspect.signature reads. Returns the object to install.
KX_API py::object dress_function(py::object fn, py::handle cls, const char* name);

// What pybind11 should chain a new overload of `cls.name` to: the pybind11 function
// behind a dressed method or a bare one, else None. A method that a Python base class
// defines (gym.Env.step, a library class's own close) is replaced, not overloaded.
KX_API py::object method_sibling(py::handle cls, const char* name);

// Adds `f` as method `name` of the Python class `cls`; self arrives as the first
// argument (take it as py::object). The method carries the class's qualname and
// a signature that inspect.signature reads.
template <class F, class... Extra>
py::object def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    // pybind11 treats functions named __init__ / __setstate__ as constructors of
    // its own instances and would poke at `self` as one: bind them under another name.
    std::string_view n(name);
    const char* bound = n == "__init__" ? "_kx_init" : n == "__setstate__" ? "_kx_setstate" : name;
    py::cpp_function cf(std::forward<F>(f), py::name(bound), py::is_method(cls), py::sibling(method_sibling(cls, name)),
                        extra...);
    py::object fn = dress_function(cf, cls, name);
    py::setattr(cls, name, fn);
    return fn;
}

// Adds `f` as a static function `name` of `cls`.
template <class F, class... Extra>
py::object def_static(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls), extra...);
    py::setattr(cls, name, py::reinterpret_steal<py::object>(PyStaticMethod_New(cf.ptr())));
    return cf;
}

// Adds `f` as classmethod `name` of `cls`; the class arrives as the first argument (take it as
// py::object and name it with py::arg("cls") among `extra` when the others are named).
template <class F, class... Extra>
py::object def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls), extra...);
    py::setattr(cls, name, py::reinterpret_steal<py::object>(PyClassMethod_New(cf.ptr())));
    return cf;
}

// Adds a property `name` to `cls` with a C++ getter (and setter) taking self as py::object.
template <class G>
void def_property(py::handle cls, const char* name, G&& getter, const char* doc = nullptr) {
    py::cpp_function get(std::forward<G>(getter), py::name(name), py::is_method(cls));
    py::object prop = py::module_::import("builtins")
                          .attr("property")(get, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::none());
    py::setattr(cls, name, prop);
}
template <class G, class S>
void def_property(py::handle cls, const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
    py::cpp_function get(std::forward<G>(getter), py::name(name), py::is_method(cls));
    py::cpp_function set(std::forward<S>(setter), py::name(name), py::is_method(cls));
    py::object prop = py::module_::import("builtins")
                          .attr("property")(get, set, py::none(), doc ? py::object(py::str(doc)) : py::none());
    py::setattr(cls, name, prop);
}

// VorelHandler(error_class=<error_class>, error_message=..., reporter=..., announce=...)(func):
// `func` in the package's failure wrapper, which turns a failure into the named kestrix error and
// hands it to `reporter`. `error_class` is a class name of kestrix._internal.error_model (nullptr:
// the wrapper's default). With `announce`, the wrapper also prints the failure's console line as
// it converts it.
KX_API py::object handled(py::handle func, const char* error_class, py::handle error_message = py::none(),
                          py::handle reporter = py::none(), bool announce = false);

// Replaces attribute `name` of `owner` (a method of a class, a function of a module) by its
// handled() form.
KX_API void wear_handler(py::handle owner, const char* name, const char* error_class, const char* error_message,
                         bool announce = false, py::handle reporter = py::none());

// One fixed text a module exports: its attribute name and its value.
struct Text {
    const char* name;
    py::object value;
    Text(const char* n, const char* v) : name(n), value(py::str(v)) {}
    Text(const char* n, py::object v) : name(n), value(std::move(v)) {}
    template <class N, std::enable_if_t<std::is_arithmetic_v<N>, int> = 0>
    Text(const char* n, N v) : name(n), value(py::cast(v)) {}
};
// Sets each text as an attribute of module `m`: the texts a peer must spell the same way are
// exported in one table, which tests/transport/test_wire_texts.py compares with the local server's.
inline void export_texts(py::module_& m, std::initializer_list<Text> texts) {
    for (const Text& t : texts) m.attr(t.name) = t.value;
}

// Runs embedded Python source with `ns` as its globals (a fresh namespace of
// module `module_name` when `ns` is empty) and returns the namespace. Python
// source is for what must be a Python function (a thread body that may be
// unwound at exit, a dataclass); everything else is C++.
KX_API py::dict run_source(const char* source, py::handle module_name, py::dict ns = py::dict());

// Runs embedded Python source directly in module `m`'s namespace.
inline void run_source_in(py::module_& m, const char* source) {
    run_source(source, m.attr("__name__"), m.attr("__dict__"));
}

}  // namespace kx
