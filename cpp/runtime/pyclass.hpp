// pyclass.hpp: classes with Python bases (exceptions, gym.Env, dict) and C++ methods.
#pragma once

#include "runtime/pybind.hpp"

#include <string_view>

namespace kx {

// Builds `class name(*bases)` in module `module_name`, honouring the bases'
// metaclass, __prepare__ and __init_subclass__ (as a class statement does).
inline py::object make_class(const char* name, py::tuple bases, py::handle module_name, py::dict ns = py::dict(),
                             const char* qualname = nullptr) {
    py::module_ types = py::module_::import("types");
    py::tuple prepared = types.attr("prepare_class")(name, bases);
    py::object meta = prepared[0];
    py::object body = prepared[1];
    for (auto item : ns) body[item.first] = item.second;
    body["__module__"] = module_name;
    body["__qualname__"] = py::str(qualname ? qualname : name);
    return meta(name, bases, body, **py::dict(prepared[2]));
}

// Adds `f` as method `name` of the Python class `cls`; self arrives as the first
// argument (take it as py::object).
template <class F, class... Extra>
py::object def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    // pybind11 treats functions named __init__ / __setstate__ as constructors of
    // its own instances and would poke at `self` as one: bind them under another name.
    std::string_view n(name);
    const char* bound = n == "__init__" ? "_kx_init" : n == "__setstate__" ? "_kx_setstate" : name;
    py::cpp_function cf(std::forward<F>(f), py::name(bound), py::is_method(cls),
                        py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, cf);
    return cf;
}

// Adds `f` as a static function `name` of `cls`.
template <class F, class... Extra>
py::object def_static(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls), extra...);
    py::setattr(cls, name, py::reinterpret_steal<py::object>(PyStaticMethod_New(cf.ptr())));
    return cf;
}

}  // namespace kx
