// held.hpp: a Python lock held for a C++ scope.
#pragma once

#include <string>
#include <utility>

#include "runtime/pybind.hpp"

namespace kx {

// Holds a threading.Lock (or anything with acquire/release) for a scope. The acquire releases the
// GIL while it waits; a release that fails is reported as unraisable, naming `what`.
struct Held {
    py::object lock;
    const char* what;
    explicit Held(py::object l, const char* what_lock = "a lock") : lock(std::move(l)), what(what_lock) {
        lock.attr("acquire")();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        try {
            lock.attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(py::str(std::string("releasing ") + what));
        }
    }
};

}  // namespace kx
