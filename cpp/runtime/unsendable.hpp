// unsendable.hpp: a value a request would carry that the wire codec refuses, found and named by its place
// inside the value (the key of a dict, the index of a list or tuple), with its type and what the codec
// said. Only ever run once a value is known not to pack (or before a rare request such as a make): each
// level packs its parts once more.
#pragma once

#include <optional>
#include <string>

#include "runtime/globals.hpp"
#include "runtime/objects.hpp"
#include "runtime/pybind.hpp"
#include "runtime/text.hpp"

namespace kx {

// Where the refused value sits ("options['x']", "cfg[frozenset({1})] (a key)"), its type as the user
// wrote it, and the codec's reason beyond naming the type ("" when it named only the type).
struct Unsendable {
    std::string where;
    std::string type;
    std::string why;
};

// The wire codec's verdict on `value`: nullopt when it packs, else what it said ("" when it named only
// the value's type, as MessagePack's refusal of a type it does not know does).
inline std::optional<std::string> pack_refusal(py::handle value) {
    try {
        kx::global("kestrix._internal.codec", "pack_request")(value);
        return std::nullopt;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object args = getattr_or(e.value(), "args", py::none());
        if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
            PyType_Check(PyTuple_GET_ITEM(args.ptr(), 0)))
            return std::string();
        return kx::printable_text(py::str(e.value()), 200);
    }
}

// A type as the user wrote it: "set", "my_module.MyConfig".
inline std::string type_name(py::handle value) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(value));
    std::string module = py::str(getattr_or(cls, "__module__", py::str("builtins"))).cast<std::string>();
    std::string name = py::str(getattr_or(cls, "__qualname__", cls.attr("__name__"))).cast<std::string>();
    return module == "builtins" ? name : module + "." + name;
}

// The refused value inside `value` (reached by `path`, refused for `why`), followed down its lists, tuples
// and dicts to `depth_limit`; the value itself when no part of it is refused alone (a size past the
// codec's limits).
inline Unsendable refused_inside(py::handle value, const std::string& path, const std::string& why, int depth,
                                 int depth_limit) {
    if (depth < depth_limit) {
        if (PyDict_Check(value.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                std::string at = path + "[" + kx::printable_text(py::repr(item.first), 60) + "]";
                if (auto inner = pack_refusal(item.first))
                    return refused_inside(item.first, at + " (a key)", *inner, depth + 1, depth_limit);
                if (auto inner = pack_refusal(item.second))
                    return refused_inside(item.second, at, *inner, depth + 1, depth_limit);
            }
        } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            py::sequence items = py::reinterpret_borrow<py::sequence>(value);
            for (size_t i = 0; i < items.size(); ++i)
                if (auto inner = pack_refusal(items[i]))
                    return refused_inside(items[i], path + "[" + std::to_string(i) + "]", *inner, depth + 1,
                                          depth_limit);
        }
    }
    return {path, type_name(value), why};
}

}  // namespace kx
